/*
 * Turns the plain bytes of a message chunk (sequence header and body) into what goes on the wire,
 * and back. A secured channel needs its calls in order: NewLocalNonce, the exchange of
 * OpenSecureChannel chunks, then DeriveKeys, after which the symmetric calls find keys for the
 * token. Sealing pads, signs and then encrypts; opening undoes this in reverse and rebuilds the
 * signed bytes to check them. The nonce and the derived keys change under mu_, while the policy,
 * mode and certificates stay as the constructor set them.
 */
#include "ua/channel_security.h"

#include <openssl/crypto.h>

namespace varnu::ua {
namespace {

constexpr size_t kHeaderSize = 8;          // message type, chunk kind, size
constexpr size_t kSequenceHeaderSize = 8;  // sequence number, request id

// `size` counts the whole chunk, these 8 bytes included: a 3-letter type, the kind and a 4-byte
// length.
void AppendHeader(std::string& out, std::string_view type, char kind, size_t size) {
  out.append(type);
  out.push_back(kind);
  Encoder(out).UInt32(static_cast<uint32_t>(size));
}

// The footer that fills the data to encrypt up to whole blocks.
std::string Padding(size_t padding, bool extra) {
  // The size byte and the padding bytes share one value, so they are written as one run: padding 3
  // gives 03 03 03 03. With `extra` the high byte follows: padding 300 (0x012C) gives 301 bytes of
  // 2C and then 01.
  std::string out(padding + 1, static_cast<char>(padding & 0xFF));
  if (extra) out.push_back(static_cast<char>(padding >> 8));
  return out;
}

bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status Refused(std::string_view why) { return Status::Error("BadSecurityChecksFailed: " + std::string(why)); }

}  // namespace

bool StripPadding(std::string& plain, bool extra) {
  if (plain.size() < (extra ? 2u : 1u)) return false;
  // Without `extra` the last byte holds the size; with it the last byte is the high half and the
  // one before it the low half. Without `extra`, a plain ending in 02 02 02 has padding 2 and a
  // footer of 3 bytes.
  size_t padding = static_cast<uint8_t>(plain[plain.size() - (extra ? 2 : 1)]);
  if (extra) padding |= static_cast<size_t>(static_cast<uint8_t>(plain.back())) << 8;
  const size_t footer = padding + 1 + (extra ? 1 : 0);
  // Keeps `start` below from wrapping round when the size byte claims more than there is.
  if (footer > plain.size()) return false;
  const char value = static_cast<char>(padding & 0xFF);
  const size_t start = plain.size() - footer;
  for (size_t i = start; i < start + padding + 1; ++i)
    if (plain[i] != value) return false;
  plain.resize(start);
  return true;
}

ChannelSecurity::ChannelSecurity() : policy_(&NoSecurity()) {}

ChannelSecurity::ChannelSecurity(const SecurityPolicy& policy, MessageSecurityMode mode, Certificate local,
                                 RsaKey local_key, Certificate remote)
    : policy_(&policy), mode_(mode), local_(std::move(local)), remote_(std::move(remote)), local_key_(std::move(local_key)) {
  if (policy.none) mode_ = MessageSecurityMode::kNone;
}

Status ChannelSecurity::Check() const {
  if (!secured()) return Status::Ok();
  if (mode_ != MessageSecurityMode::kSign && mode_ != MessageSecurityMode::kSignAndEncrypt)
    return Status::Error("BadSecurityModeRejected: a secured policy needs the mode Sign or SignAndEncrypt");
  if (!local_key_.IsRsa() || local_.der.empty())
    return Status::Error("BadSecurityChecksFailed: " + std::string(policy_->name) + " needs a client certificate and key");
  if (!remote_.public_key.IsRsa())
    return Status::Error("BadCertificateInvalid: the server's certificate (from its endpoint) has no RSA key");
  for (const RsaKey* k : {&local_key_, &remote_.public_key}) {
    const size_t bits = k->size_bytes() * 8;
    if (bits < policy_->min_key_bits || bits > policy_->max_key_bits)
      return Status::Error("BadSecurityPolicyRejected: an RSA key of " + std::to_string(bits) + " bits does not fit " +
                           std::string(policy_->name));
  }
  return Status::Ok();
}

// The returned copy goes into the request, the kept one into DeriveKeys. Each call on a secured
// channel replaces the kept nonce, so the keys come out right only if the last nonce made is the
// one the server received.
std::string ChannelSecurity::NewLocalNonce() {
  if (!secured()) return {};
  std::string nonce = RandomBytes(policy_->nonce_size);
  std::lock_guard lock(mu_);
  local_nonce_ = SecretBytes(nonce);
  return nonce;
}

Status ChannelSecurity::DeriveKeys(uint32_t token_id, std::string_view remote_nonce) {
  if (!secured()) return Status::Ok();
  if (remote_nonce.size() != policy_->nonce_size)
    return Refused("the server's nonce has " + std::to_string(remote_nonce.size()) + " bytes, not " +
                   std::to_string(policy_->nonce_size));
  std::lock_guard lock(mu_);
  const size_t sig = policy_->signing_key_size, enc = policy_->encryption_key_size, block = SecurityPolicy::kBlockSize;
  const auto split = [&](const SecretBytes& material) {
    // The derived bytes are cut in the order signing key, encryption key, initialization vector:
    // for sizes 32, 32 and 16 that is bytes 0-31, 32-63 and 64-79. Both sides must cut alike.
    return Keys{SecretBytes(material.bytes().substr(0, sig)), SecretBytes(material.bytes().substr(sig, enc)),
                SecretBytes(material.bytes().substr(sig + enc, block))};
  };
  TokenKeys keys;
  // Ours come from the server's nonce as secret and ours as seed; the server's the other way round.
  keys.local = split(PHash(policy_->symmetric_hash, remote_nonce, local_nonce_.view(), sig + enc + block));
  keys.remote = split(PHash(policy_->symmetric_hash, local_nonce_.view(), remote_nonce, sig + enc + block));
  // The map is ordered by token id, so the loop below drops the lowest ids: once token 3 is stored
  // beside 1 and 2, token 1 goes.
  keys_[token_id] = std::move(keys);
  while (keys_.size() > 2) keys_.erase(keys_.begin());
  return Status::Ok();
}

void ChannelSecurity::Wipe() {
  std::lock_guard lock(mu_);
  keys_.clear();  // SecretBytes wipe themselves
  local_nonce_.Wipe();
}

Result<std::string> ChannelSecurity::SealAsymmetric(uint32_t channel_id, std::string_view plain) const {
  std::string security_header;
  Encoder h(security_header);
  h.Text(policy_->uri);
  if (!secured()) {
    h.ByteString({}, true);
    h.ByteString({}, true);
    std::string chunk;
    AppendHeader(chunk, "OPN", 'F', kHeaderSize + 4 + security_header.size() + plain.size());
    Encoder(chunk).UInt32(channel_id);
    chunk += security_header;
    chunk.append(plain);
    return chunk;
  }
  h.ByteString(local_.der);
  h.ByteString(remote_.thumbprint);
  // The server's key sets the block sizes, ours the signature size; the two keys may differ in
  // length, so neither can stand in for the other.
  const size_t cipher_block = remote_.public_key.size_bytes();
  const size_t plain_block = cipher_block - RsaPaddingOverhead(policy_->asymmetric_encryption);
  const size_t signature_size = local_key_.size_bytes();
  const bool extra = cipher_block > 256;
  const size_t to_encrypt = plain.size() + 1 + (extra ? 1 : 0) + signature_size;
  // The outer % turns a full block of padding into none. With a 256-byte server key, an overhead
  // of 42 and a 256-byte signature, 133 plain bytes give to_encrypt = 390; 390 % 214 = 176, so
  // padding is 38 and the 428 bytes become two cipher blocks, 512 bytes.
  const size_t padding = (plain_block - to_encrypt % plain_block) % plain_block;
  const size_t encrypted_size = (to_encrypt + padding) / plain_block * cipher_block;

  std::string chunk;
  // The header must already carry the size after encryption, because the signature below covers
  // it.
  AppendHeader(chunk, "OPN", 'F', kHeaderSize + 4 + security_header.size() + encrypted_size);
  Encoder(chunk).UInt32(channel_id);
  chunk += security_header;
  const size_t encrypted_from = chunk.size();
  chunk.append(plain);
  chunk += Padding(padding, extra);
  // Signs the clear headers, the plain bytes and the padding. The signature is then encrypted
  // together with the plain part, and the cipher text takes the place of everything from
  // `encrypted_from` on.
  auto signature = RsaSign(local_key_, policy_->asymmetric_signature, chunk);
  if (!signature.ok()) return signature.status();
  auto cipher =
      RsaEncrypt(remote_.public_key, policy_->asymmetric_encryption, std::string(chunk.substr(encrypted_from)) + *signature);
  if (!cipher.ok()) return cipher.status();
  chunk.resize(encrypted_from);
  chunk += *cipher;
  return chunk;
}

Result<ChannelSecurity::Opened> ChannelSecurity::OpenAsymmetric(const Chunk& chunk) const {
  Decoder d(chunk.body);
  Opened out;
  String policy;
  std::string sender, thumbprint;
  if (!d.UInt32(out.channel_id) || !d.String(policy) || !d.ByteString(sender) || !d.ByteString(thumbprint))
    return d.status();
  if (policy.text != policy_->uri)
    return Status::Error("BadSecurityPolicyRejected: the server answered with " + policy.text);
  std::string_view rest = std::string_view(chunk.body).substr(d.position());
  if (!secured()) {
    out.plain = std::string(rest);
    return out;
  }
  if (!SameBytes(sender, remote_.der))
    return Status::Error("BadCertificateInvalid: the server presented another certificate than its endpoint names");
  if (!SameBytes(thumbprint, local_.thumbprint))
    return Status::Error("BadCertificateInvalid: the server encrypted for another certificate than ours");
  auto plain = RsaDecrypt(local_key_, policy_->asymmetric_encryption, rest);
  if (!plain.ok()) return plain.status();
  const size_t signature_size = remote_.public_key.size_bytes();
  // Also keeps the subtractions of signature_size below from wrapping round.
  if (plain->size() < signature_size + kSequenceHeaderSize) return Refused("an OpenSecureChannel chunk too short");
  std::string signed_data;
  // chunk.body starts after the 8-byte header, so the header is built anew from type, kind and
  // size. What follows is the clear part as received and the decrypted part without its signature,
  // the padding still in place, just as SealAsymmetric signs it.
  AppendHeader(signed_data, chunk.type, chunk.kind, kHeaderSize + chunk.body.size());
  signed_data.append(chunk.body, 0, d.position());
  signed_data.append(*plain, 0, plain->size() - signature_size);
  const std::string_view signature = std::string_view(*plain).substr(plain->size() - signature_size);
  if (!RsaVerify(remote_.public_key, policy_->asymmetric_signature, signed_data, signature))
    return Refused("the signature of the server's OpenSecureChannel chunk does not verify");
  out.plain = std::move(plain).value();
  out.plain.resize(out.plain.size() - signature_size);
  // The padding is read only once the signature over it has verified. Whether there is a high size
  // byte depends on our key, since that is the one the server encrypts to.
  if (!StripPadding(out.plain, local_key_.size_bytes() > 256)) return Refused("bad padding in an OpenSecureChannel chunk");
  return out;
}

// `chunk_size` must exceed the overhead, or the unsigned subtractions wrap round. With signing and
// encryption, 16-byte blocks and a 32-byte signature, 8192 gives (8192 - 16) / 16 * 16 = 8176
// encrypted bytes, less 8 + 32 + 1 = 8135; such a body needs no padding beyond its size byte.
size_t ChannelSecurity::MaxBodySize(size_t chunk_size) const {
  const size_t header = kHeaderSize + 8;  // and channel id, token id
  if (!secured()) return chunk_size - header - kSequenceHeaderSize;
  const size_t signature = policy_->symmetric_signature_size();
  if (mode_ == MessageSecurityMode::kSign) return chunk_size - header - kSequenceHeaderSize - signature;
  const size_t encrypted = (chunk_size - header) / SecurityPolicy::kBlockSize * SecurityPolicy::kBlockSize;
  return encrypted - kSequenceHeaderSize - signature - 1;
}

Result<std::string> ChannelSecurity::SealSymmetric(std::string_view type, char kind, uint32_t channel_id,
                                                   uint32_t token_id, std::string_view plain) const {
  const bool sign = secured(), encrypt = secured() && mode_ == MessageSecurityMode::kSignAndEncrypt;
  const size_t signature_size = sign ? policy_->symmetric_signature_size() : 0;
  size_t padding = 0;
  if (encrypt) {
    const size_t block = SecurityPolicy::kBlockSize;
    // For 100 plain bytes, a 32-byte signature and 16-byte blocks: 133 % 16 = 5, so padding is 11
    // and 144 bytes are encrypted.
    padding = (block - (plain.size() + 1 + signature_size) % block) % block;
  }
  const size_t size = kHeaderSize + 8 + plain.size() + (encrypt ? padding + 1 : 0) + signature_size;
  std::string chunk;
  chunk.reserve(size);
  AppendHeader(chunk, type, kind, size);
  Encoder c(chunk);
  c.UInt32(channel_id);
  c.UInt32(token_id);
  const size_t encrypted_from = chunk.size();
  chunk.append(plain);
  if (!sign) return chunk;
  // Held to the end, since `keys` refers into the map and DeriveKeys may erase that entry on
  // another thread.
  std::unique_lock lock(mu_);
  auto it = keys_.find(token_id);
  if (it == keys_.end()) return Status::Error("BadSecureChannelTokenUnknown: no keys for token " + std::to_string(token_id));
  const Keys& keys = it->second.local;
  if (encrypt) chunk += Padding(padding, false);
  chunk += Hmac(policy_->symmetric_hash, keys.signing.view(), chunk);
  if (!encrypt) return chunk;
  auto cipher = AesCbcEncrypt(keys.encryption.view(), keys.iv.view(), std::string_view(chunk).substr(encrypted_from));
  if (!cipher.ok()) return cipher.status();
  // The header, channel id and token id stay in clear: the receiver needs the token id to pick the
  // key.
  chunk.replace(encrypted_from, std::string::npos, *cipher);
  return chunk;
}

Result<ChannelSecurity::Opened> ChannelSecurity::OpenSymmetric(const Chunk& chunk) const {
  Decoder d(chunk.body);
  Opened out;
  if (!d.UInt32(out.channel_id) || !d.UInt32(out.token_id)) return d.status();
  std::string_view rest = std::string_view(chunk.body).substr(d.position());
  if (!secured()) {
    out.plain = std::string(rest);
    return out;
  }
  const bool encrypt = mode_ == MessageSecurityMode::kSignAndEncrypt;
  Keys keys;
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(out.token_id);
    if (it == keys_.end())
      return Status::Error("BadSecureChannelTokenUnknown: a chunk with token " + std::to_string(out.token_id));
    keys = it->second.remote;
  }
  std::string plain;
  if (encrypt) {
    auto decrypted = AesCbcDecrypt(keys.encryption.view(), keys.iv.view(), rest);
    if (!decrypted.ok()) return decrypted.status();
    plain = std::move(decrypted).value();
  } else {
    plain = std::string(rest);
  }
  const size_t signature_size = policy_->symmetric_signature_size();
  if (plain.size() < signature_size + kSequenceHeaderSize) return Refused("a chunk too short for its signature");
  std::string signed_data;
  signed_data.reserve(kHeaderSize + 8 + plain.size());
  AppendHeader(signed_data, chunk.type, chunk.kind, kHeaderSize + chunk.body.size());
  signed_data.append(chunk.body, 0, d.position());
  signed_data.append(plain, 0, plain.size() - signature_size);
  const std::string expected = Hmac(policy_->symmetric_hash, keys.signing.view(), signed_data);
  if (!SameBytes(expected, std::string_view(plain).substr(plain.size() - signature_size)))
    return Refused("the signature of a chunk does not verify");
  plain.resize(plain.size() - signature_size);
  if (encrypt && !StripPadding(plain, false)) return Refused("bad padding in a chunk");
  out.plain = std::move(plain);
  return out;
}

}  // namespace varnu::ua
