// SPDX-License-Identifier: BSD-2-Clause-Patent
// The board's own model of a device-22 function's MMIO window, used until
// something active (the firmware peer) is plugged in: plain storage of the
// four buffer registers and D0i3Control, with no firmware behind them.
#ifndef SIM_BOARD_STORAGE_WINDOW_H_
#define SIM_BOARD_STORAGE_WINDOW_H_

#include <cstdint>
#include <string>

#include "Board/ZuleWindow.h"

namespace sim {

class StorageWindow final : public ZuleWindowModel {
 public:
  explicit StorageWindow(std::string name) : name_(std::move(name)) { PowerOnReset(); }

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  void PowerOnReset() override;
  const char* Name() const override { return name_.c_str(); }
  std::optional<uint32_t> Peek(uint32_t offset) const override { return Register(offset); }

  // The stored dword at a register offset, without an access.
  uint32_t Register(uint32_t offset) const;

 private:
  uint32_t* Slot(uint32_t reg);

  const std::string name_;
  uint32_t host_write_window_ = 0;
  uint32_t host_control_ = 0;
  uint32_t orvo_read_window_ = 0;
  uint32_t orvo_control_ = 0;
  uint32_t d0i3_control_ = 0;
};

}  // namespace sim

#endif
