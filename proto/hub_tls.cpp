/*
 * Builds the gRPC credentials for either end of a hub connection from the same three PEM files.
 * With no file named both functions return plain credentials; otherwise ReadAll loads and checks
 * the set, and its error is passed on instead of falling back to plain.
 */
#include "proto/hub_tls.h"

#include "common/sys/files.h"

namespace varnu::hub {
namespace {

// 1 MiB, the limit for each file.
constexpr size_t kMaxPemBytes = 1 << 20;

struct Pem {
  std::string ca, cert, key;
};

// Naming one or two files is an error, since a partial set must not pass for a working one.
Result<Pem> ReadAll(const TlsFiles& files, std::vector<std::string>* warnings) {
  std::string missing;
  // Collects every absent key, so that one error names them all: with only the CA set,
  // "grpc_tls_cert, grpc_tls_key".
  for (const auto& [key, value] : {std::pair{kTlsCaKey, &files.ca}, {kTlsCertKey, &files.cert}, {kTlsKeyKey, &files.key}})
    if (value->empty()) missing += std::string(missing.empty() ? "" : ", ") + key;
  if (!missing.empty())
    return Status::Error(std::string(kTlsCaKey) + ", " + kTlsCertKey + " and " + kTlsKeyKey +
                         " go together (mutual TLS); missing: " + missing);
  Pem pem;
  for (const auto& [path, out] : {std::pair{&files.ca, &pem.ca}, {&files.cert, &pem.cert}, {&files.key, &pem.key}}) {
    auto text = sys::ReadSmallFile(*path, kMaxPemBytes);
    if (!text.ok()) return text.status();
    // Looks for the marker only, which catches a DER file or a wrong path; the contents are not
    // parsed here.
    if (text->find("-----BEGIN ") == std::string::npos) return Status::Error(*path + " holds no PEM block");
    *out = std::move(text).value();
  }
  if (std::string loose = sys::LooseKeyFileWarning(files.key); !loose.empty()) warnings->push_back(std::move(loose));
  return pem;
}

}  // namespace

Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const TlsFiles& files,
                                                                   std::vector<std::string>* warnings) {
  if (!files.enabled()) return grpc::InsecureServerCredentials();
  auto pem = ReadAll(files, warnings);
  if (!pem.ok()) return pem.status();
  // A client without a certificate that chains to the CA is turned away in the handshake; gRPC's
  // default does not ask for one.
  grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = pem->ca;
  options.pem_key_cert_pairs.push_back({pem->key, pem->cert});
  return grpc::SslServerCredentials(options);
}

Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const TlsFiles& files,
                                                                     std::vector<std::string>* warnings) {
  if (!files.enabled()) return grpc::InsecureChannelCredentials();
  auto pem = ReadAll(files, warnings);
  if (!pem.ok()) return pem.status();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = pem->ca;
  options.pem_private_key = pem->key;
  options.pem_cert_chain = pem->cert;
  return grpc::SslCredentials(options);
}

}  // namespace varnu::hub
