#include "buffer/store.h"

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/table_properties_collectors.h>
#include <rocksdb/write_batch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "buffer/stop_reserve.h"
#include "buffer/wal_sync.h"
#include "common/log/logger.h"
#include "common/payload/codec.h"

namespace varnu::buffer {
namespace fs = std::filesystem;
using log::Log;
using payload::Data;
using payload::FullAlarm;

namespace {

constexpr char kBatchPrefix[] = "~batch_";
std::atomic<uint64_t> batchSequence{0};

// RocksDB's own diagnostics: errors only, to standard error with date and time.
class StderrLogger final : public rocksdb::Logger {
 public:
  StderrLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::ERROR_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    char msg[1024];
    std::vsnprintf(msg, sizeof msg, format, ap);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s rocksdb: %s\n", stamp, msg);
  }
};

// An entry as a write-ahead log holds it: its value, its key (about 50 bytes) and the
// record's framing.
int64_t EntryBytes(size_t value_size) { return static_cast<int64_t>(value_size) + 128; }

Status FromRocks(const rocksdb::Status& s) { return s.ok() ? Status::Ok() : Status::Error(s.ToString()); }

// A stored value is a sequence of records; an older layout held a single mapping.
Result<std::vector<Data>> DecodeEntries(std::string_view value) {
  auto batch = payload::DecodeBatch<Data>(value);
  if (batch.ok()) return batch;
  auto one = payload::DecodeRecord<Data>(value);
  if (one.ok()) return std::vector<Data>{std::move(one).value()};
  return batch.status();
}

}  // namespace

std::string KeyWithEntries(const std::string& key, size_t count) {
  if (key.rfind(kBatchPrefix, 0) != 0) return key;
  return key.substr(0, key.rfind('_')) + "_" + std::to_string(count);
}

Store::Store(Kind kind, std::string name, Counters* counters) : kind_(kind), name_(std::move(name)), counters_(counters) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(Kind kind, const std::string& dir, const Config& config, Counters* counters,
                                           rocksdb::Env* env) {
  const char* name = kind == Kind::kPersistent ? "persistent buffer" : kind == Kind::kMemory ? "memory buffer" : "alarm store";
  std::unique_ptr<Store> store(new Store(kind, name, counters));

  rocksdb::Options o;
  o.create_if_missing = true;
  o.compression = rocksdb::kNoCompression;
  rocksdb::BlockBasedTableOptions table;
  table.no_block_cache = true;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  o.statistics = nullptr;
  o.max_background_jobs = 2;
  store->info_log_ = std::make_shared<StderrLogger>();
  o.info_log = store->info_log_;
  o.info_log_level = rocksdb::InfoLogLevel::ERROR_LEVEL;
  o.write_buffer_size = kMemtableBytes;
  o.max_write_buffer_number = 2;
  // Pulls delete from the head of the key range; compact files full of deletions early so
  // they do not slow the walk from the first key.
  o.table_properties_collector_factories.emplace_back(rocksdb::NewCompactOnDeletionCollectorFactory(1000, 500));

  if (env != nullptr && kind != Kind::kMemory) o.env = env;
  std::string path = dir;
  switch (kind) {
    case Kind::kPersistent:
      o.enable_blob_files = true;
      o.min_blob_size = static_cast<uint64_t>(std::max<int64_t>(config.ValueThreshold, 0));
      o.blob_file_size = static_cast<uint64_t>(std::max<int64_t>(config.PersistanceBuffer, 1 << 20));
      o.enable_blob_garbage_collection = true;
      o.blob_garbage_collection_age_cutoff = 1.0;
      break;
    case Kind::kMemory:
      store->mem_env_.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
      o.env = store->mem_env_.get();
      o.enable_blob_files = true;
      o.min_blob_size = 1u << 20;
      path = "/varnu-memory-buffer";
      (void)store->mem_env_->CreateDirIfMissing(path);
      break;
    case Kind::kAlarm:
      o.blob_file_size = static_cast<uint64_t>(std::max<int64_t>(config.PersistanceBuffer, 1 << 20));
      break;
  }
  if (kind != Kind::kMemory) {
    std::error_code ec;
    if (!fs::exists(dir)) {
      fs::create_directories(dir, ec);
      if (ec) return Status::Error("cannot create " + dir + ": " + ec.message());
      ::chmod(dir.c_str(), 0700);
    }
  }
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(o, path, &db);
  if (!s.ok()) return Status::Error(s.ToString());
  store->db_.reset(db);
  store->options_ = std::make_unique<rocksdb::Options>(o);
  store->path_ = path;
  if (kind != Kind::kMemory) {
    Store* const self = store.get();
    store->wal_sync_ = std::make_unique<WalSync>(config.PersistentSync, [self] {
      std::shared_lock lock(self->db_mu_);
      if (!self->db_) return Status::Error("database not initialized");
      // A log that failed a write or a sync must not be touched again (RocksDB asserts on
      // it): the store is opened anew first, which recovers what reached the disk. No
      // write runs during the sync, so neither can fail unseen by the other.
      std::unique_lock gate(self->write_gate_);
      if (self->write_failed_.load()) {
        std::lock_guard failure(self->failure_mu_);
        return Status::Error("not synced since an earlier write failed: " + self->write_failure_);
      }
      const rocksdb::Status s = self->db_->SyncWAL();
      if (!s.ok()) {
        std::lock_guard failure(self->failure_mu_);
        if (!self->write_failed_.exchange(true)) self->write_failure_ = s.ToString();
      }
      return FromRocks(s);
    });
  }
  if (kind != Kind::kAlarm) {
    // Leases held when the process ended: nobody will settle them now.
    auto returned = store->ReturnAll();
    if (!returned.ok()) return returned.status();
    if (*returned > 0) Log().Infof("Put back {} readings of the {} handed out before the last stop and not confirmed", *returned, name);
  }
  return store;
}

