// The whole gateway under faults at random for a while, every reading accounted for.
//   soak [--minutes M | --seconds S] [--every-ms MS] [--seed N] [--root DIR] [--daemons DIR]
//        [--record FILE] [--faults KIND,KIND,...]
// (--faults: these faults in turn, --every-ms apart, instead of random ones for a while;
// the names are in kKindFlags)
//   soak --replay DIR/soak-record.txt
//   soak --power DIR/soak-record.txt [TRIALS]
// (--daemons: a folder with copies of the four daemons, so that a long run goes on while
// the tree is built again; --replay: the ledger's verdict on a saved run, again; --power:
// how often the ledger catches one reading lost or repeated at random in a saved run).
// It starts what the demo starts (RabbitMQ with a durable queue read by a consumer here,
// the node-opcua PLC, the GraphQL server, the four daemons kept running as their units keep
// them), with a link between the connectors and the PLC and one between the bridge and the
// broker, and the stores on a small disk of their own (when run as root). Every few seconds
// it injects a fault from the table below; at the end the ledger (ledger.h) prints per kind
// of fault what it cost, and the run ends with status 1 when a reading was lost or repeated
// outside the documented windows, a daemon crashed, restarted in a loop or stayed stuck,
// or (in runs of 10 minutes or more) a daemon's peak memory grew by more than 10%.
// Everything it started is stopped by PID and its folder and mount are removed, also on
// Ctrl-C.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_stats.h"
#include "bench/soak/ledger.h"
#include "bench/soak/record.h"
#include "tests/peers/amqp_queue.h"
#include "tests/peers/gateway.h"
#include "tests/peers/own_process_group.h"
#include "tests/peers/temp_root.h"

namespace varnu::soak {
namespace {

using nlohmann::json;
using testing::Gateway;
using Steady = std::chrono::steady_clock;

std::atomic<bool> stop_requested{false};

Ms NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sleeps `ms` unless a stop is asked for first; false when it was.
ServiceFlow FlowOf(int service) {
  ServiceFlow flow;
  flow.service = service;
  return flow;
}

bool Sleep(Ms ms) {
  const auto until = Steady::now() + std::chrono::milliseconds(ms);
  while (Steady::now() < until) {
    if (stop_requested) return false;
    std::this_thread::sleep_for(std::min<Steady::duration>(until - Steady::now(), std::chrono::milliseconds(100)));
  }
  return !stop_requested;
}

// The monitored PLC variables and how often they change (each change numbered from the
// run's epoch), and the interval connector's extra datapoints.
constexpr int kChangingNodes = 50;
constexpr int kChangesPerSecond = 200;
constexpr int kBulkNodes = 100;
// What the documented windows give a service after a fault ends to deliver again: a
// connector that failed to reconnect tries again 15 s later.
constexpr Ms kRecovery = 20000;
// How long a daemon may hold readings before it passes them on: a connector's batch waits
// for its publishing interval and a send of up to 2 s, the bridge's pull for its publication
// (5 s for the confirm).
constexpr Ms kHeld = 5000;
// How long a window stays open after its service delivered again: a connector's first
// batch after it is back holds every datapoint of a tick, and a subscription's first
// publication the current value of every node.
constexpr Ms kSlack = 1000;
// A service that has not delivered this long after a fault ended is stuck.
constexpr Ms kStuck = 120000;

enum Kind {
  kKillBuffer, kTermBuffer, kKillBridge, kTermBridge, kKillAlarms, kTermAlarms, kKillInterval, kTermInterval,
  kKillMonitoring, kTermMonitoring, kBrokerRestart, kPlcRestart, kPlcStall, kPlcCut, kBrokerStall, kBrokerCut,
  kDiskFull, kBrokerFlowControl, kKindCount
};

// The kinds by name, for a scripted run (--faults).
constexpr const char* kKindFlags[kKindCount] = {
    "kill-buffer", "term-buffer",  "kill-amqp",      "term-amqp",   "kill-alarms", "term-alarms",
    "kill-opcua1", "term-opcua1",  "kill-opcua2",    "term-opcua2", "broker-restart", "plc-restart",
    "plc-stall",   "plc-cut",      "broker-stall",   "broker-cut",  "disk-full",   "broker-flow-control"};

struct KindInfo {
  FaultKind ledger;
  const char* target;  // one fault at a time per target
};

// Which readings each fault may lose or repeat: the documented windows (README, "Soak").
std::vector<KindInfo> Kinds() {
  const std::vector<int> both = {1, 2};
  return {
      {{"SIGKILL varnu-buffer", both, true, false, true, /*loses_undelivered=*/true}, "buffer"},  // its memory tier; an answer lost
      {{"SIGTERM varnu-buffer", both, false, false, false}, "buffer"},
      // Its pulls are leased: the buffer hands out again what it had not settled, so it
      // loses nothing and repeats what it had published but not yet settled.
      {{"SIGKILL varnu-amqp", both, false, false, true, false, /*holds=*/25000}, "amqp"},
      {{"SIGTERM varnu-amqp", both, false, false, true}, "amqp"},
      {{"SIGKILL varnu-alarms", {}, false, false, false}, "alarms"},
      {{"SIGTERM varnu-alarms", {}, false, false, false}, "alarms"},
      {{"SIGKILL varnu-opcua@1", {1}, true, true, true}, "opcua_1"},  // what it held; down
      // A stop gives its flush 10 s: what a buffer did not take by then is lost.
      {{"SIGTERM varnu-opcua@1", {1}, true, true, true}, "opcua_1"},
      {{"SIGKILL varnu-opcua@2", {2}, true, true, true}, "opcua_2"},
      {{"SIGTERM varnu-opcua@2", {2}, true, true, true}, "opcua_2"},
      {{"broker killed, restarted", both, false, false, true}, "broker"},
      {{"PLC restarted", both, true, true, true}, "plc"},  // what it had made and not yet sent; down
      {{"PLC link stalled 5-60 s", both, true, true, true}, "plc-link"},  // a Publish answer held in it
      {{"PLC link cut", both, true, true, true}, "plc-link"},  // a Publish answer lost with it
      {{"broker link stalled 5-60 s", both, false, false, true}, "broker-link"},
      {{"broker link cut", both, false, false, true}, "broker-link"},
      {{"store disk full 10-40 s", both, false, false, false}, "disk"},
      // The broker blocks publishing (a memory alarm): the bridge waits, nothing is lost; a
      // publication too large for the socket buffers ends its connection, and is repeated.
      {{"broker flow control 10-60 s", both, false, false, true}, "broker"},
  };
}

// Reads the durable queue the bridge publishes to, taking every reading into the ledger.
class Consumer {
 public:
  Consumer(int port, Ms epoch) : port_(port), epoch_(epoch) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Consumer() {
    stop_ = true;
    thread_.join();
  }
  void Reopen() { ++reopen_; }
  // What was delivered so far, by service.
  std::vector<ServiceFlow> Flows() {
    std::lock_guard lock(mu_);
    return {interval_, changes_};
  }
  int64_t readings() const { return readings_.load(); }
  int64_t alarms() const { return alarms_.load(); }
  int64_t corrupt() const { return corrupt_.load(); }
  // The newest reading's timestamp of each service (0: none yet).
  Ms newest(int service) const { return service == 1 ? newest_interval_.load() : newest_change_.load(); }

