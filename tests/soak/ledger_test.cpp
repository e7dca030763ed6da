// The soak's ledger decides whether a run passes: a loss it misses, or one it wrongly puts
// inside a fault's window, would let a broken gateway through.
#include "bench/soak/ledger.h"

#include <gmock/gmock.h>

#include <set>

namespace varnu::soak {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

std::vector<Delivery> Ticks(std::vector<Ms> stamps, Ms delay = 500) {
  std::vector<Delivery> out;
  for (Ms t : stamps) out.push_back({t, t + delay, 0});
  return out;
}

TEST(SoakLedger, IntervalGapsCountTheMissedPeriodsAtTheirDueTimes) {
  ServiceFlow flow;
  flow.service = 1;
  // Ticks a little late or early are no loss; 4000 -> 7100 misses two; the end misses one;
  // the same tick twice is a repeat, not two readings.
  flow.interval["dp-counter"] = Ticks({1010, 1990, 3020, 4000, 7100, 8000, 8000});
  flow.interval["dp-bulk-0"] = Ticks({3000});  // nothing before 3000 nor after it
  const auto losses = Losses(flow, 1000, 10000);
  std::vector<Ms> counter_at;
  for (const Event& e : losses) counter_at.push_back(e.at);
  // An edge of the span counts the periods wholly inside it.
  EXPECT_THAT(counter_at, ElementsAre(2000, 4000, 5000, 6000, 7000, 8000, 9000,  // dp-bulk-0
                                      5000, 6000, 9000));                        // dp-counter
  EXPECT_THAT(Repeats(flow, 1000, 10000), ElementsAre(Field(&Event::at, 8000)));
}

TEST(SoakLedger, CountedChangesMissingWhileTheServerWasDownWereNeverMade) {
  ServiceFlow flow;
  flow.service = 2;
  flow.epoch = 0;
  flow.rate = 10;  // change c at c * 100 ms
  for (int64_t c : {1, 2, 4, 7, 8, 9, 10, 4}) flow.changes.push_back({c * 100, c * 100 + 50, c});
  flow.changes.back().arrival = 5000;  // 4 again, later
  flow.not_produced = {{450, 650}};    // 5 and 6 were never made
  EXPECT_THAT(Losses(flow, 0, 1000), ElementsAre(Field(&Event::at, 300)));
  EXPECT_THAT(Repeats(flow, 0, 1000), ElementsAre(Field(&Event::at, 400)));
}

// One interval datapoint read every second from 0 to 60 s, delivered 100 ms later, except
// the seconds in `missing`.
ServiceFlow OneDatapoint(std::set<Ms> missing = {}) {
  ServiceFlow flow;
  flow.service = 1;
  flow.configured = {"dp-counter"};
  for (Ms t = 0; t <= 60000; t += 1000)
    if (!missing.count(t)) flow.interval["dp-counter"].push_back({t, t + 100, 0});
  return flow;
}

Limits Tight() {
  Limits l;
  l.recovery = 20000;
  l.slack = 1000;
  l.held = 2000;
  l.memory_tier = 3;
  return l;
}

TEST(SoakLedger, WindowsExplainOnlyWhatTheirFaultMayDoAndNoMore) {
  const std::vector<FaultKind> kinds = {
      {"SIGKILL connector", {1}, /*in_flight=*/true, /*while_down=*/true, true},
      {"SIGTERM buffer", {1}, false, false, false},  // must lose nothing
      {"link stall", {1}, false, /*while_down=*/true, false},
  };
  // Killed at 10.5 s, started again at 12.5 s, delivering again from 15 s: 9 (what it held)
  // to 14 lost. Stalled 30-33 s, delivering again at 36 s: 31 to 35 lost.
  const ServiceFlow flow = OneDatapoint({9000, 10000, 11000, 12000, 13000, 14000, 31000, 32000, 33000, 34000, 35000});
  const std::vector<Fault> faults = {{0, 10500, 12500}, {1, 20000, 20100}, {2, 30000, 33000}};
  const std::vector<Window> windows = Windows(kinds, faults, {flow}, Tight(), true);
  ASSERT_EQ(windows.size(), 2u);  // none for the stop that must lose nothing
  // From the newest reading it had handed on (8 s, less the 250 ms that side by side
  // workers may reorder) until it delivered again and a second more; bound: what it made
  // since (2.75 s), and from the kill until 16 s (5.5 s), one reading a second, rounded.
  EXPECT_EQ(windows[0].from, 7750);
  EXPECT_EQ(windows[0].to, 16000);
  EXPECT_EQ(windows[0].bound, 3 + 6);
  const Classified lost = Classify(Losses(flow, 0, 60000), windows);
  EXPECT_EQ(lost.outside, 0);
  EXPECT_THAT(lost.inside, ElementsAre(std::pair(0, 6), std::pair(2, 5)));
  // A reading lost at 21 s, after the stop that loses nothing, is outside; so is a loss
  // beyond a window's bound: the stall's window (30-37 s) may explain 7.
  EXPECT_EQ(Classify({{1, 21000}}, windows).outside, 1);
  std::vector<Event> many;
  for (Ms t = 30000; t <= 37000; t += 1000) many.push_back({1, t});
  EXPECT_EQ(Classify(many, windows).outside, 1);
  EXPECT_EQ(Classify(many, windows).bound.at(2), 7);
}

// Readings go through the gateway in batches of a service: a fault loses all of a
// service's datapoints for a period, or a run of changes. A lone reading missing among
// delivered ones fails the run wherever it is, as does a datapoint that never delivers.
TEST(SoakLedger, LossesNoFaultCanCauseAreScattered) {
  ServiceFlow interval;
  interval.service = 1;
  interval.configured = {"a", "b", "c", "d", "silent"};
  for (const char* id : {"a", "b", "c", "d"})
    for (Ms t = 0; t <= 10000; t += 1000)
      if (!(t >= 3000 && t <= 4000) && !(t == 7000 && std::string(id) == "b"))  // 3-4 s: all; 7 s: only b
        interval.interval[id].push_back({t + (id[0] - 'a') * 7, t + 50, 0});  // a few ms apart
  const std::vector<Event> lost = Losses(interval, 0, 10000);
  std::multiset<Ms> scattered;
  for (const Event& e : Scattered(interval, lost)) scattered.insert((e.at + 500) / 1000 * 1000);
  // 3 and 4 s: five of five missing; 7 s: b and silent; every other second: silent alone.
  EXPECT_EQ(scattered.count(3000), 0u);
  EXPECT_EQ(scattered.count(4000), 0u);
  EXPECT_EQ(scattered.count(7000), 2u);
  EXPECT_EQ(scattered.count(5000), 1u);
  EXPECT_EQ(scattered.size(), 11u - 2u + 1u);  // silent in 9 seconds, and b at 7 s

  ServiceFlow changes;
  changes.service = 2;
  changes.rate = 100;  // change c at 10c ms
  for (int64_t c = 1; c <= 100; ++c)
    if (!(c >= 20 && c <= 29) && !(c >= 50 && c <= 52)) changes.changes.push_back({c * 10, c * 10 + 5, c});
  const std::vector<Event> gaps = Scattered(changes, Losses(changes, 0, 1000));
  ASSERT_EQ(gaps.size(), 3u);  // the run of ten is a fault's; three in a row are not
  EXPECT_EQ(gaps.front().at, 500);
  // Unless the server went down right after them: what it made last before it stopped.
  changes.not_produced = {{525, 700}};
  EXPECT_TRUE(Scattered(changes, Losses(changes, 0, 1000)).empty());
}

// What was on its way is judged by first copies: a stale repeat arriving after a fault
// does not reach its repeat window back over an unrelated loss.
TEST(SoakLedger, ARepeatedCopyNeverWidensAWindow) {
  ServiceFlow flow = OneDatapoint();
  flow.interval["dp-counter"].push_back({2000, 40500, 0});  // second 2 again, much later
  const std::vector<FaultKind> kinds = {{"SIGTERM bridge", {1}, false, false, /*repeats=*/true}};
  const std::vector<Window> repeats = Windows(kinds, {{0, 40000, 40200}}, {flow}, Tight(), false);
  ASSERT_EQ(repeats.size(), 1u);
  EXPECT_EQ(repeats[0].from, 38000);  // what it held, not back to second 2
  EXPECT_EQ(Classify(Repeats(flow, 0, 60000), repeats).outside, 1);
  EXPECT_EQ(OldestInFlight(flow, 40000), 40000);  // nothing first arrived after it
}

// A bridge killed while the broker did not answer held its pulls of the last 25 s, and
// repeats what of them the broker had; other kinds hold for the usual time.
TEST(SoakLedger, AKindThatHoldsLongerReachesFurtherBack) {
  const ServiceFlow flow = OneDatapoint();
  for (const Ms holds : {Ms{0}, Ms{25000}}) {
    FaultKind k{"SIGKILL bridge", {1}, false, false, /*repeats=*/true};
    k.holds = holds;
    const std::vector<Window> w = Windows({k}, {{0, 40000, 40100}}, {flow}, Tight(), false);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].from, holds > 0 ? 15000 : 38000) << holds;
    EXPECT_EQ(w[0].bound, holds > 0 ? 25 : 2) << holds;
  }
}

