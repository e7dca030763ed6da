#include "opcua/monitoring.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/log/logger.h"
#include "common/payload/codec.h"
#include "opcua/bounded_queue.h"
#include "opcua/connect.h"
#include "opcua/metrics.h"
#include "opcua/readings.h"
#include "common/sys/signals.h"
#include "ua/node_id.h"

namespace varnu::opcua {
namespace {

using log::Log;
using payload::Data;
using Clock = std::chrono::steady_clock;

constexpr size_t kChangeQueue = 4096;
constexpr size_t kCollectedQueue = 4096;
// What the values waiting in a session's queues may hold, per stage (the client's change
// queue, the collected readings): with the buffer hung and values that are large arrays,
// counts alone would let a session hold gigabytes.
constexpr size_t kStageBytes = size_t{32} << 20;
constexpr size_t kBatch = 1000;
// What one worker takes at once. A Publish answer of fewer changes wakes one worker (each
// wake-up of a thread costs about as much as converting a few hundred changes); a larger
// one, or several at once, wakes as many workers as it needs.
constexpr size_t kWorkerTake = 512;
constexpr int kMaxWorkers = 64;
constexpr auto kIdle = std::chrono::seconds(5);
constexpr auto kStatisticsPeriod = std::chrono::seconds(10);
constexpr auto kCloseDeadline = std::chrono::seconds(5);
// At a stop, the server's next publishing cycle after its last sample brings the changes it
// still holds; its answer may take this much longer than the cycle, and a cycle with
// nothing to report brings no answer at all.
constexpr auto kPublishedSlack = std::chrono::milliseconds(1000);
// The longest a stop waits for those changes (a publishing interval of minutes is not
// waited out).
constexpr auto kHeldChangesLimit = std::chrono::seconds(15);
// How long the last batches may wait for a buffer at the stop.
constexpr std::chrono::milliseconds kFlushLimit{10000};
// About what one reading takes in the writer's form.
constexpr size_t kWrittenReadingBytes = 160;

// Items are created with these and then modified to the configured parameters.
constexpr double kCreateSampling = 0;
constexpr uint32_t kCreateQueue = 10;

// Readings a worker made of what it took, already in the form they travel in (items of a
// batch, one after the other), and where each ends: the collector gathers them into
// batches as they are, without a record per reading to build, queue and free.
struct WrittenReadings {
  std::string yaml;
  std::vector<size_t> ends;  // ends[i]: where reading i ends in yaml

  size_t count() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  void clear() {
    yaml.clear();
    ends.clear();
  }
};

size_t HeldBytes(const WrittenReadings& w) {
  return sizeof w + w.yaml.capacity() + w.ends.capacity() * sizeof(size_t);
}

}  // namespace

uint32_t MonitorQueueSize(int64_t monitor_interval_ms, double sampling_interval_ms) {
  if (!(sampling_interval_ms > 0) || monitor_interval_ms <= 0) return 1;
  const double q = static_cast<double>(monitor_interval_ms) / sampling_interval_ms;
  if (q < 1) return 1;
  return q >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(q);
}

int MonitorWorkerCount(int64_t configured) {
  if (configured < 1) {
    Log().Warnf("[Warn] monitorworkers is {}, which would convert no change: using 1 worker", configured);
    return 1;
  }
  if (configured > kMaxWorkers) {
    Log().Warnf("[Warn] monitorworkers is {}, more than {}: using {} workers", configured, kMaxWorkers, kMaxWorkers);
    return kMaxWorkers;
  }
  return static_cast<int>(configured);
}

bool IsNumericValue(const ua::DataValue& value) {
  if (!value.value || value.value->is_array || value.value->values.size() != 1) return false;
  switch (value.value->type) {
    case ua::TypeId::kSByte:
    case ua::TypeId::kByte:
    case ua::TypeId::kInt16:
    case ua::TypeId::kUInt16:
    case ua::TypeId::kInt32:
    case ua::TypeId::kUInt32:
    case ua::TypeId::kInt64:
    case ua::TypeId::kUInt64:
    case ua::TypeId::kFloat:
    case ua::TypeId::kDouble:
      return true;
    default:
      return false;
  }
}

namespace {

// DataFromChange into `d`, whose texts keep their room from one change to the next: a
// worker turns thousands of changes a second into readings. False: no reading.
bool FillFromChange(Data& d, const std::string& node_id, const ua::DataValue& change, const NodeMapping* mapping,
                    int64_t now) {
  if (!change.value) return false;
  // A server that lost its source keeps the last value and says so in the status
  // (BadNoCommunication with 42.0): that is not a reading of 42.0 now. As when reading.
  if (const ua::StatusCode status = change.status.value_or(ua::StatusCode()); !status.IsGood()) {
    Log().Debugf("[Debug] Node {} returned status {}", node_id, status.ToString());
    return false;
  }
  if (change.value->IsNull()) {
    Log().Warnf("[Warn] Value is nil for node {}", node_id);
    return false;
  }
  auto value = ReadingValue(*change.value);
  if (!value.ok()) {
    Log().Debugf("[Debug] Node {} has a value that cannot be forwarded, skipping: {}", node_id,
                 value.status().message());
    return false;
  }
  d.NodeId = node_id;
  d.Value = std::move(value).value();
  if (mapping != nullptr) {
    d.MongoId = mapping->MongoID;
    d.Path = mapping->Path;
  } else {
    d.MongoId.clear();
    d.Path.clear();
  }
  d.Category.clear();
  d.Timestamp = now;
  return true;
}

}  // namespace

std::optional<Data> DataFromChange(const std::string& node_id, const ua::DataValue& change, const NodeMapping* mapping,
                                   int64_t now) {
  Data d;
  if (!FillFromChange(d, node_id, change, mapping, now)) return std::nullopt;
  return d;
}

struct MonitoringSession::State {
  Session session;
  std::shared_ptr<const OpcuaConfig> config;
  SendToServices send;
  // Stopped at the end: until then a batch the buffer cannot take is tried again while
  // the changes queue up behind it.
  std::stop_source stop_sending;
  uint64_t dropped_reported = 0;  // the subscription's drops already counted in the metrics
  int workers = 1;

