// SPDX-License-Identifier: BSD-2-Clause-Patent
// Small helpers shared by the driver-core board tests: the Setup record's
// fields as the platform sees them, a patterned record, and filters over the
// board's access log. Offsets are written here from the record's published
// layout, not taken from the driver.
#ifndef TESTS_BOARD_CORE_BOARD_HELPERS_H_
#define TESTS_BOARD_CORE_BOARD_HELPERS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Board/Board.h"

namespace core_test {

constexpr size_t kOrvoEnable = 64;
constexpr size_t kEopCondition = 65;
constexpr size_t kInterfaceMajor = 66;
constexpr size_t kInterfaceMinor = 67;
constexpr size_t kFirmwareVersion = 68;  // four 16-bit words
constexpr size_t kOrvoStatus = 76;
constexpr size_t kZule2Status = 80;
constexpr size_t kInterfaceInfo = 84;
constexpr size_t kDriverFieldsEnd = 86;

// LPC device ids of one chipset per series, as the board's series table knows them.
constexpr uint16_t kSeries1Lpc = 0xA141;
constexpr uint16_t kSeries2Lpc = 0x9D40;
constexpr uint16_t kUnrecognisedLpc = 0xA14C;

inline uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
         uint32_t{bytes[offset + 3]} << 24;
}
inline uint16_t Le16(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// A record whose every byte differs from its neighbours, so that a byte
// written where it should not be shows; the option byte says 1.
inline std::vector<uint8_t> PatternedSetup(size_t size) {
  std::vector<uint8_t> setup(size);
  for (size_t i = 0; i < size; ++i) setup[i] = static_cast<uint8_t>(i * 13 + 7);
  if (size > kOrvoEnable) setup[kOrvoEnable] = 1;
  return setup;
}

// Memory-mapped configuration address of a register, as the chipset decodes it.
constexpr uint64_t EcamAddress(unsigned dev, unsigned fn, uint32_t reg) {
  return sim::Board::kEcamBase + (uint64_t{dev} << 15) + (uint64_t{fn} << 12) + reg;
}

inline std::vector<sim::Access> Writes(const sim::Board& board, sim::Space space, uint64_t address) {
  std::vector<sim::Access> found;
  for (const auto& access : board.AccessLog()) {
    if (access.write && access.space == space && access.address == address) found.push_back(access);
  }
  return found;
}

inline std::vector<uint32_t> Values(const std::vector<sim::Access>& accesses) {
  std::vector<uint32_t> values;
  for (const auto& access : accesses) values.push_back(access.value);
  return values;
}

inline std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

// One access as "W8 mem E00B0004 = 6" or "R32 io CFC": width, direction and
// address together, and the value for writes (what is read depends on the
// board).
inline std::string Describe(const sim::Access& access) {
  std::string line = std::string(access.write ? "W" : "R") + std::to_string(access.width * 8) +
                     (access.space == sim::Space::kIo ? " io " : " mem ") + Hex(access.address);
  if (access.write) line += " = " + Hex(access.value);
  return line;
}

inline std::vector<std::string> Describe(const std::vector<sim::Access>& accesses) {
  std::vector<std::string> lines;
  for (const auto& access : accesses) lines.push_back(Describe(access));
  return lines;
}

}  // namespace core_test

#endif
