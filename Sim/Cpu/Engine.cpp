// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Cpu/Engine.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

using L = ArenaLayout;

// Owns the guest arena, host memory placed at the address the guest uses, and the Unicorn x86-64
// instance that runs on it. Ranges become visible to the guest through Map or MapThroughCallbacks,
// which also mark their pages for Mapped. Run executes until the trap address and turns the way it
// ended into a Stop. While it runs, Fault and RequestStop only record what happened and ask the
// emulator to stop; Run reads those records afterwards, and an exception given to RequestStop
// waits for TakeError.
[[noreturn]] void Fail(const std::string& what, uc_err err) {
  throw std::runtime_error("emulator: " + what + ": " + uc_strerror(err));
}

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) Fail(what, err);
}

const char* AccessName(uc_mem_type type) {
  switch (type) {
    case UC_MEM_READ_UNMAPPED: return "read of unmapped memory";
    case UC_MEM_WRITE_UNMAPPED: return "write to unmapped memory";
    case UC_MEM_FETCH_UNMAPPED: return "jump to unmapped memory";
    case UC_MEM_WRITE_PROT: return "write to read-only memory";
    case UC_MEM_READ_PROT: return "read of unreadable memory";
    case UC_MEM_FETCH_PROT: return "jump to non-executable memory";
    default: return "invalid memory access";
  }
}

// Copies through memcpy because a guest address may be unaligned for T, which rules out
// dereferencing a cast pointer.
template <typename T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
void Store(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace

std::string ExceptionName(uint32_t vector) {
  switch (vector) {
    case 0: return "divide error (#DE)";
    case 1: return "debug exception (#DB)";
    case 3: return "breakpoint (int3)";
    case 4: return "overflow (#OF)";
    case 5: return "bound range exceeded (#BR)";
    case 6: return "invalid opcode (#UD)";
    case 7: return "device not available (#NM)";
    case 8: return "double fault (#DF)";
    case 10: return "invalid TSS (#TS)";
    case 11: return "segment not present (#NP)";
    case 12: return "stack-segment fault (#SS)";
    case 13: return "general protection (#GP)";
    case 14: return "page fault (#PF)";
    case 16: return "x87 floating-point error (#MF)";
    case 17: return "alignment check (#AC)";
    case 19: return "SIMD floating-point error (#XM)";
    default: return "interrupt " + std::to_string(vector);
  }
}

Engine::Engine() {
  // MAP_FIXED_NOREPLACE fails with EEXIST rather than replace an existing mapping. Kernels that do
  // not know the flag take the address as a hint and may choose another, so the result is compared
  // as well.
  arena_ = mmap(reinterpret_cast<void*>(L::kBase), L::kSize, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (arena_ == MAP_FAILED || arena_ != reinterpret_cast<void*>(L::kBase)) {
    const int err = errno;
    if (arena_ != MAP_FAILED) munmap(arena_, L::kSize);
    arena_ = nullptr;
    throw std::runtime_error(
        std::string("guest memory at 0x40000000 unavailable: ") +
        (err == EEXIST ? "the address is taken (one emulated machine per process)" : std::strerror(err)));
  }
  uc_err err = uc_open(UC_ARCH_X86, UC_MODE_64, &uc_);
  if (err != UC_ERR_OK) {
    // The destructor does not run for an object whose constructor throws, so the arena is released
    // here.
    munmap(arena_, L::kSize);
    arena_ = nullptr;
    Fail("uc_open", err);
  }
  uc_hook hook;
  Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&OnInvalidMemory), this, 1, 0),
        "memory hook");
  // With no hook on ordinary accesses, a memory fault reports the program
  // counter of its block's first instruction; one that exists (on a byte
  // nothing uses) makes the emulator keep it exact, for about 14 % of the
  // speed. A fault must name its instruction.
  Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&OnNoAccess), this, 1, 1),
        "memory hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&OnInterrupt), this, 1, 0), "interrupt hook");
}

Engine::~Engine() {
  // Closed before the arena goes away, because the emulator holds pointers into it.
  if (uc_ != nullptr) uc_close(uc_);
  if (arena_ != nullptr) munmap(arena_, L::kSize);
}

// Guest and host share the same bytes, so host writes to the arena need no copying across. The
// size is rounded up to whole pages, but the address must already be page aligned.
void Engine::Map(uint64_t address, uint64_t size, uint32_t perms) {
  size = (size + L::kPage - 1) & ~(L::kPage - 1);
  if (address < L::kBase || address + size > L::kBase + L::kSize || (address & (L::kPage - 1)) != 0) {
    throw std::logic_error("guest mapping outside the arena");
  }
  Check(uc_mem_map_ptr(uc_, address, size, perms, Host(address)), "map guest memory");
  MarkMapped(address, size);
}

// Backs the range with the same arena bytes as Map would, but each access goes through the
// callbacks. Host(address) is handed to them as `base`, to which they add the offset within the
// mapping.
void Engine::MapThroughCallbacks(uint64_t address, uint64_t size) {
  size = (size + L::kPage - 1) & ~(L::kPage - 1);
  if (address < L::kBase || address + size > L::kBase + L::kSize || (address & (L::kPage - 1)) != 0) {
    throw std::logic_error("guest mapping outside the arena");
  }
  Check(uc_mmio_map(uc_, address, size, &OnBackedRead, Host(address), &OnBackedWrite, Host(address)),
        "map guest memory through callbacks");
  MarkMapped(address, size);
}

