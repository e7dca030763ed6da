#include "opcua/buffer_link.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "common/base/grpc_target.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "proto/hub_retry.h"

namespace varnu::opcua {
namespace {

using log::Log;
using routesgRPC::SendMessage;

using Clock = std::chrono::steady_clock;

constexpr auto kSendDeadline = std::chrono::seconds(2);
// "data" messages that several sessions hand over at the same moment (their flushes keep
// the same beat) go to the buffer as one: a SendData costs each side a few hundred
// microseconds whatever it carries. A message goes at most this long after it was handed
// over, and only small ones are joined, into messages far below what a hub takes (the
// beat of a connector with several full sessions goes in one call, not one and a part).
constexpr auto kGather = std::chrono::milliseconds(2);
constexpr size_t kJoinedRecords = BufferLink::kMaxJoinedRecords;
constexpr size_t kJoinedBytes = size_t{1} << 20;
// Senders that handed over data within this long count as ones that may join.
constexpr auto kRecentSender = std::chrono::seconds(3);
constexpr auto kRetryPause = std::chrono::seconds(1);
// The buffer runs beside the connector: after a restart of it, a reconnect at most this
// late (gRPC's default backoff grows to two minutes, every send failing meanwhile).
constexpr int kMaxReconnectBackoffMs = 2000;

std::string Describe(const grpc::Status& s) {
  return "rpc error: code = " + std::to_string(static_cast<int>(s.error_code())) + " desc = " + s.error_message();
}

// The readings of a "data" message in the writer's form: one "- nodeid: " per record at
// the start of a line. 0 when it is not in that form (it then goes alone).
size_t RecordsOf(std::string_view yaml) {
  constexpr std::string_view kRecord = "- nodeid: ";
  if (!yaml.starts_with(kRecord)) return 0;
  size_t n = 1;
  for (size_t at = yaml.find("\n- nodeid: "); at != std::string_view::npos; at = yaml.find("\n- nodeid: ", at + 1)) ++n;
  return n;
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
  // With several buffers, under mu: what waits for this one, oldest first.
  std::deque<std::shared_ptr<const SendMessage>> waiting;
  size_t waiting_bytes = 0;
  uint64_t dropped = 0;
  bool full = false;  // said so; said again once there is room
  std::condition_variable_any work;  // a message came, or the end
  std::condition_variable_any idle;  // the queue ran empty

  // One buffer: "data" messages handed over together, sent by the first of their senders
  // (the others wait for its answer), oldest first.
  struct Handed {
    const SendMessage* message;
    size_t records;
    bool done = false;
    bool taken = false;
  };
  std::mutex gather_mu;
  std::condition_variable arrived, sent;
  std::deque<Handed*> handed;
  size_t handed_records = 0;
  bool sending = false;
  std::map<std::thread::id, Clock::time_point> senders;  // of data, lately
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

BufferLink::BufferLink(std::vector<std::unique_ptr<Buffer>> buffers) : buffers_(std::move(buffers)) {
  if (buffers_.size() > 1)
    for (auto& b : buffers_) deliveries_.emplace_back([this, buffer = b.get()] { Deliver(buffer); });
}

BufferLink::~BufferLink() {
  give_up_.request_stop();
  for (auto& b : buffers_) {
    std::lock_guard lock(b->mu);
    b->stopping = true;
    if (b->open) b->open->TryCancel();
    b->wake.notify_all();
    b->work.notify_all();
  }
  for (std::thread& t : streams_) t.join();
  for (std::thread& t : deliveries_) t.join();
}

bool BufferLink::SendTo(Buffer* buffer, const SendMessage& message, std::stop_token keep_trying) {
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
}

void BufferLink::Deliver(Buffer* buffer) {
  for (;;) {
    std::shared_ptr<const SendMessage> next;
    {
      std::unique_lock lock(buffer->mu);
      buffer->work.wait(lock, [buffer] { return buffer->stopping || !buffer->waiting.empty(); });
      if (give_up_.stop_requested()) {
        // Given up (the stop's flush is over): what waits is dropped, not tried one by one.
        buffer->dropped += buffer->waiting.size();
        buffer->waiting.clear();
        buffer->waiting_bytes = 0;
        buffer->idle.notify_all();
      }
      if (buffer->waiting.empty()) {
        if (buffer->stopping) return;
        continue;
      }
      next = buffer->waiting.front();
    }
    const bool taken = SendTo(buffer, *next, give_up_.get_token());
    std::lock_guard lock(buffer->mu);
    buffer->waiting.pop_front();
    buffer->waiting_bytes -= next->ByteSizeLong();
    if (!taken) ++buffer->dropped;
    if (buffer->full && buffer->waiting.size() < kMaxWaitingMessages / 2) {
      buffer->full = false;
      Log().Infof("[Info] The queue for buffer {} has room again ({} messages dropped for it so far)",
                  buffer->address, buffer->dropped);
    }
    if (buffer->waiting.empty()) buffer->idle.notify_all();
  }
}

bool BufferLink::SendJoined(Buffer* b, const SendMessage& message, std::stop_token keep_trying) {
  const bool small = message.type() == "data" && message.msg().size() < kJoinedBytes;
  const size_t records = small ? RecordsOf(message.msg()) : 0;
  if (records == 0 || records >= kJoinedRecords) return SendTo(b, message, std::move(keep_trying));
  Buffer::Handed me{&message, records};
  std::unique_lock lock(b->gather_mu);
  const Clock::time_point now = Clock::now();
  b->senders[std::this_thread::get_id()] = now;
  std::erase_if(b->senders, [&](const auto& s) { return now - s.second > kRecentSender; });
  b->handed.push_back(&me);
  b->handed_records += records;
  // The first sender waits for the last of the beat, not for each one (a wake-up each).
  if (b->sending && (b->handed.size() >= b->senders.size() || b->handed_records >= kJoinedRecords))
    b->arrived.notify_one();
  b->sent.wait(lock, [&] { return me.done || !b->sending; });
  if (me.done) return me.taken;
  // The first: waits a moment for the others of the same beat, then sends what was
  // handed over, oldest first, until its own message went.
  b->sending = true;
  b->arrived.wait_for(lock, kGather, [&] {
    return b->handed.size() >= b->senders.size() || b->handed_records >= kJoinedRecords;
  });
  while (!me.done) {
    std::vector<Buffer::Handed*> group;
    size_t group_records = 0, group_bytes = 0;
    while (!b->handed.empty()) {
      Buffer::Handed* h = b->handed.front();
      const bool fits = group.empty() || (h->message->serviceid() == group[0]->message->serviceid() &&
                                          group_records + h->records <= kJoinedRecords &&
                                          group_bytes + h->message->msg().size() <= kJoinedBytes);
      if (!fits) break;
      group.push_back(h);
      group_records += h->records;
      group_bytes += h->message->msg().size();
      b->handed.pop_front();
      b->handed_records -= h->records;
    }
    lock.unlock();
    bool taken = false;
    if (group.size() == 1) {
      taken = SendTo(b, *group[0]->message, keep_trying);
    } else {
      SendMessage joined;
      joined.set_serviceid(group[0]->message->serviceid());
      joined.set_type("data");
      std::string* yaml = joined.mutable_msg();
      yaml->reserve(group_bytes);
      for (const Buffer::Handed* h : group) yaml->append(h->message->msg());
      Log().Debugf("[Debug] {} data messages of {} readings go as one", group.size(), group_records);
      taken = SendTo(b, joined, keep_trying);
    }
    lock.lock();
    for (Buffer::Handed* h : group) {
      h->done = true;
      h->taken = taken;
    }
    b->sent.notify_all();
  }
  // What came meanwhile is sent by one of its own senders.
  b->sending = false;
  lock.unlock();
  b->sent.notify_all();
  return me.taken;
}

bool BufferLink::Send(const SendMessage& message, std::stop_token keep_trying) const {
  Log().Debugf("[Debug] Sending data from type: {}", message.type());
  // One buffer, the usual case, is called from here; several each get their own delivery,
  // so that one that is down or hung does not delay the others.
  if (buffers_.size() == 1) return SendJoined(buffers_[0].get(), message, std::move(keep_trying));
  const auto shared = std::make_shared<const SendMessage>(message);
  const size_t bytes = shared->ByteSizeLong();
  bool all = true;
  for (const auto& owned : buffers_) {
    Buffer* b = owned.get();
    std::lock_guard lock(b->mu);
    if (b->waiting.size() >= kMaxWaitingMessages || b->waiting_bytes + bytes > kMaxWaitingBytes) {
      ++b->dropped;
      all = false;
      if (!b->full) {
        b->full = true;
        Log().Warnf("[Warn] The queue for buffer {} is full ({} messages, {} bytes waiting): dropping messages for it "
                    "until it takes them again",
                    b->address, b->waiting.size(), b->waiting_bytes);
      }
      continue;
    }
    b->waiting.push_back(shared);
    b->waiting_bytes += bytes;
    b->work.notify_one();
  }
  return all;
}

void BufferLink::Flush(std::chrono::milliseconds limit) {
  if (buffers_.size() < 2) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (auto& b : buffers_) {
    std::unique_lock lock(b->mu);
    b->idle.wait_until(lock, until, [&] { return b->waiting.empty(); });
  }
  // What is left is given up: each delivery drops its queue as it ends its try.
  give_up_.request_stop();
  for (auto& b : buffers_) {
    std::unique_lock lock(b->mu);
    b->wake.notify_all();
    b->idle.wait_until(lock, until + kSendDeadline, [&] { return b->waiting.empty(); });
    if (!b->waiting.empty())
      Log().Warnf("[Warn] {} messages for buffer {} were not taken before the stop", b->waiting.size(), b->address);
  }
}

std::vector<BufferLink::QueueState> BufferLink::Queues() const {
  std::vector<QueueState> out;
  for (const auto& b : buffers_) {
    std::lock_guard lock(b->mu);
    out.push_back({b->address, b->waiting.size(), b->dropped});
  }
  return out;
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
