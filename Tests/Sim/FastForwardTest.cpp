// SPDX-License-Identifier: BSD-2-Clause-Patent
// The board's idle fast-forward seen from a guest that polls: what it reads
// stays what it would read, only later; every change on the board's own
// schedule is seen, however short; a wait ends within the documented share
// of its end; and the loops it learns (a retry loop around a stall, a loop
// that restarts a deadline on every turn) last as long the next time.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <vector>

#include "Board/Board.h"

namespace sim {
namespace {

constexpr uint64_t kHfSts1 = 0xE00B0040;       // 0:22.0 offset 0x40 through ECAM
constexpr uint64_t kConfigSpace = 0xE00B0000;  // 0:22.0, for reads that make passes differ
constexpr uint64_t kHpetConfig = 0xFED00010;
constexpr uint64_t kHpetCounter = 0xFED000F0;
constexpr uint64_t kTicksPerSecond = 24'000'000;

constexpr uint64_t Ticks(Nanoseconds t) { return t / 125 * 3; }  // 24 MHz

// How late a wait that ends on its deadline may end: the share of its
// length, and the rest of the pass or turn that found it passed.
constexpr Nanoseconds Overrun(Nanoseconds wait, Nanoseconds turn, Nanoseconds share = FastForward::kShare) {
  return wait / share + turn;
}

// A guest's view of the HPET counter: reads it, keeps the time between
// reads (a stretch shows as a long one), and counts on past the 32-bit wrap.
class Timer {
 public:
  // Enables the counter, in a pass of its own.
  explicit Timer(Board& board) : board_(board) {
    board_.MmioWrite(kHpetConfig, 4, 1);
    Read();
  }

  uint32_t Read() {
    const uint32_t value = board_.MmioRead(kHpetCounter, 4);
    const Nanoseconds now = board_.clock().Now();
    if (reads_ > 0) longest_gap_ = std::max(longest_gap_, now - last_);
    last_ = now;
    ++reads_;
    return value;
  }
  // Starts a deadline as the driver does (a reading, then the counter
  // enabled again) and polls the counter alone until `ticks` have passed,
  // counting the wraps of the low half.
  void Wait(uint64_t ticks) {
    uint32_t previous = Read();
    board_.MmioWrite(kHpetConfig, 4, 1);
    for (uint64_t passed = 0; passed < ticks;) {
      const uint32_t now = Read();
      passed += uint32_t(now - previous);
      previous = now;
    }
  }
  uint64_t reads() const { return reads_; }
  Nanoseconds longest_gap() const { return longest_gap_; }

