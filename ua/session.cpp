#include "ua/session.h"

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

RequestHeader Session::Header() {
  RequestHeader h;
  h.authentication_token = authentication_token_;
  h.timestamp = Now();
  h.request_handle = channel_->NextRequestHandle();
  h.timeout_hint_ms = static_cast<uint32_t>(options_.request_timeout.count());
  return h;
}

Result<std::unique_ptr<Session>> Session::Connect(const std::string& endpoint_url, SessionOptions options) {
  auto address = ParseEndpointUrl(endpoint_url);
  if (!address.ok()) return address.status();
  auto stream = ConnectTcp(address->host, address->port, options.request_timeout);
  if (!stream.ok()) return stream.status();
  SecureChannelOptions channel_options;
  channel_options.endpoint_url = endpoint_url;
  auto channel = SecureChannel::Open(std::move(stream).value(), channel_options);
  if (!channel.ok()) return channel.status();

  std::unique_ptr<Session> s(new Session());
  s->channel_ = std::move(channel).value();
  s->options_ = std::move(options);

  CreateSessionRequest create;
  create.header = s->Header();
  create.client.application_uri = s->options_.application_uri;
  create.client.product_uri = s->options_.product_uri;
  create.client.application_name.text = s->options_.application_name;
  create.client.application_type = ApplicationType::kClient;
  create.endpoint_url = endpoint_url;
  create.session_name = s->options_.session_name;
  create.requested_timeout_ms = static_cast<double>(s->options_.session_timeout.count());
  CreateSessionResponse created;
  if (Status st = s->Call(encoding_id::kCreateSessionRequest, create, encoding_id::kCreateSessionResponse, created);
      !st.ok())
    return st.Wrap("CreateSession");
  s->session_id_ = created.session_id;
  s->authentication_token_ = created.authentication_token;
  s->revised_timeout_ms_ = created.revised_timeout_ms;

  ActivateSessionRequest activate;
  activate.header = s->Header();
  activate.locale_ids = {s->options_.locale};
  activate.user_identity_token.type_id = NodeId::Numeric(0, encoding_id::kAnonymousIdentityToken);
  activate.user_identity_token.encoding = ExtensionObject::Encoding::kBinary;
  Encoder(activate.user_identity_token.body).Text(AnonymousPolicyId(created.server_endpoints));
  ActivateSessionResponse activated;
  if (Status st = s->Call(encoding_id::kActivateSessionRequest, activate, encoding_id::kActivateSessionResponse, activated);
      !st.ok())
    return st.Wrap("ActivateSession");
  s->active_ = true;
  return s;
}

Session::~Session() { (void)Close(); }

Result<std::vector<DataValue>> Session::Read(const std::vector<ReadValueId>& nodes, double max_age_ms,
                                             TimestampsToReturn timestamps) {
  ReadRequest req;
  req.header = Header();
  req.max_age_ms = max_age_ms;
  req.timestamps = timestamps;
  req.nodes = nodes;
  ReadResponse resp;
  if (Status s = Call(encoding_id::kReadRequest, req, encoding_id::kReadResponse, resp); !s.ok()) return s.Wrap("Read");
  if (resp.results.size() != nodes.size())
    return Status::Error("Read: BadUnknownResponse: " + std::to_string(resp.results.size()) + " results for " +
                         std::to_string(nodes.size()) + " nodes");
  return resp.results;
}

Result<std::vector<StatusCode>> Session::Write(const std::vector<WriteValue>& nodes) {
  WriteRequest req;
  req.header = Header();
  req.nodes = nodes;
  WriteResponse resp;
  if (Status s = Call(encoding_id::kWriteRequest, req, encoding_id::kWriteResponse, resp); !s.ok()) return s.Wrap("Write");
  if (resp.results.size() != nodes.size())
    return Status::Error("Write: BadUnknownResponse: " + std::to_string(resp.results.size()) + " results for " +
                         std::to_string(nodes.size()) + " nodes");
  return resp.results;
}

Result<std::vector<ReferenceDescription>> Session::Browse(const BrowseDescription& node, uint32_t max_per_call) {
  // A server that keeps returning continuation points cannot keep us here for ever.
  constexpr int kMaxBrowseNext = 100000;
  BrowseRequest req;
  req.header = Header();
  req.max_references_per_node = max_per_call;
  req.nodes = {node};
  BrowseResponse resp;
  if (Status s = Call(encoding_id::kBrowseRequest, req, encoding_id::kBrowseResponse, resp); !s.ok()) return s.Wrap("Browse");
  std::vector<ReferenceDescription> out;
  for (int round = 0;; ++round) {
    if (resp.results.size() != 1) return Status::Error("Browse: BadUnknownResponse: expected one result");
    BrowseResult& r = resp.results[0];
    if (r.status.IsBad()) return Status::Error("Browse: " + r.status.ToString());
    for (auto& ref : r.references) out.push_back(std::move(ref));
    if (r.continuation_point.empty()) return out;
    BrowseNextRequest next;
    next.header = Header();
    next.continuation_points = {r.continuation_point};
    next.release = round >= kMaxBrowseNext;  // give the point back rather than follow it further
    resp = BrowseResponse();
    if (Status s = Call(encoding_id::kBrowseNextRequest, next, encoding_id::kBrowseNextResponse, resp); !s.ok())
      return s.Wrap("BrowseNext");
    if (next.release) return Status::Error("Browse: BadTooManyOperations: no end of continuation points");
  }
}

Status Session::Close() {
  if (!channel_) return Status::Ok();
  Status result;
  if (active_) {
    active_ = false;
    struct CloseRequest {
      RequestHeader header;
      void Encode(Encoder& e) const {
        header.Encode(e);
        e.Boolean(true);  // delete subscriptions
      }
    } req{Header()};
    struct CloseResponse {
      ResponseHeader header;
      bool Decode(Decoder& d) { return header.Decode(d); }
    } resp;
    result = Call(encoding_id::kCloseSessionRequest, req, encoding_id::kCloseSessionResponse, resp);
  }
  channel_->Close();
  channel_.reset();
  return result;
}

}  // namespace varnu::ua
