/*
 * Turns the configured policy and mode strings into an endpoint choice and supplies the small
 * decisions around it. ParseSecurityWish normalises the two strings, and ChooseEndpoint compares
 * its result directly with the server's list, so it relies on that normalising. Token selection
 * and validation then work on a concrete endpoint, or on a policy, mode and token type. The
 * functions keep no state between calls and report through return values and log lines.
 */
#include "opcua/endpoints.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/base/duration.h"
#include "common/base/ascii.h"
#include "common/base/quote.h"
#include "common/log/logger.h"
#include "ua/secure_channel.h"

namespace varnu::opcua {
namespace {

using log::Log;
using ua::EndpointDescription;
using ua::MessageSecurityMode;
using ua::UserTokenType;

// Matched case-sensitively by ParseSecurityWish, which puts the standard prefix in front. A full
// URI bypasses this table.
constexpr const char* kPolicyNames[] = {"None", "Basic128Rsa15", "Basic256", "Basic256Sha256",
                                         "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};

}  // namespace

std::string ShortPolicy(const std::string& uri) {
  // rfind with position 0 tests only the start of the string. Measuring through string_view leaves
  // out the array's terminating NUL; a URI without the prefix comes back whole.
  return uri.rfind(kPolicyUriPrefix, 0) == 0 ? uri.substr(std::string_view(kPolicyUriPrefix).size()) : uri;
}

std::string ShortModeName(MessageSecurityMode mode) {
  const std::string name = ModeName(mode);
  constexpr std::string_view kPrefix = "MessageSecurityMode";
  return name.rfind(kPrefix, 0) == 0 ? name.substr(kPrefix.size()) : name;
}

std::string ModeName(MessageSecurityMode mode) {
  switch (mode) {
    case MessageSecurityMode::kInvalid: return "MessageSecurityModeInvalid";
    case MessageSecurityMode::kNone: return "MessageSecurityModeNone";
    case MessageSecurityMode::kSign: return "MessageSecurityModeSign";
    case MessageSecurityMode::kSignAndEncrypt: return "MessageSecurityModeSignAndEncrypt";
  }
  // Reached for a value outside the named enumerators; 7 gives "MessageSecurityMode(7)", which
  // ShortModeName cuts to "(7)".
  return "MessageSecurityMode(" + std::to_string(static_cast<int>(mode)) + ")";
}

std::string TokenTypeName(UserTokenType type) {
  switch (type) {
    case UserTokenType::kAnonymous: return "UserTokenTypeAnonymous";
    case UserTokenType::kUserName: return "UserTokenTypeUserName";
    case UserTokenType::kCertificate: return "UserTokenTypeCertificate";
    case UserTokenType::kIssuedToken: return "UserTokenTypeIssuedToken";
  }
  // Must keep the "UserTokenType" prefix, because EndpointTable cuts that many characters off
  // without checking.
  return "UserTokenType(" + std::to_string(static_cast<int>(type)) + ")";
}

// The policy is compared case-sensitively and the mode is not: "SIGN" is accepted as a mode, while
// "basic256" fails as a policy.
Result<SecurityWish> ParseSecurityWish(const std::string& encryptmethod, const std::string& signmethod) {
  SecurityWish w;
  Log().Debugf("[Debug] Policy is: {}", encryptmethod);
  if (encryptmethod == "auto") {
    w.policy_open = true;
  } else if (encryptmethod.rfind(kPolicyUriPrefix, 0) == 0) {
    w.policy_open = false;
    // Taken as it stands, so a policy missing from kPolicyNames can still be asked for by its full
    // URI.
    w.policy_uri = encryptmethod;
  } else if (encryptmethod == "none") {
    w.policy_open = false;
    w.policy_uri = ua::kSecurityPolicyNone;
  } else if (std::find(std::begin(kPolicyNames), std::end(kPolicyNames), encryptmethod) != std::end(kPolicyNames)) {
    w.policy_open = false;
    w.policy_uri = kPolicyUriPrefix + encryptmethod;
  } else {
    return Status::Error("Invalid security policy: " + encryptmethod);
  }
  const std::string mode = AsciiLower(signmethod);
  if (mode == "auto") w.mode_open = true;
  else if (mode == "none") w.mode_open = false, w.mode = MessageSecurityMode::kNone;
  else if (mode == "sign") w.mode_open = false, w.mode = MessageSecurityMode::kSign;
  else if (mode == "signandencrypt") w.mode_open = false, w.mode = MessageSecurityMode::kSignAndEncrypt;
  else return Status::Error("Invalid security mode: " + signmethod);
  // No security on one side means none on the other; which side was asked for still
  // decides how the endpoint is chosen.
  if (w.mode == MessageSecurityMode::kNone || w.policy_uri == ua::kSecurityPolicyNone) {
    // The open flags stay untouched. With policy "auto" and mode "none", policy_open remains true,
    // so ChooseEndpoint filters on the mode alone; "Basic256Sha256" with "none" ends with both
    // sides fixed to None.
    w.mode = MessageSecurityMode::kNone;
    w.policy_uri = ua::kSecurityPolicyNone;
  }
  return w;
}

std::optional<size_t> ChooseEndpoint(const std::vector<EndpointDescription>& endpoints, const SecurityWish& wish) {
  if (!wish.policy_open && !wish.mode_open) {
    Log().Debugf("[Debug] secMode: {}", ModeName(wish.mode));
    Log().Debugf("[Debug] secPolicy: {}", wish.policy_uri);
  }
  std::optional<size_t> chosen;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const EndpointDescription& e = endpoints[i];
    if (wish.policy_open && wish.mode_open) {
      // With both sides open, a later endpoint wins only if neither mode nor level drops. After
      // Sign at level 5, SignAndEncrypt at level 5 replaces it, but None at level 9 does not.
      if (!chosen || (e.security_mode >= endpoints[*chosen].security_mode &&
                      e.security_level >= endpoints[*chosen].security_level))
        chosen = i;
      continue;
    }
    // A fixed side filters and an open side lets everything through; the server's security level
    // then ranks what remains. Matching levels 1, 3, 3 give the third endpoint.
    if (!wish.mode_open && e.security_mode != wish.mode) continue;
    if (!wish.policy_open && e.security_policy_uri != wish.policy_uri) continue;
    if (!chosen || e.security_level >= endpoints[*chosen].security_level) chosen = i;
  }
  return chosen;
}

std::optional<ua::UserTokenPolicy> SelectUserIdentityToken(const EndpointDescription& endpoint, UserTokenType type) {
  if (endpoint.security_policy_uri == ua::kSecurityPolicyNone) return std::nullopt;
  for (const ua::UserTokenPolicy& t : endpoint.user_identity_tokens) {
    if (t.token_type != type) continue;
    // An empty policy on the token means it follows the endpoint's policy, so only an explicit,
    // different one rules it out.
    if (!t.security_policy_uri.empty() && t.security_policy_uri != endpoint.security_policy_uri) continue;
    Log().Debugf("[Debug] Selected user token: PolicyID={} policy={}", Quote(t.policy_id), endpoint.security_policy_uri);
    return t;
  }
  Log().Warnf("[Warn] Server offers no {} token with policy {}, letting the OPC UA client choose", TokenTypeName(type),
              endpoint.security_policy_uri);
  return std::nullopt;
}

Status ValidateEndpointConfig(const std::vector<EndpointDescription>& endpoints, const std::string& policy_uri,
                              MessageSecurityMode mode, UserTokenType type) {
  for (const EndpointDescription& e : endpoints) {
    if (e.security_mode != mode || e.security_policy_uri != policy_uri) continue;
    // Several endpoints can share a policy and mode, so one lacking the token type does not end
    // the search. The token's own policy is not compared here, so SelectUserIdentityToken may
    // still find nothing after an Ok.
    for (const ua::UserTokenPolicy& t : e.user_identity_tokens)
      if (t.token_type == type) return Status::Ok();
  }
  PrintEndpointOptions(endpoints);
  return Status::Error("opcua: server does not support an endpoint with security : " + policy_uri + " , " +
                       ModeName(mode) + ", " + TokenTypeName(type));
}

std::vector<std::string> EndpointTable(const std::vector<EndpointDescription>& endpoints) {
  // Columns are 23 and 17 characters wide: 9+10+4 and 4+8+5 here, 22 and 15 plus their spaces in
  // the rows below. Changing one width means changing header, rule and row format together.
  std::vector<std::string> lines = {
      "[Debug] Valid options for the endpoint are:",
      std::string(9, ' ') + "sec-policy" + std::string(4, ' ') + "|" + std::string(4, ' ') + "sec-mode" +
          std::string(5, ' ') + "|" + std::string(6, ' ') + "auth-modes\n",
      std::string(23, '-') + "|" + std::string(17, '-') + "|" + std::string(27, '-') + "\n",
  };
  const std::string type_prefix = "UserTokenType";
  for (const EndpointDescription& e : endpoints) {
    std::vector<std::string> types;
    for (const ua::UserTokenPolicy& t : e.user_identity_tokens) {
      const std::string name = TokenTypeName(t.token_type).substr(type_prefix.size());
      // An endpoint may offer one token type under several policies; it is listed once, at its
      // first position.
      if (std::find(types.begin(), types.end(), name) == types.end()) types.push_back(name);
    }
    std::string joined;
    for (const std::string& t : types) joined += (joined.empty() ? "" : ",") + t;
    lines.push_back(fmt::format("{:>22} | {:<15} | ({})", ShortPolicy(e.security_policy_uri),
                                ShortModeName(e.security_mode), joined));
  }
  return lines;
}

void PrintEndpointOptions(const std::vector<EndpointDescription>& endpoints) {
  for (const std::string& line : EndpointTable(endpoints)) Log().Debugf("{}", line);
}

std::chrono::milliseconds SecureChannelLifetime(int64_t requested_ms) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  const milliseconds requested(requested_ms);
  // Zero or negative counts as unset, so the default applies without a warning.
  if (requested_ms <= 0) return minutes(10);
  // Chrono converts the units for the comparison: 30000 ms becomes 1 minute, 7200000 ms becomes 1
  // hour, and both bounds themselves pass unchanged.
  if (requested < minutes(1)) {
    Log().Warnf("[Warn] Secure channel lifetime {} is below {}, using {}", FormatDuration(requested),
                FormatDuration(minutes(1)), FormatDuration(minutes(1)));
    return minutes(1);
  }
  if (requested > hours(1)) {
    Log().Warnf("[Warn] Secure channel lifetime {} is above {}, using {}", FormatDuration(requested),
                FormatDuration(hours(1)), FormatDuration(hours(1)));
    return hours(1);
  }
  return requested;
}

std::chrono::nanoseconds KeepAliveInterval(bool has_session, std::chrono::nanoseconds revised_timeout) {
  using std::chrono::seconds;
  if (!has_session || revised_timeout.count() <= 0) return seconds(5);
  // A 12 s timeout gives 4 s. Below 3 s the floor of 1 s applies, and above 15 s the ceiling of 5
  // s.
  return std::clamp<std::chrono::nanoseconds>(revised_timeout / 3, seconds(1), seconds(5));
}

bool IsClientClosedErr(const Status& error) {
  if (error.ok()) return false;
  // Matching lowercased text anywhere in the message still recognises an error that was wrapped
  // with a prefix. New markers must be written in lower case to match.
  const std::string text = AsciiLower(error.message());
  for (const char* marker : {"badservernotconnected", "not connected to the server", "badsessionclosed",
                             "badsecurechannelclosed", "use of closed network connection"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace varnu::opcua
