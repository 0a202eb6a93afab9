// SPDX-License-Identifier: BSD-2-Clause-Patent
// How a simulated board powers on: the chipset identity, the management
// functions of device 22, their firmware status registers over time, and the
// cost of every bus access in virtual time.
//
// Every field has the value of a healthy board in the normal state, so a
// default-constructed config is a board on which the driver should succeed.
#ifndef SIM_BOARD_BOARD_CONFIG_H_
#define SIM_BOARD_BOARD_CONFIG_H_

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "Clock.h"

namespace sim {

// Virtual time that one access of each kind takes. Defaults are close to a
// real board: a port cycle about 1 us, a configuration or device MMIO access
// a few hundred ns, an HPET read about 0.5 us.
struct CostModel {
  Nanoseconds port_io = 1000;
  Nanoseconds config_mmio = 400;
  Nanoseconds mmio = 400;
  Nanoseconds hpet_read = 500;
  // Rate of the serial console behind the platform's status-code listener;
  // the board does not use it, the simulated UEFI services do.
  uint32_t serial_baud = 115200;
  // While the guest only polls timers and unchanged registers, let its timer
  // reads land later (see FastForward); false: every access costs exactly
  // the above.
  bool fast_forward = true;
  // The fast-forward's share when not 0 (FastForward::kShare otherwise): a
  // wait it skips through ends at most 1/share of its length late. Only the
  // fuzz board trades that precision for fewer polls per wait.
  Nanoseconds fast_forward_share = 0;
};

// A status register taking a new value at `at`, measured from power-on.
struct StatusChange {
  Nanoseconds at = 0;
  uint32_t value = 0;
};

// One function of device 22 (0, 1 and 4 carry the message interface; 2 and 3
// are the other management functions).
struct MgmtFunctionConfig {
  bool present = true;
  uint16_t vendor_id = 0x8086;
  uint16_t device_id = 0;
  // true: a 64-bit memory BAR (low bits 3:0 read 0x4, read-only) spanning
  // 0x10 and 0x14; false: a 32-bit BAR at 0x10 (type bits 0).
  bool bar_64bit = true;
  // Power-on BAR contents; 0 means unprogrammed.
  uint32_t bar_low = 0;
  uint32_t bar_high = 0;
  // Power-on command register (bit 1 memory decode, bit 2 bus master).
  uint16_t command = 0;
  uint32_t hfsts1 = 0;
  uint32_t hfsts2 = 0;
  // When set, bit 9 of HfSts1 reads 0 until this time after power-on and 1
  // from then on; when unset, `hfsts1` stands as configured.
  std::optional<Nanoseconds> hfsts1_bit9_at;
  // Later values of the status registers, applied in time order (a change
  // listed after bit 9 has set replaces the whole value, bit 9 included).
  std::vector<StatusChange> hfsts1_changes;
  std::vector<StatusChange> hfsts2_changes;
};

// A sideband private register that holds a value at power-on.
struct SidebandValue {
  uint8_t pid = 0;
  uint16_t offset = 0;
  uint32_t value = 0;
};

// Functions 0..4 of device 22 on a healthy board: all present, ZULE-1 in
// the normal state (5) with its ready bit 9 setting 2 ms after power-on.
std::array<MgmtFunctionConfig, 5> DefaultMgmtFunctions();

struct BoardConfig {
  // Device id of the LPC function 0:31:0; it fixes the chipset series.
  uint16_t lpc_device_id = 0xA141;
  // The P2SB function 0:31:1 starts hidden, as platform firmware leaves it.
  bool p2sb_hidden = true;
  // HpetConfig byte of the P2SB: decode enabled, block 0 (0xFED00000).
  uint8_t hpet_config = 0x80;
  // false: the ACPI PM timer at port 0x1808 is stopped and reads a constant.
  bool pm_timer_running = true;
  // Register 0xAC of the LPC function.
  uint32_t lpc_reg_ac = 0;
  // Ports 0x188C (status bits, write 1 to clear) and 0x189C (enable bits).
  uint32_t orvo_event_status = 0;
  uint32_t orvo_event_enable = 0;
  std::vector<SidebandValue> sideband_values;
  CostModel cost;
  // Indexed by PCI function number of device 22.
  std::array<MgmtFunctionConfig, 5> functions = DefaultMgmtFunctions();
};

}  // namespace sim

#endif
