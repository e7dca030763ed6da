// How the bridge ends. Every end is status 1 (the service manager starts it again), and
// none may lose records already taken from the buffer: work that holds such records runs
// under an InFlight guard, and ExitProcess gives it time to publish them or hand them
// back first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace varnu::amqp {

class InFlight {
 public:
  class Guard {
   public:
    explicit Guard(InFlight* owner) : owner_(owner) {}
    Guard(Guard&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->Leave();
    }

   private:
    InFlight* owner_;
  };

  // Nothing once draining has begun: no new records may be taken from the buffer.
  std::optional<Guard> Enter();
  void StartDraining();
  bool draining() const;
  // True when every guard is gone within `timeout`.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void Leave();
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool draining_ = false;
};

InFlight& InFlightWork();

// The slowest way a batch in flight can end: its channel cannot be opened before the
// broker connection's call limit (10 s, a frozen broker), then its hand-back takes the
// buffer's whole deadline (10 s); an unconfirmed publication (5 s) ends sooner.
inline constexpr std::chrono::seconds kDrainLimit{25};

// Stops new pulls, waits up to kDrainLimit for the work in flight, flushes the logs and
// ends the process with status 1. Safe to call from any thread, any number of times.
[[noreturn]] void ExitProcess();

}  // namespace varnu::amqp
