// The persistent buffer under a power cut at a random moment of a steady feed, on a file
// system that loses what was not synced (tests/peers/power_cut_rocksdb.h): the store opens
// again, every batch acknowledged more than one sync period before the cut is there (with
// "always": every batch acknowledged at all), each whole and in order; and a planned stop
// makes everything durable whatever persistent_sync says.
#include <gmock/gmock.h>

#include <chrono>
#include <random>
#include <thread>

#include "buffer/store.h"
#include "common/payload/codec.h"
#include "tests/peers/power_cut_rocksdb.h"
#include "tests/peers/temp_root.h"

namespace varnu::buffer {
namespace {

using payload::Data;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPerBatch = 250;

Config WithSync(SyncPolicy policy) {
  Config c;
  c.MemoryBuffer = 0;
  c.MemoryBufferEnabled = false;
  c.PersistanceBuffer = 64 << 20;
  c.ValueThreshold = 512;
  c.PersistentSync = policy;
  return c;
}

// Batch n: kPerBatch readings of ~130 bytes stored. A memtable (16 MiB) fills in a few
// seconds of feed, so some cuts find a flush and a new log behind them and most find
// seconds of the log that only its syncs can have made durable.
std::vector<Data> Batch(int n) {
  std::vector<Data> out;
  for (int i = 0; i < kPerBatch; ++i) {
    Data d;
    d.NodeId = "ns=2;s=line/" + std::to_string(n) + "/" + std::to_string(i);
    d.Value = payload::Value::String(std::string(60, static_cast<char>('a' + (n + i) % 26)));
    d.Timestamp = 1700000000000 + n;
    out.push_back(std::move(d));
  }
  return out;
}

// The batches in the store, by number, each checked to be whole.
std::vector<int> BatchesIn(const std::string& dir) {
  Counters counters;
  auto store = Store::Open(Store::Kind::kPersistent, dir, WithSync({}), &counters);
  EXPECT_TRUE(store.ok()) << "the store does not open after the cut: " << store.status().message();
  if (!store.ok()) return {};
  std::map<int, int> readings;
  for (;;) {
    auto some = (*store)->GetDataAmount(100000);
    EXPECT_TRUE(some.ok()) << some.status().message();
    if (!some.ok() || some->empty()) break;
    for (const Data& d : *some) ++readings[std::stoi(d.NodeId.substr(d.NodeId.find('/') + 1))];
  }
  std::vector<int> out;
  for (const auto& [n, count] : readings) {
    EXPECT_EQ(count, kPerBatch) << "batch " << n << " came back torn";
    out.push_back(n);
  }
  return out;
}

struct Feed {
  std::vector<Clock::time_point> acked;  // by batch number; only those acknowledged
};

// Stores batches back to back until the power is cut; the times they were acknowledged.
// Every fifth batch a lease takes the oldest one, as the bridge would, and never settles:
// whether the cut keeps the lease or not, its readings come back (ReturnAll at open).
Feed FeedUntilCut(Store& store, testing::PowerCutRocksDb& fs, Clock::duration cut_after) {
  Feed feed;
  std::atomic<bool> stop{false};
  std::thread cutter([&] {
    std::this_thread::sleep_for(cut_after);
    fs.Cut();
    stop = true;
  });
  for (int n = 0; !stop; ++n) {
    const Status st = store.StoreRecords(Batch(n));
    if (!st.ok()) break;
    feed.acked.push_back(Clock::now());
    if (n % 5 == 4 && !store.LeaseYaml(kPerBatch).ok()) break;
    std::this_thread::sleep_for(5ms);
  }
  cutter.join();
  return feed;
}

struct Case {
  const char* name;
  SyncPolicy policy;
  uint32_t seed;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PowerCutStore : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCutStore, EveryBatchAcknowledgedBeforeTheLastSyncIsThereAfterTheCut) {
  const Case& c = GetParam();
  testing::TempRoot root;
  const std::string dir = root / "kv-db-buffer";
  std::mt19937 random(c.seed);
  const auto cut_after = std::chrono::milliseconds(std::uniform_int_distribution<int>(800, 4500)(random));
  Feed feed;
  Clock::time_point cut_at;
  {
    auto [fs, env] = testing::PowerCutRocksDb::Make();
    Counters counters;
    auto store = Store::Open(Store::Kind::kPersistent, dir, WithSync(c.policy), &counters, env.get());
    ASSERT_TRUE(store.ok()) << store.status().message();
    feed = FeedUntilCut(**store, *fs, cut_after);
    cut_at = Clock::now();  // no later than the cut: the feed stops after it
    (void)(*store)->Close();  // fails to write anything: the power is gone
    store->reset();
    fs->Restore();
  }
  ASSERT_GT(feed.acked.size(), 20u) << "the feed did not run";
  const std::vector<int> found = BatchesIn(dir);
  // How long an acknowledged batch may wait for the disk: a period and the sync itself
  // (with time for a loaded machine to schedule the thread).
  const auto window = c.policy.mode == SyncPolicy::Mode::kAlways ? Clock::duration(0) : c.policy.period + 300ms;
  int must = 0;
  for (size_t n = 0; n < feed.acked.size(); ++n)
    if (c.policy.mode == SyncPolicy::Mode::kAlways || feed.acked[n] + window < cut_at) must = static_cast<int>(n) + 1;
  std::vector<int> expected_prefix;
  for (int n = 0; n < must; ++n) expected_prefix.push_back(n);
  ASSERT_GE(found.size(), expected_prefix.size())
      << "of " << feed.acked.size() << " acknowledged batches (cut after " << cut_after.count() << " ms), "
      << expected_prefix.size() << " had to survive and " << found.size() << " did";
  EXPECT_EQ(std::vector<int>(found.begin(), found.begin() + must), expected_prefix) << "a batch in the middle is lost";
  // Nothing beyond what was stored, and what is there is a prefix: the log is cut at a
  // record, never a batch missing in the middle.
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], static_cast<int>(i));
  EXPECT_LE(found.size(), feed.acked.size() + 1);  // at most one batch stored but not yet answered
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, PowerCutStore,
    ::testing::Values(Case{"always_1", {SyncPolicy::Mode::kAlways, {}}, 1}, Case{"always_2", {SyncPolicy::Mode::kAlways, {}}, 2},
                      Case{"always_3", {SyncPolicy::Mode::kAlways, {}}, 3},
                      Case{"every_300ms_4", {SyncPolicy::Mode::kPeriodic, 300ms}, 4},
                      Case{"every_300ms_5", {SyncPolicy::Mode::kPeriodic, 300ms}, 5},
                      Case{"every_300ms_6", {SyncPolicy::Mode::kPeriodic, 300ms}, 6},
                      Case{"every_second_10", {SyncPolicy::Mode::kPeriodic, 1000ms}, 10}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A planned stop (Close) makes the store durable even with persistent_sync off; the alarm
// store too.
TEST(PowerCutStore, APlannedStopMakesEveryStoreDurableWhateverTheSetting) {
  for (Store::Kind kind : {Store::Kind::kPersistent, Store::Kind::kAlarm}) {
    testing::TempRoot root;
    const std::string dir = root / "store";
    {
      auto [fs, env] = testing::PowerCutRocksDb::Make();
      Counters counters;
      auto store = Store::Open(kind, dir, WithSync({SyncPolicy::Mode::kOff, {}}), &counters, env.get());
      ASSERT_TRUE(store.ok()) << store.status().message();
      for (int n = 0; n < 40; ++n) {
        if (kind == Store::Kind::kPersistent) {
          ASSERT_TRUE((*store)->StoreRecords(Batch(n)).ok());
        } else {
          (*store)->StoreAlarmInDb(payload::Encode(
              std::vector<payload::FullAlarm>{{n, "Pressure", "2024-03-01T10:00:00.000Z", {}, {}, "m", "gw"}}));
        }
      }
      ASSERT_TRUE((*store)->Close().ok());
      fs->Restore();
    }
    Counters counters;
    auto store = Store::Open(kind, dir, WithSync({}), &counters);
    ASSERT_TRUE(store.ok()) << store.status().message();
    if (kind == Store::Kind::kPersistent) {
      auto all = (*store)->GetDataAmount(1000000);
      ASSERT_TRUE(all.ok());
      EXPECT_EQ(all->size(), 40u * kPerBatch) << "readings stored before a planned stop are lost";
    } else {
      auto all = (*store)->GetAllAlarms();
      ASSERT_TRUE(all.ok());
      EXPECT_EQ(all->size(), 40u) << "alarms stored before a planned stop are lost";
    }
  }
}

}  // namespace
}  // namespace varnu::buffer
