/*
 * Turns off abseil's mutex deadlock detection for the whole process.
 */
#include "common/sys/lock_order.h"

#include <absl/synchronization/mutex.h>

namespace varnu::sys {

void SkipLockOrderGraph() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace varnu::sys