 private:
  void Run() {
    int opened_for = -1;
    std::unique_ptr<testing::AmqpQueue> queue;
    Steady::time_point last = Steady::now();
    while (!stop_) {
      if (!queue || opened_for != reopen_.load() || Steady::now() - last > std::chrono::seconds(3)) {
        queue.reset();
        queue = std::make_unique<testing::AmqpQueue>(
            testing::AmqpQueue::Durable(port_, "soak-ledger", {"vrn.box.receive", "vrn.alarm.receive"}));
        opened_for = reopen_.load();
        last = Steady::now();
      }
      auto m = queue->Get();
      if (!m) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      last = Steady::now();
      Take(*m);
    }
  }
  void Take(const testing::QueuedMessage& m) {
    const Ms arrival = NowMs();
    const json body = json::parse(m.body, nullptr, false);
    if (!body.is_array()) return;
    if (m.routing_key == "vrn.alarm.receive") {
      alarms_ += static_cast<int64_t>(body.size());
      return;
    }
    std::lock_guard lock(mu_);
    for (const json& r : body) {
      const std::string id = r.value("id", "");
      const Ms timestamp = r.value("timestamp", Ms{0});
      ++readings_;
      if (id.rfind("dp-fast-", 0) == 0) {
        const int64_t c = r["value"].is_number_integer() ? r["value"].get<int64_t>() : -1;
        if (c == 0) continue;  // a PLC started again holds 0 until its first change: no change
        if (c < 0 || c % kChangingNodes != std::atoll(id.c_str() + 8)) {
          ++corrupt_;
          continue;
        }
        changes_.changes.push_back({timestamp, arrival, c});
        newest_change_ = std::max<Ms>(newest_change_, epoch_ + c * 1000 / kChangesPerSecond);
      } else {
        interval_.interval[id].push_back({timestamp, arrival, 0});
        if (id == testing::kCounterId) newest_interval_ = std::max<Ms>(newest_interval_, timestamp);
      }
    }
  }

