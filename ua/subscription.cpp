#include "ua/subscription.h"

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
    return header.Decode(d) && d.UInt32(id) && d.Double(interval) && d.UInt32(lifetime) && d.UInt32(keep_alive);
  }
};

// MonitoringParameters: client handle, sampling interval, filter, queue size, discard.
void EncodeParameters(Encoder& e, const MonitoredItem& item) {
  e.UInt32(item.client_handle);
  e.Double(item.sampling_interval_ms);
  ExtensionObject filter;
  if (item.absolute_deadband) {
    filter.type_id = NodeId::Numeric(0, encoding_id::kDataChangeFilter);
    filter.encoding = ExtensionObject::Encoding::kBinary;
    Encoder f(filter.body);
    f.Int32(1);   // trigger StatusValue
    f.UInt32(1);  // deadband type Absolute
    f.Double(*item.absolute_deadband);
  }
  e.ExtensionObject(filter);
  e.UInt32(item.queue_size);
  e.Boolean(true);  // discard oldest
}

struct CreateMonitoredItemsRequest {
  RequestHeader header;
  uint32_t subscription_id = 0;
  const std::vector<MonitoredItem>* items = nullptr;
  void Encode(Encoder& e) const {
    header.Encode(e);
    e.UInt32(subscription_id);
    e.Int32(static_cast<int32_t>(TimestampsToReturn::kBoth));
    e.Int32(static_cast<int32_t>(items->size()));
    for (const MonitoredItem& item : *items) {
      e.NodeId(item.node);
      e.UInt32(13);  // Value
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
    if (!d.ArrayLength(n, 24)) return false;
    results.resize(n);
    for (MonitoredItemResult& r : results) {
      ExtensionObject filter_result;
      if (!d.StatusCode(r.status) || !d.UInt32(r.monitored_item_id) || !d.Double(r.revised_sampling_interval_ms) ||
          !d.UInt32(r.revised_queue_size) || !d.ExtensionObject(filter_result))
        return false;
    }
    return SkipDiagnostics(d);
  }
};

struct ModifyMonitoredItemsRequest {
  RequestHeader header;
  uint32_t subscription_id = 0;
  const std::vector<std::pair<uint32_t, MonitoredItem>>* items = nullptr;
  void Encode(Encoder& e) const {
    header.Encode(e);
    e.UInt32(subscription_id);
    e.Int32(static_cast<int32_t>(TimestampsToReturn::kBoth));
    e.Int32(static_cast<int32_t>(items->size()));
    for (const auto& [id, item] : *items) {
      e.UInt32(id);
      EncodeParameters(e, item);
    }
  }
};

struct ModifyMonitoredItemsResponse {
  ResponseHeader header;
  std::vector<StatusCode> results;
  bool Decode(Decoder& d) {
    if (!header.Decode(d)) return false;
    size_t n = 0;
    if (!d.ArrayLength(n, 20)) return false;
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

struct PublishRequest {
  RequestHeader header;
  uint32_t subscription_id = 0;
  std::vector<uint32_t> acknowledgements;
  void Encode(Encoder& e) const {
    header.Encode(e);
    e.Int32(static_cast<int32_t>(acknowledgements.size()));
    for (uint32_t seq : acknowledgements) {
      e.UInt32(subscription_id);
      e.UInt32(seq);
    }
  }
};

struct PublishResponse {
  ResponseHeader header;
  uint32_t subscription_id = 0;
  uint32_t sequence_number = 0;
  std::vector<ExtensionObject> notifications;
  bool Decode(Decoder& d) {
    if (!header.Decode(d) || !d.UInt32(subscription_id)) return false;
    size_t available = 0;
    if (!d.ArrayLength(available, 4)) return false;
    for (size_t i = 0; i < available; ++i) {
      uint32_t seq = 0;
      if (!d.UInt32(seq)) return false;
    }
    bool more = false;
    DateTime publish_time;
    if (!d.Boolean(more) || !d.UInt32(sequence_number) || !d.DateTime(publish_time)) return false;
    size_t n = 0;
    if (!d.ArrayLength(n, 3)) return false;
    notifications.resize(n);
    for (ExtensionObject& x : notifications)
      if (!d.ExtensionObject(x)) return false;
    return true;  // per-acknowledgement results and diagnostics are not needed
  }
};

struct DeleteSubscriptionsRequest {
  RequestHeader header;
  uint32_t id = 0;
  void Encode(Encoder& e) const {
    header.Encode(e);
    e.Int32(1);
    e.UInt32(id);
  }
};

struct HeaderOnlyResponse {
  ResponseHeader header;
  bool Decode(Decoder& d) { return header.Decode(d); }
};

}  // namespace

bool DataChangeQueue::TryPush(DataChange change) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(change));
  }
  cv_.notify_one();
  return true;
}

// GCC 12 reports a moved-from optional<Variant> inside DataValue as maybe uninitialized
// (a known false positive of its flow analysis); the move is of a fully built value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<DataChange> DataChangeQueue::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  std::optional<DataChange> out(std::in_place, std::move(items_.front()));
  items_.pop_front();
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

size_t DataChangeQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

