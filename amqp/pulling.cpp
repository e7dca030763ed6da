#include "amqp/pulling.h"

#include <strings.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <chrono>
#include <thread>
#include <utility>

#include "amqp/config.h"
#include "amqp/exit.h"
#include "amqp/publishing.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"

namespace varnu::amqp {
namespace {

using log::Log;
using payload::Data;
using payload::FullAlarm;
using payload::Value;

bool Digits(const std::string& s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The texts of one list key of each alarm: nothing where the key is missing or null.
std::vector<std::optional<std::vector<std::string>>> TextLists(const Value& doc, const char* key, size_t count) {
  std::vector<std::optional<std::vector<std::string>>> out(count);
  if (doc.kind() != Value::Kind::kList) return out;
  const auto& alarms = doc.as_list();
  for (size_t i = 0; i < count && i < alarms.size(); ++i) {
    if (alarms[i].kind() != Value::Kind::kMap) continue;
    for (const auto& [k, v] : alarms[i].as_map())
      if (k.size() == std::strlen(key) && strncasecmp(k.c_str(), key, k.size()) == 0 && !v.is_null())
        out[i].emplace();
  }
  return out;
}

// At most one pull's publication of readings at a time: one that hangs (a broker that
// stopped reading) must not leave a lease and a thread behind for every later firing.
std::atomic<bool> readings_in_flight{false};
struct InFlightReadings {
  InFlightReadings() = default;
  InFlightReadings(InFlightReadings&& o) noexcept : held(std::exchange(o.held, false)) {}
  InFlightReadings& operator=(InFlightReadings&&) = delete;
  ~InFlightReadings() {
    if (held) readings_in_flight = false;
  }
  bool held = false;
};

// The body of a detached thread: nothing may escape it and end the process.
template <class F>
void RunContained(const char* what, F&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    Log().Errorf("Error {}: {}", what, e.what());
  } catch (...) {
    Log().Errorf("Error {}: unknown exception", what);
  }
}

}  // namespace

Result<int64_t> ParseRaiseTime(const std::string& text) {
  const auto fail = [&] {
    return Status::Error("parsing time \"" + text + "\" as \"2006-01-02T15:04:05.000Z\": not in that form");
  };
  // 2024-03-01T08:15:30.250Z
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z')
    return fail();
  int year, month, day, hour, minute, second, milli;
  if (!Digits(text, 0, 4, year) || !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day) ||
      !Digits(text, 11, 2, hour) || !Digits(text, 14, 2, minute) || !Digits(text, 17, 2, second) ||
      !Digits(text, 20, 3, milli))
    return fail();
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59)
    return Status::Error("parsing time \"" + text + "\": value out of range");
  const auto t = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(milli);
  return static_cast<int64_t>(duration_cast<milliseconds>(t.time_since_epoch()).count());
}

int64_t PullAmount(const std::string& queuewidth) {
  int64_t amount = 0;
  const char* first = queuewidth.data();
  const char* last = first + queuewidth.size();
  if (first != last && *first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, amount);
  if (queuewidth.empty() || ec != std::errc() || end != last) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    Log().Errorf("Error converting string: strconv.Atoi: parsing \"{}\": {}", queuewidth, why);
    return 0;
  }
  return amount;
}

size_t PullReadings(std::shared_ptr<BrokerConnection> conn, int64_t amount, std::shared_ptr<BufferClient> buffer,
                    std::shared_ptr<LeaseHolder> holder) {
  // Records taken from the buffer are this process's to publish or give back.
  auto guard = InFlightWork().Enter();
  if (!guard) return 0;
  if (conn->blocked()) {
    Log().Debugf("The broker blocks publishing: not pulling");
    return 0;
  }
  InFlightReadings one;
  if (readings_in_flight.exchange(true)) {
    Log().Debugf("The last pull's publication is still in flight: not pulling");
    return 0;
  }
  one.held = true;
  const LeaseSessionInfo session = holder->Current();
  if (session.session.empty()) {
    Log().Debugf("No lease session with the buffer yet: not pulling");
    return 0;
  }
  auto leased = buffer->LeaseDataDb(session.session, amount);
  if (!leased.ok()) {
    Log().Errorf("Error getting data: {}", leased.status().message());
    return 0;
  }
  if (leased->lease() == 0) return 0;
  LeasedPull pull(buffer, holder, session, leased->lease(), leased->count(), leased->memory_count(),
                  std::move(*leased->mutable_msg()));
  // The buffer hands out its stored form: most batches become their JSON body without
  // being decoded; anything else (or a reading to drop) takes the path below.
  if (std::optional<ReadingsBody> body = ReadingsJson(pull.stored())) {
    const size_t taken = body->count;
    std::thread([guard = std::move(*guard), one = std::move(one), conn, body = std::move(*body),
                 pull = std::move(pull)]() mutable {
      RunContained("publishing readings", [&] { SendReadingsBodyToAMQP(*conn, std::move(body), pull); });
    })
        .detach();
    return taken;
  }
  auto source = payload::DecodeBatch<Data>(pull.stored(), payload::BatchLimits());
  if (!source.ok()) {
    // The buffer wrote them itself and bounds what it hands out, so this should not
    // happen; if it does, they are handed out again rather than lost.
    Log().Errorf("Error decoding data from Buffer: {}", source.status().message());
    pull.Done(false);
    return 0;
  }
  std::vector<AmqpFormat> records;
  records.reserve(source->size());
  for (const Data& d : *source) records.push_back({d.Value, d.MongoId, d.Timestamp});
  const size_t taken = records.size();
  std::thread([guard = std::move(*guard), one = std::move(one), conn, records = std::move(records),
               source = std::move(source).value(), pull = std::move(pull)]() mutable {
    RunContained("publishing readings", [&] { SendMessageToAMQP(*conn, std::move(records), std::move(source), pull); });
  })
      .detach();
  return taken;
}

