// SPDX-License-Identifier: BSD-2-Clause-Patent
// Time sources of the simulated board: the HPET (block selection, enable,
// 24 ticks per microsecond) and the ACPI PM timer (3.579545 MHz, 24 bits).
#include <optional>

#include "BoardFixture.h"

namespace sim::testing {
namespace {

TEST_F(SimBoardTest, HpetDecodesAtTheBlockHpetConfigSelects) {
  struct Case {
    uint8_t hpet_config;
    std::optional<uint64_t> base;
  };
  const Case cases[] = {
      {0x80, 0xFED00000}, {0x81, 0xFED01000},   {0x82, 0xFED02000},
      {0x83, 0xFED03000}, {0x00, std::nullopt}, {0x03, std::nullopt},  // decode bit 7 clear
  };
  const uint64_t blocks[] = {0xFED00000, 0xFED01000, 0xFED02000, 0xFED03000};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "HpetConfig 0x" << std::hex << +c.hpet_config);
    BoardConfig config;
    config.hpet_config = c.hpet_config;
    Build(config);
    for (uint64_t block : blocks) {
      const bool decoded = c.base == block;
      // The counter period (capabilities bits 63:32): 41666667 fs, 24 MHz.
      EXPECT_EQ(bus().MmioRead(block + 0x4, 4), decoded ? 41666667u : 0xFFFFFFFFu) << std::hex << block;
    }
    EXPECT_EQ(board().Counts().unclaimed, c.base ? 3u : 4u);
  }
}

TEST_F(SimBoardTest, HpetCounterRunsAt24TicksPerMicrosecondOnlyWhileEnabled) {
  const uint64_t hpet = 0xFED00000;
  board().clock().AdvanceTo(kMillisecond);
  EXPECT_EQ(bus().MmioRead(hpet + 0xF0, 4), 0u);  // off at power-on
  EXPECT_EQ(bus().MmioRead(hpet + 0x10, 4), 0u);

  bus().MmioWrite(hpet + 0x10, 4, 1);
  const Nanoseconds started = board().clock().Now();
  board().clock().AdvanceTo(started + 10 * kMicrosecond);
  EXPECT_EQ(board().HpetCounter(), 240u);

  // Writing the enable bit again, as every deadline start does, does not
  // restart the count.
  bus().MmioWrite(hpet + 0x10, 4, 1);
  board().clock().AdvanceTo(started + kSecond);
  EXPECT_EQ(board().HpetCounter(), 24'000'000u);
  // A read returns the count at the end of its own access cost.
  EXPECT_EQ(bus().MmioRead(hpet + 0xF0, 4), 24'000'012u);

  bus().MmioWrite(hpet + 0x10, 4, 0);
  const uint64_t frozen = board().HpetCounter();
  board().clock().Advance(kSecond);
  EXPECT_EQ(board().HpetCounter(), frozen);
  EXPECT_EQ(bus().MmioRead(hpet + 0xF0, 4), frozen);

  bus().MmioWrite(hpet + 0x10, 4, 1);
  const Nanoseconds restarted = board().clock().Now();
  board().clock().AdvanceTo(restarted + 200 * kSecond);
  const uint64_t expected = frozen + 200ull * 24'000'000;  // past 2^32: the high half counts too
  EXPECT_EQ(board().HpetCounter(), expected);
  EXPECT_EQ(bus().MmioRead(hpet + 0xF4, 4), static_cast<uint32_t>((expected + 12) >> 32));
}

TEST_F(SimBoardTest, HpetTakes32BitAccessesOnly) {
  ExpectGuestErrors();
  bus().MmioWrite(0xFED00010, 4, 1);
  bus().MmioRead(0xFED000F0, 2);
  bus().MmioWrite(0xFED00010, 1, 0);
  ASSERT_EQ(board().GuestErrors().size(), 2u);
  EXPECT_THAT(board().GuestErrors()[0], ::testing::HasSubstr("HPET register 0x0f0"));
}

TEST_F(SimBoardTest, PmTimerCountsAt3579545HzAndWrapsAt24Bits) {
  struct Case {
    Nanoseconds t;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 0},
      {279, 0},  // one tick is 279.365 ns
      {280, 1},
      {kMillisecond, 3579},
      {kSecond, 3579545},
      {4'686'968'874, 0xFFFFFF},  // last tick before the wrap
      {4'686'968'875, 0},         // 2^24 ticks
      {5 * kSecond, 0x1118FD},
      {10'000 * kSecond, 0x933890},  // far past any 64-bit overflow of ns * Hz
  };
  for (const Case& c : cases) {
    Build({});
    board().clock().AdvanceTo(c.t);
    EXPECT_EQ(board().PmTimerValue(), c.want) << "t=" << c.t;
  }
  // Through the port: the same count, at the end of the port cycle, with
  // bits 31:24 reading 0.
  Build({});
  board().clock().AdvanceTo(kSecond - kMicrosecond);
  EXPECT_EQ(bus().PortRead32(0x1808), 3579545u);
}

TEST_F(SimBoardTest, PmTimerIsReadOnly) {
  ExpectGuestErrors();
  bus().PortWrite32(0x1808, 0);
  EXPECT_EQ(board().GuestErrors().size(), 1u);
  EXPECT_EQ(board().Counts().unclaimed, 0u);
}

}  // namespace
}  // namespace sim::testing
