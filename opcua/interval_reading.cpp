#include "opcua/interval_reading.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base/ascii.h"
#include "common/base/quote.h"
#include "common/cron/scheduler.h"
#include "common/log/logger.h"
#include "common/log/setup.h"
#include "opcua/bounded_queue.h"
#include "opcua/connect.h"
#include "opcua/metrics.h"
#include "opcua/readings.h"
#include "ua/node_id.h"

namespace varnu::opcua {
namespace {

using log::Log;
using payload::Data;
using Clock = std::chrono::steady_clock;

constexpr size_t kPendingMessages = 64;
// And what they may hold: two messages of the largest size a buffer takes. Ticks of large
// arrays while the buffer hangs would otherwise hold 64 such messages (4 GiB).
constexpr size_t kPendingBytes = size_t{128} << 20;
constexpr int kRetryAttempts = 5;
constexpr auto kReconnectSpacing = std::chrono::seconds(15);
constexpr auto kFlushLimit = std::chrono::seconds(10);
constexpr auto kCloseDeadline = std::chrono::seconds(5);
constexpr double kMaxAgeMs = 1000;

// Sleeps for `d` unless `stop` is requested first; false when it was.
bool SleepUnlessStopped(const std::stop_token& stop, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds: the wait ends at the time-out or at the stop request.
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

class Reader {
 public:
  Reader(std::stop_token stop, ReadList list, std::shared_ptr<const OpcuaConfig> config, const SendToServices& send)
      : stop_(std::move(stop)), list_(std::move(list)), config_(std::move(config)), send_(send) {}

  void Run(sys::Notification& ready);

 private:
  Result<std::vector<Data>> Read(ua::Client& client);
  // Whether a restart can mend what this read missed; under client_mu_.
  bool RestartMends(const std::vector<size_t>& missed);
  Result<std::vector<Data>> RetryReadAfterRepair(ua::Client& client);
  std::vector<Data> ReadStep();
  void ReadJob();
  void SendPending();
  void StopSequence(cron::Scheduler& scheduler, std::thread& sender, sys::Notification& sender_done);

  const std::stop_token stop_;
  const ReadList list_;
  const std::shared_ptr<const OpcuaConfig> config_;
  const SendToServices& send_;
  // Requested when the flush at the stop runs out of time: the sender stops retrying.
  std::stop_source give_up_;
  BoundedQueue<DataMessage> pending_{kPendingMessages, kPendingBytes, [](const DataMessage& d) {
                                       return d.message.type().capacity() + d.message.msg().capacity();
                                     }};

  std::mutex client_mu_;  // the whole read step, every reconnect, the final close
  std::unique_ptr<Connection> connection_;
  int failures_ = 0;
  std::optional<Clock::time_point> last_reconnect_;
  // By place in the read list: read good since the start; named as never read good.
  std::vector<bool> read_good_ = std::vector<bool>(list_.items.size(), false);
  std::vector<bool> named_ = std::vector<bool>(list_.items.size(), false);
};

Result<std::vector<Data>> Reader::Read(ua::Client& client) {
  auto results = client.Read(list_.items, kMaxAgeMs, ua::TimestampsToReturn::kBoth);
  if (!results.ok()) return results.status().Wrap("read request failed");
  const OpcuaOptions& o = config_->OpcuaOption;
  ReadOutcome outcome = ReadingsFromResults(list_, *results, o.Nodes, NowUnixMillis());
  if (o.BrowseEnabled && o.FailOnNull && RestartMends(outcome.missed)) {
    Log().Warnf("[Warn] Missing node/value detected during interval read, shutting down service for restart");
    log::ExitProcess(1);
  }
  return std::move(outcome.readings);
}

// A restart browses again, which mends a node that read good and is gone now (the PLC's
// program changed). A node missed since the start is there but unreadable (no access, no
// value yet): a restart would find it as it was and end again, every cycle, with no reading
// ever; it is named once and the others are read.
bool Reader::RestartMends(const std::vector<size_t>& missed) {
  std::vector<bool> missed_now(list_.items.size(), false);
  bool mends = false;
  for (size_t i : missed) {
    missed_now[i] = true;
    if (read_good_[i]) {
      mends = true;
    } else if (!named_[i]) {
      named_[i] = true;
      Log().Warnf("[Warn] Node {} has not read good since the start; not restarting for it (a restart would not "
                  "change that), reading the others",
                  list_.ids[i]);
    }
  }
  for (size_t i = 0; i < missed_now.size(); ++i)
    if (!missed_now[i]) read_good_[i] = true;
  return mends;
}

Result<std::vector<Data>> Reader::RetryReadAfterRepair(ua::Client& client) {
  Status last = Status::Error("no read attempted");
  for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    if (stop_.stop_requested()) return Status::Error("context canceled");
    if (!SleepUnlessStopped(stop_, RetryDelay(attempt))) return Status::Error("context canceled");
    auto readings = Read(client);
    if (readings.ok()) {
      Log().Debugf("[Debug] OPC UA read recovered after {} retries", attempt);
      return readings;
    }
    last = readings.status();
    if (!IsRecoverableSessionErr(last)) break;
  }
  return last;
}

std::vector<Data> Reader::ReadStep() {
  std::lock_guard lock(client_mu_);
  auto readings = Read(connection_->client());
  if (readings.ok()) {
    failures_ = 0;
    return std::move(readings).value();
  }
  Log().Warnf("[Warn] OPC UA read failed: {}", readings.status().message());
  if (!IsRecoverableSessionErr(readings.status()) || stop_.stop_requested()) {
    failures_ = 0;
    return {};
  }
  readings = RetryReadAfterRepair(connection_->client());
  if (readings.ok()) {
    failures_ = 0;
    return std::move(readings).value();
  }
  Log().Warnf("[Warn] OPC UA read still failing after session repair: {}", readings.status().message());
  ++failures_;
  if (last_reconnect_ && Clock::now() - *last_reconnect_ < kReconnectSpacing) {
    Log().Warnf("[Warn] Skipping reconnect because the last reconnect was less than 15s ago.");
    return {};
  }
  Log().Warnf("[Warn] Session/channel issue detected (count={}). Reconnecting OPC UA client and retrying read.",
              failures_);
  auto fresh = ConnectOpcua(*config_);
  last_reconnect_ = Clock::now();
  if (!fresh.ok()) {
    Log().Warnf("[Warn] Reconnect failed, keeping the old client until the next attempt: {}",
                fresh.status().message());
    return {};
  }
  (void)connection_->Close(kCloseDeadline);
  connection_ = std::move(fresh).value();
  readings = Read(connection_->client());
  if (readings.ok()) {
    failures_ = 0;
    return std::move(readings).value();
  }
  Log().Warnf("[Warn] OPC UA read still failing after reconnect: {}", readings.status().message());
  ++failures_;
  return {};
}

void Reader::ReadJob() {
  std::vector<Data> readings = ReadStep();
  if (readings.empty()) return;
  Log().Debugf("[Debug] interval reading size: {}", readings.size());
  Metrics().Made(Metrics().readings_read, readings.size(), NowUnixMillis());
  // Normally one message; several only when a tick's readings exceed what a buffer takes.
  for (DataMessage& d : DataMessages(config_->Service_ID, readings)) {
    const size_t count = d.readings;
    if (!pending_.TryPush(std::move(d))) {
      Metrics().readings_dropped += static_cast<int64_t>(count);
      Log().Warnf("[Warn] Send queue full ({} pending), dropping this reading", pending_.size());
    }
  }
}

void Reader::SendPending() {
  // A message the buffer cannot take yet is tried again while the ticks queue up behind
  // it; after the stop, for as long as the flush may take (a buffer restarting meanwhile
  // takes them), then what is left is given up.
  while (std::optional<DataMessage> d = pending_.Pop())
    (send_(d->message, give_up_.get_token()) ? Metrics().readings_sent : Metrics().readings_dropped) +=
        static_cast<int64_t>(d->readings);
}

void Reader::Run(sys::Notification& ready) {
  connection_ = ConnectToOPCUA(*config_);

  sys::Notification sender_done;
  std::thread sender([this, &sender_done] {
    SendPending();
    sender_done.Notify();
  });

  const std::string& cycle = config_->OpcuaOption.ReadCycle;
  cron::Scheduler scheduler;
  auto schedule = cron::ParseSchedule(cycle);
  if (!schedule.ok()) {
    Log().Errorf("failed to add cron func: {}", schedule.status().message());
    ready.Notify();
    pending_.Close();
    give_up_.request_stop();
    sender.join();
    std::lock_guard lock(client_mu_);
    (void)connection_->Close(kCloseDeadline);
    return;
  }
  scheduler.Add(std::move(schedule).value(),
                cron::SkipIfStillRunning([this] { ReadJob(); },
                                         [&cycle] {
                                           Log().Warnf("[Warn] Read cycle {} still running, tick skipped", Quote(cycle));
                                         }));
  Log().Infof("[Info] Start Cronjob with Interval: {}", cycle);
  scheduler.Start();
  ready.Notify();

  while (SleepUnlessStopped(stop_, std::chrono::hours(1))) {
  }
  StopSequence(scheduler, sender, sender_done);
}

void Reader::StopSequence(cron::Scheduler& scheduler, std::thread& sender, sys::Notification& sender_done) {
  Log().Infof("[Info] stopping cron for interval: {}", config_->OpcuaOption.ReadCycle);
  scheduler.Stop();
  pending_.Close();
  if (!sender_done.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kFlushLimit))) {
    Log().Warnf("[Warn] Timed out flushing pending readings on shutdown");
    // What is still queued is lost; the send under way gives up at its next try.
    give_up_.request_stop();
    pending_.Clear();
  }
  sender.join();
  std::lock_guard lock(client_mu_);
  if (Status s = connection_->Close(kCloseDeadline); !s.ok())
    Log().Warnf("OPC UA client close error: {}", s.message());
}

}  // namespace

