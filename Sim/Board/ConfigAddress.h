// SPDX-License-Identifier: BSD-2-Clause-Patent
// The two ways a configuration access names its register, split once for
// every model and decoder: the address in port 0xCF8 and the offset into the
// memory-mapped configuration window.
#ifndef SIM_BOARD_CONFIG_ADDRESS_H_
#define SIM_BOARD_CONFIG_ADDRESS_H_

#include <cstdint>

namespace sim {

// Port 0xCF8: enable in bit 31, bus 23:16, device 15:11, function 10:8,
// dword register 7:2.
struct Cf8Address {
  static constexpr uint32_t kEnable = 0x80000000u;
  uint32_t raw;

  constexpr bool enabled() const { return (raw & kEnable) != 0; }
  constexpr unsigned bus() const { return (raw >> 16) & 0xFF; }
  constexpr unsigned device() const { return (raw >> 11) & 0x1F; }
  constexpr unsigned function() const { return (raw >> 8) & 0x7; }
  constexpr uint32_t reg() const { return raw & 0xFC; }
};

static_assert(Cf8Address{0x8000B048}.bus() == 0 && Cf8Address{0x8000B048}.device() == 22 &&
              Cf8Address{0x8000B048}.function() == 0 && Cf8Address{0x8000B048}.reg() == 0x48);
static_assert(Cf8Address{0x80FFFFFF}.bus() == 0xFF && Cf8Address{0x80FFFFFF}.reg() == 0xFC);

// An offset into the memory-mapped window: bus 27:20, device 19:15,
// function 14:12, register 11:0 (any byte).
struct EcamOffset {
  uint64_t raw;

  constexpr unsigned bus() const { return (raw >> 20) & 0xFF; }
  constexpr unsigned device() const { return (raw >> 15) & 0x1F; }
  constexpr unsigned function() const { return (raw >> 12) & 0x7; }
  constexpr uint32_t reg() const { return raw & 0xFFF; }
};

static_assert(EcamOffset{0xB40A0}.device() == 22 && EcamOffset{0xB40A0}.function() == 4 &&
              EcamOffset{0xB40A0}.reg() == 0xA0);
static_assert(EcamOffset{0x00F9060}.device() == 31 && EcamOffset{0x00F9060}.function() == 1);

}  // namespace sim

#endif
