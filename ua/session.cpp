/*
 * Builds the requests that create, activate and close a session and checks the server's answers.
 * CreateSession returns the tokens that ActivateSession reads: the authentication token goes into
 * the request header, the server certificate and newest nonce into the signatures and the
 * encrypted secret. Activation must therefore follow creation. A successful activation can replace
 * the nonce in the caller's tokens, so the same tokens object has to be used for the next one.
 */
#include "ua/session.h"

#include "ua/security_policy.h"
#include "ua/service_call.h"

namespace varnu::ua {
namespace {

// In bytes: the length of the client nonce, and the least length taken from the server on a
// secured channel.
constexpr size_t kSessionNonceSize = 32;

DateTime Now() {
  return DateTime::FromUnixMillis(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The endpoint whose token policies apply: the one chosen, else the one CreateSession
// names for the channel's policy and mode.
std::optional<EndpointDescription> EndpointInUse(const SessionTokens& session, const SessionOptions& options,
                                                 const ChannelSecurity& security) {
  if (options.endpoint) return options.endpoint;
  // Policy and mode must both match, since a server may list one policy under several modes. An
  // unsecured channel is matched as mode None, whatever security.mode() says.
  const MessageSecurityMode mode = security.secured() ? security.mode() : MessageSecurityMode::kNone;
  for (const EndpointDescription& e : session.server_endpoints)
    if (e.security_policy_uri == security.policy().uri && e.security_mode == mode) return e;
  return std::nullopt;
}

// Used only when no endpoint was found or it offers no policy of the type: the activation is still
// tried and the server decides.
std::string_view DefaultPolicyId(UserTokenType type) {
  switch (type) {
    case UserTokenType::kAnonymous: return "anonymous";
    case UserTokenType::kUserName: return "username";
    case UserTokenType::kCertificate: return "certificate";
    case UserTokenType::kIssuedToken: return "issuedtoken";
  }
  return "anonymous";
}

}  // namespace

RequestHeader MakeRequestHeader(SecureChannel& channel, const NodeId& authentication_token,
                                std::chrono::milliseconds timeout_hint) {
  RequestHeader h;
  h.authentication_token = authentication_token;
  h.timestamp = Now();
  // Each header draws its own handle, so build a new header for each request instead of reusing
  // one.
  h.request_handle = channel.NextRequestHandle();
  h.timeout_hint_ms = static_cast<uint32_t>(timeout_hint.count());
  return h;
}

std::optional<TokenChoice> ChooseTokenPolicy(const EndpointDescription& endpoint, UserTokenType type) {
  for (const UserTokenPolicy& p : endpoint.user_identity_tokens) {
    if (p.token_type != type) continue;
    // The first policy of the type wins. One without a security policy URI inherits the
    // endpoint's: on a Basic256Sha256 endpoint its secret is encrypted as Basic256Sha256 says.
    return TokenChoice{p.policy_id, p.security_policy_uri.empty() ? endpoint.security_policy_uri : p.security_policy_uri};
  }
  return std::nullopt;
}

Result<EncryptedSecret> EncryptSecret(const SecurityPolicy& policy, const Certificate& server, std::string_view secret,
                                      std::string_view server_nonce) {
  if (policy.none) return EncryptedSecret{std::string(secret), ""};
  // A certificate without an RSA key, such as a default-built one, ends here before the secret is
  // copied.
  if (!server.public_key.IsRsa())
    return Status::Error("BadIdentityTokenInvalid: no server certificate to encrypt the secret with");
  std::string plain;
  // The length counts secret and nonce but not its own four bytes: an 8-byte password and a
  // 32-byte nonce give 40, in a plain text of 44 bytes.
  Encoder(plain).UInt32(static_cast<uint32_t>(secret.size() + server_nonce.size()));
  plain.append(secret);
  plain.append(server_nonce);
  SecretBytes wiped(std::move(plain));
  auto cipher = RsaEncrypt(server.public_key, policy.asymmetric_encryption, wiped.view());
  if (!cipher.ok()) return cipher.status();
  return EncryptedSecret{std::move(cipher).value(), std::string(policy.asymmetric_encryption_uri)};
}

Result<SessionTokens> CreateSession(SecureChannel& channel, const std::string& endpoint_url, const SessionOptions& options) {
  const ChannelSecurity& security = channel.security();
  CreateSessionRequest create;
  create.header = MakeRequestHeader(channel, NodeId(), options.request_timeout);
  create.client.application_uri = options.application_uri;
  create.client.product_uri = options.product_uri;
  create.client.application_name.text = options.application_name;
  create.client.application_type = ApplicationType::kClient;
  create.endpoint_url = endpoint_url;
  create.session_name = options.session_name;
  create.requested_timeout_ms = static_cast<double>(options.session_timeout.count());
  // New for each session: the server has to sign it, so a signature made for an earlier session
  // does not verify below.
  create.client_nonce = RandomBytes(kSessionNonceSize);
  create.client_certificate = options.certificate.der;
  CreateSessionResponse created;
  if (Status s = CallService(channel, encoding_id::kCreateSessionRequest, create, encoding_id::kCreateSessionResponse,
                             created, options.request_timeout);
      !s.ok())
    return s.Wrap("CreateSession");
  SessionTokens tokens;
  tokens.session_id = created.session_id;
  tokens.authentication_token = created.authentication_token;
  tokens.revised_timeout_ms = created.revised_timeout_ms;
  tokens.server_nonce = created.server_nonce;
  tokens.server_certificate = created.server_certificate;
  // Only the endpoints are moved out; the certificate and nonce are copied because the checks
  // below still read them from `created`.
  tokens.server_endpoints = std::move(created.server_endpoints);

  // An unsecured channel gives no policy to verify with, so its tokens are returned as they came.
  // On a secured one, a failed check means no tokens are returned.
  if (security.secured()) {
    if (options.endpoint && created.server_certificate != options.endpoint->server_certificate)
      return Status::Error("CreateSession: BadCertificateInvalid: the server presented another certificate than its endpoint names");
    auto server = Certificate::FromDer(created.server_certificate);
    if (!server.ok()) return server.status().Wrap("CreateSession");
    // The server signs the client certificate followed by the client nonce. Both are taken from
    // the request, as the bytes must equal what was sent, in this order.
    const std::string signed_data = create.client_certificate + create.client_nonce;
    if (!RsaVerify(server->public_key, security.policy().asymmetric_signature, signed_data,
                   created.server_signature.signature))
      return Status::Error("CreateSession: BadApplicationSignatureInvalid: the server's signature does not verify");
    if (created.server_nonce.size() < kSessionNonceSize)
      return Status::Error("CreateSession: BadNonceInvalid: the server's nonce is too short");
    if (options.on_warning) {
      const std::string uri = options.endpoint ? options.endpoint->server.application_uri : std::string();
      for (const std::string& problem : CertificateProblems(*server, uri, std::chrono::system_clock::now()))
        options.on_warning("server certificate: " + problem);
    }
  }
  return tokens;
}

// Signs, settles the token policy, encodes the token that fits the identity, then makes the call.
// `session` changes only after the server accepts, so a failure leaves the tokens as they were.
Status ActivateSession(SecureChannel& channel, SessionTokens& session, const SessionOptions& options) {
  const ChannelSecurity& security = channel.security();
  const UserIdentity& identity = options.identity;
  ActivateSessionRequest activate;
  activate.header = MakeRequestHeader(channel, session.authentication_token, options.request_timeout);
  activate.locale_ids = {options.locale};

  // The client proves it holds the key of the certificate it gave, over the server's
  // certificate and its newest nonce.
  const std::string server_proof = session.server_certificate + session.server_nonce;
  if (security.secured()) {
    // The key must belong to the certificate that CreateSession sent, or the server cannot verify
    // this signature.
    auto signature = RsaSign(options.private_key, security.policy().asymmetric_signature, server_proof);
    if (!signature.ok()) return signature.status().Wrap("ActivateSession");
    activate.client_signature = {std::string(security.policy().asymmetric_signature_uri), std::move(signature).value()};
  }

  // A policy id set by the caller skips the endpoint lookup; only an empty one is chosen here.
  TokenChoice token{identity.policy_id, identity.token_security_policy_uri};
  if (token.policy_id.empty()) {
    const auto endpoint = EndpointInUse(session, options, security);
    if (auto chosen = endpoint ? ChooseTokenPolicy(*endpoint, identity.type) : std::nullopt) {
      token = *chosen;
    } else {
      token.policy_id = DefaultPolicyId(identity.type);
      token.security_policy_uri = std::string(security.policy().uri);
    }
  }
  // Covers a policy id given without a URI: the secret then follows the channel's own policy.
  if (token.security_policy_uri.empty()) token.security_policy_uri = std::string(security.policy().uri);
  // A URI missing from the table stops the activation before any secret is encoded.
  const SecurityPolicy* token_policy = FindSecurityPolicy(token.security_policy_uri);
  if (token_policy == nullptr)
    return Status::Error("ActivateSession: BadSecurityPolicyRejected: the token policy asks for " +
                         token.security_policy_uri);
  Certificate server_certificate;
  // With a None token policy, an anonymous, user name or issued token needs no server key, so an
  // absent certificate is no error there.
  if (!token_policy->none || identity.type == UserTokenType::kCertificate) {
    auto parsed = Certificate::FromDer(session.server_certificate);
    if (!parsed.ok()) return parsed.status().Wrap("ActivateSession");
    server_certificate = std::move(parsed).value();
  }

  ExtensionObject& t = activate.user_identity_token;
  t.encoding = ExtensionObject::Encoding::kBinary;
  // Writes straight into the request's token body. The fields have no tags, so their order below
  // must follow the token type set in `type_id`.
  Encoder e(t.body);
  switch (identity.type) {
    case UserTokenType::kAnonymous:
      t.type_id = NodeId::Numeric(0, encoding_id::kAnonymousIdentityToken);
      e.Text(token.policy_id);
      break;
    case UserTokenType::kUserName:
    // Both tokens carry policy id, secret and algorithm; the user name token has the name in
    // between, after the policy id.
    case UserTokenType::kIssuedToken: {
      const bool user = identity.type == UserTokenType::kUserName;
      auto secret = EncryptSecret(*token_policy, server_certificate,
                                  user ? identity.password.view() : identity.issued_token.view(), session.server_nonce);
      if (!secret.ok()) return secret.status().Wrap("ActivateSession");
      t.type_id = NodeId::Numeric(0, user ? encoding_id::kUserNameIdentityToken : encoding_id::kIssuedIdentityToken);
      e.Text(token.policy_id);
      if (user) e.Text(identity.user_name);
      e.ByteString(secret->data);
      // Null, not an empty string, is how an unencrypted secret is marked on the wire.
      e.String(secret->algorithm.empty() ? String::Null() : String{secret->algorithm, false});
      // Must come after the ByteString call: moving the data out earlier would encode an emptied
      // secret.
      SecretBytes wipe(std::move(secret->data));
      break;
    }
    case UserTokenType::kCertificate: {
      t.type_id = NodeId::Numeric(0, encoding_id::kX509IdentityToken);
      e.Text(token.policy_id);
      e.ByteString(identity.certificate.der);
      // The same proof as the client signature, with the user's key.
      // A None token policy names no algorithm: sign as Basic256Sha256 does.
      const SecurityPolicy& signing =
          token_policy->none ? *FindSecurityPolicy(std::string(kSecurityPolicyUriPrefix) + "Basic256Sha256") : *token_policy;
      auto signature = RsaSign(identity.private_key, signing.asymmetric_signature, server_proof);
      if (!signature.ok()) return signature.status().Wrap("ActivateSession: user token");
      activate.user_token_signature = {std::string(signing.asymmetric_signature_uri), std::move(signature).value()};
      break;
    }
  }

  ActivateSessionResponse activated;
  Status s = CallService(channel, encoding_id::kActivateSessionRequest, activate, encoding_id::kActivateSessionResponse,
                         activated, options.request_timeout);
  // The request held the encrypted secret: no copy of it stays behind.
  SecretBytes wipe(std::move(t.body));
  if (!s.ok()) return s.Wrap("ActivateSession");
  // The next signature and secret must use the newest nonce. An empty one in the response keeps
  // the old.
  if (!activated.server_nonce.empty()) session.server_nonce = activated.server_nonce;
  return Status::Ok();
}

Result<SessionTokens> OpenSession(SecureChannel& channel, const std::string& endpoint_url, const SessionOptions& options) {
  auto session = CreateSession(channel, endpoint_url, options);
  if (!session.ok()) return session.status();
  if (Status s = ActivateSession(channel, *session, options); !s.ok()) return s;
  // Returned after activation, so the tokens already hold the nonce that ActivateSession may have
  // stored.
  return session;
}

Status CloseSession(SecureChannel& channel, const SessionTokens& session, bool delete_subscriptions,
                    std::chrono::milliseconds timeout) {
  // CallService only needs an Encode method, so this small request stays local. The flag must
  // follow the header.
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

// A timeout or a closed channel is not in the list: the session may still live on the server and
// can be activated again on a new channel.
bool IsSessionLost(StatusCode code) {
  return code == StatusCode::kBadSessionIdInvalid || code == StatusCode::kBadSessionClosed ||
         code == StatusCode::kBadSessionNotActivated;
}

}  // namespace varnu::ua
