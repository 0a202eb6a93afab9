// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Uefi/VariableStore.h"

#include <cstring>

namespace sim {
namespace {

// Keeps UEFI variables in a map keyed by name and vendor GUID and answers reads and writes with
// EFI status codes. GetVariable and SetVariable take raw caller arguments, check them and honour
// per-name injected failures; DoSet decides a write's outcome and SetVariable logs the attempt
// whatever the status. Put, Get, Attributes and Erase work on the same map without those checks,
// failures or log entries. OnReset drops the volatile variables and leaves the log alone.
constexpr uint32_t kKnownAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace

// Stops at the terminator or after kMaxNameUnits units, so an unterminated name cannot run on
// without end. Null gives an empty name, which callers reject.
std::u16string NameFrom(const CHAR16* name) {
  std::u16string out;
  if (name == nullptr) return out;
  for (size_t i = 0; i < VariableStore::kMaxNameUnits && name[i] != 0; ++i) out += name[i];
  return out;
}

// Lossy, for display only: each unit outside printable ASCII becomes one '?', so different names
// can give the same text.
std::string NameText(const std::u16string& name) {
  std::string out;
  for (char16_t unit : name) {
    if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      out += '?';
    }
  }
  return out;
}

const VariableStore::Value* VariableStore::Find(const std::u16string& name, const EFI_GUID& vendor) const {
  auto it = variables_.find(Key{name, vendor});
  return it == variables_.end() ? nullptr : &it->second;
}

EFI_STATUS VariableStore::GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* data_size,
                                      void* data) {
  if (name == nullptr || vendor == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string key = NameFrom(name);
  if (key.empty()) return EFI_INVALID_PARAMETER;
  // Injected failures match on name alone, under any vendor, and win even when the variable does
  // not exist.
  if (auto fault = fail_get_.find(key); fault != fail_get_.end()) return fault->second;
  const Value* value = Find(key, *vendor);
  if (value == nullptr) return EFI_NOT_FOUND;
  // A platform fills in the attributes on the too-small path as well.
  if (attributes != nullptr) *attributes = value->attributes;
  // Lets a caller ask for the size first: with 4 stored bytes and *data_size 0, this sets it to 4
  // and returns before the null check on data. A second call with a 4-byte buffer then succeeds.
  if (*data_size < value->data.size()) {
    *data_size = value->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  if (!value->data.empty()) std::memcpy(data, value->data.data(), value->data.size());
  *data_size = value->data.size();
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN data_size,
                                      const void* data) {
  std::u16string key = NameFrom(name);
  // A null vendor is logged as the zero GUID, since the record needs a value even for a rejected
  // call.
  EFI_GUID guid = vendor != nullptr ? *vendor : EFI_GUID{};
  EFI_STATUS status =
      (name == nullptr || vendor == nullptr) ? EFI_INVALID_PARAMETER : DoSet(key, guid, attributes, data_size, data);
  VariableSet record{key, guid, attributes, {}, status};
  if (data != nullptr && data_size != 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    record.data.assign(bytes, bytes + data_size);
  }
  sets_.push_back(std::move(record));
  return status;
}

EFI_STATUS VariableStore::DoSet(const std::u16string& name, const EFI_GUID& vendor, UINT32 attributes, UINTN data_size,
                                const void* data) {
  if (name.empty()) return EFI_INVALID_PARAMETER;
  if (data_size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (auto fault = fail_set_.find(name); fault != fail_set_.end()) return fault->second;
  auto it = variables_.find(Key{name, vendor});
  // Deletion comes before the attribute checks, so it succeeds whatever attributes the caller
  // passes.
  if (data_size == 0 || attributes == 0) {
    if (it == variables_.end()) return EFI_NOT_FOUND;
    variables_.erase(it);
    return EFI_SUCCESS;
  }
  if ((attributes & ~kKnownAttributes) != 0) return EFI_INVALID_PARAMETER;
  // Runtime access requires boot-service access: 0x4 alone is refused, 0x6 passes.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // An existing variable keeps its attributes; changing them takes a delete followed by a new
  // write.
  if (it != variables_.end() && it->second.attributes != attributes) return EFI_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(data);
  variables_[Key{name, vendor}] = Value{attributes, std::vector<uint8_t>(bytes, bytes + data_size)};
  return EFI_SUCCESS;
}

void VariableStore::OnReset() {
  for (auto it = variables_.begin(); it != variables_.end();) {
    if ((it->second.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      // erase returns the next iterator; advancing the erased one would be undefined.
      it = variables_.erase(it);
    } else {
      ++it;
    }
  }
}

void VariableStore::Put(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                        std::vector<uint8_t> data) {
  // Replaces any existing value, even one with different attributes, which DoSet would refuse.
  variables_[Key{name, vendor}] = Value{attributes, std::move(data)};
}

std::optional<std::vector<uint8_t>> VariableStore::Get(const std::u16string& name, const EFI_GUID& vendor) const {
  const Value* value = Find(name, vendor);
  if (value == nullptr) return std::nullopt;
  return value->data;
}

std::optional<uint32_t> VariableStore::Attributes(const std::u16string& name, const EFI_GUID& vendor) const {
  const Value* value = Find(name, vendor);
  if (value == nullptr) return std::nullopt;
  return value->attributes;
}

void VariableStore::Erase(const std::u16string& name, const EFI_GUID& vendor) { variables_.erase(Key{name, vendor}); }

// Matches the name under every vendor, in call order, failed attempts included.
std::vector<VariableSet> VariableStore::SetsOf(const std::u16string& name) const {
  std::vector<VariableSet> out;
  for (const auto& set : sets_) {
    if (set.name == name) out.push_back(set);
  }
  return out;
}

}  // namespace sim
