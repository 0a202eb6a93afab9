// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Cpu/ServiceThunks.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Driver.h"
#include "Uefi/Guid.h"
#include "Uefi/UefiServices.h"
#include "Uefi/StatusText.h"

namespace sim {
namespace {

using L = ArenaLayout;

// A fixed size lets Dispatch recover a thunk's index from its address by division.
constexpr uint64_t kThunkBytes = 8;
constexpr uint8_t kRet = 0xC3;
constexpr uint8_t kInt3 = 0xCC;
constexpr uint8_t kHlt = 0xF4;
// The thunks fill the page up to the return trap.
constexpr size_t kMaxThunks = (ServiceThunks::kReturnTrap - L::kThunks) / kThunkBytes;
// Register arguments and the stack arguments a service may take.
constexpr size_t kArgs = 8;
// Bounds on what a guest copy of a HOB list takes.
constexpr size_t kMaxHobListBytes = 64 * 1024;

// Turns a byte offset in a service table into the index of a pointer after the 24-byte header:
// offset 24 is slot 0 and offset 40 is slot 2. Given the size of a whole table, it yields the
// number of slots.
constexpr size_t SlotOf(size_t offset) { return (offset - sizeof(EFI_TABLE_HEADER)) / sizeof(void*); }

// Slots whose pointer arguments the host follows, and which ones (bit n:
// argument n); a pointer there must be null or lie in guest memory.
struct PointerArgs {
  bool runtime;
  size_t slot;
  const char* name;
  unsigned mask;
};
// Bits count from zero, so 0b110 for HandleProtocol checks its second and third arguments, the
// GUID and the output pointer, and leaves the handle alone.
constexpr PointerArgs kPointerArgs[] = {
    {false, SlotOf(offsetof(EFI_BOOT_SERVICES, HandleProtocol)), "HandleProtocol", 0b110},
    {false, SlotOf(offsetof(EFI_BOOT_SERVICES, LocateProtocol)), "LocateProtocol", 0b101},
    {false, SlotOf(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces)), "InstallMultipleProtocolInterfaces",
     0b1},
    {false, SlotOf(offsetof(EFI_BOOT_SERVICES, CreateEventEx)), "CreateEventEx", 0b110000},
    {true, SlotOf(offsetof(EFI_RUNTIME_SERVICES, GetVariable)), "GetVariable", 0b11111},
    {true, SlotOf(offsetof(EFI_RUNTIME_SERVICES, SetVariable)), "SetVariable", 0b10011},
    {true, SlotOf(offsetof(EFI_RUNTIME_SERVICES, ResetSystem)), "ResetSystem", 0b1000},
};
constexpr size_t kInstallMultipleSlot = SlotOf(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces));
constexpr size_t kLocateProtocolSlot = SlotOf(offsetof(EFI_BOOT_SERVICES, LocateProtocol));
constexpr size_t kHandleProtocolSlot = SlotOf(offsetof(EFI_BOOT_SERVICES, HandleProtocol));
constexpr size_t kBootSlots = SlotOf(sizeof(EFI_BOOT_SERVICES));
constexpr size_t kRuntimeSlots = SlotOf(sizeof(EFI_RUNTIME_SERVICES));

void** Slots(void* table) { return reinterpret_cast<void**>(static_cast<uint8_t*>(table) + sizeof(EFI_TABLE_HEADER)); }

}  // namespace

// A thunk is a single ret with a code hook on it. The hook fires before the instruction, performs
// the service on the host and sets RAX; the ret then takes the guest back to its caller. The guest
// cannot write the page, while the host fills it through its own pointer.
ServiceThunks::ServiceThunks(Engine& engine) : engine_(engine) {
  engine_.Map(L::kThunks, L::kPage, UC_PROT_READ | UC_PROT_EXEC);
  engine_.Map(L::kTables, L::kTablesSize, UC_PROT_READ | UC_PROT_WRITE);
  uint8_t* page = Engine::Host(L::kThunks);
  std::memset(page, kInt3, L::kPage);
  for (size_t i = 0; i < kMaxThunks; ++i) page[i * kThunkBytes] = kRet;
  page[kReturnTrap - L::kThunks] = kHlt;
  uc_hook hook;
  // The range's end is inclusive and stops one byte short of the return trap, so a guest returning
  // to the trap does not enter OnThunk. The int3 bytes between thunks are covered, which lets
  // Dispatch report a jump to them.
  if (uc_hook_add(engine_.uc(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnThunk), this, L::kThunks,
                  kReturnTrap - 1) != UC_ERR_OK) {
    throw std::runtime_error("emulator: cannot hook the thunk page");
  }
  // A shape gives a protocol's GUID, how many of its leading slots are function pointers to be
  // replaced by thunks, and the size to copy.
  shapes_.push_back({kStatusCodeProtocolGuid, 1, sizeof(EFI_STATUS_CODE_PROTOCOL)});
  shapes_.push_back({kDebugOutputProtocolGuid, 2, sizeof(DebugOutputInterface)});
  shapes_.push_back({kSmmBase2ProtocolGuid, 2, sizeof(EFI_SMM_BASE2_PROTOCOL)});
}

