// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Machine.h"

#include <stdexcept>

#include "KitHostBackend.h"

namespace sim {
namespace {

std::string PeerName(unsigned fn) {
  switch (fn) {
    case 0: return "peer:zule1";
    case 1: return "peer:zule2";
    case 4: return "peer:zule3";
    default: return "peer:fn" + std::to_string(fn);
  }
}

}  // namespace

Machine::Machine(EFI_IMAGE_ENTRY_POINT entry, MachineConfig config)
    : Machine(std::make_unique<LinkedDriver>(entry), nullptr, std::move(config)) {}

Machine::Machine(Driver& driver, MachineConfig config) : Machine(nullptr, &driver, std::move(config)) {}

// Both public constructors end here, with either `owned` or `driver` set and the other null.
// driver_ is initialised from owned_driver_ and board_ from config_, so the class must keep
// declaring those members in this order.
Machine::Machine(std::unique_ptr<Driver> owned, Driver* driver, MachineConfig config)
    : config_(std::move(config)),
      owned_driver_(std::move(owned)),
      driver_(driver != nullptr ? driver : owned_driver_.get()),
      board_(config_.board) {
  for (const auto& [fn, peer_config] : config_.peers) {
    if (fn >= Board::kMgmtFunctions) {
      throw std::invalid_argument("no function " + std::to_string(fn) + " on device 22");
    }
    auto peer = std::make_unique<FirmwarePeer>(board_.clock(), peer_config, PeerName(fn));
    // The plain pointer is kept first, because the move on the next line hands the peer to the
    // board and leaves `peer` empty.
    peers_[fn] = peer.get();
    board_.SetWindowModel(fn, std::move(peer));
  }
  for (const auto& variable : config_.variables) vars_.Put(variable);
  driver_->Attach(board_);
}

Machine::~Machine() {
  // Another machine may have attached its own board since; only this machine's is detached, so
  // that the global pointer does not outlive it.
  if (kit_host::GetHardwareBackend() == &board_) kit_host::SetHardwareBackend(nullptr);
}

BootResult& Machine::Begin() {
  BootResult boot;
  boot.number = static_cast<int>(boots_.size()) + 1;
  if (power_on_pending_) {
    board_.PowerOnReset();
    vars_.OnReset();
    power_on_pending_ = false;
    boot.power_on = true;
  }
  driver_->Restore();
  driver_->Attach(board_);
  boot.uefi = std::make_shared<UefiServices>(board_.clock(), vars_, config_.uefi, config_.board.cost.serial_baud);
  // The driver's notify functions are its code: called the way its slots are.
  boot.uefi->SetNotifyCaller([this, uefi = boot.uefi.get()](EFI_EVENT_NOTIFY notify, EFI_EVENT event, void* context) {
    driver_->Call(*uefi, reinterpret_cast<const void*>(notify),
                  {reinterpret_cast<uint64_t>(event), reinterpret_cast<uint64_t>(context)});
  });
  boot.start = board_.clock().Now();
  boots_.push_back(std::move(boot));
  return boots_.back();
}

void Machine::Run(BootResult& boot, const std::function<void()>& body) {
  UefiServices& uefi = *boot.uefi;
  uefi.MakeCurrent();
  driver_->Attach(board_);
  // The level is compared with the one before the body, not with a fixed one, so a Call() is
  // judged by its own change. A body that ends in BootEnded skips the check.
  const EFI_TPL tpl_before = uefi.Tpl();
  try {
    body();
    if (uefi.Tpl() != tpl_before) {
      uefi.AddViolation("TPL left at " + std::to_string(uefi.Tpl()) + ", was " + std::to_string(tpl_before));
    }
  } catch (const BootEnded&) {
    boot.reset = uefi.Reset();
    boot.halt = uefi.Halt();
    boot.violation = uefi.FatalViolation();
    // Whatever stopped the board, the next boot is a fresh power-on.
    power_on_pending_ = true;
  }
  boot.end = board_.clock().Now();
}

BootResult Machine::Boot() {
  BootResult& boot = Begin();
  std::shared_ptr<UefiServices> uefi = boot.uefi;
  Run(boot, [&] { boot.entry_status = driver_->Enter(*uefi); });
  return boot;
}

BootResult Machine::RunInImage(const std::function<void()>& body) {
  BootResult& boot = Begin();
  Run(boot, body);
  return boot;
}

bool Machine::Call(const std::function<void()>& body) {
  if (boots_.empty()) throw std::logic_error("Machine::Call before the first boot");
  BootResult& boot = boots_.back();
  // An entry point that returned, even with an error status, has not ended its boot; only a reset,
  // a halt or a violation has.
  if (boot.Ended()) throw std::logic_error("Machine::Call after the boot ended");
  // Releasing here and not after the body leaves its buffers readable once Call() has returned.
  driver_->ReleaseCallerMemory();
  Run(boot, body);
  return !boot.Ended();
}

FirmwarePeer* Machine::peer(unsigned fn) {
  auto it = peers_.find(fn);
  if (it == peers_.end()) return nullptr;
  // A window model put in place through board() since then has replaced it.
  const ZuleWindowModel* current = &board_.WindowModel(fn);
  // Only the addresses are compared: a replaced peer may already be destroyed, so it->second must
  // not be dereferenced before it is known to match.
  return current == it->second ? it->second : nullptr;
}

UefiServices& Machine::uefi() { return *LastBoot().uefi; }

const BootResult& Machine::LastBoot() const {
  if (boots_.empty()) throw std::logic_error("no boot has run on this machine");
  return boots_.back();
}

}  // namespace sim
