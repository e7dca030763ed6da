#include "ua/publisher.h"

#include <algorithm>

#include "ua/client.h"
#include "ua/subscription.h"

namespace varnu::ua {
namespace {

using Acknowledgements = std::vector<std::pair<uint32_t, uint32_t>>;

// Republish at most this many missing messages at once; a longer gap is reported lost.
constexpr uint32_t kMaxRepublish = 256;

// Sequence numbers run from 1 to 2^32-1 and then start at 1 again (0 is never used): after
// years of fast publishing, or at once from a server that starts high. Compared as points
// on that circle, a number less than half of it ahead is later.
constexpr uint64_t kSequenceCycle = 0xFFFFFFFFull;
uint64_t StepsAhead(uint32_t from, uint32_t to) { return (uint64_t{to} + kSequenceCycle - from) % kSequenceCycle; }
bool IsLater(uint32_t candidate, uint32_t than) {
  const uint64_t steps = StepsAhead(than, candidate);
  return steps != 0 && steps < kSequenceCycle / 2;
}
// How many notification messages between `last` (the last one seen, 0: none yet) and
// `sequence` never arrived. A keep-alive carries the number the next message will have;
// either way, numbers between the last one seen and this one were sent and never reached us.
uint64_t Missed(uint32_t last, uint32_t sequence) {
  if (last == 0 || sequence == 0 || !IsLater(sequence, last)) return 0;
  return StepsAhead(last, sequence) - 1;
}
uint32_t Advance(uint32_t sequence, uint64_t steps) {
  return static_cast<uint32_t>((uint64_t{sequence} - 1 + steps) % kSequenceCycle + 1);
}

struct PublishRequest {
  RequestHeader header;
  Acknowledgements acknowledgements;
  void Encode(Encoder& e) const {
    header.Encode(e);
    e.Int32(static_cast<int32_t>(acknowledgements.size()));
    for (const auto& [sub, seq] : acknowledgements) {
      e.UInt32(sub);
      e.UInt32(seq);
    }
  }
};

// NotificationMessage: sequence number, publish time, notification data.
bool DecodeNotificationMessage(Decoder& d, uint32_t& sequence, std::vector<ExtensionObject>& notifications) {
  DateTime publish_time;
  if (!d.UInt32(sequence) || !d.DateTime(publish_time)) return false;
  size_t n = 0;
  if (!d.ArrayLength(n, 3, sizeof(ExtensionObject))) return false;
  notifications.resize(n);
  for (ExtensionObject& x : notifications)
    if (!d.ExtensionObject(x)) return false;
  return true;
}

struct PublishResponse {
  ResponseHeader header;
  uint32_t subscription_id = 0;
  uint32_t sequence_number = 0;
  bool more_notifications = false;
  std::vector<ExtensionObject> notifications;
  bool Decode(Decoder& d) {
    if (!header.Decode(d) || !d.UInt32(subscription_id)) return false;
    size_t available = 0;
    if (!d.ArrayLength(available, 4)) return false;
    for (size_t i = 0; i < available; ++i) {
      uint32_t seq = 0;
      if (!d.UInt32(seq)) return false;
    }
    if (!d.Boolean(more_notifications)) return false;
    // Per-acknowledgement results and diagnostics are not needed.
    return DecodeNotificationMessage(d, sequence_number, notifications);
  }
};

struct RepublishRequest {
  RequestHeader header;
  uint32_t subscription_id = 0, sequence = 0;
  void Encode(Encoder& e) const {
    header.Encode(e);
    e.UInt32(subscription_id);
    e.UInt32(sequence);
  }
};

struct RepublishResponse {
  ResponseHeader header;
  uint32_t sequence_number = 0;
  std::vector<ExtensionObject> notifications;
  bool Decode(Decoder& d) { return header.Decode(d) && DecodeNotificationMessage(d, sequence_number, notifications); }
};

struct TransferSubscriptionsRequest {
  RequestHeader header;
  std::vector<uint32_t> ids;
  void Encode(Encoder& e) const {
    header.Encode(e);
    e.Int32(static_cast<int32_t>(ids.size()));
    for (uint32_t id : ids) e.UInt32(id);
    e.Boolean(true);  // send initial values: the caller learns the current state at once
  }
};

struct TransferSubscriptionsResponse {
  ResponseHeader header;
  std::vector<StatusCode> results;
  bool Decode(Decoder& d) {
    if (!header.Decode(d)) return false;
    size_t n = 0;
    if (!d.ArrayLength(n, 8, sizeof(StatusCode))) return false;  // status, empty list of sequence numbers
    results.resize(n);
    for (StatusCode& s : results) {
      size_t available = 0;
      if (!d.StatusCode(s) || !d.ArrayLength(available, 4)) return false;
      for (size_t i = 0; i < available; ++i) {
        uint32_t seq = 0;
        if (!d.UInt32(seq)) return false;
      }
    }
    return true;
  }
};

}  // namespace

void Publisher::Add(Subscription* sub) { subs_.push_back(sub); }

void Publisher::Remove(Subscription* sub) {
  subs_.erase(std::remove(subs_.begin(), subs_.end(), sub), subs_.end());
  std::lock_guard lock(mu_);
  const uint32_t id = sub->id();
  std::erase_if(acknowledgements_, [&](const auto& a) { return a.first == id; });
}

Subscription* Publisher::Find(uint32_t id) const {
  for (Subscription* s : subs_)
    if (s->id() == id) return s;
  return nullptr;
}

void Publisher::ReportAll(const Status& s) {
  for (Subscription* sub : subs_) sub->Report(s);
}

std::chrono::milliseconds Publisher::KeepAliveWindow() const {
  // A Publish may wait at the server for a whole keep-alive period before it answers.
  double longest = 0;
  for (const Subscription* s : subs_)
    longest = std::max(longest, s->revised_interval_ms_.load() * std::max<uint32_t>(s->revised_keep_alive_.load(), 1));
  return std::chrono::milliseconds(static_cast<int64_t>(longest * 2)) + client_.options().request_timeout;
}

void Publisher::OnCompleted(uint64_t ticket, Status status, std::string body, StatusCode fault) {
  // Most answers are handled here, on the channel's reader, and the next Publish goes out
  // from here too: waking the worker for each of them cost more than the answer's work.
  // The reader never waits for the subscriptions: whoever holds them may be waiting for an
  // answer only the reader can receive. Answers the reader cannot take go to the worker,
  // and once one went there every later one follows it, so they keep their order.
  std::unique_lock subs(subs_mu_, std::try_to_lock);
  bool here = false;
  {
    std::lock_guard lock(mu_);
    auto it = outstanding_.find(ticket);
    if (it == outstanding_.end()) return;  // of a connection given up
    if (!status.ok()) {
      // They may not have arrived: send them again with the next request.
      acknowledgements_.insert(acknowledgements_.end(), it->second.acknowledgements.begin(),
                               it->second.acknowledgements.end());
    }
    outstanding_.erase(it);
    here = subs.owns_lock() && status.ok() && completed_.empty();
    if (!here) completed_.push_back({ticket, std::move(status), std::move(body), fault});
  }
  if (here && HandleOnArrival(body)) {
    SendPublishes();
    if (!AnyToRecreate()) return;
  } else if (here) {
    std::lock_guard lock(mu_);
    completed_.push_back({ticket, std::move(status), std::move(body), fault});
  }
  if (subs.owns_lock()) subs.unlock();
  client_.Wake();
}

bool Publisher::AnyToRecreate() const {
  return std::any_of(subs_.begin(), subs_.end(), [](const Subscription* s) { return s->recreate_; });
}

bool Publisher::HandleOnArrival(const std::string& body) {
  if (AnyToRecreate()) return false;
  PublishResponse resp;
  Decoder d(body);
  if (!resp.Decode(d) || resp.header.service_result.IsBad()) return false;
  // Asking again for what went missing is a call whose answer the reader itself receives.
  if (const Subscription* sub = Find(resp.subscription_id); sub != nullptr && Missed(sub->last_sequence_, resp.sequence_number) > 0)
    return false;
  {
    std::lock_guard lock(mu_);
    last_response_ = std::chrono::steady_clock::now();
  }
  Dispatch(resp.subscription_id, resp.sequence_number, resp.notifications, resp.more_notifications);
  return true;
}

std::chrono::milliseconds Publisher::Step() {
  // The subscriptions first: the reader handles an answer itself only while nothing waits
  // here, and what waits here is taken under them.
  std::lock_guard subs(subs_mu_);
  std::deque<Completed> done;
  {
    std::lock_guard lock(mu_);
    done.swap(completed_);
  }
  for (Completed& c : done) Handle(c);
  for (Subscription* sub : subs_) {
    if (!sub->recreate_) continue;
    if (Status s = Recreate(*sub); !s.ok()) sub->Report(s.Wrap("recreating the subscription"));
  }
  SendPublishes();

  std::lock_guard lock(mu_);
  if (subs_.empty() || outstanding_.empty()) return std::chrono::seconds(1);
  const auto window = KeepAliveWindow();
  const auto silent = std::chrono::steady_clock::now() - last_response_;
  if (silent > window) {
    const Status lost = Status::Error("BadTimeout: no Publish response or keep-alive from the server for " +
                                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()) +
                                      " ms");
    last_response_ = std::chrono::steady_clock::now();
    ReportAll(lost);
    client_.MarkLost(lost);
  }
  return std::chrono::seconds(1);
}