 private:
  Board& board_;
  uint64_t reads_ = 0;
  Nanoseconds last_ = 0;
  Nanoseconds longest_gap_ = 0;
};

struct Poll {
  std::set<uint32_t> seen;
  uint64_t reads = 0;
  Nanoseconds end = 0;
  std::vector<Nanoseconds> timer_reads;  // when each counter read completed
};

// Polls HfSts1 and the HPET counter until `until`, as a wait loop would.
Poll PollUntil(Board& board, Nanoseconds until) {
  Poll poll;
  board.MmioWrite(kHpetConfig, 4, 1);
  for (;;) {
    poll.seen.insert(board.MmioRead(kHfSts1, 4));
    ++poll.reads;
    const uint32_t ticks = board.MmioRead(kHpetCounter, 4);
    poll.timer_reads.push_back(board.clock().Now());
    if (ticks >= Ticks(until)) break;
  }
  poll.end = board.clock().Now();
  return poll;
}

TEST(FastForward, ALongPollSeesEveryTimedChangeAndEndsOnTime) {
  BoardConfig config;
  config.functions[0].hfsts1 = 5;
  config.functions[0].hfsts1_bit9_at.reset();
  // A pulse of 50 us deep into the wait, and a change set by an event.
  config.functions[0].hfsts1_changes = {{6 * kSecond, 0x15}, {6 * kSecond + 50 * kMicrosecond, 0x25}};
  const Nanoseconds pass = config.cost.config_mmio + config.cost.hpet_read;
  // Exact, the default share, and the coarse share of the fuzz board, which
  // must keep every rule but the precision and poll far less.
  const struct {
    bool fast;
    Nanoseconds share;
    uint64_t max_reads;
  } kCases[] = {{false, 0, UINT64_MAX}, {true, 0, 100'000}, {true, 256, 10'000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.fast ? "fast-forward, share " : "exact, share ") << c.share);
    config.cost.fast_forward = c.fast;
    config.cost.fast_forward_share = c.share;
    Board board(config);
    board.ScheduleForBoot(8 * kSecond, [&] { board.SetHfSts1(0, 0x35); });
    const Poll poll = PollUntil(board, 10 * kSecond);
    EXPECT_EQ(poll.seen, (std::set<uint32_t>{5, 0x15, 0x25, 0x35}));
    EXPECT_GE(poll.end, 10 * kSecond);
    EXPECT_LE(poll.end, 10 * kSecond + Overrun(10 * kSecond, pass, c.share > 0 ? c.share : FastForward::kShare));
    EXPECT_LT(poll.reads, c.max_reads) << "an exact poll takes over a million reads";
    if (c.fast) {
      EXPECT_GT(board.FastForwarded(), 9 * kSecond);
    } else {
      EXPECT_EQ(board.FastForwarded(), 0u);
    }
  }
}

// A stretch that would carry a read past a change the board makes on its
// own time ends the read on that change, to the nanosecond, however the
// change comes: a status register's timed step or a scheduled event. The
// odd time keeps it off the grid the reads fall on.
TEST(FastForward, AReadThatMeetsATimedChangeEndsExactlyOnIt) {
  constexpr Nanoseconds kChange = 7300 * kMillisecond + 500 * kMicrosecond + 137;
  for (bool by_event : {false, true}) {
    SCOPED_TRACE(by_event ? "scheduled event" : "timed status change");
    BoardConfig config;
    config.functions[0].hfsts1 = 5;
    config.functions[0].hfsts1_bit9_at.reset();
    if (!by_event) config.functions[0].hfsts1_changes = {{kChange, 0x205}};
    Board board(config);
    if (by_event) board.ScheduleForBoot(kChange, [&] { board.SetHfSts1(0, 0x205); });
    const Poll poll = PollUntil(board, 8 * kSecond);
    EXPECT_EQ(std::count(poll.timer_reads.begin(), poll.timer_reads.end(), kChange), 1);
    // The read before it was a stretch of its own, well before the change.
    const auto landing = std::find(poll.timer_reads.begin(), poll.timer_reads.end(), kChange);
    ASSERT_NE(landing, poll.timer_reads.begin());
    EXPECT_GT(kChange - *(landing - 1), 100 * kMicrosecond);
    EXPECT_EQ(poll.seen, (std::set<uint32_t>{5, 0x205}));
  }
}

// A loop that reads the status once every two timer reads: a stretch that
// lands on the start of a 50 us pulse at the first of them must leave the
// second where it is, or the status is read after the pulse has ended.
TEST(FastForward, AChangeLandedOnIsReadBeforeTheNextStretch) {
  constexpr Nanoseconds kPulse = 6 * kSecond + 123'457;
  BoardConfig config;
  config.functions[0].hfsts1 = 5;
  config.functions[0].hfsts1_bit9_at.reset();
  config.functions[0].hfsts1_changes = {{kPulse, 0x15}, {kPulse + 50 * kMicrosecond, 0x25}};
  Board board(config);
  Timer timer(board);
  std::set<uint32_t> seen;
  while (board.clock().Now() < 8 * kSecond) {
    seen.insert(board.MmioRead(kHfSts1, 4));
    timer.Read();
    timer.Read();
  }
  EXPECT_EQ(seen, (std::set<uint32_t>{5, 0x15, 0x25}));
  EXPECT_GT(board.FastForwarded(), 7 * kSecond);
}

// However long a poll runs, no read lands more than kMaxStretch after the
// one before: a poll of 300 s would otherwise grant 146 ms at its end.
TEST(FastForward, NoStretchExceedsTheCapInAFiveMinutePoll) {
  BoardConfig config;
  Board board(config);
  Timer timer(board);
  timer.Wait(300 * kTicksPerSecond);
  EXPECT_GE(board.clock().Now(), 300 * kSecond);
  EXPECT_LE(board.clock().Now(), 300 * kSecond + Overrun(300 * kSecond, config.cost.hpet_read));
  EXPECT_LE(timer.longest_gap(), FastForward::kMaxStretch + config.cost.hpet_read);
  EXPECT_GE(timer.longest_gap(), FastForward::kMaxStretch) << "the cap was never reached";
}

// When the fast-forward starts on a poll: a run (a timer polled alone, with
// one register read each pass) once it has repeated kMinRepeats times, a
// cycle of p distinct passes once its passes have matched those a period
// before kMinTurns * p times, which is at the last pass of its turn
// kMinTurns + 1; and on every turn after that. Each pass reads a register
// that costs 1 ms, so the share is due as soon as the rule allows it.
struct StartCase {
  unsigned period;  // 1: a run
  uint64_t first_stretched;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << "period " << c.period; }

class FastForwardStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(FastForwardStart, APollIsStretchedFromThePassTheRuleNamesOn) {
  const StartCase c = GetParam();
  BoardConfig config;
  config.cost.config_mmio = kMillisecond;
  Board board(config);
  Timer timer(board);
  std::vector<uint64_t> stretched;
  for (uint64_t pass = 0; pass < c.first_stretched + 4 * c.period + 1; ++pass) {
    board.MmioRead(kConfigSpace + 0x80 + 4 * (pass % c.period), 4);
    const Nanoseconds before = board.FastForwarded();
    timer.Read();
    if (board.FastForwarded() > before) stretched.push_back(pass);
  }
  ASSERT_FALSE(stretched.empty());
  EXPECT_EQ(stretched.front(), c.first_stretched);
  // Every turn after it has its stretch.
  for (uint64_t turn_start = c.first_stretched + 1; turn_start + c.period <= c.first_stretched + 4 * c.period + 1;
       turn_start += c.period) {
    EXPECT_TRUE(std::any_of(stretched.begin(), stretched.end(),
                            [&](uint64_t p) { return p >= turn_start && p < turn_start + c.period; }))
        << "turn from pass " << turn_start;
  }
}

constexpr uint64_t CycleStart(unsigned p) { return (FastForward::kMinTurns + 1) * p - 1; }

INSTANTIATE_TEST_SUITE_P(Periods, FastForwardStart,
                         ::testing::Values(StartCase{1, FastForward::kMinRepeats}, StartCase{2, CycleStart(2)},
                                           StartCase{3, CycleStart(3)}, StartCase{7, CycleStart(7)},
                                           StartCase{FastForward::kMaxPeriod, CycleStart(FastForward::kMaxPeriod)}),
                         [](const auto& info) { return "Period" + std::to_string(info.param.period); });

// A run whose lead (its pass and the two before it) was seen to end before
// is a poll after kMinKnownRepeats repeats, and lands near where the last
// one ended.
TEST(FastForward, ARunLikeOneSeenBeforeIsStretchedSooner) {
  BoardConfig config;
  config.cost.config_mmio = kMillisecond;
  Board board(config);
  Timer timer(board);
  auto run = [&](uint64_t passes) {
    board.MmioRead(kConfigSpace + 0x90, 4);
    timer.Read();
    board.MmioRead(kConfigSpace + 0x94, 4);
    timer.Read();
    std::vector<uint64_t> stretched;
    for (uint64_t pass = 0; pass < passes; ++pass) {
      board.MmioRead(kConfigSpace + 0x80, 4);
      const Nanoseconds before = board.FastForwarded();
      timer.Read();
      if (board.FastForwarded() > before) stretched.push_back(pass);
    }
    return stretched;
  };
  const std::vector<uint64_t> first = run(40);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), FastForward::kMinRepeats);
  const Nanoseconds begin = board.clock().Now();
  const std::vector<uint64_t> again = run(3);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front(), FastForward::kMinKnownRepeats);
  EXPECT_GT(board.clock().Now() - begin, 30 * kMillisecond) << "the second run lands near where the first ended";
}

