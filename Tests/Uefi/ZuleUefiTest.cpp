// SPDX-License-Identifier: BSD-2-Clause-Patent
// The UEFI test application: loads the real ZuleDxe.efi, embedded in this
// image, inside the firmware and checks what it does, case by case.
//
// For each case the app prepares the Setup and EOPStatus variables, optionally
// publishes a debug-output protocol, loads the driver from the embedded buffer
// and starts it, then checks the entry status, the trace texts that reached
// the status-code handler, the debug output, the protocol on the driver's
// image handle and the Setup variable afterwards. It prints one line per case
// and a closing "N passed, M failed" line, then shuts the machine down.
//
// A halting assertion in the driver ends only its case: the app's Assert
// leaves the driver with the firmware's own Exit service, so StartImage
// returns EFI_ABORTED to the case and the firmware unloads that copy (see
// EndRunningDriver).
#include "Cases.h"

extern "C" const UINT8 gZuleDxeImage[];
extern "C" const UINT8 gZuleDxeImageEnd[];

namespace uefi_test {

// --- Status codes ------------------------------------------------------------------

namespace {

const EFI_GUID kDebugOutputGuid = {0x36232936, 0x0E76, 0x31C8, {0xA1, 0x3A, 0x3A, 0xF2, 0xFC, 0x1C, 0x39, 0x32}};

struct DebugOutputProtocol {
  void(EFIAPI* print)(UINTN level, const CHAR8* format, VA_LIST args);
  void(EFIAPI* assert_failed)(const CHAR8* file, UINTN line, const CHAR8* description);
};

RscHandlerProtocol* g_rsc = nullptr;
bool g_capturing = false;

void CopyText(CHAR8* to, UINTN size, const CHAR8* from) {
  UINTN n = 0;
  for (; from != nullptr && from[n] != 0 && n + 1 < size; ++n) to[n] = from[n];
  to[n] = 0;
}

void Record(Report& report, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, EFI_STATUS_CODE_DATA* data) {
  report.type = type;
  report.value = value;
  report.has_text = false;
  report.text_length = 0;
  report.text[0] = 0;
  const CHAR8* text = StatusCodeText(data);
  if (text == nullptr) return;
  report.has_text = true;
  report.text_length = Length(text);
  CopyText(report.text, sizeof(report.text), text);
}

// Registered at TPL_HIGH_LEVEL, so it runs synchronously inside the driver's
// report, with the driver's own record: the text pointer is still valid.
EFI_STATUS EFIAPI OnStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                               EFI_GUID* caller, EFI_STATUS_CODE_DATA* data) {
  if (!g_capturing) return EFI_SUCCESS;
  if (g_log.count < kKeptReports) Record(g_log.reports[g_log.count], type, value, data);
  Record(g_log.last, type, value, data);
  ++g_log.count;
  return EFI_SUCCESS;
}

// --- Debug output ------------------------------------------------------------------

EFI_HANDLE g_running = nullptr;  // the driver copy being started, if any
JumpBuffer g_case_exit;

// Ends the driver copy that is running. The firmware's Exit unwinds to its
// StartImage, which then returns the exit status; only if Exit refuses (the
// caller is not the running image) does the app jump back on its own.
[[noreturn]] void EndRunningDriver() {
  using ExitService = EFI_STATUS(EFIAPI*)(EFI_HANDLE image, EFI_STATUS status, UINTN size, CHAR16 * data);
  reinterpret_cast<ExitService>(g_bs->Exit)(g_running, EFI_ABORTED, 0, nullptr);
  LongJump(&g_case_exit, 1);
}

template <int kIndex>
void EFIAPI DebugPrint(UINTN level, const CHAR8* format, VA_LIST args) {
  DebugLog& log = g_debug[kIndex];
  if (log.prints < kKeptPrints) {
    log.levels[log.prints] = level;
    FormatV(log.texts[log.prints], sizeof(log.texts[0]), format, args);
  }
  ++log.prints;
}

template <int kIndex>
void EFIAPI DebugAssert(const CHAR8* file, UINTN line, const CHAR8* description) {
  DebugLog& log = g_debug[kIndex];
  if (log.asserts == 0) {
    CopyText(log.assert_file, sizeof(log.assert_file), file);
    CopyText(log.assert_text, sizeof(log.assert_text), description);
    log.assert_line = line;
  }
  ++log.asserts;
  // The driver halts after Assert; a test must go on, so the copy ends here.
  if (g_running != nullptr) EndRunningDriver();
}

DebugOutputProtocol g_debug_output[kDebugOutputs] = {
    {DebugPrint<0>, DebugAssert<0>},
    {DebugPrint<1>, DebugAssert<1>},
};
EFI_HANDLE g_debug_handle[kDebugOutputs] = {nullptr, nullptr};

EFI_RESET_SYSTEM g_firmware_reset = nullptr;

void EFIAPI RecordReset(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, VOID* data) {
  ++g_reset.calls;
  g_reset.type = type;
  g_reset.status = status;
  g_reset.data_size = data_size;
  if (g_running != nullptr) EndRunningDriver();
  g_firmware_reset(type, status, data_size, data);
}

}  // namespace

