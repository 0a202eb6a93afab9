// SPDX-License-Identifier: BSD-2-Clause-Patent
// The MMIO register window of one device-22 message function, as the board
// sees it: the board decodes the window (BAR programmed, memory decoding on,
// function not hidden) and hands every access inside it to this model.
//
// The board's default model is plain storage; the firmware peer replaces it
// with the active firmware side of the two circular buffers.
#ifndef SIM_BOARD_ZULE_WINDOW_H_
#define SIM_BOARD_ZULE_WINDOW_H_

#include <cstdint>
#include <optional>

namespace sim {

class ZuleWindowModel {
 public:
  // Register offsets inside the window, the same for every message function.
  static constexpr uint32_t kHostWriteWindow = 0x000;
  static constexpr uint32_t kHostControl = 0x004;
  static constexpr uint32_t kOrvoReadWindow = 0x008;
  static constexpr uint32_t kOrvoControl = 0x00C;
  static constexpr uint32_t kD0i3Control = 0x800;

  // Control-register bits, the same in both control registers.
  // HostControl: set by the firmware when it puts words into the firmware
  // buffer (its interrupt to the host); the host clears it by writing 1.
  static constexpr uint8_t kInterruptStatusBit = 1u << 1;
  static constexpr uint8_t kSignalBit = 1u << 2;  // HostControl: doorbell to the firmware
  static constexpr uint8_t kReadyBit = 1u << 3;   // H_RDY / ORVO_RDY
  static constexpr uint8_t kResetBit = 1u << 4;   // host reset request / firmware reset

  virtual ~ZuleWindowModel() = default;
  // offset is relative to the window base (0x0, 0x4, 0x8, 0xC, 0x800, ...);
  // width is 1, 2 or 4 bytes. Sub-dword accesses address bytes inside the
  // dword at offset & ~3.
  virtual uint32_t Read(uint32_t offset, unsigned width) = 0;
  virtual void Write(uint32_t offset, unsigned width, uint32_t value) = 0;
  // Power-on state (a cold reset of the board).
  virtual void PowerOnReset() = 0;
  // Short name for the access log ("zule1-window", "peer:zule1", ...).
  virtual const char* Name() const = 0;
  // The dword a register holds now, without the side effects of a read (a
  // read window gives nothing: reading it takes a word out). For a record
  // of the board's state.
  virtual std::optional<uint32_t> Peek(uint32_t offset) const { return std::nullopt; }
};

}  // namespace sim

#endif
