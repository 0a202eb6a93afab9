// SPDX-License-Identifier: BSD-2-Clause-Patent
// How a simulated service ends a boot: ResetSystem, a halting assertion and a
// call the platform forbids all throw BootEnded, which unwinds through the
// driver's frames (they hold nothing to destroy and carry unwind tables) back
// to the harness. Nothing after the reset runs, as on a real board.
#ifndef SIM_UEFI_BOOT_ENDED_H_
#define SIM_UEFI_BOOT_ENDED_H_

#include <exception>
#include <string>
#include <utility>

namespace sim {

class BootEnded : public std::exception {
 public:
  enum class Reason { kReset, kHalt, kViolation };

  BootEnded(Reason reason, std::string text) : reason_(reason), text_(std::move(text)) {}

  Reason reason() const { return reason_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Reason reason_;
  std::string text_;
};

}  // namespace sim

#endif
