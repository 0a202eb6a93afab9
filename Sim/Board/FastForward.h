// SPDX-License-Identifier: BSD-2-Clause-Patent
// Moves virtual time on while the guest only polls.
//
// A wait loop re-reads a timer and a few registers whose values do not
// change; each pass costs wall time and nothing happens. A pass is what the
// guest does between two timer reads. Once the passes repeat exactly (the
// same accesses with the same values), a timer read lands later than its bus
// cost alone would put it. Passes repeat in two ways:
//
// - A run: one pass over and over, a timer polled alone (a stall, a pause,
//   the last stretch of a wait). After kMinRepeats repeats its reads land
//   later by 1/kShare of the time the run has lasted, so a wait that ends on
//   the timer ends at most that share late. A run is also known by its lead,
//   the two passes before it (where its deadline started): where a run with
//   the same lead was seen to end, the next one is a poll after
//   kMinKnownRepeats repeats and its reads land a read short of the latest
//   one that did not end the last, so a pause keeps its length, a counted
//   loop of pauses its time, and a retry loop's stalls take a few reads each.
// - A cycle of up to kMaxPeriod distinct passes (a run counts as one): a
//   deadline checked around a pause, or around a wait that starts a deadline
//   of its own on every turn. Once its passes have matched those a period
//   before kMinTurns times per pass of a turn, a cycle without a pause has
//   its timer reads share 1/kShare of its age per turn: a wait that ends on
//   one ends at most a share and a turn late. A cycle without a pause is
//   also known by its passes and the one that led into it: where one like it
//   was seen to end, the read at the place that left it lands a read short
//   of the latest read there that did not, so the loop lasts as long as the
//   last one did (the primary transport's receive loop, nine alike per call).
//
// No stretch is longer than kMaxStretch, far below a timer's wrap and the
// driver's shortest deadline (1 s), so a deadline the guest starts inside a
// loop and checks within the same turn never passes early. A read never
// lands past the next moment a model changes on its own (a scheduled event,
// a timed status change): one that would ends exactly on it, and nothing is
// stretched until the guest has gone once through its loop and seen the
// change. A pass that fits neither pattern starts the count again, so a wait
// that begins right after another is measured on its own. What is learnt
// assumes what the code shows: a loop entered the same way waits as long.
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
  // A timer read lands later by at most 1/kShare of the time the poll has
  // lasted: a wait overshoots its end by less than 0.05 %. A board may use a
  // coarser share (set_share) where fewer polls matter more than that.
  static constexpr Nanoseconds kShare = 2048;
  // Far below the shortest wrap of a timer the guest reads (the 24-bit PM
  // timer wraps every 4.69 s, the HPET counter's low half every 179 s).
  static constexpr Nanoseconds kMaxStretch = 100 * kMillisecond;
  // Repeats of a pass that make a run a poll; fewer where a run with the
  // same lead has been seen to end.
  static constexpr uint64_t kMinRepeats = 8;
  static constexpr uint64_t kMinKnownRepeats = 2;
  // A cycle of period p is a poll once its passes have matched those a
  // period before kMinTurns * p times: from the last pass of its turn
  // kMinTurns + 1 on.
  static constexpr uint64_t kMinTurns = 8;
  // The longest cycle of distinct passes a poll is recognised by.
  static constexpr unsigned kMaxPeriod = 16;

  // An access as a pass tells them apart; values count separately.
  static constexpr uint64_t Key(bool io, bool write, unsigned width, uint64_t address) {
    return (uint64_t{io} << 63) | (uint64_t{write} << 62) | (uint64_t{width & 0xF} << 56) |
           (address & 0x00FFFFFFFFFFFFFFull);
  }

  void set_enabled(bool on) { enabled_ = on; }
  void set_share(Nanoseconds share) { share_ = std::max<Nanoseconds>(share, 1); }
  bool enabled() const { return enabled_; }

  // Extra time for a timer read made at `now` that costs `cost` on the bus;
  // the read must complete by `horizon()`, the next time a model changes
  // (asked only when a stretch is due: it costs a look at every model).
  template <typename Horizon>
  Nanoseconds Stretch(uint64_t timer, Nanoseconds now, Nanoseconds cost, Horizon horizon) {
    EndPass(timer, now);
    Nanoseconds extra = 0;
    // A stretch shorter than the read itself saves less than looking for
    // the next model change costs.
    const Nanoseconds budget = enabled_ && hold_ == 0 ? Budget(now, cost) : 0;
    if (budget >= cost) {
      const Nanoseconds until = horizon();
      if (until > now + cost) {
        extra = std::min({budget, until - now - cost, kMaxStretch});
        // Landing on a change, the guest must get to read it: no stretch
        // until it has gone once through its loop.
        if (extra == until - now - cost) hold_ = std::max(period_, 1u);
        if (!run_read_) given_ += extra;
        skipped_ += extra;
      }
    }
    const Nanoseconds done = now + cost + extra;
    if (run_read_) {
      run_previous_ = run_last_;
      run_last_ = done - run_start_;
    } else if (period_ > 0) {
      place_previous_[phase_] = place_last_[phase_];
      place_last_[phase_] = done;
    }
    return extra;
  }

  // Every access that is no timer read, with its value.
  void Note(uint64_t key, uint32_t value) {
    pass_ = Mix(Mix(pass_, key), value);
    ++pass_length_;
  }

  // Something changed that no access shows (a reset): no pass repeats it,
  // and nothing learnt before it holds.
  void Break() {
    const bool enabled = enabled_;
    const Nanoseconds share = share_;
    const Nanoseconds skipped = skipped_;
    *this = FastForward();
    enabled_ = enabled;
    share_ = share;
    skipped_ = skipped;
  }

  // Virtual time added so far, for reports.
  Nanoseconds skipped() const { return skipped_; }

 private:
  static constexpr uint64_t kPassSeed = 0x9E3779B97F4A7C15ull;
  // Passes a run is known by: its own and the two that led to it (the
  // start of its deadline and what came before).
  static constexpr unsigned kRunLead = 3;
  // Passes before its first turn a cycle is also known by: the loop's
  // entry, not what the guest did before it (which a count or a pointer in
  // a register makes differ from one loop to the next).
  static constexpr unsigned kCycleLead = 1;
  static constexpr unsigned kHistory = kMaxPeriod + kCycleLead;
  static constexpr unsigned kLearnt = 16;

  // A pass's fingerprint: equal passes give equal values, and two passes
  // that differ almost never do (a false match only lets one wait run on
  // its fast-forward a little longer). Never 0, which marks no pass.
  static uint64_t Mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xFF51AFD7ED558CCDull;
  }

  // How much later the read that ended the current pass may land.
  Nanoseconds Budget(Nanoseconds now, Nanoseconds cost) const {
    if (run_read_) {
      if (repeats_ < (run_learnt_ > 0 ? kMinKnownRepeats : kMinRepeats)) return 0;
      const Nanoseconds age = now - run_start_;
      // A run twice as long as the one it resembles is a wait of its own.
      if (run_learnt_ == 0 || age >= 2 * run_learnt_) return age / share_;
      return Short(run_start_ + run_learnt_, now, cost);
    }
    if (period_ == 0 || paused_ || matched_ < kMinTurns * period_) return 0;
    // The timer reads of a cycle without a pause share one share per turn.
    Nanoseconds budget = (now - since_) / share_;
    budget -= std::min(budget, given_);
    if (cycle_.offset > 0 && cycle_.place == phase_)
      budget = std::max(budget, Short(since_ + cycle_.offset, now, cost));
    return budget;
  }

  // What lands a read that costs `cost` a read short of `mark`: the timer's
  // ticks fall a little differently from one loop to the next.
  static Nanoseconds Short(Nanoseconds mark, Nanoseconds now, Nanoseconds cost) {
    return mark > now + 2 * cost ? mark - now - 2 * cost : 0;
  }

  // Files the pass a timer read at `now` ends. A pass equal to the one
  // before continues a run; how long a run lasts depends on the timer, so a
  // run counts as one pass in the history. A pass equal to the one a period
  // ago continues a cycle.
  void EndPass(uint64_t timer, Nanoseconds now) {
    const uint64_t pass = Mix(Mix(pass_, pass_length_), timer) | 1;
    pass_ = kPassSeed;
    pass_length_ = 0;
    if (hold_ > 0) --hold_;
    run_read_ = pass == history_[0];
    if (run_read_) {
      // What led to the run stays as it is while the run lasts.
      if (++repeats_ == 1) run_learnt_ = Recall(runs_, RunKey()).offset;
      pauses_ = true;
      return;
    }
    // The run that ends here: how far into it a read still found it going.
    if (run_previous_ > 0) Learn(runs_, RunKey(), 0, run_previous_);
    run_previous_ = run_last_ = 0;
    repeats_ = 0;
    if (period_ > 0 && pass == history_[period_ - 1]) {
      ++matched_;
      if (++phase_ == period_) {
        phase_ = 0;
        given_ = 0;
        paused_ = pauses_;
        pauses_ = false;
      }
    } else {
      // The cycle that ends here: the read that ended its last pass is the
      // one that left the loop, the read a turn before at its place did not.
      const unsigned place = phase_;
      if (period_ > 0 && !paused_ && !pauses_ && place_previous_[place] > since_) {
        Learn(cycles_, cycle_key_, place, place_previous_[place] - since_);
      }
      period_ = 0;
      for (unsigned p = 2; p <= kMaxPeriod; ++p) {
        if (pass == history_[p - 1]) {
          period_ = p;
          break;
        }
      }
      since_ = now;
      matched_ = period_ > 0 ? 1 : 0;  // the pass that shows the cycle matches
      phase_ = 0;
      given_ = 0;
      paused_ = pauses_ = false;
      place_last_.fill(0);
      place_previous_.fill(0);
      if (period_ > 0) {
        cycle_key_ = Fingerprint(period_ + kCycleLead);
        cycle_ = Recall(cycles_, cycle_key_);
      }
    }
    for (unsigned i = kHistory - 1; i > 0; --i) history_[i] = history_[i - 1];
    history_[0] = pass;
    run_start_ = now;
  }

  // The newest `passes` distinct passes as one value.
  uint64_t Fingerprint(unsigned passes) const {
    uint64_t key = kPassSeed;
    for (unsigned i = 0; i < passes; ++i) key = Mix(key, history_[i]);
    return key;
  }

  // A run told apart by what led to it: a pause or stall is known by the
  // pass that started its deadline and the one before, whatever cycle it
  // sits in, so that the same retry loop met again, in another call or
  // with other passes around it, finds what it learnt.
  uint64_t RunKey() const { return Fingerprint(kRunLead); }

  struct Learnt {
    uint64_t key = 0;
    unsigned place = 0;      // for a cycle: the pass whose read left it
    Nanoseconds offset = 0;  // a read this far into it did not end it
  };

  // What ended before, newest in place of the oldest.
  struct Memory {
    std::array<Learnt, kLearnt> entries{};
    unsigned next = 0;
  };

  static void Learn(Memory& memory, uint64_t key, unsigned place, Nanoseconds offset) {
    for (auto& learnt : memory.entries) {
      if (learnt.key == key) {
        if (learnt.place != place) learnt.offset = 0;
        learnt.place = place;
        learnt.offset = std::max(learnt.offset, offset);
        return;
      }
    }
    memory.entries[memory.next] = {key, place, offset};
    memory.next = (memory.next + 1) % kLearnt;
  }

  static Learnt Recall(const Memory& memory, uint64_t key) {
    for (const auto& learnt : memory.entries) {
      if (learnt.key == key) return learnt;
    }
    return {};
  }

  bool enabled_ = true;
  Nanoseconds share_ = kShare;
  uint64_t pass_ = kPassSeed;
  uint64_t pass_length_ = 0;
  std::array<uint64_t, kHistory> history_{};  // the last distinct passes, newest first
  unsigned hold_ = 0;                         // reads to go before the next stretch

  // The current run: the read ends a pass equal to the one before.
  bool run_read_ = false;
  uint64_t repeats_ = 0;
  Nanoseconds run_start_ = 0;  // when its pass first ended
  // Where the last two reads of the run completed, from run_start_.
  Nanoseconds run_last_ = 0;
  Nanoseconds run_previous_ = 0;
  Nanoseconds run_learnt_ = 0;  // how far a run like it went before

  // The current cycle, when period_ > 0.
  unsigned period_ = 0;
  unsigned phase_ = 0;  // the place in the turn of the pass that ended last
  uint64_t matched_ = 0;
  Nanoseconds since_ = 0;  // when it was recognised
  Nanoseconds given_ = 0;  // stretch the reads of this turn had
  bool pauses_ = false;    // this turn holds a run
  bool paused_ = false;    // the last whole turn did
  uint64_t cycle_key_ = 0;
  Learnt cycle_;  // what an earlier cycle like it taught
  // When the last two reads at each place of the turn completed.
  std::array<Nanoseconds, kMaxPeriod> place_last_{};
  std::array<Nanoseconds, kMaxPeriod> place_previous_{};

  Memory runs_;
  Memory cycles_;
  Nanoseconds skipped_ = 0;
};

}  // namespace sim

#endif