  std::vector<std::string> ids;  // by client handle: the identifier as configured
  // By client handle: the node's entry, looked up once (the node map does not change
  // while the process runs); null when it has none.
  std::vector<const NodeMapping*> mappings;
  std::unique_ptr<Connection> connection;
  ua::DataChangeQueue changes{kChangeQueue, kStageBytes};
  std::unique_ptr<ua::Subscription> subscription;
  std::atomic<uint32_t> subscription_id{0};
  // The longest sampling interval of a monitored item: how long after a change the server
  // may notice it.
  double sampling_ms = 0;
  // Counted in readings.
  BoundedQueue<WrittenReadings> collected{kCollectedQueue, kStageBytes,
                                          [](const WrittenReadings& w) { return HeldBytes(w); },
                                          [](const WrittenReadings& w) { return w.count(); }};

  // Set once, under mu (so the statistics task's wait sees it).
  std::mutex mu;
  std::condition_variable wake;
  std::atomic<bool> stopping{false};

  // The workers' turns to hand on what they converted: the order of their takes.
  std::mutex turn_mu;
  std::condition_variable turn;
  uint64_t next_turn = 0;          // under turn_mu
  bool handing_on_ended = false;   // under turn_mu

  std::thread starter;
  std::thread collector, statistics;
  std::vector<std::thread> worker_threads;

