// SPDX-License-Identifier: BSD-2-Clause-Patent
// Cases with a scratch PCI device at 0:22.0. Its configuration space past the
// header is plain storage, so the app writes the firmware status registers
// there (HfSts1 at 0x40, HfSts2 at 0x48) before each start, and the driver's
// port-based reads find a ZULE-1 that answers. Everything the driver reaches
// through its memory-mapped window still hits unclaimed memory on q35, which
// reads as zero; in particular the P2SB's HPET selection reads 0, so the
// driver's deadlines run on the real HPET at 0xFED00000.
#include "Cases.h"
#include "Protocol/ZuleProtocol.h"

namespace uefi_test {
namespace {

constexpr UINT32 kHfSts1 = 0x40;
constexpr UINT32 kHfSts2 = 0x48;
constexpr UINTN kHpetCounter = 0xFED000F0;
constexpr UINTN kHpetConfig = 0xFED00010;
// The driver counts 24 ticks per microsecond: its 15 s start-up deadline.
constexpr UINT32 kStartupWaitTicks = 15000000u * 24u;

constexpr CHAR8 kNormal[] = "MORIX: ORVO Status is Normal\n";
constexpr CHAR8 kRecovery[] = "MORIX: ORVO Status is Disabled or Recovery\n";
// With nothing behind ZULE-1's registers both queries fail.
constexpr CHAR8 kInterfaceFailed[] = "Get ORVO-BIOS Interface version request status = EFI_DEVICE_ERROR\n";
constexpr CHAR8 kFirmwareSide[] = "MORIX: Major Ver = 1; Minor Ver = 2 in ORVO firmware\n";
constexpr CHAR8 kHostSide[] = "MORIX: Major Ver = 1; Minor Ver = 2 in QUARNE\n";
constexpr CHAR8 kVersionWrong[] = "MORIX: Error! The reported version of MORIX FW is wrong.(0.0.0.0)\n";

// The ICH9 register the end-of-post reset sets bit 20 of (0:31:0, 0xAC).
constexpr UINT32 kEopRegister = 0xAC;
constexpr UINT32 kEopBit = 1u << 20;

void SetFirmwareStatus(UINT32 hfsts1, UINT32 hfsts2) {
  PciWrite32(0, 22, 0, kHfSts1, hfsts1);
  PciWrite32(0, 22, 0, kHfSts2, hfsts2);
}

void StatusText(CHAR8* text, UINTN size, UINT32 status) { Format(text, size, "MORIX: OrvoStatus = %x\n", status); }

// Setup after a run that reached the queries and found nothing behind them:
// the fallback version 1.2, no firmware version, and the status words.
void QueriedSetup(UINT8* want, UINT32 orvo_status, UINT8 eop_after_reset) {
  Copy(want, g_setup_written, kSetupSize);
  StartValues(want, orvo_status);
  want[65] = eop_after_reset;
  want[66] = 1;
  want[67] = 2;
}

// The installed table works through the firmware's relocation of the image.
void ExpectWorkingProtocol(Case& c, UINT32 hfsts1) {
  c.ExpectProtocol(true);
  if (!g_run.protocol_on_handle) return;
  auto* zule = static_cast<ZULE_PROTOCOL*>(g_run.protocol);
  UINT32 status = 0;
  EFI_STATUS result = zule->GetOrvoStatus(&status);
  c.Check(result == EFI_SUCCESS && status == hfsts1, "GetOrvoStatus %r, %x", result, status);
  result = zule->NotSupported();
  c.Check(result == EFI_UNSUPPORTED, "NotSupported %r", result);
  c.Check(zule->FlowControlAddress == 0, "FlowControlAddress %u", zule->FlowControlAddress);
}

// Bit 9 clear: the driver polls for 15 s of its 24 MHz clock, which on QEMU's
// 100 MHz HPET is 3.6 s, printing the status on every poll, then classifies
// the last status (state 3: invalid).
void StartupWaitExpiresOnHpet(Case& c) {
  WriteSetup(c, 1);
  SetFirmwareStatus(0x00000003, 0);
  MmioWrite32(kHpetConfig, 1);
  UINT32 before = MmioRead32(kHpetCounter);
  RunDriver();
  UINT32 waited = MmioRead32(kHpetCounter) - before;
  c.Note("%u status polls in %u ms of HPET time", static_cast<unsigned>(g_log.count - 2),
         static_cast<unsigned>(waited / 100000u));
  c.ExpectStart(EFI_SUCCESS);
  CHAR8 polled[40];
  StatusText(polled, sizeof(polled), 3);
  c.Check(g_log.count >= 3, "%u reports: the driver did not poll", static_cast<unsigned>(g_log.count));
  for (UINTN i = 0; i + 1 < g_log.count && i < kKeptReports; ++i) {
    if (!SameText(g_log.reports[i].text, polled)) {
      c.Check(false, "report %u \"%a\" during the wait", static_cast<unsigned>(i), g_log.reports[i].text);
      break;
    }
  }
  c.Check(SameText(g_log.last.text, "MORIX: ORVO Status is Invalid ! (Status: 0x3)\n"), "last report \"%a\"",
          g_log.last.text);
  c.Check(waited >= kStartupWaitTicks, "the wait ended after %u HPET ticks", waited);
  c.ExpectProtocol(false);
  UINT8 want[kSetupSize];
  Copy(want, g_setup_written, kSetupSize);
  StartValues(want, 3);
  ExpectSetup(c, want, kSetupSize);
}

// Bits 15:12 not zero win over the state field: stopped, with the error code.
void StoppedFirmware(Case& c) {
  WriteSetup(c, 1);
  SetFirmwareStatus(0x00002205, 0);
  RunDriver();
  c.ExpectStart(EFI_SUCCESS);
  CHAR8 polled[40];
  StatusText(polled, sizeof(polled), 0x2205);
  const CHAR8* const texts[] = {polled, "Firmware has stopped normal operation\n"};
  c.ExpectTraces(texts, 2);
  c.Check(g_log.count == 3, "%u status codes, want 3", static_cast<unsigned>(g_log.count));
  const Report& error = g_log.reports[2];
  c.Check(error.type == 0x80000002u && error.value == 0x03000007u && !error.has_text,
          "error code %x/%x, want 80000002/3000007 without data", error.type, error.value);
  c.ExpectProtocol(false);
  UINT8 want[kSetupSize];
  Copy(want, g_setup_written, kSetupSize);
  StartValues(want, 0x2205);
  ExpectSetup(c, want, kSetupSize);
}

struct AcceptedCase {
  UINT32 hfsts1;
  UINT32 hfsts2;
  const CHAR8* state_text;
  UINT8 eop_after_reset;  // with an EOPStatus record of 1 on entry
  bool record_kept;
};

// Accepted states with an EOPStatus record: the condition (HfSts1 bit 9 and
// HfSts2 bit 11) still present keeps the record and reports 1; gone, it
// reports 0 and deletes the record. Both then query, install and write back.
void AcceptedStates(Case& c) {
  const AcceptedCase cases[] = {
      {0x00000205, 1u << 11, kNormal, 1, true},
      {0x00000204, 0, kRecovery, 0, false},
  };
  for (const AcceptedCase& a : cases) {
    WriteSetup(c, 1);
    WriteEopStatus(c, 1);
    SetFirmwareStatus(a.hfsts1, a.hfsts2);
    RunDriver();
    c.ExpectStart(EFI_SUCCESS);
    CHAR8 polled[40];
    StatusText(polled, sizeof(polled), a.hfsts1);
    const CHAR8* const texts[] = {polled, a.state_text, kInterfaceFailed, kFirmwareSide, kHostSide, kVersionWrong};
    c.ExpectOnlyTraces(texts);
    ExpectWorkingProtocol(c, a.hfsts1);
    UINT8 want[kSetupSize];
    QueriedSetup(want, a.hfsts1, a.eop_after_reset);
    ExpectSetup(c, want, kSetupSize);
    EopStatusVariable eop = ReadEopStatus();
    if (a.record_kept) {
      c.Check(eop.status == EFI_SUCCESS && eop.size == 1 && eop.data[0] == 1, "EOPStatus %r, %u bytes", eop.status,
              static_cast<unsigned>(eop.size));
    } else {
      c.Check(eop.status == EFI_NOT_FOUND, "EOPStatus %r, want it deleted", eop.status);
    }
  }
}

// The condition without a record: the driver sets the chipset bit, records
// EOPStatus = 1 and resets cold. The reset ends the copy, so Setup is not
// written back and nothing is installed.
void EndOfPostReset(Case& c) {
  UINT32 chipset = PciRead32(0, 31, 0, kEopRegister);
  // Only check the chipset bit where this machine lets it be set at all.
  PciWrite32(0, 31, 0, kEopRegister, chipset | kEopBit);
  bool settable = (PciRead32(0, 31, 0, kEopRegister) & kEopBit) != 0;
  PciWrite32(0, 31, 0, kEopRegister, chipset & ~kEopBit);

  WriteSetup(c, 1);
  SetFirmwareStatus(0x00000205, 1u << 11);
  InterceptResets(true);
  RunDriver();
  InterceptResets(false);
  UINT32 after = PciRead32(0, 31, 0, kEopRegister);
  PciWrite32(0, 31, 0, kEopRegister, chipset);

  c.ExpectStartEnded();
  c.Check(g_reset.calls == 1 && g_reset.type == EfiResetCold && g_reset.status == EFI_SUCCESS && g_reset.data_size == 0,
          "%u resets, type %u", static_cast<unsigned>(g_reset.calls), static_cast<unsigned>(g_reset.type));
  CHAR8 polled[40];
  StatusText(polled, sizeof(polled), 0x205);
  const CHAR8* const texts[] = {polled, kNormal};
  c.ExpectOnlyTraces(texts);
  EopStatusVariable eop = ReadEopStatus();
  c.Check(eop.status == EFI_SUCCESS && eop.size == 1 && eop.data[0] == 1 && eop.attributes == kVariableAttributes,
          "EOPStatus %r, %u bytes, attributes %x", eop.status, static_cast<unsigned>(eop.size), eop.attributes);
  if (settable) {
    c.Check((after & kEopBit) != 0, "0:31:0 offset 0xAC is %08x, bit 20 not set", after);
  } else {
    c.Note("0:31:0 offset 0xAC bit 20 cannot be set on this machine (reads %08x)", after);
  }
  c.ExpectProtocol(false);
  ExpectSetup(c, g_setup_written, kSetupSize);
}

constexpr CaseEntry kCases[] = {
    {"startup-wait-expires-on-hpet", StartupWaitExpiresOnHpet},
    {"stopped-firmware", StoppedFirmware},
    {"accepted-states-query-and-install", AcceptedStates},
    {"end-of-post-reset", EndOfPostReset},
};

}  // namespace

const CaseSet kDevice22Cases = {"device22", kCases, sizeof(kCases) / sizeof(kCases[0])};

}  // namespace uefi_test
