// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Board/AccessTimeline.h"

#include <algorithm>

#include "Board/AccessDecode.h"

namespace sim {

// Keeps a filtered, bounded log in which repeating runs of accesses are folded as they arrive.
// While the newest entry is a repeat, OnAccess() checks each access against the cycle before it
// and parks matches in partial_; otherwise the access is appended and Fold() looks for a new
// cycle. A mismatch first returns the parked accesses to the log, so arrival order is kept. Same()
// decides equality and ignores the time.
bool AccessTimeline::Same(const Access& a, const Access& b) {
  return a.space == b.space && a.address == b.address && a.width == b.width && a.write == b.write && a.unit == b.unit &&
         a.bus == b.bus && a.device_number == b.device_number && a.function == b.function &&
         a.through_ports == b.through_ports && a.offset == b.offset && a.interrupts_enabled == b.interrupts_enabled &&
         (a.value == b.value || IsFreeRunning(a));
}

void AccessTimeline::OnAccess(const Access& access) {
  if (access.t < filter_.from || access.t > filter_.to) return;
  if (!filter_.devices.empty() && !filter_.devices.contains(AccessTag(access))) return;
  ++matched_;
  if (!entries_.empty() && entries_.back().period != 0) {
    TimelineEntry& repeat = entries_.back();
    const size_t period = repeat.period;
    // The cycle is the `period` plain entries just before the repeat.
    if (entries_.size() > period) {
      // With entries A, B and a repeat of period 2, the size is 3: an empty partial_ gives index 0
      // (A), and one parked access gives index 1 (B).
      const TimelineEntry& expected = entries_[entries_.size() - 1 - period + partial_.size()];
      if (Same(access, expected.access)) {
        partial_.push_back(access);
        if (partial_.size() == period) {
          ++repeat.times;
          repeat.access = access;
          partial_.clear();
        }
        return;
      }
    }
    EndFold();
  }
  Append(access);
  Fold();
}

void AccessTimeline::EndFold() {
  std::vector<Access> rest;
  rest.swap(partial_);
  for (const Access& a : rest) Append(a);
}

void AccessTimeline::Append(const Access& access) {
  entries_.push_back({access, 0, 0});
  Evict();
}

void AccessTimeline::Evict() {
  // A fold compares against the cycle before it, so what is kept while the
  // run goes on never goes below what the longest cycle needs; Entries()
  // shows no more than the bound asked for.
  const size_t bound = std::max<size_t>(capacity_, 2 * kMaxPeriod + 1);
  while (entries_.size() > bound) {
    dropped_ += Accesses(entries_.front());
    entries_.pop_front();
  }
}

// The shortest period wins, and repeat entries never join a new cycle. A, B, A, B fails at p = 1
// and matches at p = 2, leaving A, B and a repeat with times 1.
void AccessTimeline::Fold() {
  const size_t n = entries_.size();
  for (size_t p = 1; p <= kMaxPeriod && 2 * p <= n; ++p) {
    bool repeats = true;
    for (size_t i = 0; i < p && repeats; ++i) {
      const TimelineEntry& first = entries_[n - 2 * p + i];
      const TimelineEntry& second = entries_[n - p + i];
      repeats = first.period == 0 && second.period == 0 && Same(first.access, second.access);
    }
    if (!repeats) continue;
    const Access last = entries_.back().access;
    entries_.resize(n - p);
    entries_.push_back({last, static_cast<uint32_t>(p), 1});
    return;
  }
}

std::vector<TimelineEntry> AccessTimeline::Entries() const {
  std::vector<TimelineEntry> out(entries_.begin(), entries_.end());
  for (const Access& a : partial_) out.push_back({a, 0, 0});
  // What folding keeps beyond the bound is cut here, the oldest first.
  if (out.size() > capacity_) out.erase(out.begin(), out.end() - static_cast<ptrdiff_t>(capacity_));
  return out;
}

uint64_t AccessTimeline::dropped() const {
  uint64_t dropped = dropped_;
  const size_t kept = entries_.size() + partial_.size();
  // Entries() cuts the oldest entries, then the oldest of a cycle under way.
  for (size_t i = 0; kept > capacity_ && i < kept - capacity_; ++i) {
    dropped += i < entries_.size() ? Accesses(entries_[i]) : 1;
  }
  return dropped;
}

uint64_t AccessTimeline::Accesses(const TimelineEntry& entry) {
  return entry.period == 0 ? 1 : uint64_t{entry.period} * entry.times;
}

}  // namespace sim
