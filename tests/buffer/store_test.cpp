#include "buffer/store.h"

#include <gmock/gmock.h>
#include <rocksdb/db.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "buffer/stop_reserve.h"
#include "common/payload/codec.h"
#include "tests/peers/small_disk.h"
#include "tests/peers/temp_root.h"

namespace varnu::buffer {
namespace {

using payload::Data;
using payload::FullAlarm;
using payload::Value;

Config Defaults() {
  Config c;
  c.MemoryBuffer = 2000;
  c.MemoryBufferEnabled = true;
  c.PersistanceBuffer = 64 << 20;
  c.ValueThreshold = 512;
  return c;
}

std::vector<Data> Batch(int first, int count) {
  std::vector<Data> out;
  for (int i = first; i < first + count; ++i) {
    Data d;
    d.NodeId = "ns=2;i=" + std::to_string(i);
    d.Value = Value::Int(i);
    d.Timestamp = 1700000000000 + i;
    out.push_back(d);
  }
  return out;
}

std::vector<int64_t> Ids(const std::vector<Data>& records) {
  std::vector<int64_t> out;
  for (const Data& d : records) out.push_back(d.Value.as_int());
  return out;
}

std::vector<int64_t> Range(int first, int count) {
  std::vector<int64_t> out;
  for (int i = first; i < first + count; ++i) out.push_back(i);
  return out;
}

std::vector<std::string> Keys(const std::string& dir) {
  rocksdb::DB* raw = nullptr;
  rocksdb::Options o;
  EXPECT_TRUE(rocksdb::DB::OpenForReadOnly(o, dir, &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  std::vector<std::string> keys;
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
  return keys;
}

class StoreTest : public ::testing::TestWithParam<Store::Kind> {
 protected:
  std::unique_ptr<Store> OpenStore() {
    auto s = Store::Open(GetParam(), root_ / "store", Defaults(), &counters_);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return std::move(s).value();
  }
  testing::TempRoot root_;
  Counters counters_;
};

TEST_P(StoreTest, PullsTakeTheOldestRecordsAndRewriteAPartBatch) {
  auto store = OpenStore();
  for (int b = 0; b < 3; ++b) ASSERT_TRUE(store->StoreInDb(payload::Encode(Batch(b * 10, 10))).ok());
  auto first = store->GetDataAmount(15);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(Ids(*first), Range(0, 15));
  auto rest = store->GetDataAmount(100);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(Ids(*rest), Range(15, 15));
  auto none = store->GetDataAmount(100);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(store->GetDataAmount(0)->empty());
  EXPECT_TRUE(store->GetDataAmount(-5)->empty());
  EXPECT_EQ(counters_.storedTotal, 30);
  EXPECT_EQ(counters_.deliveredTotal, 30);
  EXPECT_EQ(counters_.memEntries, 0);
}

// Leased pulls: what is settled is gone; what is returned comes out first again, in its
// place, also parts of a batch returned in any order; what is neither stays out of the
// way of other pulls.
TEST_P(StoreTest, LeasedRecordsAreKeptUntilSettledAndReturnInTheirPlace) {
  auto store = OpenStore();
  for (int b = 0; b < 4; ++b) ASSERT_TRUE(store->StoreInDb(payload::Encode(Batch(b * 10, 10))).ok());
  const auto lease = [&](int64_t n) {
    auto l = store->LeaseYaml(n);
    EXPECT_TRUE(l.ok()) << l.status().message();
    auto records = payload::DecodeBatch<Data>(l->taken.yaml);
    EXPECT_TRUE(records.ok());
    return std::pair(l->id, Ids(*records));
  };
  const auto [a, a_ids] = lease(15);
  const auto [b, b_ids] = lease(3);
  const auto [c, c_ids] = lease(4);
  const auto [d, d_ids] = lease(8);
  EXPECT_EQ(a_ids, Range(0, 15));
  EXPECT_EQ(b_ids, Range(15, 3));
  EXPECT_EQ(c_ids, Range(18, 4));
  EXPECT_EQ(d_ids, Range(22, 8));
  EXPECT_EQ(*store->Settle(b), true);
  EXPECT_EQ(*store->Settle(b), false) << "settled once";
  EXPECT_EQ(*store->Return(c), 4);
  EXPECT_EQ(*store->Return(a), 15);
  EXPECT_EQ(*store->Return(a), -1) << "returned once";
  EXPECT_EQ(*store->Settle(a), false);
  // d is still out: the next pull takes what came back, then what d did not hold.
  EXPECT_EQ(Ids(*store->GetDataAmount(100)),
            [] {
              std::vector<int64_t> want = Range(0, 15);
              for (int64_t i : Range(18, 4)) want.push_back(i);
              for (int64_t i : Range(30, 10)) want.push_back(i);
              return want;
            }());
  EXPECT_EQ(*store->Return(d), 8);
  EXPECT_EQ(Ids(*store->GetDataAmount(100)), Range(22, 8));
  EXPECT_TRUE(store->GetDataAmount(100)->empty());
  EXPECT_EQ(counters_.returned, 27);
  EXPECT_EQ(counters_.memEntries, 0);
}

// A store opened again puts back what was leased and never settled: the process that
// held the leases is gone.
TEST(Store, LeasesOfAnEndedProcessAreHandedOutAgain) {
  testing::TempRoot root;
  Counters counters;
  const std::string dir = root / "kv-db-buffer";
  {
    auto store = Store::Open(Store::Kind::kPersistent, dir, Defaults(), &counters);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->StoreInDb(payload::Encode(Batch(0, 10))).ok());
    ASSERT_TRUE((*store)->StoreInDb(payload::Encode(Batch(10, 10))).ok());
    auto settled = (*store)->LeaseYaml(5);
    ASSERT_TRUE(settled.ok());
    ASSERT_TRUE((*store)->Settle(settled->id).ok());
    ASSERT_TRUE((*store)->LeaseYaml(12).ok());
  }
  auto store = Store::Open(Store::Kind::kPersistent, dir, Defaults(), &counters);
  ASSERT_TRUE(store.ok());
  auto got = (*store)->GetDataAmount(100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Ids(*got), Range(5, 15));
}

// A lease holds its entries where they were written (a pull is not a second write of what
// it hands out); settling it removes them. An earlier build kept a copy of the entries in
// the lease: such a lease, left by a stop before an update, is still put back at start.
TEST(Store, ALeaseHoldsItsEntriesInPlaceAndAnOlderBuildsLeaseStillComesBack) {
  testing::TempRoot root;
  Counters counters;
  const std::string dir = root / "kv-db-buffer";
  const auto values_bytes = [&] {
    rocksdb::DB* raw = nullptr;
    EXPECT_TRUE(rocksdb::DB::OpenForReadOnly(rocksdb::Options(), dir, &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    size_t bytes = 0;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) bytes += it->value().size();
    return bytes;
  };
  {
    auto store = Store::Open(Store::Kind::kPersistent, dir, Defaults(), &counters);
    ASSERT_TRUE(store.ok());
    for (int b = 0; b < 20; ++b) ASSERT_TRUE((*store)->StoreInDb(payload::Encode(Batch(b * 50, 50))).ok());
    ASSERT_TRUE((*store)->Close().ok());
  }
  // What a write costs shows in the write-ahead log.
  const auto logged_bytes = [&] {
    uintmax_t bytes = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir))
      if (f.path().extension() == ".log") bytes += f.file_size();
    return bytes;
  };
  const size_t stored = values_bytes();
  {
    auto store = Store::Open(Store::Kind::kPersistent, dir, Defaults(), &counters);
    ASSERT_TRUE(store.ok());
    const uintmax_t logged = logged_bytes();
    auto leased = (*store)->LeaseYaml(1000);
    ASSERT_TRUE(leased.ok());
    EXPECT_EQ(leased->taken.count, 1000);
    EXPECT_LT(logged_bytes() - logged, stored / 20) << "the lease wrote again what it holds (" << stored << " bytes)";
    ASSERT_TRUE((*store)->Close().ok());
  }
  EXPECT_LT(values_bytes(), stored + 2000) << "the entries and a list of their keys";
  {
    auto store = Store::Open(Store::Kind::kPersistent, dir, Defaults(), &counters);
    ASSERT_TRUE(store.ok());
    auto leased = (*store)->LeaseYaml(1000);
    ASSERT_TRUE(leased.ok());
    EXPECT_EQ(leased->taken.count, 1000) << "what the ended process leased is handed out again";
    ASSERT_TRUE((*store)->Settle(leased->id).ok());
    ASSERT_TRUE((*store)->Close().ok());
  }
  EXPECT_EQ(values_bytes(), 0u);

  // An older build's lease: record count, then (key length, key, value length, value).
  const auto number = [](uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  {
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), dir, &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    const std::string key = "~batch_01700000000000000000_000001_3";
    const std::string value = payload::Encode(Batch(7000, 3), payload::WithCategory::kYes);
    const std::string lease = number(3) + number(key.size()) + key + number(value.size()) + value;
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "~~lease_00000000000000000004", lease).ok());
  }
  auto store = Store::Open(Store::Kind::kPersistent, dir, Defaults(), &counters);
  ASSERT_TRUE(store.ok());
  auto got = (*store)->GetDataAmount(100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Ids(*got), Range(7000, 3));
}

