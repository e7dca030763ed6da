/*
 * Takes memory from a shared atomic counter in slices and charges each caller from its own slice,
 * so a small charge can often be met without touching the counter.
 */
#include "common/payload/budget.h"

#include <algorithm>

namespace varnu::payload {

bool MemoryBudget::TryTake(size_t bytes) {
  const auto want = static_cast<int64_t>(bytes);
  int64_t left = available_.load();
  while (left >= want) {
    if (available_.compare_exchange_weak(left, left - want)) return true;
  }
  return false;
}

bool BudgetHold::Take(size_t bytes) {
  if (budget_ && bytes > reserve_) {
    // A slice if the budget has one, else exactly what is missing.
    const size_t missing = bytes - reserve_;
    // A first charge of 100 bytes takes 65536 here and leaves 65436 in reserve.
    const size_t want = std::max(missing, kSlice);
    if (budget_->TryTake(want)) {
      reserve_ += want;
    } else if (want > missing && budget_->TryTake(missing)) {
      reserve_ += missing;
    } else {
      refused_ = true;
      return false;
    }
  }
  if (budget_) reserve_ -= bytes;
  held_ += bytes;
  return true;
}

void BudgetHold::Give(size_t bytes) {
  // Capped so that the budget never gets back more than this hold has charged.
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (budget_) budget_->Give(bytes);
}

}  // namespace varnu::payload
