/*
 * Serves the buffer's gRPC calls: it takes batches in, hands stored data out and relays messages
 * to connected streams. SendData checks the memory budget, filters if needed and passes the batch
 * to StoreBatch, which tries the memory store before the persistent one; GetDataDb reads them in
 * the same order. For relaying, ConnectToServices registers a RelayQueue under its stream name and
 * SendToOPCUA puts messages into the queues named "opcua". Handlers run concurrently, so streams_
 * is guarded by mu_, while the budget and the counters are shared between calls.
 */
#include "buffer/hub.h"

#include <cstdlib>
#include <ctime>

#include "common/base/grpc_target.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "common/payload/stored_form.h"

namespace varnu::buffer {
namespace {

using log::Log;
using routesgRPC::SendMessage;

// How often a stream's thread looks whether its peer has gone (a synchronous handler
// learns of it no other way), and a relay whether its caller gave up; a message for the
// stream wakes it at once. Every look wakes a thread, which an idle buffer pays for.
constexpr auto kPoll = std::chrono::milliseconds(250);
constexpr int64_t kReportEvery = 60;  // seconds

grpc::Status Unknown(const std::string& message) { return grpc::Status(grpc::StatusCode::UNKNOWN, message); }

// Once per minute at most: counts every event, reports the count when a minute has passed.
bool TakeReportTurn(std::atomic<int64_t>& count, std::atomic<int64_t>& since, int64_t& reported) {
  // If the last report was at second 1000, an event at 1059 is just counted and one at 1060
  // reports. When several threads get there together, the compare-exchange lets one of them
  // through; events the others counted too late for its exchange(0) go into the next report.
  ++count;
  const int64_t now = std::time(nullptr);
  int64_t last = since.load();
  if (now - last < kReportEvery) return false;
  if (!since.compare_exchange_strong(last, now)) return false;
  reported = count.exchange(0);
  return true;
}

}  // namespace

RelayQueue::PutResult RelayQueue::Put(const SendMessage& msg, std::chrono::steady_clock::time_point deadline,
                                      const std::function<bool()>& cancelled) {
  // Put returns only when the message was taken or given up. Nothing signals cv_ when a caller
  // cancels, so the waits are cut to kPoll at most and `cancelled` is asked again after each.
  std::unique_lock lock(mu_);
  // One hand-off at a time: wait for the slot.
  while (slot_ && !closed_) {
    if (cancelled()) return PutResult::kCancelled;
    if (std::chrono::steady_clock::now() >= deadline) return PutResult::kTimeout;
    cv_.wait_for(lock, kPoll);
  }
  if (closed_) return PutResult::kClosed;
  slot_ = msg;
  // The number tells this sender's message from later ones. An empty slot would not do as the sign
  // of success, because another Put may fill the slot again before this thread wakes.
  const uint64_t mine = ++put_seq_;
  cv_.notify_all();
  for (;;) {
    // Tested before the reasons to give up, so a message taken just before the deadline or the
    // close still counts as delivered.
    if (taken_seq_ >= mine) return PutResult::kTaken;
    PutResult give_up;
    if (closed_) give_up = PutResult::kClosed;
    else if (cancelled()) give_up = PutResult::kCancelled;
    else if (std::chrono::steady_clock::now() >= deadline) give_up = PutResult::kTimeout;
    else {
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kPoll, deadline - std::chrono::steady_clock::now()));
      continue;
    }
    // The slot still holds this sender's own message: it was not taken, and no other Put writes to
    // a full slot. Left there, it could be delivered after the caller was told it had failed.
    slot_.reset();  // withdraw the message that nobody took
    cv_.notify_all();
    return give_up;
  }
}

std::optional<SendMessage> RelayQueue::Take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return slot_.has_value() || closed_; }) || !slot_) return std::nullopt;
  std::optional<SendMessage> out = std::move(slot_);
  // A moved-from optional still counts as holding a value, so without the reset the slot would
  // look full.
  slot_.reset();
  taken_seq_ = put_seq_;
  cv_.notify_all();
  return out;
}

// Closing is final. It wakes the senders waiting in Put, which return kClosed without waiting for
// their deadline.
void RelayQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

