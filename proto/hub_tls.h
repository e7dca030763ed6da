// The security of the connections to the hub (varnu-buffer), the same on every side: plain
// when no file is named (the hub then listens on loopback only), else mutual TLS: each side
// presents its certificate and key and accepts only a peer whose certificate chains to the
// CA it names. The buffer's CA is the one its clients' certificates must chain to; a
// client's, the one the hub's must.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base/status.h"

namespace varnu::hub {

// Settings keys, the same in every daemon's file.
inline constexpr char kTlsCaKey[] = "grpc_tls_ca";
inline constexpr char kTlsCertKey[] = "grpc_tls_cert";
inline constexpr char kTlsKeyKey[] = "grpc_tls_key";

struct TlsFiles {
  std::string ca, cert, key;  // paths to PEM files
  bool enabled() const { return !ca.empty() || !cert.empty() || !key.empty(); }
};

// Plain credentials without files; with them, TLS that requires the peer's certificate.
// Errors: a file missing from the three, unreadable or not PEM. A key file others may
// read is used, with a warning appended to `warnings`.
Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const TlsFiles& files,
                                                                   std::vector<std::string>* warnings);
Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const TlsFiles& files,
                                                                     std::vector<std::string>* warnings);

}  // namespace varnu::hub
