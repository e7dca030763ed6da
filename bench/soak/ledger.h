// The soak's ledger: from what the server produced, what reached the broker and which
// faults struck when, it finds every reading that never arrived or arrived twice and tells
// whether a fault's documented window explains it.
//
// Two kinds of flow are accounted for:
//   - interval readings: one per configured datapoint and period (a gap of n periods is
//     n - 1 lost; a datapoint that never delivers loses every period),
//   - counted changes: change c of a node is made at epoch + c / rate, so every number in
//     a span must arrive once, except those due while the server was down (not produced).
//
// A fault explains a loss only within its window and its bound, and only a loss shaped as
// a fault loses: whole batches. Readings go through the gateway in batches of a service,
// so what a fault loses is all of a service's datapoints for the same periods, or a run
// of consecutive changes; a lone reading missing among delivered ones is no fault's doing
// (`Scattered`) and fails the run wherever it lies.
//
// A loss window opens when its fault struck (for a kind that loses what a process held:
// at the newest reading it had handed on) and closes when its service delivered again
// after the fault ended (plus a little), at most `recovery` after the end. A kind that loses a
// memory tier reaches back to the newest reading that had arrived when it struck. Its
// bound: what the service makes while it is open (for a kind that loses what came due),
// what a process holds (`held` of production), and the memory tier's readings. A repeat
// window covers what was on its way (first copies only: a repeated copy never widens a
// window), the fault and its recovery, bounded by what a process of its kind holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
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
  bool loses_in_flight = false;   // readings a process of this kind held when it struck
  bool loses_while_down = false;  // readings due until its services delivered again
  bool repeats = false;           // readings delivered again
  // Everything not yet handed on when it struck, however old: a memory tier, which holds
  // the oldest readings that wait while newer ones go to the disk.
  bool loses_undelivered = false;
  // How long a process of this kind may hold readings before it passes them on, when
  // longer than the run's usual.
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
  std::vector<std::string> configured;                    // interval datapoints that must deliver
  Ms period = 1000;
  std::vector<Delivery> changes;  // value = change number
  Ms epoch = 0;
  int rate = 0;                                 // changes a second
  std::vector<std::pair<Ms, Ms>> not_produced;  // the server was down
};

struct Event {
  int service = 0;
  Ms at = 0;  // when it was due (a loss) or the repeated reading's timestamp
};

// Readings the flow makes a millisecond.
inline double PerMs(const ServiceFlow& flow) {
  if (flow.rate > 0) return flow.rate / 1000.0;
  const size_t datapoints = std::max(flow.configured.size(), flow.interval.size());
  return static_cast<double>(datapoints) / static_cast<double>(flow.period);
}

// When change `c` of a counted flow (rate > 0) was made.
inline Ms MadeAt(const ServiceFlow& flow, int64_t c) { return flow.epoch + c * 1000 / flow.rate; }

