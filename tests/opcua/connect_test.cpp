// Connections of the connector against the real node-opcua test server (every policy in
// Sign and SignAndEncrypt, anonymous and user "operator"), and the endpoint rules on lists
// of the test's own where the server cannot show them (an offer of None only, none at all).
#include "opcua/connect.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "opcua/endpoints.h"
#include "opcua/server_pin.h"
#include "opcua/write.h"
#include "tests/peers/opcua_fixture.h"
#include "tests/peers/opcua_server.h"
#include "tests/peers/raw_opcua_server.h"
#include "tests/peers/read_file.h"
#include "tests/peers/small_disk.h"
#include "tests/peers/temp_root.h"
#include "ua/node_id.h"
#include "ua/pki.h"
#include "ua/secure_channel.h"

namespace varnu::opcua {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ua::MessageSecurityMode;

class AgainstNodeOpcua : public testing::SharedOpcuaServer {
 protected:
  OpcuaConfig Config(const std::string& policy, const std::string& mode, const std::string& auth = "anonymous") {
    OpcuaConfig c;
    c.OpcuaOption.URL_OPCUA = server_->url();
    c.OpcuaOption.SecureChannelLifetime = 600000;
    c.OpcuaOption.EndpointMustExist = true;
    c.AuthenticationOption = {"operator", "secret-pw", policy, mode, auth};
    return c;
  }

