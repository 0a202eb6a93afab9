// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated UEFI platform of one boot: a real EFI_SYSTEM_TABLE with boot
// and runtime service tables in UEFI order, a protocol database, events, the
// variable store, the configuration table with the HOB list, the PI
// status-code protocol and the platform's debug-output protocol.
//
// Every table entry is an EFIAPI (ms_abi) function of the simulator that
// dispatches to the current instance, so the driver calls it exactly as it
// would call firmware. Every call is recorded with its virtual time. A slot
// the driver has no business calling records a violation and ends the boot;
// misuse that a platform tolerates (a task-priority level restored upwards, a
// service called above its level) records a violation and goes on. A test
// fails on violations.
//
// ResetSystem, a halting Assert and a forbidden call end the boot by throwing
// BootEnded (see BootEnded.h).
#ifndef SIM_UEFI_UEFI_SERVICES_H_
#define SIM_UEFI_UEFI_SERVICES_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "KitTables.h"
#include "Uefi/BootEnded.h"
#include "Uefi/Guid.h"
#include "Uefi/KeptLog.h"
#include "Uefi/VariableStore.h"

namespace sim {

struct UefiConfig {
  // Publish the debug-output protocol, the status-code protocol and the SMM
  // Base2 protocol; put the HOB list in the configuration table.
  bool debug_output = true;
  bool status_code = true;
  bool hob_list = true;
  bool smm_base2 = false;
  // Services (by table name: "InstallMultipleProtocolInterfaces",
  // "CreateEventEx", "LocateProtocol", "HandleProtocol", "ReportStatusCode")
  // that return this status without doing anything. Variables have their own
  // knobs in VariableStore.
  std::map<std::string, EFI_STATUS> failing_services;
  // Entries each record (calls, status codes, debug prints, log) keeps; see
  // KeptLog.
  size_t record_capacity = kDefaultKeptCapacity;
};

// One service call as the platform saw it.
struct ServiceCall {
  Nanoseconds t;
  std::string name;    // table name: "GetVariable", "LocateProtocol", "ReportStatusCode", ...
  std::string detail;  // arguments in readable form
  EFI_STATUS status;   // what the service returned (EFI_SUCCESS for VOID services)
};

struct StatusCodeReport {
  Nanoseconds t;
  uint32_t type;
  uint32_t value;
  uint32_t instance;
  std::optional<EFI_GUID> caller;
  std::vector<uint8_t> data;        // header and payload as the caller passed them; empty without data
  std::optional<std::string> text;  // decoded from a string data record
};

struct DebugPrint {
  Nanoseconds t;
  uint64_t level;
  std::string text;
};

struct HaltRecord {
  Nanoseconds t;
  std::string file;
  uint64_t line;
  std::string description;
};

struct ResetRecord {
  Nanoseconds t;
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  std::vector<uint8_t> data;
};

struct EventRecord {
  Nanoseconds t;
  EFI_EVENT event;
  uint32_t type;
  EFI_TPL notify_tpl;
  EFI_EVENT_NOTIFY notify;
  const void* context;
  std::optional<EFI_GUID> group;
};

struct Installation {
  EFI_HANDLE handle;
  EFI_GUID guid;
  void* interface;
};

// The unified, time-ordered log for readers. Channels: "trace" (text of a
// status-code string record), "status" (any other status code), "debug"
// (with level), "assert", "reset", "call" (every other service call except
// the task-priority pair), "violation".
//
// A line that repeats the one before it is kept once: a 15-second poll that
// reports the same status a million times is one entry with its count and
// the time of its last repeat, and the record keeps the whole boot.
struct LogEntry {
  Nanoseconds t;
  std::string channel;
  std::optional<uint64_t> level;
  std::string text;
  uint64_t repeats = 0;    // further times the same line came, right after
  Nanoseconds last_t = 0;  // the latest of them (t when none)
};

// The debug-output protocol's first two entries, as the platform lays them out.
typedef VOID(EFIAPI* SIM_DEBUG_PRINT)(IN UINTN ErrorLevel, IN CONST CHAR8* Format, IN VA_LIST Marker);
typedef VOID(EFIAPI* SIM_DEBUG_ASSERT)(IN CONST CHAR8* FileName, IN UINTN LineNumber, IN CONST CHAR8* Description);
struct DebugOutputInterface {
  SIM_DEBUG_PRINT Print;
  SIM_DEBUG_ASSERT Assert;
};

using StatusCodeListener = std::function<void(const StatusCodeReport&)>;
// Runs an event's notify function for the platform; by default a plain call.
using NotifyCaller = std::function<void(EFI_EVENT_NOTIFY notify, EFI_EVENT event, void* context)>;

// Puts the CRC of a table of `size` bytes into its header, as the platform
// seals its tables.
void SealTable(EFI_TABLE_HEADER& header, size_t size);

class UefiServices {
 public:
  static constexpr uint32_t kRevision = 0x00020046;  // UEFI 2.70
  static constexpr uint32_t kFirmwareRevision = 0x10000;
  static constexpr EFI_TPL kEntryTpl = TPL_APPLICATION;