// Hands out table memory in 16-byte steps, so a request for 20 bytes takes 32. Nothing is freed
// singly; Prepare rewinds the whole area, and the clearing here removes what an earlier boot left.
void* ServiceThunks::Allocate(size_t bytes) {
  bytes = (bytes + 15) & ~size_t{15};
  if (bytes > L::kTablesSize - tables_used_) throw std::runtime_error("guest table memory exhausted");
  void* at = Engine::Host(L::kTables + tables_used_);
  tables_used_ += bytes;
  std::memset(at, 0, bytes);
  return at;
}

// The address follows from the position in thunks_, so the third thunk lies 16 bytes into the
// page. Entries must not be removed or reordered while the guest holds their addresses.
uint64_t ServiceThunks::NewThunk(Thunk thunk) {
  if (thunks_.size() == kMaxThunks) throw std::runtime_error("guest thunk page full");
  thunks_.push_back(thunk);
  return L::kThunks + (thunks_.size() - 1) * kThunkBytes;
}

// Builds the guest's tables afresh for a boot. Rewinding the memory and the thunks invalidates the
// pointers handed out for the boot before. The UefiServices object is kept by pointer and must
// outlive the guest's calls.
EFI_SYSTEM_TABLE* ServiceThunks::Prepare(UefiServices& uefi) {
  uefi_ = &uefi;
  thunks_.clear();
  // Interface thunks refer to shadows by index, so the two lists are cleared together.
  shadows_.clear();
  tables_used_ = 0;

  auto* boot = static_cast<EFI_BOOT_SERVICES*>(Allocate(sizeof(EFI_BOOT_SERVICES)));
  boot->Hdr = uefi.BootServices()->Hdr;
  for (size_t i = 0; i < kBootSlots; ++i) {
    Slots(boot)[i] = reinterpret_cast<void*>(NewThunk({Table::kBoot, static_cast<uint16_t>(i), 0}));
  }
  auto* runtime = static_cast<EFI_RUNTIME_SERVICES*>(Allocate(sizeof(EFI_RUNTIME_SERVICES)));
  runtime->Hdr = uefi.RuntimeServices()->Hdr;
  for (size_t i = 0; i < kRuntimeSlots; ++i) {
    Slots(runtime)[i] = reinterpret_cast<void*>(NewThunk({Table::kRuntime, static_cast<uint16_t>(i), 0}));
  }
  SealTable(boot->Hdr, sizeof(EFI_BOOT_SERVICES));
  SealTable(runtime->Hdr, sizeof(EFI_RUNTIME_SERVICES));

  const EFI_SYSTEM_TABLE& host = *uefi.SystemTable();
  auto* system = static_cast<EFI_SYSTEM_TABLE*>(Allocate(sizeof(EFI_SYSTEM_TABLE)));
  *system = host;
  system->BootServices = boot;
  system->RuntimeServices = runtime;
  // The copy is cut at 256 characters; the extra one stays zero from Allocate and terminates it.
  if (host.FirmwareVendor != nullptr) {
    size_t length = 0;
    while (length < 256 && host.FirmwareVendor[length] != 0) ++length;
    auto* vendor = static_cast<CHAR16*>(Allocate((length + 1) * sizeof(CHAR16)));
    std::memcpy(vendor, host.FirmwareVendor, length * sizeof(CHAR16));
    system->FirmwareVendor = vendor;
  }
  if (host.ConfigurationTable != nullptr && host.NumberOfTableEntries != 0) {
    // Entries are copied as they are and keep the host's table pointers, except for the HOB list,
    // whose contents are copied into guest memory.
    auto* entries =
        static_cast<EFI_CONFIGURATION_TABLE*>(Allocate(host.NumberOfTableEntries * sizeof(EFI_CONFIGURATION_TABLE)));
    for (size_t i = 0; i < host.NumberOfTableEntries; ++i) {
      entries[i] = host.ConfigurationTable[i];
      const auto* hob = static_cast<const uint8_t*>(entries[i].VendorTable);
      if (hob == nullptr || !SameGuid(entries[i].VendorGuid, kHobListGuid)) continue;
      // The HOBs up to the end-of-list one: 16-bit type, 16-bit length.
      size_t bytes = 0;
      for (;;) {
        uint16_t type, length;
        std::memcpy(&type, hob + bytes, 2);
        std::memcpy(&length, hob + bytes + 2, 2);
        // A length below eight would not cover the HOB's own header, and zero would never advance.
        // Stopping before the addition means the copy holds whole HOBs: lengths 56, 48 and a final
        // 8 give 112 bytes.
        if (length < 8 || bytes + length > kMaxHobListBytes) break;
        bytes += length;
        if (type == 0xFFFF) break;
      }
      void* copy = Allocate(bytes);
      std::memcpy(copy, hob, bytes);
      entries[i].VendorTable = copy;
    }
    system->ConfigurationTable = entries;
  }
  SealTable(system->Hdr, sizeof(EFI_SYSTEM_TABLE));
  system_ = system;
  return system;
}

