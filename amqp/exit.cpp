/*
 * Counts guarded work under one mutex, and ExitProcess waits for that count to reach zero or for a
 * time limit to pass. Enter and StartDraining take the same lock, so no guard can appear once
 * draining is set, and a zero seen after that is final.
 */
#include "amqp/exit.h"


#include "common/log/logger.h"
#include "common/log/setup.h"

namespace varnu::amqp {

std::optional<InFlight::Guard> InFlight::Enter() {
  std::lock_guard lock(mu_);
  if (draining_) return std::nullopt;
  ++active_;
  return Guard(this);
}

void InFlight::Leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

void InFlight::StartDraining() {
  std::lock_guard lock(mu_);
  draining_ = true;
}

bool InFlight::draining() const {
  std::lock_guard lock(mu_);
  return draining_;
}

bool InFlight::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return active_ == 0; });
}

// Never deleted, so a guard released by another thread during exit still finds its owner alive.
InFlight& InFlightWork() {
  static InFlight* work = new InFlight();
  return *work;
}

void ExitProcess() {
  log::ExitProcess(1, [] {
    InFlight& work = InFlightWork();
    work.StartDraining();
    if (!work.WaitIdle(kDrainLimit))
      log::Log().Errorf("Records still in flight after {}s, exiting without them", kDrainLimit.count());
  });
}

}  // namespace varnu::amqp
