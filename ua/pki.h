// X.509 certificates and RSA keys for OPC UA: loading them from PEM files, reading what
// a server's certificate says, and making a self-signed client certificate.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "ua/crypto.h"

namespace varnu::ua {

struct Certificate {
  std::string der;
  RsaKey public_key;
  std::string thumbprint;  // SHA-1 of the DER bytes, as OPC UA names a certificate
  std::chrono::system_clock::time_point not_before, not_after;
  std::vector<std::string> uris;  // subject alternative names of URI type

  static Result<Certificate> FromDer(std::string der);
};

// The first certificate of a PEM file.
Result<Certificate> LoadCertificatePem(const std::string& path);
Result<RsaKey> LoadPrivateKeyPem(const std::string& path);
// Both files, checked to belong together.
struct CertificateAndKey {
  Certificate certificate;
  RsaKey private_key;
};
Result<CertificateAndKey> LoadCertificateAndKey(const std::string& certificate_path, const std::string& key_path);

// What is wrong with a peer's certificate at `now` for a peer that calls itself
// `application_uri` (empty: not checked): texts to log, empty when nothing is.
std::vector<std::string> CertificateProblems(const Certificate& certificate, std::string_view application_uri,
                                             std::chrono::system_clock::time_point now);

struct SelfSignedOptions {
  std::string host;  // comma-separated: IP addresses, DNS names; parts that are URIs also as URIs
  int rsa_bits = 2048;
  std::string organization = "varnu-gateway client";
  std::chrono::hours validity = std::chrono::hours(24 * 365);
};
// Writes a new RSA key and a self-signed certificate for it: the certificate as PEM
// (file mode 0666 less the umask), the key as a PEM PKCS#1 RSA key (mode 0600), as one
// pair that a power cut leaves old, new, or mismatched (never empty or torn). An error
// is what failed, in the words "failed to generate private key: ...", "Failed to create
// certificate: ...", "failed to open PATH for writing: ...", "failed to write data to
// PATH: ...". When only the key file cannot be opened the certificate is written and
// `key_not_opened` gets the error instead.
Status GenerateSelfSigned(const SelfSignedOptions& options, const std::string& certificate_path,
                          const std::string& key_path, std::string* key_not_opened);

}  // namespace varnu::ua