TEST_P(StoreTest, ConcurrentPullsNeverHandOutARecordTwice) {
  auto store = OpenStore();
  constexpr int kBatches = 200, kPerBatch = 7;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int b = 0; b < kBatches; ++b) ASSERT_TRUE(store->StoreInDb(payload::Encode(Batch(b * kPerBatch, kPerBatch))).ok());
    done = true;
  });
  std::mutex mu;
  std::vector<int64_t> seen;
  std::vector<std::thread> pullers;
  for (int p = 0; p < 3; ++p) {
    pullers.emplace_back([&, p] {
      for (;;) {
        const bool finished = done;
        auto got = store->GetDataAmount(5 + p * 4);
        ASSERT_TRUE(got.ok());
        std::lock_guard lock(mu);
        for (int64_t id : Ids(*got)) seen.push_back(id);
        if (finished && got->empty()) return;
      }
    });
  }
  writer.join();
  for (auto& t : pullers) t.join();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, Range(0, kBatches * kPerBatch));  // each exactly once, none lost
}

// Many connectors write at once while the bridge pulls as fast as they write: a pull
// that raised its seek hint past a key still being written would strand that batch until
// the next restart.
TEST_P(StoreTest, PullsThatKeepUpWithManyWritersLeaveNothingBehind) {
  auto store = OpenStore();
  // The window is a few instructions wide: small batches and several rounds make it show.
  constexpr int kRounds = 5, kWriters = 16, kBatches = 3000;
  for (int round = 0; round < kRounds; ++round) {
    const int first = round * kWriters * kBatches;
    std::atomic<int> writing{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int b = 0; b < kBatches; ++b) EXPECT_TRUE(store->StoreRecords(Batch(first + w * kBatches + b, 1)).ok());
        --writing;
      });
    }
    std::vector<int64_t> seen;
    while (writing > 0) {
      auto got = store->GetDataAmount(25);
      ASSERT_TRUE(got.ok());
      for (int64_t id : Ids(*got)) seen.push_back(id);
    }
    for (auto& t : writers) t.join();
    // What is left must be reachable by pulls alone, as after the writers stop in the field.
    for (;;) {
      auto got = store->GetDataAmount(1000);
      ASSERT_TRUE(got.ok());
      if (got->empty()) break;
      for (int64_t id : Ids(*got)) seen.push_back(id);
    }
    std::sort(seen.begin(), seen.end());
    const std::vector<int64_t> all = Range(first, kWriters * kBatches);
    std::vector<int64_t> missing;
    std::set_difference(all.begin(), all.end(), seen.begin(), seen.end(), std::back_inserter(missing));
    ASSERT_TRUE(missing.empty()) << missing.size() << " stranded in round " << round << ", first " << missing.front();
    ASSERT_EQ(seen.size(), all.size()) << "handed out twice in round " << round;
  }
}

