/*
 * Creates subscriptions and monitored items on the server, and passes data changes to consumers
 * through a bounded queue. Create, Monitor, Modify and the destructor hold the publisher's
 * subscriptions mutex during their server calls, so the server's state and the local records
 * change under one lock. Items the server accepted are kept in items_ under their client handle,
 * together with the server's id that Modify needs. The queue and the time of the last publish each
 * have a mutex and condition variable of their own.
 */
#include "ua/subscription.h"

#include <algorithm>

#include "ua/client.h"
#include "ua/publisher.h"

namespace varnu::ua {
namespace {

struct CreateSubscriptionRequest {
  RequestHeader header;
  double interval = 0;
  uint32_t lifetime = 0, keep_alive = 0, max_notifications = 0;
  void Encode(Encoder& e) const {
    header.Encode(e);
    e.Double(interval);
    e.UInt32(lifetime);
    e.UInt32(keep_alive);
    e.UInt32(max_notifications);
    e.Boolean(true);  // publishing enabled
    e.Byte(0);        // priority
  }
};

struct CreateSubscriptionResponse {
  ResponseHeader header;
  uint32_t id = 0;
  double interval = 0;
  uint32_t lifetime = 0, keep_alive = 0;
  bool Decode(Decoder& d) {
    // Reads the fields in wire order and stops at the first that fails, so false can leave the
    // response half filled.
    return header.Decode(d) && d.UInt32(id) && d.Double(interval) && d.UInt32(lifetime) && d.UInt32(keep_alive);
  }
};

// MonitoringParameters: client handle, sampling interval, filter, queue size, discard.
void EncodeParameters(Encoder& e, const MonitoredItem& item) {
  e.UInt32(item.client_handle);
  e.Double(item.sampling_interval_ms);
  ExtensionObject filter;
  // With neither setting the filter stays empty. An absolute deadband of 0.5 is sent as trigger 1,
  // type 1, value 0.5; the status filter alone as 1, 0, 0.
  if (item.absolute_deadband || item.status_value_filter) {
    filter.type_id = NodeId::Numeric(0, encoding_id::kDataChangeFilter);
    filter.encoding = ExtensionObject::Encoding::kBinary;
    Encoder f(filter.body);
    f.Int32(1);                                 // trigger StatusValue
    f.UInt32(item.absolute_deadband ? 1 : 0);  // deadband type Absolute or None
    f.Double(item.absolute_deadband.value_or(0));
  }
  e.ExtensionObject(filter);
  e.UInt32(item.queue_size);
  e.Boolean(true);  // discard oldest
}

struct CreateMonitoredItemsRequest {
  RequestHeader header;
  uint32_t subscription_id = 0;
  // Not owned: the vector must live until Encode has run, so callers keep it in a local across the
  // call.
  const std::vector<MonitoredItem>* items = nullptr;
  void Encode(Encoder& e) const {
    header.Encode(e);
    e.UInt32(subscription_id);
    e.Int32(static_cast<int32_t>(TimestampsToReturn::kBoth));
    e.Int32(static_cast<int32_t>(items->size()));
    for (const MonitoredItem& item : *items) {
      e.NodeId(item.node);
      e.UInt32(13);  // Value
      // A null index range asks for the whole value, and the null data encoding below for the
      // server's default.
      e.String(String::Null());
      e.QualifiedName({0, String::Null()});
      e.Int32(2);  // monitoring mode Reporting
      EncodeParameters(e, item);
    }
  }
};

struct CreateMonitoredItemsResponse {
  ResponseHeader header;
  std::vector<MonitoredItemResult> results;
  bool Decode(Decoder& d) {
    if (!header.Decode(d)) return false;
    size_t n = 0;
    // The least one result takes is 4 + 4 + 8 + 4 + 3 = 23 bytes. The count comes from the wire,
    // so it is checked before resize() sets memory aside.
    if (!d.ArrayLength(n, 23, sizeof(MonitoredItemResult))) return false;  // status, id, interval, queue size, empty filter
    results.resize(n);
    for (MonitoredItemResult& r : results) {
      // Not kept, but it must be read for the next result to start at the right byte.
      ExtensionObject filter_result;
      if (!d.StatusCode(r.status) || !d.UInt32(r.monitored_item_id) || !d.Double(r.revised_sampling_interval_ms) ||
          !d.UInt32(r.revised_queue_size) || !d.ExtensionObject(filter_result))
        return false;
    }
    return SkipDiagnostics(d);
  }
};

// Pairs the server's item id with the new parameters. No node is sent, so a modification cannot
// move an item to another node.
struct ModifyMonitoredItemsRequest {
  RequestHeader header;
  uint32_t subscription_id = 0;
  const std::vector<std::pair<uint32_t, const MonitoredItem*>>* items = nullptr;
  void Encode(Encoder& e) const {
    header.Encode(e);
    e.UInt32(subscription_id);
    e.Int32(static_cast<int32_t>(TimestampsToReturn::kBoth));
    e.Int32(static_cast<int32_t>(items->size()));
    for (const auto& [id, item] : *items) {
      e.UInt32(id);
      EncodeParameters(e, *item);
    }
  }
};

struct ModifyMonitoredItemsResponse {
  ResponseHeader header;
  std::vector<StatusCode> results;
  bool Decode(Decoder& d) {
    if (!header.Decode(d)) return false;
    size_t n = 0;
    // The same as for creation but without the item id: 4 + 8 + 4 + 3 = 19 bytes.
    if (!d.ArrayLength(n, 19, sizeof(StatusCode))) return false;  // status, interval, queue size, empty filter
    results.resize(n);
    for (StatusCode& s : results) {
      double sampling = 0;
      uint32_t queue = 0;
      ExtensionObject filter_result;
      if (!d.StatusCode(s) || !d.Double(sampling) || !d.UInt32(queue) || !d.ExtensionObject(filter_result)) return false;
    }
    return SkipDiagnostics(d);
  }
};

}  // namespace

// Moves changes from the front of the vector into the queue until it is full or closed, and
// returns how many went in. The rest stay in `changes` in their order, so the caller can offer
// them again.
size_t DataChangeQueue::TryPushSome(std::vector<DataChange>& changes) {
  // Weighed before the lock: a large array takes a while, and the consumer waits for it.
  std::vector<size_t> weights(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) weights[i] = HeldBytes(changes[i].value);
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    while (!closed_ && n < changes.size() && items_.size() < capacity_) {
      // An empty queue takes a change of any weight, else one above the limit would never get
      // through. With max_bytes_ 100 and weights 150 and 10, the first goes in and the second
      // waits, as 150 + 10 exceeds 100.
      if (!items_.empty() && bytes_ + weights[n] > max_bytes_) break;
      bytes_ += weights[n];
      // weights_ runs parallel to items_: both must be pushed and popped together, or bytes_
      // drifts.
      weights_.push_back(weights[n]);
      items_.push_back(std::move(changes[n++]));
    }
  }
  changes.erase(changes.begin(), changes.begin() + static_cast<ptrdiff_t>(n));
  // One wake-up is enough for several items, because a consumer that leaves some behind wakes the
  // next.
  if (n > 0) cv_.notify_one();
  return n;
}

