/*
 * Runs value-log collection on a background thread: it waits on a condition variable for the
 * interval, collects once and waits again, until the destructor sets the shared stop flag.
 */
#include "buffer/value_log_gc.h"

#include "common/log/logger.h"

namespace varnu::buffer {

ValueLogGc::ValueLogGc(Store* store, std::chrono::seconds every, double ratio)
    : store_(store), every_(every), ratio_(ratio) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, every_, [&] { return stop_; })) {
      // The lock is dropped while collecting so that the destructor can set stop_ meanwhile; the
      // next wait_for checks the flag before it sleeps.
      lock.unlock();
      RunOnce();
      lock.lock();
    }
  });
}

ValueLogGc::~ValueLogGc() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ValueLogGc::RunOnce() {
  // An exception that left the thread function would terminate the process.
  try {
    // One forced compaction rewrites every qualifying file at once; "nothing needed
    // rewriting" is the quiet, common outcome.
    auto reclaimed = store_->ReclaimValueLog(ratio_);
    if (!reclaimed.ok()) {
      log::Log().Debugf("Value log GC stopped: {}", reclaimed.status().message());
      return;
    }
    for (int i = 0; i < *reclaimed; ++i) log::Log().Debugf("Value log GC reclaimed a file");
  } catch (const std::exception& e) {
    log::Log().Errorf("Value log GC panicked: {}", e.what());
  }
}

}  // namespace varnu::buffer