// A pull holds at most the bytes it is given, in whole records: stored batches are passed
// on whole while they fit and split between records where they do not; a record larger
// than the bound goes out alone rather than never.
TEST_P(StoreTest, PullsAreBoundedInBytesAndNeverSplitARecord) {
  auto store = OpenStore();
  for (int b = 0; b < 3; ++b) ASSERT_TRUE(store->StoreRecords(Batch(b * 100, 100)).ok());
  const auto bytes_of = [](int first, int count) {
    return payload::Encode(Batch(first, count), payload::WithCategory::kYes).size();
  };
  const struct {
    int64_t n;
    size_t max_bytes;
    int want;
  } pulls[] = {
      {1000, 0, 0},
      {1000, bytes_of(0, 150), 150},      // the first batch whole, half of the second
      {1000, bytes_of(150, 70) - 1, 69},  // one byte short of 70 records
      {10, bytes_of(219, 81), 10},        // the count binds first
      {1000, bytes_of(229, 71) + bytes_of(300, 1) - 1, 71},
      {1000, 1, 0},                       // nothing left
  };
  int next = 0;
  for (const auto& p : pulls) {
    auto got = store->TakeYaml(p.n, p.max_bytes);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->count, p.want) << p.max_bytes;
    EXPECT_LE(got->yaml.size(), p.max_bytes);
    auto records = payload::DecodeBatch<Data>(got->yaml);
    ASSERT_TRUE(records.ok());
    EXPECT_EQ(Ids(*records), Range(next, p.want));
    next += p.want;
  }

  Data big = Batch(1000, 1)[0];
  big.Value = Value::String(std::string(10000, 'x'));
  ASSERT_TRUE(store->StoreRecords({big}).ok());
  ASSERT_TRUE(store->StoreRecords(Batch(1001, 5)).ok());
  auto alone = store->TakeYaml(100, 500);
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(alone->count, 1);
  EXPECT_EQ(store->GetDataAmount(100)->size(), 5u);

  // A batch that would be larger than any message once stored is refused whole.
  big.Value = Value::String(std::string(payload::kMaxBatchBytes, 'x'));
  EXPECT_FALSE(store->StoreRecords({big}).ok());
  EXPECT_TRUE(store->GetDataAmount(100)->empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(Store::Kind::kPersistent, Store::Kind::kMemory),
                         [](const auto& info) { return info.param == Store::Kind::kPersistent ? "Persistent" : "Memory"; });