Status Store::SyncToDisk() { return wal_sync_ ? wal_sync_->SyncNow() : Status::Ok(); }

Status Store::Close() {
  Status synced;
  if (wal_sync_) {
    wal_sync_->Stop();
    synced = SyncToDisk();
  }
  std::unique_lock lock(db_mu_);
  if (!db_) return Status::Ok();
  rocksdb::Status s = db_->Close();
  db_.reset();
  if (!synced.ok()) return synced.Wrap("syncing the write-ahead log");
  return FromRocks(s);
}

rocksdb::Status Store::Write(const rocksdb::WriteOptions& options, rocksdb::WriteBatch* batch) {
  std::shared_lock gate(write_gate_);
  if (write_failed_.load()) {
    std::lock_guard lock(failure_mu_);
    return rocksdb::Status::IOError("not written since an earlier write failed", write_failure_);
  }
  rocksdb::Status s = db_->Write(options, batch);
  if (s.ok() && wal_sync_ && !options.sync) wal_sync_->Written();
  // The memory tier has no disk to wait for; what it refuses is refused for other reasons.
  if (!s.ok() && kind_ != Kind::kMemory) {
    std::lock_guard lock(failure_mu_);
    if (!write_failed_.exchange(true)) write_failure_ = s.ToString();
  }
  return s;
}

void Store::ReopenAfterFailedWrite() {
  if (!write_failed_.load()) return;
  std::unique_lock lock(db_mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!write_failed_.load() || now - last_reopen_ < std::chrono::seconds(1)) return;
  last_reopen_ = now;
  // RocksDB opens only with room for a memtable or two.
  struct statvfs disk {};
  if (::statvfs(path_.c_str(), &disk) != 0 ||
      static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize < kRoomToReopen)
    return;
  if (db_) (void)db_->Close();  // reports the failure it is stopped on
  db_.reset();
  rocksdb::DB* db = nullptr;
  const rocksdb::Status s = rocksdb::DB::Open(*options_, path_, &db);
  if (!s.ok()) {
    Log().Errorf("Cannot open the {} again after a failed write: {}", name_, s.ToString());
    return;
  }
  db_.reset(db);
  std::lock_guard failure(failure_mu_);
  write_failed_ = false;
  Log().Infof("Opened the {} again after a failed write ({})", name_, write_failure_);
}

