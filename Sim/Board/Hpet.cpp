// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Board/Hpet.h"

namespace sim {

void HpetModel::Reset() {
  general_config_ = 0;
  counter_at_start_ = 0;
  start_time_ = clock_.Now();
}

uint32_t HpetModel::ReadDword(uint32_t reg) const {
  switch (reg) {
    case kCapabilities: return kCapabilitiesLow;
    case kCounterPeriod: return kPeriodFemtoseconds;
    case kGeneralConfig: return general_config_;
    case kMainCounter: return static_cast<uint32_t>(Counter());
    case kMainCounterHigh: return static_cast<uint32_t>(Counter() >> 32);
    default: return 0;  // high config half, interrupt status (no timer ever fires), timers
  }
}

void HpetModel::SetCounter(uint64_t value) {
  counter_at_start_ = value;
  start_time_ = clock_.Now();
}

void HpetModel::CheckWidth(uint32_t offset, unsigned width, const char* what) const {
  if (width != 4) [[unlikely]] {
    errors_.GuestError("%u-byte %s of HPET register 0x%03x: the block takes 32-bit accesses only", width, what, offset);
  }
}

void HpetModel::Write(uint32_t offset, unsigned width, uint32_t value) {
  CheckWidth(offset, width, "write");
  const uint32_t reg = offset & ~3u;
  const uint32_t lanes = LaneMask(offset, width);
  const uint32_t placed = PlaceLanes(value, offset, width);
  switch (reg) {
    case kGeneralConfig: {
      const bool was_enabled = enabled();
      const uint64_t now_value = Counter();
      general_config_ = MergeBits(general_config_, placed, lanes & (kEnable | kLegacyRoute));
      // Only an edge moves the base: rewriting 1 to a running counter (as
      // every deadline start does) must not restart it.
      if (was_enabled != enabled()) SetCounter(now_value);
      break;
    }
    case kMainCounter:
      SetCounter((Counter() & 0xFFFFFFFF00000000ull) | MergeBits(static_cast<uint32_t>(Counter()), placed, lanes));
      break;
    case kMainCounterHigh: {
      uint64_t high = MergeBits(static_cast<uint32_t>(Counter() >> 32), placed, lanes);
      SetCounter((high << 32) | (Counter() & 0xFFFFFFFFull));
      break;
    }
    default: break;  // read-only or not modelled
  }
}

}  // namespace sim