TEST(Store, KeysCarryTheRecordCountAndOlderLayoutsStillRead) {
  testing::TempRoot root;
  Counters counters;
  const std::string dir = root / "kv-db-buffer";
  {
    auto store = Store::Open(Store::Kind::kPersistent, dir, Defaults(), &counters);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->StoreInDb(payload::Encode(Batch(0, 10))).ok());
    ASSERT_TRUE((*store)->StoreInDb(payload::Encode(Batch(10, 10))).ok());
    ASSERT_TRUE((*store)->GetDataAmount(15).ok());
  }
  auto keys = Keys(dir);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_THAT(keys[0], ::testing::MatchesRegex("~batch_[0-9]{20}_[0-9]{6}_5"));
  {
    // Entries an older layout left: a plain key, an empty batch, a single mapping.
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), dir, &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "1000_old", payload::Encode(Batch(100, 3))).ok());
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "2000_empty", "[]").ok());
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "3000_single", "nodeid: x\nvalue: 300\n").ok());
  }
  auto store = Store::Open(Store::Kind::kPersistent, dir, Defaults(), &counters);
  ASSERT_TRUE(store.ok());
  auto got = (*store)->GetDataAmount(2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Ids(*got), (std::vector<int64_t>{100, 101}));
  got = (*store)->GetDataAmount(100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Ids(*got), (std::vector<int64_t>{102, 300, 15, 16, 17, 18, 19}));
  EXPECT_EQ(KeyWithEntries("~batch_01700000000123456789_000042_250", 7), "~batch_01700000000123456789_000042_7");
  EXPECT_EQ(KeyWithEntries("1000_old", 7), "1000_old");
}

