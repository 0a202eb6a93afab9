// SPDX-License-Identifier: BSD-2-Clause-Patent
// Where a device model reports a hardware rule the guest broke (an access
// width its registers do not take, a write to a read-only register): one
// readable line each, collected by the board. Each model states and checks
// its own rules; the board only decodes and forwards.
#ifndef SIM_BOARD_GUEST_ERRORS_H_
#define SIM_BOARD_GUEST_ERRORS_H_

namespace sim {

class GuestErrorSink {
 public:
  virtual void GuestError(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;

 protected:
  ~GuestErrorSink() = default;
};

}  // namespace sim

#endif
