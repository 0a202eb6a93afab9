// SPDX-License-Identifier: BSD-2-Clause-Patent
// The emulated processor's bus: IN and OUT, and every memory access outside
// the arena, go to the same board the host build's seam reaches, as the same
// widths, addresses and values, so that the board's clock, its decoded access
// log and its idle fast-forward see one stream whichever driver runs.
//
// The interrupt flag follows CLI and STI: each byte of the image's code that
// could be one of them gets a hook of its own (it fires only when an
// instruction starts there), which tells the board before the instruction
// runs, as the host build's seam does. No hook watches every instruction.
#ifndef SIM_CPU_BUS_BRIDGE_H_
#define SIM_CPU_BUS_BRIDGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Cpu/Engine.h"
#include "KitHostBackend.h"

namespace sim {

class BusBridge {
 public:
  explicit BusBridge(Engine& engine);
  BusBridge(const BusBridge&) = delete;
  BusBridge& operator=(const BusBridge&) = delete;

  // The board the bus reaches (null: none; an access then faults).
  void Attach(kit_host::HardwareBackend* board) { board_ = board; }
  // Watches the CLI and STI instructions of code loaded at `address`.
  void WatchInterruptFlag(uint64_t address, const uint8_t* code, size_t size);

 private:
  struct Region {
    BusBridge* bridge;
    uint64_t base;
  };
  static uint32_t OnIn(uc_engine* uc, uint32_t port, int size, void* self);
  static void OnOut(uc_engine* uc, uint32_t port, int size, uint32_t value, void* self);
  static uint64_t OnRead(uc_engine* uc, uint64_t offset, unsigned size, void* region);
  static void OnWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* region);
  static void OnFlagInstruction(uc_engine* uc, uint64_t address, uint32_t size, void* self);
  kit_host::HardwareBackend* Board(uint64_t address);

  Engine& engine_;
  kit_host::HardwareBackend* board_ = nullptr;
  Region low_{this, 0};
  Region high_{this, 0};
  std::vector<uc_hook> flag_hooks_;
};

}  // namespace sim

#endif
