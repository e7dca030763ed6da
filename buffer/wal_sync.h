// Makes a store's write-ahead log durable on the schedule of persistent_sync: writers that
// must wait for the disk ("always") share one sync among all who wrote before it began; a
// period ("1000") is kept by a thread of its own that syncs only when something was written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "buffer/config.h"
#include "common/base/status.h"

namespace varnu::buffer {

class WalSync {
 public:
  // `sync` makes everything written so far durable (RocksDB's SyncWAL); it is never
  // called by two threads at once.
  WalSync(SyncPolicy policy, std::function<Status()> sync);
  ~WalSync();  // ends the periodic thread without a last sync: Stop is the caller's
  WalSync(const WalSync&) = delete;
  WalSync& operator=(const WalSync&) = delete;

  const SyncPolicy& policy() const { return policy_; }

  // After any write: there is something to sync. Never waits.
  void Written();
  // Before a write is acknowledged: with "always", returns once it is on disk (or the
  // sync failed); otherwise at once.
  Status Acknowledge();
  // Syncs now whatever was written (a planned stop), whatever the policy.
  Status SyncNow();
  // Ends the periodic thread; later writes are synced only by SyncNow.
  void Stop();

 private:
  // Waits until a sync that began after ticket `mine` was taken has ended.
  Status SyncCovering(uint64_t mine, std::unique_lock<std::mutex>& lock);
  void Periodic();

  const SyncPolicy policy_;
  const std::function<Status()> sync_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t written_ = 0;  // tickets handed to writes
  uint64_t synced_ = 0;   // every ticket up to this one is durable
  bool syncing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace varnu::buffer