std::string Store::BatchKey(size_t records) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char key[96];
  std::snprintf(key, sizeof key, "%s%020lld_%06llu_%zu", kBatchPrefix, static_cast<long long>(ns),
                static_cast<unsigned long long>(++batchSequence), records);
  return key;
}

Status Store::StoreInDb(std::string_view msg) {
  auto batch = payload::DecodeBatch<Data>(msg);
  if (!batch.ok()) {
    Log().Errorf("Error decoding data: {}", batch.status().message());
    return batch.status();
  }
  return StoreRecords(*batch);
}

Status Store::StoreRecords(const std::vector<Data>& batch) {
  if (batch.empty()) return Status::Ok();
  return StoreEncoded(payload::Encode(batch, payload::WithCategory::kYes), batch.size());
}

Status Store::StoreEncoded(std::string_view value, size_t records) {
  ReopenAfterFailedWrite();
  std::shared_lock db(db_mu_);
  if (!db_) {
    Log().Errorf("Cannot store data: database not initialized");
    return Status::Error("database not initialized");
  }
  if (value.size() > payload::kMaxBatchBytes)
    return Status::Error("batch of " + std::to_string(records) + " readings takes " + std::to_string(value.size()) +
                         " bytes stored, more than the limit of " + std::to_string(payload::kMaxBatchBytes));
  int64_t charged = 0;
  if (reserve_) {
    charged = EntryBytes(value.size());
    const int64_t held = held_bytes_.fetch_add(charged) + charged;
    if (Status room = reserve_->Cover(static_cast<uint64_t>(std::max<int64_t>(held, 0))); !room.ok()) {
      held_bytes_ -= charged;
      return Status::Error("no room on disk to keep it at a stop: " + std::string(room.message()));
    }
  }
  rocksdb::WriteOptions wo;
  wo.sync = false;
  // The memory buffer does not outlive the process: a write-ahead log would only cost.
  wo.disableWAL = kind_ == Kind::kMemory;
  rocksdb::Status s;
  {
    std::lock_guard lock(order_mu_);
    const std::string key = BatchKey(records);
    if (key <= last_key_ || (!hint_.empty() && key <= hint_)) {
      hint_.clear();
      ++hint_generation_;
    }
    last_key_ = key;
    rocksdb::WriteBatch wb;
    wb.Put(key, rocksdb::Slice(value.data(), value.size()));
    s = Write(wo, &wb);
  }
  if (!s.ok()) {
    held_bytes_ -= charged;
    return FromRocks(s);
  }
  const auto n = static_cast<int64_t>(records);
  if (kind_ == Kind::kMemory) counters_->memEntries += n;
  counters_->storedTotal += n;
  (kind_ == Kind::kMemory ? counters_->storedMemory : counters_->storedPersistent) += n;
  Log().Debugf("Storing: {}", n);
  db.unlock();
  // With "always" the answer waits for the disk; writers meanwhile share the next sync. A
  // sync that fails leaves the batch stored but fails the call: the sender sends it again
  // (a repeat, never a loss).
  if (wal_sync_) {
    if (Status durable = wal_sync_->Acknowledge(); !durable.ok())
      return durable.Wrap("stored, but the write-ahead log cannot be synced");
  }
  return Status::Ok();
}

Result<std::vector<Data>> Store::GetDataAmount(int64_t n) {
  auto taken = TakeYaml(n);
  if (!taken.ok()) return taken.status();
  if (taken->count == 0) return std::vector<Data>{};
  return payload::DecodeBatch<Data>(taken->yaml);
}

namespace {

// The record count of an entry this store wrote: from its key, when the value is in the
// writer's block form. Nullopt means "decode it".
std::optional<size_t> TrustedCount(std::string_view key, std::string_view value) {
  if (key.rfind(kBatchPrefix, 0) != 0 || value.size() < 3 || value.substr(0, 2) != "- " || value.back() != '\n')
    return std::nullopt;
  const std::string_view digits = key.substr(key.rfind('_') + 1);
  size_t count = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || count == 0) return std::nullopt;
  return count;
}

