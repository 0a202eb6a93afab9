// SPDX-License-Identifier: BSD-2-Clause-Patent
// The sideband private-register window at 0xFD000000: 64 KiB per port id
// (Pid), 32-bit registers in sparse storage. Port 0xBA holds the
// function-disable registers of device 22, whose offsets depend on the
// chipset series; the board's own series table lives here too.
#ifndef SIM_BOARD_SIDEBAND_H_
#define SIM_BOARD_SIDEBAND_H_

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Board/BoardConfig.h"
#include "Board/GuestErrors.h"

namespace sim {

enum class ChipsetSeries { kSeries1, kSeries2, kUnrecognised };

// The series a chipset belongs to, by the device id of its LPC function.
constexpr ChipsetSeries SeriesOfLpcDevice(uint16_t device_id) {
  if (device_id >= 0xA140 && device_id <= 0xA151 && device_id != 0xA14C) {
    return ChipsetSeries::kSeries1;
  }
  switch (device_id) {
    case 0x9D40:
    case 0x9D41:
    case 0x9D42:
    case 0x9D43:
    case 0x9D46:
    case 0x9D48: return ChipsetSeries::kSeries2;
    default: return ChipsetSeries::kUnrecognised;
  }
}

// Offset, in port 0xBA, of the function-disable register of device-22
// function `fn` (0..4).
constexpr uint16_t FunctionDisableOffset(ChipsetSeries series, unsigned fn) {
  constexpr uint16_t kSeries2[5] = {0xA1C, 0x81C, 0xC1C, 0xB1C, 0x71C};
  constexpr uint16_t kOther[5] = {0x61C, 0x41C, 0x81C, 0x71C, 0x31C};
  return series == ChipsetSeries::kSeries2 ? kSeries2[fn] : kOther[fn];
}

static_assert(SeriesOfLpcDevice(0xA14C) == ChipsetSeries::kUnrecognised);
static_assert(SeriesOfLpcDevice(0xA151) == ChipsetSeries::kSeries1);
static_assert(SeriesOfLpcDevice(0x9D44) == ChipsetSeries::kUnrecognised);
static_assert(FunctionDisableOffset(ChipsetSeries::kSeries2, 4) == 0x71C);
static_assert(FunctionDisableOffset(ChipsetSeries::kUnrecognised, 4) == 0x31C);

class SidebandModel {
 public:
  static constexpr uint64_t kBase = 0xFD000000;
  static constexpr uint64_t kSize = 0x01000000;  // 256 ports of 64 KiB
  static constexpr uint8_t kFunctionDisablePid = 0xBA;
  static constexpr uint32_t kFunctionDisableBit = 1u << 8;

  // Window offset of a register: Pid * 0x10000 + offset.
  static constexpr uint32_t WindowOffset(uint8_t pid, uint16_t offset) {
    return (static_cast<uint32_t>(pid) << 16) | offset;
  }

  SidebandModel(std::vector<SidebandValue> power_on, GuestErrorSink& errors)
      : power_on_(std::move(power_on)), errors_(errors) {
    Reset();
  }
  void Reset();

  // Accesses at a window offset. Private registers take 32-bit accesses
  // only: a narrower one is a guest error, but still addresses its lanes.
  uint32_t Read(uint32_t window_offset, unsigned width) const;
  void Write(uint32_t window_offset, unsigned width, uint32_t value);

  // Back doors, whole registers.
  uint32_t Register(uint8_t pid, uint16_t offset) const { return Stored(WindowOffset(pid, offset)); }
  void SetRegister(uint8_t pid, uint16_t offset, uint32_t value) {
    registers_[WindowOffset(pid, offset) & ~3u] = value;
  }

 private:
  uint32_t Stored(uint32_t window_offset) const;
  void CheckWidth(uint32_t window_offset, unsigned width, const char* what) const;

  const std::vector<SidebandValue> power_on_;
  GuestErrorSink& errors_;
  std::unordered_map<uint32_t, uint32_t> registers_;  // by dword window offset
};

}  // namespace sim

#endif