void Publisher::SendPublishes() {
  if (subs_.empty()) return;
  const size_t limit = client_.options().max_outstanding_publish;
  size_t target = std::min(std::max<size_t>(2, subs_.size() + 1), std::max<size_t>(limit, 1));
  const auto window = KeepAliveWindow();
  for (;;) {
    PublishRequest req;
    uint64_t ticket = 0;
    {
      std::lock_guard lock(mu_);
      if (cap_ != 0) target = std::min(target, cap_);
      if (outstanding_.size() >= target) return;
      if (outstanding_.empty()) last_response_ = std::chrono::steady_clock::now();
      ticket = ++next_ticket_;
      req.acknowledgements.swap(acknowledgements_);
      outstanding_[ticket].acknowledgements = req.acknowledgements;
    }
    auto channel = client_.Channel(&req.header, window);
    Status failed;
    if (channel.ok()) {
      std::string body;
      Encoder e(body);
      req.Encode(e);
      auto started = (*channel)->Start(encoding_id::kPublishRequest, body, encoding_id::kPublishResponse,
                                       [this, ticket](Status s, std::string b, StatusCode fault) {
                                         OnCompleted(ticket, std::move(s), std::move(b), fault);
                                       });
      if (!started.ok()) failed = started.status();
    } else {
      failed = channel.status();
    }
    if (!failed.ok()) {
      std::lock_guard lock(mu_);
      if (outstanding_.erase(ticket) != 0)
        acknowledgements_.insert(acknowledgements_.end(), req.acknowledgements.begin(), req.acknowledgements.end());
      return;  // not connected: the recovery will call again
    }
  }
}

