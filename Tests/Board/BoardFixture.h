// SPDX-License-Identifier: BSD-2-Clause-Patent
// The board-test fixture: the driver on a simulated machine built from a few
// settings.
//
// A test adjusts config_ (board, UEFI services, firmware peers, the
// variables in place at power-on) and then calls StartDriver(), or
// RunInImage() to call driver functions directly. The default config is a
// healthy board in the normal state with a valid Setup record, on which the
// driver should start and publish its protocol.
//
// The driver is the one the program links (Build/DriverUnderTest.h): the
// host build in board_tests, the shipped image in board_tests_emulated. A
// test that boots through the entry point and calls the protocol through
// CallSlot() with buffers from CallerBuffer() runs unchanged on both.
//
// TearDown fails the test on anything the platform saw the driver do wrong:
// a service violation, a guest error on the board, an access no model
// claimed, a protocol error at a firmware peer, or an assertion that halted a
// boot. A test that provokes one of these on purpose says so with the
// matching Allow...() call.
#ifndef TESTS_BOARD_BOARD_FIXTURE_H_
#define TESTS_BOARD_BOARD_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Build/DriverUnderTest.h"
#include "Machine.h"
#include "Protocol/ZuleProtocol.h"

class BoardTest : public ::testing::Test {
 protected:
  // Written here from the published values, not taken from the driver.
  static constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
  static constexpr EFI_GUID kZuleProtocolGuid = {
      0x237B7CD6, 0xB690, 0x4046, {0x80, 0x14, 0xE9, 0xE5, 0x81, 0x21, 0x93, 0x13}};
  static constexpr EFI_GUID kEopStatusGuid = kZuleProtocolGuid;
  static constexpr EFI_GUID kEventGroupGuid = {
      0x67D55411, 0x7FAF, 0x4AC3, {0x8D, 0x9B, 0x45, 0x61, 0xC5, 0x38, 0x49, 0x14}};
  static constexpr const char16_t* kSetupName = u"Setup";
  static constexpr const char16_t* kEopStatusName = u"EOPStatus";
  static constexpr size_t kSetupSize = 3458;
  static constexpr size_t kSetupOrvoEnableOffset = 64;
  static constexpr uint32_t kSetupAttributes =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

  BoardTest() {
    std::vector<uint8_t> setup(kSetupSize, 0);
    setup[kSetupOrvoEnableOffset] = 1;
    config_.variables.push_back({kSetupName, kSetupGuid, kSetupAttributes, std::move(setup)});
  }

  // --- Before the machine exists ----------------------------------------------
  // The Setup record in place at power-on (created, all zero, when absent).
  std::vector<uint8_t>& InitialSetup() {
    for (auto& variable : config_.variables) {
      if (variable.name == kSetupName && sim::SameGuid(variable.vendor, kSetupGuid)) return variable.data;
    }
    config_.variables.push_back({kSetupName, kSetupGuid, kSetupAttributes, {}});
    return config_.variables.back().data;
  }
  void RemoveInitialSetup() {
    std::erase_if(config_.variables, [](const sim::VariableInit& variable) {
      return variable.name == kSetupName && sim::SameGuid(variable.vendor, kSetupGuid);
    });
  }
  // The firmware peer of function `fn` as it will power on.
  sim::PeerConfig& InitialPeer(unsigned fn = 0) { return config_.peers[fn]; }

  // --- Running ------------------------------------------------------------------
  // The machine, built from config_ on first use.
  sim::Machine& Machine() {
    if (!machine_) machine_ = std::make_unique<sim::Machine>(board_test::DriverUnderTest(), config_);
    return *machine_;
  }
  // Boots the machine once more (the first time, builds it).
  const sim::BootResult& StartDriver() {
    Machine().Boot();
    return Machine().LastBoot();
  }
  // Runs `body` in a fresh boot instead of the entry point.
  const sim::BootResult& RunInImage(const std::function<void()>& body) {
    Machine().RunInImage(body);
    return Machine().LastBoot();
  }
  // Runs `body` inside the latest boot; false when it ended the boot.
  bool Call(const std::function<void()>& body) { return Machine().Call(body); }
  // Inside Call(): calls protocol slot `slot` of the driver under test as
  // the platform would. Pointer arguments come from CallerBuffer() (or from
  // the driver).
  template <typename Slot, typename... Args>
  EFI_STATUS CallSlot(Slot slot, Args... args) {
    return Machine().CallSlot(slot, args...);
  }
  // Inside Call(): memory the driver may reach, holding `values`; it lasts
  // until the next Call() begins.
  template <typename T>
  T* CallerBuffer(std::initializer_list<T> values) {
    T* buffer = reinterpret_cast<T*>(Machine().CallerMemory(values.size() * sizeof(T), alignof(T)));
    std::copy(values.begin(), values.end(), buffer);
    return buffer;
  }
  void Advance(uint64_t microseconds) { Machine().Advance(microseconds * sim::kMicrosecond); }