// GCC 12 reports a moved-from optional<Variant> inside DataValue as maybe uninitialized
// (a known false positive of its flow analysis); the move is of a fully built value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The caller holds mu_ and has made sure the queue is not empty. The stored weight is subtracted,
// so bytes_ falls by exactly what the push added.
DataChange DataChangeQueue::TakeFrontLocked() {
  DataChange out = std::move(items_.front());
  items_.pop_front();
  bytes_ -= weights_.front();
  weights_.pop_front();
  return out;
}

std::optional<DataChange> DataChangeQueue::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Closing does not discard items: they are still handed out. Nothing is returned only after a
  // timeout or once a closed queue is empty.
  if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; }) || items_.empty()) return std::nullopt;
  std::optional<DataChange> out = TakeFrontLocked();
  const bool more = !items_.empty();
  lock.unlock();
  if (more) cv_.notify_one();
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Appends to `out` without clearing it. Returns 0 on a timeout, when the queue is closed and
// empty, or when `max` is 0.
size_t DataChangeQueue::PopUpTo(std::vector<DataChange>* out, size_t max, std::chrono::milliseconds timeout,
                                uint64_t* take) {
  size_t n = 0;
  bool more = false;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; })) return 0;
    n = std::min(max, items_.size());
    for (size_t i = 0; i < n; ++i) out->push_back(TakeFrontLocked());
    // Numbered under the same lock as the removal, so the numbers follow the order in which
    // batches left the queue. A call that takes nothing uses up no number.
    if (n > 0 && take != nullptr) *take = takes_;
    if (n > 0) ++takes_;
    more = !items_.empty();
  }
  if (more) cv_.notify_one();
  return n;
}

void DataChangeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a consumer cannot test the flag, miss the wake-up and then sleep on.
    closed_ = true;
  }
  // Every waiting consumer has to see the end, so one wake-up would not do.
  cv_.notify_all();
}

bool DataChangeQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t DataChangeQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

size_t DataChangeQueue::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

Result<std::unique_ptr<Subscription>> Subscription::Create(Client& client, DataChangeQueue& queue,
                                                           SubscriptionOptions options) {
  // Declared outside the locked block: if creation fails, the destructor locks the same mutex, and
  // this way it runs after the guard has let go.
  std::unique_ptr<Subscription> sub(new Subscription(client, queue, std::move(options)));
  {
    std::lock_guard lock(client.publisher_->subscriptions_mutex());
    // The server's id has to be known before the publisher gets the subscription.
    if (Status s = sub->CreateOnServer(); !s.ok()) return s;
    client.publisher_->Add(sub.get());
  }
  client.Wake();  // its Publish requests go out now
  return sub;
}

Status Subscription::CreateOnServer() {
  CreateSubscriptionRequest req;
  req.interval = options_.publishing_interval_ms;
  req.lifetime = options_.lifetime_count;
  req.keep_alive = options_.keep_alive_count;
  req.max_notifications = options_.max_notifications_per_publish;
  CreateSubscriptionResponse resp;
  if (Status s = client_.Call(encoding_id::kCreateSubscriptionRequest, req, encoding_id::kCreateSubscriptionResponse, resp);
      !s.ok())
    return s.Wrap("CreateSubscription");
  // The server may revise what was asked for, so its interval and keep-alive count are kept, not
  // those in options_. A failed call leaves all three fields alone.
  id_ = resp.id;
  revised_interval_ms_ = resp.interval;
  revised_keep_alive_ = resp.keep_alive;
  return Status::Ok();
}

Subscription::~Subscription() {
  std::lock_guard lock(client_.publisher_->subscriptions_mutex());
  // Comes first so that the publisher no longer holds a pointer to this object. The result of the
  // server call is dropped, as a destructor has no way to return it.
  client_.publisher_->Remove(this);
  DeleteSubscriptionsRequest req;
  req.id = id_;
  HeaderOnlyResponse resp;
  // Deleting it also answers the server's Publish requests that were waiting for it.
  (void)client_.Call(encoding_id::kDeleteSubscriptionsRequest, req, encoding_id::kDeleteSubscriptionsResponse, resp);
}

// The caller holds the subscriptions mutex. A refused item is reported through its own status in
// `results`; the returned error is for a failed call.
Status Subscription::CreateItems(std::vector<MonitoredItem> items, std::vector<MonitoredItemResult>* results) {
  auto created = client_.InRequestsThatFit<MonitoredItemResult>(
      Operation::kMonitoredItems, items.size(),
      [&](size_t from, size_t count) -> Result<std::vector<MonitoredItemResult>> {
        // A copy of the slice, so accepted parameters can be moved into items_ while `items` stays
        // whole should the range be sent again.
        std::vector<MonitoredItem> part(items.begin() + from, items.begin() + from + count);
        CreateMonitoredItemsRequest req;
        req.subscription_id = id_;
        req.items = &part;
        CreateMonitoredItemsResponse resp;
        if (Status s = client_.Call(encoding_id::kCreateMonitoredItemsRequest, req,
                                    encoding_id::kCreateMonitoredItemsResponse, resp);
            !s.ok())
          return s;
        if (resp.results.size() != count) return std::move(resp.results);  // refused: nothing is kept
        for (size_t i = 0; i < count; ++i) {
          if (resp.results[i].status.IsBad()) continue;
          // Keyed by client handle, so handles must be unique within the subscription: a repeated
          // one replaces the earlier entry. Refused items are skipped, and Modify later treats
          // their handles as unknown.
          Item& kept = items_[part[i].client_handle];
          kept.parameters = std::move(part[i]);
          kept.server_id = resp.results[i].monitored_item_id;
        }
        return std::move(resp.results);
      },
      [](const MonitoredItemResult& r) { return r.status; });
  if (!created.ok()) return created.status().Wrap("CreateMonitoredItems");
  *results = std::move(created).value();
  return Status::Ok();
}

