// Subscriptions: monitored items report data changes, which a Publish loop collects and
// delivers into the caller's bounded queue. Delivery never waits for the caller: when
// the queue is full the change is dropped, counted and reported to the error callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/base/status.h"
#include "ua/session.h"

namespace varnu::ua {

struct DataChange {
  uint32_t client_handle = 0;
  DataValue value;
};

// A bounded queue of data changes between the Publish loop and its consumer.
class DataChangeQueue {
 public:
  explicit DataChangeQueue(size_t capacity) : capacity_(capacity) {}
  // False when full (nothing is added).
  bool TryPush(DataChange change);
  // Waits up to `timeout` for a change.
  std::optional<DataChange> Pop(std::chrono::milliseconds timeout);
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DataChange> items_;
};

struct SubscriptionOptions {
  double publishing_interval_ms = 1000;
  uint32_t keep_alive_count = 10;
  uint32_t lifetime_count = 60;  // at least three keep-alives
  uint32_t max_notifications_per_publish = 1000;
  std::function<void(const Status&)> on_error;  // dropped changes, publish failures
};

struct MonitoredItem {
  NodeId node;
  uint32_t client_handle = 0;
  double sampling_interval_ms = -1;  // -1: the publishing interval
  uint32_t queue_size = 1;
  std::optional<double> absolute_deadband;
};

struct MonitoredItemResult {
  StatusCode status;
  uint32_t monitored_item_id = 0;
  double revised_sampling_interval_ms = 0;
  uint32_t revised_queue_size = 0;
};

class Subscription {
 public:
  static Result<std::unique_ptr<Subscription>> Create(Session& session, DataChangeQueue& queue,
                                                      SubscriptionOptions options = {});
  ~Subscription();  // stops publishing and deletes the subscription on the server

  // One result per item; the ids are what Modify takes.
  Result<std::vector<MonitoredItemResult>> Monitor(const std::vector<MonitoredItem>& items);
  // New sampling interval, queue size and deadband for monitored items, by id (the node
  // of each MonitoredItem is ignored). One status per item.
  Result<std::vector<StatusCode>> Modify(const std::vector<std::pair<uint32_t, MonitoredItem>>& items);

  uint32_t id() const { return id_; }
  double revised_publishing_interval_ms() const { return revised_interval_ms_; }
  uint64_t delivered() const { return delivered_.load(); }
  uint64_t dropped() const { return dropped_.load(); }

 private:
  Subscription(Session& session, DataChangeQueue& queue, SubscriptionOptions options)
      : session_(session), queue_(queue), options_(std::move(options)) {}
  void PublishLoop();
  void Report(const Status& s);

  Session& session_;
  DataChangeQueue& queue_;
  const SubscriptionOptions options_;
  uint32_t id_ = 0;
  double revised_interval_ms_ = 0;
  uint32_t revised_keep_alive_ = 0;
  std::atomic<uint64_t> delivered_{0}, dropped_{0};
  std::atomic<bool> stop_{false};
  std::mutex ack_mu_;
  std::vector<uint32_t> to_acknowledge_;
  std::thread publisher_;
};

}  // namespace varnu::ua
