// SPDX-License-Identifier: BSD-2-Clause-Patent
// The transports on the simulated board: ZULE-1, -2 and -3 with their BARs
// already programmed, so that the protocol operations can be called directly
// inside one boot, without the start-up sequence in front of them.
//
// The three functions carry the BAR layouts a board may have: ZULE-1 a
// 64-bit BAR below 4 GiB, ZULE-2 a 64-bit BAR above it, ZULE-3 a 32-bit BAR.
#ifndef TESTS_BOARD_TRANSPORT_FIXTURE_H_
#define TESTS_BOARD_TRANSPORT_FIXTURE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "Board/Sideband.h"
#include "BoardFixture.h"
#include "Kit/ServiceTables.h"
#include "ZuleDxe/ImageEntry.h"

class TransportTest : public BoardTest {
 protected:
  // Window addresses as the board sees them, written out here.
  static constexpr uint64_t kZule1Window = 0xFEDB0000;
  static constexpr uint64_t kZule2Window = 0x1FEDC0000;
  static constexpr uint64_t kZule3Window = 0xFEDD0000;
  static constexpr uint32_t kHostWriteWindow = 0x0;
  static constexpr uint32_t kHostControl = 0x4;
  static constexpr uint32_t kOrvoReadWindow = 0x8;
  static constexpr uint32_t kOrvoControl = 0xC;
  static constexpr uint8_t kEcho = 0x7E;  // the peer's echo client
  static constexpr uint64_t kDebugError = 0x80000000;
  static constexpr uint64_t kDebugInfo = 0x40;

  TransportTest() {
    auto& functions = config_.board.functions;
    functions[0].bar_64bit = true;
    functions[0].bar_low = 0xFEDB0000;
    functions[1].bar_64bit = true;
    functions[1].bar_low = 0xFEDC0000;
    functions[1].bar_high = 0x1;
    functions[4].bar_64bit = false;
    functions[4].bar_low = 0xFEDD0000;
  }

  static uint64_t WindowOf(unsigned fn) { return fn == 0 ? kZule1Window : fn == 1 ? kZule2Window : kZule3Window; }

  // Starts a boot in which the driver's library state is set up as the entry
  // would have it, then runs `body`. Later calls in the same boot use In().
  void Boot(const std::function<void()>& body = [] {}) {
    RunInImage([&] {
      RunLibraryConstructors(Uefi().ImageHandle(), Uefi().SystemTable());
      body();
    });
  }
  // Runs `body` in the current boot; a boot is started first when none runs.
  void In(const std::function<void()>& body) {
    if (Machine().boots().empty()) {
      Boot(body);
    } else {
      ASSERT_TRUE(Call(body)) << "the call ended the boot";
    }
  }

  sim::Nanoseconds Now() { return Machine().clock().Now(); }

  // Makes function `fn` disappear as another driver hiding it would.
  void Hide(unsigned fn) {
    Board().SidebandWrite(sim::SidebandModel::kFunctionDisablePid, sim::FunctionDisableOffset(Board().Series(), fn),
                          sim::SidebandModel::kFunctionDisableBit);
  }
  // Runs `action` at the first moment (checked every microsecond of virtual
  // time) at which `condition` holds.
  void When(std::function<bool()> condition, std::function<void()> action) {
    auto check = std::make_shared<std::function<void()>>();
    *check = [this, condition, action, weak = std::weak_ptr<std::function<void()>>(check)] {
      if (condition()) {
        action();
      } else if (auto self = weak.lock()) {
        Board().ScheduleForBoot(Now() + sim::kMicrosecond, *self);
      }
    };
    pending_checks_.push_back(check);
    Board().ScheduleForBoot(Now() + sim::kMicrosecond, *check);
  }

