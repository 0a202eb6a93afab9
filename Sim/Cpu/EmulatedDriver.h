// SPDX-License-Identifier: BSD-2-Clause-Patent
// The shipped PE32+ image as the code under test: loaded at a base other
// than its preferred one, run in the emulated processor on the machine's
// board, with the boot's services behind thunks (see Engine, BusBridge,
// ServiceThunks and GuestCalls for the pieces).
//
// The engine lives as long as this object and serves every boot and every
// machine it is handed to; Restore() puts the image's bytes back as they
// were after loading. One exists in a process at a time (the guest memory
// sits at a fixed address).
#ifndef SIM_CPU_EMULATED_DRIVER_H_
#define SIM_CPU_EMULATED_DRIVER_H_

#include <memory>
#include <string>
#include <vector>

#include "Cpu/BusBridge.h"
#include "Cpu/Engine.h"
#include "Cpu/GuestCalls.h"
#include "Cpu/PeImage.h"
#include "Cpu/ServiceThunks.h"
#include "Driver.h"

namespace sim {

class EmulatedDriver final : public Driver {
 public:
  // `path` names the image in reports. Throws std::runtime_error when the
  // emulator cannot be set up.
  EmulatedDriver(const PeImage& image, std::string path);

  void Restore() override;
  void Attach(kit_host::HardwareBackend& board) override;
  EFI_STATUS Enter(UefiServices& uefi) override;
  uint64_t Call(UefiServices& uefi, const void* code, std::initializer_list<uint64_t> args) override;
  uint8_t* CallerMemory(size_t bytes, size_t align = 8) override;
  void ReleaseCallerMemory() override { caller_cursor_ = ArenaLayout::kCallerGuard; }
  DriverFacts Facts() const override;

  // Runs the UEFI application `app` (named `name` in fault reports) in the
  // boot the driver runs in, after its entry: loaded into the next image
  // slot afresh, entered with `handle` and a system table whose ConOut is a
  // guest copy of `console` (see ServiceThunks::ApplicationTable). Returns
  // the entry's status; throws BootEnded as Call does.
  EFI_STATUS RunApplication(UefiServices& uefi, const PeImage& app, const std::string& name, EFI_HANDLE handle,
                            void* console);

  uint64_t load_address() const { return ArenaLayout::kImages; }
  // Basic blocks of the image a call may run before it counts as a runaway.
  void SetBudget(uint64_t blocks) { calls_.SetBudget(blocks); }
  Engine& engine() { return engine_; }
  ServiceThunks& thunks() { return thunks_; }
  GuestCalls& calls() { return calls_; }

 private:
  Engine engine_;
  BusBridge bus_;
  ServiceThunks thunks_;
  GuestCalls calls_;
  const std::string path_;
  const std::string sha256_;
  const uint64_t entry_;
  std::vector<uint8_t> loaded_;  // the image right after loading
  kit_host::HardwareBackend* board_ = nullptr;
  uint64_t caller_cursor_ = ArenaLayout::kCallerGuard;
  uint64_t deepest_stack_ = 0;
  uint64_t application_mapped_ = 0;  // bytes of the application slot mapped so far
};

}  // namespace sim

#endif
