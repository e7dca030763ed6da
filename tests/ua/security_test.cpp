// Message security: the primitives against known answers, the chunk layer between two
// ends of our own, and the whole client against node-opcua under every policy it offers.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/peers/opcua_server.h"
#include "ua/channel_security.h"
#include "ua/client.h"
#include "ua/crypto.h"
#include "ua/node_id.h"
#include "ua/pki.h"
#include "ua/security_policy.h"
#include "ua/subscription.h"

namespace varnu::ua {
namespace {

using ::testing::HasSubstr;

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Range(int from, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

// Expected values computed with another HMAC implementation (Python's hmac module).
TEST(UaCrypto, KeyDerivationKnownAnswers) {
  EXPECT_EQ(Hex(PHash(HashKind::kSha256, Range(1, 32), Range(100, 32), 80).view()),
            "4c805ed3c4dae2ad8ec6d93fc0b770578e24a583d582f327e441608215c2d44624111ca444fbef29b440ab50d3dedecc"
            "1de5d60bc2b8a7fd48e00183a5edc73866f60c105ec6c57c16f8cce9ba0edb0c");
  EXPECT_EQ(Hex(PHash(HashKind::kSha1, Range(1, 16), Range(100, 16), 56).view()),
            "17e14e20f550c07f3c943d265cd0e8d4d614874cb13b2a38d42ab4e3529742f58c0d6c01f6e39a00c6b48b2b78c64094"
            "637e06401530d0dd");
}

TEST(UaCrypto, PaddingFooterRules) {
  const struct {
    std::string data;
    bool extra;
    bool ok;
    size_t left;
  } cases[] = {
      {std::string("body") + '\0', false, true, 4},                        // no padding: PaddingSize 0
      {std::string("body") + "\x03\x03\x03\x03", false, true, 4},          // three bytes of 3, then their count
      {std::string("body") + "\x03\x03\x02\x03", false, false, 0},         // a padding byte of the wrong value
      {std::string("\x05\x05"), false, false, 0},                          // more padding than data
      {std::string("body") + "\x02\x02\x02" + '\0', true, true, 4},        // large keys: ExtraPaddingSize 0
      {"b" + std::string(257, '\x00') + '\x01', true, true, 1},             // 256 bytes of padding
  };
  for (const auto& c : cases) {
    std::string data = c.data;
    EXPECT_EQ(StripPadding(data, c.extra), c.ok) << Hex(c.data);
    if (c.ok) {
      EXPECT_EQ(data.size(), c.left);
    }
  }
}

// Two keys and certificates made once for the whole file (RSA key generation is slow).
class Keys : public ::testing::Test {
 protected:
  struct Pair {
    Certificate certificate;
    RsaKey key;
  };
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() / ("varnu-ua-pki-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    client_ = new Pair(Make("client", 2048));
    other_ = new Pair(Make("other", 2048));
    large_ = new Pair(Make("large", 4096));
  }
  static void TearDownTestSuite() {
    delete client_;
    delete other_;
    delete large_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static Pair Make(const std::string& name, int bits) {
    SelfSignedOptions options;
    options.host = "urn:varnu-gateway:client,127.0.0.1,localhost";
    options.rsa_bits = bits;
    const std::string cert = (*dir_ / (name + ".pem")).string(), key = (*dir_ / (name + ".key")).string();
    Status made = GenerateSelfSigned(options, cert, key, nullptr);
    EXPECT_TRUE(made.ok()) << made.message();
    auto loaded = LoadCertificateAndKey(cert, key);
    EXPECT_TRUE(loaded.ok()) << loaded.status().message();
    return loaded.ok() ? Pair{loaded->certificate, loaded->private_key} : Pair{};
  }
  static std::filesystem::path* dir_;
  static Pair *client_, *other_, *large_;
};
std::filesystem::path* Keys::dir_ = nullptr;
Keys::Pair* Keys::client_ = nullptr;
Keys::Pair* Keys::other_ = nullptr;
Keys::Pair* Keys::large_ = nullptr;

TEST_F(Keys, AGeneratedCertificateSaysWhatItShould) {
  const std::string cert = (*dir_ / "client.pem").string(), key = (*dir_ / "client.key").string();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cert.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  std::ifstream k(key);
  std::string first;
  std::getline(k, first);
  EXPECT_EQ(first, "-----BEGIN RSA PRIVATE KEY-----");  // PKCS#1

  EXPECT_THAT(client_->certificate.uris, ::testing::ElementsAre("urn:varnu-gateway:client"));
  EXPECT_EQ(client_->key.size_bytes(), 256u);
  EXPECT_TRUE(CertificateProblems(client_->certificate, "urn:varnu-gateway:client", std::chrono::system_clock::now()).empty());
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(24 * 366);
  EXPECT_THAT(CertificateProblems(client_->certificate, "urn:someone-else", later),
              ::testing::ElementsAre(HasSubstr("expired"), HasSubstr("urn:someone-else")));

  // A key that is not the certificate's is refused, and so is an empty host.
  auto mixed = LoadCertificateAndKey(cert, (*dir_ / "other.key").string());
  ASSERT_FALSE(mixed.ok());
  EXPECT_THAT(mixed.status().message(), HasSubstr("does not belong"));
  EXPECT_EQ(GenerateSelfSigned({}, cert, key, nullptr).message(), "Missing required host parameter");
  // A key file that cannot be opened leaves the certificate written and says why.
  std::string not_opened;
  SelfSignedOptions options;
  options.host = "urn:x";
  EXPECT_TRUE(GenerateSelfSigned(options, (*dir_ / "x.pem").string(), (*dir_ / "no/such/dir.key").string(), &not_opened).ok());
  EXPECT_THAT(not_opened, HasSubstr("failed to open"));
  EXPECT_TRUE(std::filesystem::exists(*dir_ / "x.pem"));

  // An empty key file readable by all is replaced by a private one, not written into.
  const std::string loose = (*dir_ / "loose.key").string();
  std::ofstream(loose).close();
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  ASSERT_TRUE(GenerateSelfSigned(options, (*dir_ / "loose.pem").string(), loose, nullptr).ok());
  ASSERT_EQ(::stat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 1000);
  for (const auto& entry : std::filesystem::directory_iterator(*dir_))
    EXPECT_EQ(entry.path().filename().string().find("loose.key."), std::string::npos) << entry.path();
}

// A password or issued token travels as length, secret and server nonce under the
// server's key; under the None policy as it is.
TEST_F(Keys, SecretsAreEncryptedForTheServerWithItsNonce) {
  const std::string nonce = RandomBytes(32);
  for (std::string_view name : {"Basic128Rsa15", "Basic256Sha256", "Aes256_Sha256_RsaPss"}) {
    SCOPED_TRACE(name);
    const SecurityPolicy& policy = *FindSecurityPolicy(std::string(kSecurityPolicyUriPrefix) + std::string(name));
    auto sealed = EncryptSecret(policy, other_->certificate, "secret-pw", nonce);
    ASSERT_TRUE(sealed.ok()) << sealed.status().message();
    EXPECT_EQ(sealed->algorithm, policy.asymmetric_encryption_uri);
    EXPECT_EQ(sealed->data.find("secret-pw"), std::string::npos);
    auto plain = RsaDecrypt(other_->key, policy.asymmetric_encryption, sealed->data);
    ASSERT_TRUE(plain.ok()) << plain.status().message();
    EXPECT_EQ(*plain, std::string("\x29\0\0\0", 4) + "secret-pw" + nonce);  // 9 + 32 bytes follow
  }
  auto open = EncryptSecret(NoSecurity(), Certificate(), "secret-pw", nonce);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->data, "secret-pw");
  EXPECT_TRUE(open->algorithm.empty());
}

// Our chunk layer at both ends: what one seals the other opens, under every policy and
// mode, and a tampered or foreign chunk is refused.
TEST_F(Keys, ChunksSealedAtOneEndOpenAtTheOther) {
  for (std::string_view name : {"Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep",
                                "Aes256_Sha256_RsaPss"}) {
    const SecurityPolicy& policy = *FindSecurityPolicy(std::string(kSecurityPolicyUriPrefix) + std::string(name));
    for (MessageSecurityMode mode : {MessageSecurityMode::kSign, MessageSecurityMode::kSignAndEncrypt}) {
      // Basic128Rsa15 and Basic256 stop at 2048-bit keys; the others take the 4096-bit one.
      const Pair& server = policy.max_key_bits >= 4096 ? *large_ : *other_;
      SCOPED_TRACE(std::string(name) + (mode == MessageSecurityMode::kSign ? " Sign" : " SignAndEncrypt"));
      ChannelSecurity client(policy, mode, client_->certificate, client_->key, server.certificate);
      ChannelSecurity peer(policy, mode, server.certificate, server.key, client_->certificate);
      ASSERT_TRUE(client.Check().ok()) << client.Check().message();
      const std::string client_nonce = client.NewLocalNonce(), server_nonce = peer.NewLocalNonce();
      ASSERT_TRUE(client.DeriveKeys(7, server_nonce).ok());
      ASSERT_TRUE(peer.DeriveKeys(7, client_nonce).ok());

      const std::string body = "\x01\x02\x03\x04\x05\x06\x07\x08" + std::string(1000, 'x');
      auto opn = client.SealAsymmetric(42, body);
      ASSERT_TRUE(opn.ok()) << opn.status().message();
      Chunk chunk{"OPN", 'F', opn->substr(8)};
      auto opened = peer.OpenAsymmetric(chunk);
      ASSERT_TRUE(opened.ok()) << opened.status().message();
      EXPECT_EQ(opened->channel_id, 42u);
      EXPECT_EQ(opened->plain, body);
      // The same chunk claiming another sender certificate is not the server's.
      ChannelSecurity stranger(policy, mode, server.certificate, server.key, other_->certificate);
      if (&server != other_) {
        EXPECT_FALSE(stranger.OpenAsymmetric(chunk).ok());
      }

      for (size_t size : {0u, 1u, 15u, 16u, 17u, 5000u}) {
        const std::string plain = std::string("\x0a\0\0\0\x0b\0\0\0", 8) + std::string(size, 'y');
        auto msg = client.SealSymmetric("MSG", 'F', 42, 7, plain);
        ASSERT_TRUE(msg.ok()) << msg.status().message();
        if (mode == MessageSecurityMode::kSignAndEncrypt) {
          EXPECT_EQ((msg->size() - 16) % 16, 0u);
        }
        // The body shows through in Sign mode only.
        if (size >= 16) {
          EXPECT_EQ(msg->find(std::string(16, 'y')) != std::string::npos, mode == MessageSecurityMode::kSign);
        }
        Chunk m{"MSG", 'F', msg->substr(8)};
        auto back = peer.OpenSymmetric(m);
        ASSERT_TRUE(back.ok()) << back.status().message();
        EXPECT_EQ(back->plain, plain);
        m.body[m.body.size() / 2] ^= 1;
        EXPECT_FALSE(peer.OpenSymmetric(m).ok());
      }
      // The largest body that fits fills a chunk exactly, or nearly.
      const size_t max_body = client.MaxBodySize(8192);
      auto full = client.SealSymmetric("MSG", 'C', 42, 7, std::string(8 + max_body, 'z'));
      ASSERT_TRUE(full.ok());
      EXPECT_LE(full->size(), 8192u);
      EXPECT_GT(full->size(), 8192u - 32);
    }
  }
}

// The whole client against node-opcua: every policy in both modes, anonymous and with a
// user name; the wrong password is refused.
class SecureSessions : public Keys {
 protected:
  static void SetUpTestSuite() {
    Keys::SetUpTestSuite();
    server_ = new testing::OpcuaServer();
    if (!server_->ready()) return;
    auto e = GetEndpoints(server_->url());
    if (e.ok()) endpoints_ = new std::vector<EndpointDescription>(std::move(e).value());
  }
  static void TearDownTestSuite() {
    delete endpoints_;
    endpoints_ = nullptr;
    delete server_;
    server_ = nullptr;
    Keys::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ready()) << server_->output();
    ASSERT_NE(endpoints_, nullptr);
  }
  static std::optional<EndpointDescription> Endpoint(std::string_view policy, MessageSecurityMode mode) {
    for (const auto& e : *endpoints_)
      if (e.security_policy_uri == std::string(kSecurityPolicyUriPrefix) + std::string(policy) && e.security_mode == mode)
        return e;
    return std::nullopt;
  }
  static ClientOptions Options(const EndpointDescription& endpoint) {
    ClientOptions o;
    o.endpoint = endpoint;
    o.certificate = client_->certificate;
    o.private_key = client_->key;
    return o;
  }
  static testing::OpcuaServer* server_;
  static std::vector<EndpointDescription>* endpoints_;
};
testing::OpcuaServer* SecureSessions::server_ = nullptr;
std::vector<EndpointDescription>* SecureSessions::endpoints_ = nullptr;

TEST_F(SecureSessions, EveryPolicyInBothModesWithBothIdentities) {
  for (std::string_view name : {"Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep",
                                "Aes256_Sha256_RsaPss"}) {
    for (MessageSecurityMode mode : {MessageSecurityMode::kSign, MessageSecurityMode::kSignAndEncrypt}) {
      SCOPED_TRACE(std::string(name) + (mode == MessageSecurityMode::kSign ? " Sign" : " SignAndEncrypt"));
      auto endpoint = Endpoint(name, mode);
      ASSERT_TRUE(endpoint.has_value());
      for (UserTokenType identity : {UserTokenType::kAnonymous, UserTokenType::kUserName}) {
        ClientOptions options = Options(*endpoint);
        options.identity.type = identity;
        options.identity.user_name = "operator";
        options.identity.password = SecretBytes("secret-pw");
        auto client = Client::Connect(server_->url(), options);
        ASSERT_TRUE(client.ok()) << client.status().message();
        // 3000 values: the response spans several signed (and encrypted) chunks.
        std::vector<ReadValueId> nodes;
        for (int i = 0; i < 3000; ++i) nodes.push_back(ReadValueId::Of(NodeId::Text(1, "Bulk." + std::to_string(i))));
        auto values = (*client)->Read(nodes);
        ASSERT_TRUE(values.ok()) << values.status().message();
        ASSERT_EQ(values->size(), 3000u);
        EXPECT_EQ(std::get<double>((*values)[2999].value->values.at(0)), 1499.5);
      }
    }
  }
}

// On the None endpoint the server's user token policy asks for the password to be
// encrypted all the same, with its certificate; a wrong password is refused and never
// shows in the error.
TEST_F(SecureSessions, PasswordsTravelAsTheTokenPolicyAsksAndWrongOnesAreRefused) {
  const struct {
    const char* policy;
    MessageSecurityMode mode;
    const char* password;
    bool accepted;
  } cases[] = {
      {"None", MessageSecurityMode::kNone, "secret-pw", true},
      {"None", MessageSecurityMode::kNone, "not-the-password", false},
      {"Basic256Sha256", MessageSecurityMode::kSignAndEncrypt, "not-the-password", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + c.password);
    auto endpoint = Endpoint(c.policy, c.mode);
    ASSERT_TRUE(endpoint.has_value());
    auto token = ChooseTokenPolicy(*endpoint, UserTokenType::kUserName);
    ASSERT_TRUE(token.has_value());
    EXPECT_NE(token->security_policy_uri, NoSecurity().uri);  // the password is never sent in the clear
    ClientOptions options = Options(*endpoint);
    options.identity.type = UserTokenType::kUserName;
    options.identity.user_name = "operator";
    options.identity.password = SecretBytes(c.password);
    auto client = Client::Connect(server_->url(), options);
    ASSERT_EQ(client.ok(), c.accepted) << (client.ok() ? "" : client.status().message());
    if (c.accepted) {
      EXPECT_TRUE((*client)->Read({ReadValueId::Of(NodeId::Numeric(0, 2258))}).ok());
    } else {
      EXPECT_THAT(client.status().message(), HasSubstr("BadUserAccessDenied"));
      EXPECT_THAT(client.status().message(), ::testing::Not(HasSubstr(c.password)));
    }
  }
}

// An X.509 user proves it holds its key by signing the server's certificate and nonce.
TEST_F(SecureSessions, AnX509UserSignsWithItsOwnKey) {
  for (auto [policy, mode] : {std::pair{"Basic256Sha256", MessageSecurityMode::kSign},
                              std::pair{"Aes256_Sha256_RsaPss", MessageSecurityMode::kSignAndEncrypt}}) {
    SCOPED_TRACE(policy);
    auto endpoint = Endpoint(policy, mode);
    ASSERT_TRUE(endpoint.has_value());
    ASSERT_TRUE(ChooseTokenPolicy(*endpoint, UserTokenType::kCertificate).has_value());
    ClientOptions options = Options(*endpoint);
    options.identity.type = UserTokenType::kCertificate;
    options.identity.certificate = other_->certificate;
    options.identity.private_key = other_->key;
    std::vector<std::string> warnings;
    options.on_warning = [&](const std::string& w) { warnings.push_back(w); };
    auto client = Client::Connect(server_->url(), options);
    ASSERT_TRUE(client.ok()) << client.status().message();
    EXPECT_TRUE((*client)->Read({ReadValueId::Of(NodeId::Numeric(0, 2258))}).ok());
    EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);  // its certificate is in order

    // The wrong key for the certificate: the signature does not verify.
    options.identity.private_key = client_->key;
    auto refused = Client::Connect(server_->url(), options);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.status().message(), ::testing::AnyOf(HasSubstr("BadUserSignatureInvalid"),
                                                             HasSubstr("BadIdentityTokenRejected"),
                                                             HasSubstr("BadUserAccessDenied")));
  }
}