// Keeps one bit per arena page: page 10 is bit 2 of byte 1. The exclusive upper bound relies on
// callers having rounded the size to whole pages.
void Engine::MarkMapped(uint64_t address, uint64_t size) {
  for (uint64_t page = (address - L::kBase) / L::kPage; page < (address + size - L::kBase) / L::kPage; ++page) {
    mapped_[page / 8] |= static_cast<uint8_t>(1u << (page % 8));
  }
}

// One fixed-size copy per width: these run for nearly every stack access,
// and a copy of variable size is a library call.
uint64_t Engine::OnBackedRead(uc_engine*, uint64_t offset, unsigned size, void* base) {
  const uint8_t* at = static_cast<const uint8_t*>(base) + offset;
  switch (size) {
    case 8: return Load<uint64_t>(at);
    case 4: return Load<uint32_t>(at);
    case 2: return Load<uint16_t>(at);
    default: return *at;
  }
}

void Engine::OnBackedWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* base) {
  uint8_t* at = static_cast<uint8_t*>(base) + offset;
  switch (size) {
    case 8: Store(at, value); break;
    case 4: Store(at, static_cast<uint32_t>(value)); break;
    case 2: Store(at, static_cast<uint16_t>(value)); break;
    default: *at = static_cast<uint8_t>(value); break;
  }
}

bool Engine::Mapped(uint64_t address, uint64_t size) const {
  // Compares against the space left instead of forming address + size, which could wrap. One byte
  // before the arena's end, a size of 2 fails because 1 byte is left.
  if (address < L::kBase || address - L::kBase > L::kSize || L::kSize - (address - L::kBase) < size) return false;
  // An empty range inside the arena passes even on an unmapped page; it has to return here because
  // the loop below uses size - 1.
  if (size == 0) return true;
  for (uint64_t page = (address - L::kBase) / L::kPage; page <= (address + size - 1 - L::kBase) / L::kPage; ++page) {
    if ((mapped_[page / 8] & (1u << (page % 8))) == 0) return false;
  }
  return true;
}

uint64_t Engine::Reg(int reg) {
  // Starts at zero so that a register narrower than 64 bits leaves the upper bytes clear.
  uint64_t value = 0;
  uc_reg_read(uc_, reg, &value);
  return value;
}

void Engine::SetReg(int reg, uint64_t value) { uc_reg_write(uc_, reg, &value); }

void Engine::RequestStop(std::exception_ptr error) {
  stop_requested_ = true;
  // A later stop without an error keeps the one already stored.
  if (error) error_ = error;
  uc_emu_stop(uc_);
}

// Hands the error over and forgets it. Run does not clear it, so one left untaken outlives the
// next run.
std::exception_ptr Engine::TakeError() {
  std::exception_ptr error = error_;
  error_ = nullptr;
  return error;
}

void Engine::Fault(std::string what, uint64_t address, bool memory) {
  // The first fault wins; any raised before the emulator really stops must not hide the cause.
  if (!faulted_) {
    faulted_ = true;
    fault_.kind = Stop::Kind::kFault;
    fault_.what = std::move(what);
    fault_.rip = Reg(UC_X86_REG_RIP);
    fault_.address = address;
    fault_.memory = memory;
  }
  uc_emu_stop(uc_);
}

void Engine::OnNoAccess(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}

bool Engine::OnInvalidMemory(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* self) {
  static_cast<Engine*>(self)->Fault(AccessName(type), address);
  // False tells Unicorn that the access was not repaired, so emulation ends with an error; Run
  // reports the recorded fault in its place.
  return false;
}

void Engine::OnInterrupt(uc_engine*, uint32_t intno, void* self) {
  auto* engine = static_cast<Engine*>(self);
  uint64_t rip = engine->Reg(UC_X86_REG_RIP);
  // int3 is a trap: the processor reports the instruction after it.
  if (intno == 3) --rip;
  engine->Fault(ExceptionName(intno), rip, false);
  // Replaces the raw RIP that Fault stored: an int3 at 0x1000 leaves 0x1001 in the register and is
  // reported at 0x1000.
  engine->fault_.rip = rip;
}

Stop Engine::Run(uint64_t begin, uint64_t trap) {
  stop_requested_ = false;
  faulted_ = false;
  fault_ = {};
  const uc_err err = uc_emu_start(uc_, begin, trap, 0, 0);
  Stop stop;
  stop.rip = Reg(UC_X86_REG_RIP);
  stop.address = stop.rip;
  // Tested before `err`, since the recorded fault says more than the emulator's code, and before a
  // requested stop, so a fault outranks it.
  if (faulted_) return fault_;
  if (stop_requested_) {
    stop.kind = Stop::Kind::kRequested;
    return stop;
  }
  if (err != UC_ERR_OK) {
    stop.kind = Stop::Kind::kFault;
    // The emulator reports an undecodable instruction as an error code, which is given the name of
    // the processor's vector 6.
    stop.what = err == UC_ERR_INSN_INVALID ? ExceptionName(6) : uc_strerror(err);
    return stop;
  }
  // Ending without an error, fault or request counts as a return only if RIP reached the trap
  // address.
  stop.kind = stop.rip == trap ? Stop::Kind::kReturned : Stop::Kind::kRunaway;
  return stop;
}

}  // namespace sim
