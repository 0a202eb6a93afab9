// SPDX-License-Identifier: BSD-2-Clause-Patent
// Pure chipset arithmetic: configuration addresses, the CF8 encoding, the
// sideband write rule, deadline comparison and the PM-timer stall, the last on
// a scripted timer so that each reading is chosen by the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <vector>

#include "KitHostBackend.h"
#include "Silicon/PciAccess.h"
#include "Silicon/Sideband.h"
#include "Silicon/Timing.h"

namespace {

TEST(SiliconAddress, WindowAddressesMatchTheBoardMap) {
  struct Case {
    UINTN bus, dev, fn;
    UINTN want;
  };
  constexpr Case kCases[] = {
      {0, 22, 0, 0xE00B0000}, {0, 22, 1, 0xE00B1000}, {0, 22, 4, 0xE00B4000}, {0, 31, 0, 0xE00F8000},
      {0, 31, 1, 0xE00F9000}, {0, 0, 0, 0xE0000000},  {1, 0, 0, 0xE0100000},  {0xFF, 0x1F, 7, 0xEFFFF000},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MmPciAddressOf(c.bus, c.dev, c.fn), c.want) << c.bus << ":" << c.dev << ":" << c.fn;
  }
}

TEST(SiliconAddress, Cf8ValueAndPrecondition) {
  struct Case {
    UINTN packed;
    uint32_t cf8;
    bool valid;
  };
  constexpr Case kCases[] = {
      {0xB0000, 0x8000B000, true},    // ZULE-1 identification
      {0xB0040, 0x8000B040, true},    // ZULE-1 HfSts1
      {0xB0048, 0x8000B048, true},    // ZULE-1 HfSts2
      {0xB1040, 0x8000B140, true},    // ZULE-2 HfSts1
      {0xFA0AC, 0x8000FAAC, true},    // 0:31:2 register 0xAC
      {0xFFFF0FC, 0x80FFFFFC, true},  // every field at its maximum
      {0xB0100, 0x8000B000, false},   // register 0x100: beyond the port mechanism
      {0xB0042, 0x8000B040, false},   // not dword-aligned
      {0xB0041, 0x8000B040, false},        {0x10000000, 0x80000000, false},  // above the bus field
      {0x100000000ull, 0x80000000, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Cf8AddressOf(c.packed), c.cf8) << std::hex << c.packed;
    EXPECT_EQ(Cf8AddressValid(c.packed) != 0, c.valid) << std::hex << c.packed;
  }
  EXPECT_EQ(PciPackedAddress(0, 22, 1, 0x40), 0xB1040u);
  EXPECT_EQ(PciPackedAddress(0, 31, 2, 0xAC), 0xFA0ACu);
}

TEST(SiliconSideband, SeriesFollowsTheDeviceIdLists) {
  std::set<uint16_t> series1;
  for (uint16_t id = 0xA140; id <= 0xA151; ++id) {
    if (id != 0xA14C) series1.insert(id);
  }
  const std::set<uint16_t> series2 = {0x9D40, 0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48};
  ASSERT_EQ(series1.size(), 17u);
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    const TREL_SERIES want = series1.count(id) ? TrelSeries1 : series2.count(id) ? TrelSeries2 : TrelSeriesUnrecognised;
    ASSERT_EQ(TrelSeriesOf(static_cast<UINT16>(id)), want) << std::hex << id;
  }
}

TEST(SiliconSideband, PcrAddressAndHpetBlock) {
  EXPECT_EQ(TrelPcrAddressOf(0xBA, 0x61C), 0xFDBA061Cu);
  EXPECT_EQ(TrelPcrAddressOf(0xC7, 0x3418), 0xFDC73418u);
  EXPECT_EQ(TrelPcrAddressOf(0x00, 0x0000), 0xFD000000u);
  EXPECT_EQ(TrelPcrAddressOf(0xFF, 0xFFFC), 0xFDFFFFFCu);
  struct Case {
    uint8_t config;
    uint32_t base;
  };
  constexpr Case kCases[] = {{0x00, 0xFED00000}, {0x81, 0xFED01000}, {0x82, 0xFED02000},
                             {0x03, 0xFED03000}, {0x7C, 0xFED00000}, {0xFF, 0xFED03000}};
  for (const auto& c : kCases) {
    EXPECT_EQ(HpetBlockAddressOf(c.config), c.base) << std::hex << +c.config;
  }
}

