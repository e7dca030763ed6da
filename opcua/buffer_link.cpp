#include "opcua/buffer_link.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/base/grpc_target.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "proto/hub_retry.h"

namespace varnu::opcua {
namespace {

using log::Log;
using routesgRPC::SendMessage;

constexpr auto kSendDeadline = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::seconds(1);
// The buffer runs beside the connector: after a restart of it, a reconnect at most this
// late (gRPC's default backoff grows to two minutes, every send failing meanwhile).
constexpr int kMaxReconnectBackoffMs = 2000;

std::string Describe(const grpc::Status& s) {
  return "rpc error: code = " + std::to_string(static_cast<int>(s.error_code())) + " desc = " + s.error_message();
}

}  // namespace

struct BufferLink::Buffer {
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<routesgRPC::iotService::Stub> stub;
  // The open stream's call, so that the destructor can end it.
  std::mutex mu;
  std::condition_variable_any wake;
  grpc::ClientContext* open = nullptr;
  bool stopping = false;
};

std::unique_ptr<BufferLink> BufferLink::Connect(const std::vector<std::string>& addresses, const hub::TlsFiles& tls) {
  std::vector<std::string> warnings;
  auto credentials = hub::ChannelCredentials(tls, &warnings);
  if (!credentials.ok()) Log().Fatalf("Error creating client: TLS: {}", credentials.status().message());
  for (const std::string& w : warnings) Log().Warnf("[Warn] {}", w);
  std::string list;
  for (const std::string& a : addresses) list += (list.empty() ? "" : " ") + a;
  Log().Debugf("[Debug] Connecting to Buffers: [{}]", list);
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (const std::string& address : addresses) {
    if (Status st = ValidateGrpcTarget(address); !st.ok()) Log().Fatalf("Error creating client: {}", st.message());
    auto b = std::make_unique<Buffer>();
    b->address = address;
    grpc::ChannelArguments args;
    // Whatever the buffer relays (a node list may be large) and whatever it accepts.
    args.SetMaxReceiveMessageSize(payload::kMaxGrpcMessageBytes);
    args.SetMaxSendMessageSize(payload::kMaxGrpcMessageBytes);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
    b->channel = grpc::CreateCustomChannel(address, *credentials, args);
    if (!b->channel) Log().Fatalf("Error creating client: cannot create a channel to {}", address);
    b->stub = routesgRPC::iotService::NewStub(b->channel);
    buffers.push_back(std::move(b));
  }
  return std::unique_ptr<BufferLink>(new BufferLink(std::move(buffers)));
}

BufferLink::BufferLink(std::vector<std::unique_ptr<Buffer>> buffers) : buffers_(std::move(buffers)) {}

BufferLink::~BufferLink() {
  for (auto& b : buffers_) {
    std::lock_guard lock(b->mu);
    b->stopping = true;
    if (b->open) b->open->TryCancel();
    b->wake.notify_all();
  }
  for (std::thread& t : streams_) t.join();
}

bool BufferLink::Send(const SendMessage& message, std::stop_token keep_trying) const {
  Log().Debugf("[Debug] Sending data from type: {}", message.type());
  const auto send = [&message, &keep_trying](Buffer* buffer) {
    Log().Debugf("[Debug] Sending to target: {}", buffer->address);
    for (bool again = false;; again = true) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + kSendDeadline);
      // A channel that failed stays failed, without trying to connect, until a call waits
      // for it: a try again must wait for the buffer, not fail at once.
      ctx.set_wait_for_ready(again);
      google::protobuf::Empty resp;
      const grpc::Status s = buffer->stub->SendData(&ctx, message, &resp);
      if (s.ok()) return true;
      Log().Warnf("[Warn] Error sending data to {}: {}", buffer->address, Describe(s));
      if (!keep_trying.stop_possible() || !hub::WorthSendingAgain(s)) return false;
      std::unique_lock lock(buffer->mu);
      if (buffer->wake.wait_for(lock, keep_trying, kRetryPause, [buffer] { return buffer->stopping; })) return false;
      if (keep_trying.stop_requested()) return false;
    }
  };
  // One buffer, the usual case, is called from here; several in parallel, so that a slow
  // one does not delay the others.
  if (buffers_.size() == 1) return send(buffers_[0].get());
  std::atomic<bool> all{true};
  std::vector<std::thread> sends;
  sends.reserve(buffers_.size());
  for (const auto& b : buffers_)
    sends.emplace_back([&send, &all, buffer = b.get()] {
      if (!send(buffer)) all = false;
    });
  for (std::thread& t : sends) t.join();
  return all;
}

void BufferLink::Join(const std::string& service_id, std::function<void(const SendMessage&)> handle,
                      std::chrono::milliseconds reconnect_pause) {
  for (auto& owned : buffers_) {
    Buffer* b = owned.get();
    streams_.emplace_back([b, service_id, handle, reconnect_pause] {
      routesgRPC::Channel channel;
      channel.set_stream("opcua");
      channel.set_serviceid(service_id);
      for (;;) {
        grpc::ClientContext ctx;
        {
          std::lock_guard lock(b->mu);
          if (b->stopping) return;
          b->open = &ctx;
        }
        auto reader = b->stub->ConnectToServices(&ctx, channel);
        // The buffer marks a registered stream in its headers; a buffer that is down (or
        // refuses the stream) ends the call without them.
        reader->WaitForInitialMetadata();
        if (ctx.GetServerInitialMetadata().count(kStreamOpenKey) == 0) {
          const grpc::Status s = reader->Finish();
          Log().Warnf("[Warn] couldnt join channel {}: {}", b->address, Describe(s));
        } else {
          Log().Infof("[Info] Connection to {} established", b->address);
          SendMessage m;
          while (reader->Read(&m)) {
            try {
              handle(m);
            } catch (const std::exception& e) {
              Log().Errorf("Error handling a {} message from {}: {}", m.type(), b->address, e.what());
            }
          }
          const grpc::Status s = reader->Finish();
          if (s.ok()) Log().Infof("[Info] Connection closed by server {}", b->address);
          else Log().Warnf("[Warn] Failed to receive data from {}: {}", b->address, Describe(s));
        }
        std::unique_lock lock(b->mu);
        b->open = nullptr;
        if (b->wake.wait_for(lock, reconnect_pause, [b] { return b->stopping; })) return;
      }
    });
  }
}

}  // namespace varnu::opcua
