// SPDX-License-Identifier: BSD-2-Clause-Patent
// Cases on a plain q35 machine. Nothing answers at device 22 through the
// configuration ports, and the memory-mapped configuration window the driver
// uses (0xE0000000) is not where q35 decodes one (0xB0000000): QEMU reads that
// unclaimed memory as zero. What the driver can reach is its Setup gate, the
// absent-ZULE-1 path and the policy that hides functions on the gate-closed
// path, with its chipset-series check.
#include "Cases.h"

namespace uefi_test {
namespace {

constexpr CHAR8 kGateNotFound[] = "ORVO is disabled in setup or setup is not valid E\n";
constexpr CHAR8 kGateOff[] = "ORVO is disabled in setup or setup is not valid 0\n";
constexpr CHAR8 kDeviceDisabled[] = "Zule device is disabled\n";
constexpr CHAR8 kAssertFalse[] = "((BOOLEAN)(0==1))";

// The driver's configuration window, and where in it the LPC function's
// device id (0:31:0, offset 2) lies.
constexpr UINT32 kDriverWindowBase = 0xE0000000u;
constexpr UINTN kDriverLpcDeviceId = kDriverWindowBase + (31u << 15) + 2;
// q35's PCIEXBAR (host bridge 0:0:0, offset 0x60): base, length 256 MiB, enable.
constexpr UINT32 kPciExBar = 0x60;

// Without a debug-output protocol every assertion returns, so the whole
// gate-closed policy runs; the variable is not written back.
void SetupAbsent(Case& c) {
  RunDriver();
  c.ExpectStart(EFI_SUCCESS);
  c.ExpectOnlyTraces({kGateNotFound});
  c.ExpectProtocol(false);
  ExpectSetupAbsent(c);
}

void SetupOptionNotOne(Case& c) {
  const UINT8 options[] = {0, 2};
  for (UINT8 option : options) {
    WriteSetup(c, option);
    RunDriver();
    c.ExpectStart(EFI_SUCCESS);
    c.ExpectOnlyTraces({kGateOff});
    c.ExpectProtocol(false);
    ExpectSetup(c, g_setup_written, kSetupSize);
  }
}

// Option 1 passes the gate; ZULE-1's identification reads all ones, so the
// driver writes the Setup record back with its start values and stops. No
// policy runs on this path, so the debug channel stays silent.
void SetupOptionOneDeviceAbsent(Case& c) {
  PublishDebugOutput(0, true);
  WriteSetup(c, 1);
  RunDriver();
  c.ExpectStart(EFI_SUCCESS);
  c.ExpectOnlyTraces({kDeviceDisabled});
  c.ExpectNoDebugOutput(0);
  c.ExpectProtocol(false);
  UINT8 want[kSetupSize];
  Copy(want, g_setup_written, kSetupSize);
  StartValues(want, 0xFFFFFFFFu);
  ExpectSetup(c, want, kSetupSize);
}

// Runs right after a copy whose Setup buffer held the option 1: a fresh copy
// starts from its load-time zeros, so a 64-byte variable leaves offset 64 at
// zero and the gate closes (a reused buffer would have let it through).
void ShortSetupInFreshCopy(Case& c) {
  WriteSetup(c, 1);
  RunDriver();
  WriteSetup(c, 1, 64);
  RunDriver();
  c.ExpectStart(EFI_SUCCESS);
  c.ExpectOnlyTraces({kGateOff});
  ExpectSetup(c, g_setup_written, 64);
}

// Checks the one message and the halting assertion of the series check.
void ExpectUnrecognisedSeries(Case& c, int output, UINT16 lpc_device_id) {
  CHAR8 want[80];
  Format(want, sizeof(want), "Unsupported TREL SKU, LpcDeviceId: 0x%04x!\n", lpc_device_id);
  const DebugLog& log = g_debug[output];
  c.Check(log.prints == 1, "%u debug messages, want 1", static_cast<unsigned>(log.prints));
  c.Check(log.levels[0] == 0x80000000u, "message level %x", static_cast<unsigned>(log.levels[0]));
  c.Check(SameText(log.texts[0], want), "message \"%a\", want \"%a\"", log.texts[0], want);
  c.Check(log.asserts == 1, "%u assertions, want 1", static_cast<unsigned>(log.asserts));
  c.Check(SameText(log.assert_text, kAssertFalse), "assertion \"%a\"", log.assert_text);
  c.Check(log.assert_file[0] != 0 && log.assert_line > 0, "assertion at \"%a\" line %u", log.assert_file,
          static_cast<unsigned>(log.assert_line));
}

// The gate-closed policy asks for the chipset series first. Nothing decodes
// the driver's window on q35, so the LPC device id reads whatever QEMU gives
// for unclaimed memory, which is in neither series list: the message carries
// that value across to the app's protocol, and the assertion halts the copy
// (here: ends the case). The rest of the policy never runs.
void DebugOutputOnUnrecognisedSeries(Case& c) {
  UINT16 seen = MmioRead16(kDriverLpcDeviceId);
  c.Note("the driver's window reads LPC device id 0x%04x", seen);
  PublishDebugOutput(0, true);
  WriteSetup(c, 0);
  RunDriver();
  c.ExpectStartEnded();
  c.ExpectOnlyTraces({kGateOff});
  ExpectUnrecognisedSeries(c, 0, seen);
  c.ExpectProtocol(false);
  ExpectSetup(c, g_setup_written, kSetupSize);
}

// With q35's configuration window moved to the driver's base for the length
// of the start, the driver reads the real LPC function: its id (0x2918 on
// q35) is a non-zero variable argument that must arrive intact.
void DebugOutputWithWindowAtDriverBase(Case& c) {
  UINT32 saved = PciRead32(0, 0, 0, kPciExBar);
  PciWrite32(0, 0, 0, kPciExBar, kDriverWindowBase | 1u);
  UINT16 lpc = MmioRead16(kDriverLpcDeviceId);
  PublishDebugOutput(0, true);
  WriteSetup(c, 0);
  RunDriver();
  PciWrite32(0, 0, 0, kPciExBar, saved);
  c.Check(lpc == PciRead32(0, 31, 0, 0) >> 16, "moved window shows LPC id %04x", lpc);
  c.ExpectStartEnded();
  c.ExpectOnlyTraces({kGateOff});
  ExpectUnrecognisedSeries(c, 0, lpc);
}

// Each copy looks the debug-output protocol up for itself: with the first
// protocol withdrawn and a second one published, a new copy reports to the
// second only.
void DebugOutputFoundByEachCopy(Case& c) {
  UINT16 seen = MmioRead16(kDriverLpcDeviceId);
  PublishDebugOutput(0, true);
  WriteSetup(c, 0);
  RunDriver();
  c.Check(g_debug[0].asserts == 1, "first copy: %u assertions at the first protocol",
          static_cast<unsigned>(g_debug[0].asserts));
  PublishDebugOutput(0, false);
  PublishDebugOutput(1, true);
  RunDriver();
  c.ExpectStartEnded();
  c.ExpectNoDebugOutput(0);
  ExpectUnrecognisedSeries(c, 1, seen);
}

constexpr CaseEntry kCases[] = {
    {"setup-absent", SetupAbsent},
    {"setup-option-not-1", SetupOptionNotOne},
    {"setup-option-1-zule1-absent", SetupOptionOneDeviceAbsent},
    {"short-setup-in-fresh-copy", ShortSetupInFreshCopy},
    {"debug-output-unrecognised-series", DebugOutputOnUnrecognisedSeries},
    {"debug-output-window-at-driver-base", DebugOutputWithWindowAtDriverBase},
    {"debug-output-found-by-each-copy", DebugOutputFoundByEachCopy},
};

}  // namespace

const CaseSet kQ35Cases = {"q35", kCases, sizeof(kCases) / sizeof(kCases[0])};

}  // namespace uefi_test