// The refusal table as the datasheet lists it, offset by offset.
std::set<std::pair<uint8_t, uint16_t>> Refused(TREL_SERIES series) {
  std::set<std::pair<uint8_t, uint16_t>> out;
  auto add = [&](uint8_t pid, std::initializer_list<uint16_t> offsets) {
    for (uint16_t o : offsets) out.insert({pid, o});
  };
  if (series == TrelSeries1) {
    add(0xAF, {0x90, 0x94, 0x98, 0x9C});
    add(0xAE, {0x90, 0x94, 0x98, 0x9C, 0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0xB4, 0xB8, 0xBC});
    add(0xAD, {0x90, 0x94});
    add(0xAC, {0x90, 0x94});
  } else if (series == TrelSeries2) {
    add(0xAF, {0xA0, 0xA4, 0xA8, 0xAC});
    add(0xAE, {0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0xB4});
    add(0xAD, {0xA0, 0xA4});
    add(0xAC, {0xA0, 0xA4, 0xA8, 0xAC});
  }
  return out;
}

TEST(SiliconSideband, WriteRuleRefusesExactlyTheListedRegisters) {
  for (TREL_SERIES series : {TrelSeries1, TrelSeries2, TrelSeriesUnrecognised}) {
    const auto refused = Refused(series);
    for (unsigned pid = 0; pid <= 0xFF; ++pid) {
      for (unsigned offset = 0; offset < 0x200; ++offset) {
        const bool want = pid != 0x90 && !refused.count({static_cast<uint8_t>(pid), static_cast<uint16_t>(offset)});
        ASSERT_EQ(TrelPcrWriteAllowedOn(series, static_cast<UINT8>(pid), static_cast<UINT16>(offset)) != 0, want)
            << "series " << series << std::hex << " pid 0x" << pid << " offset 0x" << offset;
      }
    }
    EXPECT_FALSE(TrelPcrWriteAllowedOn(series, 0x90, 0xFFFC));
    EXPECT_TRUE(TrelPcrWriteAllowedOn(series, 0xBA, 0xFFFC));
  }
}

TEST(SiliconTiming, DeadlineEndWrapsModulo2To32) {
  struct Case {
    uint32_t start, us, end;
  };
  constexpr Case kCases[] = {
      {0x1000, 0, 0x1000},      {0, 15'000'000, 360'000'000},
      {0xFFFFFF00, 100, 0x860}, {0xF0000000, 178'956'970, 0xEFFFFFF0},
      {0, 178'956'971, 8},  // one microsecond past the limit wraps round to just past Start
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DeadlineEnd(c.start, c.us), c.end) << std::hex << c.start << " " << std::dec << c.us;
  }
}

TEST(SiliconTiming, DeadlinePassedAtTheBoundaries) {
  struct Case {
    uint32_t start, end, now;
    bool passed;
  };
  constexpr Case kCases[] = {
      // Plain deadline: running on [Start, End).
      {0x1000, 0x2000, 0x1000, false},
      {0x1000, 0x2000, 0x1FFF, false},
      {0x1000, 0x2000, 0x2000, true},
      {0x1000, 0x2000, 0xFFFFFFFF, true},
      {0x1000, 0x2000, 0x0FFF, true},  // counter wrapped all the way round
      // Wrapping deadline: running on [Start, 2^32) and [0, End], End included.
      {0xFFFFFF00, 0x860, 0xFFFFFF00, false},
      {0xFFFFFF00, 0x860, 0xFFFFFFF0, false},
      {0xFFFFFF00, 0x860, 0x0, false},
      {0xFFFFFF00, 0x860, 0x10, false},
      {0xFFFFFF00, 0x860, 0x860, false},
      {0xFFFFFF00, 0x860, 0x861, true},
      {0xFFFFFF00, 0x860, 0xFFFFFEFF, true},
      // Empty deadline: expired whatever the counter says.
      {0x1234, 0x1234, 0x1234, true},
      {0x1234, 0x1234, 0x1233, true},
      {0, 0, 0xFFFFFFFF, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DeadlinePassed(c.start, c.end, c.now) != 0, c.passed)
        << std::hex << c.start << ".." << c.end << " now " << c.now;
  }
}

