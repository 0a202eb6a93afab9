// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Board/Sideband.h"

#include "Board/Lanes.h"

namespace sim {

void SidebandModel::Reset() {
  registers_.clear();
  for (const SidebandValue& v : power_on_) registers_[WindowOffset(v.pid, v.offset) & ~3u] = v.value;
}

uint32_t SidebandModel::Read(uint32_t window_offset, unsigned width) const {
  auto it = registers_.find(window_offset & ~3u);
  return ExtractLanes(it == registers_.end() ? 0 : it->second, window_offset, width);
}

void SidebandModel::Write(uint32_t window_offset, unsigned width, uint32_t value) {
  uint32_t& reg = registers_[window_offset & ~3u];
  reg = MergeBits(reg, PlaceLanes(value, window_offset, width), LaneMask(window_offset, width));
}

}  // namespace sim
