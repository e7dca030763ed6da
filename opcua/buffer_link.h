// The connector's side of the buffers: one gRPC client per grpc_urls entry, every message
// sent to all of them (2 s a try), and one command stream per buffer, opened again 5 s
// after it ends.
//
// With one buffer a message is sent from the caller's thread, whose own queue holds what
// comes meanwhile; small "data" messages of several senders handed over within 2 ms of
// each other (sessions flush on the same beat) go as one, sent by the first of them.
// With several, each buffer has a delivery of its own: a bounded queue
// (kMaxWaitingMessages, kMaxWaitingBytes; a message that finds it full is dropped for that
// buffer, counted, and said once until there is room again) and a thread that sends in
// order, one message at a time. So a buffer that is down, hung (accepts and never answers) or restarting never
// delays another, and gets its backlog, within the bound, when it is back.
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

  static constexpr size_t kMaxWaitingMessages = 64;
  static constexpr size_t kMaxWaitingBytes = size_t{128} << 20;
  // The most readings of small "data" messages joined into one call.
  static constexpr size_t kMaxJoinedRecords = 4000;

  // One buffer: SendData, returning when it has taken the message (true) or it gave up
  // (false). Several: the message is queued for each (true when every queue took it) and
  // returns at once. Every failure is logged. While `keep_trying` can still be stopped and
  // is not (several buffers: until Flush gives up), a buffer that is down, busy, cannot
  // store or did not answer in time is asked again each second; a default token tries
  // once. A message a buffer refuses as malformed is never sent again.
  bool Send(const routesgRPC::SendMessage& message, std::stop_token keep_trying = {}) const;
  // Several buffers: waits up to `limit` for every queued message to be taken, then gives
  // up what is left (counted as dropped). Nothing to do with one.
  void Flush(std::chrono::milliseconds limit);

  // Per buffer: its address, messages waiting for it and messages dropped for it.
  struct QueueState {
    std::string address;
    size_t waiting = 0;
    uint64_t dropped = 0;
  };
  std::vector<QueueState> Queues() const;

  // Starts one command stream per buffer, as "opcua" with `service_id`. `handle` gets each
  // relayed message on that stream's thread, one after the other.
  void Join(const std::string& service_id, std::function<void(const routesgRPC::SendMessage&)> handle,
            std::chrono::milliseconds reconnect_pause = std::chrono::seconds(5));

  BufferLink(const BufferLink&) = delete;
  BufferLink& operator=(const BufferLink&) = delete;

 private:
  struct Buffer;
  explicit BufferLink(std::vector<std::unique_ptr<Buffer>> buffers);
  static bool SendTo(Buffer* buffer, const routesgRPC::SendMessage& message, std::stop_token keep_trying);
  // One buffer: SendTo, joining small "data" messages that senders hand over together.
  static bool SendJoined(Buffer* buffer, const routesgRPC::SendMessage& message, std::stop_token keep_trying);
  void Deliver(Buffer* buffer);

  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::vector<std::thread> streams_;
  std::stop_source give_up_;            // the deliveries' keep_trying: stopped by Flush and the end
  std::vector<std::thread> deliveries_;  // several buffers: one each
};

}  // namespace varnu::opcua
