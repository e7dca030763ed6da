#include "ua/session.h"

#include "ua/service_call.h"

namespace varnu::ua {
namespace {

DateTime Now() {
  return DateTime::FromUnixMillis(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The anonymous token policy of the None endpoint, as the server names it.
std::string AnonymousPolicyId(const std::vector<EndpointDescription>& endpoints) {
  for (const EndpointDescription& e : endpoints) {
    if (e.security_policy_uri != kSecurityPolicyNone) continue;
    for (const UserTokenPolicy& p : e.user_identity_tokens)
      if (p.token_type == UserTokenType::kAnonymous) return p.policy_id;
  }
  return "anonymous";
}

}  // namespace

RequestHeader MakeRequestHeader(SecureChannel& channel, const NodeId& authentication_token,
                                std::chrono::milliseconds timeout_hint) {
  RequestHeader h;
  h.authentication_token = authentication_token;
  h.timestamp = Now();
  h.request_handle = channel.NextRequestHandle();
  h.timeout_hint_ms = static_cast<uint32_t>(timeout_hint.count());
  return h;
}

Result<SessionTokens> CreateSession(SecureChannel& channel, const std::string& endpoint_url, const SessionOptions& options) {
  CreateSessionRequest create;
  create.header = MakeRequestHeader(channel, NodeId(), options.request_timeout);
  create.client.application_uri = options.application_uri;
  create.client.product_uri = options.product_uri;
  create.client.application_name.text = options.application_name;
  create.client.application_type = ApplicationType::kClient;
  create.endpoint_url = endpoint_url;
  create.session_name = options.session_name;
  create.requested_timeout_ms = static_cast<double>(options.session_timeout.count());
  CreateSessionResponse created;
  if (Status s = CallService(channel, encoding_id::kCreateSessionRequest, create, encoding_id::kCreateSessionResponse,
                             created, options.request_timeout);
      !s.ok())
    return s.Wrap("CreateSession");
  SessionTokens tokens;
  tokens.session_id = created.session_id;
  tokens.authentication_token = created.authentication_token;
  tokens.revised_timeout_ms = created.revised_timeout_ms;
  tokens.anonymous_policy_id = AnonymousPolicyId(created.server_endpoints);
  return tokens;
}

Status ActivateSession(SecureChannel& channel, const SessionTokens& session, const SessionOptions& options) {
  ActivateSessionRequest activate;
  activate.header = MakeRequestHeader(channel, session.authentication_token, options.request_timeout);
  activate.locale_ids = {options.locale};
  activate.user_identity_token.type_id = NodeId::Numeric(0, encoding_id::kAnonymousIdentityToken);
  activate.user_identity_token.encoding = ExtensionObject::Encoding::kBinary;
  Encoder(activate.user_identity_token.body).Text(session.anonymous_policy_id);
  ActivateSessionResponse activated;
  if (Status s = CallService(channel, encoding_id::kActivateSessionRequest, activate,
                             encoding_id::kActivateSessionResponse, activated, options.request_timeout);
      !s.ok())
    return s.Wrap("ActivateSession");
  return Status::Ok();
}

Status CloseSession(SecureChannel& channel, const SessionTokens& session, bool delete_subscriptions,
                    std::chrono::milliseconds timeout) {
  struct CloseRequest {
    RequestHeader header;
    bool delete_subscriptions;
    void Encode(Encoder& e) const {
      header.Encode(e);
      e.Boolean(delete_subscriptions);
    }
  } req{MakeRequestHeader(channel, session.authentication_token, timeout), delete_subscriptions};
  HeaderOnlyResponse resp;
  return CallService(channel, encoding_id::kCloseSessionRequest, req, encoding_id::kCloseSessionResponse, resp, timeout)
      .Wrap("CloseSession");
}

bool IsSessionLost(StatusCode code) {
  return code == StatusCode::kBadSessionIdInvalid || code == StatusCode::kBadSessionClosed ||
         code == StatusCode::kBadSessionNotActivated;
}

}  // namespace varnu::ua
