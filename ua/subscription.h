// Subscriptions: monitored items report data changes, which the client's Publish loop
// collects and delivers into the caller's bounded queue. Delivery never waits for the
// caller: when the queue is full the change is dropped, counted and reported to the
// error callback. A subscription lives on its client and survives its reconnections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/base/status.h"
#include "ua/messages.h"

namespace varnu::ua {

struct DataChange {
  uint32_t client_handle = 0;
  DataValue value;
};

// A bounded queue of data changes between the Publish loop and its consumers: at most
// `capacity` changes holding at most `max_bytes` (HeldBytes of their values; one change
// is taken whatever it holds when the queue is empty). Consumers are woken one at a time:
// one that leaves changes behind wakes the next, so a burst that one consumer takes whole
// wakes only it, and a large one spreads over as many as it needs.
class DataChangeQueue {
 public:
  explicit DataChangeQueue(size_t capacity, size_t max_bytes = std::numeric_limits<size_t>::max())
      : capacity_(capacity), max_bytes_(max_bytes) {}
  // Adds changes from the front of `changes` in order until the queue is full (or closed),
  // under one lock and with one wake-up of a consumer, and removes them from `changes`;
  // what is left did not fit. The number added.
  size_t TryPushSome(std::vector<DataChange>& changes);
  // Waits up to `timeout` for a change.
  std::optional<DataChange> Pop(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for changes, then moves up to `max` of them, oldest first, to
  // the end of `out`; the number moved (0 at once when the queue is closed and empty).
  // One lock for many changes keeps a busy consumer from contending with the Publish
  // loop per change. `take`, when given, receives the number of this take among those
  // that moved changes (0, 1, 2, ...): consumers that pass on what they took in that order
  // keep the order of the changes.
  size_t PopUpTo(std::vector<DataChange>* out, size_t max, std::chrono::milliseconds timeout,
                 uint64_t* take = nullptr);
  // No change comes in any more: every waiting consumer is woken, and takes what is left.
  void Close();
  bool closed() const;
  size_t size() const;
  size_t bytes() const;

 private:
  DataChange TakeFrontLocked();

  const size_t capacity_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DataChange> items_;
  std::deque<size_t> weights_;  // HeldBytes of items_, one for one
  size_t bytes_ = 0;
  bool closed_ = false;
  uint64_t takes_ = 0;
};

struct SubscriptionOptions {
  double publishing_interval_ms = 1000;
  uint32_t keep_alive_count = 10;
  uint32_t lifetime_count = 60;  // at least three keep-alives
  uint32_t max_notifications_per_publish = 1000;
  std::function<void(const Status&)> on_error;  // dropped changes, publish failures, lost notifications
};

struct MonitoredItem {
  NodeId node;
  uint32_t client_handle = 0;
  double sampling_interval_ms = -1;  // -1: the publishing interval
  uint32_t queue_size = 1;
  // Without either, no filter is sent and the server applies its default (report changes
  // of status or value). With a deadband the filter is trigger StatusValue, deadband
  // Absolute; with only `status_value_filter` the same trigger is stated explicitly,
  // deadband None.
  std::optional<double> absolute_deadband;
  bool status_value_filter = false;
};

struct MonitoredItemResult {
  StatusCode status;
  uint32_t monitored_item_id = 0;
  double revised_sampling_interval_ms = 0;
  uint32_t revised_queue_size = 0;
};

class Client;
class Publisher;

class Subscription {
 public:
  static Result<std::unique_ptr<Subscription>> Create(Client& client, DataChangeQueue& queue,
                                                      SubscriptionOptions options = {});
  ~Subscription();  // stops delivery and deletes the subscription on the server

  // One result per item. Items are known by their client handle from then on (a second
  // item with the same handle replaces the first); those the server accepted come back
  // with the subscription when the client recovers.
  Result<std::vector<MonitoredItemResult>> Monitor(const std::vector<MonitoredItem>& items);
  // New sampling interval, queue size and deadband for monitored items, found by client
  // handle (the node is ignored), in one request. One status per item; an unknown handle
  // gets BadMonitoredItemIdInvalid.
  Result<std::vector<StatusCode>> Modify(const std::vector<MonitoredItem>& items);

  // The server's id; it changes when the subscription had to be created again.
  uint32_t id() const { return id_.load(); }
  double revised_publishing_interval_ms() const { return revised_interval_ms_.load(); }
  uint64_t delivered() const { return delivered_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  // Notification messages that went missing and were fetched again (Republish).
  uint64_t republished() const { return republished_.load(); }

  // Waits until a Publish response for this subscription has arrived at or after `since`
  // that left nothing more waiting at the server (a keep-alive counts), its changes already
  // in the queue; or until `deadline`. Whether one did. Everything the server had sampled
  // before the publishing cycle that such a response ends has then been delivered: what an
  // owner that is about to delete the subscription waits for, so that the changes of the
  // last cycle are not deleted with it.
  bool AwaitPublishedSince(std::chrono::steady_clock::time_point since,
                           std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class Publisher;
  struct Item {
    MonitoredItem parameters;
    uint32_t server_id = 0;
  };

  Subscription(Client& client, DataChangeQueue& queue, SubscriptionOptions options)
      : client_(client), queue_(queue), options_(std::move(options)) {}
  // CreateSubscription on the server; the items are created again by CreateItems.
  Status CreateOnServer();
  Status CreateItems(std::vector<MonitoredItem> items, std::vector<MonitoredItemResult>* results);
  void Report(const Status& s) const;
  void Published();

  Client& client_;
  DataChangeQueue& queue_;
  const SubscriptionOptions options_;
  std::atomic<uint32_t> id_{0};
  std::atomic<double> revised_interval_ms_{0};
  std::atomic<uint32_t> revised_keep_alive_{0};
  std::atomic<uint64_t> delivered_{0}, dropped_{0}, republished_{0};
  mutable std::mutex published_mu_;
  mutable std::condition_variable published_cv_;
  std::chrono::steady_clock::time_point last_published_;  // guarded by published_mu_
  // Guarded by the publisher's lock:
  std::map<uint32_t, Item> items_;  // by client handle
  uint32_t last_sequence_ = 0;      // of the last notification delivered
  bool recreate_ = false;           // the server lost it
};

}  // namespace varnu::ua