  const int port_;
  const Ms epoch_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopen_{0};
  std::mutex mu_;
  ServiceFlow interval_ = FlowOf(1);
  ServiceFlow changes_ = FlowOf(2);
  std::atomic<int64_t> readings_{0}, alarms_{0}, corrupt_{0};
  std::atomic<Ms> newest_interval_{0}, newest_change_{0};
  std::thread thread_;
};

// Peak resident memory of each daemon, sampled every 2 s over the run.
class MemoryWatch {
 public:
  explicit MemoryWatch(Gateway& g) : g_(g), thread_([this] { Run(); }) {}
  ~MemoryWatch() {
    stop_ = true;
    thread_.join();
  }
  struct Sample {
    Ms at;
    double rss_mb;
  };
  std::map<std::string, std::vector<Sample>> samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  void Run() {
    while (!stop_) {
      for (const char* name : {"buffer", "amqp", "alarms", "opcua_1", "opcua_2"}) {
        const pid_t pid = g_.daemon(name)->pid();
        if (pid <= 0) continue;
        const double rss = bench::MemoryOf(pid).rss;
        std::lock_guard lock(mu_);
        if (rss > 0) samples_[name].push_back({NowMs(), rss});
      }
      for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  Gateway& g_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, std::vector<Sample>> samples_;
  std::thread thread_;
};

// Injects faults, each in a thread of its own that ends it again; one at a time per target.
class Injector {
 public:
  Injector(Gateway& g, Consumer& consumer, Ms epoch, std::vector<KindInfo> kinds)
      : g_(g), consumer_(consumer), epoch_(epoch), kinds_(std::move(kinds)) {}
  ~Injector() { Join(); }

  // Starts a fault of `kind` unless its target is busy; false then.
  bool Start(Kind kind, std::mt19937& random) {
    const std::string target = kinds_[kind].target;
    {
      std::lock_guard lock(mu_);
      if (!busy_.insert(target).second) return false;
    }
    const Ms length = kind == kDiskFull             ? Between(random, 10000, 40000)
                      : kind == kBrokerFlowControl ? Between(random, 10000, 60000)
                                                   : Between(random, 5000, 60000);
    threads_.emplace_back([this, kind, target, length] {
      Fault f{kind, NowMs(), 0};
      f.end = Inject(kind, length);
      std::lock_guard lock(mu_);
      faults_.push_back(f);
      busy_.erase(target);
    });
    return true;
  }
  // Waits for every fault to end.
  void Join() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }
  std::vector<Fault> faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }
  std::vector<std::pair<Ms, Ms>> plc_down() {
    std::lock_guard lock(mu_);
    return plc_down_;
  }
  std::vector<std::string> problems() {
    std::lock_guard lock(mu_);
    return problems_;
  }
  static Ms Between(std::mt19937& random, Ms low, Ms high) {
    return std::uniform_int_distribution<Ms>(low, high)(random);
  }

 private:
  // Does the fault and undoes it; gives when it ended.
  Ms Inject(Kind kind, Ms length) {
    switch (kind) {
      case kKillBuffer: case kKillBridge: case kKillAlarms: case kKillInterval: case kKillMonitoring:
        return Signal(kind, SIGKILL);
      case kTermBuffer: case kTermBridge: case kTermAlarms: case kTermInterval: case kTermMonitoring:
        return Signal(kind, SIGTERM);
      case kBrokerRestart: {
        g_.broker().Stop();
        Sleep(length / 6);  // 1-10 s away
        if (!g_.broker().Restart()) Problem("the broker did not start again");
        consumer_.Reopen();
        return NowMs();
      }
      case kPlcRestart: {
        const Ms down = NowMs();
        const bool up = g_.RestartPlc() && g_.plc().Command(RateCommand());
        if (!up) Problem("the PLC did not start again");
        std::lock_guard lock(mu_);
        plc_down_.emplace_back(down, NowMs());
        return NowMs();
      }
      case kPlcStall: case kBrokerStall: {
        testing::Link* link = kind == kPlcStall ? g_.plc_link() : g_.broker_link();
        link->Stall(std::chrono::milliseconds(length));
        if (!Sleep(length)) link->Stall(std::chrono::milliseconds(0));
        return NowMs();
      }
      case kPlcCut:
        g_.plc_link()->Cut();
        return NowMs();
      case kBrokerCut:
        g_.broker_link()->Cut();
        return NowMs();
      case kDiskFull:
        g_.store_disk()->Fill();
        Sleep(length);
        g_.store_disk()->Free();
        return NowMs();
      case kBrokerFlowControl:
        if (g_.broker().Ctl("set_vm_memory_high_watermark 0.00001") != 0) Problem("the broker took no memory alarm");
        Sleep(length);
        if (g_.broker().Ctl("set_vm_memory_high_watermark 0.4") != 0) Problem("the broker kept its memory alarm");
        return NowMs();
      case kKindCount: break;
    }
    return NowMs();
  }
  // Ends the daemon with `sig`; the fault lasts until its supervisor started it again.
  Ms Signal(Kind kind, int sig) {
    testing::Supervised* d = g_.daemon(kinds_[kind].target);
    const int starts = d->starts();
    d->Signal(sig);
    const auto until = Steady::now() + std::chrono::seconds(60);
    while (d->starts() == starts && Steady::now() < until && !stop_requested)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (d->starts() == starts && !stop_requested) Problem(std::string(kinds_[kind].target) + " did not start again");
    return NowMs();
  }
  void Problem(const std::string& what) {
    std::lock_guard lock(mu_);
    problems_.push_back(what);
  }