// Leases live under their own prefix, after every reading's key, so that no walk over
// the readings meets them: "~~lref_<id, 20 digits>", the keys of the entries it holds,
// which stay where they are until it is settled. Builds before kept a copy of the entries
// in the lease ("~~lease_<id>"); such a lease left by a stop is still put back at start.
constexpr char kCopiedLeasePrefix[] = "~~lease_";
constexpr char kLeasePrefix[] = "~~lref_";
const rocksdb::Slice kReadingsEnd("~~");

std::string LeaseKey(uint64_t id) {
  char key[48];
  std::snprintf(key, sizeof key, "%s%020llu", kLeasePrefix, static_cast<unsigned long long>(id));
  return key;
}

rocksdb::ReadOptions ReadingsOnly() {
  rocksdb::ReadOptions ro;
  ro.iterate_upper_bound = &kReadingsEnd;
  return ro;
}

void AppendNumber(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool ReadNumber(std::string_view& in, uint64_t* v) {
  if (in.size() < 8) return false;
  *v = 0;
  for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(8);
  return true;
}

// A lease's value: its record count, then (key length, key) of each entry it holds.
std::string LeaseValue(int64_t records, const std::vector<std::string>& keys) {
  std::string out;
  AppendNumber(out, static_cast<uint64_t>(records));
  for (const std::string& key : keys) {
    AppendNumber(out, key.size());
    out.append(key);
  }
  return out;
}

bool ReadLeaseValue(std::string_view in, int64_t* records, std::vector<std::string>* keys) {
  uint64_t count = 0;
  if (!ReadNumber(in, &count)) return false;
  *records = static_cast<int64_t>(count);
  while (!in.empty()) {
    uint64_t key_size = 0;
    if (!ReadNumber(in, &key_size) || in.size() < key_size) return false;
    keys->emplace_back(in.substr(0, key_size));
    in.remove_prefix(key_size);
  }
  return true;
}

// The lease of earlier builds: its record count, then each entry taken as (key length,
// key, value length, value), to be put back as it was.
bool ReadCopiedLeaseValue(std::string_view in, int64_t* records,
                          std::vector<std::pair<std::string_view, std::string_view>>* entries) {
  uint64_t count = 0;
  if (!ReadNumber(in, &count)) return false;
  *records = static_cast<int64_t>(count);
  while (!in.empty()) {
    uint64_t key_size = 0, value_size = 0;
    if (!ReadNumber(in, &key_size) || in.size() < key_size) return false;
    const std::string_view key = in.substr(0, key_size);
    in.remove_prefix(key_size);
    if (!ReadNumber(in, &value_size) || in.size() < value_size) return false;
    entries->emplace_back(key, in.substr(0, value_size));
    in.remove_prefix(value_size);
  }
  return true;
}

// The key for the first `count` records of the entry at `key`, when they are put back
// beside the rest of it: it sorts after every earlier entry and before the rest (whose
// key keeps the part before its count, followed by '_'), and after any part of the same
// entry put back before ('.' sorts below '_'; the time keeps them apart).
std::string HeadKey(const std::string& key, size_t count) {
  const size_t cut = key.rfind('_');
  const std::string base = cut == std::string::npos ? key : key.substr(0, cut);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%020lld%06llu_%zu", static_cast<long long>(ns),
                static_cast<unsigned long long>(++batchSequence % 1000000), count);
  return base + suffix;
}

}  // namespace

Result<Store::Taken> Store::TakeYaml(int64_t n, size_t max_bytes) {
  auto taken = Take(n, max_bytes, false);
  if (!taken.ok()) return taken.status();
  return std::move(taken->taken);
}

Result<Store::Leased> Store::LeaseYaml(int64_t n, size_t max_bytes) { return Take(n, max_bytes, true); }

