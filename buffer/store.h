// The buffer's stores on RocksDB: the persistent buffer and the alarm store on disk, the
// memory buffer in RAM (RocksDB on an in-memory Env).
//
// Readings: one entry per batch, key "~batch_<unix ns, 20 digits>_<sequence, 6>_<records>",
// value the batch's YAML. Keys sort by arrival, so a pull takes the oldest records by
// walking from the first key; a batch taken in part is rewritten under a key that keeps its
// place and names the records left.
// Alarms: one entry per alarm, key "<class id><raise time>", value the alarm's YAML
// mapping, so an alarm reported again while waiting is held once.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "buffer/config.h"
#include "common/base/status.h"
#include "common/payload/codec.h"
#include "common/payload/records.h"

namespace rocksdb {
class DB;
struct Options;
class Status;
class WriteBatch;
struct WriteOptions;
class Env;
class Logger;
}  // namespace rocksdb

namespace varnu::buffer {

class StopReserve;
class WalSync;

// RocksDB's memtable size for every store, and what the persistent buffer needs free to
// be opened again after a failed write: opening writes out what its log still holds, up
// to two memtables.
inline constexpr uint64_t kMemtableBytes = uint64_t{16} << 20;
inline constexpr uint64_t kRoomToReopen = 2 * kMemtableBytes;

struct Counters {
  std::atomic<int64_t> memEntries{0};      // records in the memory buffer
  std::atomic<int64_t> storedTotal{0};     // records stored since the last report
  std::atomic<int64_t> deliveredTotal{0};  // records handed out since the last report
  // Since the start, for the metrics.
  std::atomic<int64_t> storedMemory{0}, storedPersistent{0}, pulled{0};
  std::atomic<int64_t> returned{0};  // leased readings put back to be handed out again
  std::atomic<int64_t> alarmsStored{0}, alarmsPulled{0};
  std::atomic<int64_t> refusedBusy{0}, refusedDecode{0}, refusedStore{0};
  std::atomic<int64_t> connectorStreams{0};

  // Whether the persistent buffer refused the last batch it was given (a full disk), and
  // why: for the health endpoint.
  void SetStoreFailure(std::optional<std::string> why) {
    std::lock_guard lock(failure_mu_);
    store_failure_ = std::move(why);
  }
  std::optional<std::string> StoreFailure() const {
    std::lock_guard lock(failure_mu_);
    return store_failure_;
  }

 private:
  mutable std::mutex failure_mu_;
  std::optional<std::string> store_failure_;
};

class Store {
 public:
  enum class Kind { kPersistent, kMemory, kAlarm };

  // Opens (creating it with mode 0700 if needed) the store. A store RocksDB reports as
  // corrupt comes back as a Status whose message starts with "Corruption"; see
  // OpenOrMoveAside for the daemon's handling.
  // `env` replaces the disk's (tests that cut the power); the memory buffer has its own.
  static Result<std::unique_ptr<Store>> Open(Kind kind, const std::string& dir, const Config& config,
                                             Counters* counters, rocksdb::Env* env = nullptr);
  ~Store();

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }

  // Stores the readings of one payload as one entry (decoding errors are returned).
  Status StoreInDb(std::string_view msg);
  // The same for readings already decoded (and filtered). An entry is at most
  // payload::kMaxBatchBytes as stored, so that any pull can hand it out and take it back;
  // a larger batch is refused whole.
  Status StoreRecords(const std::vector<payload::Data>& records);
  // The same for a batch already in its stored form (payload::StoredForm) of `records`
  // readings (at least one).
  Status StoreEncoded(std::string_view stored, size_t records);
  // Takes up to n oldest records and removes them, in one step per store.
  Result<std::vector<payload::Data>> GetDataAmount(int64_t n);
  // The same, as one YAML sequence (records with their category key) and its length, of
  // at most `max_bytes` (but at least one record when there is one and max_bytes > 0;
  // records are never split). Whole batches the store wrote itself are passed on as
  // stored, without decoding: pulls are the hot path, and RocksDB's checksums already
  // guard the bytes.
  struct Taken {
    std::string yaml;
    int64_t count = 0;
  };
  Result<Taken> TakeYaml(int64_t n, size_t max_bytes = payload::kMaxPullBytes);

  // A pull whose holder confirms it: the same records as TakeYaml, but kept, in the same
  // write, under a lease of this store until Settle removes them (published) or Return
  // puts them back where they were, in order, to be handed out first again.
  struct Leased {
    Taken taken;
    uint64_t id = 0;  // 0: nothing was taken
  };
  Result<Leased> LeaseYaml(int64_t n, size_t max_bytes = payload::kMaxPullBytes);
  // False when there is no such lease (settled or returned before).
  Result<bool> Settle(uint64_t id);
  // The records put back; -1 when there is no such lease.
  Result<int64_t> Return(uint64_t id);
  // Puts back every lease: at start (what a process that ended held is handed out again)
  // and before a stop. Gives the records put back.
  Result<int64_t> ReturnAll();
  // Stores each alarm of an "alarm" payload under its own key; logs failures.
  void StoreAlarmInDb(std::string_view msg, const payload::DecodeLimits& limits = {});
  // Takes the oldest alarms (by key), as many as fit in `max_bytes` encoded (at least one).
  Result<std::vector<payload::FullAlarm>> GetAllAlarms(size_t max_bytes = payload::kMaxPullBytes);