  testing::TempRoot root_;
};

TEST_F(AgainstNodeOpcua, TheSettingsChooseAmongTheServersEndpoints) {
  auto endpoints = ua::GetEndpoints(server_->url());
  ASSERT_TRUE(endpoints.ok()) << endpoints.status().message();
  const struct {
    const char* policy;
    const char* mode;
    const char* want_policy;  // short name
    MessageSecurityMode want_mode;
  } cases[] = {
      {"Basic256Sha256", "Sign", "Basic256Sha256", MessageSecurityMode::kSign},
      {"Aes256_Sha256_RsaPss", "SignAndEncrypt", "Aes256_Sha256_RsaPss", MessageSecurityMode::kSignAndEncrypt},
      {"None", "SignAndEncrypt", "None", MessageSecurityMode::kNone},
      {"auto", "none", "None", MessageSecurityMode::kNone},
      {"Basic256Sha256", "auto", "Basic256Sha256", MessageSecurityMode::kSignAndEncrypt},
  };
  for (const auto& c : cases) {
    auto options = ClientOptsFromFlags(*endpoints, Config(c.policy, c.mode));
    ASSERT_TRUE(options.ok()) << options.status().message();
    ASSERT_TRUE(options->endpoint.has_value());
    EXPECT_EQ(options->endpoint->security_policy_uri, std::string(kPolicyUriPrefix) + c.want_policy)
        << c.policy << " / " << c.mode;
    EXPECT_EQ(options->endpoint->security_mode, c.want_mode) << c.policy << " / " << c.mode;
    EXPECT_EQ(options->application_uri, kApplicationUri);
    EXPECT_EQ(options->secure_channel_lifetime_ms, 600000u);
  }
  // Nothing asked for: the strongest mode at the highest level.
  auto strongest = ClientOptsFromFlags(*endpoints, Config("auto", "auto"));
  ASSERT_TRUE(strongest.ok());
  EXPECT_EQ(strongest->endpoint->security_mode, MessageSecurityMode::kSignAndEncrypt);
}

// A certificate generated on first use (key 0600, our application URI in it), reused
// later, over Basic256Sha256 SignAndEncrypt; a user-name login; a wrong password.
// What a power cut leaves of a generated pair (an empty or torn file, a new certificate
// beside the old key) is made again when gencert allows it, and the session goes on over
// Basic256Sha256; without gencert the error names the file and what to do.
TEST_F(AgainstNodeOpcua, AGeneratedPairACutDamagedIsMadeAgain) {
  const struct {
    const char* name;
    std::function<void(const std::string& cert, const std::string& key)> damage;
  } cases[] = {
      {"empty certificate", [](const std::string& cert, const std::string&) { std::ofstream(cert, std::ios::trunc); }},
      {"empty key", [](const std::string&, const std::string& key) { std::ofstream(key, std::ios::trunc); }},
      {"torn certificate",
       [](const std::string& cert, const std::string&) {
         const std::string whole = testing::ReadFile(cert);
         std::ofstream(cert, std::ios::trunc) << whole.substr(0, whole.size() / 2);
       }},
      {"certificate of another key",
       [](const std::string& cert, const std::string&) {
         ua::SelfSignedOptions self;
         self.host = kApplicationUri;
         ASSERT_TRUE(ua::GenerateSelfSigned(self, cert, cert + ".other-key", nullptr).ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot root;
    OpcuaConfig config = Config("Basic256Sha256", "SignAndEncrypt");
    config.OpcuaOption.GenCert = true;
    config.OpcuaOption.CertFile = root / "client.pem";
    config.OpcuaOption.KeyFile = root / "client.key";
    ua::SelfSignedOptions self;
    self.host = kApplicationUri;
    ASSERT_TRUE(ua::GenerateSelfSigned(self, config.OpcuaOption.CertFile, config.OpcuaOption.KeyFile, nullptr).ok());
    c.damage(config.OpcuaOption.CertFile, config.OpcuaOption.KeyFile);

    config.OpcuaOption.GenCert = false;
    ::testing::internal::CaptureStderr();
    auto refused = ConnectOpcua(config);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(refused.ok());
    EXPECT_THAT(log, HasSubstr("Failed to load certificate: "));
    EXPECT_THAT(log, HasSubstr("Put a matching PEM certificate and key there, or set gencert: true"));

    config.OpcuaOption.GenCert = true;
    ::testing::internal::CaptureStderr();
    auto connected = ConnectOpcua(config);
    log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(connected.ok()) << connected.status().message() << "\n" << log;
    (void)(*connected)->Close();
    EXPECT_THAT(log, HasSubstr("[Warn] The client certificate or key cannot be loaded ("));
    EXPECT_THAT(log, Not(HasSubstr("Failed to load certificate")));
    EXPECT_TRUE(ua::LoadCertificateAndKey(config.OpcuaOption.CertFile, config.OpcuaOption.KeyFile).ok());
    // What was there and not empty is kept aside, not written over.
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(root.path()))
      if (e.path().filename().string().find(".unusable-") != std::string::npos) ++aside;
    EXPECT_EQ(aside, std::string(c.name).rfind("empty", 0) == 0 ? 1u : 2u);
  }
}

TEST_F(AgainstNodeOpcua, AGeneratedCertificateCarriesASecuredSession) {
  OpcuaConfig c = Config("Basic256Sha256", "SignAndEncrypt", "UserName");
  c.OpcuaOption.GenCert = true;
  c.OpcuaOption.CertFile = root_ / "client.pem";
  c.OpcuaOption.KeyFile = root_ / "client.key";
  ::testing::internal::CaptureStderr();
  auto first = ConnectOpcua(c);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.status().message() << "\n" << log;
  EXPECT_THAT(log, HasSubstr("[Info] Certificate or key missing, generating new files at"));
  EXPECT_THAT(log, HasSubstr("[Info] OPC UA session established. Revised session timeout: "));
  EXPECT_THAT(log, HasSubstr("[Info] OPC UA keep-alive interval: 5s"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("secret-pw")));
  EXPECT_EQ(fs::status(c.OpcuaOption.KeyFile).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  auto cert = ua::LoadCertificatePem(c.OpcuaOption.CertFile);
  ASSERT_TRUE(cert.ok());
  EXPECT_THAT(cert->uris, ::testing::Contains(std::string(kApplicationUri)));
  auto read = (*first)->client().Read({ua::ReadValueId::Of(*ua::ParseNodeId("i=2258"))});
  ASSERT_TRUE(read.ok()) << read.status().message();
  (void)(*first)->Close();

  const std::string der = cert->der;
  auto second = ConnectOpcua(c);
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(ua::LoadCertificatePem(c.OpcuaOption.CertFile)->der, der);  // reused, not made again

  c.AuthenticationOption.Password = "wrong";
  auto refused = ConnectOpcua(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("error connecting to OPCUA: "));
  EXPECT_THAT(refused.status().message(), ::testing::Not(HasSubstr("wrong")));
}

// One write per connection: the value lands, a type the node does not have is refused with
// the hint to browse again, and commands that cannot be written say why.
TEST_F(AgainstNodeOpcua, WritesLandOrSayWhyNot) {
  const OpcuaConfig c = Config("None", "None");
  const struct {
    payload::CMD cmd;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  } cases[] = {
      {{"opcua_1", "ns=1;s=Types.Int16", "-123", "Int16"}, {"[Info] Wrote value successfully"}, {"Failed"}},
      {{"opcua_1", "ns=1;s=Types.Int16", "1.5", "Double"},
       {"Failed to write value to node ns=1;s=Types.Int16: BadTypeMismatch",
        "Node ns=1;s=Types.Int16 is registered as", "Double", "a re-browse should correct it"},
       {"Wrote value successfully"}},
      {{"opcua_1", "ns=1;s=Types.Nothing", "1", "Int16"}, {"Failed to write value to node ns=1;s=Types.Nothing: Bad"},
       {"registered as"}},
      {{"opcua_1", "ns=1;x=1", "1", "Int16"}, {"Error parsing Node: ns=1;x=1 Error: "}, {"Wrote"}},
      {{"opcua_1", "ns=1;s=Types.Int16", "40000", "Int16"},
       {"Error identify type: Value: 40000 Type: Int16 Error: error converting to Int16: parsing", "value out of range"},
       {"Wrote"}},
  };
  for (const auto& w : cases) {
    ::testing::internal::CaptureStderr();
    WriteDataToOPCUA(w.cmd, c);
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const std::string& l : w.logged) EXPECT_THAT(log, HasSubstr(l)) << w.cmd.Value << " " << w.cmd.DataType;
    for (const std::string& l : w.not_logged) EXPECT_THAT(log, ::testing::Not(HasSubstr(l))) << w.cmd.Value;
  }
  auto check = ua::Client::Connect(server_->url());
  ASSERT_TRUE(check.ok());
  auto read = (*check)->Read({ua::ReadValueId::Of(*ua::ParseNodeId("ns=1;s=Types.Int16"))});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)[0].value, ua::Variant::Of(ua::Scalar(int16_t{-123})));
}

// The PLC's certificate pinned on first use: the first secured connection stores it; a
// server restarted with another certificate is refused before any password goes to it
// (the server sees no ActivateSession), with both thumbprints and the file to remove;
// once removed, the new certificate is accepted and pinned. With pinning off, nothing is
// compared or stored.
// Service 7 with a login over Basic256Sha256/SignAndEncrypt and a client certificate
// generated in `root`.
OpcuaConfig PinnedService(const testing::TempRoot& root) {
  OpcuaConfig c;
  c.Service_ID = "7";
  c.OpcuaOption.SecureChannelLifetime = 600000;
  c.OpcuaOption.EndpointMustExist = true;
  c.OpcuaOption.GenCert = true;
  c.OpcuaOption.CertFile = root / "client.pem";
  c.OpcuaOption.KeyFile = root / "client.key";
  c.AuthenticationOption = {"operator", "secret-pw", "Basic256Sha256", "SignAndEncrypt", "UserName"};
  return c;
}

TEST(ServerPinning, TheFirstSecuredConnectionPinsAndAnotherCertificateIsRefusedUntilTheFileGoes) {
  testing::TempRoot root;
  OpcuaConfig c = PinnedService(root);
  const std::string pin = root / "var/lib/varnu-gateway/opcua/server-7.der";
  ASSERT_EQ(PinnedCertificatePath(c), pin);

  int port = 0;
  std::string first_pin;
  {
    testing::OpcuaServer first;
    ASSERT_TRUE(first.ready()) << first.output();
    port = first.port();
    c.OpcuaOption.URL_OPCUA = first.url();
    ::testing::internal::CaptureStderr();
    auto connected = ConnectOpcua(c);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(connected.ok()) << connected.status().message() << log;
    EXPECT_THAT(log, HasSubstr("[Info] Pinned the server's certificate (SHA-1 "));
    EXPECT_THAT(log, HasSubstr(", SHA-256 "));
    first_pin = testing::ReadFile(pin);
    EXPECT_FALSE(first_pin.empty());
    EXPECT_EQ(fs::status(pin).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    (void)(*connected)->Close();
    auto again = ConnectOpcua(c);  // the same certificate: fine
    ASSERT_TRUE(again.ok()) << again.status().message();
    (void)(*again)->Close();
  }

  testing::OpcuaServer replaced(port);  // the PLC restarted with a new certificate
  ASSERT_TRUE(replaced.ready()) << replaced.output();
  auto refused = ConnectOpcua(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("not the one pinned for this service: pinned SHA-1 "));
  EXPECT_THAT(refused.status().message(), HasSubstr(", offered SHA-1 "));
  EXPECT_THAT(refused.status().message(), HasSubstr("remove " + pin + " to accept the new one"));
  EXPECT_THAT(replaced.output(), Not(HasSubstr("ACTIVATE")));
  EXPECT_EQ(testing::ReadFile(pin), first_pin);

  fs::remove(pin);
  auto accepted = ConnectOpcua(c);
  ASSERT_TRUE(accepted.ok()) << accepted.status().message();
  (void)(*accepted)->Close();
  EXPECT_THAT(replaced.output(), HasSubstr("ACTIVATE operator"));
  EXPECT_NE(testing::ReadFile(pin), first_pin);

  c.OpcuaOption.PinServerCert = false;
  fs::remove(pin);
  auto unpinned = ConnectOpcua(c);
  ASSERT_TRUE(unpinned.ok()) << unpinned.status().message();
  (void)(*unpinned)->Close();
  EXPECT_FALSE(fs::exists(pin));
}

// Once a service holds its PLC's pin, only a secured connection that verifies it goes on.
// A server at the PLC's address that offers None alone, with a user-name login whose
// password would travel in clear (what a machine in the middle offers), is refused
// whatever the security settings say (auto, a policy that falls back, None itself), before
// a session is even created; the refusal names the pin and what was offered. Without a pin
// the settings' own rules apply as they are.
TEST(ServerPinning, APinnedServiceRefusesEveryConnectionThatWouldNotVerifyThePin) {
  testing::TempRoot root;
  OpcuaConfig c = PinnedService(root);
  {
    testing::OpcuaServer plc;
    ASSERT_TRUE(plc.ready()) << plc.output();
    c.OpcuaOption.URL_OPCUA = plc.url();
    auto pinned = ConnectOpcua(c);
    ASSERT_TRUE(pinned.ok()) << pinned.status().message();
    (void)(*pinned)->Close();
  }
  ASSERT_TRUE(fs::exists(PinnedCertificatePath(c)));

  testing::RawOpcuaServer downgrade;
  ASSERT_TRUE(downgrade.ready());
  downgrade.OfferUserNameLogin();
  c.OpcuaOption.URL_OPCUA = downgrade.url();
  const struct {
    const char* policy;
    const char* mode;
    bool must_exist;
  } settings[] = {{"auto", "auto", false},
                  {"auto", "auto", true},
                  {"Basic256Sha256", "SignAndEncrypt", false},
                  {"None", "None", true}};
  for (const auto& s : settings) {
    SCOPED_TRACE(std::string(s.policy) + "/" + s.mode);
    c.AuthenticationOption = {"operator", "secret-pw", s.policy, s.mode, "UserName"};
    c.OpcuaOption.EndpointMustExist = s.must_exist;
    auto refused = ConnectOpcua(c);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.status().message(), HasSubstr("the PLC's certificate is pinned for this service (SHA-1 "));
    EXPECT_THAT(refused.status().message(), HasSubstr("the server offers None/None and a connection over None/None"));
    EXPECT_THAT(refused.status().message(), HasSubstr("nothing was sent. If the PLC's security was changed on "
                                                      "purpose, remove " + PinnedCertificatePath(c)));
  }
  EXPECT_EQ(downgrade.Count(ua::encoding_id::kCreateSessionRequest), 0u);
  EXPECT_EQ(downgrade.Count(ua::encoding_id::kActivateSessionRequest), 0u);

  c.AuthenticationOption = {"operator", "secret-pw", "auto", "auto", "UserName"};
  c.OpcuaOption.PinServerCert = false;
  auto unpinned = ConnectOpcua(c);
  ASSERT_TRUE(unpinned.ok()) << unpinned.status().message();
  (void)(*unpinned)->Close();
  EXPECT_EQ(downgrade.Count(ua::encoding_id::kActivateSessionRequest), 1u);
}

// Pins are kept where the connector's unit may always write. A certificate folder it
// cannot write (ProtectSystem=strict makes every folder outside ReadWritePaths so) costs
// nothing; a state folder it cannot write refuses the connection before any login, with a
// line that says what to do, and leaves nothing pinned or half-pinned.
TEST(ServerPinning, APinThatCannotBeKeptRefusesTheConnectionBeforeAnyLogin) {
  testing::TempRoot root;
  OpcuaConfig c = PinnedService(root);
  testing::SmallDisk certificates(root / "certs", "4m");
  ASSERT_TRUE(certificates.mounted()) << "needs root to mount a tmpfs";
  std::string ignored;
  ua::SelfSignedOptions self;
  self.host = kApplicationUri;
  ASSERT_TRUE(ua::GenerateSelfSigned(self, root / "certs/client.pem", root / "certs/client.key", &ignored).ok());
  ASSERT_TRUE(certificates.ReadOnly());
  testing::OpcuaServer plc;
  ASSERT_TRUE(plc.ready()) << plc.output();
  c.OpcuaOption.URL_OPCUA = plc.url();
  c.OpcuaOption.GenCert = false;
  c.OpcuaOption.CertFile = root / "certs/client.pem";
  c.OpcuaOption.KeyFile = root / "certs/client.key";
  const auto logins = [&] {
    const std::string out = plc.output();
    size_t n = 0;
    for (size_t at = out.find("ACTIVATE operator"); at != std::string::npos; at = out.find("ACTIVATE operator", at + 1)) ++n;
    return n;
  };

  ::testing::internal::CaptureStderr();
  auto connected = ConnectOpcua(c);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connected.ok()) << connected.status().message();
  (void)(*connected)->Close();
  EXPECT_THAT(log, HasSubstr("Pinned the server's certificate (SHA-1 ")) << log;
  EXPECT_TRUE(fs::exists(PinnedCertificatePath(c)));
  EXPECT_FALSE(fs::exists(LegacyPinnedCertificatePath(c)));
  EXPECT_EQ(logins(), 1u);