  void Begin(sys::Notification& ready);
  void AwaitHeldChanges(Clock::time_point asked);
  struct Classified {
    std::vector<uint32_t> numeric, other;  // client handles, in session order
  };
  Classified Classify(const std::vector<std::optional<ua::NodeId>>& nodes);
  void Work();
  // Writes the readings of `taken` as batch items.
  WrittenReadings Write(const std::vector<ua::DataChange>& taken, Data& scratch, int64_t now);
  void Collect();
  // Adds `run` to `batch`, flushing each time the batch is full.
  void Gather(WrittenReadings& run, WrittenReadings& batch);
  void Flush(WrittenReadings& batch);
  void Report();
};

void MonitoringSession::State::Begin(sys::Notification& ready) {
  connection = ConnectToOPCUA(*config);
  for (const NodeMapping& m : session) {
    ids.push_back(m.NodeID);
    mappings.push_back(FindNodeMapping(config->OpcuaOption.Nodes, m.NodeID));
  }
  ready.Notify();

  std::vector<std::optional<ua::NodeId>> nodes;
  nodes.reserve(ids.size());
  for (const std::string& id : ids) {
    auto parsed = ua::ParseNodeId(id);
    if (parsed.ok()) {
      nodes.emplace_back(std::move(parsed).value());
    } else {
      // Left out alone: the session's other nodes are still monitored.
      Log().Errorf("Error parsing NodeId: {}", parsed.status().message());
      nodes.emplace_back();
    }
  }
  const Classified classes = Classify(nodes);

  const OpcuaOptions& o = config->OpcuaOption;
  ua::SubscriptionOptions options;
  options.publishing_interval_ms = static_cast<double>(o.MonitorInterval);
  options.lifetime_count = 10000;
  options.keep_alive_count = 50;
  options.max_notifications_per_publish = 4096;
  options.on_error = [this](const Status& s) {
    Log().Errorf("Error in subscription {}: {}", subscription_id.load(), s.message());
  };
  auto created = ua::Subscription::Create(connection->client(), changes, options);
  if (!created.ok()) Log().Fatalf("Error subscribing to nodes: {}", created.status().message());
  subscription = std::move(created).value();
  subscription_id = subscription->id();

  std::vector<ua::MonitoredItem> items;
  for (uint32_t handle = 0; handle < nodes.size(); ++handle) {
    if (!nodes[handle]) continue;
    items.push_back({*nodes[handle], handle, kCreateSampling, kCreateQueue, std::nullopt, false});
  }
  if (!items.empty()) {
    auto results = subscription->Monitor(items);
    if (!results.ok()) Log().Fatalf("Error subscribing to nodes: {}", results.status().message());
    std::vector<bool> accepted(ids.size(), false);
    size_t rejected = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const ua::StatusCode status = (*results)[i].status;
      if (status.IsBad()) {
        ++rejected;
        Log().Warnf("[Warn] Node {} is not monitored, the server rejected it: {}", ids[items[i].client_handle],
                    status.ToString());
      } else {
        accepted[items[i].client_handle] = true;
      }
    }
    if (rejected > 0)
      Log().Warnf("[Warn] Monitoring {} of {} nodes; {} rejected", items.size() - rejected, ids.size(), rejected);

    // The server may sample a node more slowly than asked (its fastest rate for the node
    // came back when the items were created at the fastest rate asked for).
    sampling_ms = o.SamplingInterval < 0 ? static_cast<double>(o.MonitorInterval) : o.SamplingInterval;
    for (size_t i = 0; i < items.size(); ++i)
      if (!(*results)[i].status.IsBad()) sampling_ms = std::max(sampling_ms, (*results)[i].revised_sampling_interval_ms);
    const uint32_t q = MonitorQueueSize(o.MonitorInterval, o.SamplingInterval);
    std::vector<ua::MonitoredItem> modified;
    for (uint32_t h : classes.numeric)
      if (accepted[h]) modified.push_back({*nodes[h], h, o.SamplingInterval, q, o.DeadBandValue, true});
    for (uint32_t h : classes.other)
      if (accepted[h]) modified.push_back({*nodes[h], h, o.SamplingInterval, q, std::nullopt, true});
    if (!modified.empty()) {
      auto statuses = subscription->Modify(modified);
      if (!statuses.ok()) {
        Log().Warnf("[Warn] ModifyMonitorItems failed: {}", statuses.status().message());
      } else {
        for (size_t i = 0; i < modified.size(); ++i)
          if ((*statuses)[i].IsBad())
            Log().Debugf("[Debug] Node {} keeps its first monitoring parameters: {}", ids[modified[i].client_handle],
                         (*statuses)[i].ToString());
      }
    }
  }

  std::lock_guard lock(mu);
  if (stopping) return;
  for (int i = 0; i < workers; ++i) worker_threads.emplace_back([this] { Work(); });
  collector = std::thread([this] { Collect(); });
  statistics = std::thread([this] { Report(); });
}

MonitoringSession::State::Classified MonitoringSession::State::Classify(
    const std::vector<std::optional<ua::NodeId>>& nodes) {
  Classified out;
  std::vector<ua::ReadValueId> read;
  std::vector<uint32_t> handles;
  for (uint32_t h = 0; h < nodes.size(); ++h) {
    if (!nodes[h]) continue;
    read.push_back(ua::ReadValueId::Of(*nodes[h]));
    handles.push_back(h);
  }
  auto results = read.empty() ? Result<std::vector<ua::DataValue>>(std::vector<ua::DataValue>{})
                              : connection->client().Read(read, 0, ua::TimestampsToReturn::kNeither);
  const bool usable = results.ok() && results->size() == handles.size();
  if (!results.ok())
    Log().Debugf("[Debug] Reading the nodes' types failed, none gets a deadband: {}", results.status().message());
  for (size_t i = 0; i < handles.size(); ++i) {
    if (usable && IsNumericValue((*results)[i])) {
      out.numeric.push_back(handles[i]);
    } else {
      out.other.push_back(handles[i]);
    }
  }
  return out;
}