TEST(SiliconTiming, PmTimerTargetAndWraps) {
  struct Case {
    uint32_t t0;
    uint64_t us;
    uint32_t target;
    uint64_t wraps;
  };
  constexpr Case kCases[] = {
      {0x100, 1000, 0x100 + 3581, 0},
      {0x100, 0, 0x101, 0},
      {0x100, 1, 0x100 + 4, 0},  // 3.58 ticks truncate to 3
      {0xFFFF00, 1000, 0xCFD, 1},
      {0xFFFFFF, 0, 0x0, 1},
      {0, 4'686'372, 16'777'212, 0},  // the longest stall that needs no wrap
      {0, 4'686'373, 0, 1},
      {0, 10'000'000, 0x2243C1, 2},
      {0xFF000100, 1000, 0x100 + 3581, 0},  // bits above the 24-bit counter are ignored
  };
  for (const auto& c : kCases) {
    const PM_TIMER_TARGET got = PmTimerTargetOf(c.t0, c.us);
    EXPECT_EQ(got.Target, c.target) << std::hex << c.t0 << " " << std::dec << c.us;
    EXPECT_EQ(got.Wraps, c.wraps) << std::hex << c.t0 << " " << std::dec << c.us;
  }
}

// A PM timer that returns the readings a test lists, one per port read; the
// stall must stop on the reading the test expects, never run past the list.
class ScriptedPmTimer : public kit_host::HardwareBackend {
 public:
  explicit ScriptedPmTimer(std::vector<uint32_t> readings) : readings_(std::move(readings)) {}
  UINT32 PortRead32(UINT16 port) override {
    if (port != 0x1808) throw std::logic_error("unexpected port");
    if (next_ == readings_.size()) throw std::logic_error("stall read past the scripted readings");
    return readings_[next_++];
  }
  void PortWrite32(UINT16, UINT32) override { throw std::logic_error("unexpected port write"); }
  UINT32 MmioRead(UINT64, unsigned) override { throw std::logic_error("unexpected MMIO read"); }
  void MmioWrite(UINT64, unsigned, UINT32) override { throw std::logic_error("unexpected MMIO write"); }
  UINT64 ReadFlags() override { return 0x202; }
  void SetInterruptsEnabled(bool) override {}
  size_t reads() const { return next_; }

 private:
  std::vector<uint32_t> readings_;
  size_t next_ = 0;
};

TEST(SiliconTiming, PmTimerStallStopsOnTheRightReading) {
  struct Case {
    const char* what;
    uint64_t us;
    std::vector<uint32_t> readings;  // first is T0; the stall must read exactly these
  };
  const Case kCases[] = {
      {"stops at T0 + 3581", 1000, {0x100, 0x800, 0xEFC, 0xEFD}},
      {"counts only the low 24 bits", 1000, {0xAB000100, 0xFF000EFC, 0x01000EFD}},
      {"zero waits for one tick", 0, {0x100, 0x100, 0x100, 0x101}},
      {"waits for the wrap before the target", 1000, {0xFFFF00, 0xFFFFFF, 0x10, 0xCFC, 0xCFD}},
      {"a reading past target before the wrap does not end it", 1000, {0xFFFF00, 0xFFFFFE, 0xFFFFFF, 0x0, 0xD00}},
      {"an unexpected wrap ends the stall", 1000, {0x100, 0x800, 0x50}},
      {"a second wrap after the expected one ends it", 1000, {0xFFFF00, 0x10, 0x800, 0x5}},
      {"several wraps for a long stall",
       10'000'000,
       {0x0, 0x800000, 0x10, 0x800000, 0x10, 0x100000, 0x2243C0, 0x2243C1}},
  };
  for (const auto& c : kCases) {
    ScriptedPmTimer timer(c.readings);
    kit_host::SetHardwareBackend(&timer);
    UINT64 returned = 0;
    EXPECT_NO_THROW(returned = PmTimerStall(c.us)) << c.what;
    kit_host::SetHardwareBackend(nullptr);
    EXPECT_EQ(returned, c.us) << c.what;
    EXPECT_EQ(timer.reads(), c.readings.size()) << c.what;
  }
}

}  // namespace