// On a signed channel the new session can prove it acts for the same client, so a session
// the server dropped gets its subscription back by TransferSubscriptions: same id, and the
// changes go on.
TEST_F(SecureSessions, ADroppedSecuredSessionTakesItsSubscriptionOver) {
  auto endpoint = Endpoint("Basic256Sha256", MessageSecurityMode::kSign);
  ASSERT_TRUE(endpoint.has_value());
  ClientOptions options = Options(*endpoint);
  options.reconnect_interval = std::chrono::milliseconds(500);
  std::mutex mu;
  std::vector<std::string> errors;
  auto client = Client::Connect(server_->url(), options);
  ASSERT_TRUE(client.ok()) << client.status().message();
  DataChangeQueue queue(10000);
  SubscriptionOptions sub_options;
  sub_options.publishing_interval_ms = 100;
  sub_options.on_error = [&](const Status& s) {
    std::lock_guard lock(mu);
    errors.push_back(s.message());
  };
  auto sub = Subscription::Create(**client, queue, sub_options);
  ASSERT_TRUE(sub.ok()) << sub.status().message();
  ASSERT_TRUE((*sub)->Monitor({{NodeId::Text(1, "Counter"), 1, 100, 10, std::nullopt}}).ok());
  ASSERT_TRUE(queue.Pop(std::chrono::seconds(10)).has_value());
  const uint32_t id = (*sub)->id();
  const NodeId session = (*client)->session_id();

  ASSERT_TRUE(server_->Command("drop-sessions"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until &&
         ((*client)->session_id() == session || (*client)->state() != ConnectionState::kConnected))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE((*client)->session_id() == session) << "no new session";
  while (queue.Pop(std::chrono::milliseconds(0))) {
  }
  int changes = 0;
  for (int i = 0; i < 3; ++i) changes += queue.Pop(std::chrono::seconds(10)).has_value() ? 1 : 0;
  EXPECT_EQ(changes, 3);
  EXPECT_EQ((*sub)->id(), id);
  std::lock_guard lock(mu);
  EXPECT_THAT(errors, ::testing::Not(::testing::Contains(HasSubstr("could not be transferred"))));
}

// A channel token of 2.5 s on Aes256_Sha256_RsaPss/SignAndEncrypt: renewed with new keys
// again and again while a subscription delivers.
TEST_F(SecureSessions, RenewedKeysKeepASubscriptionDelivering) {
  auto endpoint = Endpoint("Aes256_Sha256_RsaPss", MessageSecurityMode::kSignAndEncrypt);
  ASSERT_TRUE(endpoint.has_value());
  ClientOptions options = Options(*endpoint);
  options.secure_channel_lifetime_ms = 2500;
  std::vector<std::string> errors;
  std::vector<ConnectionState> states;
  std::mutex mu;
  options.on_error = [&](const Status& s) {
    std::lock_guard lock(mu);
    errors.push_back(s.message());
  };
  options.on_state = [&](ConnectionState s) {
    std::lock_guard lock(mu);
    states.push_back(s);
  };
  auto client = Client::Connect(server_->url(), options);
  ASSERT_TRUE(client.ok()) << client.status().message();
  DataChangeQueue queue(1000);
  SubscriptionOptions sub_options;
  sub_options.publishing_interval_ms = 100;
  auto sub = Subscription::Create(**client, queue, sub_options);
  ASSERT_TRUE(sub.ok()) << sub.status().message();
  ASSERT_TRUE((*sub)->Monitor({{NodeId::Text(1, "Counter"), 1, 100, 10, std::nullopt}}).ok());
  size_t changes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < until)
    if (queue.Pop(std::chrono::milliseconds(100))) ++changes;
  EXPECT_GE(changes, 40u);
  EXPECT_THAT(server_->output(), ::testing::Not(HasSubstr("has really expired")));
  std::lock_guard lock(mu);
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  EXPECT_THAT(states, ::testing::Not(::testing::Contains(ConnectionState::kDisconnected)));
}

}  // namespace
}  // namespace varnu::ua
