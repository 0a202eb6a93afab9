// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Cpu/BusBridge.h"
#include "Uefi/StatusText.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

using L = ArenaLayout;

// Carries the emulated processor's port cycles, and its memory accesses on either side of the
// arena, to the attached board through Unicorn callbacks. The constructor registers the port hooks
// and maps both stretches of bus space; from then on the static callbacks find their object
// through the pointer registered with them. A cycle that cannot be served is recorded as an engine
// fault, and the callback still returns normally, so the run stops without unwinding through the
// emulator.
constexpr uint8_t kCli = 0xFA;
constexpr uint8_t kSti = 0xFB;

}  // namespace

BusBridge::BusBridge(Engine& engine) : engine_(engine) {
  uc_engine* uc = engine_.uc();
  uc_hook hook;
  // To Unicorn, a range that begins at 1 and ends at 0 means every address. The handles can be
  // dropped because the hooks last until the engine closes.
  if (uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnIn), this, 1, 0, UC_X86_INS_IN) != UC_ERR_OK ||
      uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnOut), this, 1, 0, UC_X86_INS_OUT) != UC_ERR_OK) {
    throw std::runtime_error("emulator: cannot hook port I/O");
  }
  // Page 0 stays unmapped, so that a null pointer faults.
  low_.base = L::kPage;
  high_.base = L::kBase + L::kSize;
  // Unicorn keeps the addresses of low_ and high_, so this object must stay in place while the
  // engine can run.
  if (uc_mmio_map(uc, low_.base, L::kBase - low_.base, &OnRead, &low_, &OnWrite, &low_) != UC_ERR_OK ||
      uc_mmio_map(uc, high_.base, L::kBusTop - high_.base, &OnRead, &high_, &OnWrite, &high_) != UC_ERR_OK) {
    throw std::runtime_error("emulator: cannot map bus space");
  }
}

void BusBridge::WatchInterruptFlag(uint64_t address, const uint8_t* code, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (code[i] != kCli && code[i] != kSti) continue;
    uc_hook hook;
    // A Unicorn hook range includes its end, so equal bounds cover exactly one address.
    if (uc_hook_add(engine_.uc(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnFlagInstruction), this, address + i,
                    address + i) != UC_ERR_OK) {
      throw std::runtime_error("emulator: cannot hook the interrupt flag");
    }
    flag_hooks_.push_back(hook);
  }
}

// Fault records and asks for a stop but does not throw, so null is still returned and callers must
// check for it.
kit_host::HardwareBackend* BusBridge::Board(uint64_t address) {
  if (board_ == nullptr) engine_.Fault("bus access with no board attached", address);
  return board_;
}

uint32_t BusBridge::OnIn(uc_engine*, uint32_t port, int size, void* self) {
  auto* bridge = static_cast<BusBridge*>(self);
  if (size != 4) {
    // The board decodes 32-bit port cycles only, the one width the seam has.
    bridge->engine_.Fault(
        std::to_string(size) + "-byte IN from port " + HexText(port) + " (the board has 32-bit ports)", port, false);
    return 0xFFFFFFFFu;
  }
  kit_host::HardwareBackend* board = bridge->Board(port);
  return board != nullptr ? board->PortRead32(static_cast<UINT16>(port)) : 0xFFFFFFFFu;
}

void BusBridge::OnOut(uc_engine*, uint32_t port, int size, uint32_t value, void* self) {
  auto* bridge = static_cast<BusBridge*>(self);
  if (size != 4) {
    bridge->engine_.Fault(std::to_string(size) + "-byte OUT to port " + HexText(port) + " (the board has 32-bit ports)",
                          port, false);
    return;
  }
  if (kit_host::HardwareBackend* board = bridge->Board(port)) board->PortWrite32(static_cast<UINT16>(port), value);
}

uint64_t BusBridge::OnRead(uc_engine*, uint64_t offset, unsigned size, void* region) {
  auto* r = static_cast<Region*>(region);
  const uint64_t address = r->base + offset;
  kit_host::HardwareBackend* board = r->bridge->Board(address);
  if (board == nullptr) return ~uint64_t{0};
  if (size == 8) {
    // Two cycles, low dword first, as the bus splits a 64-bit access.
    const uint64_t low = board->MmioRead(address, 4);
    return low | (uint64_t{board->MmioRead(address + 4, 4)} << 32);
  }
  return board->MmioRead(address, size);
}

void BusBridge::OnWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* region) {
  auto* r = static_cast<Region*>(region);
  const uint64_t address = r->base + offset;
  kit_host::HardwareBackend* board = r->bridge->Board(address);
  if (board == nullptr) return;
  if (size == 8) {
    // Writing 0x1122334455667788 at A puts 0x55667788 at A, then 0x11223344 at A + 4.
    board->MmioWrite(address, 4, static_cast<uint32_t>(value));
    board->MmioWrite(address + 4, 4, static_cast<uint32_t>(value >> 32));
    return;
  }
  board->MmioWrite(address, size, static_cast<uint32_t>(value));
}

void BusBridge::OnFlagInstruction(uc_engine*, uint64_t address, uint32_t, void* self) {
  auto* bridge = static_cast<BusBridge*>(self);
  const uint8_t opcode = *Engine::Host(address);
  // With no board the change is dropped without a fault, unlike a bus access.
  if (bridge->board_ != nullptr) bridge->board_->SetInterruptsEnabled(opcode == kSti);
}

}  // namespace sim
