/*
 * Decides whether the server certificate behind a chosen endpoint may be trusted, and keeps the
 * certificate a service is bound to. TrustEndpoint looks up the held pin, refuses connections that
 * would not verify it, and leaves the certificate itself to CheckServerCertificate. When no pin
 * exists yet, pin_after tells the caller to take one. That happens in two steps: StagePin writes
 * the certificate under a temporary name, then KeepStagedPin moves it into place or DropStagedPin
 * removes it.
 */
#include "opcua/server_pin.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/base/paths.h"
#include "common/log/logger.h"
#include "common/sys/files.h"
#include "opcua/endpoints.h"
#include "ua/crypto.h"
#include "ua/pki.h"
#include "ua/secure_channel.h"

namespace varnu::opcua {
namespace {

using log::Log;

// A DER certificate is a few kB; anything far larger in its place is not one.
constexpr size_t kMaxCertificateBytes = 64 << 10;

// Bytes 0x0a 0xff give "0a:ff". The loop variable is unsigned because a negative char would index
// outside kDigits.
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

std::string PinName(const OpcuaConfig& config) {
  return config.Service_ID.empty() ? "server.der" : "server-" + config.Service_ID + ".der";
}

// The suffix keeps the staged file in the target's own directory, so the later rename stays within
// one file system. Process id and counter keep concurrent attempts apart, as in
// server.der.staged-812-0.
std::string Staged(const std::string& path) {
  static std::atomic<uint64_t> next{0};
  return path + ".staged-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1));
}

bool Secured(const ua::EndpointDescription& e) {
  return e.security_policy_uri != ua::kSecurityPolicyNone && e.security_mode != ua::MessageSecurityMode::kNone &&
         e.security_mode != ua::MessageSecurityMode::kInvalid;
}

// "None/None, Basic256Sha256/SignAndEncrypt": what a server offered, for a refusal.
std::string Offered(const std::vector<ua::EndpointDescription>& endpoints) {
  std::string out;
  for (const ua::EndpointDescription& e : endpoints)
    out += (out.empty() ? "" : ", ") + ShortPolicy(e.security_policy_uri) + "/" + ShortModeName(e.security_mode);
  return out.empty() ? "nothing" : out;
}

}  // namespace

std::string PinnedCertificatePath(const OpcuaConfig& config) { return paths::DataDir() + "opcua/" + PinName(config); }

std::string LegacyPinnedCertificatePath(const OpcuaConfig& config) {
  const std::string& own = config.OpcuaOption.CertFile;
  const std::filesystem::path dir =
      own.empty() ? std::filesystem::path(paths::ConfigFile("pki")) : std::filesystem::path(own).parent_path();
  return (dir.empty() ? std::filesystem::path(PinName(config)) : dir / PinName(config)).string();
}

std::string Thumbprints(const std::string& der) {
  return "SHA-1 " + Hex(ua::Sha1(der)) + ", SHA-256 " + Hex(ua::Sha256(der));
}

Result<std::optional<HeldPin>> FindHeldPin(const OpcuaConfig& config) {
  if (!config.OpcuaOption.PinServerCert) return std::optional<HeldPin>();
  for (const std::string& path : {PinnedCertificatePath(config), LegacyPinnedCertificatePath(config)}) {
    bool missing = false;
    auto pinned = sys::ReadSmallFile(path, kMaxCertificateBytes, &missing);
    // Only a file that is not there leads on to the next place. One that exists but cannot be read
    // is an error, because treating it as "no pin" would let another certificate be pinned
    // instead.
    if (missing) continue;
    if (!pinned.ok()) return pinned.status().Wrap("the pinned server certificate");
    // The path goes along so that a refusal can name the very file to remove, whichever of the two
    // places it was found in.
    return std::optional<HeldPin>(HeldPin{std::move(pinned).value(), path});
  }
  return std::optional<HeldPin>();
}

Status CheckServerCertificate(const ua::EndpointDescription& endpoint, const std::optional<HeldPin>& held, bool pinning,
                              bool* pin_after) {
  *pin_after = false;
  auto offered = ua::Certificate::FromDer(endpoint.server_certificate);
  if (!offered.ok()) return offered.status().Wrap("the server's certificate");
  const auto problems =
      ua::CertificateProblems(*offered, endpoint.server.application_uri, std::chrono::system_clock::now());
  // Comes before the pin is compared, so a certificate with problems is refused even if it is the
  // pinned one.
  if (!problems.empty()) {
    std::string all;
    for (const std::string& p : problems) all += (all.empty() ? "" : "; ") + p;
    return Status::Error("BadCertificateInvalid: the server's certificate (" + Thumbprints(offered->der) +
                         ") is refused: " + all);
  }
  if (!pinning) return Status::Ok();
  // First contact: the certificate is accepted, but nothing is written here; storing it is left to
  // the caller.
  if (!held) {
    *pin_after = true;
    return Status::Ok();
  }
  // Compares the whole certificate, so a renewed one is refused even if it keeps the same key.
  if (held->der == offered->der) return Status::Ok();
  return Status::Error("BadCertificateUntrusted: the server's certificate is not the one pinned for this service: pinned " +
                       Thumbprints(held->der) + ", offered " + Thumbprints(offered->der) +
                       ". If the PLC's certificate was replaced on purpose, remove " + held->path +
                       " to accept the new one");
}

Status TrustEndpoint(const std::vector<ua::EndpointDescription>& offered, const ua::EndpointDescription& chosen,
                     bool fell_back, const OpcuaConfig& config, bool* pin_after) {
  *pin_after = false;
  auto held = FindHeldPin(config);
  if (!held.ok()) return held.status();
  // A held pin is only worth something if the connection verifies it: over None nothing
  // is verified, and a fallback is exactly what a machine in the middle would provoke.
  if (*held && (!Secured(chosen) || fell_back)) {
    return Status::Error(
        "BadSecurityChecksFailed: the PLC's certificate is pinned for this service (" + Thumbprints((*held)->der) +
        ", in " + (*held)->path + "), but the server offers " + Offered(offered) + " and a connection over " +
        Offered({chosen}) + (fell_back ? " (a fallback: nothing matches the security settings)" : "") +
        " would not verify it; nothing was sent. If the PLC's security was changed on purpose, remove " +
        (*held)->path + " (and set encryptmethod/signmethod to what it offers now)");
  }
  // Must stay below the pin test, or a server offering only None would get past a held pin. At
  // this point no pin is held, and pin_after stays false because there is nothing verified to pin.
  if (chosen.security_policy_uri == ua::kSecurityPolicyNone) return Status::Ok();
  return CheckServerCertificate(chosen, *held, config.OpcuaOption.PinServerCert, pin_after);
}

Result<std::string> StagePin(const std::string& der, const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // The error is not looked at here: if the directory is missing, the write below fails and its
  // message is the one reported.
  std::filesystem::create_directories(dir, ec);
  const std::string staged = Staged(path);
  if (Status s = sys::WriteFileAtomically(staged, der, 0644); !s.ok())
    return Status::Error("BadSecurityChecksFailed: the server's certificate cannot be pinned, so no login goes to it: " +
                         s.message() + ". Pins are kept in " + dir.string() +
                         ": give the service write access to it (and room), or turn pinning off with "
                         "pinservercert: false");
  // From here the caller has to hand the staged file to KeepStagedPin or DropStagedPin, or it
  // stays on disk.
  return staged;
}

Status KeepStagedPin(const std::string& der, const std::string& staged, const std::string& path) {
  // Durable before the login goes out: a pin lost to a power cut would be taken again from
  // whatever server answers next.
  if (Status st = sys::RenameDurably(staged, path); !st.ok()) {
    // On failure the staged file is removed here, so the caller has nothing left to drop.
    DropStagedPin(staged);
    return Status::Error("BadSecurityChecksFailed: pinning the server certificate: " + path + ": " + st.message() +
                         ". Give the service write access to " +
                         std::filesystem::path(path).parent_path().string() +
                         ", or turn pinning off with pinservercert: false");
  }
  Log().Infof("[Info] Pinned the server's certificate ({}) in {}", Thumbprints(der), path);
  return Status::Ok();
}

// Failures are ignored because a leftover staged file does not count as a pin: FindHeldPin looks
// only for the final names.
void DropStagedPin(const std::string& staged) {
  std::error_code ignored;
  std::filesystem::remove(staged, ignored);
}

}  // namespace varnu::opcua