  // Hides function `fn` right after the first access for which `after` holds,
  // before the driver's next access: another agent acting between two steps
  // of one call. Once only.
  void HideAfter(unsigned fn, std::function<bool(const sim::Access&)> after) {
    hide_trigger_ = std::make_unique<HideTrigger>(*this, fn, std::move(after));
    Board().set_access_observer(hide_trigger_.get());
  }
  // For HideAfter: an access to function `fn`'s configuration register `offset`.
  static std::function<bool(const sim::Access&)> ConfigAccess(unsigned fn, uint32_t offset, bool write) {
    return [=](const sim::Access& access) {
      return access.unit == sim::Unit::kConfig && access.device_number == 22 && access.function == fn &&
             access.offset == offset && access.write == write;
    };
  }

  // Accesses logged inside function `fn`'s register window.
  std::vector<sim::Access> WindowAccesses(unsigned fn) {
    std::vector<sim::Access> out;
    const uint64_t base = WindowOf(fn);
    for (const auto& access : Board().AccessLog()) {
      if (access.space == sim::Space::kMemory && access.address >= base && access.address < base + 0x1000) {
        out.push_back(access);
      }
    }
    return out;
  }
  // The words stored into `fn`'s HostWriteWindow, in order.
  std::vector<uint32_t> WordsWritten(unsigned fn) {
    std::vector<uint32_t> out;
    for (const auto& access : WindowAccesses(fn)) {
      if (access.write && access.address == WindowOf(fn) + kHostWriteWindow) out.push_back(access.value);
    }
    return out;
  }
  // Any memory access below 1 MiB: what a window computed from zero reaches.
  std::vector<sim::Access> LowAccesses() {
    std::vector<sim::Access> out;
    for (const auto& access : Board().AccessLog()) {
      if (access.space == sim::Space::kMemory && access.address < 0x100000) out.push_back(access);
    }
    return out;
  }

  std::vector<std::string> DebugLinesAt(uint64_t level) {
    std::vector<std::string> out;
    for (const auto& print : Uefi().DebugPrints()) {
      if (print.level == level) out.push_back(print.text);
    }
    return out;
  }

  static std::vector<uint8_t> Pattern(size_t length, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
  }
  // A word buffer holding `bytes`, `room` bytes large, the rest filled with 0xEE.
  static std::vector<UINT32> WordBuffer(const std::vector<uint8_t>& bytes, size_t room) {
    std::vector<UINT32> words((std::max(room, bytes.size()) + 3) / 4 + 1, 0xEEEEEEEE);
    if (!bytes.empty()) std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
  }
  // A receive buffer of exactly `words` words followed by guard words, so
  // that a store even one word past the end shows.
  static constexpr UINT32 kGuard = 0xA5A5A5A5;
  static constexpr size_t kGuardWords = 2;
  static std::vector<UINT32> GuardedBuffer(size_t words) { return std::vector<UINT32>(words + kGuardWords, kGuard); }
  // The guard words of a GuardedBuffer(words) that were overwritten.
  static size_t GuardsOverwritten(const std::vector<UINT32>& buffer, size_t words) {
    return static_cast<size_t>(std::count_if(buffer.begin() + static_cast<std::ptrdiff_t>(words), buffer.end(),
                                             [](UINT32 word) { return word != kGuard; }));
  }
  static std::vector<uint8_t> Bytes(const UINT32* words, size_t length) {
    std::vector<uint8_t> out(length);
    std::memcpy(out.data(), words, length);
    return out;
  }

 private:
  class HideTrigger final : public sim::AccessObserver {
   public:
    HideTrigger(TransportTest& test, unsigned fn, std::function<bool(const sim::Access&)> after)
        : test_(test), fn_(fn), after_(std::move(after)) {}
    void OnAccess(const sim::Access& access) override {
      if (!after_(access)) return;
      // Not inside the access being reported: the hide lands with the
      // clock's next step, which comes before the driver's next access.
      test_.Board().ScheduleForBoot(access.t, [&test = test_, fn = fn_] { test.Hide(fn); });
      test_.Board().set_access_observer(nullptr);
    }

   private:
    TransportTest& test_;
    unsigned fn_;
    std::function<bool(const sim::Access&)> after_;
  };

  std::vector<std::shared_ptr<std::function<void()>>> pending_checks_;
  std::unique_ptr<HideTrigger> hide_trigger_;
};

#endif
