/*
 * Wraps OpenSSL's random, digest, HMAC, AES and RSA calls as functions that take and return raw
 * bytes in strings. The fallible AES and RSA operations share one shape: check sizes or key type,
 * create a context held by a unique_ptr, initialise it, set the padding, then run it.
 * AesCbcEncrypt and AesCbcDecrypt meet in AesCbc, and PHash is built on Hmac. The state they share
 * is the thread's OpenSSL error queue, which OpenSslError reads and empties when an error text is
 * made. SecretBytes clears its buffer before letting go of it, and RsaKey shares a
 * reference-counted EVP_PKEY between copies.
 */
#include "ua/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

namespace varnu::ua {
namespace {

const EVP_MD* Md(HashKind h) { return h == HashKind::kSha1 ? EVP_sha1() : EVP_sha256(); }

// One stateless deleter with an overload per context type, so the same name serves every
// unique_ptr here and early error returns still free the context.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OpenSSL takes unsigned char pointers without lengths of their own, so the caller passes the size
// separately and keeps the string alive during the call. A mutable std::string picks the second
// overload, which is how output buffers become writable.
const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Must run after the encrypt or decrypt init, because OpenSSL refuses padding settings on a
// context that has no operation yet. OAEP needs the label digest and the MGF1 digest set to the
// same hash as the other side uses, or decryption fails.
Status SetEncryptionPadding(EVP_PKEY_CTX* ctx, RsaEncryption scheme) {
  int ok = 1;
  switch (scheme) {
    case RsaEncryption::kPkcs1:
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
      break;
    case RsaEncryption::kOaepSha1:
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0;
      break;
    case RsaEncryption::kOaepSha256:
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
      break;
  }
  // The PKCS#1 case stores OpenSSL's raw return value, which can be negative (-2 for an
  // unsupported setting), so the test is for above zero rather than for non-zero.
  return ok > 0 ? Status::Ok() : Status::Error("BadSecurityChecksFailed: RSA padding: " + OpenSslError());
}

// Signature scheme settings on a DigestSign/Verify context.
bool SetSignaturePadding(EVP_PKEY_CTX* pctx, RsaSignature scheme) {
  if (scheme != RsaSignature::kPssSha256) return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0;
  // The salt is as long as the digest, 32 bytes for SHA-256, and MGF1 uses SHA-256 too. Signer and
  // verifier both come through here, so their settings agree.
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) > 0;
}

// Both SHA-256 schemes share a digest; what separates kPkcs1Sha256 from kPssSha256 is the padding
// chosen in SetSignaturePadding.
const EVP_MD* SignatureMd(RsaSignature scheme) { return scheme == RsaSignature::kPkcs1Sha1 ? EVP_sha1() : EVP_sha256(); }

// The key length alone picks the cipher: 16 bytes gives AES-128, 32 gives AES-256, and another
// length, such as 24, gives null, which AesCbc turns into an error.
const EVP_CIPHER* Aes(size_t key_size) {
  if (key_size == 16) return EVP_aes_128_cbc();
  if (key_size == 32) return EVP_aes_256_cbc();
  return nullptr;
}

Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
  const EVP_CIPHER* cipher = Aes(key.size());
  // EVP reads the key and IV through bare pointers and trusts the cipher's lengths, so a short one
  // would be read past its end if it got beyond this check.
  if (cipher == nullptr || iv.size() != 16) return Status::Error("BadSecurityChecksFailed: AES key or IV of the wrong size");
  // Padding is switched off below, so OpenSSL adds and strips nothing and a partial block could
  // not be finished. The caller pads beforehand and removes the padding afterwards.
  if (in.size() % 16 != 0) return Status::Error("BadSecurityChecksFailed: AES input is not whole blocks");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(in.size() + 16, '\0');
  int n = 0, tail = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, Bytes(key), Bytes(iv), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), Bytes(out), &n, Bytes(in), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), Bytes(out) + n, &tail) != 1)
    return Status::Error("BadSecurityChecksFailed: AES-CBC: " + OpenSslError());
  // Without padding the output is as long as the input: 32 bytes in give n = 32 and tail = 0, and
  // the extra 16 bytes of the buffer are cut off here.
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // A self-move has to be skipped, since Wipe would destroy the very value being kept.
  if (this != &other) {
    // Clears the old secret first; the string's own move would replace or release that buffer
    // without erasing it.
    Wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::Wipe() {
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be removed by
  // the optimiser. Clearing afterwards makes a second Wipe, such as the destructor's, do nothing.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::string OpenSslError() {
  // ERR_get_error takes the earliest queued error; the rest are then dropped so they cannot turn
  // up in the text of a later, unrelated failure.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes asks nothing of the generator and returns an empty string. RAND_bytes reports
  // success as exactly 1.
  if (n > 0 && RAND_bytes(Bytes(out), static_cast<int>(n)) != 1) {
    // The system's random source failing is not something to carry on from.
    std::abort();
  }
  return out;
}

// Returns the raw 20-byte digest, not hex text.
std::string Sha1(std::string_view data) {
  std::string out(20, '\0');
  EVP_Digest(data.data(), data.size(), Bytes(out), nullptr, EVP_sha1(), nullptr);
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  EVP_Digest(data.data(), data.size(), Bytes(out), nullptr, EVP_sha256(), nullptr);
  return out;
}

std::string Hmac(HashKind hash, std::string_view key, std::string_view data) {
  // Starts at the largest size a digest can have and is cut to the length HMAC reports: 20 bytes
  // for SHA-1, 32 for SHA-256.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  HMAC(Md(hash), key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), Bytes(out), &n);
  out.resize(n);
  return out;
}

SecretBytes PHash(HashKind hash, std::string_view secret, std::string_view seed, size_t length) {
  // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output = HMAC(secret, A(1) + seed) + HMAC(secret, A(2) + seed) ...
  std::string out;
  // The loop can overshoot length by at most 31 bytes, so this reserve means out does not
  // reallocate while growing and leave key bytes behind in a freed buffer.
  out.reserve(length + 32);
  SecretBytes a{std::string(seed)};
  while (out.size() < length) {
    // Hmac reads the old A(i-1) before the assignment happens, and the move assignment then wipes
    // it.
    a = SecretBytes(Hmac(hash, secret, a.view()));
    std::string block = a.bytes();
    block.append(seed);
    SecretBytes piece(Hmac(hash, secret, block));
    OPENSSL_cleanse(block.data(), block.size());
    out.append(piece.bytes());
  }
  // For 80 bytes with SHA-256, three rounds make 96 and the last 16 are surplus. They are erased
  // before the resize, because the result's later Wipe covers only the 80 bytes it still counts.
  OPENSSL_cleanse(out.data() + length, out.size() - length);
  out.resize(length);
  return SecretBytes(std::move(out));
}

Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  return AesCbc(true, key, iv, plain);
}

Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher) {
  return AesCbc(false, key, iv, cipher);
}