Result<Store::Leased> Store::Take(int64_t n, size_t max_bytes, bool lease) {
  ReopenAfterFailedWrite();
  std::shared_lock db(db_mu_);
  if (!db_) return Status::Error("database not initialized");
  Leased leased_out;
  Taken& out = leased_out.taken;
  if (n <= 0 || max_bytes == 0) return leased_out;
  std::lock_guard pull(pull_mu_);
  out.yaml.reserve(std::min(max_bytes, last_pull_bytes_ + last_pull_bytes_ / 8));
  std::string start;
  uint64_t generation = 0;
  {
    std::lock_guard lock(order_mu_);
    start = hint_;
    generation = hint_generation_;
  }
  std::vector<std::string> remove;
  // A lease keeps the entries it hands out where they are (written once, not copied): it
  // holds their keys, and pulls pass them by until it is settled or returned.
  std::vector<std::string> leased;
  int64_t leased_bytes = 0;  // EntryBytes of the entries the lease holds
  std::string head_key, head_taken;  // a lease's part of a split entry, an entry of its own
  std::string last_taken;
  std::string partial_key;
  std::vector<Data> remainder;
  int64_t freed = 0;  // EntryBytes of what is removed or rewritten
  {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ReadingsOnly()));
    for (start.empty() ? it->SeekToFirst() : it->Seek(start); it->Valid() && out.count < n; it->Next()) {
      const std::string_view key(it->key().data(), it->key().size());
      if (!leased_keys_.empty() && leased_keys_.contains(key)) continue;
      const std::string_view value(it->value().data(), it->value().size());
      const size_t room = static_cast<size_t>(n - out.count);
      // The whole entry is handed out: a lease keeps it in place, a plain pull removes it.
      const auto take_whole = [&](std::string_view yaml, size_t count) {
        out.yaml.append(yaml);
        out.count += static_cast<int64_t>(count);
        last_taken = key;
        (lease ? leased : remove).emplace_back(key);
        (lease ? leased_bytes : freed) += EntryBytes(value.size());
      };
      if (auto count = TrustedCount(key, value);
          count && *count <= room && out.yaml.size() + value.size() <= max_bytes) {
        take_whole(value, *count);
        continue;
      }
      auto records = DecodeEntries(value);
      if (!records.ok()) return records.status();
      // Record by record, as many as the count and the bytes allow; the first record of
      // a pull goes out whatever its size.
      std::string head;
      size_t take = 0;
      for (; take < records->size() && take < room; ++take) {
        const std::string one =
            payload::Encode(std::span<const Data>(&(*records)[take], 1), payload::WithCategory::kYes);
        if (out.yaml.size() + head.size() + one.size() > max_bytes && (out.count > 0 || take > 0)) break;
        head += one;
      }
      if (take == records->size()) {
        take_whole(head, take);
        continue;
      }
      if (take == 0) break;
      freed += EntryBytes(value.size());
      // A lease holds the part taken as an entry of its own just before the rest, where it
      // is if it goes back.
      if (lease) {
        head_key = HeadKey(std::string(key), take);
        head_taken = head;
        leased.push_back(head_key);
        leased_bytes += EntryBytes(head.size());
        freed -= EntryBytes(head.size());
        last_taken = head_key;
      }
      out.yaml += head;
      out.count += static_cast<int64_t>(take);
      remainder.assign(std::make_move_iterator(records->begin() + static_cast<std::ptrdiff_t>(take)),
                       std::make_move_iterator(records->end()));
      partial_key = std::string(key);
      break;
    }
    if (!it->status().ok()) return FromRocks(it->status());
  }
  last_pull_bytes_ = out.yaml.size();
  if (remove.empty() && leased.empty() && partial_key.empty()) return leased_out;
  rocksdb::WriteBatch wb;
  for (const std::string& k : remove) wb.Delete(k);
  if (!partial_key.empty()) {
    const std::string new_key = KeyWithEntries(partial_key, remainder.size());
    if (new_key != partial_key) wb.Delete(partial_key);
    const std::string rest = payload::Encode(remainder, payload::WithCategory::kYes);
    freed -= EntryBytes(rest.size());
    wb.Put(new_key, rest);
  }
  if (!head_key.empty()) wb.Put(head_key, head_taken);
  std::string lease_value;
  if (lease) {
    leased_out.id = next_lease_++;
    lease_value = LeaseValue(out.count, leased);
    wb.Put(LeaseKey(leased_out.id), lease_value);
    freed -= EntryBytes(lease_value.size());
  }
  rocksdb::WriteOptions wo;
  wo.disableWAL = kind_ == Kind::kMemory;
  rocksdb::Status s = Write(wo, &wb);
  if (!s.ok()) return FromRocks(s);
  if (!last_taken.empty()) {
    std::lock_guard lock(order_mu_);
    if (generation == hint_generation_ && last_taken > hint_) hint_ = last_taken;
  }
  if (lease) {
    for (const std::string& k : leased) leased_keys_.insert(k);
    open_leases_.emplace(leased_out.id,
                         OpenLease{leased_bytes + EntryBytes(lease_value.size()), out.count, std::move(leased)});
  }
  // What the memory tier leases stays in RAM until it is settled: it still counts against
  // the tier's bound.
  if (kind_ == Kind::kMemory && !lease) counters_->memEntries -= out.count;
  held_bytes_ -= freed;
  counters_->deliveredTotal += out.count;
  counters_->pulled += out.count;
  return leased_out;
}

