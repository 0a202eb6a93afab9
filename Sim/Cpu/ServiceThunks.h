// SPDX-License-Identifier: BSD-2-Clause-Patent
// The UEFI services as the emulated guest sees them.
//
// For each boot the guest gets its own copies of the boot's system table,
// boot and runtime service tables, configuration table (with the HOB list)
// and of every platform protocol interface it looks up, all in guest memory,
// whose function slots are thunks: one `ret` each on a single page, the one
// page a code hook watches. When the guest calls a thunk, the hook takes the
// ms_abi arguments (RCX, RDX, R8, R9, then the stack) and calls the very
// entry the host build's table holds for that slot, on the same
// UefiServices, then sets RAX; the `ret` returns to the guest. A variadic
// slot gets its list where the guest's caller left it, on the guest stack.
//
// What a service hands back is put right for the guest: a platform
// interface becomes its guest copy. A pointer argument that leaves guest
// memory ends the boot with a violation instead of being followed.
#ifndef SIM_CPU_SERVICE_THUNKS_H_
#define SIM_CPU_SERVICE_THUNKS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Cpu/Engine.h"
#include "KitTables.h"

namespace sim {

class UefiServices;

// A platform protocol whose interface the guest may be handed: its GUID and
// how many function slots its interface starts with (all that a guest copy
// needs; data after them is copied as it is).
struct InterfaceShape {
  EFI_GUID guid;
  size_t function_slots;
  size_t size;  // bytes of the interface
};

class ServiceThunks {
 public:
  // The address the host-to-guest calls return to (see GuestCalls).
  static constexpr uint64_t kReturnTrap = ArenaLayout::kThunks + ArenaLayout::kPage - 16;

  explicit ServiceThunks(Engine& engine);
  ServiceThunks(const ServiceThunks&) = delete;
  ServiceThunks& operator=(const ServiceThunks&) = delete;

  // Builds the guest's tables for the boot of `uefi`; returns the system
  // table to hand to the entry point. Earlier copies are gone.
  EFI_SYSTEM_TABLE* Prepare(UefiServices& uefi);
  // Protocols whose interfaces the guest may be handed (the platform's
  // status-code, debug-output and SMM Base2 protocols to start with).
  void AddShape(const InterfaceShape& shape) { shapes_.push_back(shape); }
  // An application's system table for the boot Prepare last built: the same
  // service tables, with ConOut a guest copy of `console` (its Reset and
  // OutputString slots) that only the application is handed.
  EFI_SYSTEM_TABLE* ApplicationTable(void* console);

 private:
  enum class Table : uint8_t { kBoot, kRuntime, kInterface };
  struct Thunk {
    Table table;
    uint16_t slot;
    uint16_t shadow;  // kInterface: index into shadows_
  };
  struct Shadow {
    void* host;
    uint64_t guest;
  };

  static void OnThunk(uc_engine* uc, uint64_t address, uint32_t size, void* self);
  void Dispatch(uint64_t address);
  uint64_t NewThunk(Thunk thunk);
  void* Allocate(size_t bytes);
  uint64_t GuestInterface(const EFI_GUID& guid, void* host);
  uint64_t GuestCopy(void* host, size_t function_slots, size_t size);
  bool GuestPointer(uint64_t value) const { return value == 0 || engine_.Mapped(value, 1); }

  Engine& engine_;
  UefiServices* uefi_ = nullptr;
  std::vector<InterfaceShape> shapes_;
  std::vector<Thunk> thunks_;
  std::vector<Shadow> shadows_;
  size_t tables_used_ = 0;
  EFI_SYSTEM_TABLE* system_ = nullptr;  // the boot's, from Prepare
};

}  // namespace sim

#endif