RsaKey::RsaKey(const RsaKey& other) : key_(other.key_) {
  // Copies share one EVP_PKEY, and each RsaKey holding it accounts for one reference, which its
  // destructor gives back.
  if (key_) EVP_PKEY_up_ref(key_);
}

RsaKey& RsaKey::operator=(const RsaKey& other) {
  if (this != &other) {
    if (other.key_) EVP_PKEY_up_ref(other.key_);
    EVP_PKEY_free(key_);
    key_ = other.key_;
  }
  return *this;
}

RsaKey& RsaKey::operator=(RsaKey&& other) noexcept {
  // Without this check a self-move would free the key and then keep the dangling pointer.
  if (this != &other) {
    EVP_PKEY_free(key_);
    // The source is left null, and EVP_PKEY_free accepts null, so its destructor releases nothing.
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

RsaKey::~RsaKey() { EVP_PKEY_free(key_); }

// Tells the key type only, not whether the private half is present; signing with a public key gets
// past this and fails in OpenSSL.
bool RsaKey::IsRsa() const { return key_ != nullptr && EVP_PKEY_base_id(key_) == EVP_PKEY_RSA; }

// An empty key gives 0. RsaDecrypt divides by this size, so it checks IsRsa first.
size_t RsaKey::size_bytes() const { return key_ ? static_cast<size_t>(EVP_PKEY_get_size(key_)) : 0; }

// PKCS#1 v1.5 takes 3 fixed bytes and at least 8 random ones; OAEP takes two digests plus 2, so
// 2*20+2 = 42 and 2*32+2 = 66. A 256-byte key therefore carries 245, 214 or 190 bytes per block.
size_t RsaPaddingOverhead(RsaEncryption scheme) {
  switch (scheme) {
    case RsaEncryption::kPkcs1: return 11;
    case RsaEncryption::kOaepSha1: return 42;
    case RsaEncryption::kOaepSha256: return 66;
  }
  return 0;
}

Result<std::string> RsaSign(const RsaKey& key, RsaSignature scheme, std::string_view data) {
  if (!key.IsRsa()) return Status::Error("BadSecurityChecksFailed: no RSA private key to sign with");
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t n = key.size_bytes();
  std::string out(n, '\0');
  // DigestSignInit sets pctx, which belongs to ctx and must not be freed separately. The padding
  // has to be set between the init and the signing. On input n is the buffer's capacity, on output
  // the signature's length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, SignatureMd(scheme), nullptr, key.get()) != 1 ||
      !SetSignaturePadding(pctx, scheme) || EVP_DigestSign(ctx.get(), Bytes(out), &n, Bytes(data), data.size()) != 1)
    return Status::Error("BadSecurityChecksFailed: signing: " + OpenSslError());
  out.resize(n);
  return out;
}

bool RsaVerify(const RsaKey& key, RsaSignature scheme, std::string_view data, std::string_view signature) {
  if (!key.IsRsa()) return false;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for other errors, so
  // only exactly 1 counts as valid.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, SignatureMd(scheme), nullptr, key.get()) == 1 &&
                  SetSignaturePadding(pctx, scheme) &&
                  EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(data), data.size()) == 1;
  // A failed check can leave entries in the error queue; clearing them keeps them out of later
  // error texts.
  ERR_clear_error();
  return ok;
}