namespace {
int64_t DropBatchEvery() {
  const char* v = std::getenv("VARNU_FAULT_DROP_BATCH_EVERY");
  // atoll gives 0 for text that is no number, and negative values become 0, which turns dropping
  // off. With 3, StoreBatch acknowledges every third batch without storing it.
  return v ? std::max<int64_t>(0, std::atoll(v)) : 0;
}
}  // namespace

Hub::Hub(const Config& config, Stores stores, std::chrono::milliseconds relay_timeout, size_t decode_budget)
    : config_(config),
      stores_(stores),
      filter_(config),
      relay_timeout_(relay_timeout),
      decode_budget_(decode_budget),
      drop_every_(DropBatchEvery()) {}

grpc::Status Hub::ConnectToServices(grpc::ServerContext* ctx, const routesgRPC::Channel* req,
                                    grpc::ServerWriter<SendMessage>* writer) {
  Log().Infof("Client connected ServiceId: {}", req->serviceid());
  // Shared ownership is needed because SendToOPCUA works on a copy of the list and may still be
  // inside Put when this call removes the queue and returns.
  auto queue = std::make_shared<RelayQueue>();
  {
    std::unique_lock lock(mu_);
    streams_[req->stream()].push_back(queue);
  }
  ++stores_.counters->connectorStreams;
  // Tells the connector its stream is open (and registered) before any message comes.
  ctx->AddInitialMetadata(kStreamOpenKey, req->stream());
  writer->SendInitialMetadata();
  // Has to run on both ways out. Closing comes first, so that waiting senders are freed at once;
  // the stream's entry goes with its last queue, which lets SendToOPCUA see that nobody is
  // connected.
  const auto cleanup = [&] {
    Log().Infof("Client disconnected ServiceId: {})", req->serviceid());
    queue->Close();
    --stores_.counters->connectorStreams;
    std::unique_lock lock(mu_);
    auto it = streams_.find(req->stream());
    if (it != streams_.end()) {
      it->second.remove(queue);
      if (it->second.empty()) streams_.erase(it);
    }
  };
  while (!ctx->IsCancelled()) {
    std::optional<SendMessage> msg = queue->Take(kPoll);
    if (!msg) continue;
    Log().Infof("Received data with Type: {}", msg->type());
    // Take has already reported the message as delivered, so kTaken means that this thread
    // accepted it, not that the peer received it. A message whose write fails is not put back.
    if (!writer->Write(*msg)) {
      Log().Errorf("Failed to send to stream: {}", "the stream is closed");
      cleanup();
      return Unknown("failed to send to stream: the stream is closed");
    }
  }
  cleanup();
  return grpc::Status::OK;
}

grpc::Status Hub::SendData(grpc::ServerContext*, const SendMessage* req, google::protobuf::Empty*) {
  // The message and its stored copy count against the budget too, beside the records.
  payload::BudgetHold hold(&decode_budget_);
  // A message of 10 MB asks for 20 MB before any decoding starts; the limits built from `hold`
  // below then charge the records to the same budget.
  if (!hold.Take(2 * req->msg().size())) return Busy(req->msg().size());
  if (req->type() == "alarm") {
    if (stores_.alarm) stores_.alarm->StoreAlarmInDb(req->msg(), payload::BatchLimits(&hold));
    else Log().Errorf("Cannot store alarm: database not initialized");
    if (hold.refused()) return Busy(req->msg().size());
    return grpc::Status::OK;
  }
  // A batch in the writer's form that the filter would pass whole goes to the store as it
  // came, with its category keys added, without being decoded.
  if (filter_.PassesUnchanged(req->type())) {
    if (std::optional<payload::StoredBatch> stored = payload::StoredForm(req->msg())) {
      return StoreBatch([&](Store& store) { return store.StoreEncoded(stored->yaml, stored->records); });
    }
  }
  auto batch = payload::DecodeBatch<payload::Data>(req->msg(), payload::BatchLimits(&hold));
  if (!batch.ok()) {
    // A decode stopped by the budget is not the sender's mistake, so it is answered as busy and
    // kept out of the refusedDecode count.
    if (hold.refused()) return Busy(req->msg().size());
    if (req->type() == "data") Log().Errorf("Error decoding data for filtering: {}", batch.status().message());
    Log().Errorf("Error decoding data: {}", batch.status().message());
    ++stores_.counters->refusedDecode;
    return Unknown(batch.status().message());
  }
  std::optional<std::vector<payload::Data>> records = filter_.FilterAndPrepare(req->type(), std::move(batch).value());
  // The whitelist left nothing. OK keeps the sender from offering the same batch again.
  if (!records) return grpc::Status::OK;
  return StoreBatch([&](Store& store) { return store.StoreRecords(*records); });
}

