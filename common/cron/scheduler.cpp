/*
 * One loop thread sleeps until the earliest due entry and starts a detached thread for each
 * firing. mu_ guards the entries, the flags and the count of running jobs, and cv_ announces
 * changes to them. A job must not call Stop, which would wait for that same job.
 */
#include "common/cron/scheduler.h"

#include <algorithm>
#include <atomic>

namespace varnu::cron {
namespace {

// Waits are cut into pieces no longer than this, so a wall clock that is set forward or
// back is noticed soon.
constexpr auto kMaxWait = std::chrono::seconds(30);

}  // namespace

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Add(std::unique_ptr<Schedule> schedule, Job job) {
  std::lock_guard lock(mu_);
  const TimePoint next = schedule->Next(std::chrono::system_clock::now());
  entries_.push_back({std::move(schedule), std::move(job), next});
  cv_.notify_all();
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  loop_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  if (loop_.joinable()) {
    // Loop needs mu_ to leave its wait, so joining with the lock held would deadlock.
    lock.unlock();
    loop_.join();
    lock.lock();
  }
  cv_.wait(lock, [&] { return running_ == 0; });
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    TimePoint earliest = TimePoint::max();
    for (const Entry& e : entries_)
      if (e.next != TimePoint{}) earliest = std::min(earliest, e.next);
    const TimePoint now = std::chrono::system_clock::now();
    if (earliest > now) {
      const TimePoint wake = earliest == TimePoint::max() ? now + kMaxWait : std::min(earliest, now + kMaxWait);
      cv_.wait_until(lock, wake);
      continue;
    }
    const TimePoint fired_at = std::chrono::system_clock::now();
    for (Entry& e : entries_) {
      if (e.next == TimePoint{} || e.next > fired_at) continue;
      // Counting from the present, not from the missed time, turns a backlog into one firing.
      e.next = e.schedule->Next(fired_at);
      ++running_;
      std::thread([this, job = e.job] {
        job();
        std::lock_guard done(mu_);
        --running_;
        // Notifying under the lock keeps Stop from returning, and the Scheduler from being
        // destroyed, before this call is made.
        cv_.notify_all();
      }).detach();
    }
  }
}

Job SkipIfStillRunning(Job job, std::function<void()> on_skip) {
  // Shared by copies of the returned function, since Loop copies the job for each firing.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  return [job = std::move(job), on_skip = std::move(on_skip), busy] {
    if (busy->exchange(true)) {
      if (on_skip) on_skip();
      return;
    }
    job();
    busy->store(false);
  };
}

}  // namespace varnu::cron
