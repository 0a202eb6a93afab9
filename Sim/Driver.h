// SPDX-License-Identifier: BSD-2-Clause-Patent
// The code under test, as the simulated machine sees it: something that can
// be put back at its load-time state, booted through its entry point with a
// boot's services, and called at one of its functions (a protocol slot, an
// event's notify function). The machine and everything that reads a boot's
// result are written once against this and do not know which driver ran.
//
// Two drivers implement it: LinkedDriver, the host build linked into this
// program, and EmulatedDriver (Cpu/EmulatedDriver.h), the shipped PE32+
// image in an emulated processor.
#ifndef SIM_DRIVER_H_
#define SIM_DRIVER_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "KitHostBackend.h"
#include "KitTables.h"

namespace sim {

class UefiServices;

// Which build ran, for reports.
struct DriverFacts {
  std::string build;  // "host" or "image"
  // The image's file, its SHA-256, where it was loaded and the deepest its
  // stack went in any boot so far (image only).
  std::string path;
  std::string sha256;
  uint64_t load_address = 0;
  uint64_t stack_bytes = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;

  // The image's writable state back to what it was when loaded.
  virtual void Restore() = 0;
  // The board the driver's bus cycles reach from now on.
  virtual void Attach(kit_host::HardwareBackend& board) = 0;
  // Runs the entry point with the boot's services and returns its status.
  // A service that ends the boot throws BootEnded through this, as does a
  // fault of the guest (with a violation recorded in `uefi`).
  virtual EFI_STATUS Enter(UefiServices& uefi) = 0;
  // Calls the driver's function at `code` with EFIAPI integer or pointer
  // arguments (at most 8) and returns RAX. Pointers must be the driver's own
  // or come from CallerMemory. Throws BootEnded as Enter does.
  virtual uint64_t Call(UefiServices& uefi, const void* code, std::initializer_list<uint64_t> args) = 0;
  // `bytes` of memory the caller may hand the driver in the next calls,
  // aligned to `align`. In the emulated machine the first block after each
  // ReleaseCallerMemory ends right at an unmapped guard page, so a write past
  // its end faults. Zero-filled.
  virtual uint8_t* CallerMemory(size_t bytes, size_t align = 8) = 0;
  virtual void ReleaseCallerMemory() = 0;
  virtual DriverFacts Facts() const = 0;
};

// The host build linked into this program: `entry` is its image entry point
// (or a harness test's own). Its load-time state is the driver's data
// section as the process started (ImageState).
class LinkedDriver final : public Driver {
 public:
  explicit LinkedDriver(EFI_IMAGE_ENTRY_POINT entry) : entry_(entry) {}
  void Restore() override;
  void Attach(kit_host::HardwareBackend& board) override;
  EFI_STATUS Enter(UefiServices& uefi) override;
  uint64_t Call(UefiServices& uefi, const void* code, std::initializer_list<uint64_t> args) override;
  uint8_t* CallerMemory(size_t bytes, size_t align = 8) override;
  void ReleaseCallerMemory() override { blocks_.clear(); }
  DriverFacts Facts() const override { return {"host", "", "", 0, 0}; }

 private:
  EFI_IMAGE_ENTRY_POINT entry_;
  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
};

// Calls the host function at `code` as an EFIAPI function of `count` (at
// most 8) integer arguments; extra ones are harmless under ms_abi, where the
// caller owns the stack.
uint64_t CallEfiapi(const void* code, const uint64_t* args, size_t count);

}  // namespace sim

#endif