Result<std::unique_ptr<Subscription>> Subscription::Create(Session& session, DataChangeQueue& queue,
                                                           SubscriptionOptions options) {
  std::unique_ptr<Subscription> sub(new Subscription(session, queue, std::move(options)));
  CreateSubscriptionRequest req;
  req.header = session.Header();
  req.interval = sub->options_.publishing_interval_ms;
  req.lifetime = sub->options_.lifetime_count;
  req.keep_alive = sub->options_.keep_alive_count;
  req.max_notifications = sub->options_.max_notifications_per_publish;
  CreateSubscriptionResponse resp;
  if (Status s = session.Call(encoding_id::kCreateSubscriptionRequest, req, encoding_id::kCreateSubscriptionResponse, resp);
      !s.ok())
    return s.Wrap("CreateSubscription");
  sub->id_ = resp.id;
  sub->revised_interval_ms_ = resp.interval;
  sub->revised_keep_alive_ = resp.keep_alive;
  sub->publisher_ = std::thread([raw = sub.get()] { raw->PublishLoop(); });
  return sub;
}

Subscription::~Subscription() {
  stop_ = true;
  DeleteSubscriptionsRequest req;
  req.header = session_.Header();
  req.id = id_;
  HeaderOnlyResponse resp;
  // Deleting the subscription also ends the outstanding Publish on the server's side.
  (void)session_.Call(encoding_id::kDeleteSubscriptionsRequest, req, encoding_id::kDeleteSubscriptionsResponse, resp);
  if (publisher_.joinable()) publisher_.join();
}

Result<std::vector<MonitoredItemResult>> Subscription::Monitor(const std::vector<MonitoredItem>& items) {
  CreateMonitoredItemsRequest req;
  req.header = session_.Header();
  req.subscription_id = id_;
  req.items = &items;
  CreateMonitoredItemsResponse resp;
  if (Status s = session_.Call(encoding_id::kCreateMonitoredItemsRequest, req, encoding_id::kCreateMonitoredItemsResponse,
                               resp);
      !s.ok())
    return s.Wrap("CreateMonitoredItems");
  if (resp.results.size() != items.size()) return Status::Error("CreateMonitoredItems: BadUnknownResponse");
  return resp.results;
}

Result<std::vector<StatusCode>> Subscription::Modify(const std::vector<std::pair<uint32_t, MonitoredItem>>& items) {
  ModifyMonitoredItemsRequest req;
  req.header = session_.Header();
  req.subscription_id = id_;
  req.items = &items;
  ModifyMonitoredItemsResponse resp;
  if (Status s = session_.Call(encoding_id::kModifyMonitoredItemsRequest, req, encoding_id::kModifyMonitoredItemsResponse,
                               resp);
      !s.ok())
    return s.Wrap("ModifyMonitoredItems");
  if (resp.results.size() != items.size()) return Status::Error("ModifyMonitoredItems: BadUnknownResponse");
  return resp.results;
}

void Subscription::Report(const Status& s) {
  if (options_.on_error) options_.on_error(s);
}

void Subscription::PublishLoop() {
  // A Publish may wait at the server for a whole keep-alive period before it answers.
  const auto wait = std::chrono::milliseconds(static_cast<int64_t>(
                        revised_interval_ms_ * std::max<uint32_t>(revised_keep_alive_, 1) * 2)) +
                    std::chrono::seconds(10);
  while (!stop_) {
    PublishRequest req;
    req.header = session_.Header();
    req.header.timeout_hint_ms = static_cast<uint32_t>(wait.count());
    req.subscription_id = id_;
    {
      std::lock_guard lock(ack_mu_);
      req.acknowledgements.swap(to_acknowledge_);
    }
    PublishResponse resp;
    Status s = session_.Call(encoding_id::kPublishRequest, req, encoding_id::kPublishResponse, resp, wait);
    if (stop_) return;
    if (!s.ok()) {
      {
        // The acknowledgements did not arrive; send them again with the next request.
        std::lock_guard lock(ack_mu_);
        to_acknowledge_.insert(to_acknowledge_.end(), req.acknowledgements.begin(), req.acknowledgements.end());
      }
      Report(s.Wrap("Publish"));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (resp.notifications.empty()) continue;  // keep-alive
    {
      std::lock_guard lock(ack_mu_);
      to_acknowledge_.push_back(resp.sequence_number);
    }
    for (const ExtensionObject& n : resp.notifications) {
      if (!(n.type_id == NodeId::Numeric(0, encoding_id::kDataChangeNotification))) continue;
      Decoder d(n.body);
      size_t count = 0;
      if (!d.ArrayLength(count, 2)) {
        Report(d.status().Wrap("DataChangeNotification"));
        continue;
      }
      for (size_t i = 0; i < count; ++i) {
        DataChange change;
        if (!d.UInt32(change.client_handle) || !d.DataValue(change.value)) {
          Report(d.status().Wrap("DataChangeNotification"));
          break;
        }
        if (queue_.TryPush(std::move(change))) {
          ++delivered_;
        } else {
          ++dropped_;
          Report(Status::Error("data change dropped: the queue is full"));
        }
      }
    }
  }
}

}  // namespace varnu::ua
