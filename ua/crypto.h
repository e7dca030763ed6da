// The cryptographic primitives the security policies are made of, on OpenSSL 3: random
// bytes, hashes and HMAC, the P_SHA key derivation, AES-CBC without padding (the chunk
// layer pads), and RSA signatures and encryption, each by the name a policy gives it.
// Key material lives in SecretBytes, which is wiped when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/status.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace varnu::ua {

// Bytes that are wiped when they go (keys, nonces, passwords).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { Wipe(); }
  void Wipe();
  const std::string& bytes() const { return bytes_; }
  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
};

std::string RandomBytes(size_t n);
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);

enum class HashKind { kSha1, kSha256 };
std::string Hmac(HashKind hash, std::string_view key, std::string_view data);
// P_SHA1 / P_SHA256 (the TLS 1.0/1.2 PRF expansion): `length` bytes from secret and seed.
SecretBytes PHash(HashKind hash, std::string_view secret, std::string_view seed, size_t length);

// AES-CBC over whole 16-byte blocks, no padding; the key size picks AES-128 or AES-256.
Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain);
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher);

// An RSA key (public, or a private key with its public half). Owns the EVP_PKEY.
class RsaKey {
 public:
  RsaKey() = default;
  explicit RsaKey(EVP_PKEY* key) : key_(key) {}  // takes ownership
  RsaKey(const RsaKey& other);
  RsaKey& operator=(const RsaKey& other);
  RsaKey(RsaKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  RsaKey& operator=(RsaKey&& other) noexcept;
  ~RsaKey();

  bool valid() const { return key_ != nullptr; }
  bool IsRsa() const;
  size_t size_bytes() const;  // of the modulus
  EVP_PKEY* get() const { return key_; }

 private:
  EVP_PKEY* key_ = nullptr;
};

enum class RsaSignature { kPkcs1Sha1, kPkcs1Sha256, kPssSha256 };
enum class RsaEncryption { kPkcs1, kOaepSha1, kOaepSha256 };

// Bytes each encrypted block loses to the padding scheme.
size_t RsaPaddingOverhead(RsaEncryption scheme);

Result<std::string> RsaSign(const RsaKey& private_key, RsaSignature scheme, std::string_view data);
bool RsaVerify(const RsaKey& public_key, RsaSignature scheme, std::string_view data, std::string_view signature);
// Block by block: each plaintext block of (key size - overhead) bytes becomes one
// ciphertext block of the key size.
Result<std::string> RsaEncrypt(const RsaKey& public_key, RsaEncryption scheme, std::string_view plain);
Result<std::string> RsaDecrypt(const RsaKey& private_key, RsaEncryption scheme, std::string_view cipher);

// The newest OpenSSL error on this thread, for error texts (never key material).
std::string OpenSslError();

}  // namespace varnu::ua
