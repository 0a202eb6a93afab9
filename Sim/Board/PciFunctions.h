// SPDX-License-Identifier: BSD-2-Clause-Patent
// Configuration spaces of the chipset functions the board carries: the five
// management functions of device 22, the LPC function 0:31:0 and the P2SB
// function 0:31:1.
//
// Each model stores whole dwords and decodes register offsets by name; the
// board reaches it through the memory-mapped window and through ports
// 0xCF8/0xCFC alike, so both paths see the same registers. A function that
// does not answer reads all ones and ignores writes.
#ifndef SIM_BOARD_PCI_FUNCTIONS_H_
#define SIM_BOARD_PCI_FUNCTIONS_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "Board/BoardConfig.h"
#include "Board/Lanes.h"
#include "Clock.h"

namespace sim {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

class PciFunction {
 public:
  // The type-0 header's registers every function has, as dword offsets.
  static constexpr uint32_t kIdentification = 0x00;  // vendor identifier, device identifier
  static constexpr uint32_t kCommandStatus = 0x04;
  static constexpr uint32_t kClassRevision = 0x08;
  static constexpr uint32_t kHeader = 0x0C;
  static constexpr uint32_t kBar0Low = 0x10;
  static constexpr uint32_t kBar0High = 0x14;

  virtual ~PciFunction() = default;

  // A naturally aligned access of 1, 2 or 4 bytes at `offset` (0..0xFFF).
  uint32_t Read(uint32_t offset, unsigned width) { return ExtractLanes(ReadDword(offset & ~3u), offset, width); }
  void Write(uint32_t offset, unsigned width, uint32_t value) {
    WriteDword(offset & ~3u, PlaceLanes(value, offset, width), LaneMask(offset, width));
  }
  // Power-on register values.
  virtual void Reset() = 0;

 protected:
  // `reg` is dword-aligned; `lanes` marks the bits the access covers.
  virtual uint32_t ReadDword(uint32_t reg) = 0;
  virtual void WriteDword(uint32_t reg, uint32_t value, uint32_t lanes) = 0;
};

// A status register whose value changes at set times after power-on.
class TimedRegister {
 public:
  struct Step {
    Nanoseconds at;
    uint32_t and_mask;
    uint32_t or_mask;
  };
  void Reset(uint32_t initial, std::vector<Step> steps, Nanoseconds power_on);
  uint32_t Value(Nanoseconds now);
  void Set(uint32_t value) { value_ = value; }
  // The first time after `now` at which the value may change; UINT64_MAX
  // when it never will again. (Steps already due change nothing more until
  // a read applies them, whenever that read comes.)
  Nanoseconds NextChange(Nanoseconds now) const;

 private:
  uint32_t value_ = 0;
  std::vector<Step> steps_;  // sorted by `at`
  size_t next_ = 0;
  Nanoseconds power_on_ = 0;
};

// One function of device 22.
class MgmtFunction final : public PciFunction {
 public:
  static constexpr uint32_t kInterruptLinePin = 0x3C;
  static constexpr uint32_t kHfSts1 = 0x40;
  static constexpr uint32_t kHfSts2 = 0x48;
  static constexpr uint32_t kInterruptDelivery = 0xA0;

  static constexpr uint16_t kCommandMemory = 1u << 1;
  static constexpr uint16_t kCommandBusMaster = 1u << 2;
  static constexpr uint16_t kCommandInterruptDisable = 1u << 10;
  static constexpr uint16_t kCommandWritable = kCommandMemory | kCommandBusMaster | kCommandInterruptDisable;
  // The window is 4 KiB, so BAR bits 11:4 read 0 and bits 3:0 are the type.
  static constexpr uint32_t kBarAddressMask = 0xFFFFF000u;
  static constexpr uint32_t kBarType64 = 0x4;
  static constexpr uint64_t kWindowSize = 0x1000;
  static constexpr uint32_t kHfSts1Bit9 = 1u << 9;