 public:
  std::string RateCommand() const {
    return "rate " + std::to_string(kChangesPerSecond) + " " + std::to_string(kChangingNodes) + " " +
           std::to_string(epoch_);
  }

 private:
  Gateway& g_;
  Consumer& consumer_;
  const Ms epoch_;
  const std::vector<KindInfo> kinds_;
  std::mutex mu_;
  std::set<std::string> busy_;
  std::vector<Fault> faults_;
  std::vector<std::pair<Ms, Ms>> plc_down_;
  std::vector<std::string> problems_;
  std::vector<std::thread> threads_;
};

struct Options {
  Ms duration_ms = 10 * 60 * 1000;
  Ms every_ms = 6000;
  unsigned seed = 0;
  std::string root;
  std::string daemons;  // empty: the build's own
  std::string record;   // where to keep the record besides the root (which may go with the run)
  std::vector<Kind> script;  // when set: these faults in this order, `every_ms` apart, instead of random ones
};

double PeakIn(const std::vector<MemoryWatch::Sample>& samples, Ms from, Ms to) {
  double peak = 0;
  for (const auto& s : samples)
    if (s.at >= from && s.at < to) peak = std::max(peak, s.rss_mb);
  return peak;
}

// What the ledger finds in a run.
struct Verdict {
  Classified lost, repeated;
  std::vector<Event> scattered;           // lost where no fault loses: outside whatever the windows
  std::vector<Event> scattered_repeats;   // the same for repeats
  // Share of the run inside a loss window: by service (where a loss of that service goes
  // unnoticed unless its shape or a bound gives it away), by kind of fault (its windows on
  // every service), and the largest of the services'.
  std::map<int, double> coverage_of_service, coverage_of_kind;
  double coverage = 0;
  bool ok() const {
    return lost.outside == 0 && repeated.outside == 0 && scattered.empty() && scattered_repeats.empty();
  }
};

// A memory tier holds up to `memorybuffer` readings (2000 in the soak) and one batch more.
constexpr int64_t kMemoryTier = 2000 + 1000;

Limits SoakLimits() {
  Limits l;
  l.recovery = kRecovery;
  l.held = kHeld;
  l.memory_tier = kMemoryTier;
  l.slack = kSlack;
  return l;
}

Verdict Judge(const std::vector<KindInfo>& kinds, const Record& record) {
  std::vector<FaultKind> ledger_kinds;
  for (const KindInfo& k : kinds) ledger_kinds.push_back(k.ledger);
  Verdict v;
  std::vector<Event> losses, repeats;
  for (const ServiceFlow& f : record.flows) {
    const std::vector<Event> lost = Losses(f, record.from, record.to);
    for (const Event& e : Scattered(f, lost)) v.scattered.push_back(e);
    losses.insert(losses.end(), lost.begin(), lost.end());
    const std::vector<Event> again = Repeats(f, record.from, record.to);
    for (const Event& e : Scattered(f, again)) v.scattered_repeats.push_back(e);
    repeats.insert(repeats.end(), again.begin(), again.end());
  }
  const std::vector<Window> loss_windows = Windows(ledger_kinds, record.faults, record.flows, SoakLimits(), true);
  v.scattered = AwayFromEdges(v.scattered, loss_windows, SoakLimits().reorder);
  v.lost = Classify(losses, loss_windows);
  v.repeated = Classify(repeats, Windows(ledger_kinds, record.faults, record.flows, SoakLimits(), false));
  for (const ServiceFlow& f : record.flows) {
    const double c = Coverage(loss_windows, record.from, record.to,
                              [&](const Window& w) { return w.service == f.service; });
    v.coverage_of_service[f.service] = c;
    v.coverage = std::max(v.coverage, c);
  }
  for (size_t k = 0; k < kinds.size(); ++k)
    v.coverage_of_kind[static_cast<int>(k)] = Coverage(loss_windows, record.from, record.to,
                                                       [&](const Window& w) { return w.kind == static_cast<int>(k); });
  return v;
}

// The ledger's verdict on a run, printed: per kind of fault what it cost beside what it may
// cost, what was delivered, and every loss or repeat outside the windows with the faults
// before it. True when nothing was outside; `longest_recovery_out`: the longest time until
// a service delivered again.
bool JudgeReadings(const std::vector<KindInfo>& kinds, const Record& record, Ms* longest_recovery_out) {
  const std::vector<Fault>& faults = record.faults;
  const std::vector<ServiceFlow>& flows = record.flows;
  const Ms from = record.from, to = record.to;
  const Verdict v = Judge(kinds, record);

  // Per kind: how many, what they cost, the longest until the services delivered again.
  std::map<int, int> count;
  std::map<int, Ms> recovery;
  Ms longest_recovery = 0;
  for (const Fault& f : faults) {
    ++count[f.kind];
    for (int service : kinds[f.kind].ledger.services) {
      const Ms resumed = ResumedAfter(flows[service - 1], f.end);
      const Ms r = resumed < 0 ? kStuck + 1 : resumed - f.end;
      recovery[f.kind] = std::max(recovery[f.kind], r);
      longest_recovery = std::max(longest_recovery, r);
    }
  }
  const auto at = [](const std::map<int, int64_t>& m, int k) { return m.count(k) ? m.at(k) : int64_t{0}; };
  std::printf("\nfault                          injected   lost inside / bound   repeated inside / bound  longest recovery"
              "  loss windows\n");
  for (size_t k = 0; k < kinds.size(); ++k) {
    const int i = static_cast<int>(k);
    std::printf("%-30s %8d %12lld / %-8lld %12lld / %-8lld %10.1f s %11.1f%%\n", kinds[k].ledger.name.c_str(), count[i],
                static_cast<long long>(at(v.lost.inside, i)), static_cast<long long>(at(v.lost.bound, i)),
                static_cast<long long>(at(v.repeated.inside, i)), static_cast<long long>(at(v.repeated.bound, i)),
                recovery[i] / 1000.0, v.coverage_of_kind.at(i) * 100);
  }
  Ms longest_delay = 0;
  int64_t delivered = 0;
  for (const ServiceFlow& f : flows) {
    const auto look = [&](const Delivery& d) {
      if (d.timestamp < from || d.timestamp > to) return;
      ++delivered;
      longest_delay = std::max(longest_delay, d.arrival - d.timestamp);
    };
    for (const auto& [id, ds] : f.interval)
      for (const Delivery& d : ds) look(d);
    for (const Delivery& d : f.changes) look(d);
  }
  std::printf("\n%zu faults in %lld s; %lld readings delivered; longest delay to the broker %.1f s\n", faults.size(),
              static_cast<long long>((to - from) / 1000), static_cast<long long>(delivered), longest_delay / 1000.0);
  int64_t lost_inside = 0, repeated_inside = 0;
  for (const auto& [k, n] : v.lost.inside) lost_inside += n;
  for (const auto& [k, n] : v.repeated.inside) repeated_inside += n;
  std::printf("lost: %lld inside the windows, %lld outside, %zu scattered (no fault loses a lone reading); "
              "repeated: %lld inside, %lld outside, %zu scattered\n",
              static_cast<long long>(lost_inside), static_cast<long long>(v.lost.outside), v.scattered.size(),
              static_cast<long long>(repeated_inside), static_cast<long long>(v.repeated.outside),
              v.scattered_repeats.size());
  std::printf("loss windows cover %.1f%% of the run (", v.coverage * 100);
  for (const auto& [service, c] : v.coverage_of_service) std::printf(" service %d: %.1f%%", service, c * 100);
  std::printf(" )\n");
  // In clusters (a service's events less than 5 s apart), each with the faults that struck
  // in the minute before it, to start the search from.
  const auto explain = [&](const char* what, std::vector<Event> events) {
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return std::pair(a.service, a.at) < std::pair(b.service, b.at); });
    int shown = 0;
    for (size_t i = 0; i < events.size() && shown < 20; ++shown) {
      size_t j = i + 1;
      while (j < events.size() && events[j].service == events[i].service && events[j].at - events[j - 1].at < 5000) ++j;
      const Ms first = events[i].at, last = events[j - 1].at;
      std::printf("  %s service %d, %zu due %+.1f..%+.1f s into the run; faults in the minute before and 5 s after:",
                  what, events[i].service, j - i, (first - from) / 1000.0, (last - from) / 1000.0);
      for (const Fault& f : faults)
        if (f.start <= last + 5000 && f.start > first - 60000)
          std::printf(" [%s %+.1f..%+.1f]", kinds[f.kind].ledger.name.c_str(), (f.start - from) / 1000.0,
                      (f.end - from) / 1000.0);
      std::printf("\n");
      i = j;
    }
  };
  explain("lost outside the windows:", v.lost.outside_events);
  explain("lost scattered:", v.scattered);
  explain("repeated outside the windows:", v.repeated.outside_events);
  explain("repeated scattered:", v.scattered_repeats);
  if (longest_recovery_out) *longest_recovery_out = longest_recovery;
  return v.ok();
}

