// The secure channel over UA-TCP. With the None policy nothing is signed or encrypted;
// the chunk layout, sequence numbers, request ids and token handling are the same as for
// the secured policies, which plug in where a chunk is sealed and opened.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "ua/messages.h"
#include "ua/transport.h"

namespace varnu::ua {

inline constexpr char kSecurityPolicyNone[] = "http://opcfoundation.org/UA/SecurityPolicy#None";

struct SecureChannelOptions {
  std::string endpoint_url;
  uint32_t requested_lifetime_ms = 3'600'000;
  TransportLimits limits;
};

class SecureChannel {
 public:
  // Hello, then OpenSecureChannel (Issue).
  static Result<std::unique_ptr<SecureChannel>> Open(std::unique_ptr<Stream> stream, const SecureChannelOptions& options);
  ~SecureChannel();

  // Sends a request body (encoded without its type id) and gives the response body after
  // its type id, which must be `response_id`. A ServiceFault becomes an error naming its
  // status code.
  Result<std::string> Call(uint32_t request_id_type, const std::string& request_body, uint32_t response_id_type,
                           ResponseHeader* header = nullptr);
  // OpenSecureChannel (Renew) for a new token on the same channel.
  Status Renew();
  // True once 75% of the token's lifetime has passed.
  bool RenewalDue(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  void Close();

  const ChannelSecurityToken& token() const { return token_; }
  const TransportLimits& limits() const { return transport_.limits(); }
  uint32_t NextRequestHandle() { return ++request_handle_; }

 private:
  explicit SecureChannel(std::unique_ptr<Stream> stream, SecureChannelOptions options)
      : transport_(std::move(stream)), options_(std::move(options)) {}
  Status OpenOrRenew(bool renew);
  Status SendMessage(std::string_view type, const std::string& body, uint32_t request_id);
  Result<std::string> ReceiveMessage(std::string_view type, uint32_t request_id);

  Transport transport_;
  SecureChannelOptions options_;
  ChannelSecurityToken token_;
  std::chrono::steady_clock::time_point token_received_;
  uint32_t sequence_number_ = 0;
  uint32_t last_received_sequence_ = 0;
  uint32_t request_id_ = 0;
  uint32_t request_handle_ = 0;
  bool open_ = false;
};

// GetEndpoints on a connection of its own (unsecured discovery).
Result<std::vector<EndpointDescription>> GetEndpoints(const std::string& endpoint_url,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace varnu::ua