  // Services for one boot. `clock` timestamps every record and pays the
  // console's cost; `vars` is the machine's store. serial_baud 0 makes the
  // status-code console free. The new instance becomes the current one.
  UefiServices(Clock& clock, VariableStore& vars, UefiConfig config = {}, uint32_t serial_baud = 115200);
  ~UefiServices();
  UefiServices(const UefiServices&) = delete;
  UefiServices& operator=(const UefiServices&) = delete;

  // The instance the table entries dispatch to (null when none).
  static UefiServices* Current();
  void MakeCurrent();

  EFI_SYSTEM_TABLE* SystemTable() { return &system_; }
  EFI_BOOT_SERVICES* BootServices() { return &boot_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtime_; }
  // The driver's image handle for this boot.
  EFI_HANDLE ImageHandle() const { return image_handle_; }
  const UefiConfig& config() const { return config_; }
  Clock& clock() { return clock_; }
  VariableStore& vars() { return vars_; }

  // --- Task priority ------------------------------------------------------------
  EFI_TPL Tpl() const { return tpl_; }

  // --- Protocol database ----------------------------------------------------------
  // Installs as the platform or a test would, unrecorded. A null `handle`
  // makes a new one. Returns the handle.
  EFI_HANDLE InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE handle = nullptr);
  // The first installation of `guid`, or null.
  void* FindProtocol(const EFI_GUID& guid) const;
  // The interface of `guid` on `handle`, or null.
  void* ProtocolOn(EFI_HANDLE handle, const EFI_GUID& guid) const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE handle) const;
  const std::vector<Installation>& Installations() const { return installations_; }

  // --- Events ---------------------------------------------------------------------
  const std::vector<EventRecord>& Events() const { return events_; }
  // Runs the notify functions of the group's events at their levels, as
  // SignalEvent on a group member would. Returns how many ran.
  size_t SignalEventGroup(const EFI_GUID& group);
  // How notify functions are called: code the host cannot call directly
  // (an emulated image's) goes through this.
  void SetNotifyCaller(NotifyCaller caller) { notify_caller_ = std::move(caller); }

  // --- Configuration table ----------------------------------------------------------
  void AddConfigurationTable(const EFI_GUID& guid, void* table);
  void* HobList() { return config_.hob_list ? hob_list_.data() : nullptr; }

  // --- Status codes -------------------------------------------------------------------
  // Listeners see every report after it is recorded.
  void AddStatusCodeListener(StatusCodeListener listener) { listeners_.push_back(std::move(listener)); }
  std::vector<StatusCodeReport> StatusCodes() const;
  // Decoded texts of the string records, in order.
  std::vector<std::string> TraceTexts() const;
  EFI_STATUS_CODE_PROTOCOL* StatusCodeProtocol() { return &status_code_; }

  // --- Debug output --------------------------------------------------------------------
  std::vector<DebugPrint> DebugPrints() const { return debug_prints_.Items(); }
  std::vector<std::string> DebugTexts() const;
  DebugOutputInterface* DebugOutput() { return &debug_output_; }

  // --- How the boot ended ----------------------------------------------------------------
  const std::optional<HaltRecord>& Halt() const { return halt_; }
  const std::optional<ResetRecord>& Reset() const { return reset_; }
  // The violation that ended the boot, if one did.
  const std::optional<std::string>& FatalViolation() const { return fatal_violation_; }

  // --- Records -------------------------------------------------------------------------------
  std::vector<ServiceCall> Calls() const;
  std::vector<ServiceCall> CallsTo(std::string_view name) const;
  // Every call of `name`, counted even when the record dropped it.
  uint64_t CallCount(std::string_view name) const;
  std::vector<LogEntry> Log() const { return log_.Items(); }
  // Entries the log has taken so far (kept or not), and the position of
  // Log()[i] among them: the two let a reader that noted LogTotal() at a
  // moment tell which entries came later without copying the log.
  uint64_t LogTotal() const { return log_.total(); }
  uint64_t LogSequence(size_t i) const { return log_.Sequence(i); }
  // The next entry starts a line of its own even when it repeats the last,
  // so that it can be told apart from what came before a moment of note.
  void BreakLogRepeat() { log_repeat_open_ = false; }
  const std::vector<std::string>& Violations() const { return violations_; }
  // Records a violation found by the harness (for example a level left raised).
  void AddViolation(std::string text);
  // A log entry of the harness's own (an application started, its status).
  void AddLogLine(std::string channel, std::string text);
  // A line an application printed on the console, paid as the serial
  // console the platform mirrors it to.
  void ConsoleLine(const std::string& text);
  // Bounds each record anew (and empties it); see KeptLog.
  void SetRecordCapacity(size_t capacity);
  // Records a violation and ends the boot with it, as a forbidden call does.
  [[noreturn]] void EndWithViolation(std::string text) { FatalViolationThrow(std::move(text)); }

  // InstallMultipleProtocolInterfaces with its list already taken, for a
  // caller that holds the variable arguments as a list (an emulated image).
  EFI_STATUS InstallMultipleList(EFI_HANDLE* handle, VA_LIST args) { return InstallMultiple(handle, args); }

 private:
  // The EFIAPI functions the tables point at.
  struct Entry;

  // A call of `name` (a string that lives as long as the program: a service
  // name) with its arguments.
  void Record(const char* name, std::string_view detail, EFI_STATUS status, bool log = true);
  void PushLog(LogEntry entry);
  // The same without making an entry for a line that repeats the last.
  void PushLog(Nanoseconds t, const char* channel, std::optional<uint64_t> level, std::string_view text);
  void Violation(std::string text);
  [[noreturn]] void FatalViolationThrow(std::string text);
  void CheckTpl(const char* service, EFI_TPL highest);
  std::optional<EFI_STATUS> Failing(const char* service) const;
  EFI_HANDLE NewHandle();
  bool ValidHandle(EFI_HANDLE handle) const;
  void PayConsole(size_t characters);
  void BuildTables();
  void SealSystemTable();

  // Service bodies, called by the EFIAPI entries.
  EFI_TPL RaiseTpl(EFI_TPL new_tpl);
  void RestoreTpl(EFI_TPL old_tpl);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, EFI_GUID* guid, void** interface);
  EFI_STATUS LocateProtocol(EFI_GUID* guid, void* registration, void** interface);
  EFI_STATUS InstallMultiple(EFI_HANDLE* handle, VA_LIST args);
  EFI_STATUS CreateEventEx(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const void* context,
                           const EFI_GUID* group, EFI_EVENT* event);
  EFI_STATUS GetVariable(CHAR16* name, EFI_GUID* vendor, UINT32* attributes, UINTN* size, void* data);
  EFI_STATUS SetVariable(CHAR16* name, EFI_GUID* vendor, UINT32 attributes, UINTN size, void* data);
  [[noreturn]] void ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, void* data);
  EFI_STATUS ReportStatusCode(uint32_t type, uint32_t value, uint32_t instance, EFI_GUID* caller,
                              EFI_STATUS_CODE_DATA* data);
  void Print(UINTN level, const CHAR8* format, VA_LIST args);
  [[noreturn]] void Assert(const CHAR8* file, UINTN line, const CHAR8* description);
  EFI_STATUS InSmm(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* in_smram);
  [[noreturn]] void Unexpected(const char* table, const char* service);

  Clock& clock_;
  VariableStore& vars_;
  const UefiConfig config_;
  const uint32_t serial_baud_;

  EFI_SYSTEM_TABLE system_{};
  EFI_BOOT_SERVICES boot_{};
  EFI_RUNTIME_SERVICES runtime_{};
  std::vector<EFI_CONFIGURATION_TABLE> configuration_;
  // An end-of-list HOB: a HOB list that holds nothing.
  alignas(8) std::array<uint8_t, 8> hob_list_{};
  EFI_STATUS_CODE_PROTOCOL status_code_{};
  DebugOutputInterface debug_output_{};
  EFI_SMM_BASE2_PROTOCOL smm_base2_{};

  EFI_TPL tpl_ = kEntryTpl;
  std::vector<std::unique_ptr<uint64_t>> handles_;  // the address of each is the handle
  EFI_HANDLE image_handle_ = nullptr;
  std::vector<Installation> installations_;
  std::vector<EventRecord> events_;
  std::vector<std::unique_ptr<uint64_t>> event_handles_;
  std::vector<StatusCodeListener> listeners_;
  NotifyCaller notify_caller_;

  // The records keep what repeats (a poll's status code, its arguments) by
  // sharing the copy the last such entry made, so a wait that polls the
  // same report over and over allocates nothing per report.
  using SharedText = std::shared_ptr<const std::string>;
  struct StoredCall {
    Nanoseconds t;
    const char* name;
    SharedText detail;
    EFI_STATUS status;
  };
  struct StoredReport {
    Nanoseconds t;
    uint32_t type;
    uint32_t value;
    uint32_t instance;
    std::optional<EFI_GUID> caller;
    std::shared_ptr<const std::vector<uint8_t>> data;  // null: none
    SharedText text;                                   // null: not a string record
  };
  struct CallCounter {
    uint64_t count = 0;
    SharedText last_detail;
  };
  static StatusCodeReport Public(const StoredReport& stored);

  KeptLog<StoredCall> calls_;
  KeptLog<StoredReport> status_codes_;
  SharedText last_report_text_;
  std::shared_ptr<const std::vector<uint8_t>> last_report_data_;
  std::string text_scratch_;  // a report's text as it is decoded
  KeptLog<DebugPrint> debug_prints_;
  KeptLog<LogEntry> log_;
  bool log_repeat_open_ = false;
  std::map<std::string, CallCounter, std::less<>> call_counts_;
  std::vector<std::string> violations_;
  std::optional<HaltRecord> halt_;
  std::optional<ResetRecord> reset_;
  std::optional<std::string> fatal_violation_;
};

}  // namespace sim

#endif