  // Moves every entry into `to`, keys unchanged (the memory tier into the persistent
  // buffer before a planned restart). Returns the number of records moved. A failed move
  // leaves everything where it was, so it can be tried again.
  Result<int64_t> MoveAllTo(Store& to);

  // The memory buffer: from now on an entry is taken only if `reserve` can keep room on
  // disk for it and everything held with it; otherwise it is refused (the caller falls
  // back to the persistent buffer). `reserve` must outlive the store's writes.
  void KeepRoomIn(StopReserve* reserve) { reserve_ = reserve; }

  // What the store holds: bytes of its table and value files, and the age of its oldest
  // batch in seconds (from its key; 0 when empty). Read at a metrics scrape.
  struct Holding {
    double bytes = 0;
    double oldest_age_seconds = 0;
  };
  Holding Holds();

  // Asks RocksDB to rewrite the blob files at least `ratio` garbage. Gives the number of
  // files that qualified (0: nothing needed rewriting).
  Result<int> ReclaimValueLog(double ratio);

  // Makes every write so far durable (a planned stop does it before Close, whatever
  // persistent_sync says). Nothing to do for the memory buffer.
  Status SyncToDisk();

  // Syncs the write-ahead log, then closes.
  Status Close();

 private:
  Store(Kind kind, std::string name, Counters* counters);
  std::string BatchKey(size_t records) const;
  // Every write to the database goes through Write, under a shared db_mu_. After a write
  // on disk failed (a full disk), RocksDB may hand the next write to the write-ahead log
  // that failed, which ends the process; so no write reaches it again until
  // ReopenAfterFailedWrite, called before the shared lock, has closed and opened the
  // database anew, once there is room (at most once a second). Meanwhile writes fail with
  // the first error.
  rocksdb::Status Write(const rocksdb::WriteOptions& options, rocksdb::WriteBatch* batch);
  Result<Leased> Take(int64_t n, size_t max_bytes, bool lease);
  Result<int64_t> ReturnLocked(const std::string& key);
  void ReopenAfterFailedWrite();

  const Kind kind_;
  const std::string name_;
  Counters* const counters_;
  std::unique_ptr<rocksdb::Env> mem_env_;
  // The stores on disk: when their log is synced (persistent_sync).
  std::unique_ptr<WalSync> wal_sync_;
  StopReserve* reserve_ = nullptr;
  // About what the memory buffer's entries take when written to a log: charged before a
  // write (so concurrent writers cannot both slip under the reserve), given back by pulls.
  std::atomic<int64_t> held_bytes_{0};
  std::shared_ptr<rocksdb::Logger> info_log_;
  std::unique_ptr<rocksdb::Options> options_;
  std::string path_;
  // Shared by every use of db_, held alone to replace it.
  std::shared_mutex db_mu_;
  std::unique_ptr<rocksdb::DB> db_;
  std::atomic<bool> write_failed_{false};
  // Writes share it; a sync of the log holds it alone (see the WalSync in Open).
  std::shared_mutex write_gate_;
  std::mutex failure_mu_;
  std::string write_failure_;  // under failure_mu_
  std::chrono::steady_clock::time_point last_reopen_{};  // under db_mu_, held alone
  // Pulls are read-then-remove; one at a time per store so no record is handed out twice.
  // The alarm store also takes it for every write, so that a pull removes exactly the
  // alarms it read and never a newer one stored under the same key in between.
  std::mutex pull_mu_;
  // Largest key a pull removed: later pulls seek there instead of walking past the
  // deletion markers at the head of the store. Writers choose their key and put it while
  // holding order_mu_, so the entries become visible in key order and a pull can only
  // have missed keys above everything it saw. A key at or below the last one (the wall
  // clock was set back) drops the hint and bumps the generation, which stops a pull in
  // progress from setting a hint past it.
  std::mutex order_mu_;
  std::string hint_;
  std::string last_key_;
  uint64_t hint_generation_ = 0;
  uint64_t next_lease_ = 1;  // under pull_mu_
  // The size of the last pull, under pull_mu_: the next is made in room of about that size
  // at once (a pull of megabytes grown by doubling copies itself and faults in its pages
  // several times over).
  size_t last_pull_bytes_ = 0;
  // The leases this process made and has not settled or returned: the keys of the
  // entries each holds, and the EntryBytes of those and of the lease, so that a settlement
  // reads nothing back. What an earlier process leased is returned at open.
  struct OpenLease {
    int64_t bytes = 0;
    int64_t records = 0;
    std::vector<std::string> keys;
  };
  std::map<uint64_t, OpenLease> open_leases_;  // under pull_mu_
  // The keys of every open lease's entries, which pulls pass by. Under pull_mu_.
  std::set<std::string, std::less<>> leased_keys_;
};

// Opens a store on disk the way the daemon does: a corrupt store is moved aside to
// "<dir>.corrupt-<unix seconds>" and the process ends with status 1; any other failure is
// fatal with the directory left as it is.
std::unique_ptr<Store> OpenOrExit(Store::Kind kind, const std::string& dir, const Config& config,
                                  Counters* counters);

// "~batch_..." keys: the key with its record count replaced, other keys unchanged.
std::string KeyWithEntries(const std::string& key, size_t count);

}  // namespace varnu::buffer