grpc::Status Hub::StoreBatch(const std::function<Status(Store&)>& store_in) {
  if (drop_every_ > 0 && ++batches_ % drop_every_ == 0) return grpc::Status::OK;
  // `store_in` may run twice, first on the memory store and, if that one refuses, on the
  // persistent one. It must therefore leave the batch intact, which is why the callers' lambdas do
  // not move from it.
  if (stores_.memory) {
    // Looks at the entries already there, not at the size of the batch: with a limit of 2000 and
    // 1999 entries, a batch of 100 still goes to the memory store. The limit is thus a threshold,
    // not an exact ceiling.
    if (stores_.counters->memEntries.load() < config_.MemoryBuffer) {
      Status s = store_in(*stores_.memory);
      if (s.ok()) return grpc::Status::OK;
      ReportMemDbRejected(s);
    } else {
      ReportMemDbFull();
    }
  }
  Status s = store_in(*stores_.persistent);
  if (!s.ok()) {
    ReportStoreFailed(s);
    ++stores_.counters->refusedStore;
    // Transient for the sender: the batch can be sent again once there is space.
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, s.message());
  }
  if (storeFailing_.load()) ReportStoreWorks();
  return grpc::Status::OK;
}

// A full disk refuses every batch, and senders retry: a line per refusal would be ten a
// second for as long as the disk stays full.
void Hub::ReportStoreFailed(const Status& why) {
  ++storeFailedTotal_;
  stores_.counters->SetStoreFailure(why.message());
  // The exchange lets one thread log the start of an outage at once. Later failures go through the
  // once-a-minute report, while storeFailedTotal_ runs on for the closing message.
  if (!storeFailing_.exchange(true)) {
    storeFailedCount_ = 0;
    storeFailedSince_ = std::time(nullptr);
    Log().Errorf("Error storing batch in the persistent buffer: {}", why.message());
    return;
  }
  int64_t n = 0;
  if (TakeReportTurn(storeFailedCount_, storeFailedSince_, n))
    Log().Errorf("Error storing batch in the persistent buffer: {} batches refused in the last minute, the last with: {}",
                 n, why.message());
}

void Hub::ReportStoreWorks() {
  // Of several batches that succeed together, just one ends the outage and logs it. Clearing the
  // failure lets the health check go on to its network probes again.
  if (!storeFailing_.exchange(false)) return;
  stores_.counters->SetStoreFailure(std::nullopt);
  Log().Infof("The persistent buffer stores again, after refusing {} batches", storeFailedTotal_.exchange(0));
}

grpc::Status Hub::Busy(size_t bytes) {
  ++stores_.counters->refusedBusy;
  int64_t n = 0;
  if (TakeReportTurn(busyCount_, busySince_, n))
    Log().Errorf("Refused {} batches since the last report: decoding them would take more memory than is left ({} bytes, "
                 "the last {} bytes long)",
                 n, std::max<int64_t>(decode_budget_.available(), 0), bytes);
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "the buffer is decoding as much as its memory allows; try again shortly");
}

void Hub::ReportMemDbFull() {
  int64_t n = 0;
  if (TakeReportTurn(memDbFullCount_, memDbFullSince_, n))
    Log().Infof("Memory buffer full, writing to the persistent buffer ({} messages since the last report)", n);
}

void Hub::ReportMemDbRejected(const Status& error) {
  int64_t n = 0;
  if (TakeReportTurn(memDbRejectedCount_, memDbRejectedSince_, n))
    Log().Warnf("Memory buffer rejected a message, using the persistent buffer instead ({} since the last report). Reason: {}",
                n, error.message());
}