WrittenReadings MonitoringSession::State::Write(const std::vector<ua::DataChange>& taken, Data& scratch,
                                                int64_t now) {
  WrittenReadings out;
  out.yaml.reserve(taken.size() * kWrittenReadingBytes);
  out.ends.reserve(taken.size());
  for (const ua::DataChange& c : taken) {
    if (c.client_handle >= ids.size()) continue;
    if (!FillFromChange(scratch, ids[c.client_handle], c.value, mappings[c.client_handle], now)) continue;
    const size_t start = out.yaml.size();
    payload::AppendBatchItem(out.yaml, scratch);
    if (const size_t bytes = out.yaml.size() - start; bytes > payload::kMaxBatchBytes) {
      LogReadingTooLarge(scratch.NodeId, bytes);
      out.yaml.resize(start);
      Metrics().readings_dropped += 1;
      continue;
    }
    out.ends.push_back(out.yaml.size());
  }
  return out;
}

void MonitoringSession::State::Work() {
  std::vector<ua::DataChange> taken;
  Data scratch;
  std::vector<WrittenReadings> written;
  for (;;) {
    taken.clear();
    uint64_t take = 0;
    if (changes.PopUpTo(&taken, kWorkerTake, kIdle, &take) == 0) {
      if (changes.closed()) return;
      continue;
    }
    const int64_t now = NowUnixMillis();
    written.clear();
    if (WrittenReadings w = Write(taken, scratch, now); !w.empty()) {
      Metrics().Made(Metrics().changes_received, w.count(), now);
      written.push_back(std::move(w));
    }
    // Handed on in the order taken, so that a node's readings keep the order of its
    // changes; a worker waits only when one that took before it has not finished.
    std::unique_lock lock(turn_mu);
    turn.wait(lock, [&] { return next_turn == take || handing_on_ended; });
    if (handing_on_ended) return;
    const bool pushed = written.empty() || collected.PushAll(written);
    if (pushed) ++next_turn;
    else handing_on_ended = true;  // closed at the stop: the workers behind this one end too
    lock.unlock();
    turn.notify_all();
    if (!pushed) return;
  }
}

void MonitoringSession::State::Collect() {
  const int64_t interval = config->OpcuaOption.MonitorInterval;
  const Clock::duration period = interval > 0 ? Clock::duration(std::chrono::milliseconds(interval))
                                              : Clock::duration(std::chrono::seconds(1));
  WrittenReadings batch;
  std::vector<WrittenReadings> taken;
  // Every session of the process flushes on the same beat (multiples of the period on the
  // steady clock), so that the link can send their batches together.
  const auto next_beat = [period](Clock::time_point after) {
    return Clock::time_point((after.time_since_epoch() / period + 1) * period);
  };
  Clock::time_point tick = next_beat(Clock::now());
  bool quiet = false;  // the last tick had nothing to flush
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= tick) {
      quiet = batch.empty();
      Flush(batch);
      tick += period;
      if (tick <= now) tick = next_beat(now);  // a send that outlasted several periods
      continue;
    }
    // Woken for a full batch or at the tick, not for every record a worker hands over.
    // After a tick that had nothing to flush it sleeps until a record comes (each tick of a
    // quiet session would wake it for nothing) and then keeps the beat again.
    const size_t room = kBatch - batch.count();
    const bool sleep = quiet && batch.empty();
    taken.clear();
    if (collected.PopUpTo(&taken, room, sleep ? Clock::duration(kIdle) : tick - now, sleep ? 1 : room) == 0 &&
        collected.closed()) {
      Flush(batch);  // what was taken since the last tick, the last changes before the stop
      return;
    }
    for (WrittenReadings& run : taken) Gather(run, batch);
    if (sleep && !batch.empty()) {
      quiet = false;
      tick = next_beat(Clock::now());
    }
  }
}

void MonitoringSession::State::Gather(WrittenReadings& run, WrittenReadings& batch) {
  if (batch.empty() && run.count() < kBatch) {
    batch = std::move(run);
    return;
  }
  size_t from = 0, start = 0;  // the first reading of the run not in a batch yet, and its offset
  while (from < run.count()) {
    const size_t n = std::min(run.count() - from, kBatch - batch.count());
    const size_t end = run.ends[from + n - 1];
    const size_t base = batch.yaml.size();
    batch.yaml.append(run.yaml, start, end - start);
    for (size_t i = from; i < from + n; ++i) batch.ends.push_back(base + run.ends[i] - start);
    from += n;
    start = end;
    if (batch.count() >= kBatch) Flush(batch);
  }
}

