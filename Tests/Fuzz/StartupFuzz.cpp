// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: the start-up sequence on whatever the platform and the
// firmware show it at power-on.
//
// The input chooses HfSts1 and HfSts2 of ZULE-1 (and HfSts1 of ZULE-2), when
// bit 9 sets, the chipset's LPC device id, the Setup and EOPStatus variables
// (present or not, size, attributes, contents) and the statuses their reads
// and writes return, then runs a sequence of boots, changing EOPStatus and
// the firmware status between them, as end-of-post sees it over several
// boots. Every boot must end by returning from the entry or by the cold
// reset of end-of-post, within its worst case, without touching anything
// outside the modelled devices; the one halt allowed is the documented
// assertion on an unrecognised chipset.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "FuzzBoard.h"
#include "FuzzSupport.h"
#include "WorstCase.h"
#include "ZuleDxe/ImageEntry.h"

namespace fuzz {
namespace {

constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kEopGuid = {0x237B7CD6, 0xB690, 0x4046, {0x80, 0x14, 0xE9, 0xE5, 0x81, 0x21, 0x93, 0x13}};
const std::u16string kSetupName = u"Setup";
const std::u16string kEopName = u"EOPStatus";

constexpr uint32_t kSetupSizes[] = {3458, 1, 64, 65, 66, 3457, 3459, 4096};
// The LPC ids of the two known series and one nobody knows.
constexpr uint32_t kLpcIds[] = {0xA141, 0x9D43, 0xA14C, 0x1234};
// HfSts1: normal, recovery, disabled, invalid, with and without bit 9.
constexpr uint32_t kHfSts1[] = {0x00000205, 0x00000202, 0x00000204, 0x00000203, 0x00000005, 0x00003205, 0xFFFFFFFF};
constexpr uint32_t kHfSts2[] = {0x00000000, 0x00000800, 0xFFFFFFFF};
constexpr uint32_t kAttributes[] = {7, 3, 6, 0x27};
constexpr EFI_STATUS kVariableStatuses[] = {EFI_NOT_FOUND,         EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR,
                                            EFI_WRITE_PROTECTED,   EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER,
                                            EFI_SECURITY_VIOLATION};

// A status for a variable service: none most of the time, else one of the table.
std::optional<EFI_STATUS> Fault(Input& in) {
  const uint8_t choice = in.Byte();
  if (choice < 0xC0) return std::nullopt;
  return kVariableStatuses[choice % std::size(kVariableStatuses)];
}

std::vector<uint8_t> Bytes(Input& in, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  if (size > 64) bytes[64] = in.Bool() ? 1 : in.Byte();
  if (size > 65) bytes[65] = in.Byte();
  for (uint32_t n = in.Below(8); n > 0; --n) {
    const size_t at = in.U16() % size;
    bytes[at] = in.Byte();
  }
  return bytes;
}

void ApplyFirmwareStatus(Input& in, sim::MgmtFunctionConfig& zule1) {
  zule1.hfsts1 = in.Pick(kHfSts1, 0);
  zule1.hfsts2 = in.Pick(kHfSts2, 0);
  switch (in.Below(4)) {
    case 0: zule1.hfsts1_bit9_at.reset(); break;
    case 1: zule1.hfsts1_bit9_at = 2 * sim::kMillisecond; break;
    case 2: zule1.hfsts1_bit9_at = in.Below(20) * sim::kSecond; break;
    default: zule1.hfsts1_bit9_at = 16 * sim::kSecond; break;
  }
}

}  // namespace

int FuzzStartup(const uint8_t* data, size_t size) {
  Input in(data, size);
  sim::MachineConfig config;
  config.board.cost = FuzzCosts();
  config.board.lpc_device_id = static_cast<uint16_t>(in.Pick(kLpcIds, 0x10000));
  ApplyFirmwareStatus(in, config.board.functions[0]);
  if (in.Bool()) config.board.functions[1].hfsts1 = in.Pick(kHfSts1, 0);
  config.peers[0].interface_major = in.Below(3);
  config.peers[0].interface_minor = in.Below(4);
  if (in.Byte() < 0xE0) {
    const uint32_t setup_size = std::max<uint32_t>(1, in.Pick(kSetupSizes, 8193));
    config.variables.push_back({kSetupName, kSetupGuid, in.Pick(kAttributes, 0), Bytes(in, setup_size)});
  }
  if (in.Bool()) {
    const size_t eop_size = in.Below(4) == 0 ? in.Below(4) + 1 : 1;
    config.variables.push_back(
        {kEopName, kEopGuid, in.Pick(kAttributes, 0), std::vector<uint8_t>(eop_size, in.Byte())});
  }
  sim::Machine machine(&ZuleImageEntryPoint, config);
  machine.board().set_record_accesses(false);
  auto& vars = machine.vars();

  const uint32_t boots = in.Below(6) + 1;
  bool last_reset = false;
  bool eop_untouched = true;
  for (uint32_t n = 1; n <= boots; ++n) {
    vars.ClearFaults();
    bool faults = false;
    for (const std::u16string* name : {&kSetupName, &kEopName}) {
      if (auto status = Fault(in)) vars.FailGetVariable(*name, *status), faults = true;
      if (auto status = Fault(in)) vars.FailSetVariable(*name, *status), faults = true;
    }
    const std::string what = "boot " + std::to_string(n);
    const sim::BootResult boot = machine.Boot();
    bool unknown_chipset = false;
    for (const auto& text : boot.uefi->DebugTexts()) {
      if (text.starts_with("Unsupported TREL SKU")) unknown_chipset = true;
    }
    CheckPlatform(machine, boot, what.c_str(),
                  unknown_chipset && boot.halt && boot.halt->description == "((BOOLEAN)(0==1))");
    if (!boot.entry_status && !boot.reset && !boot.halt) Finding("%s: neither returned nor reset", what.c_str());
    CheckTime(boot.start, boot.end, worst::kBoot, what.c_str());
    // The record of end-of-post allows one forced reset while the condition
    // lasts, when the variable services work and nobody else touches it.
    const bool reset = boot.reset.has_value();
    if (reset && last_reset && eop_untouched && !faults) Finding("%s: a second forced reset in a row", what.c_str());
    last_reset = reset && !faults;

    // Between two boots: the firmware status changes, somebody rewrites
    // EOPStatus, or the machine is power cycled.
    eop_untouched = true;
    switch (in.Below(4)) {
      case 0: break;
      case 1: {
        sim::MgmtFunctionConfig zule1;
        ApplyFirmwareStatus(in, zule1);
        machine.board().SetHfSts1(0, zule1.hfsts1 | (zule1.hfsts1_bit9_at ? 0x200u : 0u));
        machine.board().SetHfSts2(0, zule1.hfsts2);
        last_reset = false;
        break;
      }
      case 2:
        eop_untouched = false;
        if (in.Bool()) {
          vars.Erase(kEopName, kEopGuid);
        } else {
          vars.Put(kEopName, kEopGuid, in.Pick(kAttributes, 0), std::vector<uint8_t>(in.Below(3) + 1, in.Byte()));
        }
        break;
      default: machine.RequestPowerCycle(); break;
    }
  }
  return 0;
}

}  // namespace fuzz

#ifdef ZULE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::FuzzStartup(data, size); }
#endif