// Loops that poll through several timer reads per turn: one that starts a
// fresh 1 s deadline on every turn and checks it, as a wait nested in
// another does, and one paced by 1 ms PM-timer pauses. Either must see
// every timed change, end on time, never find its inner deadline passed,
// and poll far less often than exactly (counted in turns and pause reads).
struct TurnLoop {
  const char* name;
  bool pm_pause;
};

void PrintTo(const TurnLoop& c, std::ostream* out) { *out << c.name; }

class FastForwardCycle : public ::testing::TestWithParam<TurnLoop> {};

TEST_P(FastForwardCycle, ATurnOfSeveralTimerReadsIsShortenedSafely) {
  constexpr uint16_t kPmTimer = 0x1808;
  constexpr uint32_t kInnerTicks = 24'000'000;  // 1 s at 24 MHz
  constexpr uint32_t kPauseTicks = 3580;        // 1 ms at 3.579545 MHz
  const uint64_t end_ticks = Ticks(10 * kSecond);
  BoardConfig config;
  config.functions[0].hfsts1 = 5;
  config.functions[0].hfsts1_bit9_at.reset();
  // A pulse of 2 ms: longer than a pause, far shorter than a stretch.
  config.functions[0].hfsts1_changes = {{6 * kSecond, 0x15}, {6 * kSecond + 2 * kMillisecond, 0x25}};
  uint64_t exact_turns = 0;
  Nanoseconds exact_end = 0;
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast-forward" : "exact");
    config.cost.fast_forward = fast;
    Board board(config);
    board.MmioWrite(kHpetConfig, 4, 1);
    std::set<uint32_t> seen;
    uint64_t turns = 0;
    bool inner_expired = false;
    for (;; ++turns) {
      if (board.MmioRead(kHpetCounter, 4) >= end_ticks) break;
      if (GetParam().pm_pause) {
        const uint32_t t0 = board.PortRead32(kPmTimer) & 0xFFFFFF;
        while (((board.PortRead32(kPmTimer) - t0) & 0xFFFFFF) < kPauseTicks) ++turns;
      } else {
        const uint32_t start = board.MmioRead(kHpetCounter, 4);
        board.MmioWrite(kHpetConfig, 4, 1);
        if (board.MmioRead(kHpetCounter, 4) - start >= kInnerTicks) inner_expired = true;
      }
      seen.insert(board.MmioRead(kHfSts1, 4));
    }
    const Nanoseconds end = board.clock().Now();
    EXPECT_FALSE(inner_expired);
    EXPECT_EQ(seen, (std::set<uint32_t>{5, 0x15, 0x25}));
    EXPECT_GE(end, 10 * kSecond);
    if (fast) {
      // A pause keeps its length, so the loop ends on the turn the exact one
      // does; without one the turns share the share.
      const Nanoseconds turn = GetParam().pm_pause
                                   ? kMillisecond + 8 * config.cost.port_io
                                   : 3 * config.cost.hpet_read + config.cost.mmio + config.cost.config_mmio;
      EXPECT_LE(end, (GetParam().pm_pause ? exact_end : 10 * kSecond + Overrun(10 * kSecond, 0)) + turn);
      EXPECT_LT(turns * 10, exact_turns);
      EXPECT_GT(board.FastForwarded(), 5 * kSecond);
    } else {
      exact_turns = turns;
      exact_end = end;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, FastForwardCycle,
                         ::testing::Values(TurnLoop{"FreshInnerDeadline", false}, TurnLoop{"PmTimerPause", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same loop, a fresh 1 s deadline checked on every turn inside a 2 s
// one, to deadlines of many lengths: however the deadline falls between the
// reads, the loop ends within the share of its length and one turn.
TEST(FastForward, ACycleWithoutAPauseEndsWithinAShareAndATurn) {
  BoardConfig config;
  const Nanoseconds turn = 3 * config.cost.hpet_read + config.cost.mmio + config.cost.config_mmio;
  for (Nanoseconds wait = kSecond; wait <= 10 * kSecond; wait += 1137 * kMillisecond) {
    SCOPED_TRACE(wait);
    Board board(config);
    Timer timer(board);
    const uint32_t start = timer.Read();
    for (;;) {
      if (uint32_t(timer.Read() - start) >= Ticks(wait)) break;
      const uint32_t inner = timer.Read();
      board.MmioWrite(kHpetConfig, 4, 1);
      ASSERT_LT(uint32_t(timer.Read() - inner), kTicksPerSecond);
      board.MmioRead(kConfigSpace + 0x80, 4);
    }
    EXPECT_LE(board.clock().Now(), wait + Overrun(wait, turn));
    EXPECT_GT(board.FastForwarded(), wait / 2);
  }
}

// A retry loop: a failure that takes a few register reads, then a 500 ms
// stall on the HPET alone, three times per call, as the primary transport
// retries a send it cannot make. The first attempt of a call reads one
// register more. Every stall must last what it lasts exactly (within the
// share and a pass), and once a stall has been seen to end, the next one
// that follows the same passes takes a handful of reads, however the
// passes around it repeat.
TEST(FastForward, ARetryLoopAroundAStallIsLearntAndKeepsItsTime) {
  constexpr uint64_t kStallTicks = kTicksPerSecond / 2;
  constexpr int kCalls = 3;
  constexpr int kAttempts = 3;
  struct Stall {
    Nanoseconds length;
    uint64_t reads;
  };
  std::vector<Stall> exact;
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast-forward" : "exact");
    BoardConfig config;
    config.cost.fast_forward = fast;
    Board board(config);
    Timer timer(board);
    std::vector<Stall> stalls;
    for (int call = 0; call < kCalls; ++call) {
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt == 0) board.MmioRead(kConfigSpace + 0x10, 4);
        board.MmioRead(kConfigSpace + 0x10, 4);
        board.MmioRead(kConfigSpace + 0x14, 4);
        const uint64_t reads = timer.reads();
        const Nanoseconds begin = board.clock().Now();
        timer.Wait(kStallTicks);
        stalls.push_back({board.clock().Now() - begin, timer.reads() - reads});
      }
    }
    EXPECT_LE(timer.longest_gap(), FastForward::kMaxStretch + config.cost.hpet_read);
    if (!fast) {
      exact = stalls;
      continue;
    }
    ASSERT_EQ(stalls.size(), exact.size());
    const Nanoseconds pass = config.cost.hpet_read;
    for (size_t i = 0; i < stalls.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LE(stalls[i].length, exact[i].length + Overrun(kSecond / 2, pass));
      EXPECT_GE(stalls[i].length + pass, exact[i].length);
      // The first stall of each kind polls its way on the share (some
      // 13,000 reads); every later one lands near its end.
      const bool first_of_its_kind = i == 0 || i == 1;
      if (!first_of_its_kind) {
        EXPECT_LT(stalls[i].reads, 1000u) << "exact: " << exact[i].reads;
      }
    }
  }
}

// A loop without a pause that ends on a 2 s deadline and restarts a 1 s
// one on every turn, as the primary transport's receive loop does while
// the firmware never answers, entered the same way five times: the first
// time the turns share the share (some 10,000 of them), after that the
// loop is known and lands near where it ended, in a few dozen turns; every
// time it ends within a share and a turn of its deadline and never finds
// its inner deadline passed.
TEST(FastForward, ALoopWithoutAPauseIsLearntAndLastsAsLongTheNextTime) {
  constexpr uint64_t kOuterTicks = 2 * kTicksPerSecond;
  BoardConfig config;
  Board board(config);
  Timer timer(board);
  const Nanoseconds turn = 3 * config.cost.hpet_read + config.cost.mmio + config.cost.config_mmio;
  std::vector<uint64_t> turns;
  for (int loop = 0; loop < 5; ++loop) {
    SCOPED_TRACE(loop);
    // Something else before each loop, as a stall would be.
    board.MmioRead(kConfigSpace + 0x44, 4);
    timer.Read();
    board.MmioRead(kConfigSpace + 0x10, 4);
    const Nanoseconds begin = board.clock().Now();
    const uint32_t start = timer.Read();
    board.MmioWrite(kHpetConfig, 4, 1);
    uint64_t count = 0;
    for (;; ++count) {
      if (uint32_t(timer.Read() - start) >= kOuterTicks) break;
      const uint32_t inner = timer.Read();
      board.MmioWrite(kHpetConfig, 4, 1);
      ASSERT_LT(uint32_t(timer.Read() - inner), kTicksPerSecond) << "turn " << count;
      board.MmioRead(kConfigSpace + 0x80, 4);
    }
    turns.push_back(count);
    const Nanoseconds length = board.clock().Now() - begin;
    EXPECT_GE(length, 2 * kSecond);
    EXPECT_LE(length, 2 * kSecond + Overrun(2 * kSecond, turn));
  }
  EXPECT_GT(turns[0], 1000u);
  for (size_t i = 1; i < turns.size(); ++i) EXPECT_LT(turns[i], 100u) << "loop " << i;
  EXPECT_LE(timer.longest_gap(), FastForward::kMaxStretch + config.cost.hpet_read + config.cost.mmio);
}

// A stopped counter bounds no wait: the loop ends on its own count, which
// must not cost more virtual time than it does exactly.
TEST(FastForward, AStoppedTimerIsNotFastForwarded) {
  BoardConfig config;
  config.pm_timer_running = false;
  Board board(config);
  const Nanoseconds start = board.clock().Now();
  for (int i = 0; i < 100'000; ++i) board.PortRead32(0x1808);
  EXPECT_EQ(board.clock().Now() - start, 100'000 * config.cost.port_io);
  EXPECT_EQ(board.FastForwarded(), 0u);
}

}  // namespace
}  // namespace sim