void PullAlarms(std::shared_ptr<BrokerConnection> conn, std::shared_ptr<BufferClient> buffer) {
  auto guard = InFlightWork().Enter();
  if (!guard || conn->blocked()) return;
  auto msg = buffer->GetAlarmDataDb();
  if (!msg.ok()) {
    Log().Errorf("Error getting data: {}", msg.status().message());
    return;
  }
  if (msg->empty()) return;
  auto source = payload::DecodeBatch<FullAlarm>(*msg, payload::BatchLimits());
  if (!source.ok()) {
    Log().Errorf("Error encoding data: {}", source.status().message());
    if (Status st = buffer->SendData("alarm", std::move(*msg), kHandBackDeadline); !st.ok())
      Log().Errorf("Error handing undecodable alarms back to Buffer: {}", st.message());
    return;
  }
  if (source->empty()) return;
  // Which lists the buffer left out or wrote as null (those are published as null).
  auto parsed = payload::DecodeValue(*msg, payload::BatchLimits());
  const Value doc = parsed.ok() ? std::move(parsed).value() : Value();
  const auto events = TextLists(doc, "eventtext", source->size());
  const auto states = TextLists(doc, "statetext", source->size());
  std::vector<AmqpAlarmFormat> records;
  records.reserve(source->size());
  for (size_t i = 0; i < source->size(); ++i) {
    const FullAlarm& a = (*source)[i];
    AmqpAlarmFormat r;
    r.GatewayUID = GlobalConfig().GatewayUID;
    r.Machinery = a.HostName;
    r.AlarmClassID = a.AlarmClassID;
    r.AlarmClassName = a.AlarmClassName;
    if (auto t = ParseRaiseTime(a.RaiseTime); t.ok()) {
      r.RaiseTime = *t;
    } else {
      Log().Errorf("Failed to parse time: {}", t.status().message());
      r.RaiseTime = kUnparsedRaiseTime;
    }
    if (events[i]) r.EventText = a.EventText;
    if (states[i]) r.StateText = a.StateText;
    records.push_back(std::move(r));
  }
  std::thread([guard = std::move(*guard), conn, records = std::move(records), source = std::move(source).value(),
               buffer]() mutable {
    RunContained("publishing alarms", [&] { SendAlarmMessageToAMQP(*conn, std::move(records), std::move(source), *buffer); });
  })
      .detach();
}

std::unique_ptr<cron::Scheduler> PullData(PublishingConnection publishing) {
  auto scheduler = std::make_unique<cron::Scheduler>();
  std::shared_ptr<BufferClient> buffer = ConnectToBuffer();
  // Lives with the process (the scheduler's task holds it): its stream ends only with it.
  auto holder = std::make_shared<LeaseHolder>(buffer->channel(), "varnu-amqp " + GlobalConfig().GatewayUID);
  if (!publishing) {
    std::shared_ptr<BrokerConnection> conn = BuildAMQPConn();
    publishing = [conn] { return conn; };
  }
  const AMQPConfig& config = GlobalConfig();
  const int64_t amount = PullAmount(config.Queuewidth);
  Log().Infof("Start pulling data: {}", config.PullRate);
  if (auto conn = publishing()) PullAlarms(conn, buffer);
  auto schedule = cron::ParseSchedule(config.PullRate);
  if (!schedule.ok()) {
    // Nothing would ever be pulled again; say so once, clearly, and keep the routes up.
    Log().Errorf("Error scheduling pulls: PULLRATE {:?} is not a valid schedule ({}); no data will be pulled",
                 config.PullRate, schedule.status().message());
    return scheduler;
  }
  holder->Await(std::chrono::seconds(5));
  scheduler->Add(std::move(schedule).value(), [publishing, buffer, holder, amount] {
    // Nothing is taken from the buffer while there is no broker to publish it to.
    std::shared_ptr<BrokerConnection> conn = publishing();
    if (!conn) {
      Log().Debugf("No broker connection: not pulling");
      return;
    }
    Log().Debugf("Pull data");
    PullReadings(conn, amount, buffer, holder);
    PullAlarms(conn, buffer);
  });
  scheduler->Start();
  return scheduler;
}

}  // namespace varnu::amqp