TEST(Store, AnUndecodableEntryStopsPullsWithoutRemovingAnything) {
  testing::TempRoot root;
  Counters counters;
  const std::string dir = root / "kv-db-buffer";
  {
    rocksdb::DB* raw = nullptr;
    rocksdb::Options o;
    o.create_if_missing = true;
    ASSERT_TRUE(rocksdb::DB::Open(o, dir, &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "0", payload::Encode(Batch(0, 2))).ok());
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "1", "{{{").ok());
  }
  auto store = Store::Open(Store::Kind::kPersistent, dir, Defaults(), &counters);
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE((*store)->GetDataAmount(10).ok());
  EXPECT_FALSE((*store)->StoreInDb("nodeid: single mapping\n").ok());
  (*store).reset();
  EXPECT_EQ(Keys(dir).size(), 2u);
}

TEST(Store, AlarmsAreKeyedByClassAndRaiseTime) {
  testing::TempRoot root;
  Counters counters;
  auto store = Store::Open(Store::Kind::kAlarm, root / "alarms", Defaults(), &counters);
  ASSERT_TRUE(store.ok());
  FullAlarm a{9, "Pressure", "2024-03-01T10:00:00.000Z", {"first"}, {}, "m", "gw"};
  FullAlarm b = a;
  b.EventText = {"second"};
  FullAlarm c{10, "Temp", "2024-03-01T11:00:00.000Z", {}, {}, "m", "gw"};
  (*store)->StoreAlarmInDb(payload::Encode(std::vector<FullAlarm>{a}));
  (*store)->StoreAlarmInDb(payload::Encode(std::vector<FullAlarm>{b, c}));
  (*store)->StoreAlarmInDb("not: [a sequence");  // logged, nothing stored
  auto got = (*store)->GetAllAlarms();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], c);  // "10..." sorts before "9..."
  EXPECT_EQ((*got)[1], b);  // the later content won
  EXPECT_TRUE((*store)->GetAllAlarms()->empty());
  EXPECT_EQ(counters.storedTotal, 0);  // alarms are not readings
}

// An alarm reported again while a pull is reading the store must not be removed with the
// version that pull read: the newer state is what the broker has to see last.
TEST(Store, AnAlarmStoredAgainDuringAPullIsNotRemovedUnseen) {
  testing::TempRoot root;
  Counters counters;
  auto opened = Store::Open(Store::Kind::kAlarm, root / "alarms", Defaults(), &counters);
  ASSERT_TRUE(opened.ok());
  Store& store = **opened;
  constexpr int kAlarms = 500;
  const auto version = [](int id, const char* state) {
    return FullAlarm{id, "Pressure", "2024-03-01T10:00:00.000Z", {}, {state}, "m", "gw"};
  };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int id = 0; id < kAlarms; ++id) {
      store.StoreAlarmInDb(payload::Encode(std::vector<FullAlarm>{version(id, "raised")}));
      store.StoreAlarmInDb(payload::Encode(std::vector<FullAlarm>{version(id, "acknowledged")}));
    }
    done = true;
  });
  std::map<int64_t, std::string> last_seen;
  const auto pull = [&] {
    auto got = store.GetAllAlarms();
    ASSERT_TRUE(got.ok());
    for (const FullAlarm& a : *got) last_seen[a.AlarmClassID] = a.StateText.at(0);
  };
  while (!done) {
    pull();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  pull();
  ASSERT_EQ(last_seen.size(), size_t{kAlarms});
  int lost = 0;
  for (const auto& [id, state] : last_seen) lost += state != "acknowledged";
  EXPECT_EQ(lost, 0);
}

TEST(Store, AlarmPullsAreBoundedInBytes) {
  testing::TempRoot root;
  Counters counters;
  auto store = Store::Open(Store::Kind::kAlarm, root / "alarms", Defaults(), &counters);
  ASSERT_TRUE(store.ok());
  std::vector<FullAlarm> alarms;
  for (int id = 10; id < 40; ++id) alarms.push_back({id, "Pressure", "2024-03-01T10:00:00.000Z", {}, {}, "m", "gw"});
  (*store)->StoreAlarmInDb(payload::Encode(alarms));
  const size_t ten = payload::Encode(std::span<const FullAlarm>(alarms.data(), 10)).size();
  EXPECT_EQ((*store)->GetAllAlarms(ten)->size(), 10u);
  EXPECT_EQ((*store)->GetAllAlarms(1)->size(), 1u);  // at least one
  EXPECT_EQ((*store)->GetAllAlarms()->size(), 19u);
  EXPECT_TRUE((*store)->GetAllAlarms()->empty());
}

