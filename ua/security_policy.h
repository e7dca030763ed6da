// The security policies: which algorithms, key and nonce sizes a policy URI stands for.
#pragma once

#include <cstddef>
#include <string_view>

#include "ua/crypto.h"

namespace varnu::ua {

inline constexpr std::string_view kSecurityPolicyUriPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";

struct SecurityPolicy {
  std::string_view uri;
  std::string_view name;  // after the prefix
  bool none = false;      // nothing signed, nothing encrypted
  RsaSignature asymmetric_signature = RsaSignature::kPkcs1Sha256;
  std::string_view asymmetric_signature_uri;  // the algorithm named in session signatures
  RsaEncryption asymmetric_encryption = RsaEncryption::kOaepSha1;
  std::string_view asymmetric_encryption_uri;  // named in encrypted user tokens
  HashKind symmetric_hash = HashKind::kSha256;  // HMAC and the key derivation
  size_t signing_key_size = 0;
  size_t encryption_key_size = 0;  // AES-128 or AES-256
  size_t nonce_size = 0;
  size_t min_key_bits = 0, max_key_bits = 0;

  size_t symmetric_signature_size() const { return symmetric_hash == HashKind::kSha1 ? 20 : 32; }
  static constexpr size_t kBlockSize = 16;  // AES
};

// Null for a URI this stack does not know.
const SecurityPolicy* FindSecurityPolicy(std::string_view uri);
const SecurityPolicy& NoSecurity();

}  // namespace varnu::ua
