// SPDX-License-Identifier: BSD-2-Clause-Patent
// Moves virtual time on while the guest only polls.
//
// A wait loop re-reads a timer and a few registers whose values do not
// change; each pass costs wall time and nothing happens. A pass is what the
// guest does between two timer reads. Once the passes repeat exactly (the
// same accesses with the same values), a timer read lands later than its bus
// cost alone would put it: by a small fraction of the time the passes have
// been repeating, so that a wait that ends on the timer ends at most that
// fraction late. A pass that differs from the one before starts the count
// again, so a wait that begins right after another (a counted loop of
// pauses) is measured on its own. The read never lands past the next moment
// a model changes on its own (a scheduled event, a timed status change), so
// the guest sees every change when it would have, and never so far that a
// timer wraps between two reads.
//
// Values the guest reads stay those of the exact run; only how often it
// polls, and so how many lines a poll logs, differs.
#ifndef SIM_BOARD_FAST_FORWARD_H_
#define SIM_BOARD_FAST_FORWARD_H_

#include <algorithm>
#include <cstdint>

#include "Clock.h"

namespace sim {

class FastForward {
 public:
  // A timer read lands later by at most 1/kShare of the time the streak has
  // lasted: a wait overshoots its end by less than 0.05 %.
  static constexpr Nanoseconds kShare = 2048;
  // Far below the shortest wrap of a timer the guest reads (the 24-bit PM
  // timer wraps every 4.69 s, the HPET counter's low half every 179 s).
  static constexpr Nanoseconds kMaxStretch = 100 * kMillisecond;
  // Passes repeated this often make a poll.
  static constexpr uint64_t kMinRepeats = 8;

  // An access as a pass tells them apart; values count separately.
  static constexpr uint64_t Key(bool io, bool write, unsigned width, uint64_t address) {
    return (uint64_t{io} << 63) | (uint64_t{write} << 62) | (uint64_t{width & 0xF} << 56) |
           (address & 0x00FFFFFFFFFFFFFFull);
  }

  void set_enabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }

  // Extra time for a timer read made at `now` that costs `cost` on the bus;
  // the read must complete by `horizon()`, the next time a model changes
  // (asked only when a stretch is due: it costs a look at every model).
  template <typename Horizon>
  Nanoseconds Stretch(Nanoseconds now, Nanoseconds cost, Horizon horizon) {
    // The pass this read ends.
    if (pass_ != last_pass_ || pass_length_ != last_pass_length_) {
      since_ = now;
      repeats_ = 0;
    } else {
      ++repeats_;
    }
    last_pass_ = pass_;
    last_pass_length_ = pass_length_;
    pass_ = kPassSeed;
    pass_length_ = 0;
    if (!enabled_ || repeats_ < kMinRepeats) return 0;
    // A stretch shorter than the read itself saves less than looking for
    // the next model change costs.
    const Nanoseconds share = (now - since_) / kShare;
    if (share < cost) return 0;
    const Nanoseconds until = horizon();
    if (until <= now + cost) return 0;
    const Nanoseconds extra = std::min({share, until - now - cost, kMaxStretch});
    skipped_ += extra;
    return extra;
  }

  // Every access that is no timer read, with its value.
  void Note(uint64_t key, uint32_t value) {
    pass_ = Mix(Mix(pass_, key), value);
    ++pass_length_;
  }

  // Something changed that no access shows (a reset): no pass repeats it.
  void Break() {
    pass_ = kPassSeed;
    last_pass_ = ~kPassSeed;
    repeats_ = 0;
  }

  // Virtual time added so far, for reports.
  Nanoseconds skipped() const { return skipped_; }

 private:
  static constexpr uint64_t kPassSeed = 0x9E3779B97F4A7C15ull;

  // A pass's fingerprint: equal passes give equal values, and two passes
  // that differ almost never do (a false match only lets one wait run on
  // its fast-forward a little longer, and the pass length must match too).
  static uint64_t Mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xFF51AFD7ED558CCDull;
  }

  bool enabled_ = true;
  uint64_t pass_ = kPassSeed;
  uint64_t pass_length_ = 0;
  uint64_t last_pass_ = ~kPassSeed;
  uint64_t last_pass_length_ = 0;
  Nanoseconds since_ = 0;
  uint64_t repeats_ = 0;
  Nanoseconds skipped_ = 0;
};

}  // namespace sim

#endif
