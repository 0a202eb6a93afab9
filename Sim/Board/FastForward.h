// SPDX-License-Identifier: BSD-2-Clause-Patent
// Moves virtual time on while the guest only polls.
//
// A wait loop re-reads a timer and a few registers whose values do not
// change; each pass costs wall time and nothing happens. A pass is what the
// guest does between two timer reads. Once the passes repeat exactly (the
// same accesses with the same values), a timer read lands later than its bus
// cost alone would put it: by a small fraction of the time the passes have
// been repeating, so that a wait that ends on the timer ends at most that
// fraction late. Passes repeat alone (a timer polled by itself) or as a
// cycle of a few (a deadline checked around a pause, or around a wait that
// starts a deadline of its own on every turn); a cycle's timer reads share
// one fraction per turn, except that a pause in a cycle (a run of reads of
// one timer) ends where it ended on the turns before. A deadline the guest
// starts inside the loop and never sees passed could only pass early if it
// were shorter than a stretch, which stays a small fraction of how long the
// loop has run and below 100 ms. A pass that fits neither starts the count
// again, so a wait that begins right after another is measured on its own.
// A read never lands past the next moment a model changes on its own (a scheduled event, a timed status change), so
// the guest sees every change when it would have, and never so far that a
// timer wraps between two reads.
//
// Values the guest reads stay those of the exact run; only how often it
// polls, and so how many lines a poll logs, differs.
#ifndef SIM_BOARD_FAST_FORWARD_H_
#define SIM_BOARD_FAST_FORWARD_H_