bool IsRecoverableSessionErr(const Status& error) {
  if (error.ok()) return false;
  const std::string text = AsciiLower(error.message());
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "eof") == 0) return true;
  for (const char* marker :
       {"badtimeout", "badsessionnotactivated", "session not activated", "badsessionidinvalid", "badsessionclosed",
        "invalid channel", "badsecurechannelclosed", "badsecurechanneltokenunknown", "secure channel",
        "badservernotconnected", "not connected to the server", "unexpected eof", "eof:"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

std::chrono::milliseconds RetryDelay(int attempt) {
  if (attempt <= 1) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min(50 << (attempt - 2), 400));
}

ReadList GetValueIds(const Session& session) {
  ReadList list;
  for (const NodeMapping& m : session) {
    auto id = ua::ParseNodeId(m.NodeID);
    if (!id.ok()) {
      Log().Errorf("Error parsing NodeId: {}", id.status().message());
      continue;
    }
    list.ids.push_back(ua::ToString(*id));
    list.items.push_back(ua::ReadValueId::Of(std::move(id).value()));
  }
  if (list.items.empty()) Log().Warnf("[Warn] No valid Node IDs to read");
  return list;
}

ReadOutcome ReadingsFromResults(const ReadList& list, const std::vector<ua::DataValue>& results,
                                const std::map<std::string, NodeMapping>& nodes, int64_t now) {
  ReadOutcome out;
  out.readings.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    if (i >= list.ids.size()) {
      Log().Debugf("[Debug] Read response contains more results ({}) than requested nodes ({})", results.size(),
                   list.ids.size());
      break;
    }
    const std::string& id = list.ids[i];
    const ua::DataValue& r = results[i];
    const ua::StatusCode status = r.status.value_or(ua::StatusCode());
    if (!status.IsGood()) {
      Log().Debugf("[Debug] Node {} returned status {}", id, status.ToString());
      out.missed.push_back(i);
      continue;
    }
    if (!r.value || r.value->IsNull()) {
      Log().Debugf("[Debug] Node or Value is nil for node {}", id);
      out.missed.push_back(i);
      continue;
    }
    std::string key;
    const NodeMapping* mapping = FindNodeMapping(nodes, id, &key);
    if (mapping == nullptr) {
      Log().Debugf("[Debug] Node {} not in config, skipping", id);
      continue;
    }
    auto value = ReadingValue(*r.value);
    if (!value.ok()) {
      Log().Debugf("[Debug] Node {} has a value that cannot be forwarded, skipping: {}", id, value.status().message());
      continue;
    }
    out.readings.push_back(Data{key, std::move(value).value(), mapping->MongoID, now, mapping->Path, {}});
  }
  return out;
}

void ReadOPCUA(std::stop_token stop, const Session& session, std::shared_ptr<const OpcuaConfig> config,
               const SendToServices& send, sys::Notification& ready) {
  Reader reader(std::move(stop), GetValueIds(session), std::move(config), send);
  reader.Run(ready);
}

}  // namespace varnu::opcua
