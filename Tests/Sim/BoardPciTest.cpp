// SPDX-License-Identifier: BSD-2-Clause-Patent
// Configuration space of the simulated board: both access paths, hidden and
// absent functions, the P2SB hide byte, the sideband function-disable bits by
// chipset series, BAR types and the MMIO windows they open.
#include <optional>

#include "BoardFixture.h"

namespace sim::testing {
namespace {

using ::testing::HasSubstr;

// Exercises configuration space through its two routes, the memory-mapped window and the
// 0xCF8/0xCFC port pair, and requires both to reach the same registers. Other tests follow the
// effects of those registers: which functions are visible, where the HPET sits and which MMIO
// windows open. Settings fixed at construction, such as device ids and BAR widths, go into a
// BoardConfig before Build, and the rest is programmed by guest accesses. Results are checked from
// the guest's side and through the board's back doors, which show a state even when the guest
// reads all ones.
TEST_F(SimBoardTest, ConfigRegistersReadTheSameThroughWindowAndPorts) {
  BoardConfig config;
  config.lpc_reg_ac = 0x00100000;
  // The index is the function number on device 22, so this removes 0:22.2 and leaves its
  // neighbours in place.
  config.functions[2].present = false;
  Build(config);
  board().clock().AdvanceTo(3 * kMillisecond);  // past ZULE-1's bit 9

  struct Case {
    unsigned bus, dev, fn;
    uint32_t reg;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 22, 0, 0x00, 0xA13A8086},  // ZULE-1 identification
      {0, 22, 0, 0x40, 0x00000205},  // ZULE-1 HfSts1 with bit 9 set
      {0, 22, 0, 0x48, 0x00000000},  // ZULE-1 HfSts2
      {0, 22, 1, 0x40, 0x00000245},  // ZULE-2 HfSts1
      {0, 22, 4, 0x00, 0xA13E8086},  // ZULE-3 identification
      {0, 22, 2, 0x00, 0xFFFFFFFF},  // absent function
      {0, 22, 5, 0x00, 0xFFFFFFFF},  // nothing at function 5
      {0, 31, 0, 0x00, 0xA1418086},  // LPC: the series-1 device id
      {0, 31, 0, 0xAC, 0x00100000},  // LPC register 0xAC
      {0, 31, 1, 0x00, 0xFFFFFFFF},  // P2SB hidden at power-on
      {1, 22, 0, 0x00, 0xFFFFFFFF},  // nothing on bus 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bus << ":" << c.dev << "." << c.fn << " reg 0x" << std::hex << c.reg);
    EXPECT_EQ(EcamRead(c.bus, c.dev, c.fn, c.reg), c.want);
    EXPECT_EQ(PortConfigRead(c.bus, c.dev, c.fn, c.reg), c.want);
  }
  // Narrow reads through the window pick their bytes out of the dword.
  EXPECT_EQ(EcamRead(0, 22, 0, 0x02, 2), 0xA13Au);
  // Byte 3 of the LPC identification 0xA1418086 is 0xA1.
  EXPECT_EQ(EcamRead(0, 31, 0, 0x03, 1), 0xA1u);
  EXPECT_EQ(EcamRead(0, 22, 2, 0x02, 2), 0xFFFFu);
  // Reads of absent or hidden functions return all ones but still count as claimed, because the
  // configuration window and ports themselves answer them.
  EXPECT_EQ(board().Counts().unclaimed, 0u);
}

TEST_F(SimBoardTest, PortWritesAndWindowWritesReachTheSameRegister) {
  PortConfigWrite(0, 31, 0, 0xAC, 0x00100000);
  EXPECT_EQ(EcamRead(0, 31, 0, 0xAC), 0x00100000u);
  // Replaces the low byte alone, so the other route must read 0x0010005A.
  EcamWrite(0, 31, 0, 0xAC, 1, 0x5A);
  EXPECT_EQ(PortConfigRead(0, 31, 0, 0xAC), 0x0010005Au);
}

TEST_F(SimBoardTest, ConfigAddressPortReadsBackAndGatesTheDataPort) {
  struct Case {
    uint32_t written, read_back;
  };
  const Case cases[] = {
      {0x8000B140, 0x8000B140},
      {0x8000F8AC, 0x8000F8AC},
      {0x7FFFFFFF, 0x00FFFFFC},  // reserved bits 30:24 and 1:0 read 0
      {0x00000000, 0x00000000},
  };
  for (const Case& c : cases) {
    bus().PortWrite32(0xCF8, c.written);
    EXPECT_EQ(bus().PortRead32(0xCF8), c.read_back) << std::hex << c.written;
  }
  // Enable bit clear: 0xCFC is a plain port that nothing decodes.
  bus().PortWrite32(0xCF8, 0x0000B000);
  // The 0xCF8 accesses are claimed, so the data port read is the single unclaimed access.
  EXPECT_EQ(bus().PortRead32(0xCFC), 0xFFFFFFFFu);
  EXPECT_EQ(board().Counts().unclaimed, 1u);
}

TEST_F(SimBoardTest, StatusRegistersFollowTheirScheduleOnBothPathsAndIgnoreWrites) {
  BoardConfig config;
  // The list adds to the built-in change at 2 ms, which still sets bit 9. Its values replace the
  // whole register, so 0x2205 has to include that bit.
  config.functions[0].hfsts1_changes = {{5 * kMillisecond, 0x00002205}};
  config.functions[0].hfsts2_changes = {{4 * kMillisecond, 0x00000800}};
  Build(config);

  struct Step {
    Nanoseconds at;  // after power-on
    uint32_t hfsts1, hfsts2;
  };
  auto check = [&](Nanoseconds power_on, const Step& s) {
    // The reads below move time as well. The step at 1990000 ns leaves 10000 ns before bit 9 sets,
    // enough for the four port accesses (4000 ns) and the window read to finish first.
    board().clock().AdvanceTo(power_on + s.at);
    SCOPED_TRACE(::testing::Message() << "t=" << board().clock().Now());
    EXPECT_EQ(EcamRead(0, 22, 0, 0x40), s.hfsts1);
    EXPECT_EQ(PortConfigRead(0, 22, 0, 0x40), s.hfsts1);
    EXPECT_EQ(PortConfigRead(0, 22, 0, 0x48), s.hfsts2);
  };
  const Step steps[] = {
      {0, 0x005, 0},
      {1'990'000, 0x005, 0},
      {2 * kMillisecond, 0x205, 0},
      {4 * kMillisecond, 0x205, 0x800},
      {5 * kMillisecond, 0x2205, 0x800},
  };
  for (const Step& s : steps) check(0, s);

  // One write by each route: the status registers must ignore both.
  EcamWrite(0, 22, 0, 0x40, 4, 0);
  PortConfigWrite(0, 22, 0, 0x48, 0);
  EXPECT_EQ(EcamRead(0, 22, 0, 0x40), 0x2205u);
  EXPECT_EQ(EcamRead(0, 22, 0, 0x48), 0x800u);

  // After a cold reset the firmware starts over, counted from the reset.
  board().clock().AdvanceTo(20 * kSecond);
  board().PowerOnReset();
  for (const Step& s : steps) check(20 * kSecond, s);
}

TEST_F(SimBoardTest, AbsentFunctionReadsAllOnesAtEveryWidthAndKeepsNoWrites) {
  BoardConfig config;
  config.functions[4].present = false;
  Build(config);
  EcamWrite(0, 22, 4, 0x10, 4, 0xFEDD0000);
  // On a present function these two writes would open a window at 0xFEDD0000; here both are lost.
  EcamWrite(0, 22, 4, 0x04, 1, 0x06);
  EXPECT_EQ(EcamRead(0, 22, 4, 0x10), 0xFFFFFFFFu);
  EXPECT_EQ(EcamRead(0, 22, 4, 0x02, 2), 0xFFFFu);
  EXPECT_EQ(EcamRead(0, 22, 4, 0x04, 1), 0xFFu);
  EXPECT_EQ(PortConfigRead(0, 22, 4, 0x40), 0xFFFFFFFFu);
  // An absent function counts as hidden even though no disable bit is set.
  EXPECT_TRUE(board().FunctionHidden(4));
  EXPECT_EQ(board().WindowBase(4), std::nullopt);
}

TEST_F(SimBoardTest, FunctionDisableBitHidesTheFunctionAtItsSeriesOffset) {
  struct Case {
    uint16_t lpc_device_id;
    uint16_t offset;
    uint32_t value;
    int hidden_fn;  // -1: nothing hidden
  };
  // The same offset can mean different functions: 0x81C hides function 2 on series 1 and function
  // 1 on series 2. The last two rows leave bit 8 clear, once with bit 0 set and once with all
  // other bits set.
  const Case cases[] = {
      {0xA141, 0x61C, 0x100, 0},  // series 1
      {0xA141, 0x41C, 0x100, 1},       {0xA151, 0x81C, 0x100, 2}, {0xA140, 0x71C, 0x100, 3},
      {0xA141, 0x31C, 0x100, 4},       {0x9D48, 0xA1C, 0x100, 0},  // series 2
      {0x9D40, 0x81C, 0x100, 1},       {0x9D43, 0xC1C, 0x100, 2}, {0x9D46, 0xB1C, 0x100, 3},
      {0x9D41, 0x71C, 0x100, 4},       {0xA14C, 0x31C, 0x100, 4},  // unrecognised: the series-1 layout
      {0x9D48, 0x31C, 0x100, -1},                                  // series-1 offset on a series-2 chipset
      {0xA141, 0x61C, 0x001, -1},                                  // only bit 8 disables
      {0xA141, 0x61C, 0xFFFFFEFF, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "lpc 0x" << c.lpc_device_id << " offset 0x" << c.offset);
    BoardConfig config;
    config.lpc_device_id = c.lpc_device_id;
    Build(config);
    // The sideband port is in address bits 23:16 and the register offset in the low 16 bits, so
    // port 0xBA with offset 0x61C is 0xFDBA061C.
    bus().MmioWrite(0xFDBA0000 + c.offset, 4, c.value);
    // The value is stored whole, whether or not it disables anything.
    EXPECT_EQ(board().SidebandRead(0xBA, c.offset), c.value);
    for (unsigned fn = 0; fn < 5; ++fn) {
      // A hidden_fn of -1 matches no function, so all five must stay visible.
      const bool hidden = static_cast<int>(fn) == c.hidden_fn;
      EXPECT_EQ(board().FunctionHidden(fn), hidden) << "fn " << fn;
      EXPECT_EQ(EcamRead(0, 22, fn, 0x00) == 0xFFFFFFFF, hidden) << "fn " << fn;
      EXPECT_EQ(PortConfigRead(0, 22, fn, 0x00) == 0xFFFFFFFF, hidden) << "fn " << fn;
    }
  }
}

TEST_F(SimBoardTest, SidebandWindowStoresDwordsPerPortAndOffset) {
  BoardConfig config;
  // Each entry is port, offset and value; these are in place before any guest access.
  config.sideband_values = {{0xBA, 0x61C, 0x00000001}, {0xC7, 0x3418, 0x12345678}};
  Build(config);
  EXPECT_EQ(bus().MmioRead(0xFDBA061C, 4), 0x00000001u);
  EXPECT_EQ(bus().MmioRead(0xFDC73418, 4), 0x12345678u);
  EXPECT_EQ(bus().MmioRead(0xFDAE00B8, 4), 0u);  // never written
  bus().MmioWrite(0xFDAE00B8, 4, 0xCAFE);
  EXPECT_EQ(board().SidebandRead(0xAE, 0xB8), 0xCAFEu);
  EXPECT_EQ(board().SidebandRead(0xAF, 0xB8), 0u);  // a neighbouring port is separate storage
  EXPECT_EQ(board().Counts().unclaimed, 0u);
}

TEST_F(SimBoardTest, HiddenP2sbReadsAllOnesButItsHideByteStillWorks) {
  EXPECT_EQ(EcamRead(0, 31, 1, 0x00, 2), 0xFFFFu);
  EcamWrite(0, 31, 1, 0x60, 1, 0x83);  // ignored while hidden
  // The base did not move, so the write was dropped; the 0x80 read after revealing shows that it
  // was not kept for later either.
  EXPECT_EQ(board().HpetBase(), std::optional<uint64_t>(0xFED00000));

  RevealP2sb();
  EXPECT_EQ(EcamRead(0, 31, 1, 0x00), 0xA1A08086u);
  EXPECT_EQ(PortConfigRead(0, 31, 1, 0x00), 0xA1A08086u);
  EXPECT_EQ(EcamRead(0, 31, 1, 0x60, 1), 0x80u);
  EXPECT_EQ(EcamRead(0, 31, 1, 0xE1, 1), 0x00u);

  // The low two bits pick the base in steps of 4 KiB: 0x80 gives 0xFED00000 and 0x82 gives
  // 0xFED02000.
  EcamWrite(0, 31, 1, 0x60, 1, 0x82);
  EXPECT_EQ(board().HpetBase(), std::optional<uint64_t>(0xFED02000));

  EcamWrite(0, 31, 1, 0xE1, 1, 0x01);
  EXPECT_EQ(EcamRead(0, 31, 1, 0x00), 0xFFFFFFFFu);
  EXPECT_EQ(EcamRead(0, 31, 1, 0x60, 1), 0xFFu);
  // A dword write covering the hide byte reveals it too, as through 0xCFC.
  PortConfigWrite(0, 31, 1, 0xE0, 0);
  // Hiding only blocks access: the 0x82 written before is still there.
  EXPECT_EQ(EcamRead(0, 31, 1, 0x60, 1), 0x82u);
}

TEST_F(SimBoardTest, BarTypeBitsAreReadOnlyAndMatchTheBarWidth) {
  struct Case {
    bool bar_64bit;
    uint32_t write_low, write_high;
    uint32_t read_low, read_high;
  };
  // The low 12 bits are not writable. A 64-bit BAR shows type value 4 there, so 0xFEDB000F reads
  // back as 0xFEDB0004, while a 32-bit BAR shows 0. For sizing, clear the type bits of 0xFFFFF004,
  // invert and add one: 0x1000, or 4 KiB.
  const Case cases[] = {
      {true, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFF004, 0xFFFFFFFF},  // sizing: 4 KiB, 64-bit
      {true, 0xFEDB000F, 0x00000001, 0xFEDB0004, 0x00000001},  {true, 0x00000000, 0x00000000, 0x00000004, 0x00000000},
      {false, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFF000, 0x00000000},  // no high dword
      {false, 0xFEDC0004, 0x00000001, 0xFEDC0000, 0x00000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << (c.bar_64bit ? "64-bit " : "32-bit ") << c.write_low);
    BoardConfig config;
    config.functions[1].bar_64bit = c.bar_64bit;
    Build(config);
    EcamWrite(0, 22, 1, 0x10, 4, c.write_low);
    EcamWrite(0, 22, 1, 0x14, 4, c.write_high);
    EXPECT_EQ(EcamRead(0, 22, 1, 0x10), c.read_low);
    EXPECT_EQ(EcamRead(0, 22, 1, 0x14), c.read_high);
  }
}

TEST_F(SimBoardTest, WindowDecodesOnlyWithAnAddressAndMemoryDecoding) {
  struct Case {
    const char* what;
    bool bar_64bit;
    uint32_t bar_low, bar_high;
    uint8_t command;
    bool disabled;
    std::optional<uint64_t> base;
  };
  const Case cases[] = {
      {"programmed, decode on", true, 0xFEDB0000, 0, 0x06, false, 0xFEDB0000},
      {"memory decode only", true, 0xFEDB0000, 0, 0x02, false, 0xFEDB0000},
      {"bus master only", true, 0xFEDB0000, 0, 0x04, false, std::nullopt},
      {"unprogrammed", true, 0, 0, 0x06, false, std::nullopt},
      {"address above 4 GiB", true, 0x00000004, 1, 0x06, false, 0x100000000},
      {"32-bit BAR ignores 0x14", false, 0xFEDC0000, 1, 0x06, false, 0xFEDC0000},
      {"function disabled", true, 0xFEDB0000, 0, 0x06, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardConfig config;
    config.functions[0].bar_64bit = c.bar_64bit;
    Build(config);
    EcamWrite(0, 22, 0, 0x10, 4, c.bar_low);
    EcamWrite(0, 22, 0, 0x14, 4, c.bar_high);
    EcamWrite(0, 22, 0, 0x04, 1, c.command);
    // Comes after the BAR and command writes, which a disabled function would not keep; the window
    // has to close although it is fully programmed.
    if (c.disabled) bus().MmioWrite(0xFDBA061C, 4, 0x100);
    EXPECT_EQ(board().WindowBase(0), c.base);

    // With no window expected, the probe goes to where ZULE-1's window would be in most of the
    // table, to show that nothing answers there.
    const uint64_t probe = c.base.value_or(0xFEDB0000) + 0x800;
    // Taken after the setup, so the difference covers the two probe accesses alone.
    const uint64_t unclaimed_before = board().Counts().unclaimed;
    bus().MmioWrite(probe, 4, 0x4);
    if (c.base) {
      EXPECT_EQ(bus().MmioRead(probe, 4), 0x4u);
      EXPECT_EQ(board().AccessLog().back().device, std::string("zule1-window"));
      EXPECT_EQ(board().Counts().unclaimed, unclaimed_before);
    } else {
      EXPECT_EQ(bus().MmioRead(probe, 4), 0xFFFFFFFFu);
      // Both the write and the read found no device.
      EXPECT_EQ(board().Counts().unclaimed, unclaimed_before + 2);
    }
  }
}

TEST_F(SimBoardTest, WindowStopsDecodingWhenDecodeIsTurnedOffOrTheBarCleared) {
  EcamWrite(0, 22, 1, 0x10, 4, 0xFEDC0000);
  EcamWrite(0, 22, 1, 0x04, 1, 0x06);
  bus().MmioWrite(0xFEDC0004, 4, 0x80000002);
  EcamWrite(0, 22, 1, 0x04, 1, 0x00);
  EXPECT_EQ(bus().MmioRead(0xFEDC0004, 4), 0xFFFFFFFFu);
  EcamWrite(0, 22, 1, 0x04, 1, 0x06);
  // Turning decode off hides the window without resetting the model behind it.
  EXPECT_EQ(bus().MmioRead(0xFEDC0004, 4), 0x80000002u);  // storage kept meanwhile
  EcamWrite(0, 22, 1, 0x10, 4, 0);
  // Memory decode is still on here, so the zero address alone closes the window.
  EXPECT_EQ(board().WindowBase(1), std::nullopt);
}

TEST_F(SimBoardTest, NarrowConfigWritesChangeOnlyTheirBytes) {
  EcamWrite(0, 22, 1, 0xA0, 4, 0x11223344);
  EcamWrite(0, 22, 1, 0xA0, 1, 0x00);
  EXPECT_EQ(EcamRead(0, 22, 1, 0xA0), 0x11223300u);
  // Offset 0xA2 is the upper half of the dword, so 0x11223300 becomes 0xBEEF3300.
  EcamWrite(0, 22, 1, 0xA2, 2, 0xBEEF);
  EXPECT_EQ(PortConfigRead(0, 22, 1, 0xA0), 0xBEEF3300u);
  // Only memory decode and bus master are writable in the command low byte.
  EcamWrite(0, 22, 1, 0x04, 1, 0xFF);
  // Of 0xFF only bits 1 and 2 stick, giving 0x06, and the untouched high byte reads 0.
  EXPECT_EQ(EcamRead(0, 22, 1, 0x04, 2), 0x0006u);
}

TEST_F(SimBoardTest, MisalignedConfigAccessIsAGuestErrorAndDoesNothing) {
  ExpectGuestErrors();
  // The refused read still has to return something, and gives all ones. The address is 0xE0000000
  // + (22 << 15) + 0x42 = 0xE00B0042, the number the error text must contain.
  EXPECT_EQ(bus().MmioRead(EcamAddress(0, 22, 0, 0x42), 4), 0xFFFFFFFFu);
  bus().MmioWrite(EcamAddress(0, 22, 1, 0xA1), 2, 0xFFFF);
  // An aligned read of the dword the refused write would have touched; 0 shows that no part of it
  // was stored.
  EXPECT_EQ(EcamRead(0, 22, 1, 0xA0), 0u);
  ASSERT_EQ(board().GuestErrors().size(), 2u);
  EXPECT_THAT(board().GuestErrors()[0], HasSubstr("0xe00b0042"));
  EXPECT_THAT(board().GuestErrors()[1], HasSubstr("not naturally aligned"));
}

}  // namespace
}  // namespace sim::testing