// A connector hands its readings on in the order it made them: what arrived, however late,
// was handed on before the fault, and so was everything made before it. A batch lost just
// before the newest reading that arrived is no fault's doing, however recent.
TEST(SoakLedger, AWindowReachesNoFurtherBackThanWhatWasHandedOn) {
  const FaultKind k{"SIGKILL connector", {1}, /*in_flight=*/true, /*while_down=*/true, true};
  // Killed at 10.5 s, delivering again from 13 s. 10 s had been handed on (it arrived at
  // 10.1 s); 11 and 12 s were lost while it was down.
  const ServiceFlow down = OneDatapoint({11000, 12000});
  const std::vector<Window> w = Windows({k}, {{0, 10500, 12500}}, {down}, Tight(), true);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].from, 10000 - Tight().reorder);
  EXPECT_EQ(Classify(Losses(down, 0, 60000), w).outside, 0);
  // 9 s missing besides, with 10 s delivered: lost before the kill, by no fault. It lies
  // within what a connector may hold (2 s) and would pass without the reading after it.
  const ServiceFlow early = OneDatapoint({9000, 11000, 12000});
  EXPECT_EQ(Classify(Losses(early, 0, 60000), Windows({k}, {{0, 10500, 12500}}, {early}, Tight(), true)).outside, 1);
  // Nothing handed on for a while (its buffer did not take it): all it held since, and as
  // many as it made since; nothing handed on at all: what it holds before passing it on.
  const ServiceFlow stuck = OneDatapoint({6000, 7000, 8000, 9000, 10000, 11000, 12000});
  const std::vector<Window> held = Windows({k}, {{0, 10500, 12500}}, {stuck}, Tight(), true);
  EXPECT_EQ(held[0].from, 5000 - Tight().reorder);
  EXPECT_EQ(Classify(Losses(stuck, 0, 60000), held).outside, 0);
  ServiceFlow none;
  none.service = 1;
  none.configured = {"dp-counter"};
  EXPECT_EQ(Windows({k}, {{0, 10500, 12500}}, {none}, Tight(), true)[0].from, 8500);
}

