// The session layer: CreateSession, ActivateSession (anonymous for now) and CloseSession
// on a secure channel. A session outlives its channel: it can be activated again on a new
// channel after a lost connection, which is how the client keeps its subscriptions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "ua/messages.h"
#include "ua/secure_channel.h"

namespace varnu::ua {

struct SessionOptions {
  std::string application_uri = "urn:varnu-gateway:client";
  std::string product_uri = "urn:varnu-gateway";
  std::string application_name = "varnu-gateway";
  std::string session_name = "varnu-gateway";
  std::chrono::milliseconds session_timeout = std::chrono::minutes(20);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  std::string locale = "en-us";
};

struct SessionTokens {
  NodeId session_id;
  NodeId authentication_token;
  double revised_timeout_ms = 0;
  std::string anonymous_policy_id = "anonymous";  // as the server names it
};

// A request header for the session with `authentication_token` (null before CreateSession).
RequestHeader MakeRequestHeader(SecureChannel& channel, const NodeId& authentication_token,
                                std::chrono::milliseconds timeout_hint);

Result<SessionTokens> CreateSession(SecureChannel& channel, const std::string& endpoint_url, const SessionOptions& options);
// Also activates an existing session on a new channel.
Status ActivateSession(SecureChannel& channel, const SessionTokens& session, const SessionOptions& options);
Status CloseSession(SecureChannel& channel, const SessionTokens& session, bool delete_subscriptions,
                    std::chrono::milliseconds timeout);

// True for the service results that say the server no longer has the session.
bool IsSessionLost(StatusCode code);

}  // namespace varnu::ua
