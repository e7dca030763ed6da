// The soak's ledger decides whether a run passes: a loss it misses, or one it wrongly puts
// inside a fault's window, would let a broken gateway through.
#include "bench/soak/ledger.h"

#include <gmock/gmock.h>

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

TEST(SoakLedger, WindowsExplainOnlyWhatTheirFaultMayDo) {
  const std::vector<FaultKind> kinds = {
      {"SIGKILL buffer", {1}, /*in_flight=*/true, false, true},
      {"link stall", {1}, false, /*while_down=*/true, false},
      {"SIGKILL alarms", {}, false, false, false},
  };
  ServiceFlow flow;
  flow.service = 1;
  // Readings of 2000 and 3000 arrived after the kill at 4000: they were in the gateway.
  flow.interval["dp-counter"] = {{1000, 1100, 0}, {2000, 4200, 0}, {3000, 4300, 0}, {9000, 9100, 0}};
  const std::vector<Fault> faults = {{0, 4000, 4100}, {1, 20000, 25000}, {2, 40000, 40100}};
  const auto losses = Windows(kinds, faults, {flow}, /*recovery=*/1000, true);
  const auto repeats = Windows(kinds, faults, {flow}, 1000, false);
  const Classified lost = Classify({{1, 1500}, {1, 2500}, {1, 5000}, {1, 19000}, {1, 24000}, {1, 26500}, {1, 40050}, {2, 2500}}, losses);
  EXPECT_THAT(lost.inside, ElementsAre(std::pair(0, 2), std::pair(1, 1)));  // 2500 and 5000; 24000
  EXPECT_EQ(lost.outside, 5);  // before the oldest in flight, between, after recovery, an alarm kill, another service
  // What the killed process held reaches no one: 3 s before the kill, 1500 is inside too.
  EXPECT_EQ(Classify({{1, 1500}}, Windows(kinds, faults, {flow}, 1000, true, /*held=*/3000)).outside, 0);
  const Classified repeated = Classify({{1, 4050}, {1, 22000}}, repeats);
  EXPECT_THAT(repeated.inside, ElementsAre(std::pair(0, 1)));
  EXPECT_EQ(repeated.outside, 1);  // a stall is not documented to repeat
  // What was on its way when the kill struck may come twice: 3000 (delivered after it) and
  // what the process held; not what had arrived long before.
  const Classified again = Classify({{1, 3000}, {1, 1500}, {1, 500}}, Windows(kinds, faults, {flow}, 1000, false, 3000));
  EXPECT_THAT(again.inside, ElementsAre(std::pair(0, 2)));
  EXPECT_EQ(again.outside, 1);
}

// Counted changes are lost at the time they were made; the windows that reach back to a
// delivered change do so to when it was made too, not to its (later) reading timestamp.
TEST(SoakLedger, WindowsOfCountedChangesReachBackToWhenTheyWereMade) {
  ServiceFlow flow;
  flow.service = 2;
  flow.epoch = 0;
  flow.rate = 200;  // change c made at 5c ms
  flow.changes = {{1012, 1100, 200}, {1022, 5000, 202}};  // received 12 and 12 ms after they were made
  const std::vector<Event> lost = {{2, 1005}};           // change 201
  for (bool undelivered : {false, true}) {
    FaultKind k{"SIGKILL buffer", {2}, /*in_flight=*/true, false, true};
    k.loses_undelivered = undelivered;
    const Classified c = Classify(lost, Windows({k}, {{0, 3000, 3100}}, {flow}, 1000, true, /*held=*/0));
    EXPECT_EQ(c.outside, undelivered ? 0 : 1) << undelivered;  // in flight: from 202, made at 1010
  }
}

// A bridge killed while the broker did not answer held its pulls of the last 25 s (a
// channel that would not open, a hand-back); other kinds hold for the usual 5 s.
TEST(SoakLedger, AKindThatHoldsLongerReachesFurtherBack) {
  ServiceFlow flow;
  flow.service = 1;
  flow.interval["dp-counter"] = {{1000, 1100, 0}, {40000, 40100, 0}};
  const std::vector<Fault> kill = {{0, 30000, 30100}};
  const std::vector<Event> lost = {{1, 4000}, {1, 20000}, {1, 27000}};
  for (const Ms holds : {Ms{0}, Ms{25000}}) {
    FaultKind k{"SIGKILL bridge", {1}, /*in_flight=*/true, false, true};
    k.holds = holds;
    const Classified c = Classify(lost, Windows({k}, kill, {flow}, 1000, true, /*held=*/5000));
    EXPECT_EQ(c.outside, holds > 0 ? 1 : 2) << holds;  // 4000 is older than either
  }
}

// A buffer killed while the broker was away: its memory tier held the oldest readings that
// waited (5000-7000), the disk the newer ones, delivered after the kill (8000, 9000). The
// memory tier's loss reaches back to the newest reading that had arrived (4000).
TEST(SoakLedger, AKilledMemoryTierLosesEverythingSinceTheLastDelivery) {
  ServiceFlow flow;
  flow.service = 1;
  flow.interval["dp-counter"] = {{3000, 3100, 0}, {4000, 4100, 0}, {8000, 12000, 0}, {9000, 12000, 0}};
  const std::vector<Fault> kill = {{0, 10000, 10100}};
  const std::vector<Event> lost = {{1, 2500}, {1, 5000}, {1, 6000}, {1, 7000}};
  for (bool memory_tier : {false, true}) {
    FaultKind k{"SIGKILL buffer", {1}, /*in_flight=*/true, false, true};
    k.loses_undelivered = memory_tier;
    const Classified c = Classify(lost, Windows({k}, kill, {flow}, 1000, true, /*held=*/1000));
    EXPECT_EQ(c.outside, memory_tier ? 1 : 4) << memory_tier;  // 2500 had its chance: 3000 arrived
  }
}

}  // namespace
}  // namespace varnu::soak
