// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Cpu/GuestCalls.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Cpu/ServiceThunks.h"
#include "Uefi/UefiServices.h"
#include "Uefi/StatusText.h"

namespace sim {
namespace {

using L = ArenaLayout;

// A stack word that still holds this value counts as untouched in StackUsed.
constexpr uint64_t kStackPattern = 0x5EC0DE5EC0DE5EC0ull;
// Bit 1 of the x86 flags register is fixed at one, so Call sets it whatever the interrupt state.
constexpr uint64_t kFlagsReserved = 0x2;
constexpr uint64_t kFlagsInterrupts = 0x200;
constexpr size_t kMaxArgs = 8;

}  // namespace

// The saved context holds registers, not memory: Call restores it before setting up arguments,
// while stack contents carry over from one call to the next until FillStack. The one mapping
// covers the stack and the margin above its top; the guard page below stays out of it.
GuestCalls::GuestCalls(Engine& engine) : engine_(engine) {
  engine_.MapThroughCallbacks(L::kStack, L::kStackSize + L::kStackMargin);
  if (uc_context_alloc(engine_.uc(), &clean_) != UC_ERR_OK || uc_context_save(engine_.uc(), clean_) != UC_ERR_OK) {
    throw std::runtime_error("emulator: cannot save the processor state");
  }
}

GuestCalls::~GuestCalls() {
  if (clean_ != nullptr) uc_context_free(clean_);
}

// Unicorn takes the end of a hook range as inclusive, hence the minus one. The size must not be
// zero: an end below the start makes Unicorn hook all addresses.
void GuestCalls::AddImage(std::string name, uint64_t base, uint64_t size) {
  uc_hook hook;
  if (uc_hook_add(engine_.uc(), &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&OnBlock), this, base, base + size - 1) !=
      UC_ERR_OK) {
    throw std::runtime_error("emulator: cannot count the image's blocks");
  }
  images_.push_back({std::move(name), base, size});
}

void GuestCalls::NameImage(uint64_t base, std::string name) {
  for (auto& image : images_) {
    if (image.base == base) image.name = std::move(name);
  }
}

void GuestCalls::OnBlock(uc_engine* uc, uint64_t, uint32_t, void* self) {
  // With a budget of 100 the 101st block stops the run, and a budget of zero means no limit.
  // Blocks outside the added images, such as the thunk page, are not counted.
  auto* calls = static_cast<GuestCalls*>(self);
  // Stopped short of the trap, with no fault: Engine::Run says kRunaway.
  if (++calls->blocks_ > calls->budget_ && calls->budget_ != 0) uc_emu_stop(uc);
}

void GuestCalls::FillStack() {
  auto* words = reinterpret_cast<uint64_t*>(Engine::Host(L::kStack));
  for (size_t i = 0; i < L::kStackSize / 8; ++i) words[i] = kStackPattern;
}

uint64_t GuestCalls::StackUsed() const {
  const auto* words = reinterpret_cast<const uint64_t*>(Engine::Host(L::kStack));
  size_t i = 0;
  while (i < L::kStackSize / 8 && words[i] == kStackPattern) ++i;
  // The stack grows down, so the first changed word from the low end is the deepest one written.
  // If the lowest 16128 of the 16384 words are intact, the use is 131072 - 129024 = 2048 bytes; an
  // untouched stack gives 0.
  return L::kStackSize - i * 8;
}

std::string GuestCalls::Where(uint64_t rip) const {
  for (const auto& image : images_) {
    if (rip >= image.base && rip - image.base < image.size) {
      return "at RVA " + HexText(rip - image.base) + " of " + image.name;
    }
  }
  return "at " + HexText(rip) + ", outside any image";
}

uint64_t GuestCalls::Call(UefiServices& uefi, uint64_t code, const uint64_t* args, size_t count,
                          bool interrupts_enabled) {
  if (count > kMaxArgs) throw std::invalid_argument("more than 8 arguments for a call into the guest");
  uc_engine* uc = engine_.uc();
  // This must come before the register writes below, which it would otherwise undo.
  uc_context_restore(uc, clean_);
  // The frame: return address, four home slots, the stack arguments; the
  // callee's RSP + 8 is 16-byte aligned, as the calling convention wants.
  const uint64_t frame = (L::kStackTop - 8 * (count > 4 ? count - 4 : 0) - 32) & ~uint64_t{15};
  // With five arguments the frame is the stack top less 40, rounded down to less 48, and RSP is
  // the top less 56. The fifth argument then goes to stack[5], at RSP + 40, where an ms_abi callee
  // looks for it.
  const uint64_t rsp = frame - 8;
  auto* stack = reinterpret_cast<uint64_t*>(Engine::Host(rsp));
  stack[0] = ServiceThunks::kReturnTrap;
  for (size_t i = 0; i < 4; ++i) stack[1 + i] = 0;
  for (size_t i = 4; i < count; ++i) stack[1 + i] = args[i];
  static constexpr int kArgRegs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
  for (size_t i = 0; i < 4; ++i) engine_.SetReg(kArgRegs[i], i < count ? args[i] : 0);
  engine_.SetReg(UC_X86_REG_RSP, rsp);
  engine_.SetReg(UC_X86_REG_EFLAGS, kFlagsReserved | (interrupts_enabled ? kFlagsInterrupts : 0));

  blocks_ = 0;
  const Stop stop = engine_.Run(code, ServiceThunks::kReturnTrap);
  // A C++ exception cannot unwind through the emulator, so the thunk hook stored it. It goes
  // first, ahead of the generic message for a requested stop.
  if (std::exception_ptr error = engine_.TakeError()) std::rethrow_exception(error);
  switch (stop.kind) {
    case Stop::Kind::kReturned: return engine_.Reg(UC_X86_REG_RAX);
    // These cases have no break and the function ends without a return value: both rely on
    // EndWithViolation not returning.
    case Stop::Kind::kRequested: uefi.EndWithViolation("emulation stopped " + Where(stop.rip));
    case Stop::Kind::kRunaway:
      uefi.EndWithViolation("guest runaway: " + std::to_string(budget_) + " basic blocks without returning, " +
                            Where(stop.rip));
    case Stop::Kind::kFault: break;
  }
  std::string text = "guest fault: " + stop.what;
  // One page is recognised: a push just below the stack is told as an overflow, but an access that
  // skips past the guard page is reported as an ordinary memory fault.
  if (stop.memory && stop.address >= L::kStackGuard && stop.address < L::kStack) {
    text =
        "guest fault: stack overflow (" + stop.what + " " + HexText(stop.address) + ", the guard page below the stack)";
  } else if (stop.memory) {
    text += " " + HexText(stop.address);
  }
  uefi.EndWithViolation(text + " " + Where(stop.rip) + " (address " + HexText(stop.rip) + ")");
}

}  // namespace sim
