// SPDX-License-Identifier: BSD-2-Clause-Patent
// Calls from the host into guest code: the entry point, an event's notify
// function, a protocol slot.
//
// Each call starts from a clean register state on the guest stack, with the
// ms_abi arguments in RCX, RDX, R8, R9 and above the home slots, and a return
// address that is the trap on the thunk page; the interrupt flag is the
// board's (set, as a DXE driver is entered, unless the driver left it
// clear). The call ends when the guest returns to the trap. A fault of the
// guest, or a call that runs past its budget of basic blocks, ends the boot with
// a violation naming what happened, the instruction's offset in its image
// and the address.
//
// The stack is filled with a pattern before each boot; the deepest word that
// lost it is the stack the guest used, with no per-instruction hook.
#ifndef SIM_CPU_GUEST_CALLS_H_
#define SIM_CPU_GUEST_CALLS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Cpu/Engine.h"

namespace sim {

class UefiServices;

class GuestCalls {
 public:
  // Basic blocks of an image one call may run: the longest wait the driver
  // makes (a 15-second poll) takes a small fraction of it; a loop that never
  // ends reaches it in seconds. Counted by a block hook on the images' code,
  // which costs far less than counting instructions (uc_emu_start's count
  // hooks every instruction and made a poll ten times slower).
  static constexpr uint64_t kDefaultBudget = 4'000'000'000;

  explicit GuestCalls(Engine& engine);
  ~GuestCalls();
  GuestCalls(const GuestCalls&) = delete;
  GuestCalls& operator=(const GuestCalls&) = delete;

  // An image whose code faults are told as offsets in it.
  void AddImage(std::string name, uint64_t base, uint64_t size);
  // Names the image added at `base` anew (a slot that holds one application
  // after another).
  void NameImage(uint64_t base, std::string name);
  void SetBudget(uint64_t blocks) { budget_ = blocks; }

  // Calls `code` with `args` (at most 8). Returns RAX. A fault ends the boot
  // through uefi (BootEnded); an error a service raised is rethrown.
  uint64_t Call(UefiServices& uefi, uint64_t code, const uint64_t* args, size_t count, bool interrupts_enabled);

  // Fills the stack with the pattern (before a boot).
  void FillStack();
  // Bytes of stack used since the last FillStack.
  uint64_t StackUsed() const;

 private:
  struct Image {
    std::string name;
    uint64_t base;
    uint64_t size;
  };
  std::string Where(uint64_t rip) const;
  static void OnBlock(uc_engine* uc, uint64_t address, uint32_t size, void* self);

  Engine& engine_;
  uc_context* clean_ = nullptr;
  uint64_t budget_ = kDefaultBudget;
  uint64_t blocks_ = 0;  // of the current call
  std::vector<Image> images_;
};

}  // namespace sim

#endif
