// SPDX-License-Identifier: BSD-2-Clause-Patent
// The ACPI power-management timer at port 0x1808: a 24-bit up-counter at
// 3.579545 MHz from power-on, wrapping to 0 after 0xFFFFFF.
#ifndef SIM_BOARD_PM_TIMER_H_
#define SIM_BOARD_PM_TIMER_H_

#include <cstdint>

#include "Board/GuestErrors.h"
#include "Clock.h"

namespace sim {

constexpr uint64_t kPmTimerHz = 3'579'545;

// Timer ticks in `elapsed` virtual time, rounded down. Whole seconds and the
// remainder are scaled apart so that the product never overflows 64 bits.
constexpr uint64_t PmTimerTicks(Nanoseconds elapsed) {
  return elapsed / kSecond * kPmTimerHz + elapsed % kSecond * kPmTimerHz / kSecond;
}
static_assert(PmTimerTicks(kSecond) == kPmTimerHz);
static_assert(PmTimerTicks(kMillisecond) == 3579);
static_assert(PmTimerTicks(100'000 * kSecond + 1) == 100'000 * kPmTimerHz);

class PmTimerModel {
 public:
  static constexpr uint16_t kPort = 0x1808;
  static constexpr uint32_t kCounterMask = 0x00FFFFFF;

  PmTimerModel(const Clock& clock, GuestErrorSink& errors) : clock_(clock), errors_(errors) { Reset(); }
  void Reset() { power_on_ = clock_.Now(); }
  // A stopped timer keeps reading the value it had when it stopped (a board
  // whose ACPI timer block is not clocked, or not where software looks).
  void set_running(bool running) {
    frozen_ = Read();
    running_ = running;
  }
  bool running() const { return running_; }
  // Bits 31:24 read 0: the counter is 24 bits wide.
  uint32_t Read() const {
    if (!running_) return frozen_;
    return static_cast<uint32_t>(PmTimerTicks(clock_.Now() - power_on_)) & kCounterMask;
  }
  // The counter is read-only: a write changes nothing and is a guest error.
  void Write(uint32_t value) {
    errors_.GuestError("write of 0x%x to the read-only PM timer at port 0x%04x", value, kPort);
  }

 private:
  const Clock& clock_;
  GuestErrorSink& errors_;
  Nanoseconds power_on_ = 0;
  bool running_ = true;
  uint32_t frozen_ = 0;
};

}  // namespace sim

#endif
