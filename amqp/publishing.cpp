/*
 * Turns batches already taken from the buffer into broker publications and makes sure the buffer
 * learns the result. Records and their buffer-side sources are filtered in step, encoded into one
 * body and sent by Publish, which blocks for the broker's outcome and passes it to a callback. For
 * readings the callback settles a LeasedPull; alarms carry no lease here, so on failure their
 * sources are sent back as a new batch. The rest turns the configuration into broker settings and
 * opens the connection. Counters in Metrics() are updated along each of these paths.
 */
#include "amqp/publishing.h"

#include <charconv>
#include <functional>
#include <thread>

#include "amqp/exit.h"
#include "amqp/metrics.h"
#include "common/base/duration.h"
#include "common/base/host_list.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"

namespace varnu::amqp {
namespace {

using log::Log;
using payload::Data;
using payload::FullAlarm;

bool Complete(const AmqpFormat& r) { return !r.Id.empty() && r.Timestamp != 0 && !r.Value.is_null(); }
// RaiseTime 0 means missing. An alarm whose time did not parse carries kUnparsedRaiseTime, which
// is not 0, so it passes and is published.
bool Complete(const AmqpAlarmFormat& a) { return !a.GatewayUID.empty() && a.RaiseTime != 0; }

// Drops the records failing `keep` (and their sources), keeping the order.
template <class R, class S, class Keep>
size_t Filter(std::vector<R>& records, std::vector<S>& source, Keep keep) {
  // `out` is the next slot to fill and never passes `i`, so `keep` sees each record before
  // anything is moved over it. With A, B, C and B failing, C moves from slot 2 to slot 1, `out`
  // ends at 2 and 1 is returned. Both vectors must have the same length.
  size_t out = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!keep(records[i], source[i])) continue;
    // Until the first drop the two indexes are equal, and moving an element onto itself could
    // empty it.
    if (out != i) {
      records[out] = std::move(records[i]);
      source[out] = std::move(source[i]);
    }
    ++out;
  }
  const size_t dropped = records.size() - out;
  records.resize(out);
  source.resize(out);
  return dropped;
}

// Completeness is judged per record: an incomplete one is dropped, the rest published.
template <class R, class S>
void DropIncomplete(std::vector<R>& records, std::vector<S>& source) {
  const size_t total = records.size();
  std::optional<std::string> first;
  // The first failing record is described inside the predicate, because its slot may be
  // overwritten once Filter goes on.
  const size_t dropped = Filter(records, source, [&](const R& r, const S&) {
    if (Complete(r)) return true;
    if (!first) first = Describe(r);
    return false;
  });
  if (dropped > 0) {
    Metrics().dropped[std::is_same_v<S, FullAlarm> ? BridgeMetrics::kAlarms : BridgeMetrics::kReadings] +=
        static_cast<int64_t>(dropped);
    Log().Warnf("Warning Data incomplete: {} of {} records dropped, first: {}", dropped, total, *first);
  }
}

// A hand-back, in the metrics: back in the buffer, or lost.
void Counted(BridgeMetrics::Kind kind, size_t records, bool taken) {
  (taken ? Metrics().handed_back[kind] : Metrics().lost[kind]) += static_cast<int64_t>(records);
}

// Sends the records as a new batch in a single attempt; if that fails they are counted as lost.
void HandBack(BufferClient& buffer, std::span<const Data> source) {
  if (source.empty()) return;
  const Status st = buffer.SendData("data", payload::Encode(source, payload::WithCategory::kYes), kHandBackDeadline);
  Counted(BridgeMetrics::kReadings, source.size(), st.ok());
  if (!st.ok()) Log().Errorf("Error handing {} records back to Buffer: {}", source.size(), st.message());
}

void HandBack(BufferClient& buffer, std::span<const FullAlarm> source) {
  if (source.empty()) return;
  const Status st = buffer.SendData("alarm", payload::Encode(source), kHandBackDeadline);
  Counted(BridgeMetrics::kAlarms, source.size(), st.ok());
  if (!st.ok()) Log().Errorf("Error handing {} alarms back to Buffer: {}", source.size(), st.message());
}

