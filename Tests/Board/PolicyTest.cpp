// SPDX-License-Identifier: BSD-2-Clause-Patent
// The management-function policy run directly on the simulated board: which
// function ends hidden for each chipset series, D0i3 through the function's
// window, ZULE-2's fixed window with the SCI event, and hiding everything.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "Board/StorageWindow.h"
#include "BoardFixture.h"
#include "CoreBoardHelpers.h"
#include "Kit/ServiceTables.h"
#include "ZuleDxe/ImageEntry.h"
#include "ZuleDxe/FunctionPolicy.h"

namespace {

using core_test::Describe;
using core_test::EcamAddress;
using core_test::Hex;
using core_test::Values;
using core_test::Writes;

// Hiding a function comes down to setting this one bit in a sideband register: the test below
// seeds the register with 0x011 and expects 0x111 afterwards.
constexpr uint8_t kFunctionDisablePid = 0xBA;
constexpr uint32_t kFunctionDisableBit = 0x100;

// The board with plain storage behind every window, so that D0i3 and
// HostControl can be read back as the driver left them.
class PolicyTest : public BoardTest {
 protected:
  // Runs ahead of every test body, so each test starts from a configuration without peers and then
  // adds its own board settings.
  PolicyTest() { config_.peers.clear(); }

  // Runs `body` in a boot whose kit constructors have run, so that the debug
  // channel works as it does under the entry.
  const sim::BootResult& RunPolicy(const std::function<void()>& body) {
    // Tests fill config_ before calling this, because the boot happens inside the call; `body`
    // then runs within that boot, after the constructors.
    return RunInImage([&] {
      RunLibraryConstructors(Uefi().ImageHandle(), Uefi().SystemTable());
      // Several tests compare the whole access log with an exact list, so whatever the
      // constructors touched has to be dropped first.
      Board().ClearAccessLog();
      body();
    });
  }

