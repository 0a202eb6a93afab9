// SPDX-License-Identifier: BSD-2-Clause-Patent
// A bounded record that keeps the latest entries and counts what it dropped,
// so that a 15-second poll of millions of accesses costs a fixed amount of
// memory.
#ifndef SIM_BOARD_RING_LOG_H_
#define SIM_BOARD_RING_LOG_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

template <typename T>
class RingLog {
 public:
  explicit RingLog(size_t capacity) : capacity_(capacity) {}

  void Push(const T& item) {
    if (items_.size() < capacity_) {
      items_.push_back(item);
    } else if (capacity_ == 0) {
      ++dropped_;
    } else {
      items_[head_] = item;
      head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
      ++dropped_;
    }
  }

  // Oldest first.
  std::vector<T> Items() const {
    std::vector<T> out;
    out.reserve(items_.size());
    out.insert(out.end(), items_.begin() + static_cast<ptrdiff_t>(head_), items_.end());
    out.insert(out.end(), items_.begin(), items_.begin() + static_cast<ptrdiff_t>(head_));
    return out;
  }
  size_t size() const { return items_.size(); }
  // Entries pushed out by newer ones (or refused at capacity 0).
  uint64_t dropped() const { return dropped_; }
  size_t capacity() const { return capacity_; }

  void Clear() {
    items_.clear();
    head_ = 0;
    dropped_ = 0;
  }
  // Starts a fresh, empty record with the new bound.
  void Reset(size_t capacity) {
    Clear();
    items_.shrink_to_fit();
    capacity_ = capacity;
  }

 private:
  size_t capacity_;
  std::vector<T> items_;
  size_t head_ = 0;  // oldest entry once the record is full
  uint64_t dropped_ = 0;
};

}  // namespace sim

#endif
