// The soak's ledger: from what the server produced, what reached the broker and which
// faults struck when, it finds every reading that never arrived or arrived twice and tells
// whether a fault's documented window explains it.
//
// Two kinds of flow are accounted for:
//   - interval readings: one per datapoint and period (a gap of n periods is n - 1 lost),
//   - counted changes: change c of a node is made at epoch + c / rate, so every number in
//     a span must arrive once, except those due while the server was down (not produced).
// A fault's loss window starts either when it struck or, for faults that lose what was in
// the gateway (`loses_in_flight`), at the oldest reading of the service that was produced
// before the fault and arrived after it (what was still on its way), and at least `held`
// (or its kind's longer `holds`) before the fault: what a process held and never passed on
// arrives nowhere. It ends `recovery` after the fault ended. A fault that loses a memory tier (`loses_undelivered`)
// may lose everything produced after the newest reading that had arrived when it struck. A
// repeat window covers what was on its way, the fault and its recovery.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace varnu::soak {

using Ms = int64_t;  // Unix milliseconds

struct Delivery {
  Ms timestamp = 0;  // the reading's own
  Ms arrival = 0;    // when the consumer took it from the broker
  int64_t value = 0;
};

// What a kind of fault may do to the readings of the services it touches.
struct FaultKind {
  std::string name;
  std::vector<int> services;
  bool loses_in_flight = false;   // readings in the gateway when it struck
  bool loses_while_down = false;  // readings due while it lasted
  bool repeats = false;           // readings delivered again
  // Everything not yet handed on when it struck, however old: a memory tier, which holds
  // the oldest readings that wait while newer ones go to the disk.
  bool loses_undelivered = false;
  // How long a process of this kind may hold readings before it passes them on, when
  // longer than the run's usual: what it took and never passed on may be that old.
  Ms holds = 0;
};

struct Fault {
  int kind = 0;
  Ms start = 0, end = 0;
};

// One service's deliveries: interval datapoints, or counted changes.
struct ServiceFlow {
  int service = 0;
  std::map<std::string, std::vector<Delivery>> interval;  // by datapoint
  Ms period = 1000;
  std::vector<Delivery> changes;  // value = change number
  Ms epoch = 0;
  int rate = 0;                       // changes a second
  std::vector<std::pair<Ms, Ms>> not_produced;  // the server was down
};

struct Event {
  int service = 0;
  Ms at = 0;  // when it was due (a loss) or the repeated reading's timestamp
};

// When change `c` of a counted flow (rate > 0) was made.
inline Ms MadeAt(const ServiceFlow& flow, int64_t c) { return flow.epoch + c * 1000 / flow.rate; }

// The readings of `flow` due in [from, to] that never arrived.
inline std::vector<Event> Losses(const ServiceFlow& flow, Ms from, Ms to) {
  std::vector<Event> out;
  for (const auto& [id, deliveries] : flow.interval) {
    std::vector<Ms> stamps;
    for (const Delivery& d : deliveries)
      if (d.timestamp >= from && d.timestamp <= to) stamps.push_back(d.timestamp);
    std::sort(stamps.begin(), stamps.end());
    stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
    if (stamps.empty()) {
      for (Ms t = from; t <= to; t += flow.period) out.push_back({flow.service, t});
      continue;
    }
    // Before the first, between two, after the last: a period's worth each, rounded.
    const auto gap = [&](Ms a, Ms b, bool inner) {
      const double periods = static_cast<double>(b - a) / flow.period;
      const int64_t missing = inner ? static_cast<int64_t>(periods + 0.5) - 1 : static_cast<int64_t>(periods - 0.5);
      for (int64_t k = 1; k <= missing; ++k) out.push_back({flow.service, a + k * flow.period});
    };
    gap(from, stamps.front(), false);
    for (size_t i = 1; i < stamps.size(); ++i) gap(stamps[i - 1], stamps[i], true);
    gap(stamps.back(), to, false);
  }
  if (flow.rate > 0) {
    const auto number_at = [&](Ms t) { return (t - flow.epoch) * flow.rate / 1000; };
    std::vector<int64_t> seen;
    for (const Delivery& d : flow.changes) seen.push_back(d.value);
    std::sort(seen.begin(), seen.end());
    for (int64_t c = number_at(from) + 1; c <= number_at(to); ++c) {
      if (std::binary_search(seen.begin(), seen.end(), c)) continue;
      const Ms t = MadeAt(flow, c);
      const bool produced = std::none_of(flow.not_produced.begin(), flow.not_produced.end(),
                                         [&](const auto& down) { return t >= down.first && t <= down.second; });
      if (produced) out.push_back({flow.service, t});
    }
  }
  return out;
}

