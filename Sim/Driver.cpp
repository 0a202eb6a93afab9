// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Driver.h"

#include <cstring>
#include <stdexcept>

#include "ImageState.h"
#include "Uefi/UefiServices.h"

namespace sim {
namespace {

// Every call passes this many words whatever the callee takes, with zeros for those not given: two
// arguments go out as those two and six zeros.
constexpr size_t kMaxArgs = 8;
using Efiapi8 = uint64_t(EFIAPI*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

}  // namespace

#if defined(__clang__)
// The callee's own type differs from the one shape every call takes here.
__attribute__((no_sanitize("function")))
#endif
uint64_t
CallEfiapi(const void* code, const uint64_t* args, size_t count) {
  if (count > kMaxArgs) throw std::invalid_argument("more than 8 arguments for a call into the driver");
  uint64_t a[kMaxArgs] = {};
  // An empty list may have a null begin(), and memcpy must not be given null even for zero bytes.
  if (count != 0) std::memcpy(a, args, count * sizeof(uint64_t));
  return reinterpret_cast<Efiapi8>(const_cast<void*>(code))(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

void LinkedDriver::Restore() { ImageState::Process().Restore(); }

void LinkedDriver::Attach(kit_host::HardwareBackend& board) { kit_host::SetHardwareBackend(&board); }

EFI_STATUS LinkedDriver::Enter(UefiServices& uefi) { return entry_(uefi.ImageHandle(), uefi.SystemTable()); }

uint64_t LinkedDriver::Call(UefiServices&, const void* code, std::initializer_list<uint64_t> args) {
  return CallEfiapi(code, args.begin(), args.size());
}

uint8_t* LinkedDriver::CallerMemory(size_t bytes, size_t align) {
  if (align > alignof(uint64_t[2])) throw std::invalid_argument("caller memory aligned beyond 16 bytes");
  // Rounds up to whole 8-byte words and adds one: 12 bytes get 3 words, and 0 bytes still get a
  // block. make_unique zero-fills it, and it stays put when blocks_ grows, since the vector holds
  // only pointers.
  blocks_.push_back(std::make_unique<uint64_t[]>((bytes + 7) / 8 + 1));
  return reinterpret_cast<uint8_t*>(blocks_.back().get());
}

}  // namespace sim