#include <algorithm>
#include <array>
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
  Nanoseconds Stretch(uint64_t timer, Nanoseconds now, Nanoseconds cost, Horizon horizon) {
    EndPass(timer, now);
    if (!enabled_ || !Polling() || hold_ > 0) return 0;
    Nanoseconds budget = 0;
    if (period_ == 0) {
      // A timer polled alone: the wait ends at most a share late.
      budget = (now - since_) / kShare;
    } else if (run_read_) {
      // A pause inside a cycle: its read lands no later than the latest one
      // that did not end the same pause on an earlier turn, so the pause
      // ends when it would have, and a counted loop of pauses keeps its
      // time. It lands a read earlier still: the timer's ticks fall a little
      // differently on each turn.
      const Nanoseconds land = run_start_ + Learned(RunKey());
      budget = land > now + 2 * cost ? land - now - 2 * cost : 0;
    } else if (!paused_) {
      // The other timer reads of a cycle without a pause share one share
      // per turn: a wait that ends on one runs at most a share late.
      budget = (now - since_) / kShare;
      budget -= std::min(budget, given_);
    }
    Nanoseconds extra = 0;
    // A stretch shorter than the read itself saves less than looking for
    // the next model change costs.
    if (budget >= cost) {
      const Nanoseconds until = horizon();
      if (until > now + cost) {
        extra = std::min({budget, until - now - cost, kMaxStretch});
        // Landing on a change, the guest must get to read it: no stretch
        // until it has gone once through its loop.
        if (extra == until - now - cost) hold_ = std::max(period_, 1u);
        if (period_ > 0 && !run_read_) given_ += extra;
        skipped_ += extra;
      }
    }
    if (run_read_) {
      run_previous_ = run_last_;
      run_last_ = now + cost + extra - run_start_;
    }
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
    pass_length_ = 0;
    history_.fill(0);
    period_ = 0;
    repeats_ = 0;
    given_ = 0;
    run_read_ = pauses_ = paused_ = false;
    hold_ = 0;
    run_last_ = run_previous_ = 0;
    runs_ = {};
  }

  // Virtual time added so far, for reports.
  Nanoseconds skipped() const { return skipped_; }

 private:
  static constexpr uint64_t kPassSeed = 0x9E3779B97F4A7C15ull;
  // The longest cycle of distinct passes a poll is recognised by.
  static constexpr unsigned kMaxPeriod = 16;

  // A pass's fingerprint: equal passes give equal values, and two passes
  // that differ almost never do (a false match only lets one wait run on
  // its fast-forward a little longer). Never 0, which marks no pass.
  static uint64_t Mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xFF51AFD7ED558CCDull;
  }

  // Files the pass a timer read at `now` ends. A pass equal to the one
  // before continues a run (a timer polled alone); how long a run lasts
  // depends on the timer, so a run counts as one pass in the history. A pass
  // equal to the one a period ago continues a cycle: a loop that polls
  // through several timer reads (a deadline checked around a pause or around
  // another wait that starts its own deadline on every turn).
  void EndPass(uint64_t timer, Nanoseconds now) {
    const uint64_t pass = Mix(Mix(pass_, pass_length_), timer) | 1;
    pass_ = kPassSeed;
    pass_length_ = 0;
    if (hold_ > 0) --hold_;
    run_read_ = pass == history_[0];
    if (run_read_) {
      ++repeats_;
      pauses_ = true;
      // A timer polled alone for longer than the cycle ran before it is a
      // wait of its own: the cycle is over.
      if (period_ > 0 && now - run_start_ > 2 * std::max(run_start_ - since_, turn_)) {
        period_ = 0;
        since_ = run_start_;
      }
      return;
    }
    // The run that ends here: how far into it a read still found it going.
    if (repeats_ > 0) Learn(RunKey(), run_previous_);
    run_previous_ = run_last_ = 0;
    repeats_ = 0;
    if (period_ > 0 && pass == history_[period_ - 1]) {
      ++matched_;
      if (++phase_ == period_) {
        phase_ = 0;
        turn_ = now - turn_start_;
        turn_start_ = now;
        given_ = 0;
        paused_ = pauses_;
        pauses_ = false;
      }
    } else {
      period_ = 0;
      for (unsigned p = 2; p <= kMaxPeriod; ++p) {
        if (pass == history_[p - 1]) {
          period_ = p;
          turn_ = now - ended_[p - 1];
          turn_start_ = now;
          break;
        }
      }
      since_ = now;
      matched_ = 0;
      phase_ = 0;
      given_ = 0;
      paused_ = pauses_ = false;
    }
    for (unsigned i = kMaxPeriod - 1; i > 0; --i) {
      history_[i] = history_[i - 1];
      ended_[i] = ended_[i - 1];
    }
    history_[0] = pass;
    ended_[0] = now;
    run_start_ = now;
  }

  // A run told apart by its place in the cycle: pauses of different
  // lengths that look alike still sit at different places.
  uint64_t RunKey() const {
    uint64_t key = kPassSeed;
    for (unsigned i = 0; i < std::max(period_, 2u); ++i) key = Mix(key, history_[i]);
    return key;
  }

  void Learn(uint64_t key, Nanoseconds offset) {
    for (auto& run : runs_) {
      if (run.key == key) {
        run.offset = std::max(run.offset, offset);
        return;
      }
    }
    runs_[next_run_] = {key, offset};
    next_run_ = (next_run_ + 1) % kMaxPeriod;
  }

  Nanoseconds Learned(uint64_t key) const {
    for (const auto& run : runs_) {
      if (run.key == key) return run.offset;
    }
    return 0;
  }

  // Whether the guest has polled long enough to be stretched: a run of
  // equal passes, or a cycle seen whole this many times.
  bool Polling() const {
    if (period_ > 0) return matched_ >= kMinRepeats * period_;
    return repeats_ >= kMinRepeats;
  }

  bool enabled_ = true;
  uint64_t pass_ = kPassSeed;
  uint64_t pass_length_ = 0;
  std::array<uint64_t, kMaxPeriod> history_{};   // the last distinct passes, newest first
  std::array<Nanoseconds, kMaxPeriod> ended_{};  // when each of them ended
  unsigned period_ = 0;
  unsigned phase_ = 0;
  uint64_t matched_ = 0;
  Nanoseconds given_ = 0;  // stretch the reads of this turn had
  unsigned hold_ = 0;      // reads to go before the next stretch
  bool run_read_ = false;  // the read ends a pass equal to the one before
  bool pauses_ = false;    // this turn holds such reads
  bool paused_ = false;    // the last whole turn did
  Nanoseconds since_ = 0;
  Nanoseconds run_start_ = 0;
  // Offsets from run_start_ of the last two reads of the current run.
  Nanoseconds run_last_ = 0;
  Nanoseconds run_previous_ = 0;
  struct Run {
    uint64_t key = 0;
    Nanoseconds offset = 0;  // a read this far into the run did not end it
  };
  std::array<Run, kMaxPeriod> runs_{};
  unsigned next_run_ = 0;
  Nanoseconds turn_ = 0;        // how long the last turn of the cycle took
  Nanoseconds turn_start_ = 0;  // when the pass that now repeats first ended
  uint64_t repeats_ = 0;
  Nanoseconds skipped_ = 0;
};

}  // namespace sim

#endif