int Run(const Options& o) {
  signal(SIGTERM, [](int) { stop_requested = true; });
  signal(SIGINT, [](int) { stop_requested = true; });
  std::mt19937 random(o.seed);
  std::vector<KindInfo> kinds = Kinds();
  const bool root_user = ::geteuid() == 0;

  testing::GatewaySettings s;
  s.buffer_binary = o.daemons.empty() ? VARNU_BUFFER_BINARY : o.daemons + "/varnu-buffer";
  s.amqp_binary = o.daemons.empty() ? VARNU_AMQP_BINARY : o.daemons + "/varnu-amqp";
  s.alarms_binary = o.daemons.empty() ? VARNU_ALARMS_BINARY : o.daemons + "/varnu-alarms";
  s.opcua_binary = o.daemons.empty() ? VARNU_OPCUA_BINARY : o.daemons + "/varnu-opcua";
  s.bulk_nodes = kBulkNodes;
  s.browse_root.clear();
  s.monitored_fast = kChangingNodes;
  s.links = true;
  s.restart_delay = std::chrono::seconds(2);
  if (root_user) s.store_disk = "256m";
  std::printf("soak: %lld s, a fault every %lld ms on average, seed %u, root %s\n",
              static_cast<long long>(o.duration_ms / 1000), static_cast<long long>(o.every_ms), o.seed, o.root.c_str());
  if (!root_user) std::printf("soak: not root: no small disk, no full-disk faults\n");
  std::fflush(stdout);
  Gateway g(o.root, s);
  if (!g.ready()) {
    std::printf("soak: the gateway did not come up\n");
    return 1;
  }
  const Ms epoch = NowMs();
  Consumer consumer(g.broker().port(), epoch);
  Injector injector(g, consumer, epoch, kinds);
  if (!g.plc().Command(injector.RateCommand())) {
    std::printf("soak: the PLC did not take the rate\n");
    return 1;
  }
  MemoryWatch memory(g);
  // Both services deliver before the first fault.
  const auto warm_until = Steady::now() + std::chrono::seconds(120);
  while ((consumer.newest(1) == 0 || consumer.newest(2) == 0) && Steady::now() < warm_until && Sleep(200)) {
  }
  if (consumer.newest(1) == 0 || consumer.newest(2) == 0) {
    std::printf("soak: no readings before the first fault (%lld delivered)\n", static_cast<long long>(consumer.readings()));
    return 1;
  }
  Sleep(5000);
  const Ms from = NowMs();
  std::printf("soak: readings flow; injecting faults\n");
  std::fflush(stdout);
  std::map<std::string, int> starts_before;
  for (const char* d : {"buffer", "amqp", "alarms", "opcua_1", "opcua_2"}) starts_before[d] = g.daemon(d)->starts();

  int injected = 0;
  for (const Kind k : o.script) {
    // Each in turn, once its target is free (the fault before it on the same target ended).
    const auto until = Steady::now() + std::chrono::seconds(120);
    while (!injector.Start(k, random) && Steady::now() < until && Sleep(100)) {
    }
    ++injected;
    std::printf("soak: %s\n", kinds[k].ledger.name.c_str());
    std::fflush(stdout);
    Sleep(o.every_ms);
  }
  while (o.script.empty() && NowMs() - from < o.duration_ms && !stop_requested) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const Kind k = static_cast<Kind>(std::uniform_int_distribution<int>(0, kKindCount - 1)(random));
      if (k == kDiskFull && !g.store_disk()) continue;
      if (injector.Start(k, random)) {
        ++injected;
        break;
      }
    }
    Sleep(Injector::Between(random, o.every_ms / 2, o.every_ms * 3 / 2));
    if (injected % 25 == 0) {
      std::printf("soak: %d faults, %lld readings, %lld s\n", injected, static_cast<long long>(consumer.readings()),
                  static_cast<long long>((NowMs() - from) / 1000));
      std::fflush(stdout);
    }
  }
  injector.Join();
  const Ms to = NowMs();
  if (stop_requested) {
    std::printf("soak: stopped after %d faults\n", injected);
    return 2;
  }

  // Quiet: both services deliver what was made after the last fault, and what waited.
  std::map<std::string, int> starts_quiet;
  for (const char* d : {"buffer", "amqp", "alarms", "opcua_1", "opcua_2"}) starts_quiet[d] = g.daemon(d)->starts();
  const auto settle_until = Steady::now() + std::chrono::milliseconds(kStuck);
  while ((consumer.newest(1) < to + 5000 || consumer.newest(2) < to + 5000) && Steady::now() < settle_until && Sleep(500)) {
  }
  const bool caught_up = consumer.newest(1) >= to + 5000 && consumer.newest(2) >= to + 5000;
  Sleep(15000);
  if (stop_requested) return 2;

  // The ledger, kept beside the logs for a replay.
  Record record{from, to, injector.faults(), consumer.Flows()};
  record.flows[0].configured = {testing::kCounterId, testing::kTemperatureId, testing::kSetpointId};
  for (int i = 0; i < kBulkNodes; ++i) record.flows[0].configured.push_back("dp-bulk-" + std::to_string(i));
  record.flows[1].epoch = epoch;
  record.flows[1].rate = kChangesPerSecond;
  record.flows[1].not_produced = injector.plc_down();
  for (const std::string& path : {o.root + "/soak-record.txt", o.record}) {
    if (path.empty()) continue;
    std::ofstream out(path);
    WriteRecord(record, out);
  }
  const std::vector<Fault>& faults = record.faults;
  Ms longest_recovery = 0;
  const bool readings_ok = JudgeReadings(kinds, record, &longest_recovery);
  std::printf("alarms delivered: %lld; corrupt values: %lld\n", static_cast<long long>(consumer.alarms()),
              static_cast<long long>(consumer.corrupt()));

  bool ok = readings_ok && consumer.corrupt() == 0 && caught_up &&
            longest_recovery <= kStuck && injector.problems().empty();
  if (!caught_up) std::printf("STUCK: the services did not deliver again after the last fault\n");
  for (const std::string& p : injector.problems()) std::printf("PROBLEM: %s\n", p.c_str());

  // Daemons: restarts, how runs ended, memory by quarter.
  std::map<std::string, std::pair<int, int>> signalled;  // kills, terms
  for (const Fault& f : faults) {
    if (f.kind <= kTermMonitoring) {
      auto& [kills, terms] = signalled[kinds[f.kind].target];
      (f.kind % 2 == 0 ? kills : terms) += 1;
    }
  }
  const auto samples = memory.samples();
  const Ms quarter = (to - from) / 4;
  std::printf("\ndaemon    restarts  SIGKILL  SIGTERM  other ends                    peak MB first/last quarter\n");
  for (const char* d : {"buffer", "amqp", "alarms", "opcua_1", "opcua_2"}) {
    testing::Supervised* daemon = g.daemon(d);
    const auto [kills, terms] = signalled[d];
    std::string others;
    int killed = 0, crashed = 0;
    for (const auto& [status, n] : daemon->ends()) {
      if (status == -SIGKILL) {
        killed += n;
      } else if (status != -SIGTERM && status != 0 && status != 1) {
        crashed += n;
        others += "status " + std::to_string(status) + " x" + std::to_string(n) + " ";
      } else {
        others += (status == -SIGTERM ? std::string("SIGTERM") : "exit " + std::to_string(status)) + " x" +
                  std::to_string(n) + " ";
      }
    }
    if (killed > kills) {
      others += "SIGKILL not injected x" + std::to_string(killed - kills) + " ";
      crashed += killed - kills;
    }
    const auto it = samples.find(d);
    const double first = it == samples.end() ? 0 : PeakIn(it->second, from, from + quarter);
    const double last = it == samples.end() ? 0 : PeakIn(it->second, to - quarter, to);
    std::printf("%-9s %8d %8d %8d  %-29s %6.1f / %6.1f (%+.0f%%)\n", d, daemon->starts() - 1, kills, terms,
                others.c_str(), first, last, first > 0 ? (last / first - 1) * 100 : 0.0);
    const int quiet_starts = daemon->starts() - starts_quiet[d];
    if (crashed > 0) {
      std::printf("CRASH: %s ended %d times in a way no fault explains\n", d, crashed);
      ok = false;
    }
    if (quiet_starts > 3) {
      std::printf("RESTART LOOP: %s started %d times after the last fault\n", d, quiet_starts);
      ok = false;
    }
    if (o.script.empty() && o.duration_ms >= 10 * 60 * 1000 && first > 0 && last > first * 1.10) {
      std::printf("MEMORY: %s's peak grew from %.1f to %.1f MB\n", d, first, last);
      ok = false;
    }
  }
  std::printf("\nsoak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

// Reads a saved record; 0, or the exit status for a record that cannot be judged.
int LoadRecord(const std::string& file, const std::vector<KindInfo>& kinds, Record* out) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "soak: cannot open %s\n", file.c_str());
    return 2;
  }
  std::string error;
  std::optional<Record> record = ReadRecord(in, &error);
  if (record && record->flows.size() != 2) error = "two flows expected, services 1 and 2";
  if (record && std::any_of(record->faults.begin(), record->faults.end(), [&](const Fault& f) {
        return f.kind < 0 || static_cast<size_t>(f.kind) >= kinds.size();
      }))
    error = "a fault of a kind this build does not know";
  if (!error.empty()) {
    std::fprintf(stderr, "soak: %s: %s\n", file.c_str(), error.c_str());
    return 2;
  }
  *out = std::move(*record);
  return 0;
}

