// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Board/AccessDecode.h"

#include <cstdio>
#include <span>

#include "Board/Hpet.h"
#include "Board/PciFunctions.h"
#include "Board/PmTimer.h"
#include "Board/Sideband.h"
#include "Board/ZuleWindow.h"

namespace sim {
namespace {

// Turns a recorded register access into readable text, a short tag for its source, or part of a
// snapshot of the board's registers. Static tables map offsets to register names and bit fields.
// Decode searches them by unit and offset, and DecodedAccess::Text then prints the result together
// with the same access. RegisterSnapshot walks the same tables to build its reads, so a table
// entry affects both decoding and the snapshot. The code keeps no changing state, but sideband
// lookups need the chipset series, because the function-disable offsets depend on it.
enum class Show { kNumber, kHex, kFlag, kAddress };

// Bit positions count from bit 0 of the register entry that uses the field, not from the access.
// Entries of different sizes can therefore share an array if they start at the same offset, as
// HpetConfig and its dword do.
struct FieldSpec {
  const char* name;
  unsigned low;   // lowest bit
  unsigned bits;  // width
  Show show;
};

// An empty field list means the value is printed without a breakdown. The span only points at its
// array, so the array must outlive the entry; the ones here are namespace-scope constants.
struct RegisterSpec {
  uint32_t offset;
  unsigned size;  // bytes
  const char* name;
  std::span<const FieldSpec> fields;
};

// --- Fields, high bit first ---------------------------------------------------------

constexpr FieldSpec kCommandFields[] = {
    {"interrupt disable", 10, 1, Show::kFlag}, {"bus master", 2, 1, Show::kFlag}, {"memory", 1, 1, Show::kFlag}};
// Reached only when an access needs the dword entry; a 16-bit read of either half finds VendorId
// or DeviceId first. A dword of 0x12345678 shows as device 0x1234, vendor 0x5678.
constexpr FieldSpec kIdentificationFields[] = {{"device", 16, 16, Show::kHex}, {"vendor", 0, 16, Show::kHex}};
// The address field is shifted back to its place after extraction, so the printed number is the
// base itself. 0xFE010004 gives address 0xFE010000 with the 64-bit flag set.
constexpr FieldSpec kBarLowFields[] = {{"address", 12, 20, Show::kAddress}, {"64-bit", 2, 1, Show::kFlag}};
// HfSts1 as the firmware publishes it: state in 3:0, bit 9 once it is ready,
// the error field in 15:12 and the operating mode in 19:16.
constexpr FieldSpec kHfSts1Fields[] = {{"state", 0, 4, Show::kNumber},
                                       {"error", 12, 4, Show::kNumber},
                                       {"mode", 16, 4, Show::kNumber},
                                       {"bit5", 5, 1, Show::kFlag},
                                       {"ready", 9, 1, Show::kFlag}};
constexpr FieldSpec kHfSts2Fields[] = {{"eop condition", 11, 1, Show::kFlag}};
constexpr FieldSpec kInterruptDeliveryFields[] = {{"delivery", 0, 2, Show::kNumber}};
// Both control registers of a window share one layout. In HostControl,
// bit 2 is the host's signal to the firmware and bit 1 the interrupt status
// the firmware sets as it writes words (the host writes 1 to clear it).
constexpr FieldSpec kControlFields[] = {{"depth", 24, 8, Show::kNumber},  {"write", 16, 8, Show::kNumber},
                                        {"read", 8, 8, Show::kNumber},    {"reset", 4, 1, Show::kFlag},
                                        {"ready", 3, 1, Show::kFlag},     {"signal", 2, 1, Show::kFlag},
                                        {"interrupt", 1, 1, Show::kFlag}, {"bit0", 0, 1, Show::kFlag}};
constexpr FieldSpec kD0i3Fields[] = {{"d0i3", 2, 1, Show::kFlag}};
// 0x82 prints as "decode, block 2": bit 7 is set and the low two bits hold 2.
constexpr FieldSpec kHpetConfigFields[] = {{"decode", 7, 1, Show::kFlag}, {"block", 0, 2, Show::kNumber}};
// Bit 0 here belongs to the single byte at kHideDword + 1. In the surrounding dword the same bit
// is bit 8, which is why the dword entry does not use this array.
constexpr FieldSpec kHideFields[] = {{"hidden", 0, 1, Show::kFlag}};
constexpr FieldSpec kHpetCapabilityFields[] = {{"vendor", 16, 16, Show::kHex},
                                               {"legacy route capable", 15, 1, Show::kFlag},
                                               {"64-bit", 13, 1, Show::kFlag},
                                               {"last timer", 8, 5, Show::kNumber},
                                               {"revision", 0, 8, Show::kNumber}};
// The one field that is a full 32 bits wide, which Bits handles separately.
constexpr FieldSpec kHpetPeriodFields[] = {{"period fs", 0, 32, Show::kNumber}};
constexpr FieldSpec kHpetConfigRegisterFields[] = {{"legacy route", 1, 1, Show::kFlag}, {"enable", 0, 1, Show::kFlag}};
constexpr FieldSpec kFunctionDisableFields[] = {{"disabled", 8, 1, Show::kFlag}};
// Decode also writes a note for this register and Text prefers the note, so these fields reach a
// reader only through the fields list or FieldText.
constexpr FieldSpec kConfigAddressFields[] = {{"enable", 31, 1, Show::kFlag},
                                              {"bus", 16, 8, Show::kNumber},
                                              {"device", 11, 5, Show::kNumber},
                                              {"function", 8, 3, Show::kNumber},
                                              {"register", 0, 8, Show::kHex}};

// --- Registers ------------------------------------------------------------------------
// Narrow entries come before the dword that holds them: the narrowest entry
// that holds the whole access names it.

constexpr RegisterSpec kMgmtRegisters[] = {
    {MgmtFunction::kIdentification, 2, "VendorId", {}},
    {MgmtFunction::kIdentification + 2, 2, "DeviceId", {}},
    {MgmtFunction::kIdentification, 4, "Identification", kIdentificationFields},
    {MgmtFunction::kCommandStatus, 2, "Command", kCommandFields},
    {MgmtFunction::kCommandStatus + 2, 2, "Status", {}},
    {MgmtFunction::kCommandStatus, 4, "Command/Status", kCommandFields},
    {MgmtFunction::kClassRevision, 4, "ClassRevision", {}},
    {MgmtFunction::kHeader, 4, "Header", {}},
    {MgmtFunction::kBar0Low, 4, "BAR0 low", kBarLowFields},
    {MgmtFunction::kBar0High, 4, "BAR0 high", {}},
    {MgmtFunction::kInterruptLinePin, 4, "InterruptLinePin", {}},
    {MgmtFunction::kHfSts1, 4, "HfSts1", kHfSts1Fields},
    {MgmtFunction::kHfSts2, 4, "HfSts2", kHfSts2Fields},
    {MgmtFunction::kInterruptDelivery, 4, "InterruptDelivery", kInterruptDeliveryFields},
};

// Command/Status has only a dword entry here, so a 16-bit access to its low half is shown as
// "Command/Status [15:0]", still with the command fields, since they lie within those bits.
constexpr RegisterSpec kLpcRegisters[] = {
    {LpcFunction::kIdentification, 2, "VendorId", {}},
    {LpcFunction::kIdentification + 2, 2, "DeviceId", {}},
    {LpcFunction::kIdentification, 4, "Identification", kIdentificationFields},
    {LpcFunction::kCommandStatus, 4, "Command/Status", kCommandFields},
    {LpcFunction::kClassRevision, 4, "ClassRevision", {}},
    {LpcFunction::kHeader, 4, "Header", {}},
    {LpcFunction::kRegAc, 4, "Reg 0xAC", {}},
};

// The byte entries for HpetConfig and the hide byte name single-byte accesses exactly. The
// snapshot skips them and reads the dwords that contain them.
constexpr RegisterSpec kP2sbRegisters[] = {
    {P2sbFunction::kIdentification, 2, "VendorId", {}},
    {P2sbFunction::kIdentification + 2, 2, "DeviceId", {}},
    {P2sbFunction::kIdentification, 4, "Identification", kIdentificationFields},
    {P2sbFunction::kCommandStatus, 4, "Command/Status", kCommandFields},
    {P2sbFunction::kClassRevision, 4, "ClassRevision", {}},
    {P2sbFunction::kSidebandBarLow, 4, "SidebandBar low", kBarLowFields},
    {P2sbFunction::kSidebandBarHigh, 4, "SidebandBar high", {}},
    {P2sbFunction::kHpetConfigDword, 1, "HpetConfig", kHpetConfigFields},
    {P2sbFunction::kHpetConfigDword, 4, "HpetConfig dword", kHpetConfigFields},
    {P2sbFunction::kHideDword + 1, 1, "P2SB hide", kHideFields},
    {P2sbFunction::kHideDword, 4, "P2SB hide dword", {}},
};

// RegisterSnapshot records each entry of this table as a four-byte access without checking its
// size, so entries need to stay dwords. The same holds for the HPET table.
constexpr RegisterSpec kWindowRegisters[] = {
    {ZuleWindowModel::kHostWriteWindow, 4, "HostWriteWindow", {}},
    {ZuleWindowModel::kHostControl, 4, "HostControl", kControlFields},
    {ZuleWindowModel::kOrvoReadWindow, 4, "OrvoReadWindow", {}},
    {ZuleWindowModel::kOrvoControl, 4, "OrvoControl", kControlFields},
    {ZuleWindowModel::kD0i3Control, 4, "D0i3Control", kD0i3Fields},
};

constexpr RegisterSpec kHpetRegisters[] = {
    {HpetModel::kCapabilities, 4, "Capabilities", kHpetCapabilityFields},
    {HpetModel::kCounterPeriod, 4, "CounterPeriod", kHpetPeriodFields},
    {HpetModel::kGeneralConfig, 4, "GeneralConfig", kHpetConfigRegisterFields},
    {HpetModel::kGeneralConfigHigh, 4, "GeneralConfig high", {}},
    {HpetModel::kInterruptStatus, 4, "InterruptStatus", {}},
    {HpetModel::kMainCounter, 4, "MainCounter", {}},
    {HpetModel::kMainCounterHigh, 4, "MainCounter high", {}},
};

// Offset 0 is only a filler in this and the following single-register entries: they are chosen by
// unit, not by an offset search, and Decode takes their byte position from the low two bits of the
// access offset.
constexpr RegisterSpec kFunctionDisable = {0, 4, "FunctionDisable", kFunctionDisableFields};
constexpr RegisterSpec kPmTimer = {0, 4, "Counter", {}};
constexpr RegisterSpec kConfigAddress = {0, 4, "CONFIG_ADDRESS", kConfigAddressFields};
constexpr RegisterSpec kEventStatus = {0, 4, "OrvoEventStatus", {}};
constexpr RegisterSpec kEventEnable = {0, 4, "OrvoEventEnable", {}};

// Indexed by function number, in step with kMgmtTags below; ZULE-3 is function 4, not 2.
constexpr const char* kWindowUnits[Board::kMgmtFunctions] = {"ZULE-1", "ZULE-2", "0:22.2 window", "0:22.3 window",
                                                             "ZULE-3"};
constexpr const char* kMgmtTags[Board::kMgmtFunctions] = {"zule1", "zule2", "mgmt2", "mgmt3", "zule3"};

// Holds at most 95 characters plus the terminator, and snprintf cuts longer output. It is meant
// for short pieces, which callers join as strings.
std::string Format(const char* format, auto... args) {
  char text[96];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The management functions share one table. An empty span for other functions makes the lookup
// fail, so Decode falls back to the raw offset.
std::span<const RegisterSpec> ConfigRegisters(unsigned bus, unsigned dev, unsigned fn) {
  if (bus == 0 && dev == Board::kMgmtDevice && fn < Board::kMgmtFunctions) return kMgmtRegisters;
  if (bus == 0 && dev == Board::kChipsetDevice && fn == 0) return kLpcRegisters;
  if (bus == 0 && dev == Board::kChipsetDevice && fn == 1) return kP2sbRegisters;
  return {};
}

// The narrowest register that holds all of [offset, offset + width).
const RegisterSpec* Find(std::span<const RegisterSpec> registers, uint32_t offset, unsigned width) {
  const RegisterSpec* best = nullptr;
  for (const RegisterSpec& r : registers) {
    // The access must fit entirely inside the entry. Two bytes starting at byte 1 of the
    // identification dword straddle VendorId and DeviceId, so only the dword entry matches.
    // Because the size comparison is strict, the earlier of two equally small entries wins.
    if (offset >= r.offset && offset + width <= r.offset + r.size && (best == nullptr || r.size < best->size)) {
      best = &r;
    }
  }
  return best;
}

// A null result means the register has no name here. Other results point into constant tables, so
// they stay valid and need no freeing.
const RegisterSpec* FindRegister(const Access& a, ChipsetSeries series) {
  switch (a.unit) {
    case Unit::kConfig: return Find(ConfigRegisters(a.bus, a.device_number, a.function), a.offset, a.width);
    case Unit::kWindow: return Find(kWindowRegisters, a.offset, a.width);
    case Unit::kHpet: return Find(kHpetRegisters, a.offset, a.width);
    case Unit::kSideband:
      // For sideband accesses device_number holds the port identifier. Only the port with the
      // function-disable registers has names.
      if (a.device_number != SidebandModel::kFunctionDisablePid) return nullptr;
      for (unsigned fn = 0; fn < Board::kMgmtFunctions; ++fn) {
        // Clearing the low two bits lets a byte or word access inside the dword match too.
        if ((a.offset & ~3u) == FunctionDisableOffset(series, fn)) return &kFunctionDisable;
      }
      return nullptr;
    case Unit::kPmTimer: return &kPmTimer;
    case Unit::kConfigAddress: return &kConfigAddress;
    case Unit::kEventStatus: return &kEventStatus;
    case Unit::kEventEnable: return &kEventEnable;
    case Unit::kNone: break;
  }
  return nullptr;
}

std::string UnitName(const Access& a) {
  switch (a.unit) {
    case Unit::kConfig: return Format("%u:%u.%u", a.bus, a.device_number, a.function);
    // The bound check protects the array index; an unexpected function number gets a generic name.
    case Unit::kWindow: return a.function < Board::kMgmtFunctions ? kWindowUnits[a.function] : "window";
    case Unit::kHpet: return "HPET";
    case Unit::kSideband: return Format("sideband 0x%02X", a.device_number);
    case Unit::kPmTimer: return "PM timer";
    case Unit::kConfigAddress: return "port 0xCF8";
    case Unit::kEventStatus:
    case Unit::kEventEnable: return "event ports";
    case Unit::kNone: break;
  }
  return "unclaimed";
}

// A 32-bit field needs its own path because shifting 1u by 32 is undefined; that path ignores low,
// so such a field must start at bit 0. Bits(0x82, 0, 2) gives 2.
uint64_t Bits(uint32_t value, unsigned low, unsigned bits) {
  return bits >= 32 ? value : (value >> low) & ((1u << bits) - 1);
}

}  // namespace

DecodedAccess Decode(const Access& a, ChipsetSeries series) {
  DecodedAccess out;
  out.unit = UnitName(a);
  const RegisterSpec* r = FindRegister(a, series);
  if (r == nullptr) {
    if (a.unit != Unit::kNone) out.reg = Format("reg 0x%03X", a.offset);
    return out;
  }
  out.reg = r->name;
  // The bits of the register that this access carried. Registers outside
  // the tables (a port, a sideband register) are one dword each.
  const bool tabled = a.unit == Unit::kConfig || a.unit == Unit::kWindow || a.unit == Unit::kHpet;
  const unsigned lane_low = 8 * (tabled ? a.offset - r->offset : a.offset & 3u);
  const unsigned lane_bits = 8 * a.width;
  if (a.width < r->size) out.reg += Format(" [%u:%u]", lane_low + lane_bits - 1, lane_low);
  const uint32_t value = lane_low >= 32 ? 0 : a.value << lane_low;
  for (const FieldSpec& f : r->fields) {
    if (f.low < lane_low || f.low + f.bits > lane_low + lane_bits) continue;
    uint64_t v = Bits(value, f.low, f.bits);
    if (f.show == Show::kAddress) v <<= f.low;
    out.fields.push_back({f.name, v, f.show == Show::kFlag, f.show == Show::kHex || f.show == Show::kAddress});
  }
  if (a.unit == Unit::kConfigAddress) {
    if (!Cf8Address{a.value}.enabled()) {
      out.note = "disabled";
    } else {
      Access selected = ConfigLanding(Cf8Address{a.value});
      selected.width = 4;
      const DecodedAccess target = Decode(selected, series);
      out.note = "selects " + target.unit + " " + target.reg;
    }
  }
  // A sideband function-disable register names the function it hides.
  if (a.unit == Unit::kSideband) {
    for (unsigned fn = 0; fn < Board::kMgmtFunctions; ++fn) {
      if ((a.offset & ~3u) == FunctionDisableOffset(series, fn)) out.reg += Format(" 0:22.%u", fn);
    }
  }
  return out;
}

std::string DecodedAccess::FieldText() const {
  std::string text;
  for (const AccessField& f : fields) {
    // Clear flags are dropped to keep the text short, while numbers are printed even when zero, so
    // "depth 0" still appears.
    if (f.flag && f.value == 0) continue;
    if (!text.empty()) text += ", ";
    if (f.flag) {
      text += f.name;
    } else if (f.hex) {
      text += Format("%s 0x%llX", f.name, static_cast<unsigned long long>(f.value));
    } else {
      text += Format("%s %llu", f.name, static_cast<unsigned long long>(f.value));
    }
  }
  return text;
}

// Expects the access that Decode was given, since the value and width come from it and not from
// the decoded result.
std::string DecodedAccess::Text(const Access& a) const {
  std::string text = unit;
  if (!reg.empty()) text += " " + reg;
  // Two hex digits per byte, so leading zeros show the access width: a byte of 5 prints as 0x05, a
  // dword as 0x00000005.
  text += Format(" = 0x%0*X", static_cast<int>(a.width * 2), a.value);
  std::string f = note.empty() ? FieldText() : note;
  if (!f.empty()) text += " (" + f + ")";
  return text;
}

const char* AccessTag(const Access& a) {
  unsigned bus = a.bus, dev = a.device_number, fn = a.function;
  switch (a.unit) {
    case Unit::kConfigAddress:
      bus = Cf8Address{a.value}.bus();
      dev = Cf8Address{a.value}.device();
      fn = Cf8Address{a.value}.function();
      [[fallthrough]];
    case Unit::kConfig:
      if (bus == 0 && dev == Board::kMgmtDevice && fn < Board::kMgmtFunctions) return kMgmtTags[fn];
      if (bus == 0 && dev == Board::kChipsetDevice && fn == 0) return "lpc";
      if (bus == 0 && dev == Board::kChipsetDevice && fn == 1) return "p2sb";
      return "pci";
    case Unit::kWindow: return a.function < Board::kMgmtFunctions ? kMgmtTags[a.function] : "unclaimed";
    case Unit::kHpet: return "hpet";
    case Unit::kSideband: return "sideband";
    case Unit::kPmTimer: return "pmtimer";
    case Unit::kEventStatus:
    case Unit::kEventEnable: return "events";
    case Unit::kNone: break;
  }
  return "unclaimed";
}

// Lists each tag AccessTag can return and must be extended by hand when a new one is added there.
// The vector is built on the first call and shared afterwards, so the reference stays valid.
const std::vector<std::string_view>& AccessTags() {
  static const std::vector<std::string_view> kTags = {"zule1",    "zule2",  "zule3",    "mgmt2", "mgmt3",
                                                      "lpc",      "p2sb",   "pci",      "hpet",  "pmtimer",
                                                      "sideband", "events", "unclaimed"};
  return kTags;
}

// Builds accesses that Decode and Text can handle like recorded ones. They come out in a fixed
// order: configuration space, windows, HPET, sideband, then ports.
std::vector<Access> RegisterSnapshot(Board& board) {
  std::vector<Access> out;
  // Takes the access by value and fills in what the entries have in common; the caller sets only
  // the unit and location.
  auto put = [&](Access a, uint32_t value) {
    a.t = board.clock().Now();
    a.width = 4;
    a.value = value;
    a.interrupts_enabled = board.InterruptsEnabled();
    a.device = "state";
    out.push_back(a);
  };
  // Configuration space of each function the board carries.
  const struct {
    unsigned dev, fn;
  } functions[] = {{Board::kMgmtDevice, 0},   {Board::kMgmtDevice, 1}, {Board::kMgmtDevice, 2},
                   {Board::kMgmtDevice, 3},   {Board::kMgmtDevice, 4}, {Board::kChipsetDevice, 0},
                   {Board::kChipsetDevice, 1}};
  for (const auto& f : functions) {
    // A hidden or absent function reads all ones everywhere: its
    // identification says so once.
    const bool answers = board.ConfigRead(0, f.dev, f.fn, 0, 4) != kAllOnes;
    for (const RegisterSpec& r : ConfigRegisters(0, f.dev, f.fn)) {
      // Narrow entries would repeat bits of their dwords. A function that does not answer keeps
      // only its entry at offset 0.
      if (r.size != 4 || (!answers && r.offset != 0)) continue;
      Access a{};
      a.unit = Unit::kConfig;
      a.device_number = static_cast<uint8_t>(f.dev);
      a.function = static_cast<uint8_t>(f.fn);
      a.offset = r.offset;
      put(a, board.ConfigRead(0, f.dev, f.fn, r.offset, 4));
    }
  }
  // Windows where they decode.
  for (unsigned fn = 0; fn < Board::kMgmtFunctions; ++fn) {
    if (!board.WindowBase(fn)) continue;
    for (const RegisterSpec& r : kWindowRegisters) {
      std::optional<uint32_t> value = board.WindowModel(fn).Peek(r.offset);
      // A register for which the window model gives no value is left out rather than shown as
      // zero.
      if (!value) continue;
      Access a{};
      a.unit = Unit::kWindow;
      a.function = static_cast<uint8_t>(fn);
      a.offset = r.offset;
      put(a, *value);
    }
  }
  for (const RegisterSpec& r : kHpetRegisters) {
    Access a{};
    a.unit = Unit::kHpet;
    a.offset = r.offset;
    put(a, board.HpetRegister(r.offset));
  }
  for (unsigned fn = 0; fn < Board::kMgmtFunctions; ++fn) {
    Access a{};
    a.unit = Unit::kSideband;
    a.device_number = SidebandModel::kFunctionDisablePid;
    // The offset comes from the board's own series; decoding the entry with another series could
    // fail to find its name.
    a.offset = FunctionDisableOffset(board.Series(), fn);
    put(a, board.SidebandRead(SidebandModel::kFunctionDisablePid, static_cast<uint16_t>(a.offset)));
  }
  const struct {
    Unit unit;
    uint16_t port;
  } ports[] = {{Unit::kConfigAddress, Board::kConfigAddressPort},
               {Unit::kPmTimer, PmTimerModel::kPort},
               {Unit::kEventStatus, Board::kOrvoEventStatusPort},
               {Unit::kEventEnable, Board::kOrvoEventEnablePort}};
  for (const auto& p : ports) {
    Access a{};
    a.unit = p.unit;
    // Only the port entries set space and address; the entries above are located by unit and
    // offset alone.
    a.space = Space::kIo;
    a.address = p.port;
    put(a, board.PortValue(p.port));
  }
  return out;
}

bool IsFreeRunning(const Access& a) {
  if (a.write) return false;
  if (a.unit == Unit::kPmTimer) return true;
  return a.unit == Unit::kHpet && HpetModel::IsCounter(a.offset);
}

}  // namespace sim