TEST(Store, TheMemoryTierMovesToDiskInOrder) {
  testing::TempRoot root;
  Counters counters;
  auto memory = Store::Open(Store::Kind::kMemory, "", Defaults(), &counters);
  auto disk = Store::Open(Store::Kind::kPersistent, root / "disk", Defaults(), &counters);
  ASSERT_TRUE(memory.ok() && disk.ok());
  ASSERT_TRUE((*disk)->StoreInDb(payload::Encode(Batch(0, 5))).ok());
  ASSERT_TRUE((*memory)->StoreInDb(payload::Encode(Batch(5, 5))).ok());
  ASSERT_TRUE((*memory)->StoreInDb(payload::Encode(Batch(10, 5))).ok());
  EXPECT_EQ(counters.memEntries, 10);
  auto moved = (*memory)->MoveAllTo(**disk);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 10);
  EXPECT_EQ(counters.memEntries, 0);
  auto got = (*disk)->GetDataAmount(100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Ids(*got), Range(0, 15));
}

// On a full disk the memory tier takes only what the room kept for its move holds, and
// gets that room back as it is pulled, whole batches or part: a second round takes as
// much as the first.
TEST(Store, TheMemoryTierTakesNoMoreThanTheRoomKeptForItsMove) {
  testing::TempRoot root;
  testing::SmallDisk disk(root / "disk", "16m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  StopReserve reserve(root / "disk", 0);
  ASSERT_TRUE(reserve.Cover(StopReserve::kStep).ok());
  ASSERT_GT(disk.Fill(), 0u);
  Counters counters;
  auto memory = Store::Open(Store::Kind::kMemory, "", Defaults(), &counters);
  ASSERT_TRUE(memory.ok());
  (*memory)->KeepRoomIn(&reserve);
  int next = 0;
  const auto fill = [&] {
    int taken = 0;
    for (;; ++taken) {
      std::vector<Data> batch = Batch(next, 2);
      for (Data& d : batch) d.Path = std::string(50'000, 'p');
      const Status s = (*memory)->StoreRecords(batch);
      if (!s.ok()) {
        EXPECT_THAT(s.message(), ::testing::HasSubstr("no room on disk to keep it at a stop")) << s.message();
        return taken;
      }
      next += 2;
    }
  };
  const int first = fill();
  EXPECT_GT(first, 30);  // 4 MiB of 100 kB entries
  EXPECT_LT(first, 42);
  // Three at a time: every other pull takes part of a batch.
  for (;;) {
    auto got = (*memory)->GetDataAmount(3);
    ASSERT_TRUE(got.ok());
    if (got->empty()) break;
  }
  EXPECT_EQ(counters.memEntries, 0);
  EXPECT_EQ(fill(), first);
  reserve.Release();
  EXPECT_FALSE((*memory)->StoreRecords(Batch(next, 1)).ok()) << "the room was given back for the stop";
}

TEST(Store, ValueLogCollectionKeepsEveryLiveRecord) {
  testing::TempRoot root;
  Counters counters;
  Config c = Defaults();
  c.ValueThreshold = 64;
  c.PersistanceBuffer = 1 << 20;
  auto store = Store::Open(Store::Kind::kPersistent, root / "disk", c, &counters);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(*(*store)->ReclaimValueLog(0.7), 0);  // nothing needs rewriting
  for (int b = 0; b < 200; ++b) ASSERT_TRUE((*store)->StoreInDb(payload::Encode(Batch(b * 50, 50))).ok());
  ASSERT_TRUE((*store)->GetDataAmount(50 * 190).ok());
  // Make the garbage visible to the blob metadata: flush and compact once.
  auto first = (*store)->ReclaimValueLog(0.0);
  ASSERT_TRUE(first.ok()) << first.status().message();
  auto after = (*store)->ReclaimValueLog(0.7);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 0);
  auto rest = (*store)->GetDataAmount(1000);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->size(), 500u);
}

}  // namespace
}  // namespace varnu::buffer
