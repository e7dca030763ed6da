// A soak record read back is the run the ledger judged; a damaged one is refused at its line.
#include "bench/soak/record.h"

#include <gmock/gmock.h>

#include <sstream>

namespace varnu::soak {
namespace {

TEST(SoakRecord, ReadsBackWhatWasWritten) {
  Record r;
  r.from = 1000;
  r.to = 99000;
  r.faults = {{0, 2000, 2100}, {13, 5000, 45000}};
  ServiceFlow interval;
  interval.service = 1;
  interval.interval["dp-counter"] = {{1000, 1200, 7}, {2000, 2300, 8}};
  interval.interval["dp-bulk-1"] = {{1000, 1250, -3}};
  ServiceFlow changes;
  changes.service = 2;
  changes.epoch = 500;
  changes.rate = 200;
  changes.changes = {{505, 900, 1}, {510, 950, 2}};
  changes.not_produced = {{3000, 4000}};
  r.flows = {interval, changes};
  std::stringstream text;
  WriteRecord(r, text);
  std::string error;
  const auto back = ReadRecord(text, &error);
  ASSERT_TRUE(back.has_value()) << error;
  EXPECT_EQ(back->from, 1000);
  EXPECT_EQ(back->to, 99000);
  ASSERT_EQ(back->faults.size(), 2u);
  EXPECT_EQ(back->faults[1].kind, 13);
  EXPECT_EQ(back->faults[1].end, 45000);
  ASSERT_EQ(back->flows.size(), 2u);
  // Judged the same: the same losses and repeats in both.
  for (size_t i = 0; i < 2; ++i) {
    const auto lost = [](const ServiceFlow& f) {
      std::vector<Ms> at;
      for (const Event& e : Losses(f, 1000, 6000)) at.push_back(e.at);
      return at;
    };
    EXPECT_EQ(lost(back->flows[i]), lost(r.flows[i])) << i;
  }
  EXPECT_EQ(back->flows[0].interval.at("dp-bulk-1")[0].value, -3);
  EXPECT_EQ(back->flows[1].not_produced, changes.not_produced);
  EXPECT_EQ(back->flows[1].rate, 200);
}

TEST(SoakRecord, ADamagedRecordIsRefusedAtItsLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{"", "line 0: not a soak record"},
                        Case{"varnu-soak-record 1\nchange 1 2 3\n", "line 2: \"change\" before any flow"},
                        Case{"varnu-soak-record 1\nspan 1 2\nfault 3 x 4\n", "line 3: \"fault 3 x 4\""},
                        Case{"varnu-soak-record 1\nflow 1 1000 0 0\nreading dp-1 5\n", "line 3: \"reading dp-1 5\""},
                        Case{"varnu-soak-record 1\nsomething 1\n", "line 2: unknown item \"something\""}}) {
    std::istringstream in(c.text);
    std::string error;
    EXPECT_FALSE(ReadRecord(in, &error).has_value()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace varnu::soak