// The copy shares the service tables, vendor string and configuration table of the last Prepare
// and differs in its console, so the table the driver holds is unchanged. It must be called again
// after the next Prepare, which reuses the memory.
EFI_SYSTEM_TABLE* ServiceThunks::ApplicationTable(void* console) {
  if (system_ == nullptr) throw std::logic_error("an application's table before any boot's");
  auto* system = static_cast<EFI_SYSTEM_TABLE*>(Allocate(sizeof(EFI_SYSTEM_TABLE)));
  *system = *system_;
  // Reset and OutputString; the rest of the interface stays null.
  system->ConOut = reinterpret_cast<void*>(GuestCopy(console, 2, 10 * sizeof(void*)));
  SealTable(system->Hdr, sizeof(EFI_SYSTEM_TABLE));
  return system;
}

// The host object must have at least `size` readable bytes. Data fields are copied once, so later
// changes on one side do not show on the other; function slots become thunks that reach the host
// object through its shadow.
uint64_t ServiceThunks::GuestCopy(void* host, size_t function_slots, size_t size) {
  auto* copy = static_cast<uint8_t*>(Allocate(size));
  std::memcpy(copy, host, size);
  const auto index = static_cast<uint16_t>(shadows_.size());
  shadows_.push_back({host, reinterpret_cast<uint64_t>(copy)});
  for (size_t i = 0; i < function_slots; ++i) {
    const uint64_t thunk = NewThunk({Table::kInterface, static_cast<uint16_t>(i), index});
    std::memcpy(copy + i * sizeof(void*), &thunk, sizeof thunk);
  }
  return reinterpret_cast<uint64_t>(copy);
}

uint64_t ServiceThunks::GuestInterface(const EFI_GUID& guid, void* host) {
  const uint64_t value = reinterpret_cast<uint64_t>(host);
  if (host == nullptr || engine_.Mapped(value, 1)) return value;  // the guest's own, or none
  // Looking for an existing copy first gives the guest the same pointer each time it asks for the
  // same interface, and saves table memory and thunks.
  for (const auto& shadow : shadows_) {
    if (shadow.host == host) return shadow.guest;
  }
  for (const auto& shape : shapes_) {
    if (SameGuid(shape.guid, guid)) return GuestCopy(host, shape.function_slots, shape.size);
  }
  // An interface of the host alone: the guest gets it as it is, and faults
  // if it follows it.
  return value;
}

// An exception must not unwind through the emulator's C frames. It is stored with the stop
// request, and GuestCalls::Call rethrows it once the run has ended.
void ServiceThunks::OnThunk(uc_engine*, uint64_t address, uint32_t, void* self) {
  auto* thunks = static_cast<ServiceThunks*>(self);
  try {
    thunks->Dispatch(address);
  } catch (...) {
    thunks->engine_.RequestStop(std::current_exception());
  }
}

