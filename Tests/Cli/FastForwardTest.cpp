// SPDX-License-Identifier: BSD-2-Clause-Patent
// The idle fast-forward against the exact run on the longest waits the driver
// makes: the driver must not be able to tell them apart. Same log lines in
// the same order, same register writes, same call results; only how often a
// poll repeated may differ, and every time within 0.1 % of the exact one.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Scenario.h"
#include "Simulation.h"

namespace {

struct Event {
  std::string what;
  sim::Nanoseconds t = 0;
};

// Folds a repeating cycle (up to kMaxPeriod events) into one copy, keeping
// the time of its first pass: what a poll did, not how often.
class Folded {
 public:
  static constexpr size_t kMaxPeriod = 24;

  void Add(std::string what, sim::Nanoseconds t) {
    events_.push_back({std::move(what), t});
    for (size_t p = 1; p <= kMaxPeriod && 2 * p <= events_.size(); ++p) {
      bool repeats = true;
      for (size_t i = 0; i < p && repeats; ++i) {
        repeats = events_[events_.size() - 1 - i].what == events_[events_.size() - 1 - p - i].what;
      }
      if (repeats) {
        events_.resize(events_.size() - p);
        return;
      }
    }
  }
  const std::vector<Event>& events() const { return events_; }

 private:
  std::vector<Event> events_;
};

// What the driver did on one boot, as far as it could observe.
struct Observed {
  Folded log;
  Folded writes;
  std::vector<std::string> calls;
  std::vector<sim::Nanoseconds> call_ends;
  std::string entry;
  sim::Nanoseconds virtual_time = 0;
  sim::Nanoseconds fast_forwarded = 0;
  uint64_t accesses = 0;
};

class WriteRecorder final : public zulesim::BootObserver {
 public:
  explicit WriteRecorder(Folded& writes) : writes_(writes) {}
  void BeginBoot(int, sim::Board& board, const std::array<sim::FirmwarePeer*, 3>&) override { board_ = &board; }
  void EndBoot(const zulesim::BootReport&) override { skipped_ = board_->FastForwarded(); }
  void OnAccess(const sim::Access& a) override {
    if (!a.write) return;
    writes_.Add(std::to_string(a.address) + ":" + std::to_string(a.width) + "=" + std::to_string(a.value), a.t);
  }
  sim::Nanoseconds skipped() const { return skipped_; }

