// SPDX-License-Identifier: BSD-2-Clause-Patent
// What a case of the UEFI test application can do and see: run the embedded
// driver, read back what reached the status-code handler and the debug-output
// protocol, and prepare and check the Setup variable.
#ifndef TESTS_UEFI_CASES_H_
#define TESTS_UEFI_CASES_H_

#include "TestSupport.h"

namespace uefi_test {

// --- What one driver start left behind -----------------------------------------------
struct Run {
  EFI_STATUS load;
  EFI_STATUS start;
  EFI_HANDLE handle;
  bool jumped;              // StartImage never returned; the app jumped back
  bool protocol_on_handle;  // ZULE_PROTOCOL found on the driver's image handle
  void* protocol;
};
extern Run g_run;

struct Report {
  UINT32 type;
  UINT32 value;
  bool has_text;
  UINTN text_length;
  CHAR8 text[160];
};

// The first reports in order, and the last one: the start-up wait may report
// thousands of times.
constexpr UINTN kKeptReports = 48;
struct ReportLog {
  Report reports[kKeptReports];
  Report last;
  UINTN count;
};
extern ReportLog g_log;

constexpr int kDebugOutputs = 2;
constexpr UINTN kKeptPrints = 8;
struct DebugLog {
  UINTN prints;
  UINTN levels[kKeptPrints];
  CHAR8 texts[kKeptPrints][160];
  UINTN asserts;
  CHAR8 assert_file[96];
  UINTN assert_line;
  CHAR8 assert_text[160];
};
// Two separate debug-output protocols, so that a case can tell which one a
// driver copy found.
extern DebugLog g_debug[kDebugOutputs];

void PublishDebugOutput(int index, bool on);

// While on, the runtime services' ResetSystem is replaced by a recorder that
// ends the running driver copy as a real reset would end the boot: nothing of
// the driver runs after it.
struct ResetRecord {
  UINTN calls;
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  UINTN data_size;
};
extern ResetRecord g_reset;
void InterceptResets(bool on);

// Loads the embedded driver and starts it; the results land in g_run, g_log
// and g_debug. A halting assertion ends the start with EFI_ABORTED.
void RunDriver();

// --- A case ------------------------------------------------------------------------------
class Case {
 public:
  explicit Case(const CHAR8* name) : name_(name) {}
  const CHAR8* name() const { return name_; }
  const CHAR8* reason() const { return reason_; }
  UINTN failures() const { return failures_; }

  // Records a failure when `ok` is false; the first one gives the reason.
  void EFIAPI Check(bool ok, const CHAR8* format, ...);

  void ExpectStart(EFI_STATUS want);
  // The first reports are these debug-code texts, in order.
  void ExpectTraces(const CHAR8* const* texts, UINTN count);
  // ... and nothing else was reported.
  void ExpectOnlyTraces(const CHAR8* const* texts, UINTN count);
  template <UINTN N>
  void ExpectOnlyTraces(const CHAR8* const (&texts)[N]) {
    ExpectOnlyTraces(texts, N);
  }
  void ExpectNoDebugOutput(int index);
  void ExpectProtocol(bool installed);
  // The start ended as a real reset or a halting assertion would end a boot.
  void ExpectStartEnded();

  // An observation worth reading in the log whatever the verdict.
  void EFIAPI Note(const CHAR8* format, ...);

 private:
  const CHAR8* name_;
  UINTN failures_ = 0;
  CHAR8 reason_[200] = {};
};

struct CaseEntry {
  const CHAR8* name;
  void (*run)(Case& c);
};
struct CaseSet {
  const CHAR8* name;
  const CaseEntry* cases;
  UINTN count;
};
// Plain q35: nothing answers at device 22. With a device at 0:22.0: its
// configuration space stands in for ZULE-1's status registers.
extern const CaseSet kQ35Cases;
extern const CaseSet kDevice22Cases;

// --- The Setup variable ------------------------------------------------------------------
constexpr UINTN kSetupSize = 3458;
struct SetupVariable {
  EFI_STATUS status;
  UINTN size;
  UINT32 attributes;
  UINT8 data[4096];
};
// The bytes the last WriteSetup wrote: a pattern with none of the driver's
// start values in offsets 65 to 85, and the option byte at 64.
extern UINT8 g_setup_written[kSetupSize];
extern SetupVariable g_setup_read;

void WriteSetup(Case& c, UINT8 option, UINTN size = kSetupSize);
void ReadSetup();
void ExpectSetup(Case& c, const UINT8* want, UINTN size);
void ExpectSetupAbsent(Case& c);
// The driver's start values in offsets 66 to 85, with OrvoStatus at 76.
void StartValues(UINT8* setup, UINT32 orvo_status);

// --- The EOPStatus variable ----------------------------------------------------------
void WriteEopStatus(Case& c, UINT8 value);
struct EopStatusVariable {
  EFI_STATUS status;
  UINTN size;
  UINT32 attributes;
  UINT8 data[8];
};
EopStatusVariable ReadEopStatus();

}  // namespace uefi_test

#endif
