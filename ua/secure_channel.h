// The secure channel over UA-TCP: chunking, sequence numbers, request ids and tokens.
// Its ChannelSecurity seals and opens every chunk (signs and encrypts them, or nothing
// under the None policy).
//
// Requests may be issued from several threads at once: each is answered through its
// request id by the channel's reader thread, so long-running requests (Publish) and short
// ones share one channel. When the connection breaks, every waiting request and every
// later one fails with the connection's error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/status.h"
#include "ua/channel_security.h"
#include "ua/messages.h"
#include "ua/transport.h"

namespace varnu::ua {

inline constexpr char kSecurityPolicyNone[] = "http://opcfoundation.org/UA/SecurityPolicy#None";

struct SecureChannelOptions {
  std::string endpoint_url;
  uint32_t requested_lifetime_ms = 3'600'000;
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  TransportLimits limits;
  // Bytes of unfinished responses (chunks waiting for their final one) the channel holds
  // at once, across all requests; a response that would go beyond fails alone.
  size_t max_buffered_bytes = 32u << 20;
  // Signing and encryption; none (the None policy) when null.
  std::shared_ptr<ChannelSecurity> security;
  // Called once, on the reader thread, when the connection breaks while the channel is
  // open (not after Close). It must not block or call back into the channel.
  std::function<void(const Status&)> on_broken;
};

class SecureChannel {
 public:
  // Hello, then OpenSecureChannel (Issue); then the reader thread starts.
  static Result<std::unique_ptr<SecureChannel>> Open(std::unique_ptr<Stream> stream, const SecureChannelOptions& options);
  ~SecureChannel();

  // Sends a request body (encoded without its type id) and gives the response body after
  // its type id, which must be `response_type`. A ServiceFault becomes an error naming
  // its status code (and its header goes to `header`). Waits at most `timeout` (the channel's request timeout when zero).
  Result<std::string> Call(uint32_t request_type, const std::string& request_body, uint32_t response_type,
                           ResponseHeader* header = nullptr,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // The same without waiting: `done` gets the response body (or the error, and for a
  // ServiceFault its service result) on the reader thread, or on the thread that cancels
  // or closes, and must not block. Gives the request id, which Cancel takes.
  using Completion = std::function<void(Status, std::string, StatusCode)>;
  Result<uint32_t> Start(uint32_t request_type, const std::string& request_body, uint32_t response_type,
                         Completion done);
  // Completes a started request with `why` now; a late response is dropped.
  void Cancel(uint32_t request_id, const Status& why);
  // OpenSecureChannel (Renew) for a new token on the same channel.
  Status Renew();
  // True once 75% of the token's lifetime has passed.
  bool RenewalDue(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  void Close();

  // Set once the connection is gone: the error every call now gets.
  Status broken() const;
  ChannelSecurityToken token() const;
  const TransportLimits& limits() const { return transport_.limits(); }
  const ChannelSecurity& security() const { return *security_; }
  uint32_t NextRequestHandle();
  // Bytes of unfinished responses held now.
  size_t buffered_bytes() const;

 private:
  struct Pending {
    bool done = false;
    Status status;
    std::string body;
    Completion on_done;  // set for a started request
    uint32_t response_type = 0;
  };

  SecureChannel(std::unique_ptr<Stream> stream, SecureChannelOptions options)
      : transport_(std::move(stream)),
        options_(std::move(options)),
        security_(options_.security ? options_.security : std::make_shared<ChannelSecurity>()) {}
  std::string OpenRequestBody(bool renew);
  Status ApplyOpenResponse(std::string_view body);
  Status SendMessage(std::string_view type, const std::string& body, uint32_t request_id);
  Status SendOpen(const std::string& body, uint32_t request_id);
  Result<std::string> Exchange(std::string_view type, const std::string& body, std::chrono::milliseconds timeout);
  void ReaderLoop();
  uint32_t Register(std::shared_ptr<Pending> pending);
  void Complete(uint32_t request_id, Status status, std::string body);
  void FailAll(const Status& status);
  void DropPartialLocked(uint32_t request_id);

  Transport transport_;
  const SecureChannelOptions options_;
  std::shared_ptr<ChannelSecurity> security_;

  std::mutex send_mu_;  // one message's chunks go out together, in sequence order
  uint32_t sequence_number_ = 0;

  mutable std::mutex mu_;  // everything below
  std::condition_variable cv_;
  ChannelSecurityToken token_;
  std::chrono::steady_clock::time_point token_received_;
  uint32_t request_id_ = 0;
  uint32_t request_handle_ = 0;
  uint32_t last_received_sequence_ = 0;
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;
  // Chunks received so far, per request that is still waited for, and their total size.
  std::map<uint32_t, std::string> partial_;
  size_t partial_bytes_ = 0;
  Status broken_;
  bool open_ = false;

  std::thread reader_;
};

// GetEndpoints on a connection of its own (unsecured discovery).
Result<std::vector<EndpointDescription>> GetEndpoints(const std::string& endpoint_url,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace varnu::ua
