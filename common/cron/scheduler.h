// Runs jobs on cron schedules. Each firing runs on a thread of its own, so a slow job
// never delays another job or the next firing; wrap a job with SkipIfStillRunning when
// firings must not overlap. Stop waits for the running jobs to return.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cron/schedule.h"

namespace varnu::cron {

using Job = std::function<void()>;

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();  // stops
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Add(std::unique_ptr<Schedule> schedule, Job job);
  void Start();
  // No firing starts after Stop begins; returns when every running job has returned.
  void Stop();

 private:
  struct Entry {
    std::unique_ptr<Schedule> schedule;
    Job job;
    TimePoint next;
  };
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  bool started_ = false, stopping_ = false;
  int running_ = 0;
  std::thread loop_;
};

// A job that does nothing, and calls `on_skip` instead, while its previous run is still
// going.
Job SkipIfStillRunning(Job job, std::function<void()> on_skip);

}  // namespace varnu::cron
