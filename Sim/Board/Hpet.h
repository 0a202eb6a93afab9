// SPDX-License-Identifier: BSD-2-Clause-Patent
// The HPET block: a 24 MHz main counter that runs only while the general
// configuration enables it.
//
// The counter does not tick. A read computes it from the board clock and the
// value and time at which it last started; disabling freezes the value.
//
// The block takes 32-bit accesses only; a narrower one is a guest error and
// still reaches the lanes it names.
#ifndef SIM_BOARD_HPET_H_
#define SIM_BOARD_HPET_H_

#include <cstdint>

#include "Board/GuestErrors.h"
#include "Board/Lanes.h"
#include "Clock.h"

namespace sim {

// HPET ticks in `elapsed` virtual time: 24 per microsecond.
constexpr uint64_t HpetTicks(Nanoseconds elapsed) { return elapsed / 125 * 3 + elapsed % 125 * 3 / 125; }
static_assert(HpetTicks(kMicrosecond) == 24);
static_assert(HpetTicks(15 * kSecond) == 360'000'000);
static_assert(HpetTicks(41) == 0 && HpetTicks(42) == 1);

class HpetModel {
 public:
  static constexpr uint64_t kBlockBase = 0xFED00000;
  static constexpr uint64_t kBlockStride = 0x1000;
  static constexpr uint64_t kBlockSize = 0x400;

  // Register offsets in the block.
  static constexpr uint32_t kCapabilities = 0x000;
  static constexpr uint32_t kCounterPeriod = 0x004;  // capabilities bits 63:32
  static constexpr uint32_t kGeneralConfig = 0x010;
  static constexpr uint32_t kGeneralConfigHigh = 0x014;
  static constexpr uint32_t kInterruptStatus = 0x020;
  static constexpr uint32_t kMainCounter = 0x0F0;
  static constexpr uint32_t kMainCounterHigh = 0x0F4;
  // Whether an access at `offset` touches the main counter (either half, any byte).
  static constexpr bool IsCounter(uint32_t offset) { return (offset & ~7u) == kMainCounter; }

  // Vendor 0x8086, legacy-route capable, 64-bit counter, 3 timers, revision 1.
  static constexpr uint32_t kCapabilitiesLow = 0x8086A201;
  static constexpr uint32_t kPeriodFemtoseconds = 41'666'667;  // 24 MHz
  static constexpr uint32_t kEnable = 1u << 0;
  static constexpr uint32_t kLegacyRoute = 1u << 1;

  HpetModel(const Clock& clock, GuestErrorSink& errors) : clock_(clock), errors_(errors) { Reset(); }
  void Reset();

  uint32_t Read(uint32_t offset, unsigned width) const {
    // The polling loops read the low half of the counter millions of times.
    if (offset == kMainCounter && width == 4) return static_cast<uint32_t>(Counter());
    CheckWidth(offset, width, "read");
    return ExtractLanes(ReadDword(offset & ~3u), offset, width);
  }
  void Write(uint32_t offset, unsigned width, uint32_t value);

  uint64_t Counter() const {
    return enabled() ? counter_at_start_ + HpetTicks(clock_.Now() - start_time_) : counter_at_start_;
  }
  bool enabled() const { return (general_config_ & kEnable) != 0; }

 private:
  uint32_t ReadDword(uint32_t reg) const;
  void SetCounter(uint64_t value);
  void CheckWidth(uint32_t offset, unsigned width, const char* what) const;

  const Clock& clock_;
  GuestErrorSink& errors_;
  // Software-visible registers (the counter is derived, see below).
  uint32_t general_config_ = 0;
  // Hidden state: the counter held `counter_at_start_` at `start_time_` and
  // has counted since then if enabled.
  uint64_t counter_at_start_ = 0;
  Nanoseconds start_time_ = 0;
};

}  // namespace sim

#endif
