// SPDX-License-Identifier: BSD-2-Clause-Patent
// Accesses as the board names them, and the timeline that filters and folds
// them: the text a debugging user reads, checked on real board traffic so
// that the names follow the models' own decoding.
#include <string>
#include <vector>

#include "Board/AccessDecode.h"
#include "Board/AccessTimeline.h"
#include "BoardFixture.h"

namespace sim::testing {
namespace {

// Checks the text an access is decoded into, and how a stream of accesses is filtered and
// shortened. The naming test drives a real board through the fixture's bus helpers and then
// decodes the newest record in the board's log, so an access has to come before its text is asked
// for. The timeline tests use no board: they feed hand-built records with chosen times to
// AccessTimeline and compare a compact string form of its entries.
class AccessNamesTest : public SimBoardTest {
 public:
  using SimBoardTest::board;
  using SimBoardTest::Build;
  using SimBoardTest::bus;
  using SimBoardTest::EcamRead;
  using SimBoardTest::EcamWrite;
  using SimBoardTest::PortConfigRead;

  // The decoded text of the access the board recorded last.
  std::string Last() {
    // The newest record decides, so a helper that makes two accesses is judged by its second:
    // PortConfigRead writes 0xCF8, then reads 0xCFC, and the text is that of the read. The log
    // must not be empty here.
    const Access a = board().AccessLog().back();
    return Decode(a, board().Series()).Text(a) + " <" + AccessTag(a) + ">";
  }
  // Command value 0x0006 sets memory decode and bus master. Without memory decode nothing answers
  // at 0xFEDB0000, and the register cases would come out as unclaimed.
  void ProgramZule1Window() {
    EcamWrite(0, 22, 0, 0x10, 4, 0xFEDB0000);
    EcamWrite(0, 22, 0, 0x04, 2, 0x0006);
  }
};

TEST_F(AccessNamesTest, NamesUnitRegisterAndFieldsOnEveryPath) {
  struct Case {
    const char* what;
    // The using-declarations in the fixture make its helpers public for these lambdas: protected
    // members cannot be reached through an AccessNamesTest reference from the test class derived
    // from it.
    std::function<void(AccessNamesTest&)> access;
    const char* want;
  };
  const Case cases[] = {
      // Past the 2 ms after which the default firmware reports ready.
      {"HfSts1 through the window",
       [](auto& t) {
         t.board().clock().Advance(3 * kMillisecond);
         t.EcamRead(0, 22, 0, 0x40);
       },
       "0:22.0 HfSts1 = 0x00000205 (state 5, error 0, mode 0, ready) <zule1>"},
      {"HfSts1 through 0xCFC",
       [](auto& t) {
         t.board().clock().Advance(3 * kMillisecond);
         t.PortConfigRead(0, 22, 0, 0x40);
       },
       "0:22.0 HfSts1 = 0x00000205 (state 5, error 0, mode 0, ready) <zule1>"},
      {"the address that selects it", [](auto& t) { t.bus().PortWrite32(0xCF8, Cf8Address(0, 22, 1, 0x48)); },
       "port 0xCF8 CONFIG_ADDRESS = 0x8000B148 (selects 0:22.1 HfSts2) <zule2>"},
      {"BAR with its type bit", [](auto& t) { t.EcamRead(0, 22, 4, 0x10); },
       "0:22.4 BAR0 low = 0x00000004 (address 0x0, 64-bit) <zule3>"},
      {"a byte of a 16-bit register", [](auto& t) { t.EcamWrite(0, 22, 0, 0x04, 1, 0x06); },
       "0:22.0 Command [7:0] = 0x06 (bus master, memory) <zule1>"},
      {"the P2SB hide byte", [](auto& t) { t.EcamWrite(0, 31, 1, 0xE1, 1, 0x01); },
       "0:31.1 P2SB hide = 0x01 (hidden) <p2sb>"},
      {"a control register",
       [](auto& t) {
         t.ProgramZule1Window();
         t.bus().MmioWrite(0xFEDB0004, 4, 0x8009060E);
       },
       "ZULE-1 HostControl = 0x8009060E (depth 128, write 9, read 6, ready, signal, interrupt) <zule1>"},
      {"one byte of it holds one field",
       [](auto& t) {
         t.ProgramZule1Window();
         t.bus().MmioRead(0xFEDB000F, 1);
       },
       "ZULE-1 OrvoControl [31:24] = 0x00 (depth 0) <zule1>"},
      {"HPET configuration", [](auto& t) { t.bus().MmioWrite(0xFED00010, 4, 1); },
       "HPET GeneralConfig = 0x00000001 (enable) <hpet>"},
      {"function disable of the series-1 board", [](auto& t) { t.bus().MmioWrite(0xFDBA041C, 4, 0x100); },
       "sideband 0xBA FunctionDisable 0:22.1 = 0x00000100 (disabled) <sideband>"},
      {"the LPC function's device id", [](auto& t) { t.EcamRead(0, 31, 0, 0x02, 2); },
       "0:31.0 DeviceId = 0xA141 <lpc>"},
      {"the PM timer", [](auto& t) { t.bus().PortRead32(0x1808); }, "PM timer Counter = 0x00000003 <pmtimer>"},
      {"an event port", [](auto& t) { t.bus().PortWrite32(0x189C, 0x40); },
       "event ports OrvoEventEnable = 0x00000040 <events>"},
      {"a register the model does not name", [](auto& t) { t.EcamRead(0, 22, 0, 0x80); },
       "0:22.0 reg 0x080 = 0x00000000 <zule1>"},
      {"nobody", [](auto& t) { t.bus().PortRead32(0x80); }, "unclaimed = 0xFFFFFFFF <unclaimed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new board restarts the clock and the registers, so no case depends on the one before. The
    // PM timer case needs this: its single port read takes 1000 ns, which at 3.579545 MHz is 3
    // whole ticks.
    Build({});
    c.access(*this);
    EXPECT_EQ(Last(), c.want);
  }
}

// Accesses made up to the timeline, as a board would record them.
Access Read(Nanoseconds t, uint32_t offset, uint32_t value, Unit unit = Unit::kWindow) {
  Access a{};
  a.t = t;
  a.space = Space::kMemory;
  a.width = 4;
  a.address = 0xFEDB0000 + offset;
  a.value = value;
  a.unit = unit;
  a.offset = offset;
  a.interrupts_enabled = true;
  if (unit == Unit::kHpet) a.address = 0xFED00000 + offset;
  return a;
}

std::vector<std::string> Shape(const AccessTimeline& timeline) {
  std::vector<std::string> out;
  for (const TimelineEntry& e : timeline.Entries()) {
    // A period of 0 marks a single access, written as decimal offset=value, so 0xC reads "12". A
    // fold is written as accesses per round times rounds folded: "x2*999".
    out.push_back(e.period == 0 ? std::to_string(e.access.offset) + "=" + std::to_string(e.access.value)
                                : "x" + std::to_string(e.period) + "*" + std::to_string(e.times));
  }
  return out;
}

TEST(AccessTimeline, FoldsAPollUntilTheStatusChangesWhateverTheCounterReads) {
  AccessTimeline timeline({}, 1000);
  Nanoseconds t = 0;
  // Status 0 polled with the counter read between: 1000 rounds, then status 8.
  for (int i = 0; i < 1000; ++i) {
    // Round one stays as two plain entries and the other 999 fold into one. The counter's value
    // differs in each round, so the fold depends on values at 0xF0 being left out of the
    // comparison.
    timeline.OnAccess(Read(t += 400, 0xC, 0));
    timeline.OnAccess(Read(t += 400, 0xF0, static_cast<uint32_t>(i), Unit::kHpet));
  }
  timeline.OnAccess(Read(t += 400, 0xC, 8));
  EXPECT_THAT(Shape(timeline), ::testing::ElementsAre("12=0", "240=0", "x2*999", "12=8"));
  EXPECT_EQ(timeline.matched(), 2001u);
  EXPECT_EQ(timeline.Entries()[2].access.t, t - 400);  // the last folded access
}

TEST(AccessTimeline, AHalfRoundAtTheEndStaysVisible) {
  AccessTimeline timeline({}, 1000);
  // The first pair is shown and two repeats fold. The fourth 1 looks like another repeat until 5
  // arrives, so both must appear as plain entries: 2 + 2*2 + 2 accounts for all 8 accesses.
  for (uint32_t v : {1u, 2u, 1u, 2u, 1u, 2u, 1u, 5u}) timeline.OnAccess(Read(0, 0x4, v));
  EXPECT_THAT(Shape(timeline), ::testing::ElementsAre("4=1", "4=2", "x2*2", "4=1", "4=5"));
}

TEST(AccessTimeline, FiltersBeforeBoundingSoTheBoundCountsWhatWasAskedFor) {
  TimelineFilter filter;
  filter.devices = {"hpet"};
  filter.from = 1000;
  filter.to = 1'000'000;
  AccessTimeline timeline(filter, AccessTimeline::kMaxPeriod * 2 + 1);
  Nanoseconds t = 0;
  for (uint32_t i = 0; i < 5000; ++i) {
    timeline.OnAccess(Read(t += 100, 0xC, i));                // another device
    timeline.OnAccess(Read(t += 100, 0x10, i, Unit::kHpet));  // distinct values: no folding
  }
  const std::vector<TimelineEntry> kept = timeline.Entries();
  ASSERT_EQ(kept.size(), AccessTimeline::kMaxPeriod * 2 + 1);
  for (const TimelineEntry& e : kept) EXPECT_EQ(e.access.unit, Unit::kHpet);
  // Both limits are inclusive, and when the bound is exceeded the oldest matches are dropped, so
  // the last entry is the read at exactly 1000000.
  EXPECT_EQ(kept.back().access.t, 1'000'000u);
  EXPECT_EQ(timeline.matched(), timeline.dropped() + kept.size());
  EXPECT_EQ(timeline.matched(), 4996u);  // t = 1000, 1200, ... 1000000
}

}  // namespace
}  // namespace sim::testing