grpc::Status Hub::SendToOPCUA(grpc::ServerContext* ctx, const SendMessage* req, SendMessage* resp) {
  std::list<std::shared_ptr<RelayQueue>> targets;
  {
    // The list is copied so that the lock is free during Put, which can block for the whole relay
    // timeout; streams could not connect or leave in the meantime.
    std::shared_lock lock(mu_);
    auto it = streams_.find("opcua");
    if (it != streams_.end()) targets = it->second;
  }
  if (targets.empty()) {
    Log().Errorf("No OPCUA target streams available");
    return Unknown("no OPCUA target streams available");
  }
  int delivered = 0;
  std::optional<grpc::Status> last_error;
  const auto cancelled = [ctx] { return ctx->IsCancelled(); };
  for (const auto& queue : targets) {
    if (!queue) {
      Log().Errorf("Received nil stream for OPCUA");
      continue;
    }
    // Each stream gets the full time anew, so three that do not respond can take three times
    // relay_timeout_.
    const auto deadline = std::chrono::steady_clock::now() + relay_timeout_;
    switch (queue->Put(*req, deadline, cancelled)) {
      case RelayQueue::PutResult::kTaken:
        Log().Debugf("Data sent to OPCUA stream: {}", req->type());
        ++delivered;
        break;
      case RelayQueue::PutResult::kTimeout:
        Log().Errorf("Timeout while sending data to OPCUA stream");
        last_error = Unknown("timeout while sending data to OPCUA stream");
        break;
      case RelayQueue::PutResult::kClosed:
        // The stream ended while we waited: no point in waiting out the limit.
        Log().Errorf("OPCUA stream closed while sending data to it");
        last_error = Unknown("OPCUA stream closed while sending data to it");
        break;
      case RelayQueue::PutResult::kCancelled: {
        Log().Errorf("Context canceled while sending to targetStream");
        // A call past its deadline also shows up as cancelled, so the clock decides which of the
        // two codes the caller gets.
        const bool expired = ctx->deadline() <= std::chrono::system_clock::now();
        last_error = expired ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded")
                             : grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
        break;
      }
    }
  }
  // One delivery makes the call a success, and failures on other streams only reach the log. With
  // none, the last error is the one returned.
  if (delivered > 0) {
    if (last_error)
      Log().Warnf("One or more OPCUA streams failed to receive data: {}", last_error->error_message());
    *resp = *req;
    return grpc::Status::OK;
  }
  if (last_error) return *last_error;
  return Unknown("no valid OPCUA target streams available");
}

grpc::Status Hub::GetDataDb(grpc::ServerContext*, const routesgRPC::Amount* req, SendMessage* resp) {
  const int64_t amount = req->amount();
  Store::Taken taken;
  if (stores_.memory) {
    auto got = stores_.memory->TakeYaml(amount, payload::kMaxPullBytes);
    if (got.ok()) taken = std::move(got).value();
    else Log().Errorf("Error getting data from the memory buffer: {}", got.status().message());
  }
  // The persistent store supplies what is missing: if 500 were asked for and memory gave 200, it
  // is asked for 300, within the bytes left. If the memory store failed, `taken` is still empty
  // and the whole amount is asked for here.
  if (taken.count < amount && taken.yaml.size() < payload::kMaxPullBytes) {
    auto got = stores_.persistent->TakeYaml(amount - taken.count, payload::kMaxPullBytes - taken.yaml.size());
    if (got.ok()) {
      taken.yaml += got->yaml;  // both are block sequences: together, one sequence in order
      taken.count += got->count;
    } else {
      Log().Errorf("Error getting data from the persistent buffer: {}", got.status().message());
    }
  }
  // OK with an unset message is how the caller learns that there is nothing to fetch.
  if (taken.count == 0) return grpc::Status::OK;
  resp->set_type("data");
  resp->set_msg(std::move(taken.yaml));
  return grpc::Status::OK;
}

grpc::Status Hub::GetAlarmDataDb(grpc::ServerContext*, const google::protobuf::Empty*, SendMessage* resp) {
  if (config_.IsCustomerBuffer() || !stores_.alarm) {
    Log().Debugf("Alarm DB not available (customer buffer or not initialized)");
    return grpc::Status::OK;
  }
  auto alarms = stores_.alarm->GetAllAlarms(payload::kMaxPullBytes);
  if (!alarms.ok()) {
    Log().Errorf("Error getting data {}", alarms.status().message());
    // A read error is answered like an empty store, with OK and no message; the log holds the
    // difference.
    return grpc::Status::OK;
  }
  if (alarms->empty()) {
    Log().Debugf("AlarmDb has no data");
    return grpc::Status::OK;
  }
  resp->set_type("alarm");
  resp->set_msg(payload::Encode(*alarms));
  return grpc::Status::OK;
}

}  // namespace varnu::buffer
