// SPDX-License-Identifier: BSD-2-Clause-Patent
// The accesses of a run as someone debugging it wants them: only the devices
// and the time window asked for, repeated polling folded into one entry with
// a count, and at most a bound of entries kept (the latest), counted after
// filtering and folding so that a long poll costs one entry, not millions.
//
// Folding works as the accesses arrive: when the last `p` entries repeat the
// `p` before them (1 <= p <= kMaxPeriod, enough for the longest poll loop), the second copy becomes a repeat
// entry, and every further copy only raises its count. Two accesses are the
// same when they hit the same register the same way with the same value;
// reads of a free-running counter match whatever they read, so a wait that
// polls a status register and a counter folds until the status changes.
#ifndef SIM_BOARD_ACCESS_TIMELINE_H_
#define SIM_BOARD_ACCESS_TIMELINE_H_

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "Board/Board.h"

namespace sim {

struct TimelineFilter {
  std::set<std::string> devices;  // AccessTag names; empty: every device
  Nanoseconds from = 0;
  Nanoseconds to = UINT64_MAX;  // inclusive
};

// One entry: an access, or the repetition of the `period` entries before it.
struct TimelineEntry {
  Access access{};      // the access; for a repeat, the last one it folded
  uint32_t period = 0;  // 0: a plain access
  uint64_t times = 0;   // repeat: how many more times the cycle ran
};

class AccessTimeline final : public AccessObserver {
 public:
  static constexpr unsigned kMaxPeriod = 32;

  AccessTimeline(TimelineFilter filter, size_t capacity) : filter_(std::move(filter)), capacity_(capacity) {}

  void OnAccess(const Access& access) override;

  // Oldest first. The partial cycle of a fold still in progress shows as
  // plain accesses after it.
  std::vector<TimelineEntry> Entries() const;
  // Accesses that passed the filter (folded ones included).
  uint64_t matched() const { return matched_; }
  // Accesses in entries pushed out by newer ones.
  uint64_t dropped() const;

  static bool Same(const Access& a, const Access& b);

 private:
  // The accesses an entry stands for.
  static uint64_t Accesses(const TimelineEntry& entry);

  void Append(const Access& access);
  void Fold();
  void Evict();
  void EndFold();

  const TimelineFilter filter_;
  const size_t capacity_;
  std::deque<TimelineEntry> entries_;
  // While the newest entry is a repeat: the accesses of the cycle now
  // under way that matched so far.
  std::vector<Access> partial_;
  uint64_t matched_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace sim

#endif
