// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated server board: virtual clock, bus and chipset device models,
// seen from the hardware's side.
//
// The board implements the host back-end of the hardware seam, so a driver
// built for the host runs against it unchanged. Every bus access advances the
// clock by its cost, is counted, optionally logged, and is decoded to the
// model that claims it; an access nobody claims reads all ones, as a master
// abort does. Misuse of a register by the guest goes to GuestErrors() instead
// of failing the program.
//
// Its addresses, offsets and bits are written here from the chipset's point of
// view and shared with nothing in the driver, so a wrong constant on either
// side shows up as a failure rather than being mirrored.
#ifndef SIM_BOARD_BOARD_H_
#define SIM_BOARD_BOARD_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "Board/ConfigAddress.h"
#include "Board/BoardConfig.h"
#include "Board/FastForward.h"
#include "Board/GuestErrors.h"
#include "Board/Hpet.h"
#include "Board/PciFunctions.h"
#include "Board/PmTimer.h"
#include "Board/RingLog.h"
#include "Board/Sideband.h"
#include "Board/ZuleWindow.h"
#include "Clock.h"
#include "KitHostBackend.h"

namespace sim {

enum class Space { kIo, kMemory };

// The register block an access reached, as the board routed it.
enum class Unit : uint8_t {
  kNone,           // nobody claimed it
  kConfig,         // a function's configuration space, through the window or 0xCFC
  kConfigAddress,  // port 0xCF8
  kWindow,         // a device-22 function's MMIO window
  kHpet,
  kSideband,
  kPmTimer,
  kEventStatus,  // port 0x188C
  kEventEnable,  // port 0x189C
};

// One bus access as the board saw it.
struct Access {
  Nanoseconds t;  // virtual time at which the access completed
  Space space;
  unsigned width;  // bytes
  uint64_t address;
  uint32_t value;  // read: what the guest got; write: what it wrote
  bool write;
  const char* device;       // the model that claimed it, or "unclaimed"
  bool interrupts_enabled;  // the processor's interrupt flag during the access
  // Where it landed. kConfig: bus, device and function, the register offset
  // in configuration space, and whether it came through 0xCF8/0xCFC;
  // kWindow: the device-22 function and the offset in its window; kHpet: the
  // offset in the block; kSideband: the port id and its register offset.
  Unit unit = Unit::kNone;
  uint8_t bus = 0;
  uint8_t device_number = 0;  // kSideband: the port id
  uint8_t function = 0;
  bool through_ports = false;
  uint32_t offset = 0;
};

// The configuration register a 0xCF8 address selects, as an access to it lands.
inline Access ConfigLanding(Cf8Address address) {
  Access a{};
  a.unit = Unit::kConfig;
  a.bus = static_cast<uint8_t>(address.bus());
  a.device_number = static_cast<uint8_t>(address.device());
  a.function = static_cast<uint8_t>(address.function());
  a.offset = address.reg();
  return a;
}

// Sees every access the board makes while it is attached (see
// Board::set_access_observer), whether or not the board keeps its own log.
class AccessObserver {
 public:
  virtual ~AccessObserver() = default;
  virtual void OnAccess(const Access& access) = 0;
};

struct AccessCounts {
  uint64_t io_reads = 0;
  uint64_t io_writes = 0;
  uint64_t mmio_reads = 0;
  uint64_t mmio_writes = 0;
  uint64_t unclaimed = 0;
};

struct InterruptFlagChange {
  Nanoseconds t;
  bool enabled;  // the state the guest asked for
};

class Board final : public kit_host::HardwareBackend, private GuestErrorSink {
 public:
  // Fixed decode ranges of the chipset.
  static constexpr uint64_t kEcamBase = 0xE0000000;
  static constexpr uint64_t kEcamSize = 0x10000000;  // 256 buses
  static constexpr uint16_t kConfigAddressPort = 0xCF8;
  static constexpr uint16_t kConfigDataPort = 0xCFC;
  static constexpr uint16_t kOrvoEventStatusPort = 0x188C;
  static constexpr uint16_t kOrvoEventEnablePort = 0x189C;
  static constexpr uint32_t kConfigEnable = Cf8Address::kEnable;
  // 0xCF8 keeps the enable bit, bus, device, function and dword register;
  // reserved bits 30:24 and 1:0 read 0.
  static constexpr uint32_t kConfigAddressMask = 0x80FFFFFCu;

  static constexpr unsigned kMgmtDevice = 22;
  static constexpr unsigned kMgmtFunctions = 5;   // functions 0..4 of device 22
  static constexpr unsigned kChipsetDevice = 31;  // 0 LPC, 1 P2SB

  static constexpr size_t kDefaultAccessLogCapacity = size_t{1} << 18;
  static constexpr size_t kUnclaimedLogCapacity = 1024;
  static constexpr size_t kFlagLogCapacity = 4096;
  static constexpr size_t kMaxGuestErrors = 1000;