  // --- Looking at it ----------------------------------------------------------------
  sim::Board& Board() { return Machine().board(); }
  sim::VariableStore& Vars() { return Machine().vars(); }
  // The services of the latest boot.
  sim::UefiServices& Uefi() { return Machine().uefi(); }
  sim::FirmwarePeer& Peer(unsigned fn = 0) {
    sim::FirmwarePeer* peer = Machine().peer(fn);
    if (peer == nullptr) throw std::logic_error("no firmware peer on function " + std::to_string(fn));
    return *peer;
  }
  const sim::BootResult& LastBoot() { return Machine().LastBoot(); }
  // Decoded status-code texts and debug messages of the latest boot, in order.
  std::vector<std::string> TraceLines() { return Uefi().TraceTexts(); }
  std::vector<std::string> DebugLines() { return Uefi().DebugTexts(); }
  // The protocol the latest boot installed on its image handle, or null.
  ZULE_PROTOCOL* Protocol() {
    return static_cast<ZULE_PROTOCOL*>(Uefi().ProtocolOn(Uefi().ImageHandle(), kZuleProtocolGuid));
  }
  // The Setup record as the store holds it now.
  std::optional<std::vector<uint8_t>> SetupNow() { return Vars().Get(kSetupName, kSetupGuid); }

  // Whether `want` appears in `have` in this order, anything else allowed
  // between: for checking the order of what matters without pinning a log.
  static ::testing::AssertionResult ContainsInOrder(const std::vector<std::string>& have,
                                                    const std::vector<std::string>& want) {
    auto next = have.begin();
    for (const auto& w : want) {
      next = std::find(next, have.end(), w);
      if (next == have.end()) {
        return ::testing::AssertionFailure()
               << "\"" << w << "\" missing or out of order in " << ::testing::PrintToString(have);
      }
      ++next;
    }
    return ::testing::AssertionSuccess();
  }

  // --- Opting out of the TearDown checks ----------------------------------------------
  void AllowViolations() { allow_violations_ = true; }
  void AllowGuestErrors() { allow_guest_errors_ = true; }
  void AllowUnclaimedAccesses() { allow_unclaimed_ = true; }
  void AllowPeerErrors() { allow_peer_errors_ = true; }
  void AllowHalt() { allow_halt_ = true; }

  void TearDown() override {
    if (!machine_) return;
    for (const auto& boot : machine_->boots()) {
      if (!allow_violations_) {
        for (const auto& violation : boot.uefi->Violations()) {
          ADD_FAILURE() << "boot " << boot.number << ": service violation: " << violation;
        }
      }
      if (!allow_halt_ && boot.halt) {
        ADD_FAILURE() << "boot " << boot.number << " halted on ASSERT " << boot.halt->file << "(" << boot.halt->line
                      << "): " << boot.halt->description;
      }
    }
    if (!allow_guest_errors_) {
      for (const auto& error : machine_->board().GuestErrors()) ADD_FAILURE() << "guest error: " << error;
    }
    if (!allow_unclaimed_ && machine_->board().Counts().unclaimed != 0) {
      const std::vector<sim::Access> unclaimed = machine_->board().UnclaimedAccesses();
      std::string first;
      if (!unclaimed.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, ", the first a %u-byte %s 0x%llx", unclaimed.front().width,
                      unclaimed.front().write ? "write to" : "read of",
                      static_cast<unsigned long long>(unclaimed.front().address));
        first = text;
      }
      ADD_FAILURE() << machine_->board().Counts().unclaimed << " accesses no model claimed" << first;
    }
    if (!allow_peer_errors_) {
      for (unsigned fn = 0; fn < sim::Board::kMgmtFunctions; ++fn) {
        if (sim::FirmwarePeer* peer = machine_->peer(fn)) {
          for (const auto& error : peer->protocol_errors()) {
            ADD_FAILURE() << "peer on function " << fn << ": " << error;
          }
        }
      }
    }
    if (HasFailure() && !machine_->boots().empty()) PrintTail(*machine_->boots().back().uefi);
  }

  sim::MachineConfig config_;

 private:
  // The end of the latest boot's log, to show what led to a failure.
  static void PrintTail(const sim::UefiServices& uefi) {
    constexpr size_t kLines = 40;
    auto log = uefi.Log();
    size_t first = log.size() > kLines ? log.size() - kLines : 0;
    std::string text;
    for (size_t i = first; i < log.size(); ++i) {
      const auto& entry = log[i];
      std::string line = entry.text;
      while (!line.empty() && line.back() == '\n') line.pop_back();
      text += std::to_string(entry.t / sim::kMicrosecond) + " us [" + entry.channel + "] " + line + "\n";
      if (entry.repeats != 0) {
        text += std::to_string(entry.last_t / sim::kMicrosecond) + " us   ... " + std::to_string(entry.repeats) +
                " more times\n";
      }
    }
    std::fprintf(stderr, "--- last %zu log entries of the latest boot ---\n%s", log.size() - first, text.c_str());
  }

  std::unique_ptr<sim::Machine> machine_;
  bool allow_violations_ = false;
  bool allow_guest_errors_ = false;
  bool allow_unclaimed_ = false;
  bool allow_peer_errors_ = false;
  bool allow_halt_ = false;
};

#endif
