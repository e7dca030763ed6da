// A bounded FIFO between two threads of the connector, with the three ways of handing
// over that its activities need: drop when full (a read tick must never wait for a slow
// buffer), wait for room (a worker waits for the collector), and whole batches under one
// lock (tens of thousands of changes a second). Closing wakes every waiter: pushes fail
// from then on, and pops drain what is left before they report the end.
//
// A queue of values from outside is bounded by their bytes as well as their count: a few
// thousand large arrays would otherwise fill the memory while the buffer hangs. An item may
// count for more than one (a run of readings counts as its readings): the capacity, the
// pops and what a consumer waits for are all in that count.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace varnu::opcua {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  // Full also when the items' weights (`weigh`, in bytes) would pass `max_bytes`. An item
  // that finds the queue empty is taken whatever it weighs, so that none is too heavy to
  // ever pass.
  BoundedQueue(size_t capacity, size_t max_bytes, std::function<size_t(const T&)> weigh,
               std::function<size_t(const T&)> count = nullptr)
      : capacity_(capacity), max_bytes_(max_bytes), weigh_(std::move(weigh)), count_(std::move(count)) {}

  // False, and nothing added, when the queue is full or closed.
  bool TryPush(T item) {
    bool wake = false;
    const Cost cost = CostOf(item);
    {
      std::lock_guard lock(mu_);
      if (closed_ || !HasRoomLocked(cost)) return false;
      Add(std::move(item), cost);
      wake = units_ >= wanted_;
    }
    if (wake) readable_.notify_all();
    return true;
  }

  // Adds every item of `items` in order, waiting for room as often as needed; false when
  // the queue was closed first (the items not yet added are dropped). Empties `items`.
  bool PushAll(std::vector<T>& items) {
    size_t next = 0;
    std::vector<Cost> costs(items.size());
    for (size_t i = 0; i < items.size(); ++i) costs[i] = CostOf(items[i]);
    while (next < items.size()) {
      {
        std::unique_lock lock(mu_);
        writable_.wait(lock, [&] { return closed_ || HasRoomLocked(costs[next]); });
        if (closed_) {
          items.clear();
          return false;
        }
        while (next < items.size() && HasRoomLocked(costs[next])) {
          Add(std::move(items[next]), costs[next]);
          ++next;
        }
        // A consumer waiting for more than is here sleeps on: waking it only costs.
        if (units_ < wanted_ && next == items.size()) break;
      }
      readable_.notify_all();
    }
    items.clear();
    return true;
  }

  // Waits up to `timeout` for at least `min` (fewer when the queue fills or closes first,
  // or at the time-out), then moves items to the end of `out` until `max` or more are moved
  // (exactly `max` when each counts for one). What was moved: 0 after the time-out with
  // nothing there, or when the queue is closed and empty. One consumer may wait for more
  // than one at a time.
  size_t PopUpTo(std::vector<T>* out, size_t max, std::chrono::steady_clock::duration timeout, size_t min = 1) {
    size_t n = 0;
    {
      std::unique_lock lock(mu_);
      wanted_ = std::clamp<size_t>(min, 1, capacity_);
      readable_.wait_for(lock, timeout, [&] { return closed_ || units_ >= wanted_; });
      wanted_ = 1;
      while (n < max && !items_.empty()) {
        n += costs_.front().units;
        out->push_back(TakeFrontLocked());
      }
    }
    if (n > 0) writable_.notify_all();
    return n;
  }

  // Waits for an item; nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    std::optional<T> item;
    {
      std::unique_lock lock(mu_);
      readable_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      item.emplace(TakeFrontLocked());
    }
    writable_.notify_one();
    return item;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
  }
  // Drops whatever is queued; the number dropped.
  size_t Clear() {
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      n = units_;
      items_.clear();
      costs_.clear();
      bytes_ = 0;
      units_ = 0;
    }
    writable_.notify_all();
    return n;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return units_;
  }
  size_t capacity() const { return capacity_; }
  // What the queued items weigh.
  size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  struct Cost {
    size_t bytes = 0;
    size_t units = 1;
  };
  Cost CostOf(const T& item) const {
    return {weigh_ ? weigh_(item) : 0, count_ ? std::max<size_t>(count_(item), 1) : 1};
  }
  bool HasRoomLocked(const Cost& cost) const {
    return items_.empty() || (units_ + cost.units <= capacity_ && bytes_ + cost.bytes <= max_bytes_);
  }
  void Add(T item, const Cost& cost) {
    items_.push_back(std::move(item));
    costs_.push_back(cost);
    bytes_ += cost.bytes;
    units_ += cost.units;
  }
  T TakeFrontLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= costs_.front().bytes;
    units_ -= costs_.front().units;
    costs_.pop_front();
    return item;
  }

  const size_t capacity_;
  const size_t max_bytes_ = std::numeric_limits<size_t>::max();
  const std::function<size_t(const T&)> weigh_;
  const std::function<size_t(const T&)> count_;
  std::deque<Cost> costs_;  // of items_, one for one
  size_t bytes_ = 0;
  size_t units_ = 0;  // what the items count for
  mutable std::mutex mu_;
  std::condition_variable readable_, writable_;
  std::deque<T> items_;
  size_t wanted_ = 1;  // what the waiting consumer waits for
  bool closed_ = false;
};

}  // namespace varnu::opcua