// Every arrival of a reading after its first: the same datapoint and timestamp, or the
// same change number; at the repeated copy's timestamp.
inline std::vector<Event> Repeats(const ServiceFlow& flow, Ms from, Ms to) {
  std::vector<Event> out;
  const auto repeated = [&](std::vector<Delivery> all, auto key) {
    std::sort(all.begin(), all.end(), [&](const Delivery& a, const Delivery& b) {
      return std::pair(key(a), a.arrival) < std::pair(key(b), b.arrival);
    });
    for (size_t i = 1; i < all.size(); ++i)
      if (key(all[i]) == key(all[i - 1]) && all[i].timestamp >= from && all[i].timestamp <= to)
        out.push_back({flow.service, all[i].timestamp});
  };
  for (const auto& [id, deliveries] : flow.interval) repeated(deliveries, [](const Delivery& d) { return d.timestamp; });
  repeated(flow.changes, [](const Delivery& d) { return d.value; });
  return out;
}

// When a delivered change was made: the time its losses are counted at (its reading's
// timestamp is when the connector received it, a little later).
inline Ms MadeAt(const ServiceFlow& flow, const Delivery& change) {
  return flow.rate > 0 ? MadeAt(flow, change.value) : change.timestamp;
}

// The oldest reading of `flow` produced before `at` that arrived after it; `at` when none.
inline Ms OldestInFlight(const ServiceFlow& flow, Ms at) {
  Ms oldest = at;
  const auto look = [&](const Delivery& d, Ms made) {
    if (made < at && d.arrival > at) oldest = std::min(oldest, made);
  };
  for (const auto& [id, deliveries] : flow.interval)
    for (const Delivery& d : deliveries) look(d, d.timestamp);
  for (const Delivery& d : flow.changes) look(d, MadeAt(flow, d));
  return oldest;
}

// The newest reading of `flow` that had arrived by `at`; `at` when none had.
inline Ms NewestDeliveredBy(const ServiceFlow& flow, Ms at) {
  Ms newest = -1;
  const auto look = [&](const Delivery& d, Ms made) {
    if (d.arrival <= at) newest = std::max(newest, made);
  };
  for (const auto& [id, deliveries] : flow.interval)
    for (const Delivery& d : deliveries) look(d, d.timestamp);
  for (const Delivery& d : flow.changes) look(d, MadeAt(flow, d));
  return newest < 0 ? at : newest;
}

struct Classified {
  std::map<int, int64_t> inside;  // by fault kind: the window that explains it
  int64_t outside = 0;
  std::vector<Event> outside_events;
};

struct Window {
  int kind;
  int service;
  Ms from, to;
};

// The loss or repeat windows of `faults` for `flows`.
inline std::vector<Window> Windows(const std::vector<FaultKind>& kinds, const std::vector<Fault>& faults,
                                   const std::vector<ServiceFlow>& flows, Ms recovery, bool losses, Ms held = 0) {
  std::vector<Window> out;
  for (const Fault& f : faults) {
    const FaultKind& k = kinds[f.kind];
    for (const ServiceFlow& flow : flows) {
      if (std::find(k.services.begin(), k.services.end(), flow.service) == k.services.end()) continue;
      // What a process held and never passed on is in no delivery: at least `held` before
      // the fault, further back when what was delivered after it is older.
      const auto on_its_way = [&] { return std::min(OldestInFlight(flow, f.start), f.start - std::max(held, k.holds)); };
      if (losses) {
        if (k.loses_undelivered) {
          out.push_back({f.kind, flow.service, std::min(on_its_way(), NewestDeliveredBy(flow, f.start)), f.end + recovery});
        } else if (k.loses_in_flight) {
          out.push_back({f.kind, flow.service, on_its_way(), f.end + recovery});
        } else if (k.loses_while_down) {
          out.push_back({f.kind, flow.service, f.start, f.end + recovery});
        }
      } else if (k.repeats) {
        // A repeat is of something that was on its way when the fault struck (an
        // unconfirmed publication, an unacknowledged answer) or came after it.
        out.push_back({f.kind, flow.service, on_its_way(), f.end + recovery});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Window& a, const Window& b) { return a.from < b.from; });
  return out;
}

// Each event goes to the window of its service that holds it and opened last: the fault
// nearest before it. Faults overlap; the one that struck last is the likeliest cause.
inline Classified Classify(const std::vector<Event>& events, const std::vector<Window>& windows) {
  Classified c;
  for (const Event& e : events) {
    const auto w = std::find_if(windows.rbegin(), windows.rend(),
                                [&](const Window& w) { return w.service == e.service && e.at >= w.from && e.at <= w.to; });
    if (w != windows.rend()) {
      ++c.inside[w->kind];
    } else {
      ++c.outside;
      c.outside_events.push_back(e);
    }
  }
  return c;
}

}  // namespace varnu::soak
