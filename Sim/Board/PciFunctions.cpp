// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Board/PciFunctions.h"

#include <algorithm>

namespace sim {

// Restarts the register with a new schedule. The sort is stable, so steps due at the same time
// keep the order the caller gave them, and the later one has the last word on the bits both touch.
void TimedRegister::Reset(uint32_t initial, std::vector<Step> steps, Nanoseconds power_on) {
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
  value_ = initial;
  steps_ = std::move(steps);
  next_ = 0;
  power_on_ = power_on;
}

uint32_t TimedRegister::Value(Nanoseconds now) {
  // Steps are applied lazily, on the read that first sees them due: the
  // register costs nothing until someone looks at it.
  while (next_ < steps_.size() && now - power_on_ >= steps_[next_].at) {
    // An and_mask of ~0 keeps the old bits and adds or_mask, while an and_mask of 0 replaces the
    // whole value: 0x005 with or_mask 0x200 becomes 0x205 in the first case and 0x200 in the
    // second.
    value_ = (value_ & steps_[next_].and_mask) | steps_[next_].or_mask;
    ++next_;
  }
  return value_;
}

// Skips steps that are due but not yet applied, and leaves next_ alone because only Value()
// applies steps. With power-on at 100 and steps at 10 and 20, a call at 115 returns 120 even if
// nobody has read the register yet.
Nanoseconds TimedRegister::NextChange(Nanoseconds now) const {
  for (size_t i = next_; i < steps_.size(); ++i) {
    if (now - power_on_ < steps_[i].at) return power_on_ + steps_[i].at;
  }
  return UINT64_MAX;
}

// --- Device 22 ---------------------------------------------------------------

MgmtFunction::MgmtFunction(unsigned number, const MgmtFunctionConfig& config, const Clock& clock)
    : number_(number), config_(config), clock_(clock) {
  Reset();
}

// Returns to the configured values and also lifts a disable set through set_disabled(). Both
// status schedules start again, with their times counted from this call.
void MgmtFunction::Reset() {
  disabled_ = false;
  // The configured value passes through the same mask as a guest write, so the register never
  // holds a bit the guest could not have set.
  command_ = config_.command & kCommandWritable;
  bar_low_ = config_.bar_low & kBarAddressMask;
  bar_high_ = config_.bar_64bit ? config_.bar_high : 0;
  interrupt_line_ = 0;
  interrupt_delivery_ = 0;

  std::vector<TimedRegister::Step> steps1;
  uint32_t initial1 = config_.hfsts1;
  if (config_.hfsts1_bit9_at) {
    // Bit 9 starts clear even if the configured value has it set, so that software sees it rise at
    // the configured time.
    initial1 &= ~kHfSts1Bit9;
    steps1.push_back({*config_.hfsts1_bit9_at, ~0u, kHfSts1Bit9});
  }
  // These steps replace the whole register, so one that comes after the bit 9 step must carry bit
  // 9 itself to keep it set.
  for (const StatusChange& c : config_.hfsts1_changes) steps1.push_back({c.at, 0, c.value});
  hfsts1_.Reset(initial1, std::move(steps1), clock_.Now());

  std::vector<TimedRegister::Step> steps2;
  for (const StatusChange& c : config_.hfsts2_changes) steps2.push_back({c.at, 0, c.value});
  hfsts2_.Reset(config_.hfsts2, std::move(steps2), clock_.Now());
}

std::optional<uint64_t> MgmtFunction::WindowBase() const {
  if (!Visible() || (command_ & kCommandMemory) == 0) return std::nullopt;
  uint64_t base = (static_cast<uint64_t>(bar_high_) << 32) | bar_low_;
  // Address 0 counts as a BAR that has not been programmed.
  if (base == 0) return std::nullopt;
  return base;
}

// Not const, because reading a status register may apply its due steps.
uint32_t MgmtFunction::ReadDword(uint32_t reg) {
  if (!Visible()) return kAllOnes;
  switch (reg) {
    case kIdentification: return (static_cast<uint32_t>(config_.device_id) << 16) | config_.vendor_id;
    case kCommandStatus: return command_;
    case kClassRevision: return 0x07800000;              // communication controller, other
    case kHeader: return number_ == 0 ? 0x00800000 : 0;  // function 0 announces a multi-function device
    // The type bits are added on read and never stored. Writing 0xFFFFFFFF to size the BAR
    // therefore reads back 0xFFFFF004 when it is 64-bit and 0xFFFFF000 when it is 32-bit, which
    // gives a 4 KiB window.
    case kBar0Low: return bar_low_ | (config_.bar_64bit ? kBarType64 : 0);
    case kBar0High: return bar_high_;  // stays 0 when the BAR is 32-bit: no second BAR is implemented
    case kInterruptLinePin: return 0x00000100u | interrupt_line_;  // INTA
    case kHfSts1: return HfSts1();
    case kHfSts2: return HfSts2();
    case kInterruptDelivery: return interrupt_delivery_;
    default: return 0;
  }
}

void MgmtFunction::WriteDword(uint32_t reg, uint32_t value, uint32_t lanes) {
  if (!Visible()) return;
  switch (reg) {
    case kCommandStatus:
      // Status bits (31:16) are write-one-to-clear and none is ever set here.
      command_ = static_cast<uint16_t>(MergeBits(command_, value, lanes & kCommandWritable));
      break;
    case kBar0Low: bar_low_ = MergeBits(bar_low_, value, lanes & kBarAddressMask); break;
    case kBar0High:
      if (config_.bar_64bit) bar_high_ = MergeBits(bar_high_, value, lanes);
      break;
    case kInterruptLinePin:
      // Only byte 0x3C is writable. A byte write to 0x3D has lanes 0xFF00, which the mask reduces
      // to 0, so the pin field stays as it is.
      interrupt_line_ = static_cast<uint8_t>(MergeBits(interrupt_line_, value, lanes & 0xFF));
      break;
    case kInterruptDelivery: interrupt_delivery_ = MergeBits(interrupt_delivery_, value, lanes); break;
    default: break;  // identification, class, HfSts1/2 and reserved space are read-only
  }
}

// --- LPC 0:31:0 --------------------------------------------------------------

uint32_t LpcFunction::ReadDword(uint32_t reg) {
  switch (reg) {
    case kIdentification: return (static_cast<uint32_t>(device_id_) << 16) | 0x8086;
    case kCommandStatus: return 0x02000007;
    case kClassRevision: return 0x06010000;  // ISA bridge
    case kHeader: return 0x00800000;
    case kRegAc: return reg_ac_;
    default: return 0;
  }
}

void LpcFunction::WriteDword(uint32_t reg, uint32_t value, uint32_t lanes) {
  if (reg == kRegAc) reg_ac_ = MergeBits(reg_ac_, value, lanes);
}

// --- P2SB 0:31:1 -------------------------------------------------------------

void P2sbFunction::Reset() {
  hidden_ = reset_hidden_;
  hpet_config_ = reset_hpet_config_ & (kHpetDecodeEnable | kHpetSelectMask);
}

uint32_t P2sbFunction::ReadDword(uint32_t reg) {
  if (hidden_) return kAllOnes;
  switch (reg) {
    case kIdentification: return (static_cast<uint32_t>(kDeviceId) << 16) | 0x8086;
    case kCommandStatus: return 0x00000006;
    case kClassRevision: return 0x05800000;
    case kSidebandBarLow: return 0xFD000004;  // the fixed sideband window, 64-bit memory BAR
    case kSidebandBarHigh: return 0;
    case kHpetConfigDword: return hpet_config_;
    case kHideDword: return 0;  // the hide byte reads 0x00 whenever a read gets this far
    default: return 0;
  }
}

void P2sbFunction::WriteDword(uint32_t reg, uint32_t value, uint32_t lanes) {
  // A byte write of 0x01 to 0xE1 arrives as value 0x100 with lanes 0xFF00 and hides the function;
  // writing 0x00 there reveals it. A byte write to 0xE0 misses the lane and changes nothing.
  if (reg == kHideDword) {
    // Honoured while hidden: this write is the only way back to visible.
    if (lanes & kHideLane) hidden_ = (value & 0x100) != 0;
    return;
  }
  if (hidden_) return;
  if (reg == kHpetConfigDword) {
    // Bits outside the enable and select fields are dropped: writing 0xFF stores 0x83.
    hpet_config_ = static_cast<uint8_t>(MergeBits(hpet_config_, value, lanes & (kHpetDecodeEnable | kHpetSelectMask)));
  }
}

}  // namespace sim
