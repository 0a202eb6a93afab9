// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Board/Sideband.h"

#include "Board/Lanes.h"

namespace sim {

// Drops everything the guest wrote. Keys are dword-aligned here and in Write(), which Stored()
// relies on; if two power-on entries name the same dword, the later one wins.
void SidebandModel::Reset() {
  registers_.clear();
  for (const SidebandValue& v : power_on_) registers_[WindowOffset(v.pid, v.offset) & ~3u] = v.value;
}

uint32_t SidebandModel::Stored(uint32_t window_offset) const {
  auto it = registers_.find(window_offset & ~3u);
  return it == registers_.end() ? 0 : it->second;
}

// Only reports the access; the caller still carries it out on the lanes it names.
void SidebandModel::CheckWidth(uint32_t window_offset, unsigned width, const char* what) const {
  if (width != 4) {
    errors_.GuestError("%u-byte %s of sideband register 0x%llx: private registers take 32-bit accesses only", width,
                       what, static_cast<unsigned long long>(kBase + window_offset));
  }
}

uint32_t SidebandModel::Read(uint32_t window_offset, unsigned width) const {
  CheckWidth(window_offset, width, "read");
  return ExtractLanes(Stored(window_offset), window_offset, width);
}

void SidebandModel::Write(uint32_t window_offset, unsigned width, uint32_t value) {
  CheckWidth(window_offset, width, "write");
  // A register not yet present starts at 0, so a first byte write of 0xAB at byte 2 stores
  // 0x00AB0000.
  uint32_t& reg = registers_[window_offset & ~3u];
  reg = MergeLanes(reg, value, window_offset, width);
}

}  // namespace sim