ResetRecord g_reset;

void InterceptResets(bool on) {
  // The table's CRC is left alone: the entry goes back before anyone who
  // checks it runs, and the driver reaches the service through the table.
  if (on && g_firmware_reset == nullptr) {
    g_firmware_reset = g_rt->ResetSystem;
    g_rt->ResetSystem = RecordReset;
  } else if (!on && g_firmware_reset != nullptr) {
    g_rt->ResetSystem = g_firmware_reset;
    g_firmware_reset = nullptr;
  }
}

ReportLog g_log;
DebugLog g_debug[kDebugOutputs];
Run g_run;

void PublishDebugOutput(int index, bool on) {
  EFI_GUID guid = kDebugOutputGuid;
  if (on && g_debug_handle[index] == nullptr) {
    g_bs->InstallMultipleProtocolInterfaces(&g_debug_handle[index], &guid, &g_debug_output[index], nullptr);
  } else if (!on && g_debug_handle[index] != nullptr) {
    g_bs->UninstallProtocolInterface(g_debug_handle[index], &guid, &g_debug_output[index]);
    g_debug_handle[index] = nullptr;
  }
}

void RunDriver() {
  Fill(&g_log, sizeof(g_log), 0);
  Fill(g_debug, sizeof(g_debug), 0);
  Fill(&g_run, sizeof(g_run), 0);
  Fill(&g_reset, sizeof(g_reset), 0);
  g_run.load = EFI_NOT_STARTED;
  g_run.start = EFI_NOT_STARTED;

  UINTN size = static_cast<UINTN>(gZuleDxeImageEnd - gZuleDxeImage);
  g_run.load = g_bs->LoadImage(FALSE, g_image, nullptr, const_cast<UINT8*>(gZuleDxeImage), size, &g_run.handle);
  if (EFI_ERROR(g_run.load)) return;

  g_capturing = true;
  g_running = g_run.handle;
  // g_run is global so that its fields survive the jump back.
  if (SetJump(&g_case_exit) == 0) {
    UINTN exit_size = 0;
    CHAR16* exit_data = nullptr;
    g_run.start = g_bs->StartImage(g_run.handle, &exit_size, &exit_data);
  } else {
    g_run.jumped = true;
  }
  g_running = nullptr;
  g_capturing = false;

  // Only looked at, never called: after a failed start the firmware has
  // unloaded the copy, and an interface left behind would point into it.
  void* interface = nullptr;
  EFI_GUID guid = kZuleProtocolGuid;
  g_run.protocol_on_handle = !EFI_ERROR(g_bs->HandleProtocol(g_run.handle, &guid, &interface));
  g_run.protocol = interface;
}

// --- Case bookkeeping ------------------------------------------------------------------

void EFIAPI Case::Check(bool ok, const CHAR8* format, ...) {
  if (ok) return;
  if (failures_++ == 0) {
    CHAR8 text[sizeof(reason_)];
    VA_LIST args;
    VA_START(args, format);
    FormatV(text, sizeof(text), format, args);
    VA_END(args);
    // Trace texts end in a newline; the verdict must stay on one line.
    UINTN n = 0;
    for (UINTN i = 0; text[i] != 0 && n + 2 < sizeof(reason_); ++i) {
      if (text[i] == '\n') {
        reason_[n++] = '\\';
        reason_[n++] = 'n';
      } else {
        reason_[n++] = text[i];
      }
    }
    reason_[n] = 0;
  }
}