  fs::remove(PinnedCertificatePath(c));
  testing::SmallDisk state(root / "var/lib/varnu-gateway/opcua", "4m");
  ASSERT_TRUE(state.mounted() && state.ReadOnly());
  auto refused = ConnectOpcua(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("the server's certificate cannot be pinned, so no login goes to it"));
  EXPECT_THAT(refused.status().message(), HasSubstr("Read-only file system"));
  EXPECT_THAT(refused.status().message(),
              HasSubstr("Pins are kept in " + root / "var/lib/varnu-gateway/opcua" +
                        ": give the service write access to it (and room), or turn pinning off with pinservercert: false"));
  EXPECT_EQ(logins(), 1u);
  EXPECT_TRUE(fs::is_empty(root / "var/lib/varnu-gateway/opcua"));
}

// Whatever pinning says: a certificate out of its validity, or naming another application
// than its endpoint, is refused with its reason.
TEST(ServerPinning, CertificatesOutOfDateOrOfAnotherApplicationAreRefused) {
  testing::TempRoot root;
  const auto endpoint = [&](const std::string& name, std::chrono::hours validity, const std::string& uri) {
    ua::SelfSignedOptions o;
    o.host = "urn:plc:press-7,127.0.0.1";
    o.validity = validity;
    std::string ignored;
    EXPECT_TRUE(ua::GenerateSelfSigned(o, root / (name + ".pem"), root / (name + ".key"), &ignored).ok());
    ua::EndpointDescription e;
    e.server_certificate = ua::LoadCertificatePem(root / (name + ".pem"))->der;
    e.server.application_uri = uri;
    return e;
  };
  const struct {
    ua::EndpointDescription endpoint;
    const char* reason;  // empty: accepted
  } cases[] = {
      {endpoint("good", std::chrono::hours(24), "urn:plc:press-7"), ""},
      {endpoint("expired", std::chrono::hours(-1), "urn:plc:press-7"), "the certificate has expired"},
      {endpoint("other", std::chrono::hours(24), "urn:plc:press-8"), "does not name the application URI urn:plc:press-8"},
  };
  for (bool pinning : {true, false}) {
    for (const auto& c : cases) {
      bool pin_after = false;
      const Status s = CheckServerCertificate(c.endpoint, std::nullopt, pinning, &pin_after);
      if (*c.reason == '\0') {
        EXPECT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(pin_after, pinning);
      } else {
        EXPECT_THAT(s.message(), HasSubstr(c.reason)) << pinning;
        EXPECT_FALSE(pin_after);
      }
    }
  }
}