Result<std::string> RsaEncrypt(const RsaKey& key, RsaEncryption scheme, std::string_view plain) {
  if (!key.IsRsa()) return Status::Error("BadSecurityChecksFailed: no RSA public key to encrypt with");
  const size_t key_size = key.size_bytes();
  const size_t block = key_size - RsaPaddingOverhead(scheme);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1)
    return Status::Error("BadSecurityChecksFailed: RSA encryption: " + OpenSslError());
  if (Status s = SetEncryptionPadding(ctx.get(), scheme); !s.ok()) return s;
  std::string out;
  out.reserve((plain.size() / block + 1) * key_size);
  // With a 256-byte key and OAEP-SHA1, 300 bytes are split into 214 and 86 and become two 256-byte
  // blocks, 512 in all. Empty input skips the loop and gives empty output.
  for (size_t at = 0; at < plain.size(); at += block) {
    const std::string_view part = plain.substr(at, block);
    // Reset on each round because the call reads n as the room available and overwrites it with
    // the bytes written.
    size_t n = key_size;
    const size_t before = out.size();
    out.resize(before + key_size);
    if (EVP_PKEY_encrypt(ctx.get(), Bytes(out) + before, &n, Bytes(part), part.size()) != 1)
      return Status::Error("BadSecurityChecksFailed: RSA encryption: " + OpenSslError());
    out.resize(before + n);
  }
  return out;
}

Result<std::string> RsaDecrypt(const RsaKey& key, RsaEncryption scheme, std::string_view cipher) {
  if (!key.IsRsa()) return Status::Error("BadSecurityChecksFailed: no RSA private key to decrypt with");
  const size_t key_size = key.size_bytes();
  if (cipher.size() % key_size != 0)
    return Status::Error("BadSecurityChecksFailed: encrypted data is not whole RSA blocks");
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1)
    return Status::Error("BadSecurityChecksFailed: RSA decryption: " + OpenSslError());
  if (Status s = SetEncryptionPadding(ctx.get(), scheme); !s.ok()) return s;
  std::string out;
  // Plaintext is shorter than its ciphertext, so this is enough for the whole loop and decrypted
  // data is not left behind by a reallocation.
  out.reserve(cipher.size());
  for (size_t at = 0; at < cipher.size(); at += key_size) {
    size_t n = key_size;
    const size_t before = out.size();
    out.resize(before + key_size);
    if (EVP_PKEY_decrypt(ctx.get(), Bytes(out) + before, &n, Bytes(cipher) + at, key_size) != 1) {
      // Erases the blocks already decrypted along with the failed one. The error text is fixed and
      // leaves out OpenSSL's reason, so the caller cannot see why a block was refused.
      OPENSSL_cleanse(out.data(), out.size());
      ERR_clear_error();
      return Status::Error("BadSecurityChecksFailed: RSA decryption failed");
    }
    out.resize(before + n);
  }
  return out;
}

}  // namespace varnu::ua