void Publisher::Handle(Completed& done) {
  if (!done.status.ok()) {
    if (IsSessionLost(done.fault)) {
      client_.MarkLost(done.status.Wrap("Publish"));
      return;
    }
    // A broken connection is the recovery's business; anything else is worth hearing of.
    if (client_.state() == ConnectionState::kConnected) ReportAll(done.status.Wrap("Publish"));
    return;
  }
  PublishResponse resp;
  Decoder d(done.body);
  if (!resp.Decode(d)) {
    ReportAll(d.status().Wrap("Publish"));
    return;
  }
  const StatusCode result = resp.header.service_result;
  if (result.IsBad()) {
    if (result == StatusCode::kBadTooManyPublishRequests) {
      std::lock_guard lock(mu_);
      cap_ = std::max<size_t>(1, outstanding_.size());
    } else if (result == StatusCode::kBadNoSubscription) {
      // The server has none of ours (they expired while we were away): create them again.
      for (Subscription* s : subs_) s->recreate_ = true;
    } else if (IsSessionLost(result)) {
      client_.MarkLost(Status::Error("Publish: " + result.ToString()));
    } else if (result != StatusCode::kBadTimeout) {
      ReportAll(Status::Error("Publish: " + result.ToString()));
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    last_response_ = std::chrono::steady_clock::now();
  }
  Dispatch(resp.subscription_id, resp.sequence_number, resp.notifications, resp.more_notifications);
}

void Publisher::Dispatch(uint32_t subscription_id, uint32_t sequence, const std::vector<ExtensionObject>& notifications,
                         bool more) {
  Subscription* sub = Find(subscription_id);
  if (sub == nullptr) return;  // deleted meanwhile
  if (const uint64_t missing = Missed(sub->last_sequence_, sequence); missing > 0)
    Republish(*sub, Advance(sub->last_sequence_, 1), missing);
  if (!notifications.empty()) Deliver(*sub, sequence, notifications);
  if (!more) sub->Published();
}

void Publisher::Republish(Subscription& sub, uint32_t first, uint64_t count) {
  if (count > kMaxRepublish) {
    sub.Report(Status::Error("BadMessageNotAvailable: notifications " + std::to_string(first) + " to " +
                             std::to_string(Advance(first, count - kMaxRepublish - 1)) + " are lost"));
    first = Advance(first, count - kMaxRepublish);
    count = kMaxRepublish;
  }
  for (uint32_t seq = first; count > 0; --count, seq = Advance(seq, 1)) {
    RepublishRequest req;
    req.subscription_id = sub.id();
    req.sequence = seq;
    RepublishResponse resp;
    Status s = client_.Call(encoding_id::kRepublishRequest, req, encoding_id::kRepublishResponse, resp);
    if (!s.ok()) {
      sub.Report(s.Wrap("Republish of notification " + std::to_string(seq)));
      if (!(resp.header.service_result == StatusCode::kBadMessageNotAvailable)) return;  // the connection, not the message
      continue;
    }
    ++sub.republished_;
    Deliver(sub, seq, resp.notifications);
  }
}

void Publisher::Deliver(Subscription& sub, uint32_t sequence, const std::vector<ExtensionObject>& notifications) {
  if (sub.last_sequence_ == 0 || IsLater(sequence, sub.last_sequence_)) sub.last_sequence_ = sequence;
  {
    std::lock_guard lock(mu_);
    acknowledgements_.emplace_back(sub.id(), sequence);
  }
  for (const ExtensionObject& n : notifications) {
    if (n.type_id == NodeId::Numeric(0, encoding_id::kStatusChangeNotification)) {
      Decoder d(n.body);
      StatusCode status;
      if (!d.StatusCode(status)) continue;
      sub.Report(Status::Error("the server changed the subscription's status to " + status.ToString()));
      if (status.IsBad()) sub.recreate_ = true;  // it ended there (its lifetime ran out)
      continue;
    }
    if (!(n.type_id == NodeId::Numeric(0, encoding_id::kDataChangeNotification))) continue;
    Decoder d(n.body);
    size_t count = 0;
    if (!d.ArrayLength(count, 2)) {
      sub.Report(d.status().Wrap("DataChangeNotification"));
      continue;
    }
    // Handed over in runs under one lock each: the consumer wakes once per run instead of
    // once per change, and a huge message never holds more than one run decoded.
    constexpr size_t kRun = 1024;
    std::vector<DataChange> run;
    run.reserve(std::min(count, kRun));
    const auto hand_over = [&] {
      sub.delivered_ += sub.queue_.TryPushSome(run);
      for (size_t k = 0; k < run.size(); ++k) {
        ++sub.dropped_;
        sub.Report(Status::Error("data change dropped: the queue is full"));
      }
      run.clear();
    };
    for (size_t i = 0; i < count; ++i) {
      DataChange& change = run.emplace_back();
      if (!d.UInt32(change.client_handle) || !d.DataValue(change.value)) {
        run.pop_back();
        sub.Report(d.status().Wrap("DataChangeNotification"));
        break;
      }
      if (run.size() == kRun) hand_over();
    }
    hand_over();
  }
}

Status Publisher::Recreate(Subscription& sub) {
  const uint32_t old_id = sub.id();
  if (sub.recreate_ && old_id != 0) {
    // Best effort: where the server still has it, it would go on publishing beside the new one.
    DeleteSubscriptionsRequest del;
    del.id = old_id;
    HeaderOnlyResponse resp;
    (void)client_.Call(encoding_id::kDeleteSubscriptionsRequest, del, encoding_id::kDeleteSubscriptionsResponse, resp);
  }
  {
    std::lock_guard lock(mu_);
    std::erase_if(acknowledgements_, [&](const auto& a) { return a.first == old_id; });
  }
  if (Status s = sub.CreateOnServer(); !s.ok()) return s;
  sub.recreate_ = false;
  sub.last_sequence_ = 0;
  std::vector<MonitoredItem> items;
  for (const auto& [handle, item] : sub.items_) items.push_back(item.parameters);
  if (items.empty()) return Status::Ok();
  std::vector<MonitoredItemResult> results;
  if (Status s = sub.CreateItems(items, &results); !s.ok()) {
    sub.recreate_ = true;  // try the whole again later
    return s;
  }
  for (size_t i = 0; i < results.size(); ++i)
    if (results[i].status.IsBad())
      sub.Report(Status::Error("monitored item " + std::to_string(items[i].client_handle) +
                               " could not be created again: " + results[i].status.ToString()));
  return Status::Ok();
}

void Publisher::ConnectionLost() {
  std::lock_guard lock(mu_);
  for (auto& [ticket, o] : outstanding_)
    acknowledgements_.insert(acknowledgements_.end(), o.acknowledgements.begin(), o.acknowledgements.end());
  outstanding_.clear();
  completed_.clear();
}

Status Publisher::Restore(bool new_session) {
  std::lock_guard subs(subs_mu_);
  {
    std::lock_guard lock(mu_);
    last_response_ = std::chrono::steady_clock::now();
  }
  if (!new_session || subs_.empty()) return Status::Ok();
  TransferSubscriptionsRequest req;
  for (const Subscription* s : subs_) req.ids.push_back(s->id());
  TransferSubscriptionsResponse resp;
  Status s = client_.Call(encoding_id::kTransferSubscriptionsRequest, req, encoding_id::kTransferSubscriptionsResponse, resp);
  const bool answered = s.ok() && resp.results.size() == subs_.size();
  for (size_t i = 0; i < subs_.size(); ++i) {
    if (answered && resp.results[i].IsGood()) continue;
    // Changes from while it was away are lost with it.
    subs_[i]->Report(Status::Error("subscription " + std::to_string(subs_[i]->id()) + " could not be transferred (" +
                                   (answered ? resp.results[i].ToString() : s.ok() ? "BadUnknownResponse" : s.message()) +
                                   "): creating it again"));
    subs_[i]->recreate_ = false;  // nothing to delete: the server does not have it
    if (Status r = Recreate(*subs_[i]); !r.ok()) return r.Wrap("recreating subscription");
  }
  return Status::Ok();
}

}  // namespace varnu::ua