TEST(EndpointFallback, WhatHappensWhenNothingQualifies) {
  ua::EndpointDescription none;
  none.security_policy_uri = ua::kSecurityPolicyNone;
  none.security_mode = MessageSecurityMode::kNone;
  ua::UserTokenPolicy anonymous;
  anonymous.token_type = ua::UserTokenType::kAnonymous;
  none.user_identity_tokens = {anonymous};
  OpcuaConfig c;
  c.AuthenticationOption = {"", "", "Basic256Sha256", "Sign", "anonymous"};
  c.OpcuaOption.EndpointMustExist = true;
  EXPECT_EQ(ClientOptsFromFlags({none}, c).status().message(), "quitting");
  c.OpcuaOption.EndpointMustExist = false;
  ::testing::internal::CaptureStderr();
  auto fallback = ClientOptsFromFlags({none}, c);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->endpoint->security_policy_uri, ua::kSecurityPolicyNone);
  EXPECT_THAT(log, HasSubstr("[Warn] Falling back to first endpoint: policy=http://opcfoundation.org/UA/SecurityPolicy#None "
                             "mode=MessageSecurityModeNone"));
  EXPECT_EQ(ClientOptsFromFlags({}, c).status().message(), "server returned no endpoints");
  c.AuthenticationOption.EncryptMethod = "Basic512";
  EXPECT_EQ(ClientOptsFromFlags({none}, c).status().message(), "Invalid security policy: Basic512");
  c.AuthenticationOption = {"", "", "None", "None", "username"};
  c.OpcuaOption.EndpointMustExist = true;
  EXPECT_THAT(ClientOptsFromFlags({none}, c).status().message(), HasSubstr("error validating input: opcua: server does "
                                                                           "not support an endpoint with security"));
}


// The keep-alive reads the server's clock and only warns while the server is away (the
// stack reconnects by itself); closing the connection ends it at once.
TEST(KeepAlive, WarnsWhileTheServerIsAwayAndEndsWithTheConnection) {
  auto server = std::make_unique<testing::OpcuaServer>();
  ASSERT_TRUE(server->ready()) << server->output();
  auto client = ua::Client::Connect(server->url());
  ASSERT_TRUE(client.ok()) << client.status().message();
  ::testing::internal::CaptureStderr();
  Connection connection(std::move(client).value(), std::chrono::milliseconds(200));
  server.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto start = std::chrono::steady_clock::now();
  (void)connection.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[Warn] Keep-alive error: Read: BadServerNotConnected")) << log;
  EXPECT_EQ(connection.client().state(), ua::ConnectionState::kClosed);
}

}  // namespace
}  // namespace varnu::opcua
