// SPDX-License-Identifier: BSD-2-Clause-Patent
// zule_bench: wall time that the driver's two long waits take to simulate on
// a default board, next to the virtual time they cover.
//
//   deadline-poll  StartTimeout(15,000,000 us), then TimeoutExpired until it
//                  reports EFI_TIMEOUT (the driver's longest wait: HfSts1).
//   pm-stall       PmTimerStall(1000) called back to back until 15 s of
//                  virtual time have passed (the indexed transport's pause).
//   deadline-log   deadline-poll with zulesim's access log attached, as
//                  --accesses runs it: every access filtered and folded.
//
// Each case runs on a fresh board with the access log off, as zulesim runs
// a long boot; the best and the median of --repeat runs are printed. The
// budget is well under 0.5 s of wall time per case.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "Board/AccessTimeline.h"
#include "Board/Board.h"
#include "KitHostBackend.h"
#include "Silicon/Timing.h"

namespace {

constexpr double kBudgetSeconds = 0.5;
constexpr UINT32 kDeadlineUs = 15'000'000;
constexpr sim::Nanoseconds kStallSpan = 15 * sim::kSecond;
constexpr UINT64 kStallUs = 1000;

struct Run {
  double wall_seconds;
  sim::Nanoseconds virtual_time;
  uint64_t calls;  // TimeoutExpired polls or PmTimerStall calls
  uint64_t accesses;
};

uint64_t TotalAccesses(const sim::AccessCounts& c) {
  return c.io_reads + c.io_writes + c.mmio_reads + c.mmio_writes;
}

// Runs `body` against a fresh default board attached to the seam and times
// it, with `observer` seeing every access when given.
Run Measure(const std::function<uint64_t(sim::Board&)>& body, sim::AccessObserver* observer = nullptr) {
  sim::Board board;
  board.set_record_accesses(false);
  board.set_access_observer(observer);
  kit_host::SetHardwareBackend(&board);
  const sim::Nanoseconds virtual_start = board.clock().Now();
  const uint64_t accesses_start = TotalAccesses(board.Counts());
  const auto wall_start = std::chrono::steady_clock::now();
  const uint64_t calls = body(board);
  const auto wall_end = std::chrono::steady_clock::now();
  Run run{std::chrono::duration<double>(wall_end - wall_start).count(), board.clock().Now() - virtual_start, calls,
          TotalAccesses(board.Counts()) - accesses_start};
  kit_host::SetHardwareBackend(nullptr);
  if (!board.GuestErrors().empty()) {
    std::fprintf(stderr, "guest error: %s\n", board.GuestErrors().front().c_str());
    std::exit(2);
  }
  return run;
}

uint64_t DeadlinePoll(sim::Board&) {
  UINT32 start = 0;
  UINT32 end = 0;
  const UINTN hpet = StartTimeout(&start, &end, kDeadlineUs);
  uint64_t polls = 0;
  EFI_STATUS status;
  do {
    status = TimeoutExpired(start, end, hpet);
    ++polls;
  } while (status == EFI_SUCCESS);
  return polls;
}

uint64_t PmStalls(sim::Board& board) {
  const sim::Nanoseconds until = board.clock().Now() + kStallSpan;
  uint64_t calls = 0;
  while (board.clock().Now() < until) {
    PmTimerStall(kStallUs);
    ++calls;
  }
  return calls;
}

// `budget`: the case is one the 0.5 s budget holds for (a run without the
// access log).
void Report(const char* name, const char* unit, std::vector<Run> runs, bool budget = true) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.wall_seconds < b.wall_seconds; });
  const Run& best = runs.front();
  const Run& median = runs[runs.size() / 2];
  const double virtual_seconds = static_cast<double>(best.virtual_time) / sim::kSecond;
  std::printf("%-14s wall best %.3f s, median %.3f s | virtual %.6f s | %llu %s, %llu bus accesses, %.1f ns/access | %s\n",
              name, best.wall_seconds, median.wall_seconds, virtual_seconds,
              static_cast<unsigned long long>(best.calls), unit, static_cast<unsigned long long>(best.accesses),
              best.accesses ? best.wall_seconds * 1e9 / static_cast<double>(best.accesses) : 0.0,
              !budget ? "no budget: the log is asked for"
              : median.wall_seconds < kBudgetSeconds ? "within 0.5 s budget"
                                                     : "OVER 0.5 s BUDGET");
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--repeat N]\n", argv[0]);
      return 1;
    }
  }
  std::vector<Run> deadline;
  std::vector<Run> stall;
  std::vector<Run> logged;
  size_t entries = 0;
  for (int i = 0; i < repeat; ++i) {
    deadline.push_back(Measure(DeadlinePoll));
    stall.push_back(Measure(PmStalls));
    sim::AccessTimeline timeline({}, size_t{1} << 16);
    logged.push_back(Measure(DeadlinePoll, &timeline));
    entries = timeline.Entries().size();
  }
  std::printf("default cost model, %d runs each\n", repeat);
  Report("deadline-poll", "polls", deadline);
  Report("pm-stall", "calls", stall);
  Report("deadline-log", "polls", logged, false);
  std::printf("deadline-log   the access log kept %zu entries\n", entries);
  return 0;
}
