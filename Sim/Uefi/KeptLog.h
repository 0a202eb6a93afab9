// SPDX-License-Identifier: BSD-2-Clause-Patent
// A bounded record that keeps the first and the latest entries and counts
// what it dropped in between.
//
// A 15-second busy wait can report millions of status codes when the console
// is free; a boot log wants both how the wait began and how it ended, so the
// record keeps its head and its tail at a fixed cost in memory.
#ifndef SIM_UEFI_KEPT_LOG_H_
#define SIM_UEFI_KEPT_LOG_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

inline constexpr size_t kDefaultKeptCapacity = size_t{1} << 17;

template <typename T>
class KeptLog {
 public:
  // `capacity` entries at most: the first half and the latest half.
  explicit KeptLog(size_t capacity = kDefaultCapacity) { SetCapacity(capacity); }

  static constexpr size_t kDefaultCapacity = kDefaultKeptCapacity;

  void Push(T item) {
    ++total_;
    if (head_.size() < head_capacity_) {
      head_.push_back(std::move(item));
    } else if (tail_capacity_ == 0) {
      return;
    } else if (tail_.size() < tail_capacity_) {
      tail_.push_back(std::move(item));
    } else {
      tail_[tail_next_] = std::move(item);
      tail_next_ = tail_next_ + 1 == tail_capacity_ ? 0 : tail_next_ + 1;
    }
  }

  // The entry pushed last, while the record still keeps it; null otherwise.
  T* Last() {
    if (total_ == 0) return nullptr;
    // Without a tail, what came after a full head was dropped.
    if (tail_capacity_ == 0) return total_ == head_.size() ? &head_.back() : nullptr;
    if (tail_.empty()) return &head_.back();
    if (tail_.size() < tail_capacity_) return &tail_.back();
    return &tail_[(tail_next_ + tail_capacity_ - 1) % tail_capacity_];
  }

  // Oldest first; when entries were dropped the gap lies between the head
  // and the tail.
  std::vector<T> Items() const {
    std::vector<T> out(head_);
    out.insert(out.end(), tail_.begin() + static_cast<ptrdiff_t>(tail_next_), tail_.end());
    out.insert(out.end(), tail_.begin(), tail_.begin() + static_cast<ptrdiff_t>(tail_next_));
    return out;
  }
  size_t size() const { return head_.size() + tail_.size(); }
  size_t head_size() const { return head_.size(); }
  // The position of Items()[i] among all entries ever pushed (0 for the
  // first): i in the head, counted from the end in the tail. A reader that
  // noted total() at some moment can so tell which kept entries came later.
  uint64_t Sequence(size_t i) const { return i < head_.size() ? i : total_ - size() + i; }
  // Every entry pushed, kept or not.
  uint64_t total() const { return total_; }
  uint64_t dropped() const { return total_ - size(); }

  // Empties the record and bounds it anew.
  void SetCapacity(size_t capacity) {
    head_.clear();
    tail_.clear();
    tail_next_ = 0;
    total_ = 0;
    head_capacity_ = capacity - capacity / 2;
    tail_capacity_ = capacity / 2;
  }

 private:
  size_t head_capacity_ = 0;
  size_t tail_capacity_ = 0;
  std::vector<T> head_;
  std::vector<T> tail_;
  size_t tail_next_ = 0;  // oldest tail entry once the tail is full
  uint64_t total_ = 0;
};

}  // namespace sim

#endif
