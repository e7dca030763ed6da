// Where a secure channel's chunks are sealed and opened: signed and encrypted by the
// channel's security policy and mode, or passed as they are under the None policy.
//
// OpenSecureChannel chunks use the asymmetric algorithms (our key signs, the server's
// public key encrypts, in Sign mode too); all others use the keys both sides derive
// from the two nonces, per token. The keys of the previous token are kept after a
// renewal, since the server may still send with it. Everything the server sends is
// checked: its certificate against the one expected, signatures, padding.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/status.h"
#include "ua/crypto.h"
#include "ua/messages.h"
#include "ua/pki.h"
#include "ua/security_policy.h"
#include "ua/transport.h"

namespace varnu::ua {

class ChannelSecurity {
 public:
  // No security (the None policy).
  ChannelSecurity();
  // `local` and `local_key` are ours; `remote` is the server's certificate as its
  // endpoint gave it: the channel refuses a server that presents another.
  ChannelSecurity(const SecurityPolicy& policy, MessageSecurityMode mode, Certificate local, RsaKey local_key,
                  Certificate remote);
  ~ChannelSecurity() { Wipe(); }
  ChannelSecurity(const ChannelSecurity&) = delete;
  ChannelSecurity& operator=(const ChannelSecurity&) = delete;

  // Checks that the keys fit the policy; the error names what does not.
  Status Check() const;

  const SecurityPolicy& policy() const { return *policy_; }
  MessageSecurityMode mode() const { return mode_; }
  bool secured() const { return !policy_->none; }

  // A fresh nonce for an OpenSecureChannel request (empty without security).
  std::string NewLocalNonce();
  // With the server's nonce from the response: the keys of token `token_id`.
  Status DeriveKeys(uint32_t token_id, std::string_view remote_nonce);

  struct Opened {
    uint32_t channel_id = 0;
    uint32_t token_id = 0;  // of a symmetric chunk
    std::string plain;      // sequence header and body
  };
  // `plain` is the sequence header and the body; the result is the whole chunk.
  Result<std::string> SealAsymmetric(uint32_t channel_id, std::string_view plain) const;
  Result<Opened> OpenAsymmetric(const Chunk& chunk) const;
  Result<std::string> SealSymmetric(std::string_view type, char kind, uint32_t channel_id, uint32_t token_id,
                                    std::string_view plain) const;
  Result<Opened> OpenSymmetric(const Chunk& chunk) const;
  // Body bytes (after the sequence header) one symmetric chunk of `chunk_size` carries.
  size_t MaxBodySize(size_t chunk_size) const;

  void Wipe();

 private:
  struct Keys {
    SecretBytes signing, encryption, iv;
  };
  struct TokenKeys {
    Keys local, remote;  // what we send with, what the server sends with
  };

  const SecurityPolicy* policy_;
  MessageSecurityMode mode_ = MessageSecurityMode::kNone;
  Certificate local_, remote_;
  RsaKey local_key_;
  mutable std::mutex mu_;  // the fields below
  SecretBytes local_nonce_;
  std::map<uint32_t, TokenKeys> keys_;  // the newest two tokens
};

// Removes the padding footer (PaddingSize, Padding, and ExtraPaddingSize when `extra`:
// the receiving key is larger than 2048 bits) from the end of `plain`, whose signature
// is already cut off. False when the padding is not what it must be.
bool StripPadding(std::string& plain, bool extra);

}  // namespace varnu::ua
