/*
 * Lets threads wait for a one-shot flag guarded by a mutex, and hands termination signals to a
 * callback on a thread of its own.
 */
#include "common/sys/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace varnu::sys {

bool Notification::Notify() {
  {
    std::lock_guard lock(mu_);
    if (notified_) return false;
    notified_ = true;
  }
  // Outside the lock, so that a woken waiter does not at once block on it.
  cv_.notify_all();
  return true;
}

bool Notification::HasBeenNotified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

void Notification::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return notified_; });
}

bool Notification::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return notified_; });
}

void HandleTerminationSignals(std::function<void(int)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Detached and endless: whatever `on_signal` captures must live as long as the process.
  std::thread([set, on_signal = std::move(on_signal)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) on_signal(sig);
    }
  }).detach();
}

}  // namespace varnu::sys
