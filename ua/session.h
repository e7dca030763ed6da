// The session layer: CreateSession, ActivateSession and CloseSession on a secure channel.
// A session outlives its channel: it can be activated again on a new channel after a
// lost connection, which is how the client keeps its subscriptions.
//
// On a secured channel the server's signature in CreateSession is checked and the
// client signs ActivateSession; the user identity (anonymous, user name and password,
// X.509 certificate, issued token) goes as the token policy the endpoint names, its
// secret encrypted with the server's key whenever that policy is not None.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "ua/crypto.h"
#include "ua/messages.h"
#include "ua/pki.h"
#include "ua/secure_channel.h"

namespace varnu::ua {

struct UserIdentity {
  UserTokenType type = UserTokenType::kAnonymous;
  std::string user_name;
  SecretBytes password;
  Certificate certificate;  // an X.509 identity and its key
  RsaKey private_key;
  SecretBytes issued_token;
  // The token policy to use and its security policy; when `policy_id` is empty, the first
  // policy of the type the endpoint offers (its own security policy, else the endpoint's).
  std::string policy_id;
  std::string token_security_policy_uri;
};

struct SessionOptions {
  std::string application_uri = "urn:varnu-gateway:client";
  std::string product_uri = "urn:varnu-gateway";
  std::string application_name = "varnu-gateway";
  std::string session_name = "varnu-gateway";
  std::chrono::milliseconds session_timeout = std::chrono::minutes(20);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  std::string locale = "en-us";
  // The endpoint to use, as GetEndpoints gave it: its security policy and mode, its
  // certificate (the only one the server may present) and its user token policies.
  // Without one: the None policy, and the endpoints CreateSession names.
  std::optional<EndpointDescription> endpoint;
  Certificate certificate;  // ours, for a secured channel and the session signatures
  RsaKey private_key;
  UserIdentity identity;
  // Problems worth a log line that do not stop the session (the server's certificate
  // expired, or naming another application URI).
  std::function<void(const std::string&)> on_warning;
};

struct SessionTokens {
  NodeId session_id;
  NodeId authentication_token;
  double revised_timeout_ms = 0;
  std::string server_nonce;  // the newest: the next activation signs it
  std::string server_certificate;
  std::vector<EndpointDescription> server_endpoints;
};

// A request header for the session with `authentication_token` (null before CreateSession).
RequestHeader MakeRequestHeader(SecureChannel& channel, const NodeId& authentication_token,
                                std::chrono::milliseconds timeout_hint);

Result<SessionTokens> CreateSession(SecureChannel& channel, const std::string& endpoint_url, const SessionOptions& options);
// Also activates an existing session on a new channel; keeps the server's new nonce.
Status ActivateSession(SecureChannel& channel, SessionTokens& session, const SessionOptions& options);
// CreateSession, then ActivateSession: a new session ready for calls.
Result<SessionTokens> OpenSession(SecureChannel& channel, const std::string& endpoint_url, const SessionOptions& options);
Status CloseSession(SecureChannel& channel, const SessionTokens& session, bool delete_subscriptions,
                    std::chrono::milliseconds timeout);

// True for the service results that say the server no longer has the session.
bool IsSessionLost(StatusCode code);

// The user token policy for `type` on `endpoint` and the security policy URI its secret
// travels under; null when the endpoint offers none of the type.
struct TokenChoice {
  std::string policy_id;
  std::string security_policy_uri;
};
std::optional<TokenChoice> ChooseTokenPolicy(const EndpointDescription& endpoint, UserTokenType type);

// The encrypted form of a password or issued token: length, secret and server nonce under
// the server's key (the token policy's algorithm); empty algorithm and the plain secret
// when the policy is None.
struct EncryptedSecret {
  std::string data;
  std::string algorithm;
};
Result<EncryptedSecret> EncryptSecret(const SecurityPolicy& policy, const Certificate& server, std::string_view secret,
                                      std::string_view server_nonce);

}  // namespace varnu::ua