void ServiceThunks::Dispatch(uint64_t address) {
  const size_t index = (address - L::kThunks) / kThunkBytes;
  // An address 0x14 into the page leaves a remainder of 4 and is no thunk. An aligned address past
  // the last one handed out is refused as well, before it can index thunks_.
  if ((address - L::kThunks) % kThunkBytes != 0 || index >= thunks_.size() || uefi_ == nullptr) {
    engine_.Fault("jump into the thunk page off any thunk", address);
    return;
  }
  UefiServices& uefi = *uefi_;
  const Thunk thunk = thunks_[index];
  const uint64_t rsp = engine_.Reg(UC_X86_REG_RSP);
  // The span of 104 bytes takes in the return address, the home slots written below and the stack
  // arguments read at RSP + 40 to RSP + 71.
  if (!engine_.Mapped(rsp, 8 + 8 * kArgs + 32)) {
    engine_.Fault("service call with the stack outside guest memory", rsp);
    return;
  }
  // Eight arguments are fetched whatever the service takes; in this calling convention the caller
  // cleans up, so a callee ignores the surplus.
  uint64_t args[kArgs] = {engine_.Reg(UC_X86_REG_RCX), engine_.Reg(UC_X86_REG_RDX), engine_.Reg(UC_X86_REG_R8),
                          engine_.Reg(UC_X86_REG_R9)};
  // Above the return address: the four home slots, then the stack arguments.
  std::memcpy(&args[4], Engine::Host(rsp + 40), sizeof(uint64_t) * (kArgs - 4));

  void* entry = nullptr;
  switch (thunk.table) {
    // The entry is looked up in the host's table at the time of the call, so a slot the host has
    // replaced since Prepare takes effect.
    case Table::kBoot: entry = Slots(uefi.BootServices())[thunk.slot]; break;
    case Table::kRuntime: entry = Slots(uefi.RuntimeServices())[thunk.slot]; break;
    case Table::kInterface: {
      const Shadow& shadow = shadows_[thunk.shadow];
      std::memcpy(&entry, static_cast<uint8_t*>(shadow.host) + thunk.slot * sizeof(void*), sizeof entry);
      // The interface's own methods get the host's interface as This.
      if (args[0] == shadow.guest) args[0] = reinterpret_cast<uint64_t>(shadow.host);
      break;
    }
  }
  if (thunk.table != Table::kInterface) {
    for (const auto& rule : kPointerArgs) {
      if (rule.runtime != (thunk.table == Table::kRuntime) || rule.slot != thunk.slot) continue;
      for (unsigned n = 0; n < kArgs; ++n) {
        // The host would follow these pointers itself, where a bad one would fault in the host and
        // not in the guest. The message counts from one, so n = 1 is reported as argument 2.
        if ((rule.mask & (1u << n)) != 0 && !GuestPointer(args[n])) {
          uefi.EndWithViolation(std::string(rule.name) + ": argument " + std::to_string(n + 1) + " (" +
                                HexText(args[n]) + ") points outside guest memory");
        }
      }
    }
  }

  uint64_t result;
  // The list may run longer than the eight arguments fetched, so it is passed on as a list. Once
  // the three registers are stored at RSP + 16, 24 and 32, they adjoin the stack arguments at RSP
  // + 40, and a plain pointer walks them as one array.
  if (thunk.table == Table::kBoot && thunk.slot == kInstallMultipleSlot) {
    // The callee's home slots hold the register arguments, as a variadic
    // ms_abi callee spills them; the list starts at the second.
    std::memcpy(Engine::Host(rsp + 16), &args[1], 3 * sizeof(uint64_t));
    result = uefi.InstallMultipleList(reinterpret_cast<EFI_HANDLE*>(args[0]),
                                      reinterpret_cast<VA_LIST>(Engine::Host(rsp + 16)));
  } else {
    result = CallEfiapi(entry, args, kArgs);
  }
  // The service has just written a host pointer to the guest's output, and it must be swapped
  // before the guest resumes. LocateProtocol takes the GUID as its first argument and
  // HandleProtocol as its second; both put the output third.
  if (thunk.table == Table::kBoot && (thunk.slot == kLocateProtocolSlot || thunk.slot == kHandleProtocolSlot) &&
      result == EFI_SUCCESS && args[2] != 0) {
    const auto* guid = reinterpret_cast<const EFI_GUID*>(thunk.slot == kLocateProtocolSlot ? args[0] : args[1]);
    auto* out = reinterpret_cast<void**>(args[2]);
    *out = reinterpret_cast<void*>(GuestInterface(*guid, *out));
  }
  engine_.SetReg(UC_X86_REG_RAX, result);
}

}  // namespace sim