Result<bool> Store::Settle(uint64_t id) {
  ReopenAfterFailedWrite();
  std::shared_lock db(db_mu_);
  if (!db_) return Status::Error("database not initialized");
  std::lock_guard pull(pull_mu_);
  const auto open = open_leases_.find(id);
  if (open == open_leases_.end()) return false;
  rocksdb::WriteBatch wb;
  wb.Delete(LeaseKey(id));
  for (const std::string& k : open->second.keys) wb.Delete(k);
  rocksdb::WriteOptions wo;
  wo.disableWAL = kind_ == Kind::kMemory;
  if (rocksdb::Status s = Write(wo, &wb); !s.ok()) return FromRocks(s);
  for (const std::string& k : open->second.keys) leased_keys_.erase(k);
  held_bytes_ -= open->second.bytes;
  if (kind_ == Kind::kMemory) counters_->memEntries -= open->second.records;
  open_leases_.erase(open);
  return true;
}

Result<int64_t> Store::Return(uint64_t id) {
  ReopenAfterFailedWrite();
  std::shared_lock db(db_mu_);
  if (!db_) return Status::Error("database not initialized");
  std::lock_guard pull(pull_mu_);
  if (!open_leases_.contains(id)) return int64_t{-1};
  auto returned = ReturnLocked(LeaseKey(id));
  if (returned.ok()) open_leases_.erase(id);
  return returned;
}

Result<int64_t> Store::ReturnAll() {
  ReopenAfterFailedWrite();
  std::shared_lock db(db_mu_);
  if (!db_) return Status::Error("database not initialized");
  std::lock_guard pull(pull_mu_);
  std::vector<std::string> keys;
  {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    for (const char* prefix : {kCopiedLeasePrefix, kLeasePrefix})
      for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) keys.push_back(it->key().ToString());
    if (!it->status().ok()) return FromRocks(it->status());
  }
  int64_t records = 0;
  for (const std::string& key : keys) {
    auto returned = ReturnLocked(key);
    if (!returned.ok()) return returned.status();
    records += *returned;
  }
  leased_keys_.clear();
  open_leases_.clear();
  return records;
}