void MonitoringSession::State::Flush(WrittenReadings& batch) {
  if (batch.empty()) return;
  Log().Debugf("[Debug] monitor batch size: {}", batch.count());
  // One message, or several where one would pass what every buffer accepts (each reading
  // alone is below that: the workers left out any that is not).
  size_t first = 0, start = 0;
  while (first < batch.count()) {
    size_t last = first + 1;
    while (last < batch.count() && batch.ends[last] - start <= payload::kMaxBatchBytes) ++last;
    const size_t end = batch.ends[last - 1];
    routesgRPC::SendMessage m;
    m.set_serviceid(config->Service_ID);
    m.set_type("data");
    if (first == 0 && last == batch.count()) m.set_msg(std::move(batch.yaml));
    else m.set_msg(batch.yaml.substr(start, end - start));
    (send(m, stop_sending.get_token()) ? Metrics().readings_sent : Metrics().readings_dropped) +=
        static_cast<int64_t>(last - first);
    first = last;
    start = end;
  }
  batch.clear();
}

void MonitoringSession::State::Report() {
  std::unique_lock lock(mu);
  while (!wake.wait_for(lock, kStatisticsPeriod, [&] { return stopping.load(); })) {
    subscription_id = subscription->id();
    const uint64_t dropped = subscription->dropped();
    Metrics().readings_dropped += static_cast<int64_t>(dropped - dropped_reported);
    dropped_reported = dropped;
    Log().Debugf("[Debug] sub {} delivered={} dropped={}", subscription->id(), subscription->delivered(), dropped);
  }
}

std::unique_ptr<MonitoringSession> MonitoringSession::Start(Session session, std::shared_ptr<const OpcuaConfig> config,
                                                            SendToServices send, sys::Notification& ready) {
  auto state = std::make_unique<State>();
  state->session = std::move(session);
  state->workers = MonitorWorkerCount(config->OpcuaOption.MonitorWorkers);
  state->config = std::move(config);
  state->send = std::move(send);
  State* s = state.get();
  s->starter = std::thread([s, &ready] { s->Begin(ready); });
  return std::unique_ptr<MonitoringSession>(new MonitoringSession(std::move(state)));
}

MonitoringSession::MonitoringSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

void MonitoringSession::State::AwaitHeldChanges(Clock::time_point asked) {
  // A server that cannot be reached sends nothing; what it holds is lost with the session.
  if (!subscription || !connection || connection->client().state() != ua::ConnectionState::kConnected) return;
  // Both intervals are the server's word: a nonsense one waits as long as a huge one.
  const double limit_ms = std::chrono::duration<double, std::milli>(kHeldChangesLimit - kPublishedSlack).count();
  double cycle_ms = sampling_ms + subscription->revised_publishing_interval_ms();
  if (!(cycle_ms >= 0 && cycle_ms <= limit_ms)) cycle_ms = limit_ms;
  const Clock::time_point since = asked + std::chrono::microseconds(static_cast<int64_t>(cycle_ms * 1000));
  if (!subscription->AwaitPublishedSince(since, since + kPublishedSlack))
    Log().Debugf("[Debug] sub {}: no Publish answer after the stop; changes of its last cycle may be lost",
                 subscription->id());
}

MonitoringSession::~MonitoringSession() { Cancel(); }

void MonitoringSession::Cancel(std::chrono::steady_clock::time_point asked) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping.exchange(true)) return;
  }
  s.wake.notify_all();
  if (s.starter.joinable()) s.starter.join();
  s.AwaitHeldChanges(asked);
  // Delivery ends first, so that nothing new comes in while the tasks pass on what came.
  s.subscription.reset();
  s.changes.Close();
  // The last batches may wait for a buffer that is restarting, for as long as a flush may
  // take; then they are given up, which also frees the tasks waiting behind them.
  sys::Notification collected_all;
  std::thread give_up([&s, &collected_all] {
    if (!collected_all.WaitFor(kFlushLimit)) s.stop_sending.request_stop();
  });
  for (std::thread& t : s.worker_threads) t.join();
  s.collected.Close();
  if (s.collector.joinable()) s.collector.join();
  collected_all.Notify();
  give_up.join();
  if (s.statistics.joinable()) s.statistics.join();
  if (s.connection) (void)s.connection->Close(kCloseDeadline);
}

}  // namespace varnu::opcua
