// SPDX-License-Identifier: BSD-2-Clause-Patent
// Byte lanes of a 32-bit register.
//
// Every model on the board stores whole dwords; an 8- or 16-bit access
// selects bytes of the dword at offset & ~3. The split and merge are written
// once here so that no model repeats its own half-word handling.
#ifndef SIM_BOARD_LANES_H_
#define SIM_BOARD_LANES_H_

#include <cstdint>

namespace sim {

// Mask of the low `width` bytes (width 1, 2 or 4).
constexpr uint32_t WidthMask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1); }

// Bits of the dword that an access of `width` bytes at byte `offset` covers.
constexpr uint32_t LaneMask(uint32_t offset, unsigned width) { return WidthMask(width) << (8 * (offset & 3)); }

// The value an access of `width` bytes at `offset` reads from `dword`.
constexpr uint32_t ExtractLanes(uint32_t dword, uint32_t offset, unsigned width) {
  return (dword >> (8 * (offset & 3))) & WidthMask(width);
}

// `value` moved into the lanes of an access at `offset`.
constexpr uint32_t PlaceLanes(uint32_t value, uint32_t offset, unsigned width) {
  return (value & WidthMask(width)) << (8 * (offset & 3));
}

// `old` with the bits of `mask` replaced by those of `value`.
constexpr uint32_t MergeBits(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }

// `dword` after an access of `width` bytes at `offset` wrote `value`.
constexpr uint32_t MergeLanes(uint32_t dword, uint32_t value, uint32_t offset, unsigned width) {
  return MergeBits(dword, PlaceLanes(value, offset, width), LaneMask(offset, width));
}

// Width 1, 2 or 4 at a multiple of itself: the only accesses that stay
// inside one dword.
constexpr bool NaturallyAligned(uint64_t address, unsigned width) {
  return (width == 1 || width == 2 || width == 4) && (address & (width - 1)) == 0;
}

static_assert(LaneMask(0x41, 1) == 0x0000FF00);
static_assert(LaneMask(0x06, 2) == 0xFFFF0000);
static_assert(ExtractLanes(0x80050308, 0xE, 1) == 0x05);
static_assert(PlaceLanes(0x1FF, 3, 1) == 0xFF000000);
static_assert(MergeLanes(0x11223344, 0xAB, 2, 1) == 0x11AB3344);
static_assert(!NaturallyAligned(0x42, 4) && NaturallyAligned(0x42, 2));

}  // namespace sim

#endif