// Under db_mu_ (shared) and pull_mu_. A lease's entries are where they were; those of an
// earlier build's lease, which held copies, are put back there. Pulls meet them again from
// the first key on.
Result<int64_t> Store::ReturnLocked(const std::string& key) {
  std::string value;
  if (rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), key, &value); s.IsNotFound()) {
    return int64_t{-1};
  } else if (!s.ok()) {
    return FromRocks(s);
  }
  const bool copied = key.starts_with(kCopiedLeasePrefix);
  int64_t records = 0;
  std::vector<std::string> keys;
  std::vector<std::pair<std::string_view, std::string_view>> copies;
  if (!(copied ? ReadCopiedLeaseValue(value, &records, &copies) : ReadLeaseValue(value, &records, &keys)))
    return Status::Error("lease " + key + " does not read");
  rocksdb::WriteBatch wb;
  wb.Delete(key);
  int64_t added = 0;
  for (const auto& [k, v] : copies) {
    wb.Put(rocksdb::Slice(k.data(), k.size()), rocksdb::Slice(v.data(), v.size()));
    added += EntryBytes(v.size());
  }
  rocksdb::WriteOptions wo;
  wo.disableWAL = kind_ == Kind::kMemory;
  if (rocksdb::Status s = Write(wo, &wb); !s.ok()) return FromRocks(s);
  for (const std::string& k : keys) leased_keys_.erase(k);
  {
    std::lock_guard lock(order_mu_);
    hint_.clear();
    ++hint_generation_;
  }
  held_bytes_ += added - EntryBytes(value.size());
  counters_->returned += records;
  return records;
}

void Store::StoreAlarmInDb(std::string_view msg, const payload::DecodeLimits& limits) {
  ReopenAfterFailedWrite();
  std::shared_lock db(db_mu_);
  if (!db_) {
    Log().Errorf("Cannot store alarm: database not initialized");
    return;
  }
  auto alarms = payload::DecodeBatch<FullAlarm>(msg, limits);
  if (!alarms.ok()) {
    Log().Errorf("Error decoding data: {}", alarms.status().message());
    return;
  }
  {
    std::lock_guard pull(pull_mu_);
    for (const FullAlarm& a : *alarms) {
      const std::string key = std::to_string(a.AlarmClassID) + a.RaiseTime;
      rocksdb::WriteBatch wb;
      wb.Put(key, payload::Encode(a));
      rocksdb::Status s = Write(rocksdb::WriteOptions(), &wb);
      if (!s.ok()) {
        Log().Errorf("Error storing alarm in the alarm store: {}", s.ToString());
        return;
      }
    }
  }
  counters_->alarmsStored += static_cast<int64_t>(alarms->size());
  Log().Debugf("Storing in DB: {}", alarms->size());
  db.unlock();
  if (wal_sync_) {
    if (Status durable = wal_sync_->Acknowledge(); !durable.ok())
      Log().Errorf("Error storing alarm in the alarm store: the write-ahead log cannot be synced: {}", durable.message());
  }
}

Result<std::vector<FullAlarm>> Store::GetAllAlarms(size_t max_bytes) {
  ReopenAfterFailedWrite();
  std::shared_lock db(db_mu_);
  if (!db_) return Status::Error("alarm database is nil (likely customer buffer without alarms)");
  std::lock_guard pull(pull_mu_);
  std::vector<FullAlarm> out;
  size_t bytes = 0;
  rocksdb::WriteBatch wb;
  {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      auto alarm = payload::DecodeRecord<FullAlarm>(std::string_view(it->value().data(), it->value().size()));
      if (!alarm.ok()) return alarm.status();
      // As the answer will hold it: an item of the sequence.
      const size_t size = payload::Encode(std::span<const FullAlarm>(&*alarm, 1)).size();
      if (!out.empty() && bytes + size > max_bytes) break;
      bytes += size;
      out.push_back(std::move(alarm).value());
      wb.Delete(it->key());
    }
    if (!it->status().ok()) return FromRocks(it->status());
  }
  if (out.empty()) return out;
  rocksdb::Status s = Write(rocksdb::WriteOptions(), &wb);
  if (!s.ok()) return FromRocks(s);
  counters_->alarmsPulled += static_cast<int64_t>(out.size());
  return out;
}

