// Memory that decoding may hold. A YAML batch costs many times its own size once decoded
// (a 3-byte "{}" becomes a whole record), so a daemon that decodes what others send
// bounds the memory all its decodes hold together rather than the bytes it receives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace varnu::payload {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t bytes) : available_(static_cast<int64_t>(bytes)) {}
  // All or nothing: false when fewer than `bytes` are left.
  bool TryTake(size_t bytes);
  void Give(size_t bytes) { available_.fetch_add(static_cast<int64_t>(bytes)); }
  int64_t available() const { return available_.load(); }

 private:
  std::atomic<int64_t> available_;
};

// One caller's share of a budget, given back when the hold goes. A hold without a budget
// takes anything.
class BudgetHold {
 public:
  explicit BudgetHold(MemoryBudget* budget = nullptr) : budget_(budget) {}
  ~BudgetHold() {
    if (budget_) budget_->Give(held_ + reserve_);
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  bool Take(size_t bytes);
  void Give(size_t bytes);
  size_t held() const { return held_; }
  // A Take was refused: what failed was the budget, not the data.
  bool refused() const { return refused_; }

 private:
  // The budget is shared by every thread that decodes: it is taken from in slices of
  // kSlice, and each charge (a few dozen bytes a node) comes from the slice held here.
  static constexpr size_t kSlice = size_t{64} << 10;
  MemoryBudget* const budget_;
  size_t held_ = 0;
  size_t reserve_ = 0;  // taken from the budget, not yet charged
  bool refused_ = false;
};

}  // namespace varnu::payload