// Workers that convert a subscription's changes side by side put a few made just before
// the last batch a killed connector handed on into the batch after it: lost between
// delivered ones. That is the fault's shape at its edge; the same loss elsewhere is not.
TEST(SoakLedger, ChangesLostBetweenTheLastDeliveredAtAFaultsEdgeAreItsShape) {
  ServiceFlow flow;
  flow.service = 2;
  flow.epoch = 0;
  flow.rate = 10;  // change c at c * 100 ms
  const std::set<int64_t> lost = {30, 46, 47, 49, 50, 51, 52, 53, 54, 55};
  for (int64_t c = 1; c <= 80; ++c)
    if (!lost.count(c)) flow.changes.push_back({c * 100 + 5, c < 49 ? c * 100 + 50 : 9000, c});
  const FaultKind k{"SIGKILL connector", {2}, /*in_flight=*/true, /*while_down=*/true, true};
  const std::vector<Window> w = Windows({k}, {{0, 5050, 5400}}, {flow}, Tight(), true);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].edge, 4800);  // 48, the newest handed on
  const std::vector<Event> losses = Losses(flow, 0, 8000);
  EXPECT_EQ(Classify(losses, w).outside, 1);  // 30, long before
  std::vector<Ms> scattered;
  for (const Event& e : AwayFromEdges(Scattered(flow, losses), w, Tight().reorder)) scattered.push_back(e.at);
  EXPECT_THAT(scattered, ElementsAre(3000));  // 46 and 47 are the kill's
}

// A buffer killed while the broker was away: its memory tier held the oldest readings that
// waited (5-7 s), the disk the newer ones, delivered after the kill. The loss reaches back
// to the newest reading that had arrived (4 s), bounded by what a memory tier holds.
TEST(SoakLedger, AKilledMemoryTierLosesAtMostWhatItHolds) {
  const auto waited = [](ServiceFlow flow) {
    for (Delivery& d : flow.interval["dp-counter"])
      if (d.timestamp >= 9000 && d.timestamp <= 12000) d.arrival = 12500;  // waited on disk
    return flow;
  };
  const ServiceFlow flow = waited(OneDatapoint({5000, 6000, 7000, 8000}));
  FaultKind k{"SIGKILL buffer", {1}, /*in_flight=*/true, false, true};
  k.loses_undelivered = true;
  const std::vector<Window> w = Windows({k}, {{0, 10000, 10100}}, {flow}, Tight(), true);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].from, 4000);
  EXPECT_EQ(w[0].bound, 3 + 2);  // the memory tier, and what it held
  EXPECT_EQ(Classify(Losses(flow, 0, 60000), w).outside, 0);
  // 3 s was lost before 4 s arrived: no memory tier held it.
  const ServiceFlow more = waited(OneDatapoint({3000, 5000, 6000, 7000, 8000}));
  EXPECT_EQ(Classify(Losses(more, 0, 60000), Windows({k}, {{0, 10000, 10100}}, {more}, Tight(), true)).outside, 1);
}

TEST(SoakLedger, CoverageCountsOverlappingWindowsOnce) {
  const std::vector<Window> w = {{0, 1, 0, 20, 0}, {0, 2, 10, 30, 0}, {0, 1, 50, 60, 0}, {0, 1, 90, 120, 0}};
  EXPECT_DOUBLE_EQ(Coverage(w, 0, 100), 0.5);  // 0-30, 50-60, 90-100
}

}  // namespace
}  // namespace varnu::soak
