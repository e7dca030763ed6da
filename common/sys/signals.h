// Process-wide events a program waits for: SIGINT and SIGTERM, and one-shot notifications
// such as "the configuration changed".
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace varnu::sys {

// A one-shot event: Notify once, any number of waiters wake.
class Notification {
 public:
  // Returns true for the call that notified first.
  bool Notify();
  bool HasBeenNotified() const;
  void Wait() const;
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;
};

// Blocks SIGINT and SIGTERM in the calling thread and starts a thread that receives them
// and calls `on_signal` with the number, for each one that arrives. Call it first in
// main, before any other thread starts, so every thread inherits the blocked mask and the
// signals reach only this handler.
void HandleTerminationSignals(std::function<void(int)> on_signal);

}  // namespace varnu::sys
