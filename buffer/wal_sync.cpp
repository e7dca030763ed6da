#include "buffer/wal_sync.h"

#include <algorithm>

#include "common/log/logger.h"

namespace varnu::buffer {

WalSync::WalSync(SyncPolicy policy, std::function<Status()> sync) : policy_(policy), sync_(std::move(sync)) {
  if (policy_.mode == SyncPolicy::Mode::kPeriodic) thread_ = std::thread([this] { Periodic(); });
}

WalSync::~WalSync() { Stop(); }

void WalSync::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status WalSync::SyncCovering(uint64_t mine, std::unique_lock<std::mutex>& lock) {
  while (synced_ < mine) {
    if (syncing_) {
      cv_.wait(lock);
      continue;
    }
    // This thread syncs for every write that took its ticket before now.
    syncing_ = true;
    const uint64_t covers = written_;
    lock.unlock();
    Status st = sync_();
    lock.lock();
    syncing_ = false;
    if (st.ok()) synced_ = std::max(synced_, covers);
    cv_.notify_all();
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

void WalSync::Written() {
  std::lock_guard lock(mu_);
  ++written_;
}

Status WalSync::Acknowledge() {
  if (policy_.mode != SyncPolicy::Mode::kAlways) return Status::Ok();
  std::unique_lock lock(mu_);
  // Taken after the write: any sync that begins from now on covers it.
  const uint64_t mine = ++written_;
  return SyncCovering(mine, lock);
}

Status WalSync::SyncNow() {
  std::unique_lock lock(mu_);
  // A write that failed to sync keeps its ticket above synced_: a stop tries it again.
  const uint64_t mine = ++written_;
  return SyncCovering(mine, lock);
}

void WalSync::Periodic() {
  std::unique_lock lock(mu_);
  bool said = false;
  while (!stop_) {
    cv_.wait_for(lock, policy_.period, [this] { return stop_; });
    if (stop_ || synced_ >= written_) continue;
    const Status st = SyncCovering(written_, lock);
    // A disk that refuses says so once, and once more when it takes the log again.
    if (!st.ok() && !said) log::Log().Errorf("Cannot sync the write-ahead log to disk: {}", st.message());
    else if (st.ok() && said) log::Log().Infof("The write-ahead log is synced to disk again");
    said = !st.ok();
  }
}

}  // namespace varnu::buffer
