#include "opcua/server_pin.h"

#include <chrono>
#include <filesystem>

#include "common/base/paths.h"
#include "common/log/logger.h"
#include "common/sys/files.h"
#include "ua/crypto.h"
#include "ua/pki.h"

namespace varnu::opcua {
namespace {

using log::Log;

// A DER certificate is a few kB; anything far larger in its place is not one.
constexpr size_t kMaxCertificateBytes = 64 << 10;

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ':';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

std::string PinnedCertificatePath(const OpcuaConfig& config) {
  const std::string& own = config.OpcuaOption.CertFile;
  const std::filesystem::path dir =
      own.empty() ? std::filesystem::path(paths::ConfigFile("pki")) : std::filesystem::path(own).parent_path();
  const std::string name = config.Service_ID.empty() ? "server.der" : "server-" + config.Service_ID + ".der";
  return (dir.empty() ? std::filesystem::path(name) : dir / name).string();
}

std::string Thumbprints(const std::string& der) {
  return "SHA-1 " + Hex(ua::Sha1(der)) + ", SHA-256 " + Hex(ua::Sha256(der));
}

Status CheckServerCertificate(const ua::EndpointDescription& endpoint, const std::string& pin_path, bool pinning,
                              bool* pin_after) {
  *pin_after = false;
  auto offered = ua::Certificate::FromDer(endpoint.server_certificate);
  if (!offered.ok()) return offered.status().Wrap("the server's certificate");
  const auto problems =
      ua::CertificateProblems(*offered, endpoint.server.application_uri, std::chrono::system_clock::now());
  if (!problems.empty()) {
    std::string all;
    for (const std::string& p : problems) all += (all.empty() ? "" : "; ") + p;
    return Status::Error("BadCertificateInvalid: the server's certificate (" + Thumbprints(offered->der) +
                         ") is refused: " + all);
  }
  if (!pinning) return Status::Ok();
  bool missing = false;
  auto pinned = sys::ReadSmallFile(pin_path, kMaxCertificateBytes, &missing);
  if (missing) {
    *pin_after = true;
    return Status::Ok();
  }
  if (!pinned.ok()) return pinned.status().Wrap("the pinned server certificate");
  if (*pinned == offered->der) return Status::Ok();
  return Status::Error("BadCertificateUntrusted: the server's certificate is not the one pinned for this service: pinned " +
                       Thumbprints(*pinned) + ", offered " + Thumbprints(offered->der) +
                       ". If the PLC's certificate was replaced on purpose, remove " + pin_path +
                       " to accept the new one");
}

Status PinServerCertificate(const std::string& der, const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  if (Status s = sys::WriteFileAtomically(path, der, 0644); !s.ok()) return s.Wrap("pinning the server certificate");
  Log().Infof("[Info] Pinned the server's certificate ({}) in {}", Thumbprints(der), path);
  return Status::Ok();
}

}  // namespace varnu::opcua
