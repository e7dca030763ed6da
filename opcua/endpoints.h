// Choosing the server's endpoint from the service file's security settings, and the small
// rules around a connection: the user token to name, whether the server supports the
// combination at all, the endpoint table for the log, the secure-channel lifetime, the
// keep-alive interval and which errors mean the client was closed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "ua/messages.h"

namespace varnu::opcua {

inline constexpr char kPolicyUriPrefix[] = "http://opcfoundation.org/UA/SecurityPolicy#";

// "MessageSecurityModeSignAndEncrypt", "UserTokenTypeUserName": the names log lines use.
std::string ModeName(ua::MessageSecurityMode mode);
// The policy URI without the standard prefix ("Basic256Sha256"), the mode without
// "MessageSecurityMode" ("SignAndEncrypt"): the endpoint table's short forms.
std::string ShortPolicy(const std::string& uri);
std::string ShortModeName(ua::MessageSecurityMode mode);
std::string TokenTypeName(ua::UserTokenType type);

// What the service file asks for. An open side ("auto") is chosen by the server's offer;
// asking for the None policy or the None mode makes both None.
struct SecurityWish {
  std::string policy_uri;  // empty while open
  bool policy_open = true;
  ua::MessageSecurityMode mode = ua::MessageSecurityMode::kInvalid;  // kInvalid while open
  bool mode_open = true;
};
// From `encryptmethod` and `signmethod`; an error is the whole fatal line ("Invalid security
// policy: ...", "Invalid security mode: ...").
Result<SecurityWish> ParseSecurityWish(const std::string& encryptmethod, const std::string& signmethod);

// The index of the endpoint to use, walking the list in order with ties going to the later
// one; nothing when none qualifies.
std::optional<size_t> ChooseEndpoint(const std::vector<ua::EndpointDescription>& endpoints, const SecurityWish& wish);

// The user token policy to name for `type` on `endpoint`: none under the None policy or
// when the endpoint offers no matching token (the stack then chooses).
std::optional<ua::UserTokenPolicy> SelectUserIdentityToken(const ua::EndpointDescription& endpoint,
                                                           ua::UserTokenType type);

// Ok when some endpoint has exactly this policy and mode and a user token of `type`.
Status ValidateEndpointConfig(const std::vector<ua::EndpointDescription>& endpoints, const std::string& policy_uri,
                              ua::MessageSecurityMode mode, ua::UserTokenType type);

// The endpoint table, one log line each (header, rule, a line per endpoint).
std::vector<std::string> EndpointTable(const std::vector<ua::EndpointDescription>& endpoints);
void PrintEndpointOptions(const std::vector<ua::EndpointDescription>& endpoints);

// The requested secure-channel lifetime, clamped to 1 minute .. 1 hour (0 or less: 10
// minutes); a clamp is logged.
std::chrono::milliseconds SecureChannelLifetime(int64_t requested_ms);

// A third of the session's revised timeout within 1..5 s; 5 s without a session.
std::chrono::nanoseconds KeepAliveInterval(bool has_session, std::chrono::nanoseconds revised_timeout);

// The error says the client (or its session or channel) was closed.
bool IsClientClosedErr(const Status& error);

}  // namespace varnu::opcua