 private:
  Folded& writes_;
  sim::Board* board_ = nullptr;
  sim::Nanoseconds skipped_ = 0;
};

Observed RunOnce(const std::string& scenario_text, bool fast_forward) {
  const std::string path = ::testing::TempDir() + "zulesim-ff-" + std::to_string(getpid()) + ".toml";
  std::ofstream(path) << scenario_text;
  zulesim::Scenario scenario = zulesim::LoadScenario(path, {});
  std::remove(path.c_str());
  for (auto& boot : scenario.boots) boot.cost.fast_forward = fast_forward;

  Observed seen;
  WriteRecorder recorder(seen.writes);
  zulesim::RunOptions options;
  options.observer = &recorder;
  zulesim::RunScenario(scenario, options, [&](const zulesim::BootReport& boot) {
    for (const auto& line : boot.log) seen.log.Add(line.channel + ": " + line.text, line.t);
    for (const auto& call : boot.calls) {
      seen.calls.push_back(call.request.op + " " + std::to_string(call.status) + " " +
                           std::to_string(call.length.value_or(0)) + " " + std::to_string(call.data.size()));
      seen.call_ends.push_back(call.end);
    }
    seen.entry = boot.entry_status ? std::to_string(*boot.entry_status) : "none";
    seen.virtual_time = boot.virtual_time;
    seen.accesses = boot.counts.io_reads + boot.counts.io_writes + boot.counts.mmio_reads + boot.counts.mmio_writes;
  });
  seen.fast_forwarded = recorder.skipped();
  return seen;
}

// Within 0.1 % of the exact time (and a microsecond, for times near zero).
void ExpectNear(sim::Nanoseconds fast, sim::Nanoseconds exact, const std::string& what) {
  const sim::Nanoseconds slack = exact / 1000 + sim::kMicrosecond;
  EXPECT_LE(fast, exact + slack) << what;
  EXPECT_GE(fast + slack, exact) << what;
}

void ExpectSameEvents(const Folded& fast, const Folded& exact, const char* kind) {
  ASSERT_EQ(fast.events().size(), exact.events().size()) << kind;
  for (size_t i = 0; i < exact.events().size(); ++i) {
    EXPECT_EQ(fast.events()[i].what, exact.events()[i].what) << kind << " " << i;
    ExpectNear(fast.events()[i].t, exact.events()[i].t, std::string(kind) + " " + exact.events()[i].what);
  }
}

constexpr const char* kEchoCall =
    "op = \"SendwAck\"\nfunction = 0\nhost_address = 2\norvo_address = 0x7E\n"
    "data = \"01 02 03 04\"\ncapacity = 64\n";

struct WaitCase {
  const char* name;
  std::string scenario;
  // How many times fewer accesses the fast-forward must make than the exact
  // run (0: the wait is one it need not shorten).
  uint64_t saving;
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class FastForwardTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(FastForwardTest, TheDriverCannotTellTheWaitFromTheExactRun) {
  const WaitCase& c = GetParam();
  const Observed exact = RunOnce(c.scenario, false);
  const Observed fast = RunOnce(c.scenario, true);
  EXPECT_EQ(exact.fast_forwarded, 0u);
  if (c.saving > 0) {
    EXPECT_GT(fast.fast_forwarded, 0u);
    EXPECT_GE(exact.accesses, c.saving * fast.accesses) << exact.accesses << " exact, " << fast.accesses << " fast";
  }
  EXPECT_EQ(fast.entry, exact.entry);
  EXPECT_EQ(fast.calls, exact.calls);
  ExpectSameEvents(fast.log, exact.log, "log");
  ExpectSameEvents(fast.writes, exact.writes, "write");
  ASSERT_EQ(fast.call_ends.size(), exact.call_ends.size());
  for (size_t i = 0; i < exact.call_ends.size(); ++i) ExpectNear(fast.call_ends[i], exact.call_ends[i], "call end");
  ExpectNear(fast.virtual_time, exact.virtual_time, "virtual time");
}

INSTANTIATE_TEST_SUITE_P(
    LongestWaits, FastForwardTest,
    ::testing::Values(
        // The console's 87 us per character paces these polls more than their reads do.
        WaitCase{"ReadyWait", "[firmware]\nready_after_ms = \"never\"\n", 2},
        WaitCase{"ReadyWaitFreeConsole", "[cost]\nserial_baud = 0\n[firmware]\nready_after_ms = \"never\"\n", 50},
        WaitCase{"ReadyBitLate", "[firmware]\nready_after_ms = 7300.5\n", 1},
        // Receive loops that restart a deadline on every turn, nine alike per call.
        WaitCase{"PrimarySendwAckNeverConsumed",
                 "[firmware]\nfaults = [\"no_consume\"]\n[[call]]\nop = \"PrimarySendwAck\"\nheader = 0x80010020\n"
                 "data = \"01\"\ncapacity = 11\n",
                 100},
        // Polls paced by PM-timer pauses.
        WaitCase{"IndexedSendwAckNoReply", std::string("[firmware]\nfaults = [\"no_reply\"]\n[[call]]\n") + kEchoCall,
                 100},
        WaitCase{"BlockingReadMsgNothingToRead",
                 "[[call]]\nop = \"ReadMsg\"\nfunction = 0\nblocking = 1\ncapacity = 64\n", 50},
        WaitCase{"SlowReplyWords", std::string("[firmware]\nfaults = [\"slow_words\"]\n[[call]]\n") + kEchoCall, 20},
        // Retry loops: fast failures, or resets nobody answers, with a 500 ms
        // stall between them.
        WaitCase{"FirmwareInRecovery", "[firmware]\nstate = 4\n", 50},
        WaitCase{"FirmwareNeverReady",
                 "[firmware]\nfaults = [\"never_ready\"]\n[[call]]\nop = \"PrimaryWaitOrvoReady\"\n", 100}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
