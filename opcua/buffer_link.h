// The connector's side of the buffers: one gRPC client per grpc_urls entry, every message
// sent to all of them at once (2 s a try, one buffer's failure never touching another),
// and one command stream per buffer, opened again 5 s after it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "proto/hub_tls.h"
#include "routes.grpc.pb.h"

namespace varnu::opcua {

class BufferLink {
 public:
  // A client per address, in order; no buffer is contacted yet. An address gRPC would not
  // take is the fatal "Error creating client: ...".
  // Plain, or mutual TLS with `tls`; a TLS setting that cannot be used is fatal.
  static std::unique_ptr<BufferLink> Connect(const std::vector<std::string>& addresses, const hub::TlsFiles& tls = {});
  // Ends the command streams and waits for their threads.
  ~BufferLink();

  // SendData to every buffer in parallel; returns when each has taken it (true) or one
  // gave up (false).
  // Every failure is logged. While `keep_trying` can still be stopped and is not, a buffer
  // that is down, busy, cannot store or did not answer in time is asked again each second
  // (the caller's queue holds what comes meanwhile, within its bounds); a default token
  // tries once. A message a buffer refuses as malformed is never sent again.
  bool Send(const routesgRPC::SendMessage& message, std::stop_token keep_trying = {}) const;

  // Starts one command stream per buffer, as "opcua" with `service_id`. `handle` gets each
  // relayed message on that stream's thread, one after the other.
  void Join(const std::string& service_id, std::function<void(const routesgRPC::SendMessage&)> handle,
            std::chrono::milliseconds reconnect_pause = std::chrono::seconds(5));

  BufferLink(const BufferLink&) = delete;
  BufferLink& operator=(const BufferLink&) = delete;

 private:
  struct Buffer;
  explicit BufferLink(std::vector<std::unique_ptr<Buffer>> buffers);

  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::vector<std::thread> streams_;
};

}  // namespace varnu::opcua