  // Asks the window's model directly instead of going through the BAR, so the tests can still read
  // the register once decoding is closed or the function is hidden.
  uint32_t D0i3Control(unsigned fn) { return Board().WindowModel(fn).Read(sim::StorageWindow::kD0i3Control, 4); }
  // Low byte of the PCI command register; bits 1 and 2 (mask 0x06) are memory decoding and bus
  // mastering.
  uint8_t CommandByte(unsigned fn) { return static_cast<uint8_t>(Board().ConfigRead(0, 22, fn, 0x04, 1)); }
};

// --- DisableManagementFunction --------------------------------------------------------

class DisableFunctionTest : public PolicyTest, public ::testing::WithParamInterface<std::tuple<uint16_t, int>> {};

// Checks the effect from four sides: which functions are hidden, the sideband register's final
// value, the debug text, and, for a number out of range, the absence of writes.
TEST_P(DisableFunctionTest, HidesExactlyThatFunction) {
  const auto [lpc_device_id, function] = GetParam();
  config_.board.lpc_device_id = lpc_device_id;
  const bool recognised = lpc_device_id != core_test::kUnrecognisedLpc;
  // The series lookup asserts on an unrecognised chipset; without a
  // debug-output protocol it goes on with the non-series-2 offsets.
  config_.uefi.debug_output = recognised;
  // The parameters include -1 and 6, which must change nothing. The check comes before the cast to
  // unsigned below, where -1 would turn into a huge index.
  const bool in_range = function >= 0 && function <= 4;
  std::optional<uint16_t> disable_offset;
  if (in_range) {
    // The offset depends on both series and function. It stays empty for a number out of range,
    // which also skips the register check further down.
    disable_offset = sim::FunctionDisableOffset(sim::SeriesOfLpcDevice(lpc_device_id), static_cast<unsigned>(function));
    // Other bits of the register must survive.
    config_.board.sideband_values.push_back({kFunctionDisablePid, *disable_offset, 0x00000011});
  }

  RunPolicy([&] { DisableManagementFunction(function); });

  // Looks at all five functions, so hiding a neighbour by mistake fails as well; with a number out
  // of range none may be hidden.
  for (unsigned fn = 0; fn < 5; ++fn) {
    EXPECT_EQ(Board().FunctionHidden(fn), in_range && fn == static_cast<unsigned>(function)) << "function " << fn;
  }
  if (disable_offset) {
    EXPECT_EQ(Board().SidebandRead(kFunctionDisablePid, *disable_offset), 0x00000011 | kFunctionDisableBit);
  }

  std::vector<std::string> want;
  // Without the debug-output protocol nothing is printed, so an unrecognised chipset expects an
  // empty list even though its function does get hidden.
  if (recognised && in_range) {
    want.push_back("Disabling NOLVAR device 0:22:" + std::to_string(function) + "\n");
    // Only functions 0, 1 and 4 get the D0i3 step. Their ZULE numbers are 1, 2 and 3, so function
    // 4 prints "ZULE3" while functions 2 and 3 print just the first line.
    if (function == 0 || function == 1 || function == 4) {
      want.push_back("Setting D0I3 bit for ZULE" + std::to_string(function == 4 ? 3 : function + 1) + " device\n");
    }
  }
  EXPECT_EQ(DebugLines(), want);

  if (!in_range) {
    for (const auto& access : Board().AccessLog()) {
      EXPECT_FALSE(access.write) << "write to " << std::hex << access.address;
      // The half-open range from device 22 to device 23 covers the configuration space of every
      // function of device 22. Reads elsewhere are allowed; here even a read fails.
      EXPECT_FALSE(access.address >= EcamAddress(22, 0, 0) && access.address < EcamAddress(23, 0, 0))
          << "device 22 touched at " << std::hex << access.address;
    }
  }
}

// Three chipsets times seven function numbers give 21 cases.
INSTANTIATE_TEST_SUITE_P(Functions, DisableFunctionTest,
                         ::testing::Combine(::testing::Values(core_test::kSeries1Lpc, core_test::kSeries2Lpc,
                                                              core_test::kUnrecognisedLpc),
                                            ::testing::Values(-1, 0, 1, 2, 3, 4, 6)),
                         [](const ::testing::TestParamInfo<std::tuple<uint16_t, int>>& info) {
                           const uint16_t lpc = std::get<0>(info.param);
                           const int fn = std::get<1>(info.param);
                           std::string series = lpc == core_test::kSeries1Lpc   ? "Series1"
                                                : lpc == core_test::kSeries2Lpc ? "Series2"
                                                                                : "Unrecognised";
                           // GoogleTest names may not contain a minus sign, so -1 becomes, for
                           // example, "Series1_FunctionMinus1".
                           return series + "_Function" + (fn < 0 ? "Minus" + std::to_string(-fn) : std::to_string(fn));
                         });

// --- SetZuleD0i3 -------------------------------------------------------------------------

struct D0i3Case {
  std::string name;
  unsigned function;
  bool bar_64bit;
  uint32_t bar_low;  // address bits as the board holds them at power-on
  // Upper half of the address; it counts only when bar_64bit is set.
  uint32_t bar_high;
  uint16_t command;
  bool hidden;
  // Where a write is expected, this is the window base plus 0x800: a BAR of 0xFEDA0000 gives
  // 0xFEDA0800.
  std::optional<uint64_t> d0i3_address;  // none: no D0i3 write at all
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in place of the
// struct's raw bytes.
void PrintTo(const D0i3Case& c, std::ostream* os) { *os << c.name; }

class SetD0i3Test : public PolicyTest, public ::testing::WithParamInterface<D0i3Case> {};

TEST_P(SetD0i3Test, SetsTheBitThroughTheWindowAndClosesDecoding) {
  const D0i3Case& c = GetParam();
  sim::MgmtFunctionConfig& function = config_.board.functions[c.function];
  function.bar_64bit = c.bar_64bit;
  function.bar_low = c.bar_low;
  function.bar_high = c.bar_high;
  function.command = c.command;
  if (c.hidden) function.present = false;

  RunPolicy([&] { SetZuleD0i3(c.function); });

  std::vector<sim::Access> window_writes;
  for (const auto& access : Board().AccessLog()) {
    // Configuration space is itself memory-mapped here, so its writes must be filtered out before
    // the remaining memory writes can count as window writes.
    const bool config =
        access.address >= sim::Board::kEcamBase && access.address < sim::Board::kEcamBase + sim::Board::kEcamSize;
    if (access.write && access.space == sim::Space::kMemory && !config) {
      window_writes.push_back(access);
    }
  }
  if (c.d0i3_address) {
    // ASSERT rather than EXPECT, since the next lines index element 0.
    ASSERT_EQ(window_writes.size(), 1u);
    EXPECT_EQ(window_writes[0].address, *c.d0i3_address);
    EXPECT_EQ(window_writes[0].width, 4u);
    EXPECT_EQ(D0i3Control(c.function) & 0x4, 0x4u);
  } else {
    // The streamed message is evaluated only when the check fails, that is when the vector has an
    // element, so indexing it here is in bounds.
    EXPECT_TRUE(window_writes.empty()) << "wrote to " << std::hex << window_writes[0].address;
    EXPECT_EQ(D0i3Control(c.function), 0u);
  }

  // Identification, BAR, decoding opened by a byte read-modify-write, D0i3
  // by a 32-bit one, decoding closed by a byte read-modify-write.
  const auto cfg = [&](uint32_t reg) { return " mem " + Hex(EcamAddress(22, c.function, reg)); };
  // For a hidden function this identification read is the whole expected log: the BAR and the
  // command register stay untouched.
  std::vector<std::string> want = {"R16" + cfg(0x02)};
  if (!c.hidden) {
    const uint8_t opened = static_cast<uint8_t>(c.command | 0x06);
    want.push_back("R32" + cfg(0x10));
    if (c.bar_64bit) want.push_back("R32" + cfg(0x14));
    want.push_back("R8" + cfg(0x04));
    want.push_back("W8" + cfg(0x04) + " = " + Hex(opened));
    // With an unprogrammed BAR the window accesses drop out, yet decoding is still opened and
    // closed around the gap.
    if (c.d0i3_address) {
      want.push_back("R32 mem " + Hex(*c.d0i3_address));
      want.push_back("W32 mem " + Hex(*c.d0i3_address) + " = 4");
    }
    want.push_back("R8" + cfg(0x04));
    // Closing clears both bits whatever the command held before: 0x00 and 0x06 both open as 0x06
    // and end as 0x00.
    want.push_back("W8" + cfg(0x04) + " = " + Hex(opened & ~0x06u));
  }
  EXPECT_EQ(Describe(Board().AccessLog()), want);

  if (c.hidden) {
    ASSERT_EQ(Uefi().DebugPrints().size(), 1u);
    EXPECT_EQ(Uefi().DebugPrints()[0].level, 0x80000000u);
    EXPECT_EQ(Uefi().DebugPrints()[0].text, "Device disabled, can't set D0I3 bit!\n");
  } else {
    EXPECT_TRUE(DebugLines().empty());
    EXPECT_EQ(CommandByte(c.function) & 0x06, 0) << "decoding left open";
  }
}

// A low dword without address bits does not by itself mean an unprogrammed BAR: with a high dword
// of 1 the write lands at 0x100000000 + 0x800, while only both halves at zero suppress it.
INSTANTIATE_TEST_SUITE_P(Windows, SetD0i3Test,
                         ::testing::Values(
                             // BAR dwords read 0x00000004 and 0x00000001: the window lies at 4 GiB.
                             D0i3Case{"SixtyFourBitBarAboveFourGiB", 4, true, 0x00000000, 0x00000001, 0, false,
                                      0x100000800ull},
                             D0i3Case{"ThirtyTwoBitBar", 4, false, 0xFEDA0000, 0, 0, false, 0xFEDA0800ull},
                             // Decoding was open before: it ends closed all the same.
                             D0i3Case{"CommandWasOpen", 1, true, 0xFEDC0000, 0, 0x06, false, 0xFEDC0800ull},
                             D0i3Case{"UnprogrammedBar", 0, true, 0, 0, 0x06, false, std::nullopt},
                             D0i3Case{"FunctionHidden", 4, true, 0xFEDA0000, 0, 0x06, true, std::nullopt}),
                         [](const ::testing::TestParamInfo<D0i3Case>& info) { return info.param.name; });

// --- EnableZule2AndSci -------------------------------------------------------------------

struct HostControlCase {
  uint32_t before;
  // When present, this is both the single value written and the value read back at the end.
  std::optional<uint32_t> written;  // none: HostControl is left alone
};

void PrintTo(const HostControlCase& c, std::ostream* os) { *os << std::hex << "HostControl 0x" << c.before; }

class EnableZule2Test : public PolicyTest, public ::testing::WithParamInterface<HostControlCase> {};

TEST_P(EnableZule2Test, ProgramsTheWindowArmsTheEventAndClearsAnIdleHostSide) {
  const HostControlCase& c = GetParam();
  config_.board.orvo_event_status = 0x00000001;
  config_.board.orvo_event_enable = 0x80000000;
  RunPolicy([&] {
    Board().WindowModel(1).Write(sim::StorageWindow::kHostControl, 4, c.before);
    Board().ConfigWrite(0, 22, 1, 0xA0, 4, 0x3);
    Board().ClearAccessLog();
    EnableZule2AndSci();
  });

  EXPECT_EQ(Board().WindowBase(1), std::optional<uint64_t>(0xFEDC0000));
  EXPECT_EQ(Board().ConfigRead(0, 22, 1, 0x14), 0u);
  EXPECT_EQ(CommandByte(1) & 0x06, 0x06);
  // InterruptDelivery bit 0 passes through 0 on its way back to 1.
  EXPECT_EQ(Values(Writes(Board(), sim::Space::kMemory, EcamAddress(22, 1, 0xA0))), (std::vector<uint32_t>{0x2, 0x3}));
  // The status bits clear where written 1: writing back what was read, with
  // bit 6 added, acknowledges the other pending event (bit 0) as well.
  EXPECT_EQ(Board().PortValue(0x188C), 0u);
  EXPECT_EQ(Board().PortValue(0x189C), 0x80000040u);

  const std::vector<sim::Access> host_control = Writes(Board(), sim::Space::kMemory, 0xFEDC0004);
  if (c.written) {
    EXPECT_EQ(Values(host_control), std::vector<uint32_t>{*c.written});
  } else {
    EXPECT_TRUE(host_control.empty());
  }
  EXPECT_EQ(Board().WindowModel(1).Read(sim::StorageWindow::kHostControl, 4), c.written.value_or(c.before));

  std::vector<std::string> want = {"W32 mem E00B1010 = FEDC0000",
                                   "W32 mem E00B1014 = 0",
                                   "R8 mem E00B1004",
                                   "W8 mem E00B1004 = 6",
                                   "R32 mem E00B10A0",
                                   "W32 mem E00B10A0 = 2",
                                   "R32 mem E00B10A0",
                                   "W32 mem E00B10A0 = 3",
                                   "R32 io 188C",
                                   "W32 io 188C = 41",
                                   "R32 io 189C",
                                   "W32 io 189C = 80000040",
                                   "R32 mem FEDC0004"};
  if (c.written) want.push_back("W32 mem FEDC0004 = " + Hex(*c.written));
  EXPECT_EQ(Describe(Board().AccessLog()), want);
}

// In the two cases with a write, bit 3 is clear beforehand; the low byte goes from 0x13 to 0x02
// and from 0xF5 to 0xE2, so bits 0, 2 and 4 end clear, bit 1 set and the upper bits unchanged. The
// last case has bit 3 set and gets no write.
INSTANTIATE_TEST_SUITE_P(HostControl, EnableZule2Test,
                         ::testing::Values(HostControlCase{0x80000013, 0x80000002},
                                           HostControlCase{0xFFFFFFF5, 0xFFFFFFE2},
                                           HostControlCase{0x80000008, std::nullopt}),
                         [](const ::testing::TestParamInfo<HostControlCase>& info) {
                           char name[32];
                           std::snprintf(name, sizeof name, "Before%08X", info.param.before);
                           return std::string(name);
                         });

// --- DisableAllManagementFunctions --------------------------------------------------------

class DisableAllTest : public PolicyTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(DisableAllTest, ClearsTheWindowsThenHidesAllFive) {
  config_.board.lpc_device_id = GetParam();
  // ZULE-1 and ZULE-2 decode their windows at power-on; ZULE-3 has one too.
  config_.board.functions[0].bar_low = 0xFEDB0000;
  // Decoding starts open so that the later command write of 0 is a real change.
  config_.board.functions[0].command = 0x06;
  config_.board.functions[1].bar_low = 0xFEDC0000;
  config_.board.functions[1].command = 0x06;
  config_.board.functions[4].bar_low = 0xFEDA0000;