void Case::ExpectStart(EFI_STATUS want) {
  Check(!EFI_ERROR(g_run.load), "LoadImage %r", g_run.load);
  Check(g_run.start == want, "StartImage %r, want %r", g_run.start, want);
  Check(!g_run.jumped, "the driver had to be left by a jump");
}

void Case::ExpectStartEnded() {
  Check(!EFI_ERROR(g_run.load), "LoadImage %r", g_run.load);
  Check(g_run.start == EFI_ABORTED, "StartImage %r, want the copy ended (EFI_ABORTED)", g_run.start);
}

void EFIAPI Case::Note(const CHAR8* format, ...) {
  CHAR8 text[200];
  VA_LIST args;
  VA_START(args, format);
  FormatV(text, sizeof(text), format, args);
  VA_END(args);
  Print("ZULE-UEFI-TEST note: %a: %a\n", name_, text);
}

void Case::ExpectTraces(const CHAR8* const* texts, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    if (i >= g_log.count || i >= kKeptReports) {
      Check(false, "trace %u missing: \"%a\"", static_cast<unsigned>(i), texts[i]);
      return;
    }
    const Report& report = g_log.reports[i];
    Check(report.type == EFI_DEBUG_CODE && report.value == 0x03000000u && report.has_text,
          "report %u is %x/%x, want a debug-code text", static_cast<unsigned>(i), report.type, report.value);
    Check(SameText(report.text, texts[i]), "trace %u \"%a\", want \"%a\"", static_cast<unsigned>(i), report.text,
          texts[i]);
  }
}

void Case::ExpectOnlyTraces(const CHAR8* const* texts, UINTN count) {
  ExpectTraces(texts, count);
  Check(g_log.count == count, "%u status codes, want %u", static_cast<unsigned>(g_log.count),
        static_cast<unsigned>(count));
}

void Case::ExpectNoDebugOutput(int index) {
  Check(g_debug[index].prints == 0, "%u debug messages, first \"%a\"", static_cast<unsigned>(g_debug[index].prints),
        g_debug[index].texts[0]);
  Check(g_debug[index].asserts == 0, "assertion \"%a\"", g_debug[index].assert_text);
}

void Case::ExpectProtocol(bool installed) {
  Check(g_run.protocol_on_handle == installed, "ZULE_PROTOCOL %a the driver's image handle",
        g_run.protocol_on_handle ? "on" : "not on");
}

// --- Variables ----------------------------------------------------------------------

UINT8 g_setup_written[kSetupSize];
SetupVariable g_setup_read;

void WriteSetup(Case& c, UINT8 option, UINTN size) {
  for (UINTN i = 0; i < kSetupSize; ++i) g_setup_written[i] = static_cast<UINT8>(0x30 + i * 13);
  for (UINTN i = 65; i <= 85; ++i) g_setup_written[i] = 0xA5;  // none of the driver's start values
  g_setup_written[64] = option;
  EFI_GUID guid = kSetupGuid;
  EFI_STATUS status = g_rt->SetVariable(kSetupName, &guid, kVariableAttributes, size, g_setup_written);
  c.Check(status == EFI_SUCCESS, "SetVariable(Setup) %r", status);
}

void ReadSetup() {
  Fill(&g_setup_read, sizeof(g_setup_read), 0);
  g_setup_read.size = sizeof(g_setup_read.data);
  EFI_GUID guid = kSetupGuid;
  g_setup_read.status =
      g_rt->GetVariable(kSetupName, &guid, &g_setup_read.attributes, &g_setup_read.size, g_setup_read.data);
}

void ExpectSetup(Case& c, const UINT8* want, UINTN size) {
  ReadSetup();
  c.Check(g_setup_read.status == EFI_SUCCESS, "GetVariable(Setup) %r", g_setup_read.status);
  c.Check(g_setup_read.size == size, "Setup size %u, want %u", static_cast<unsigned>(g_setup_read.size),
          static_cast<unsigned>(size));
  c.Check(g_setup_read.attributes == kVariableAttributes, "Setup attributes %x", g_setup_read.attributes);
  for (UINTN i = 0; i < size && i < sizeof(g_setup_read.data); ++i) {
    if (g_setup_read.data[i] != want[i]) {
      c.Check(false, "Setup byte %u is %02x, want %02x", static_cast<unsigned>(i), g_setup_read.data[i], want[i]);
      break;
    }
  }
}

