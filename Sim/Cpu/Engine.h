// SPDX-License-Identifier: BSD-2-Clause-Patent
// The emulated x86-64 processor and the memory it sees.
//
// All memory the guest may touch is one arena the host maps at a fixed
// address below 2 GiB and hands to the emulator at the same address, so a
// pointer means the same on both sides: the host reads a guest's buffer,
// string or variable list where the guest left it, and the guest reads the
// tables the host built for it. The arena's parts (thunk page, tables, stack,
// caller memory, images) are mapped one by one, with unmapped pages between
// them, so that running off one part faults instead of reaching the next.
// Everything else of the physical address space below 64 GiB is bus space
// (see BusBridge): an access there is a bus cycle, as on a real board.
//
// A guest fault is never a crash of the host: Run() ends with a Stop that
// says what happened, where and at which address.
#ifndef SIM_CPU_ENGINE_H_
#define SIM_CPU_ENGINE_H_

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace sim {

struct ArenaLayout {
  static constexpr uint64_t kBase = 0x40000000;  // 1 GiB: ordinary memory, under ASan too
  static constexpr uint64_t kSize = uint64_t{32} << 20;
  static constexpr uint64_t kPage = 0x1000;

  static constexpr uint64_t kThunks = kBase;  // one page of service thunks and the return trap
  static constexpr uint64_t kTables = kBase + 0x10000;
  static constexpr uint64_t kTablesSize = 0x40000;
  // A guard page below the stack catches an overflow.
  static constexpr uint64_t kStackGuard = kBase + 0x60000;
  static constexpr uint64_t kStack = kStackGuard + kPage;
  static constexpr uint64_t kStackSize = 0x20000;  // 128 KiB, what a DXE image gets
  static constexpr uint64_t kStackTop = kStack + kStackSize;
  // Mapped above the stack: the caller's frame of a call into the guest.
  static constexpr uint64_t kStackMargin = kPage;
  // The caller's buffers, ending at an unmapped guard page.
  static constexpr uint64_t kCaller = kBase + 0x100000;
  static constexpr uint64_t kCallerSize = 0x40000;
  static constexpr uint64_t kCallerGuard = kCaller + kCallerSize;
  // Loaded images, each at the start of a slot of its own.
  static constexpr uint64_t kImages = kBase + 0x200000;
  static constexpr uint64_t kImageSlot = uint64_t{8} << 20;
  static constexpr unsigned kImageSlots = 3;
  // Bus space reaches this far; above it nothing answers.
  static constexpr uint64_t kBusTop = uint64_t{64} << 30;

  static_assert(kImages + kImageSlots * kImageSlot <= kBase + kSize);
};

// Why Run() returned.
struct Stop {
  enum class Kind {
    kReturned,   // reached the return trap
    kRequested,  // a hook asked to stop (a service ended the boot)
    kFault,      // unmapped or protected memory, an exception, an invalid instruction
    kRunaway,    // stopped short of the trap by a hook that counts (see GuestCalls)
  };
  Kind kind = Kind::kReturned;
  std::string what;      // kFault: "write to unmapped memory", "breakpoint (int3)", ...
  uint64_t rip = 0;      // the instruction
  uint64_t address = 0;  // the memory address of a memory fault, else rip
  bool memory = false;   // a memory fault: `address` is the data's
};

class Engine {
 public:
  // Maps the arena. Throws std::runtime_error when the address is taken
  // (only one engine can exist in a process) or the emulator fails.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  uc_engine* uc() { return uc_; }

  // Makes [address, address + size) of the arena guest memory (page
  // granular). perms: UC_PROT_*.
  void Map(uint64_t address, uint64_t size, uint32_t perms);
  // Like Map() for read and write, but every access goes through a
  // callback that reads or writes the arena. Unicorn 2.0.1 takes a slow
  // path for every store to ordinary guest memory (its check for code
  // written under it); a callback is about three times cheaper, which pays
  // for the stack, where most of the guest's stores go.
  void MapThroughCallbacks(uint64_t address, uint64_t size);
  // True when [address, address + size) is guest memory the host may read
  // and write through a pointer.
  bool Mapped(uint64_t address, uint64_t size) const;
  static uint8_t* Host(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }

  uint64_t Reg(int reg);
  void SetReg(int reg, uint64_t value);

  // Runs from `begin` until the guest reaches `trap` or a hook stops it.
  Stop Run(uint64_t begin, uint64_t trap);
  // From a hook: ends the current Run() with kRequested, carrying `error`
  // (rethrown by the caller of Run) when it is set.
  void RequestStop(std::exception_ptr error = nullptr);
  std::exception_ptr TakeError();
  // From a hook: ends the current Run() as a fault at `address` (a memory
  // fault's data address when `memory`).
  void Fault(std::string what, uint64_t address, bool memory = true);

 private:
  static bool OnInvalidMemory(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* self);
  static void OnInterrupt(uc_engine* uc, uint32_t intno, void* self);
  static void OnNoAccess(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* self);
  static uint64_t OnBackedRead(uc_engine* uc, uint64_t offset, unsigned size, void* base);
  static void OnBackedWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* base);
  void MarkMapped(uint64_t address, uint64_t size);

  uc_engine* uc_ = nullptr;
  void* arena_ = nullptr;
  // Mapped parts, for Mapped(): a page bitmap of the arena.
  uint8_t mapped_[ArenaLayout::kSize / ArenaLayout::kPage / 8] = {};
  bool stop_requested_ = false;
  std::exception_ptr error_;
  bool faulted_ = false;
  Stop fault_;
};

// "breakpoint (int3)", "general protection (#GP)", ... for exception `vector`.
std::string ExceptionName(uint32_t vector);

}  // namespace sim

#endif
