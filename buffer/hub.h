// The iotService implementation: readings and alarms in, pulls out, and the relay of
// commands from the broker side to every connected connector stream.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "buffer/config.h"
#include "buffer/filter.h"
#include "buffer/store.h"
#include "common/payload/budget.h"
#include "routes.grpc.pb.h"

namespace varnu::buffer {

// A hand-off without capacity between a relay and one command stream: Put returns once
// the stream's task has taken the message (or the wait ends otherwise).
class RelayQueue {
 public:
  enum class PutResult { kTaken, kTimeout, kCancelled, kClosed };
  // `cancelled` is polled while waiting (the relay's own call may end).
  PutResult Put(const routesgRPC::SendMessage& msg, std::chrono::steady_clock::time_point deadline,
                const std::function<bool()>& cancelled);
  // Waits up to `wait` for a message.
  std::optional<routesgRPC::SendMessage> Take(std::chrono::milliseconds wait);
  // The stream is gone: pending and later Puts end at once.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<routesgRPC::SendMessage> slot_;
  uint64_t put_seq_ = 0, taken_seq_ = 0;
  bool closed_ = false;
};

// The stores and counters the service works on; owned by main, outlive the server.
struct Stores {
  Store* persistent = nullptr;
  Store* memory = nullptr;  // null when the memory buffer is off
  Store* alarm = nullptr;   // null in customer mode
  Counters* counters = nullptr;
};

// What the batches being decoded at once may hold in memory together. Far above normal
// load (a connector's batch of 1000 readings holds about half a megabyte decoded), and
// enough for the largest pull answer the buffer hands out to come back alone.
inline constexpr size_t kDecodeBudgetBytes = size_t{1} << 30;

class Hub final : public routesgRPC::iotService::Service {
 public:
  Hub(const Config& config, Stores stores, std::chrono::milliseconds relay_timeout = std::chrono::seconds(5),
      size_t decode_budget = kDecodeBudgetBytes);

  // A fault of our own making, for proving that the soak catches a lost batch: with
  // VARNU_FAULT_DROP_BATCH_EVERY=N in the environment, one batch of readings in N is
  // acknowledged and not stored. 0 (the default, and anything unreadable): never.
  int64_t drop_batch_every() const { return drop_every_; }

  grpc::Status ConnectToServices(grpc::ServerContext* ctx, const routesgRPC::Channel* req,
                                 grpc::ServerWriter<routesgRPC::SendMessage>* writer) override;
  grpc::Status SendData(grpc::ServerContext* ctx, const routesgRPC::SendMessage* req,
                        google::protobuf::Empty* resp) override;
  grpc::Status SendToOPCUA(grpc::ServerContext* ctx, const routesgRPC::SendMessage* req,
                           routesgRPC::SendMessage* resp) override;
  grpc::Status GetDataDb(grpc::ServerContext* ctx, const routesgRPC::Amount* req,
                         routesgRPC::SendMessage* resp) override;
  grpc::Status GetAlarmDataDb(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                              routesgRPC::SendMessage* resp) override;

 private:
  // RESOURCE_EXHAUSTED for a batch the decode budget cannot take now (logged once a minute).
  grpc::Status Busy(size_t bytes);
  // Stores one batch with `store_in`: the memory buffer while it has room (falling back
  // on a failure), else the persistent buffer.
  grpc::Status StoreBatch(const std::function<Status(Store&)>& store_in);
  void ReportMemDbFull();
  // A refused batch of the persistent buffer: one line when refusals start, a count once a
  // minute while they go on, one line when storing works again.
  void ReportStoreFailed(const Status& why);
  void ReportStoreWorks();
  void ReportMemDbRejected(const Status& error);

  const Config config_;
  const Stores stores_;
  const Filter filter_;
  const std::chrono::milliseconds relay_timeout_;
  payload::MemoryBudget decode_budget_;

  std::shared_mutex mu_;  // guards streams_
  std::map<std::string, std::list<std::shared_ptr<RelayQueue>>> streams_;

  std::atomic<int64_t> memDbFullCount_{0}, memDbFullSince_{0};
  std::atomic<int64_t> memDbRejectedCount_{0}, memDbRejectedSince_{0};
  std::atomic<int64_t> busyCount_{0}, busySince_{0};
  const int64_t drop_every_;
  std::atomic<int64_t> batches_{0};
  std::atomic<bool> storeFailing_{false};
  std::atomic<int64_t> storeFailedCount_{0}, storeFailedSince_{0}, storeFailedTotal_{0};
};

}  // namespace varnu::buffer