void ExpectSetupAbsent(Case& c) {
  ReadSetup();
  c.Check(g_setup_read.status == EFI_NOT_FOUND, "GetVariable(Setup) %r, want EFI_NOT_FOUND", g_setup_read.status);
}

void StartValues(UINT8* setup, UINT32 orvo_status) {
  for (UINTN i = 66; i <= 75; ++i) setup[i] = 0;
  for (UINTN i = 0; i < 4; ++i) setup[76 + i] = static_cast<UINT8>(orvo_status >> (8 * i));
  for (UINTN i = 80; i <= 83; ++i) setup[i] = 0xFF;
  setup[84] = 0;
  setup[85] = 0;
}

void WriteEopStatus(Case& c, UINT8 value) {
  EFI_GUID guid = kZuleProtocolGuid;
  EFI_STATUS status = g_rt->SetVariable(kEopStatusName, &guid, kVariableAttributes, 1, &value);
  c.Check(status == EFI_SUCCESS, "SetVariable(EOPStatus) %r", status);
}

EopStatusVariable ReadEopStatus() {
  EopStatusVariable v;
  Fill(&v, sizeof(v), 0);
  v.size = sizeof(v.data);
  EFI_GUID guid = kZuleProtocolGuid;
  v.status = g_rt->GetVariable(kEopStatusName, &guid, &v.attributes, &v.size, v.data);
  return v;
}

}  // namespace uefi_test

// --- Entry -------------------------------------------------------------------------------

using namespace uefi_test;

extern "C" EFI_STATUS EFIAPI ZuleUefiTestMain(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
  KeepTables(image, system_table);
  g_bs->SetWatchdogTimer(0, 0, 0, nullptr);

  bool device22 = PciRead32(0, 22, 0, 0) != 0xFFFFFFFFu;
  const CaseSet& set = device22 ? kDevice22Cases : kQ35Cases;
  Print("\nZULE-UEFI-TEST begin: %a, %u cases, driver image %u bytes\n", set.name, static_cast<unsigned>(set.count),
        static_cast<unsigned>(gZuleDxeImageEnd - gZuleDxeImage));

  EFI_GUID guid = kRscHandlerGuid;
  void* interface = nullptr;
  EFI_STATUS status = g_bs->LocateProtocol(&guid, nullptr, &interface);
  if (!EFI_ERROR(status)) {
    g_rsc = static_cast<RscHandlerProtocol*>(interface);
    status = g_rsc->register_callback(OnStatusCode, TPL_HIGH_LEVEL);
  }
  if (EFI_ERROR(status)) Print("ZULE-UEFI-TEST note: no status-code handler (%r)\n", status);
  guid = kDebugOutputGuid;
  if (!EFI_ERROR(g_bs->LocateProtocol(&guid, nullptr, &interface))) {
    Print("ZULE-UEFI-TEST note: the firmware already publishes a debug-output protocol\n");
  }

  UINTN passed = 0;
  UINTN failed = 0;
  for (UINTN i = 0; i < set.count; ++i) {
    Case c(set.cases[i].name);
    DeleteVariable(kSetupName, kSetupGuid);
    DeleteVariable(kEopStatusName, kZuleProtocolGuid);
    set.cases[i].run(c);
    for (int d = 0; d < kDebugOutputs; ++d) PublishDebugOutput(d, false);
    InterceptResets(false);
    if (c.failures() == 0) {
      ++passed;
      Print("ZULE-UEFI-TEST PASS %a\n", c.name());
    } else {
      ++failed;
      Print("ZULE-UEFI-TEST FAIL %a: %a", c.name(), c.reason());
      if (c.failures() > 1) Print(" (+%u more)", static_cast<unsigned>(c.failures() - 1));
      Print("\n");
    }
  }

  if (g_rsc != nullptr) g_rsc->unregister_callback(OnStatusCode);
  DeleteVariable(kSetupName, kSetupGuid);
  DeleteVariable(kEopStatusName, kZuleProtocolGuid);
  Print("ZULE-UEFI-TEST end: %u passed, %u failed\n", static_cast<unsigned>(passed), static_cast<unsigned>(failed));
  g_rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
