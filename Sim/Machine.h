// SPDX-License-Identifier: BSD-2-Clause-Patent
// A simulated machine: one board, one variable store that persists across
// boots, and for each boot a fresh set of UEFI services and the driver image
// back at its load-time state.
//
// Boot() runs the image entry point the way the DXE dispatcher would. A boot
// ends when the entry returns, or earlier when the driver resets the
// platform, halts on an assertion or calls a service it must not; the reset
// makes the next boot begin with the board's power-on reset and the loss of
// volatile variables. What each boot did stays in its BootResult.
#ifndef SIM_MACHINE_H_
#define SIM_MACHINE_H_

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Board/Board.h"
#include "Board/BoardConfig.h"
#include "Clock.h"
#include "Driver.h"
#include "KitTables.h"
#include "Peer/FirmwarePeer.h"
#include "Peer/PeerConfig.h"
#include "Uefi/UefiServices.h"
#include "Uefi/VariableStore.h"

namespace sim {

struct MachineConfig {
  BoardConfig board;
  UefiConfig uefi;
  // The firmware side of each message function, by PCI function of device
  // 22; a function without an entry keeps the board's plain storage window.
  std::map<unsigned, PeerConfig> peers = {{0, {}}, {1, {}}, {4, {}}};
  // Put in the store when the machine is built.
  std::vector<VariableInit> variables;
};

struct BootResult {
  int number = 0;         // 1 for the first boot of the machine
  bool power_on = false;  // began with a power-on reset
  // What the entry returned; none when it did not return (or for RunInImage).
  std::optional<EFI_STATUS> entry_status;
  std::optional<ResetRecord> reset;
  std::optional<HaltRecord> halt;
  // The forbidden call that ended the boot.
  std::optional<std::string> violation;
  Nanoseconds start = 0;
  Nanoseconds end = 0;
  // The services of this boot: calls, log, status codes, protocols, events.
  std::shared_ptr<UefiServices> uefi;

  bool Ended() const { return reset.has_value() || halt.has_value() || violation.has_value(); }
};

class Machine {
 public:
  // `entry` is the image entry point Boot() calls: the driver's, or a
  // harness test's own. The machine links against no driver symbol.
  explicit Machine(EFI_IMAGE_ENTRY_POINT entry, MachineConfig config = {});
  // Boots `driver`, which outlives the machine (an emulated image serves
  // many machines in turn).
  explicit Machine(Driver& driver, MachineConfig config = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // One boot: power-on reset if the last boot ended, image state restored,
  // board attached, fresh services, the entry point called.
  BootResult Boot();
  // Like Boot(), but runs `body` instead of the entry point: for tests that
  // call driver functions directly. body finds the services in uefi().
  BootResult RunInImage(const std::function<void()>& body);
  // Runs `body` inside the latest boot, without restoring anything: for
  // calls through the protocol the boot installed. Returns false when the
  // call ended the boot (the reason is in LastBoot()). Throws
  // std::logic_error when there is no boot or it has ended.
  bool Call(const std::function<void()>& body);
  // Calls the driver's function at `code` (a protocol slot) with EFIAPI
  // integer or pointer arguments, inside Call(): the same call reaches
  // either driver. Pointer arguments come from CallerMemory (or the driver).
  uint64_t CallSlot(const void* code, std::initializer_list<uint64_t> args) {
    return driver_->Call(uefi(), code, args);
  }
  // The same with the slot's own type: `slot` is a function pointer of the
  // driver (a protocol slot), `args` what a direct call of it takes, and the
  // result has the slot's return type. Pointer arguments as above.
  template <typename Slot, typename... Args>
  std::invoke_result_t<Slot, Args...> CallSlot(Slot slot, Args... args) {
    static_assert(std::is_pointer_v<Slot> && std::is_invocable_v<Slot, Args...>, "arguments the slot does not take");
    const uint64_t result = CallSlot(reinterpret_cast<const void*>(slot), {ArgumentWord(args)...});
    if constexpr (!std::is_void_v<std::invoke_result_t<Slot, Args...>>) {
      return static_cast<std::invoke_result_t<Slot, Args...>>(result);
    }
  }
  // Memory for the buffers of calls made in the current Call(); it is
  // released when the next Call() begins. See Driver::CallerMemory.
  uint8_t* CallerMemory(size_t bytes, size_t align = 8) { return driver_->CallerMemory(bytes, align); }
  Driver& driver() { return *driver_; }

  // Makes the next boot begin with a power-on reset, as a power cycle would.
  void RequestPowerCycle() { power_on_pending_ = true; }

  Board& board() { return board_; }
  // The firmware peer behind function `fn`, or null when it has none (or a
  // model set through board() has replaced it). The board owns it.
  FirmwarePeer* peer(unsigned fn);
  VariableStore& vars() { return vars_; }
  Clock& clock() { return board_.clock(); }
  void Advance(Nanoseconds delta) { board_.clock().Advance(delta); }
  const MachineConfig& config() const { return config_; }

  // The services of the latest boot. Throws std::logic_error before the first.
  UefiServices& uefi();
  // Every boot so far, oldest first. References stay valid as boots are added.
  const std::deque<BootResult>& boots() const { return boots_; }
  // The latest boot, kept up to date by Call(). Throws before the first.
  const BootResult& LastBoot() const;

 private:
  Machine(std::unique_ptr<Driver> owned, Driver* driver, MachineConfig config);
  template <typename T>
  static uint64_t ArgumentWord(T value) {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<uint64_t>(value);
    } else {
      static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "an EFIAPI integer or pointer argument");
      return static_cast<uint64_t>(value);
    }
  }
  BootResult& Begin();
  void Run(BootResult& boot, const std::function<void()>& body);

  const MachineConfig config_;
  std::unique_ptr<Driver> owned_driver_;
  Driver* driver_;
  Board board_;
  std::map<unsigned, FirmwarePeer*> peers_;
  VariableStore vars_;
  std::deque<BootResult> boots_;
  bool power_on_pending_ = false;
};

}  // namespace sim

#endif