  explicit Board(BoardConfig config = {});
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // --- The hardware seam ------------------------------------------------------
  UINT32 PortRead32(UINT16 port) override;
  void PortWrite32(UINT16 port, UINT32 value) override;
  UINT32 MmioRead(UINT64 address, unsigned width) override;
  void MmioWrite(UINT64 address, unsigned width, UINT32 value) override;
  // 0x202 with interrupts enabled, 0x2 with them masked (bit 1 always reads 1).
  UINT64 ReadFlags() override { return interrupts_enabled_ ? 0x202 : 0x2; }
  void SetInterruptsEnabled(bool enabled) override;

  // --- Life cycle ---------------------------------------------------------------
  // Back to the configured power-on state, window models included, as after a
  // cold reset. Time keeps running; timed status changes count from now, and
  // events scheduled with ScheduleForBoot are cancelled. Counts, logs and
  // guest errors are kept.
  void PowerOnReset();
  Nanoseconds PowerOnTime() const { return power_on_time_; }

  Clock& clock() { return clock_; }
  const Clock& clock() const { return clock_; }
  const BoardConfig& config() const { return config_; }
  ChipsetSeries Series() const { return series_; }

  // Schedules `action` at absolute time `when` on the board clock, to be
  // cancelled by the next PowerOnReset if it has not fired by then.
  Clock::EventId ScheduleForBoot(Nanoseconds when, std::function<void()> action);

  // --- Device 22 ----------------------------------------------------------------
  // Replaces the model behind function `fn`'s MMIO window (fn 0..4).
  void SetWindowModel(unsigned fn, std::unique_ptr<ZuleWindowModel> model);
  ZuleWindowModel& WindowModel(unsigned fn) { return *windows_[fn].model; }
  // Where function `fn`'s window decodes now, or nullopt when it does not.
  std::optional<uint64_t> WindowBase(unsigned fn) const { return mgmt_[fn]->WindowBase(); }
  // Absent, or disabled by its function-disable bit in the sideband.
  bool FunctionHidden(unsigned fn) const { return !mgmt_[fn]->Visible(); }
  // The firmware's side of the status registers. A value set here stands
  // until the next timed change of the config falls due.
  uint32_t HfSts1(unsigned fn) { return mgmt_[fn]->HfSts1(); }
  uint32_t HfSts2(unsigned fn) { return mgmt_[fn]->HfSts2(); }
  void SetHfSts1(unsigned fn, uint32_t value) { mgmt_[fn]->SetHfSts1(value); }
  void SetHfSts2(unsigned fn, uint32_t value) { mgmt_[fn]->SetHfSts2(value); }

  // --- Back doors: no cost, no recording, no guest errors ------------------------
  uint32_t ConfigRead(unsigned bus, unsigned dev, unsigned fn, uint32_t offset, unsigned width = 4);
  void ConfigWrite(unsigned bus, unsigned dev, unsigned fn, uint32_t offset, unsigned width, uint32_t value);
  uint32_t SidebandRead(uint8_t pid, uint16_t offset) const { return sideband_.Register(pid, offset); }
  void SidebandWrite(uint8_t pid, uint16_t offset, uint32_t value);
  // What a 32-bit read of `port` would return now (all ones when unclaimed).
  uint32_t PortValue(uint16_t port);
  // Sets 0xCF8 or one of the event ports to `value`: for the event status
  // port, the status bits as the firmware raising events leaves them (a
  // guest write there clears the bits it writes as 1).
  void SetPortValue(uint16_t port, uint32_t value);
  uint64_t HpetCounter() const { return hpet_.Counter(); }
  uint32_t HpetRegister(uint32_t offset) const { return hpet_.Read(offset, 4); }
  bool HpetEnabled() const { return hpet_.enabled(); }
  // The HPET block the chipset decodes, or nullopt while decoding is off.
  std::optional<uint64_t> HpetBase() const;
  uint32_t PmTimerValue() const { return pm_timer_.Read(); }
  bool InterruptsEnabled() const { return interrupts_enabled_; }

  // --- Records ------------------------------------------------------------------
  const AccessCounts& Counts() const { return counts_; }
  // The detailed log is on by default and keeps the latest accesses up to
  // its capacity; counts and unclaimed accesses are always kept.
  void set_record_accesses(bool on) {
    record_ = on;
    watched_ = record_ || observer_ != nullptr;
  }
  bool record_accesses() const { return record_; }
  // Empties the log and bounds it anew.
  void set_access_log_capacity(size_t capacity) { log_.Reset(capacity); }
  std::vector<Access> AccessLog() const { return log_.Items(); }
  // Accesses recorded but pushed out of the log by newer ones.
  uint64_t DroppedAccesses() const { return log_.dropped(); }
  std::vector<Access> UnclaimedAccesses() const { return unclaimed_.Items(); }
  std::vector<InterruptFlagChange> InterruptFlagHistory() const { return flag_changes_.Items(); }
  void ClearAccessLog() { log_.Clear(); }
  // One observer at most; null detaches it. A run without one pays nothing
  // for it beyond a test of the pointer.
  void set_access_observer(AccessObserver* observer) {
    observer_ = observer;
    watched_ = record_ || observer_ != nullptr;
  }

