// SPDX-License-Identifier: BSD-2-Clause-Patent
// UEFI variables of the simulated platform, keyed by (16-bit name, vendor
// GUID), with the semantics a platform variable service shows: stored
// attributes, EFI_BUFFER_TOO_SMALL with the needed size, deletion by size 0
// or attributes 0, and non-volatile variables that survive a reset while
// volatile ones do not.
//
// The store outlives the simulated boots of a machine; the UEFI services of
// each boot reach it through GetVariable/SetVariable below.
#ifndef SIM_UEFI_VARIABLE_STORE_H_
#define SIM_UEFI_VARIABLE_STORE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KitTables.h"
#include "Uefi/Guid.h"

namespace sim {

// A variable as a test or a scenario puts it in place.
struct VariableInit {
  std::u16string name;
  EFI_GUID vendor;
  uint32_t attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  std::vector<uint8_t> data;
};

// One SetVariable call as the store received it, with its result.
struct VariableSet {
  std::u16string name;
  EFI_GUID vendor;
  uint32_t attributes;
  std::vector<uint8_t> data;
  EFI_STATUS status;
};

class VariableStore {
 public:
  // Longest name the store reads from guest memory, in 16-bit units.
  static constexpr size_t kMaxNameUnits = 1024;

  // --- UEFI semantics (what the services forward) --------------------------------
  // EFI_INVALID_PARAMETER for a null name, vendor or size (or a null Data with
  // a large enough size); EFI_NOT_FOUND; EFI_BUFFER_TOO_SMALL with *DataSize
  // set to the needed size and *Attributes filled in.
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* data_size, void* data);
  // Size 0 or attributes 0 deletes (EFI_NOT_FOUND when absent); rewriting with
  // other attributes is EFI_INVALID_PARAMETER, as is runtime access without
  // boot-service access. Every call is recorded in Sets().
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN data_size,
                         const void* data);

  // A platform reset: volatile variables are gone.
  void OnReset();

  // --- Fault knobs: every later call for `name` (any vendor) fails ----------------
  void FailSetVariable(const std::u16string& name, EFI_STATUS status) { fail_set_[name] = status; }
  void FailGetVariable(const std::u16string& name, EFI_STATUS status) { fail_get_[name] = status; }
  void ClearFaults() {
    fail_set_.clear();
    fail_get_.clear();
  }

  // --- Test helpers: no recording, no knobs -----------------------------------------
  void Put(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes, std::vector<uint8_t> data);
  void Put(const VariableInit& init) { Put(init.name, init.vendor, init.attributes, init.data); }
  std::optional<std::vector<uint8_t>> Get(const std::u16string& name, const EFI_GUID& vendor) const;
  std::optional<uint32_t> Attributes(const std::u16string& name, const EFI_GUID& vendor) const;
  bool Exists(const std::u16string& name, const EFI_GUID& vendor) const { return Find(name, vendor) != nullptr; }
  void Erase(const std::u16string& name, const EFI_GUID& vendor);
  size_t size() const { return variables_.size(); }

  const std::vector<VariableSet>& Sets() const { return sets_; }
  // The Set calls for one name, in order.
  std::vector<VariableSet> SetsOf(const std::u16string& name) const;
  void ClearSets() { sets_.clear(); }

 private:
  struct Key {
    std::u16string name;
    EFI_GUID vendor;
    bool operator<(const Key& other) const {
      if (name != other.name) return name < other.name;
      return GuidLess()(vendor, other.vendor);
    }
  };
  struct Value {
    uint32_t attributes;
    std::vector<uint8_t> data;
  };

  const Value* Find(const std::u16string& name, const EFI_GUID& vendor) const;
  EFI_STATUS DoSet(const std::u16string& name, const EFI_GUID& vendor, UINT32 attributes, UINTN data_size,
                   const void* data);

  std::map<Key, Value> variables_;
  std::map<std::u16string, EFI_STATUS> fail_set_;
  std::map<std::u16string, EFI_STATUS> fail_get_;
  std::vector<VariableSet> sets_;
};

// The name as read from guest memory, cut at kMaxNameUnits.
std::u16string NameFrom(const CHAR16* name);
// UTF-8 for logs.
std::string NameText(const std::u16string& name);

}  // namespace sim

#endif
