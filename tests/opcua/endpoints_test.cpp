// Endpoint choice and the rules around a connection, on endpoint lists of the test's own.
#include "opcua/endpoints.h"

#include <gmock/gmock.h>

#include "ua/secure_channel.h"

namespace varnu::opcua {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ua::EndpointDescription;
using ua::MessageSecurityMode;
using ua::UserTokenType;
using Mode = MessageSecurityMode;

EndpointDescription Endpoint(const std::string& policy, Mode mode, uint8_t level,
                             std::vector<ua::UserTokenPolicy> tokens = {}) {
  EndpointDescription e;
  e.security_policy_uri = policy == "None" ? ua::kSecurityPolicyNone : kPolicyUriPrefix + policy;
  e.security_mode = mode;
  e.security_level = level;
  e.user_identity_tokens = std::move(tokens);
  return e;
}

ua::UserTokenPolicy Token(const std::string& id, UserTokenType type, const std::string& policy = "") {
  ua::UserTokenPolicy t;
  t.policy_id = id;
  t.token_type = type;
  t.security_policy_uri = policy.empty() ? "" : kPolicyUriPrefix + policy;
  return t;
}

TEST(Endpoints, TheChoiceFollowsWhatWasAskedForWithTiesToTheLaterOne) {
  const std::vector<EndpointDescription> offer = {
      Endpoint("None", Mode::kNone, 0), Endpoint("Basic256Sha256", Mode::kSign, 2),
      Endpoint("Basic256Sha256", Mode::kSignAndEncrypt, 3), Endpoint("Aes256_Sha256_RsaPss", Mode::kSign, 2)};
  const std::vector<EndpointDescription> swapped = {Endpoint("None", Mode::kNone, 0),
                                                    Endpoint("Basic256Sha256", Mode::kSignAndEncrypt, 3),
                                                    Endpoint("Basic256Sha256", Mode::kSign, 2)};
  const std::vector<EndpointDescription> only_none = {Endpoint("None", Mode::kNone, 0)};
  const struct {
    const char* policy;
    const char* mode;
    const std::vector<EndpointDescription>* endpoints;
    std::optional<size_t> want;
  } cases[] = {
      {"auto", "auto", &offer, 2},
      {"auto", "auto", &swapped, 1},  // the Sign endpoint after it has the lower mode
      {"auto", "Sign", &offer, 3},    // equal levels: the later one
      {"Basic256Sha256", "auto", &offer, 2},
      {"Basic256Sha256", "Sign", &offer, 1},
      {"Basic256Sha256", "Sign", &only_none, std::nullopt},
      {"None", "SignAndEncrypt", &offer, 0},  // no security on one side: none on both
      {"none", "auto", &offer, 0},
      {"auto", "NONE", &offer, 0},
      {"auto", "AUTO", &offer, 2},  // the mode in any letter case
      {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", "sign", &offer, 3},
      {"auto", "auto", nullptr, std::nullopt},
  };
  const std::vector<EndpointDescription> none;
  for (const auto& c : cases) {
    auto wish = ParseSecurityWish(c.policy, c.mode);
    ASSERT_TRUE(wish.ok()) << wish.status().message();
    EXPECT_EQ(ChooseEndpoint(c.endpoints ? *c.endpoints : none, *wish), c.want) << c.policy << " / " << c.mode;
  }
}

TEST(Endpoints, UnknownPoliciesAndModesAreRefused) {
  EXPECT_EQ(ParseSecurityWish("Basic512", "auto").status().message(), "Invalid security policy: Basic512");
  EXPECT_EQ(ParseSecurityWish("NONE", "auto").status().message(), "Invalid security policy: NONE");
  EXPECT_EQ(ParseSecurityWish("auto", "encrypt").status().message(), "Invalid security mode: encrypt");
  auto none = ParseSecurityWish("auto", "None");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->policy_open);  // filled in, but still chosen as an open side
  EXPECT_EQ(none->policy_uri, ua::kSecurityPolicyNone);
}

TEST(Endpoints, UserTokensAndValidation) {
  const EndpointDescription secured = Endpoint(
      "Basic256Sha256", Mode::kSignAndEncrypt, 3,
      {Token("anon", UserTokenType::kAnonymous), Token("user-aes", UserTokenType::kUserName, "Aes128_Sha256_RsaOaep"),
       Token("user", UserTokenType::kUserName), Token("user-2", UserTokenType::kUserName)});
  EXPECT_EQ(SelectUserIdentityToken(secured, UserTokenType::kUserName)->policy_id, "user");
  EXPECT_EQ(SelectUserIdentityToken(secured, UserTokenType::kCertificate), std::nullopt);
  EXPECT_EQ(SelectUserIdentityToken(Endpoint("None", Mode::kNone, 0, {Token("a", UserTokenType::kAnonymous)}),
                                    UserTokenType::kAnonymous),
            std::nullopt);

  const std::vector<EndpointDescription> offer = {secured};
  EXPECT_TRUE(ValidateEndpointConfig(offer, secured.security_policy_uri, Mode::kSignAndEncrypt, UserTokenType::kUserName)
                  .ok());
  EXPECT_EQ(ValidateEndpointConfig(offer, secured.security_policy_uri, Mode::kSign, UserTokenType::kUserName).message(),
            "opcua: server does not support an endpoint with security : "
            "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 , MessageSecurityModeSign, UserTokenTypeUserName");
  EXPECT_FALSE(
      ValidateEndpointConfig(offer, secured.security_policy_uri, Mode::kSignAndEncrypt, UserTokenType::kIssuedToken).ok());
}

TEST(Endpoints, TheTableHasItsExactLayout) {
  const auto lines = EndpointTable(
      {Endpoint("None", Mode::kNone, 0, {Token("a", UserTokenType::kAnonymous), Token("u", UserTokenType::kUserName),
                                         Token("u2", UserTokenType::kUserName)}),
       Endpoint("Aes256_Sha256_RsaPss", Mode::kSignAndEncrypt, 3, {Token("c", UserTokenType::kCertificate)})});
  EXPECT_THAT(lines, ElementsAre("[Debug] Valid options for the endpoint are:",
                                 "         sec-policy    |    sec-mode     |      auth-modes\n",
                                 "-----------------------|-----------------|---------------------------\n",
                                 "                  None | None            | (Anonymous,UserName)",
                                 "  Aes256_Sha256_RsaPss | SignAndEncrypt  | (Certificate)"));
}

TEST(Connections, LifetimesKeepAlivesAndClosedClients) {
  using std::chrono::milliseconds;
  const struct {
    int64_t requested;
    milliseconds want;
    const char* warning;
  } lifetimes[] = {{0, std::chrono::minutes(10), nullptr},
                   {-5, std::chrono::minutes(10), nullptr},
                   {30000, std::chrono::minutes(1), "[Warn] Secure channel lifetime 30s is below 1m0s, using 1m0s"},
                   {7200000, std::chrono::hours(1), "[Warn] Secure channel lifetime 2h0m0s is above 1h0m0s, using 1h0m0s"},
                   {600000, std::chrono::minutes(10), nullptr},
                   {60000, std::chrono::minutes(1), nullptr}};
  for (const auto& l : lifetimes) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(SecureChannelLifetime(l.requested), l.want) << l.requested;
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (l.warning) EXPECT_THAT(log, HasSubstr(l.warning));
    else EXPECT_EQ(log, "");
  }

  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  EXPECT_EQ(KeepAliveInterval(true, seconds(10)), nanoseconds(3'333'333'333));
  EXPECT_EQ(KeepAliveInterval(true, seconds(3)), seconds(1));
  EXPECT_EQ(KeepAliveInterval(true, seconds(60)), seconds(5));
  EXPECT_EQ(KeepAliveInterval(true, seconds(0)), seconds(5));
  EXPECT_EQ(KeepAliveInterval(false, seconds(10)), seconds(5));

  EXPECT_TRUE(IsClientClosedErr(Status::Error("BadServerNotConnected: not connected to the server, reconnecting after: EOF")));
  EXPECT_TRUE(IsClientClosedErr(Status::Error("service fault: BadSessionClosed (0x80260000)")));
  EXPECT_TRUE(IsClientClosedErr(Status::Error("BadSecureChannelClosed: the channel is closed")));
  EXPECT_FALSE(IsClientClosedErr(Status::Error("BadTimeout: no response within 10000 ms")));
  EXPECT_FALSE(IsClientClosedErr(Status::Ok()));
}

}  // namespace
}  // namespace varnu::opcua