// The readings of `flow` due in [from, to] that never arrived.
inline std::vector<Event> Losses(const ServiceFlow& flow, Ms from, Ms to) {
  std::vector<Event> out;
  std::set<std::string> ids;
  for (const auto& [id, deliveries] : flow.interval) ids.insert(id);
  ids.insert(flow.configured.begin(), flow.configured.end());
  for (const std::string& id : ids) {
    std::vector<Ms> stamps;
    if (auto it = flow.interval.find(id); it != flow.interval.end())
      for (const Delivery& d : it->second)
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

// The losses (or repeats) of `flow` that no fault can have caused, since faults lose and
// repeat whole batches: an interval reading lost while at least half of the service's
// datapoints of that period were not, a change lost in a run of fewer than `min_run`
// consecutive numbers.
inline std::vector<Event> Scattered(const ServiceFlow& flow, const std::vector<Event>& losses, int min_run = 5) {
  std::vector<Event> out;
  if (flow.rate > 0) {
    std::vector<int64_t> numbers;
    for (const Event& e : losses) numbers.push_back((e.at - flow.epoch) * flow.rate / 1000);
    std::vector<size_t> order(losses.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return numbers[a] < numbers[b]; });
    // A run that reaches a span the server did not produce is cut short by it, not
    // shaped by a fault: the changes made just before the server went down.
    const auto produced = [&](int64_t c) {
      const Ms t = MadeAt(flow, c);
      return std::none_of(flow.not_produced.begin(), flow.not_produced.end(),
                          [&](const auto& down) { return t >= down.first && t <= down.second; });
    };
    for (size_t i = 0; i < order.size();) {
      size_t j = i + 1;
      while (j < order.size() && numbers[order[j]] <= numbers[order[j - 1]] + 1) ++j;
      const bool cut = !produced(numbers[order[i]] - 1) || !produced(numbers[order[j - 1]] + 1);
      if (static_cast<int>(j - i) < min_run && !cut)
        for (size_t k = i; k < j; ++k) out.push_back(losses[order[k]]);
      i = j;
    }
    return out;
  }
  // The losses due within half a period either side: one per datapoint that missed it.
  const size_t datapoints = std::max(flow.configured.size(), flow.interval.size());
  std::vector<Ms> at;
  for (const Event& e : losses) at.push_back(e.at);
  std::sort(at.begin(), at.end());
  for (const Event& e : losses) {
    const auto lo = std::lower_bound(at.begin(), at.end(), e.at - flow.period / 2);
    const auto hi = std::lower_bound(at.begin(), at.end(), e.at + flow.period / 2);
    if (2 * static_cast<size_t>(hi - lo) < datapoints) out.push_back(e);
  }
  return out;
}

// Every arrival of a reading after its first: the same datapoint and timestamp, or the
// same change number; at the reading's timestamp (a change: when it was made).
inline std::vector<Event> Repeats(const ServiceFlow& flow, Ms from, Ms to) {
  std::vector<Event> out;
  const auto repeated = [&](std::vector<Delivery> all, auto key, auto at) {
    std::sort(all.begin(), all.end(), [&](const Delivery& a, const Delivery& b) {
      return std::pair(key(a), a.arrival) < std::pair(key(b), b.arrival);
    });
    for (size_t i = 1; i < all.size(); ++i)
      if (key(all[i]) == key(all[i - 1]) && all[i].timestamp >= from && all[i].timestamp <= to)
        out.push_back({flow.service, at(all[i])});
  };
  for (const auto& [id, deliveries] : flow.interval)
    repeated(deliveries, [](const Delivery& d) { return d.timestamp; }, [](const Delivery& d) { return d.timestamp; });
  if (flow.rate > 0)
    repeated(flow.changes, [](const Delivery& d) { return d.value; },
             [&](const Delivery& d) { return MadeAt(flow, d.value); });
  return out;
}

// When a delivered change was made: the time its losses are counted at (its reading's
// timestamp is when the connector received it, a little later).
inline Ms MadeAt(const ServiceFlow& flow, const Delivery& change) {
  return flow.rate > 0 ? MadeAt(flow, change.value) : change.timestamp;
}

// Each reading's first arrival only: a repeated copy says nothing of what was on its way.
template <class F>
void ForFirstCopies(const ServiceFlow& flow, F look) {
  const auto first = [&](const std::vector<Delivery>& all, auto key) {
    std::map<int64_t, const Delivery*> by_key;
    for (const Delivery& d : all) {
      auto [it, fresh] = by_key.emplace(key(d), &d);
      if (!fresh && d.arrival < it->second->arrival) it->second = &d;
    }
    for (const auto& [k, d] : by_key) look(*d, MadeAt(flow, *d));
  };
  for (const auto& [id, deliveries] : flow.interval) first(deliveries, [](const Delivery& d) { return d.timestamp; });
  first(flow.changes, [](const Delivery& d) { return d.value; });
}

// The oldest reading of `flow` produced before `at` that first arrived after it; `at`
// when none.
inline Ms OldestInFlight(const ServiceFlow& flow, Ms at) {
  Ms oldest = at;
  ForFirstCopies(flow, [&](const Delivery& d, Ms made) {
    if (made < at && d.arrival > at) oldest = std::min(oldest, made);
  });
  return oldest;
}

// The newest reading of `flow` that had arrived by `at`; `at` when none had.
inline Ms NewestDeliveredBy(const ServiceFlow& flow, Ms at) {
  Ms newest = -1;
  ForFirstCopies(flow, [&](const Delivery& d, Ms made) {
    if (d.arrival <= at) newest = std::max(newest, made);
  });
  return newest < 0 ? at : newest;
}

// The newest reading of `flow` made before `at` that arrived at all, however late; -1 when
// none did. A connector hands its readings on in the order it made them, so what a fault
// at `at` took from it was made after this one.
inline Ms NewestHandedOnBefore(const ServiceFlow& flow, Ms at) {
  Ms newest = -1;
  ForFirstCopies(flow, [&](const Delivery&, Ms made) {
    if (made < at) newest = std::max(newest, made);
  });
  return newest;
}

// When `flow` made its first reading that arrived at or after `at`; nullopt-like -1 when
// none did.
inline Ms ResumedAfter(const ServiceFlow& flow, Ms at) {
  Ms first = -1;
  ForFirstCopies(flow, [&](const Delivery&, Ms made) {
    if (made >= at && (first < 0 || made < first)) first = made;
  });
  return first;
}

struct Limits {
  Ms recovery = 20000;  // a window closes at most this long after its fault ended
  Ms slack = 2000;      // after the service delivered again
  Ms held = 5000;       // what a process holds before passing it on
  // What a process may hold when what it sends is not taken (a buffer on a full disk):
  // its queues' worth.
  Ms longest_hold = 60000;
  // How far a reading may come before one made a little earlier: workers that convert a
  // subscription's changes side by side may put them into different batches.
  Ms reorder = 250;
  int64_t memory_tier = 0;  // readings a memory tier may hold
};

struct Window {
  int kind;
  int service;
  Ms from, to;
  int64_t bound;  // events it may explain
  // For a kind that loses what a process held: the newest reading it had handed on. Side
  // by side workers put a few readings made about then into the batch after it, so what
  // the fault lost there lies between delivered ones, not in a run.
  Ms edge = -1;
};

// The loss or repeat windows of `faults` for `flows`.
inline std::vector<Window> Windows(const std::vector<FaultKind>& kinds, const std::vector<Fault>& faults,
                                   const std::vector<ServiceFlow>& flows, const Limits& limits, bool losses) {
  std::vector<Window> out;
  for (const Fault& f : faults) {
    const FaultKind& k = kinds[f.kind];
    for (const ServiceFlow& flow : flows) {
      if (std::find(k.services.begin(), k.services.end(), flow.service) == k.services.end()) continue;
      const Ms held = std::max(limits.held, k.holds);
      const Ms resumed = ResumedAfter(flow, f.end);
      const Ms to = resumed < 0 ? f.end + limits.recovery : std::min(resumed + limits.slack, f.end + limits.recovery);
      const double per_ms = PerMs(flow);
      const auto made_in = [&](Ms span) { return static_cast<int64_t>(per_ms * static_cast<double>(span) + 0.5); };
      if (losses) {
        if (!k.loses_in_flight && !k.loses_while_down && !k.loses_undelivered) continue;
        Ms from = f.start;
        Ms edge = -1;
        int64_t bound = 0;
        if (k.loses_in_flight) {
          // What it held: everything made after the newest reading it had handed on (what
          // was made before that, it had handed on before), which is the last few seconds
          // unless what it sent was not taken; what it held when nothing tells.
          from = f.start - held;
          const Ms handed_on = NewestHandedOnBefore(flow, f.start);
          if (handed_on >= 0) {
            from = std::max(f.start - limits.longest_hold, handed_on - limits.reorder);
            edge = handed_on;
          }
          bound += std::max(made_in(held), made_in(f.start - from));
        }
        if (k.loses_undelivered) {
          from = std::min(from, NewestDeliveredBy(flow, f.start));
          bound += limits.memory_tier;
        }
        if (k.loses_while_down) bound += made_in(to - f.start);
        out.push_back({f.kind, flow.service, from, to, bound, edge});
      } else if (k.repeats) {
        // A repeat is of something that was on its way when the fault struck (an
        // unconfirmed publication, an unsettled pull) or came after it.
        // At most what a process of its kind holds: a pull, a publication, a batch.
        const Ms from = std::min(OldestInFlight(flow, f.start), f.start - held);
        out.push_back({f.kind, flow.service, from, to, made_in(held)});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Window& a, const Window& b) { return a.from < b.from; });
  return out;
}

// `scattered` less what lies within `reorder` of the edge of a window of its service: a
// fault that struck while workers converted side by side loses readings interleaved with
// the last ones it handed on.
inline std::vector<Event> AwayFromEdges(const std::vector<Event>& scattered, const std::vector<Window>& windows,
                                        Ms reorder) {
  std::vector<Event> out;
  for (const Event& e : scattered)
    if (std::none_of(windows.begin(), windows.end(), [&](const Window& w) {
          return w.edge >= 0 && w.service == e.service && e.at >= w.edge - reorder && e.at <= w.edge + reorder;
        }))
      out.push_back(e);
  return out;
}

struct Classified {
  std::map<int, int64_t> inside;  // by fault kind: the window that explains it
  std::map<int, int64_t> bound;   // by fault kind: what its windows may explain
  int64_t outside = 0;
  std::vector<Event> outside_events;
};

// Each event goes to the window of its service that holds it, opened last and with room
// left in its bound: the fault nearest before it (faults overlap; the one that struck last
// is the likeliest cause). What no window can take is outside.
inline Classified Classify(const std::vector<Event>& events, const std::vector<Window>& windows) {
  Classified c;
  std::vector<int64_t> left;
  for (const Window& w : windows) {
    left.push_back(w.bound);
    c.bound[w.kind] += w.bound;
  }
  std::vector<Event> sorted = events;
  std::sort(sorted.begin(), sorted.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  for (const Event& e : sorted) {
    bool taken = false;
    for (size_t i = windows.size(); i-- > 0;) {
      const Window& w = windows[i];
      if (w.service != e.service || e.at < w.from || e.at > w.to || left[i] <= 0) continue;
      --left[i];
      ++c.inside[w.kind];
      taken = true;
      break;
    }
    if (!taken) {
      ++c.outside;
      c.outside_events.push_back(e);
    }
  }
  return c;
}

// The share of [from, to] that lies inside any of `windows` that `pick` keeps.
template <class Pick>
double Coverage(const std::vector<Window>& windows, Ms from, Ms to, Pick pick) {
  std::vector<std::pair<Ms, Ms>> spans;
  for (const Window& w : windows)
    if (pick(w)) spans.push_back({std::max(w.from, from), std::min(w.to, to)});
  std::sort(spans.begin(), spans.end());
  Ms covered = 0, reach = from;
  for (const auto& [a, b] : spans) {
    if (b <= reach) continue;
    covered += b - std::max(a, reach);
    reach = b;
  }
  return to > from ? static_cast<double>(covered) / static_cast<double>(to - from) : 0;
}

inline double Coverage(const std::vector<Window>& windows, Ms from, Ms to) {
  return Coverage(windows, from, to, [](const Window&) { return true; });
}

}  // namespace varnu::soak