  RunPolicy([] { DisableAllManagementFunctions(); });

  for (unsigned fn = 0; fn < 5; ++fn) EXPECT_TRUE(Board().FunctionHidden(fn)) << "function " << fn;
  EXPECT_EQ(DebugLines(),
            (std::vector<std::string>{"Disabling NOLVAR device 0:22:0\n", "Setting D0I3 bit for ZULE1 device\n",
                                      "Disabling NOLVAR device 0:22:1\n", "Setting D0I3 bit for ZULE2 device\n",
                                      "Disabling NOLVAR device 0:22:4\n", "Setting D0I3 bit for ZULE3 device\n",
                                      "Disabling NOLVAR device 0:22:2\n", "Disabling NOLVAR device 0:22:3\n"}));
  // The windows of ZULE-1 and ZULE-2 were cleared before their D0i3 step.
  std::vector<std::string> first = Describe(Board().AccessLog());
  // Keeps at most six entries; the min stops resize from padding a shorter log with empty strings,
  // which would blur the failure output.
  first.resize(std::min<size_t>(first.size(), 6));
  EXPECT_EQ(first, (std::vector<std::string>{"W32 mem E00B0010 = 0", "W32 mem E00B0014 = 0", "W32 mem E00B1010 = 0",
                                             "W32 mem E00B1014 = 0", "W8 mem E00B0004 = 0", "W8 mem E00B1004 = 0"}));
  // With its BAR at zero, the D0i3 step finds no window to write to, as in the UnprogrammedBar
  // case, although the "Setting D0I3" line is still printed.
  EXPECT_EQ(D0i3Control(0), 0u);
  EXPECT_EQ(D0i3Control(1), 0u);
  // The window of function 4 is not among those cleared, so its D0i3 write does arrive.
  EXPECT_EQ(D0i3Control(4) & 0x4, 0x4u);
}

// Recognised chipsets only: the expected debug lines above are unconditional, and the series
// lookup asserts on any other.
INSTANTIATE_TEST_SUITE_P(Series, DisableAllTest, ::testing::Values(core_test::kSeries1Lpc, core_test::kSeries2Lpc),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return info.param == core_test::kSeries1Lpc ? std::string("Series1")
                                                                       : std::string("Series2");
                         });

}  // namespace