// Judges a saved record again, with the windows of this build.
int Replay(const std::string& file) {
  const std::vector<KindInfo> kinds = Kinds();
  Record record;
  if (int status = LoadRecord(file, kinds, &record); status != 0) return status;
  const bool ok = JudgeReadings(kinds, record, nullptr);
  std::printf("\nsoak replay: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

// How often the ledger catches one reading lost, or one delivered twice, at a random place
// in a run that passed: each trial takes the record, deletes (or repeats a second later)
// one delivery chosen at random, and judges it again. Fails below 90%.
int Power(const std::string& file, int trials, unsigned seed) {
  const std::vector<KindInfo> kinds = Kinds();
  Record record;
  if (int status = LoadRecord(file, kinds, &record); status != 0) return status;
  if (!Judge(kinds, record).ok()) {
    std::printf("soak power: the record does not pass as it is\n");
    return 2;
  }
  // Every delivery inside the run whose reading arrived once: deleting it loses it.
  struct Ref {
    size_t flow;
    std::string id;  // empty: a change
    size_t index;
  };
  std::vector<Ref> refs;
  for (size_t f = 0; f < record.flows.size(); ++f) {
    const ServiceFlow& flow = record.flows[f];
    const auto add = [&](const std::vector<Delivery>& all, const std::string& id, auto key) {
      std::map<int64_t, int> copies;
      for (const Delivery& d : all) ++copies[key(d)];
      for (size_t i = 0; i < all.size(); ++i)
        if (all[i].timestamp >= record.from && all[i].timestamp <= record.to && copies[key(all[i])] == 1)
          refs.push_back({f, id, i});
    };
    for (const auto& [id, ds] : flow.interval) add(ds, id, [](const Delivery& d) { return d.timestamp; });
    add(flow.changes, "", [](const Delivery& d) { return d.value; });
  }
  if (refs.empty()) {
    std::printf("soak power: the record delivered nothing\n");
    return 2;
  }
  std::mt19937 random(seed);
  int caught_lost = 0, caught_repeated = 0;
  for (int t = 0; t < trials; ++t) {
    const Ref& ref = refs[std::uniform_int_distribution<size_t>(0, refs.size() - 1)(random)];
    for (const bool repeat : {false, true}) {
      Record r = record;
      ServiceFlow& flow = r.flows[ref.flow];
      std::vector<Delivery>& all = ref.id.empty() ? flow.changes : flow.interval[ref.id];
      if (repeat) {
        Delivery again = all[ref.index];
        again.arrival += 1000;
        all.push_back(again);
      } else {
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(ref.index));
      }
      if (!Judge(kinds, r).ok()) ++(repeat ? caught_repeated : caught_lost);
    }
  }
  const double lost_rate = 100.0 * caught_lost / trials, repeated_rate = 100.0 * caught_repeated / trials;
  std::printf("soak power: one reading lost at random: caught in %d of %d trials (%.1f%%)\n", caught_lost, trials,
              lost_rate);
  std::printf("soak power: one reading delivered twice at random: caught in %d of %d trials (%.1f%%)\n",
              caught_repeated, trials, repeated_rate);
  const bool ok = lost_rate >= 90 && repeated_rate >= 90;
  std::printf("soak power: %s\n", ok ? "passed" : "FAILED (below 90%)");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace varnu::soak

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--replay") return varnu::soak::Replay(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--power")
    return varnu::soak::Power(argv[2], argc >= 4 ? std::max(1, std::atoi(argv[3])) : 200, 1);
  varnu::soak::Options o;
  o.seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long long v = std::atoll(argv[i + 1]);
    if (flag == "--minutes") o.duration_ms = v * 60 * 1000;
    if (flag == "--seconds") o.duration_ms = v * 1000;
    if (flag == "--every-ms") o.every_ms = std::max(500LL, v);
    if (flag == "--seed") o.seed = static_cast<unsigned>(v);
    if (flag == "--root") o.root = argv[i + 1];
    if (flag == "--daemons") o.daemons = argv[i + 1];
    if (flag == "--record") o.record = argv[i + 1];
    if (flag == "--faults") {
      std::stringstream list(argv[i + 1]);
      for (std::string name; std::getline(list, name, ',');) {
        const auto* found = std::find_if(std::begin(varnu::soak::kKindFlags), std::end(varnu::soak::kKindFlags),
                                         [&](const char* f) { return name == f; });
        if (found == std::end(varnu::soak::kKindFlags)) {
          std::fprintf(stderr, "soak: no fault named %s\n", name.c_str());
          return 2;
        }
        o.script.push_back(static_cast<varnu::soak::Kind>(found - std::begin(varnu::soak::kKindFlags)));
      }
    }
  }
  return varnu::testing::RunInOwnProcessGroup([&] {
    std::unique_ptr<varnu::testing::TempRoot> temp;
    if (o.root.empty()) {
      temp = std::make_unique<varnu::testing::TempRoot>();
      o.root = temp->path();
    }
    return varnu::soak::Run(o);
  });
}