  MgmtFunction(unsigned number, const MgmtFunctionConfig& config, const Clock& clock);
  void Reset() override;

  // Set by the board from the function-disable bit in the sideband.
  void set_disabled(bool disabled) { disabled_ = disabled; }
  bool Visible() const { return config_.present && !disabled_; }
  // The address the window decodes at, or nullopt while it does not decode
  // (function hidden, memory decoding off, or no address in the BAR).
  std::optional<uint64_t> WindowBase() const;

  uint32_t HfSts1() { return hfsts1_.Value(clock_.Now()); }
  uint32_t HfSts2() { return hfsts2_.Value(clock_.Now()); }
  void SetHfSts1(uint32_t value) { hfsts1_.Set(value); }
  void SetHfSts2(uint32_t value) { hfsts2_.Set(value); }
  // When either status register next changes on its own.
  Nanoseconds NextStatusChange() const {
    return std::min(hfsts1_.NextChange(clock_.Now()), hfsts2_.NextChange(clock_.Now()));
  }

 protected:
  uint32_t ReadDword(uint32_t reg) override;
  void WriteDword(uint32_t reg, uint32_t value, uint32_t lanes) override;

 private:
  const unsigned number_;
  const MgmtFunctionConfig config_;
  const Clock& clock_;
  bool disabled_ = false;
  // Software-visible registers.
  uint16_t command_ = 0;
  uint32_t bar_low_ = 0;   // address bits only
  uint32_t bar_high_ = 0;  // 64-bit BAR only
  uint8_t interrupt_line_ = 0;
  uint32_t interrupt_delivery_ = 0;
  TimedRegister hfsts1_;
  TimedRegister hfsts2_;
};

// LPC function 0:31:0: the device id that tells the chipset series, and the
// register at 0xAC.
class LpcFunction final : public PciFunction {
 public:
  static constexpr uint32_t kRegAc = 0xAC;

  LpcFunction(uint16_t device_id, uint32_t reg_ac) : device_id_(device_id), reset_reg_ac_(reg_ac) { Reset(); }
  void Reset() override { reg_ac_ = reset_reg_ac_; }
  uint32_t reg_ac() const { return reg_ac_; }

 protected:
  uint32_t ReadDword(uint32_t reg) override;
  void WriteDword(uint32_t reg, uint32_t value, uint32_t lanes) override;

 private:
  const uint16_t device_id_;
  const uint32_t reset_reg_ac_;
  uint32_t reg_ac_ = 0;
};

// P2SB function 0:31:1. While hidden it reads all ones and ignores writes,
// except to its hide byte, which is how firmware reveals it again.
class P2sbFunction final : public PciFunction {
 public:
  static constexpr uint32_t kSidebandBarLow = kBar0Low;
  static constexpr uint32_t kSidebandBarHigh = kBar0High;
  static constexpr uint32_t kHpetConfigDword = 0x60;  // HpetConfig is byte 0x60
  static constexpr uint32_t kHideDword = 0xE0;        // the hide byte is 0xE1
  static constexpr uint32_t kHideLane = 0x0000FF00u;
  static constexpr uint8_t kHpetDecodeEnable = 0x80;
  static constexpr uint8_t kHpetSelectMask = 0x03;
  static constexpr uint16_t kDeviceId = 0xA1A0;

  P2sbFunction(bool hidden, uint8_t hpet_config) : reset_hidden_(hidden), reset_hpet_config_(hpet_config) { Reset(); }
  void Reset() override;
  bool hidden() const { return hidden_; }
  uint8_t hpet_config() const { return hpet_config_; }

 protected:
  uint32_t ReadDword(uint32_t reg) override;
  void WriteDword(uint32_t reg, uint32_t value, uint32_t lanes) override;

 private:
  const bool reset_hidden_;
  const uint8_t reset_hpet_config_;
  bool hidden_ = true;
  uint8_t hpet_config_ = 0;
};

}  // namespace sim

#endif