// Publishes one body of `count` records; `done` learns whether the broker confirmed it.
void Publish(BrokerConnection& conn, const char* routing_key, size_t count, const std::string& sample, std::string body,
             const std::function<void(bool)>& done) {
  Publication p;
  p.exchange = kExchange;
  p.routing_key = routing_key;
  p.body = std::move(body);
  Status outcome;
  try {
    // Waits here until the broker connection gives its outcome, so callers run this on a thread
    // that may block. `done` is then called before Publish returns, which lets callers capture
    // their locals by reference.
    outcome = conn.Publish(std::move(p)).get();
  } catch (const std::exception& e) {
    // The connection promises an outcome for every publication; should it ever break that,
    // the records still go back rather than the thread ending the process.
    outcome = Status::Error(std::string("no outcome from the broker connection: ") + e.what());
  }
  if (!outcome.ok()) {
    if (outcome.message().rfind("cannot open a channel", 0) == 0)
      Log().Errorf("Error init AMQP channel: {}", outcome.message());
    else
      Log().Errorf("Error publishing data: {}", outcome.message());
    ++Metrics().publish_failures;
    done(false);
    return;
  }
  // Compared as text through string_view; comparing the two char pointers would test addresses
  // instead.
  Metrics().published[std::string_view(routing_key) == kAlarmsKey ? BridgeMetrics::kAlarms : BridgeMetrics::kReadings] +=
      static_cast<int64_t>(count);
  Log().Infof("Data sent to AMQP: {}", count);
  Log().Debugf("Sample data: {}", sample);
  done(true);
}

}  // namespace

LeasedPull::LeasedPull(std::shared_ptr<BufferClient> buffer, std::shared_ptr<LeaseHolder> holder,
                       LeaseSessionInfo session, uint64_t lease, int64_t count, int64_t memory_count, std::string stored)
    : buffer_(std::move(buffer)),
      holder_(std::move(holder)),
      session_(std::move(session)),
      lease_(lease),
      count_(count),
      memory_count_(memory_count),
      stored_(std::move(stored)) {}

// A moved-from pull has a null buffer_ while its done_ is still false, so the buffer_ test is what
// keeps it from settling a lease that now belongs to the new object.
LeasedPull::~LeasedPull() {
  if (buffer_ && !done_) Done(false);
}

void LeasedPull::Done(bool published) {
  if (done_ || !buffer_) return;
  // Set before the first call, so a settlement that fails is not tried again by the destructor.
  done_ = true;
  const auto until = std::chrono::steady_clock::now() + kHandBackDeadline;
  grpc::Status s = buffer_->SettleDataDb(session_.session, lease_, published);
  // A buffer busy or briefly unreachable is asked again; its session may still hold the lease.
  while (s.error_code() == grpc::StatusCode::UNAVAILABLE && std::chrono::steady_clock::now() < until) {
    // With a 10 second deadline and 200 ms pauses there are at most about 50 retries. The deadline
    // is checked only between attempts, and any other error code ends the loop at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s = buffer_->SettleDataDb(session_.session, lease_, published);
  }
  if (s.ok()) {
    // Only the unpublished case is counted here; Publish has already counted what was published.
    if (!published) Counted(BridgeMetrics::kReadings, static_cast<size_t>(count_), true);
    return;
  }
  if (published) {
    Log().Warnf("Published {} readings, but the buffer could not be told ({}); it hands them out again and they are "
                "published twice",
                count_, s.error_message());
    return;
  }
  // No longer leased: handed out again by the same buffer process when the session ended;
  // by a buffer that started again, only what was on its disk.
  const LeaseSessionInfo now = holder_->Await(kHandBackDeadline);
  // Three cases need no new batch: nothing came from memory, the same buffer instance is still
  // running, or the current one reports having kept that instance's data. If Await yields no
  // instance, the records are handed back.
  if (memory_count_ == 0 || (!now.instance.empty() && (now.instance == session_.instance ||
                                                         now.kept_instance == session_.instance))) {
    Counted(BridgeMetrics::kReadings, static_cast<size_t>(count_), true);
    return;
  }
  auto records = payload::DecodeBatch<Data>(stored_, payload::BatchLimits());
  if (!records.ok()) {
    Counted(BridgeMetrics::kReadings, static_cast<size_t>(memory_count_), false);
    Log().Errorf("Error handing {} records back to Buffer: {}", memory_count_, records.status().message());
    return;
  }
  // Keeps the leading records, which relies on the stored text listing the memory tier first: with
  // 500 pulled and memory_count_ 120, the first 120 are sent back. The min keeps resize from
  // adding blank records.
  records->resize(std::min(records->size(), static_cast<size_t>(memory_count_)));
  Log().Warnf("The buffer started again while {} readings of its memory tier were being published; handing them back",
              records->size());
  HandBack(*buffer_, std::span<const Data>(*records));
}

Result<std::vector<BrokerSettings>> BrokerSettingsFrom(const AMQPConfig& config) {
  BrokerSettings s;
  s.protocol = config.URL.AMQP_PROTOCOL;
  if (s.protocol != "amqp" && s.protocol != "amqps")
    return Status::Error("AMQP scheme must be either 'amqp://' or 'amqps://'");
  s.user = config.URL.AMQP_USER;
  s.password = config.URL.AMQP_PASSWORD;
  s.vhost = config.URL.AMQP_VHOST;
  s.heartbeat_seconds = 60;
  auto hosts = ParseHostList(config.URL.AMQP_HOST, config.URL.AMQP_PORT);
  if (!hosts.ok()) return hosts.status();
  std::vector<BrokerSettings> nodes;
  // `s` serves as a template: scheme, credentials, vhost and heartbeat are shared, and only host
  // and port change before each copy is stored.
  for (HostPort& h : *hosts) {
    s.host = std::move(h.host);
    s.port = h.port;
    nodes.push_back(s);
  }
  return nodes;
}

