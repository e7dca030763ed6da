// Every kind of file the daemons write, with the power cut at every step of its write:
// what comes back is the old file or the new one, whole, never empty or torn, and once
// the write has returned it is the new one. The daemons write through sys::Files(); the
// test puts a file system there that forgets what was not synced (tests/peers).
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/metrics/endpoint.h"
#include "common/settings/settings.h"
#include "common/sys/files.h"
#include "opcua/left_sessions.h"
#include "opcua/server_pin.h"
#include "tests/peers/free_port.h"
#include "tests/peers/power_cut_files.h"
#include "tests/peers/read_file.h"
#include "tests/peers/temp_root.h"
#include "ua/pki.h"

namespace varnu::opcua {
namespace {

namespace fs = std::filesystem;

// What a file is after a cut: absent, or its bytes.
std::optional<std::string> Contents(const std::string& path) {
  if (!fs::exists(path)) return std::nullopt;
  return testing::ReadFile(path);
}

struct Kind {
  const char* name;
  std::vector<std::string> files;  // relative to the root
  std::function<void(const std::string& root)> write_old;
  // The write under test; what it returns is kept until the files were looked at.
  std::function<std::shared_ptr<void>(const std::string& root)> write_new;
  // Whether `content` of file `i` is the new version; by default, whether it is what the
  // write left without a cut.
  std::function<bool(size_t i, const std::string& content, const std::string& root)> is_new = nullptr;
};

ua::SessionTokens Session(uint32_t id) {
  ua::SessionTokens s;
  s.session_id = ua::NodeId::Numeric(1, id);
  s.authentication_token.kind = ua::NodeId::Kind::kOpaque;
  s.authentication_token.text = "token " + std::to_string(id);
  s.server_nonce = "nonce";
  s.revised_timeout_ms = 60'000;
  return s;
}

ua::SelfSignedOptions Self() {
  ua::SelfSignedOptions o;
  o.host = "urn:varnu:test";
  o.rsa_bits = 1024;  // the write is under test, not the key
  return o;
}

const int kMetricsPort = testing::FreePort();

std::vector<Kind> Kinds() {
  return {
      {"settings file",
       {"etc/varnu-gateway/bufferConfig.yaml"},
       [](const std::string& root) {
         std::ofstream(root + "/etc/varnu-gateway/bufferConfig.yaml") << "grpc_port: 50100\nmemorybuffer: 2000\n";
       },
       [](const std::string& root) {
         settings::Settings s;
         EXPECT_TRUE(s.ReadFile(root + "/etc/varnu-gateway/bufferConfig.yaml").ok());
         s.Set("debugmode", settings::Value::Bool(true));
         (void)s.WriteFile(root + "/etc/varnu-gateway/bufferConfig.yaml");
         return nullptr;
       }},
      {"certificate and key",
       {"etc/varnu-gateway/pki/client.pem", "etc/varnu-gateway/pki/client.key"},
       [](const std::string& root) {
         ASSERT_TRUE(ua::GenerateSelfSigned(Self(), root + "/etc/varnu-gateway/pki/client.pem",
                                            root + "/etc/varnu-gateway/pki/client.key", nullptr)
                         .ok());
       },
       [](const std::string& root) {
         (void)ua::GenerateSelfSigned(Self(), root + "/etc/varnu-gateway/pki/client.pem",
                                      root + "/etc/varnu-gateway/pki/client.key", nullptr);
         return nullptr;
       },
       // New and whole: loads, and is not the old one (the test keeps the old bytes apart).
       [](size_t i, const std::string& content, const std::string& root) {
         const std::string path = root + (i == 0 ? "/etc/varnu-gateway/pki/client.pem" : "/etc/varnu-gateway/pki/client.key");
         const std::string old = testing::ReadFile(root + "/old-" + std::to_string(i));
         return content != old && (i == 0 ? ua::LoadCertificatePem(path).ok() : ua::LoadPrivateKeyPem(path).ok());
       }},
      {"pinned server certificate",
       {"var/lib/varnu-gateway/opcua/pin.der"},
       [](const std::string&) {},  // the first pin: there was none
       [](const std::string& root) {
         const std::string path = root + "/var/lib/varnu-gateway/opcua/pin.der";
         auto staged = StagePin("the server's DER bytes", path);
         if (staged.ok()) (void)KeepStagedPin("the server's DER bytes", *staged, path);
         return nullptr;
       }},
      {"session record",
       {"var/lib/varnu-gateway/opcua/sessions_3"},
       [](const std::string& root) {
         SessionRecord(root + "/var/lib/varnu-gateway/opcua/sessions_3", 1000).Changed(Session(1), true, "plc");
       },
       [](const std::string& root) {
         SessionRecord(root + "/var/lib/varnu-gateway/opcua/sessions_3", 1000).Changed(Session(2), true, "plc");
         return nullptr;
       },
       [](size_t, const std::string& content, const std::string&) {
         // Both sessions: the one the earlier run left and the new one.
         return SessionRecord::Decode(content).size() == 2;
       }},
      {"buffer's marker of a kept memory tier",
       {"var/lib/varnu-gateway/memory-kept-by"},
       [](const std::string&) {},
       [](const std::string& root) {
         (void)sys::WriteFileAtomically(root + "/var/lib/varnu-gateway/memory-kept-by", "lease-instance-7", 0600);
         return nullptr;
       }},
      {"metrics target",
       {"var/lib/varnu-gateway/metrics/opcua_3.json"},
       [](const std::string& root) {
         std::ofstream(root + "/var/lib/varnu-gateway/metrics/opcua_3.json")
             << metrics::TargetFile("127.0.0.1:1", {{"daemon", "opcua"}});
       },
       [](const std::string&) -> std::shared_ptr<void> {
         auto e = metrics::Endpoint::Start({"loopback", kMetricsPort, "opcua_3", {{"daemon", "opcua"}}}, {});
         if (!e.ok()) return nullptr;
         return std::shared_ptr<void>(std::move(e).value());
       }},
  };
}

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class PowerCut : public ::testing::TestWithParam<Kind> {};

TEST_P(PowerCut, AtEveryStepOfAWriteTheFileComesBackOldOrNewAndNewOnceWritten) {
  const Kind& kind = GetParam();
  // Steps of a whole write, counted once without a cut, and what it leaves.
  int steps = 0;
  std::vector<std::string> written;
  {
    testing::TempRoot root;
    for (const char* dir : {"etc/varnu-gateway/pki", "var/lib/varnu-gateway/opcua", "var/lib/varnu-gateway/metrics"})
      fs::create_directories(root / dir);
    kind.write_old(root.path());
    testing::PowerCutFiles power(root.path());
    sys::ScopedFileSystem scoped(&power);
    auto kept = kind.write_new(root.path());
    steps = power.steps();
    for (const std::string& f : kind.files) written.push_back(Contents(root / f).value_or("(absent)"));
  }
  ASSERT_GE(steps, 4) << "a write that never syncs";
  for (int cut_at = 1; cut_at <= steps + 1; ++cut_at) {
    for (bool names_kept : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + ", cut at step " + std::to_string(cut_at) + " of " + std::to_string(steps) +
                   (names_kept ? ", names kept" : ", names since the last folder sync lost"));
      testing::TempRoot root;
      for (const char* dir : {"etc/varnu-gateway/pki", "var/lib/varnu-gateway/opcua", "var/lib/varnu-gateway/metrics"})
        fs::create_directories(root / dir);
      kind.write_old(root.path());
      std::vector<std::optional<std::string>> old;
      for (size_t i = 0; i < kind.files.size(); ++i) {
        old.push_back(Contents(root / kind.files[i]));
        std::ofstream(root / ("old-" + std::to_string(i))) << old.back().value_or("");
      }
      std::shared_ptr<void> kept;
      {
        testing::PowerCutFiles power(root.path());
        sys::ScopedFileSystem scoped(&power);
        power.CutAt(cut_at);
        kept = kind.write_new(root.path());
        power.Restore(names_kept);
      }
      for (size_t i = 0; i < kind.files.size(); ++i) {
        const std::optional<std::string> now = Contents(root / kind.files[i]);
        const bool is_new = now && (kind.is_new ? kind.is_new(i, *now, root.path()) : *now == written[i]);
        if (cut_at > steps) {
          EXPECT_TRUE(is_new) << kind.files[i] << " is not the new one after the write returned: "
                              << now.value_or("(absent)");
        } else {
          EXPECT_TRUE(now == old[i] || is_new)
              << kind.files[i] << " is neither old nor new: " << (now ? "\"" + *now + "\"" : "(absent)");
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachKindOfFile, PowerCut, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           std::string name;
                           for (char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace
}  // namespace varnu::opcua
