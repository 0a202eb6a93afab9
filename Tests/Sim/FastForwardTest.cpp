// SPDX-License-Identifier: BSD-2-Clause-Patent
// The board's idle fast-forward seen from a guest that polls: what it reads
// stays what it would read, only later; every change on the board's own
// schedule is seen, however short.
#include <gtest/gtest.h>

#include <set>

#include "Board/Board.h"

namespace sim {
namespace {

constexpr uint64_t kHfSts1 = 0xE00B0040;  // 0:22.0 offset 0x40 through ECAM
constexpr uint64_t kHpetConfig = 0xFED00010;
constexpr uint64_t kHpetCounter = 0xFED000F0;

struct Poll {
  std::set<uint32_t> seen;
  uint64_t reads = 0;
  Nanoseconds end = 0;
};

// Polls HfSts1 and the HPET counter until `until`, as a wait loop would.
Poll PollUntil(Board& board, Nanoseconds until) {
  Poll poll;
  board.MmioWrite(kHpetConfig, 4, 1);
  const uint64_t ticks = until / 125 * 3;  // 24 MHz
  for (;;) {
    poll.seen.insert(board.MmioRead(kHfSts1, 4));
    ++poll.reads;
    if (board.MmioRead(kHpetCounter, 4) >= ticks) break;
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
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast-forward" : "exact");
    config.cost.fast_forward = fast;
    Board board(config);
    board.ScheduleForBoot(8 * kSecond, [&] { board.SetHfSts1(0, 0x35); });
    const Poll poll = PollUntil(board, 10 * kSecond);
    EXPECT_EQ(poll.seen, (std::set<uint32_t>{5, 0x15, 0x25, 0x35}));
    EXPECT_GE(poll.end, 10 * kSecond);
    EXPECT_LE(poll.end, 10 * kSecond + 10 * kSecond / 1000);
    if (fast) {
      EXPECT_LT(poll.reads, 100'000u) << "an exact poll takes over a million reads";
      EXPECT_GT(board.FastForwarded(), 9 * kSecond);
    } else {
      EXPECT_EQ(board.FastForwarded(), 0u);
    }
  }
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

class FastForwardCycle : public ::testing::TestWithParam<TurnLoop> {};

TEST_P(FastForwardCycle, ATurnOfSeveralTimerReadsIsShortenedSafely) {
  constexpr uint16_t kPmTimer = 0x1808;
  constexpr uint32_t kInnerTicks = 24'000'000;  // 1 s at 24 MHz
  constexpr uint32_t kPauseTicks = 3580;        // 1 ms at 3.579545 MHz
  const uint64_t end_ticks = 10 * kSecond / 125 * 3;
  BoardConfig config;
  config.functions[0].hfsts1 = 5;
  config.functions[0].hfsts1_bit9_at.reset();
  // A pulse of 2 ms: longer than a pause, far shorter than a stretch.
  config.functions[0].hfsts1_changes = {{6 * kSecond, 0x15}, {6 * kSecond + 2 * kMillisecond, 0x25}};
  uint64_t exact_turns = 0;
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
    EXPECT_LE(end, 10 * kSecond + 10 * kSecond / 1000);
    if (fast) {
      EXPECT_LT(turns * 10, exact_turns);
      EXPECT_GT(board.FastForwarded(), 5 * kSecond);
    } else {
      exact_turns = turns;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, FastForwardCycle,
                         ::testing::Values(TurnLoop{"FreshInnerDeadline", false}, TurnLoop{"PmTimerPause", true}),
                         [](const auto& info) { return std::string(info.param.name); });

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
