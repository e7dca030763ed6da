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
  if (budget_ && !budget_->TryTake(bytes)) {
    refused_ = true;
    return false;
  }
  held_ += bytes;
  return true;
}

void BudgetHold::Give(size_t bytes) {
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (budget_) budget_->Give(bytes);
}

}  // namespace varnu::payload