std::string BrokerName(const BrokerSettings& settings) { return HostPort{settings.host, settings.port}.Display(); }

FlowCallback WatchFlow(std::string broker) {
  // Held by shared_ptr so that copies of the callback share one start time. The duration logged at
  // the end of a block is measured from the latest call with `blocked` true.
  auto since = std::make_shared<std::chrono::steady_clock::time_point>();
  return [broker = std::move(broker), since](bool blocked, const std::string& reason) {
    if (blocked) {
      *since = std::chrono::steady_clock::now();
      Metrics().blocked = 1;
      ++Metrics().blocks;
      Log().Warnf("Broker {} blocks publishing ({}): waiting for it, nothing is pulled meanwhile", broker, reason);
      return;
    }
    Metrics().blocked = 0;
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *since);
    Log().Infof("Broker {} publishes again after {}", broker, FormatDuration(held));
  };
}

std::shared_ptr<BrokerConnection> BuildAMQPConn(bool publishing) {
  auto nodes = BrokerSettingsFrom(GlobalConfig());
  // The code below dereferences `nodes`, so it depends on Fatalf not returning. Only the first
  // listed broker is used here.
  if (!nodes.ok()) Log().Fatalf("Error connecting to RabbitMQ Err:{} ", nodes.status().message());
  auto conn = BrokerConnection::Open(
      nodes->front(),
      [](const Status& why) {
        Log().Errorf("AMQP connection lost: {} — restarting", why.message());
        // Not on the connection's own thread: it must go on failing what waits, so that the
        // batches in flight are handed back while the process drains.
        std::thread([] { ExitProcess(); }).detach();
      },
      publishing ? WatchFlow(BrokerName(nodes->front())) : FlowCallback());
  if (!conn.ok()) {
    const std::string& why = conn.status().message();
    if (why.rfind("cannot open a channel", 0) == 0) Log().Fatalf("Error building channel: {}", why);
    Log().Fatalf("Error connecting to RabbitMQ Err:{} ", why);
  }
  ++Metrics().connected;
  Metrics().SetBroker(BrokerName(nodes->front()));
  Log().Infof("AMPQ connected");
  return std::shared_ptr<BrokerConnection>(std::move(conn).value());
}

// The lease is settled as a whole, whatever was filtered out. If 5 of 100 readings are dropped, 95
// are published and a confirm settles all 100; a failure makes the buffer hand out all 100 again,
// the 5 included.
void SendMessageToAMQP(BrokerConnection& conn, std::vector<AmqpFormat> records, std::vector<Data> source,
                       LeasedPull& pull) {
  DropIncomplete(records, source);
  // NaN and the infinities have no JSON form; such a reading can never be published, so it
  // must not take the rest of its batch back to the buffer with it.
  Filter(records, source, [](const AmqpFormat& r, const Data&) {
    if (JsonWritable(r.Value)) return true;
    Log().Errorf("Error encoding data to json: datapoint {} has the value {}, which JSON cannot carry; dropped", r.Id,
                 payload::DebugString(r.Value));
    ++Metrics().dropped[BridgeMetrics::kReadings];
    return false;
  });
  if (records.empty()) {
    pull.Done(true);  // nothing in it can ever be published
    return;
  }
  Publish(conn, kReadingsKey, records.size(), Describe(records.front()), EncodeReadings(records),
          [&](bool published) { pull.Done(published); });
}

// No filtering is needed, because ReadingsJson gives no body for a batch holding a reading that
// would have to be dropped.
void SendReadingsBodyToAMQP(BrokerConnection& conn, ReadingsBody body, LeasedPull& pull) {
  const size_t count = body.count;
  Publish(conn, kReadingsKey, count, Describe(body.first), std::move(body.json),
          [&](bool published) { pull.Done(published); });
}

void SendAlarmMessageToAMQP(BrokerConnection& conn, std::vector<AmqpAlarmFormat> records,
                            std::vector<FullAlarm> source, BufferClient& buffer) {
  // Incomplete alarms leave `source` too, so a later hand-back does not return them to the buffer.
  DropIncomplete(records, source);
  if (records.empty()) return;
  Publish(conn, kAlarmsKey, records.size(), Describe(records.front()), EncodeAlarms(records), [&](bool published) {
    // The sources go back rather than `records`, since the buffer takes its own record form and
    // not the published one.
    if (!published) HandBack(buffer, std::span<const FullAlarm>(source));
  });
}

}  // namespace varnu::amqp
