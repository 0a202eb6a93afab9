// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Board/Board.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "Board/StorageWindow.h"

namespace sim {
namespace {

// Routes the memory and port accesses of simulated software to device models, charging each one
// simulated time on a shared clock. A memory address is decoded against cached ranges, the clock
// advances, the chosen model answers, and the access is recorded with where it landed. Port cycles
// run much the same way, and the address latched at one port steers the data port to the functions
// that ECAM cycles also reach. A change to the HPET range, a window base or a function-disable bit
// has to be followed by RefreshDecode(), since Decode() sees only the cache. Back doors reach the
// same state without charging time.
constexpr const char* kUnclaimed = "unclaimed";
constexpr const char* kDefaultWindowNames[Board::kMgmtFunctions] = {"zule1-window", "zule2-window", "mgmt2-window",
                                                                    "mgmt3-window", "zule3-window"};

}  // namespace

Board::Board(BoardConfig config)
    : config_(std::move(config)),
      series_(SeriesOfLpcDevice(config_.lpc_device_id)),
      lpc_(config_.lpc_device_id, config_.lpc_reg_ac),
      p2sb_(config_.p2sb_hidden, config_.hpet_config),
      sideband_(config_.sideband_values, *this),
      hpet_(clock_, *this),
      pm_timer_(clock_, *this) {
  fast_forward_.set_enabled(config_.cost.fast_forward);
  if (config_.cost.fast_forward_share > 0) fast_forward_.set_share(config_.cost.fast_forward_share);
  for (unsigned fn = 0; fn < kMgmtFunctions; ++fn) {
    mgmt_[fn] = std::make_unique<MgmtFunction>(fn, config_.functions[fn], clock_);
    SetWindowModel(fn, nullptr);
  }
  PowerOnReset();
}

Board::~Board() = default;

// Returns the board to its configured state without rewinding the clock; power_on_time_ keeps the
// current time. Boot events are cancelled first, so nothing scheduled for the previous boot fires
// into the new one. Access counts, guest errors and the interrupt-flag history are not cleared
// here.
void Board::PowerOnReset() {
  power_on_time_ = clock_.Now();
  for (Clock::EventId id : boot_events_) clock_.Cancel(id);
  boot_events_.clear();

  for (auto& fn : mgmt_) fn->Reset();
  lpc_.Reset();
  p2sb_.Reset();
  sideband_.Reset();
  hpet_.Reset();
  pm_timer_.Reset();
  pm_timer_.set_running(config_.pm_timer_running);
  config_address_ = 0;
  orvo_event_status_ = config_.orvo_event_status;
  orvo_event_enable_ = config_.orvo_event_enable;
  interrupts_enabled_ = true;
  for (Window& w : windows_) w.model->PowerOnReset();
  // Comes after the resets above, because the decode cache is rebuilt from the P2SB, sideband and
  // function state they have just restored.
  RefreshDecode();
  fast_forward_.Break();
}

Clock::EventId Board::ScheduleForBoot(Nanoseconds when, std::function<void()> action) {
  // The id exists only once scheduled, so the event finds it through a slot.
  auto slot = std::make_shared<Clock::EventId>(0);
  Clock::EventId id = clock_.ScheduleAt(when, [this, slot, action = std::move(action)] {
    // Erased before the action runs, since the action may itself call PowerOnReset(), which must
    // not then try to cancel an event that is already firing.
    boot_events_.erase(*slot);
    action();
  });
  *slot = id;
  boot_events_.insert(id);
  return id;
}

// A null model selects the default StorageWindow, so a window is never left without one. fn
// indexes the arrays directly and has to be below kMgmtFunctions. The name is read before the
// move, which empties the pointer.
void Board::SetWindowModel(unsigned fn, std::unique_ptr<ZuleWindowModel> model) {
  if (!model) model = std::make_unique<StorageWindow>(kDefaultWindowNames[fn]);
  windows_[fn].name = Intern(model->Name());
  windows_[fn].model = std::move(model);
}

// Access records name their model by pointer, and records outlive the board
// that made them (a report is printed after its machine is gone), so the names
// live in one pool for the whole process. There are only a handful of them.
const char* Board::Intern(const char* name) {
  static std::set<std::string> pool;
  // A std::set never relocates its elements when others are inserted, so the returned pointer
  // stays valid, and equal names yield the same pointer.
  return pool.emplace(name).first->c_str();
}

std::optional<uint64_t> Board::HpetBase() const {
  if (!hpet_decoded_) return std::nullopt;
  return hpet_base_;
}

void Board::RefreshDecode() {
  RefreshHpetDecode();
  for (unsigned fn = 0; fn < kMgmtFunctions; ++fn) {
    const uint32_t disable = sideband_.Register(SidebandModel::kFunctionDisablePid, FunctionDisableOffset(series_, fn));
    mgmt_[fn]->set_disabled((disable & SidebandModel::kFunctionDisableBit) != 0);
  }
  RefreshWindows();
}

void Board::RefreshHpetDecode() {
  const uint8_t hpet_config = p2sb_.hpet_config();
  hpet_decoded_ = (hpet_config & P2sbFunction::kHpetDecodeEnable) != 0;
  hpet_base_ = HpetModel::kBlockBase + HpetModel::kBlockStride * (hpet_config & P2sbFunction::kHpetSelectMask);
}

void Board::RefreshWindows() {
  active_window_count_ = 0;
  for (unsigned fn = 0; fn < kMgmtFunctions; ++fn) {
    if (auto base = mgmt_[fn]->WindowBase()) active_windows_[active_window_count_++] = {*base, fn};
  }
}

// --- Decoding ------------------------------------------------------------------

Board::Decoded Board::Decode(uint64_t address) const {
  // Fixed chipset ranges first: a BAR programmed over them does not win.
  if (hpet_decoded_ && address - hpet_base_ < HpetModel::kBlockSize) {
    return {Target::kHpet, address - hpet_base_, 0};
  }
  // The subtraction is unsigned, so one comparison checks both ends of the range: an address 4
  // below the base wraps to 2^64 - 4, which is far above the size and fails the test.
  if (address - kEcamBase < kEcamSize) return {Target::kEcam, address - kEcamBase, 0};
  if (address - SidebandModel::kBase < SidebandModel::kSize) {
    return {Target::kSideband, address - SidebandModel::kBase, 0};
  }
  for (unsigned i = 0; i < active_window_count_; ++i) {
    const ActiveWindow& w = active_windows_[i];
    if (address - w.base < MgmtFunction::kWindowSize) return {Target::kWindow, address - w.base, w.fn};
  }
  return {Target::kNone, address, 0};
}

const char* Board::DeviceName(const Decoded& d) const {
  switch (d.target) {
    case Target::kHpet: return "hpet";
    case Target::kEcam: return "ecam";
    case Target::kSideband: return "sideband";
    case Target::kWindow: return windows_[d.fn].name;
    case Target::kNone: break;
  }
  return kUnclaimed;
}

// Only bus 0 is populated. A null result means that no function answers there: ConfigReadAt() then
// returns WidthMask(width) and ConfigWriteAt() drops the value.
PciFunction* Board::FunctionAt(unsigned bus, unsigned dev, unsigned fn) {
  if (bus != 0) return nullptr;
  if (dev == kMgmtDevice && fn < kMgmtFunctions) return mgmt_[fn].get();
  if (dev == kChipsetDevice && fn == 0) return &lpc_;
  if (dev == kChipsetDevice && fn == 1) return &p2sb_;
  return nullptr;
}

uint32_t Board::ConfigReadAt(unsigned bus, unsigned dev, unsigned fn, uint32_t reg, unsigned width) {
  PciFunction* function = FunctionAt(bus, dev, fn);
  return function ? function->Read(reg, width) : WidthMask(width);
}

void Board::ConfigWriteAt(unsigned bus, unsigned dev, unsigned fn, uint32_t reg, unsigned width, uint32_t value) {
  PciFunction* function = FunctionAt(bus, dev, fn);
  if (!function) return;
  function->Write(reg, width, value);
  // BARs, command registers and HpetConfig decide what the bus decodes; the
  // driver hides and unhides the P2SB around every HPET lookup, so a P2SB
  // write refreshes only the HPET range, a management function's only the
  // windows (hiding comes from the sideband, not from configuration space).
  if (function == &p2sb_) {
    RefreshHpetDecode();
  } else if (dev == kMgmtDevice) {
    RefreshWindows();
  } else {
    RefreshDecode();
  }
}

uint32_t Board::ConfigDataRead() {
  const Cf8Address a{config_address_};
  return ConfigReadAt(a.bus(), a.device(), a.function(), a.reg(), 4);
}

void Board::ConfigDataWrite(uint32_t value) {
  const Cf8Address a{config_address_};
  ConfigWriteAt(a.bus(), a.device(), a.function(), a.reg(), 4, value);
}

Access Board::Landing(const Decoded& d) const {
  Access a{};
  switch (d.target) {
    case Target::kHpet:
      a.unit = Unit::kHpet;
      a.offset = static_cast<uint32_t>(d.offset);
      break;
    case Target::kEcam: {
      const EcamOffset e{d.offset};
      a.unit = Unit::kConfig;
      a.bus = static_cast<uint8_t>(e.bus());
      a.device_number = static_cast<uint8_t>(e.device());
      a.function = static_cast<uint8_t>(e.function());
      a.offset = e.reg();
      break;
    }
    case Target::kSideband:
      a.unit = Unit::kSideband;
      a.device_number = static_cast<uint8_t>(d.offset >> 16);
      a.offset = static_cast<uint32_t>(d.offset & 0xFFFF);
      break;
    case Target::kWindow:
      a.unit = Unit::kWindow;
      a.function = static_cast<uint8_t>(d.fn);
      a.offset = static_cast<uint32_t>(d.offset);
      break;
    case Target::kNone: break;
  }
  return a;
}

Access Board::ConfigDataLanding() const {
  Access a = ConfigLanding(Cf8Address{config_address_});
  a.through_ports = true;
  return a;
}

Access Board::PortLanding(uint16_t port) const {
  Access a{};
  switch (port) {
    case kConfigAddressPort: a.unit = Unit::kConfigAddress; break;
    case kConfigDataPort: return ConfigDataLanding();
    case PmTimerModel::kPort: a.unit = Unit::kPmTimer; break;
    case kOrvoEventStatusPort: a.unit = Unit::kEventStatus; break;
    case kOrvoEventEnablePort: a.unit = Unit::kEventEnable; break;
    default: break;
  }
  return a;
}

// --- The hardware seam ------------------------------------------------------------

Nanoseconds Board::NextModelChange() const {
  Nanoseconds next = clock_.NextEventTime();
  for (const auto& fn : mgmt_) next = std::min(next, fn->NextStatusChange());
  return next;
}

void Board::AdvanceTimerRead(uint64_t timer, Nanoseconds cost, bool running) {
  // A stopped timer bounds no wait: a loop on it ends on its count, which
  // landing reads later would only stretch.
  if (!fast_forward_.enabled()) {
    // An exact run pays for no pass bookkeeping on its polls.
    clock_.Advance(cost);
    return;
  }
  const Nanoseconds now = clock_.Now();
  clock_.Advance(cost + fast_forward_.Stretch(timer, now, cost, [&] { return running ? NextModelChange() : now; }));
}

void Board::NoteAccess(bool io, bool write, unsigned width, uint64_t address, uint32_t value) {
  if (fast_forward_.enabled()) {
    fast_forward_.Note(FastForward::Key(io, write, width, address), value);
  }
}

UINT32 Board::MmioRead(UINT64 address, unsigned width) {
  const Decoded d = Decode(address);
  const Nanoseconds cost = d.target == Target::kHpet   ? config_.cost.hpet_read
                           : d.target == Target::kEcam ? config_.cost.config_mmio
                                                       : config_.cost.mmio;
  const bool timer = d.target == Target::kHpet && HpetModel::IsCounter(static_cast<uint32_t>(d.offset));
  if (timer) {
    AdvanceTimerRead(FastForward::Key(false, false, width, address), cost, hpet_decoded_ && hpet_.enabled());
  } else {
    clock_.Advance(cost);
  }
  ++counts_.mmio_reads;
  uint32_t value = WidthMask(width);
  if (!NaturallyAligned(address, width)) [[unlikely]] {
    GuestError("%u-byte read at 0x%llx (%s) is not naturally aligned", width, static_cast<unsigned long long>(address),
               DeviceName(d));
    if (d.target == Target::kNone) RecordUnclaimed(Space::kMemory, width, address, value, false);
    Record(Space::kMemory, width, address, value, false, DeviceName(d), [&] { return Landing(d); });
    return value;
  }
  switch (d.target) {
    case Target::kHpet: value = hpet_.Read(static_cast<uint32_t>(d.offset), width); break;
    case Target::kEcam: {
      const EcamOffset e{d.offset};
      value = ConfigReadAt(e.bus(), e.device(), e.function(), e.reg(), width);
      break;
    }
    case Target::kSideband: value = sideband_.Read(static_cast<uint32_t>(d.offset), width); break;
    case Target::kWindow: value = windows_[d.fn].model->Read(static_cast<uint32_t>(d.offset), width); break;
    case Target::kNone: RecordUnclaimed(Space::kMemory, width, address, value, false); break;
  }
  Record(Space::kMemory, width, address, value, false, DeviceName(d), [&] { return Landing(d); });
  if (!timer) NoteAccess(false, false, width, address, value);
  return value;
}

void Board::MmioWrite(UINT64 address, unsigned width, UINT32 value) {
  const Decoded d = Decode(address);
  clock_.Advance(d.target == Target::kEcam ? config_.cost.config_mmio : config_.cost.mmio);
  ++counts_.mmio_writes;
  NoteAccess(false, true, width, address, value);
  if (d.target == Target::kNone) RecordUnclaimed(Space::kMemory, width, address, value, true);
  // Recorded once the write has taken effect, as for ports: whoever watches
  // sees the models after it.
  auto record = [&] { Record(Space::kMemory, width, address, value, true, DeviceName(d), [&] { return Landing(d); }); };
  if (!NaturallyAligned(address, width)) {
    GuestError("%u-byte write of 0x%x at 0x%llx (%s) is not naturally aligned; dropped", width, value,
               static_cast<unsigned long long>(address), DeviceName(d));
    record();
    return;
  }
  switch (d.target) {
    case Target::kHpet: hpet_.Write(static_cast<uint32_t>(d.offset), width, value); break;
    case Target::kEcam: {
      const EcamOffset e{d.offset};
      ConfigWriteAt(e.bus(), e.device(), e.function(), e.reg(), width, value);
      break;
    }
    case Target::kSideband:
      sideband_.Write(static_cast<uint32_t>(d.offset), width, value);
      RefreshDecode();  // a function-disable bit may have changed
      break;
    case Target::kWindow: windows_[d.fn].model->Write(static_cast<uint32_t>(d.offset), width, value); break;
    case Target::kNone: break;
  }
  record();
}

UINT32 Board::PortRead32(UINT16 port) {
  const bool timer = port == PmTimerModel::kPort;
  if (timer) {
    AdvanceTimerRead(FastForward::Key(true, false, 4, port), config_.cost.port_io, pm_timer_.running());
  } else {
    clock_.Advance(config_.cost.port_io);
  }
  ++counts_.io_reads;
  uint32_t value = kAllOnes;
  const char* device = kUnclaimed;
  if (port & 3) {
    // A dword cycle across two decoders: nothing here claims it.
    GuestError("32-bit port read at 0x%04x is not dword-aligned", port);
  } else {
    switch (port) {
      case kConfigAddressPort:
        value = config_address_;
        device = "pci-cf8";
        break;
      case kConfigDataPort:
        // With the enable bit clear the cycle is a plain I/O read of 0xCFC.
        if (config_address_ & kConfigEnable) {
          value = ConfigDataRead();
          device = "pci-cfc";
        }
        break;
      case PmTimerModel::kPort:
        value = pm_timer_.Read();
        device = "pm-timer";
        break;
      case kOrvoEventStatusPort:
        value = orvo_event_status_;
        device = "orvo-event-status";
        break;
      case kOrvoEventEnablePort:
        value = orvo_event_enable_;
        device = "orvo-event-enable";
        break;
      default: break;
    }
  }
  // Compares pointers, not text: device still holds kUnclaimed unless a case above replaced it. A
  // misaligned port and a data-port read with the enable bit clear therefore both count as
  // unclaimed.
  if (device == kUnclaimed) RecordUnclaimed(Space::kIo, 4, port, value, false);
  Record(Space::kIo, 4, port, value, false, device,
         [&] { return device == kUnclaimed ? Access{} : PortLanding(port); });
  if (!timer) NoteAccess(true, false, 4, port, value);
  return value;
}

void Board::PortWrite32(UINT16 port, UINT32 value) {
  clock_.Advance(config_.cost.port_io);
  ++counts_.io_writes;
  NoteAccess(true, true, 4, port, value);
  const char* device = kUnclaimed;
  if (port & 3) {
    GuestError("32-bit port write of 0x%x at 0x%04x is not dword-aligned", value, port);
  } else {
    switch (port) {
      case kConfigAddressPort:
        config_address_ = value & kConfigAddressMask;
        device = "pci-cf8";
        break;
      case kConfigDataPort:
        if (config_address_ & kConfigEnable) {
          device = "pci-cfc";
          // Leaves config_address_ unchanged, so the PortLanding() call below still names the
          // register that was written.
          ConfigDataWrite(value);
        }
        break;
      case PmTimerModel::kPort:
        device = "pm-timer";
        pm_timer_.Write(value);
        break;
      case kOrvoEventStatusPort:
        // Status bits clear where written 1; a 0 leaves a pending event alone.
        orvo_event_status_ &= ~value;
        device = "orvo-event-status";
        break;
      case kOrvoEventEnablePort:
        orvo_event_enable_ = value;
        device = "orvo-event-enable";
        break;
      default: break;
    }
  }
  if (device == kUnclaimed) RecordUnclaimed(Space::kIo, 4, port, value, true);
  Record(Space::kIo, 4, port, value, true, device, [&] { return device == kUnclaimed ? Access{} : PortLanding(port); });
}

void Board::SetInterruptsEnabled(bool enabled) {
  interrupts_enabled_ = enabled;
  // The flag is state a wait loop may toggle on every pass, like a register.
  NoteAccess(false, true, 0, 0, enabled);
  flag_changes_.Push({clock_.Now(), enabled});
}

// --- Back doors ----------------------------------------------------------------------

uint32_t Board::ConfigRead(unsigned bus, unsigned dev, unsigned fn, uint32_t offset, unsigned width) {
  // A function has 4 KiB of configuration space, so the last valid dword is at 0xFFC. Bad
  // arguments return WidthMask(width) without raising the guest error that a misaligned bus access
  // would.
  if (offset >= 0x1000 || !NaturallyAligned(offset, width)) return WidthMask(width);
  return ConfigReadAt(bus, dev, fn, offset, width);
}

void Board::ConfigWrite(unsigned bus, unsigned dev, unsigned fn, uint32_t offset, unsigned width, uint32_t value) {
  if (offset >= 0x1000 || !NaturallyAligned(offset, width)) return;
  ConfigWriteAt(bus, dev, fn, offset, width, value);
}

// The function-disable bits live in these registers, so the decode cache has to be rebuilt after a
// store here too.
void Board::SidebandWrite(uint8_t pid, uint16_t offset, uint32_t value) {
  sideband_.SetRegister(pid, offset, value);
  RefreshDecode();
}

// Gives the values PortRead32() would, but charges no time and makes no record. A misaligned port
// needs no check of its own, as it matches no case and gets all ones.
uint32_t Board::PortValue(uint16_t port) {
  switch (port) {
    case kConfigAddressPort: return config_address_;
    case kConfigDataPort: return (config_address_ & kConfigEnable) ? ConfigDataRead() : kAllOnes;
    case PmTimerModel::kPort: return pm_timer_.Read();
    case kOrvoEventStatusPort: return orvo_event_status_;
    case kOrvoEventEnablePort: return orvo_event_enable_;
    default: return kAllOnes;
  }
}

// The event status is stored as given, so this can set bits that a port write can only clear.
// Ports without a case, among them the configuration data port and the PM timer, ignore the value.
void Board::SetPortValue(uint16_t port, uint32_t value) {
  switch (port) {
    case kConfigAddressPort: config_address_ = value & kConfigAddressMask; break;
    case kOrvoEventStatusPort: orvo_event_status_ = value; break;
    case kOrvoEventEnablePort: orvo_event_enable_ = value; break;
    default: break;
  }
}

// --- Records --------------------------------------------------------------------------

void Board::RecordUnclaimed(Space space, unsigned width, uint64_t address, uint32_t value, bool write) {
  ++counts_.unclaimed;
  unclaimed_.Push({clock_.Now(), space, width, address, value, write, kUnclaimed, interrupts_enabled_});
}

// Every error is counted, but only the first kMaxGuestErrors keep their text. With a 20-digit time
// the prefix takes 27 characters, so at least 229 bytes remain for the message, and vsnprintf cuts
// a longer one to fit.
void Board::GuestError(const char* format, ...) {
  ++guest_error_count_;
  if (guest_errors_.size() >= kMaxGuestErrors) return;
  char text[256];
  int prefix = std::snprintf(text, sizeof text, "t=%llu ns: ", static_cast<unsigned long long>(clock_.Now()));
  va_list args;
  va_start(args, format);
  std::vsnprintf(text + prefix, sizeof text - static_cast<size_t>(prefix), format, args);
  va_end(args);
  guest_errors_.emplace_back(text);
}

}  // namespace sim