  // Hardware rules the guest broke, one readable line each (the first
  // kMaxGuestErrors of them; GuestErrorCount() counts all).
  const std::vector<std::string>& GuestErrors() const { return guest_errors_; }
  uint64_t GuestErrorCount() const { return guest_error_count_; }
  // Virtual time the fast-forward added to timer reads so far.
  Nanoseconds FastForwarded() const { return fast_forward_.skipped(); }
  void ClearGuestErrors() {
    guest_errors_.clear();
    guest_error_count_ = 0;
  }

 private:
  enum class Target { kHpet, kEcam, kSideband, kWindow, kNone };
  struct Decoded {
    Target target;
    uint64_t offset;  // within the claiming range
    unsigned fn;      // window owner
  };
  struct Window {
    std::unique_ptr<ZuleWindowModel> model;
    const char* name;  // interned: stays valid in the log after a replacement
  };
  struct ActiveWindow {
    uint64_t base;
    unsigned fn;
  };

  Decoded Decode(uint64_t address) const;
  const char* DeviceName(const Decoded& d) const;
  PciFunction* FunctionAt(unsigned bus, unsigned dev, unsigned fn);
  uint32_t ConfigReadAt(unsigned bus, unsigned dev, unsigned fn, uint32_t reg, unsigned width);
  void ConfigWriteAt(unsigned bus, unsigned dev, unsigned fn, uint32_t reg, unsigned width, uint32_t value);
  uint32_t ConfigDataRead();
  void ConfigDataWrite(uint32_t value);
  // Recomputes everything that config or sideband writes decide: the HPET
  // range, which functions are hidden and which windows decode where.
  void RefreshDecode();
  // Its parts, for a write that can change one only: the HPET range
  // (P2SB HpetConfig), and where the functions' windows decode (their BARs
  // and command registers).
  void RefreshHpetDecode();
  void RefreshWindows();
  static const char* Intern(const char* name);

  // Where a decoded memory access or a 0xCFC cycle landed.
  Access Landing(const Decoded& d) const;
  Access ConfigDataLanding() const;
  Access PortLanding(uint16_t port) const;
  // `where` makes the Access with its landing filled in; it runs only when
  // someone keeps or sees the access.
  template <typename Where>
  void Record(Space space, unsigned width, uint64_t address, uint32_t value, bool write, const char* device,
              Where where) {
    if (!watched_) [[likely]]
      return;
    Access a = where();
    a.t = clock_.Now();
    a.space = space;
    a.width = width;
    a.address = address;
    a.value = value;
    a.write = write;
    a.device = device;
    a.interrupts_enabled = interrupts_enabled_;
    if (record_) log_.Push(a);
    if (observer_ != nullptr) observer_->OnAccess(a);
  }
  void RecordUnclaimed(Space space, unsigned width, uint64_t address, uint32_t value, bool write);
  // The next time a model changes on its own: a scheduled event or a timed
  // status change.
  Nanoseconds NextModelChange() const;
  // Advances the clock for a timer read, by more while the guest only polls.
  void AdvanceTimerRead(uint64_t timer, Nanoseconds cost, bool running);
  // Tells the fast-forward what the guest just did.
  void NoteAccess(bool io, bool write, unsigned width, uint64_t address, uint32_t value);
  void GuestError(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  const BoardConfig config_;
  const ChipsetSeries series_;
  Clock clock_;
  Nanoseconds power_on_time_ = 0;

  // Device models.
  std::array<std::unique_ptr<MgmtFunction>, kMgmtFunctions> mgmt_;
  LpcFunction lpc_;
  P2sbFunction p2sb_;
  SidebandModel sideband_;
  HpetModel hpet_;
  PmTimerModel pm_timer_;
  std::array<Window, kMgmtFunctions> windows_;
  uint32_t config_address_ = 0;  // port 0xCF8
  uint32_t orvo_event_status_ = 0;
  uint32_t orvo_event_enable_ = 0;
  bool interrupts_enabled_ = true;

  // Decode state derived from the models by RefreshDecode.
  bool hpet_decoded_ = false;
  uint64_t hpet_base_ = 0;
  std::array<ActiveWindow, kMgmtFunctions> active_windows_{};
  unsigned active_window_count_ = 0;

  std::unordered_set<Clock::EventId> boot_events_;

  bool record_ = true;
  AccessObserver* observer_ = nullptr;
  bool watched_ = true;  // record_ or an observer: one test on the hot path
  AccessCounts counts_;
  RingLog<Access> log_{kDefaultAccessLogCapacity};
  RingLog<Access> unclaimed_{kUnclaimedLogCapacity};
  RingLog<InterruptFlagChange> flag_changes_{kFlagLogCapacity};
  std::vector<std::string> guest_errors_;
  uint64_t guest_error_count_ = 0;
  FastForward fast_forward_;
};

}  // namespace sim

#endif