Result<std::vector<MonitoredItemResult>> Subscription::Monitor(const std::vector<MonitoredItem>& items) {
  std::lock_guard lock(client_.publisher_->subscriptions_mutex());
  std::vector<MonitoredItemResult> results;
  if (Status s = CreateItems(items, &results); !s.ok()) return s;
  return results;
}

Result<std::vector<StatusCode>> Subscription::Modify(const std::vector<MonitoredItem>& items) {
  std::lock_guard lock(client_.publisher_->subscriptions_mutex());
  // Each item starts as unknown, and only those found in items_ get the server's answer. For
  // handles 7, 8 and 9 with 8 unknown, positions is {0, 2} and out[1] keeps this code.
  std::vector<StatusCode> out(items.size(), StatusCode(StatusCode::kBadMonitoredItemIdInvalid));
  std::vector<std::pair<uint32_t, const MonitoredItem*>> known;
  std::vector<size_t> positions;
  for (size_t i = 0; i < items.size(); ++i) {
    auto it = items_.find(items[i].client_handle);
    if (it == items_.end()) continue;
    // The server knows the item by its own id, not the client handle. The pointer refers into the
    // caller's vector, which outlives the calls.
    known.emplace_back(it->second.server_id, &items[i]);
    positions.push_back(i);
  }
  if (known.empty()) return out;
  auto modified = client_.InRequestsThatFit<StatusCode>(
      Operation::kMonitoredItems, known.size(),
      [&](size_t from, size_t count) -> Result<std::vector<StatusCode>> {
        std::vector<std::pair<uint32_t, const MonitoredItem*>> part(known.begin() + from,
                                                                   known.begin() + from + count);
        ModifyMonitoredItemsRequest req;
        req.subscription_id = id_;
        req.items = &part;
        ModifyMonitoredItemsResponse resp;
        if (Status s = client_.Call(encoding_id::kModifyMonitoredItemsRequest, req,
                                    encoding_id::kModifyMonitoredItemsResponse, resp);
            !s.ok())
          return s;
        return std::move(resp.results);
      },
      [](StatusCode c) { return c; });
  if (!modified.ok()) return modified.status().Wrap("ModifyMonitoredItems");
  for (size_t k = 0; k < known.size(); ++k) {
    const size_t i = positions[k];
    out[i] = (*modified)[k];
    if ((*modified)[k].IsGood()) {
      // Kept, so that a subscription created again after a server restart has them too.
      Item& kept = items_[items[i].client_handle];
      // The request carried no node, so the server still monitors the old one; a different node in
      // `items` must not replace it here.
      const NodeId node = kept.parameters.node;
      kept.parameters = items[i];
      kept.parameters.node = node;
    }
  }
  return out;
}

void Subscription::Published() {
  {
    std::lock_guard lock(published_mu_);
    // Stored before the wake-up and under the lock, so a waiter that wakes sees the new time.
    last_published_ = std::chrono::steady_clock::now();
  }
  published_cv_.notify_all();
}

bool Subscription::AwaitPublishedSince(std::chrono::steady_clock::time_point since,
                                       std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(published_mu_);
  // Returns at once if a publish at or after `since` has already been noted, and false if none
  // comes by the deadline.
  return published_cv_.wait_until(lock, deadline, [&] { return last_published_ >= since; });
}

void Subscription::Report(const Status& s) const {
  // Without a handler the error is dropped.
  if (options_.on_error) options_.on_error(s);
}

}  // namespace varnu::ua