Result<int64_t> Store::MoveAllTo(Store& to) {
  to.ReopenAfterFailedWrite();
  std::shared_lock db(db_mu_);
  std::shared_lock to_db(to.db_mu_);
  if (!db_ || !to.db_) return Status::Error("database not initialized");
  std::lock_guard pull(pull_mu_);
  int64_t records = 0;
  int64_t bytes = 0;
  rocksdb::WriteBatch wb;
  rocksdb::WriteBatch removal;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ReadingsOnly()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    auto batch = DecodeEntries(std::string_view(it->value().data(), it->value().size()));
    if (batch.ok()) records += static_cast<int64_t>(batch->size());
    wb.Put(it->key(), it->value());
    removal.Delete(it->key());
    bytes += EntryBytes(it->value().size());
  }
  if (!it->status().ok()) return FromRocks(it->status());
  if (wb.Count() == 0) return int64_t{0};
  rocksdb::WriteOptions wo;
  wo.sync = true;  // the process is about to end: make the moved batches durable first
  if (rocksdb::Status s = to.Write(wo, &wb); !s.ok()) return FromRocks(s);
  (void)Write(rocksdb::WriteOptions(), &removal);
  if (kind_ == Kind::kMemory) counters_->memEntries -= records;
  held_bytes_ -= bytes;
  return records;
}

Store::Holding Store::Holds() {
  std::shared_lock db(db_mu_);
  Holding h;
  if (!db_) return h;
  uint64_t v = 0;
  for (const char* property : {"rocksdb.total-sst-files-size", "rocksdb.total-blob-file-size", "rocksdb.cur-size-all-mem-tables"})
    if (db_->GetIntProperty(property, &v)) h.bytes += static_cast<double>(v);
  // From where the last pull stopped, as pulls do: the head of the store is deletion
  // markers, and walking them at each scrape cost the buffer a sixth of its CPU.
  std::string start;
  {
    std::lock_guard lock(order_mu_);
    start = hint_.empty() ? kBatchPrefix : hint_;
  }
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  it->Seek(start);
  if (it->Valid() && it->key().starts_with(kBatchPrefix)) {
    // "~batch_<20 digits of ns>_...": when the batch was stored.
    const std::string_view key(it->key().data(), it->key().size());
    int64_t ns = 0;
    const std::string_view digits = key.substr(sizeof kBatchPrefix - 1, 20);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), ns).ec == std::errc()) {
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      h.oldest_age_seconds = std::max<double>(0, static_cast<double>(now - ns) / 1e9);
    }
  }
  return h;
}

Result<int> Store::ReclaimValueLog(double ratio) {
  std::shared_lock db(db_mu_);
  if (!db_) return Status::Error("database not initialized");
  rocksdb::ColumnFamilyMetaData meta;
  db_->GetColumnFamilyMetaData(&meta);
  int qualified = 0;
  for (const auto& blob : meta.blob_files) {
    if (blob.total_blob_bytes > 0 &&
        static_cast<double>(blob.garbage_blob_bytes) >= ratio * static_cast<double>(blob.total_blob_bytes))
      ++qualified;
  }
  if (qualified == 0) return 0;
  rocksdb::CompactRangeOptions cro;
  cro.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kForce;
  cro.blob_garbage_collection_age_cutoff = 1.0;
  rocksdb::Status s = db_->CompactRange(cro, nullptr, nullptr);
  if (!s.ok()) return FromRocks(s);
  return qualified;
}

std::unique_ptr<Store> OpenOrExit(Store::Kind kind, const std::string& dir, const Config& config, Counters* counters) {
  auto store = Store::Open(kind, dir, config, counters);
  if (store.ok()) {
    Log().Debugf("{} established in {}", (*store)->name(), dir);
    return std::move(store).value();
  }
  const std::string& err = store.status().message();
  if (err.rfind("Corruption", 0) == 0) {
    Log().Errorf("Panic accured: {}", err);
    const std::string aside = dir + ".corrupt-" + std::to_string(std::time(nullptr));
    std::error_code ec;
    fs::rename(dir, aside, ec);
    if (ec) Log().Errorf("Could not move the corrupt database {} aside: {}", dir, ec.message());
    else Log().Warnf("Moved database aside for inspection: {}", aside);
    Log().FlushHooks(std::chrono::seconds(2));
    std::_Exit(1);
  }
  const char* name = kind == Store::Kind::kPersistent ? "persistent buffer" : "alarm store";
  Log().Fatalf("Error building {}: {}", name, err);
}

}  // namespace varnu::buffer
