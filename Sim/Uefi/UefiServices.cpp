// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Uefi/UefiServices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "Uefi/DebugFormat.h"
#include "Uefi/StatusText.h"

namespace sim {
namespace {

// Plays the firmware side of a UEFI boot for a driver: it builds the system, boot and runtime
// tables, answers the calls made through them and records what happened. Table slots are plain
// functions without an object, so they reach the platform through this pointer, which the
// constructor sets and MakeCurrent can switch. A call goes from Entry to the member of like name,
// which checks it, does the work and records it with the simulated time. Misuse is noted as a
// violation and the call goes on, while a reset, an assertion or a service not provided leaves by
// throwing BootEnded.
UefiServices* g_current = nullptr;

// A pair list longer than this has lost its terminating NULL.
constexpr size_t kMaxProtocolPairs = 64;
// Bounds on what the platform copies out of guest memory for its records.
constexpr size_t kMaxStatusDataBytes = 64 * 1024;
constexpr size_t kMaxTraceTextBytes = 64 * 1024;
// Longer reset data is cut to this size when ResetSystem copies it.
constexpr size_t kMaxResetDataBytes = 4096;

// Offsets in a status-code string record, from the PI layout.
constexpr size_t kStringRecordHeaderSize = 20;
// The 4-byte string type follows the 20-byte header directly, and the 8-byte pointer starts at 24,
// which is already aligned.
constexpr size_t kStringTypeOffset = 20;
constexpr size_t kStringPointerOffset = 24;

// The order must be that of the slots in EFI_BOOT_SERVICES, because a stub finds its name by slot
// index. Two swapped names would still compile and make a violation name the wrong service.
constexpr const char* kBootNames[] = {"RaiseTPL",
                                      "RestoreTPL",
                                      "AllocatePages",
                                      "FreePages",
                                      "GetMemoryMap",
                                      "AllocatePool",
                                      "FreePool",
                                      "CreateEvent",
                                      "SetTimer",
                                      "WaitForEvent",
                                      "SignalEvent",
                                      "CloseEvent",
                                      "CheckEvent",
                                      "InstallProtocolInterface",
                                      "ReinstallProtocolInterface",
                                      "UninstallProtocolInterface",
                                      "HandleProtocol",
                                      "Reserved",
                                      "RegisterProtocolNotify",
                                      "LocateHandle",
                                      "LocateDevicePath",
                                      "InstallConfigurationTable",
                                      "LoadImage",
                                      "StartImage",
                                      "Exit",
                                      "UnloadImage",
                                      "ExitBootServices",
                                      "GetNextMonotonicCount",
                                      "Stall",
                                      "SetWatchdogTimer",
                                      "ConnectController",
                                      "DisconnectController",
                                      "OpenProtocol",
                                      "CloseProtocol",
                                      "OpenProtocolInformation",
                                      "ProtocolsPerHandle",
                                      "LocateHandleBuffer",
                                      "LocateProtocol",
                                      "InstallMultipleProtocolInterfaces",
                                      "UninstallMultipleProtocolInterfaces",
                                      "CalculateCrc32",
                                      "CopyMem",
                                      "SetMem",
                                      "CreateEventEx"};
// Same rule as for the boot names: one entry per slot, in table order.
constexpr const char* kRuntimeNames[] = {"GetTime",
                                         "SetTime",
                                         "GetWakeupTime",
                                         "SetWakeupTime",
                                         "SetVirtualAddressMap",
                                         "ConvertPointer",
                                         "GetVariable",
                                         "GetNextVariableName",
                                         "SetVariable",
                                         "GetNextHighMonotonicCount",
                                         "ResetSystem",
                                         "UpdateCapsule",
                                         "QueryCapsuleCapabilities",
                                         "QueryVariableInfo"};
constexpr size_t kBootSlots = std::size(kBootNames);
constexpr size_t kRuntimeSlots = std::size(kRuntimeNames);
// Catches a missing or surplus name, which would make the fill loop stop short of the table's end
// or write past it. It checks the number of names, not their order.
static_assert(sizeof(EFI_BOOT_SERVICES) == sizeof(EFI_TABLE_HEADER) + kBootSlots * sizeof(void*));
static_assert(sizeof(EFI_RUNTIME_SERVICES) == sizeof(EFI_TABLE_HEADER) + kRuntimeSlots * sizeof(void*));

// Aborts instead of throwing, since without a current platform there is no record to write a
// violation to.
UefiServices& Self() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "a UEFI service was called with no simulated platform current\n");
    std::abort();
  }
  return *g_current;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// The common CRC-32 with reflected bits, start value of all ones and inverted result, as UEFI
// table headers use it.
uint32_t Crc32(const void* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    // The subtraction yields all ones when the lowest bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

template <typename Table>
void SealHeader(Table& table, uint64_t signature) {
  table.Hdr.Signature = signature;
  table.Hdr.Revision = UefiServices::kRevision;
  table.Hdr.HeaderSize = sizeof(Table);
  SealTable(table.Hdr, sizeof(Table));
}

const char* ResetTypeText(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold: return "EfiResetCold";
    case EfiResetWarm: return "EfiResetWarm";
    case EfiResetShutdown: return "EfiResetShutdown";
    case EfiResetPlatformSpecific: return "EfiResetPlatformSpecific";
  }
  // Reached when the driver passes a number outside the enumeration.
  return "EfiReset?";
}

// Stops at max characters even without a terminator. The text must not be null; the callers test
// that first.
std::string BoundedAscii(const char* text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i] != '\0'; ++i) out += text[i];
  return out;
}

}  // namespace

void SealTable(EFI_TABLE_HEADER& header, size_t size) {
  header.CRC32 = 0;
  header.CRC32 = Crc32(&header, size);
}

// The EFIAPI entries of the tables. Each forwards to the current instance.
struct UefiServices::Entry {
  static EFI_TPL EFIAPI RaiseTpl(EFI_TPL new_tpl) { return Self().RaiseTpl(new_tpl); }
  static VOID EFIAPI RestoreTpl(EFI_TPL old_tpl) { Self().RestoreTpl(old_tpl); }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, EFI_GUID* guid, VOID** interface) {
    return Self().HandleProtocol(handle, guid, interface);
  }
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* guid, VOID* registration, VOID** interface) {
    return Self().LocateProtocol(guid, registration, interface);
  }
  // The variable arguments become a list here so that the member function can walk them slot by
  // slot.
  static EFI_STATUS EFIAPI InstallMultiple(EFI_HANDLE* handle, ...) {
    VA_LIST args;
    VA_START(args, handle);
    EFI_STATUS status = Self().InstallMultiple(handle, args);
    VA_END(args);
    return status;
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, CONST VOID* context,
                                         CONST EFI_GUID* group, EFI_EVENT* event) {
    return Self().CreateEventEx(type, notify_tpl, notify, context, group, event);
  }
  static EFI_STATUS EFIAPI GetVariable(CHAR16* name, EFI_GUID* vendor, UINT32* attributes, UINTN* size, VOID* data) {
    return Self().GetVariable(name, vendor, attributes, size, data);
  }
  static EFI_STATUS EFIAPI SetVariable(CHAR16* name, EFI_GUID* vendor, UINT32 attributes, UINTN size, VOID* data) {
    return Self().SetVariable(name, vendor, attributes, size, data);
  }
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, VOID* data) {
    Self().ResetSystem(type, status, size, data);
  }
  static EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                            EFI_GUID* caller, EFI_STATUS_CODE_DATA* data) {
    return Self().ReportStatusCode(type, value, instance, caller, data);
  }
  static VOID EFIAPI Print(UINTN level, CONST CHAR8* format, VA_LIST args) { Self().Print(level, format, args); }
  static VOID EFIAPI Assert(CONST CHAR8* file, UINTN line, CONST CHAR8* description) {
    Self().Assert(file, line, description);
  }
  static EFI_STATUS EFIAPI InSmm(CONST EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* in_smram) {
    return Self().InSmm(self, in_smram);
  }
  // Needs no return value, because Unexpected ends in a throw.
  static EFI_STATUS EFIAPI GetSmstLocation() { Self().Unexpected("smm-base2", "GetSmstLocation"); }

  // One stub per slot the driver has no business calling; the index names it.
  template <size_t I>
  static EFI_STATUS EFIAPI UnexpectedBoot() {
    // The template index selects both the slot this stub fills and the name it reports.
    Self().Unexpected("boot", kBootNames[I]);
  }
  template <size_t I>
  static EFI_STATUS EFIAPI UnexpectedRuntime() {
    Self().Unexpected("runtime", kRuntimeNames[I]);
  }
  template <size_t... I>
  static void FillBoot(void** slots, std::index_sequence<I...>) {
    ((slots[I] = reinterpret_cast<void*>(&UnexpectedBoot<I>)), ...);
  }
  template <size_t... I>
  static void FillRuntime(void** slots, std::index_sequence<I...>) {
    ((slots[I] = reinterpret_cast<void*>(&UnexpectedRuntime<I>)), ...);
  }
};

// The finished tables hold addresses of members of this object, such as boot_ and runtime_, so it
// has to stay where it was built for as long as a driver uses them. The new instance becomes the
// current one and displaces an earlier one.
UefiServices::UefiServices(Clock& clock, VariableStore& vars, UefiConfig config, uint32_t serial_baud)
    : clock_(clock), vars_(vars), config_(std::move(config)), serial_baud_(serial_baud) {
  // End-of-list HOB: type 0xFFFF, length 8.
  hob_list_ = {0xFF, 0xFF, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Taken before the tables are built, so the image handle is the first handle of the platform.
  image_handle_ = NewHandle();
  SetRecordCapacity(config_.record_capacity);
  BuildTables();
  MakeCurrent();
}

UefiServices::~UefiServices() {
  // Only clears the pointer if it is still this instance, so destroying an older platform leaves a
  // newer one current.
  if (g_current == this) g_current = nullptr;
}

UefiServices* UefiServices::Current() { return g_current; }
void UefiServices::MakeCurrent() { g_current = this; }

// Order matters here: stubs fill every slot first, the provided services then overwrite theirs,
// and only after that are the tables sealed. Filling later would wipe out the real entries.
void UefiServices::BuildTables() {
  // Past the header the table is treated as a plain array of pointers, which the size assertions
  // above back up.
  Entry::FillBoot(reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(&boot_) + sizeof(EFI_TABLE_HEADER)),
                  std::make_index_sequence<kBootSlots>());
  Entry::FillRuntime(reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(&runtime_) + sizeof(EFI_TABLE_HEADER)),
                     std::make_index_sequence<kRuntimeSlots>());
  boot_.RaiseTPL = &Entry::RaiseTpl;
  boot_.RestoreTPL = &Entry::RestoreTpl;
  boot_.HandleProtocol = &Entry::HandleProtocol;
  boot_.LocateProtocol = &Entry::LocateProtocol;
  boot_.InstallMultipleProtocolInterfaces = &Entry::InstallMultiple;
  boot_.CreateEventEx = &Entry::CreateEventEx;
  runtime_.GetVariable = &Entry::GetVariable;
  runtime_.SetVariable = &Entry::SetVariable;
  runtime_.ResetSystem = &Entry::ResetSystem;
  // A slot assigned after this line would leave the checksum wrong.
  SealHeader(boot_, EFI_BOOT_SERVICES_SIGNATURE);
  SealHeader(runtime_, EFI_RUNTIME_SERVICES_SIGNATURE);

  status_code_.ReportStatusCode = &Entry::ReportStatusCode;
  debug_output_.Print = &Entry::Print;
  debug_output_.Assert = &Entry::Assert;
  smm_base2_.InSmm = &Entry::InSmm;
  // Goes through a cast because the stub is declared without the parameters of the real service.
  smm_base2_.GetSmstLocation = reinterpret_cast<void*>(&Entry::GetSmstLocation);
  // A protocol switched off in the config is simply not installed, so the driver's lookup ends in
  // EFI_NOT_FOUND.
  if (config_.status_code) InstallProtocol(kStatusCodeProtocolGuid, &status_code_);
  if (config_.debug_output) InstallProtocol(kDebugOutputProtocolGuid, &debug_output_);
  if (config_.smm_base2) InstallProtocol(kSmmBase2ProtocolGuid, &smm_base2_);

  if (config_.hob_list) configuration_.push_back({kHobListGuid, hob_list_.data()});

  // Static, because the system table keeps the pointer after this function returns.
  static const char16_t kVendor[] = u"ZuleSim";
  system_.FirmwareVendor = const_cast<CHAR16*>(kVendor);
  system_.FirmwareRevision = kFirmwareRevision;
  system_.RuntimeServices = &runtime_;
  system_.BootServices = &boot_;
  SealSystemTable();
}

// Appends without looking for an existing entry of the same GUID. The platform keeps only the
// pointer, so the table must outlive its use by the driver.
void UefiServices::AddConfigurationTable(const EFI_GUID& guid, void* table) {
  configuration_.push_back({guid, table});
  // Growing the vector can move its storage, so the pointer in the system table has to be
  // refreshed along with count and checksum.
  SealSystemTable();
}

// The count and the pointer are set before sealing, since the checksum covers them. With no
// entries the pointer is null.
void UefiServices::SealSystemTable() {
  system_.NumberOfTableEntries = configuration_.size();
  system_.ConfigurationTable = configuration_.empty() ? nullptr : configuration_.data();
  SealHeader(system_, EFI_SYSTEM_TABLE_SIGNATURE);
}

// --- Records ----------------------------------------------------------------------

void UefiServices::Record(const char* name, std::string_view detail, EFI_STATUS status, bool log) {
  auto counter = call_counts_.find(std::string_view(name));
  if (counter == call_counts_.end()) counter = call_counts_.emplace(name, CallCounter{}).first;
  ++counter->second.count;
  if (log) {
    PushLog({clock_.Now(), "call", std::nullopt,
             std::string(name) + "(" + std::string(detail) + ") = " + StatusText(status)});
  }
  SharedText& last = counter->second.last_detail;
  if (!last || *last != detail) last = std::make_shared<const std::string>(detail);
  calls_.Push({clock_.Now(), name, last, status});
}

// Folds an entry into the one before it when channel, level and text agree; the time is not
// compared. Three equal lines at times 1, 2 and 3 leave one entry that keeps time 1, has last_t 3
// and two more repeats.
void UefiServices::PushLog(LogEntry entry) {
  // Null when folding is not open or when the log no longer keeps its latest entry; both cases
  // lead to a fresh push.
  LogEntry* last = log_repeat_open_ ? log_.Last() : nullptr;
  if (last != nullptr && last->channel == entry.channel && last->level == entry.level && last->text == entry.text) {
    ++last->repeats;
    last->last_t = entry.t;
    return;
  }
  entry.last_t = entry.t;
  log_.Push(std::move(entry));
  log_repeat_open_ = true;
}

void UefiServices::PushLog(Nanoseconds t, const char* channel, std::optional<uint64_t> level, std::string_view text) {
  LogEntry* last = log_repeat_open_ ? log_.Last() : nullptr;
  if (last != nullptr && last->channel == channel && last->level == level && last->text == text) {
    ++last->repeats;
    last->last_t = t;
    return;
  }
  PushLog({t, channel, level, std::string(text)});
}

// Only notes the misuse in the log and in violations_; it returns, and the calling service carries
// on.
void UefiServices::Violation(std::string text) {
  PushLog({clock_.Now(), "violation", std::nullopt, text});
  violations_.push_back(std::move(text));
}

void UefiServices::AddViolation(std::string text) { Violation(std::move(text)); }

void UefiServices::AddLogLine(std::string channel, std::string text) {
  PushLog({clock_.Now(), std::move(channel), std::nullopt, std::move(text)});
}

void UefiServices::ConsoleLine(const std::string& text) {
  PayConsole(text.size() + 2);  // with the line's CR LF
  PushLog({clock_.Now(), "console", std::nullopt, text});
}

// The text is stored before the throw so that the harness can read it after unwinding. It is moved
// only in the last step, as both earlier ones need it.
void UefiServices::FatalViolationThrow(std::string text) {
  Violation(text);
  fatal_violation_ = text;
  throw BootEnded(BootEnded::Reason::kViolation, std::move(text));
}

// The call is recorded before the boot ends, so CallCount and CallsTo see it. The driver never
// receives the EFI_UNSUPPORTED noted here.
void UefiServices::Unexpected(const char* table, const char* service) {
  Record(service, std::string("not provided by the ") + table + " table", EFI_UNSUPPORTED, false);
  FatalViolationThrow(std::string("service ") + service + " called");
}

// Being exactly at the highest level is allowed. With TPL_NOTIFY (16) as the limit, a call at 16
// passes and one at TPL_HIGH_LEVEL (31) is noted, but the service still runs.
void UefiServices::CheckTpl(const char* service, EFI_TPL highest) {
  if (tpl_ > highest) {
    Violation(std::string(service) + " called at TPL " + std::to_string(tpl_) + ", above " + std::to_string(highest));
  }
}

std::optional<EFI_STATUS> UefiServices::Failing(const char* service) const {
  if (config_.failing_services.empty()) return std::nullopt;
  auto it = config_.failing_services.find(service);
  if (it == config_.failing_services.end()) return std::nullopt;
  return it->second;
}

std::vector<ServiceCall> UefiServices::Calls() const {
  std::vector<ServiceCall> out;
  for (const auto& call : calls_.Items()) out.push_back({call.t, call.name, *call.detail, call.status});
  return out;
}

std::vector<ServiceCall> UefiServices::CallsTo(std::string_view name) const {
  std::vector<ServiceCall> out;
  for (const auto& call : calls_.Items()) {
    if (call.name == name) out.push_back({call.t, call.name, *call.detail, call.status});
  }
  return out;
}

uint64_t UefiServices::CallCount(std::string_view name) const {
  auto it = call_counts_.find(name);
  return it == call_counts_.end() ? 0 : it->second.count;
}

StatusCodeReport UefiServices::Public(const StoredReport& stored) {
  StatusCodeReport report{stored.t, stored.type, stored.value, stored.instance, stored.caller, {}, std::nullopt};
  if (stored.data) report.data = *stored.data;
  if (stored.text) report.text = *stored.text;
  return report;
}

std::vector<StatusCodeReport> UefiServices::StatusCodes() const {
  std::vector<StatusCodeReport> out;
  for (const auto& stored : status_codes_.Items()) out.push_back(Public(stored));
  return out;
}

std::vector<std::string> UefiServices::TraceTexts() const {
  std::vector<std::string> out;
  for (const auto& report : status_codes_.Items()) {
    // Reports without a readable string carry no text and are left out.
    if (report.text) out.push_back(*report.text);
  }
  return out;
}

std::vector<std::string> UefiServices::DebugTexts() const {
  std::vector<std::string> out;
  for (const auto& print : debug_prints_.Items()) out.push_back(print.text);
  return out;
}

// Empties all four records as well as bounding them. call_counts_ is left alone and goes on
// counting.
void UefiServices::SetRecordCapacity(size_t capacity) {
  calls_.SetCapacity(capacity);
  status_codes_.SetCapacity(capacity);
  debug_prints_.SetCapacity(capacity);
  log_.SetCapacity(capacity);
  // The log is empty now, so there is no previous entry to fold into.
  log_repeat_open_ = false;
}

// --- Handles and protocols -------------------------------------------------------------

EFI_HANDLE UefiServices::NewHandle() {
  // The address of the allocated number serves as the handle. Each is allocated separately, so
  // handles stay valid when the vector grows.
  handles_.push_back(std::make_unique<uint64_t>(handles_.size()));
  return handles_.back().get();
}

// Compares addresses and never follows the given handle, so a garbage value from the driver can be
// tested.
bool UefiServices::ValidHandle(EFI_HANDLE handle) const {
  for (const auto& owned : handles_) {
    if (owned.get() == handle) return true;
  }
  return false;
}

// A null handle means a new one. No check for duplicates is made here, unlike in InstallMultiple.
EFI_HANDLE UefiServices::InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE handle) {
  if (handle == nullptr) handle = NewHandle();
  installations_.push_back({handle, guid, interface});
  return handle;
}

// Returns the interface installed first when several handles carry the same protocol.
void* UefiServices::FindProtocol(const EFI_GUID& guid) const {
  for (const auto& installed : installations_) {
    if (SameGuid(installed.guid, guid)) return installed.interface;
  }
  return nullptr;
}

void* UefiServices::ProtocolOn(EFI_HANDLE handle, const EFI_GUID& guid) const {
  for (const auto& installed : installations_) {
    if (installed.handle == handle && SameGuid(installed.guid, guid)) return installed.interface;
  }
  return nullptr;
}

// Lists the GUIDs in the order they were installed; an unknown handle gives an empty list.
std::vector<EFI_GUID> UefiServices::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  for (const auto& installed : installations_) {
    if (installed.handle == handle) out.push_back(installed.guid);
  }
  return out;
}

// --- Boot services ------------------------------------------------------------------------

EFI_TPL UefiServices::RaiseTpl(EFI_TPL new_tpl) {
  EFI_TPL old = tpl_;
  // Raising to the current level is allowed; only going down through RaiseTPL is noted.
  if (new_tpl < old) {
    Violation("RaiseTPL(" + std::to_string(new_tpl) + ") below the current level " + std::to_string(old));
  }
  if (new_tpl > TPL_HIGH_LEVEL) Violation("RaiseTPL(" + std::to_string(new_tpl) + ") above TPL_HIGH_LEVEL");
  // Set even after a violation, so later TPL checks follow what the driver asked for.
  tpl_ = new_tpl;
  Record("RaiseTPL", std::to_string(new_tpl) + " from " + std::to_string(old), EFI_SUCCESS, false);
  return old;
}

void UefiServices::RestoreTpl(EFI_TPL old_tpl) {
  // The counterpart of RaiseTpl: restoring may lower the level or keep it, but not lift it.
  if (old_tpl > tpl_) {
    Violation("RestoreTPL(" + std::to_string(old_tpl) + ") above the current level " + std::to_string(tpl_));
  }
  // Recorded before the level changes, because the text shows the level being left.
  Record("RestoreTPL", std::to_string(old_tpl) + " from " + std::to_string(tpl_), EFI_SUCCESS, false);
  tpl_ = old_tpl;
}

EFI_STATUS UefiServices::HandleProtocol(EFI_HANDLE handle, EFI_GUID* guid, void** interface) {
  CheckTpl("HandleProtocol", TPL_NOTIFY);
  std::string detail = (guid != nullptr ? GuidName(*guid) : std::string("null GUID"));
  EFI_STATUS status;
  if (auto failing = Failing("HandleProtocol")) {
    status = *failing;
  } else if (guid == nullptr || interface == nullptr || !ValidHandle(handle)) {
    // In this case and for a forced status the output pointer is not written.
    status = EFI_INVALID_PARAMETER;
  } else {
    *interface = ProtocolOn(handle, *guid);
    // The handle itself is valid, so a missing protocol is EFI_UNSUPPORTED here, whereas
    // LocateProtocol answers EFI_NOT_FOUND.
    status = *interface != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  Record("HandleProtocol", detail, status);
  return status;
}

EFI_STATUS UefiServices::LocateProtocol(EFI_GUID* guid, void* registration, void** interface) {
  CheckTpl("LocateProtocol", TPL_NOTIFY);
  std::string detail = (guid != nullptr ? GuidName(*guid) : std::string("null GUID"));
  EFI_STATUS status;
  if (auto failing = Failing("LocateProtocol")) {
    status = *failing;
  } else if (guid == nullptr || interface == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (registration != nullptr) {
    // No RegisterProtocolNotify ever handed out a key here.
    Violation("LocateProtocol with a registration key");
    *interface = nullptr;
    // The output is cleared as well, so the driver does not go on with a stale pointer.
    status = EFI_NOT_FOUND;
  } else {
    *interface = FindProtocol(*guid);
    status = *interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  Record("LocateProtocol", detail, status);
  return status;
}

// Works in two passes: it first reads and checks the whole list, then installs. A call that fails
// thus installs nothing and creates no handle.
EFI_STATUS UefiServices::InstallMultiple(EFI_HANDLE* handle, VA_LIST args) {
  CheckTpl("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
  std::vector<std::pair<EFI_GUID, void*>> pairs;
  std::string detail;
  EFI_STATUS status = EFI_SUCCESS;
  // With a forced status or a null handle the argument list is not read at all, so the recorded
  // detail stays empty.
  if (auto failing = Failing("InstallMultipleProtocolInterfaces")) {
    status = *failing;
  } else if (handle == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    detail = *handle == nullptr         ? "new handle"
             : *handle == image_handle_ ? "image handle"
                                        : "handle " + Hex(reinterpret_cast<uintptr_t>(*handle));
    for (;;) {
      // Each pair takes two 8-byte slots, the GUID pointer and then the interface. A null GUID
      // ends the list and has no interface after it.
      auto* guid = reinterpret_cast<EFI_GUID*>(VA_ARG(args, UINT64));
      if (guid == nullptr) break;
      // Tested after the terminator, so exactly 64 pairs followed by NULL are accepted and a 65th
      // GUID is refused.
      if (pairs.size() == kMaxProtocolPairs) {
        Violation("InstallMultipleProtocolInterfaces: no terminating NULL after " + std::to_string(kMaxProtocolPairs) +
                  " pairs");
        status = EFI_INVALID_PARAMETER;
        break;
      }
      void* interface = reinterpret_cast<void*>(VA_ARG(args, UINT64));
      detail += ", " + GuidName(*guid);
      for (const auto& earlier : pairs) {
        // The same GUID twice in one call is an error, but reading continues so that the detail
        // names every pair.
        if (SameGuid(earlier.first, *guid)) status = EFI_INVALID_PARAMETER;
      }
      pairs.emplace_back(*guid, interface);
    }
    // A handle that is still to be created has no protocols, so only an existing one needs these
    // checks.
    if (status == EFI_SUCCESS && *handle != nullptr) {
      if (!ValidHandle(*handle)) {
        status = EFI_INVALID_PARAMETER;
      } else {
        for (const auto& pair : pairs) {
          // One protocol already present on the handle rejects the whole call.
          if (ProtocolOn(*handle, pair.first) != nullptr) status = EFI_INVALID_PARAMETER;
        }
      }
    }
    if (status == EFI_SUCCESS) {
      // Written back to the caller only on success, so after a failure its handle is still null.
      if (*handle == nullptr) *handle = NewHandle();
      for (const auto& pair : pairs) installations_.push_back({*handle, pair.first, pair.second});
    }
  }
  Record("InstallMultipleProtocolInterfaces", detail, status);
  return status;
}

EFI_STATUS UefiServices::CreateEventEx(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const void* context,
                                       const EFI_GUID* group, EFI_EVENT* event) {
  CheckTpl("CreateEventEx", TPL_NOTIFY);
  std::string detail = "type " + Hex(type) + ", TPL " + std::to_string(notify_tpl) +
                       (group != nullptr ? ", group " + GuidName(*group) : std::string(", no group"));
  // Only events with a notify flag need a function and a level; for others both are accepted as
  // given. The level must lie strictly between TPL_APPLICATION and TPL_HIGH_LEVEL, and having both
  // notify flags set is refused.
  const bool notifies = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  EFI_STATUS status = EFI_SUCCESS;
  if (auto failing = Failing("CreateEventEx")) {
    status = *failing;
  } else if (event == nullptr ||
             (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) == (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT) ||
             (notifies && (notify == nullptr || notify_tpl <= TPL_APPLICATION || notify_tpl >= TPL_HIGH_LEVEL))) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // As with protocol handles, a separate allocation gives the event an address that does not
    // move.
    event_handles_.push_back(std::make_unique<uint64_t>(event_handles_.size()));
    *event = event_handles_.back().get();
    std::optional<EFI_GUID> group_copy;
    // The GUID is copied, so the driver's own may go away after the call. The context is kept as a
    // pointer and has to live until the event is signalled.
    if (group != nullptr) group_copy = *group;
    events_.push_back({clock_.Now(), *event, type, notify_tpl, notify, context, group_copy});
  }
  Record("CreateEventEx", detail, status);
  return status;
}

size_t UefiServices::SignalEventGroup(const EFI_GUID& group) {
  size_t ran = 0;
  // Copied: a notify function may create further events.
  std::vector<EventRecord> members;
  for (const auto& event : events_) {
    if (event.group && SameGuid(*event.group, group) && (event.type & EVT_NOTIFY_SIGNAL) != 0) {
      members.push_back(event);
    }
  }
  for (const auto& event : members) {
    EFI_TPL saved = tpl_;
    tpl_ = event.notify_tpl;
    if (notify_caller_) {
      notify_caller_(event.notify, event.event, const_cast<void*>(event.context));
    } else {
      event.notify(event.event, const_cast<void*>(event.context));
    }
    tpl_ = saved;
    ++ran;
  }
  return ran;
}

// --- Runtime services -----------------------------------------------------------------------

EFI_STATUS UefiServices::GetVariable(CHAR16* name, EFI_GUID* vendor, UINT32* attributes, UINTN* size, void* data) {
  // Variable services have a lower limit than the protocol services: a call above TPL_CALLBACK is
  // noted.
  CheckTpl("GetVariable", TPL_CALLBACK);
  std::string detail = NameText(NameFrom(name)) + ", " + (vendor != nullptr ? GuidName(*vendor) : "null vendor");
  // Taken before the store runs, which may overwrite the size.
  if (size != nullptr) detail += ", size " + std::to_string(*size);
  EFI_STATUS status = vars_.GetVariable(name, vendor, attributes, size, data);
  // With these two results the size tells what was returned or what is needed, so a probe reads
  // like "size 0 -> 16" in the record.
  if (size != nullptr && (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL)) {
    detail += " -> " + std::to_string(*size);
  }
  Record("GetVariable", detail, status);
  return status;
}

EFI_STATUS UefiServices::SetVariable(CHAR16* name, EFI_GUID* vendor, UINT32 attributes, UINTN size, void* data) {
  CheckTpl("SetVariable", TPL_CALLBACK);
  std::string detail = NameText(NameFrom(name)) + ", " + (vendor != nullptr ? GuidName(*vendor) : "null vendor") +
                       ", attributes " + Hex(attributes) + ", size " + std::to_string(size);
  // The store decides on the outcome; here the call is only described and recorded.
  EFI_STATUS status = vars_.SetVariable(name, vendor, attributes, size, data);
  Record("SetVariable", detail, status);
  return status;
}

void UefiServices::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, void* data) {
  ResetRecord reset{clock_.Now(), type, status, {}};
  // The reset data is optional, so a null pointer or a size of zero leaves it empty.
  if (data != nullptr && size != 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    reset.data.assign(bytes, bytes + std::min<size_t>(size, kMaxResetDataBytes));
  }
  std::string text = std::string(ResetTypeText(type)) + ", " + StatusText(status);
  // The service does not return, so the status given by the driver appears in the text and
  // EFI_SUCCESS merely fills the field.
  Record("ResetSystem", text, EFI_SUCCESS, false);
  PushLog({clock_.Now(), "reset", std::nullopt, text});
  // Stored before the throw, so the harness finds the reset record once the driver's frames are
  // unwound.
  reset_ = std::move(reset);
  throw BootEnded(BootEnded::Reason::kReset, "ResetSystem(" + text + ")");
}

// --- Protocols the platform publishes ---------------------------------------------------------

void UefiServices::PayConsole(size_t characters) {
  // A baud rate of 0 makes the console free, and it also must not reach the division below. At
  // 9600 baud, 96 characters cost 960 bit times, which is 0.1 s.
  if (serial_baud_ == 0 || characters == 0) return;
  // Ten bit times per character: start, eight data bits, stop.
  clock_.Advance(static_cast<Nanoseconds>(characters) * 10 * kSecond / serial_baud_);
}

EFI_STATUS UefiServices::ReportStatusCode(uint32_t type, uint32_t value, uint32_t instance, EFI_GUID* caller,
                                          EFI_STATUS_CODE_DATA* data) {
  // Every poll of a wait may report; nothing here allocates for a report
  // that repeats the one before.
  char detail_text[80];
  const int detail_size =
      std::snprintf(detail_text, sizeof detail_text, "type 0x%llX, value 0x%llX, instance %u",
                    static_cast<unsigned long long>(type), static_cast<unsigned long long>(value), instance);
  const std::string_view detail(detail_text, static_cast<size_t>(detail_size));
  if (auto failing = Failing("ReportStatusCode")) {
    Record("ReportStatusCode", detail, *failing, false);
    return *failing;
  }
  StoredReport report{clock_.Now(), type, value, instance, std::nullopt, nullptr, nullptr};
  if (caller != nullptr) report.caller = *caller;
  if (data != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    size_t total = std::min<size_t>(size_t{data->HeaderSize} + data->Size, kMaxStatusDataBytes);
    if (!last_report_data_ || !std::equal(bytes, bytes + total, last_report_data_->begin(), last_report_data_->end())) {
      last_report_data_ = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + total);
    }
    report.data = last_report_data_;
    if (SameGuid(data->Type, kStatusCodeStringDataGuid) && data->HeaderSize == kStringRecordHeaderSize &&
        total >= kStringPointerOffset + sizeof(void*)) {
      uint32_t string_type;
      const void* text;
      std::memcpy(&string_type, bytes + kStringTypeOffset, sizeof string_type);
      std::memcpy(&text, bytes + kStringPointerOffset, sizeof text);
      bool decoded = false;
      if (text != nullptr && string_type == EfiStringAscii) {
        const char* ascii = static_cast<const char*>(text);
        text_scratch_.assign(ascii, strnlen(ascii, kMaxTraceTextBytes));
        decoded = true;
      } else if (text != nullptr && string_type == EfiStringUnicode) {
        text_scratch_.clear();
        AppendUcs2Text(text_scratch_, static_cast<const CHAR16*>(text), kMaxTraceTextBytes);
        decoded = true;
      }
      if (decoded) {
        if (!last_report_text_ || *last_report_text_ != text_scratch_) {
          last_report_text_ = std::make_shared<const std::string>(text_scratch_);
        }
        report.text = last_report_text_;
      }
    }
  }
  if (report.text) {
    PushLog(report.t, "trace", std::nullopt, *report.text);
  } else {
    PushLog(report.t, "status", std::nullopt, detail);
  }
  Record("ReportStatusCode", detail, EFI_SUCCESS, false);
  const size_t characters = report.text ? report.text->size() : 0;
  std::optional<StatusCodeReport> heard;
  if (!listeners_.empty()) heard = Public(report);
  status_codes_.Push(std::move(report));
  if (heard) {
    for (const auto& listener : listeners_) listener(*heard);
  }
  PayConsole(characters);
  return EFI_SUCCESS;
}

void UefiServices::Print(UINTN level, const CHAR8* format, VA_LIST args) {
  // Reads the arguments to the end of the format, so the text is made once and then shared by the
  // records below.
  std::string text = FormatDebugMessage(format, args);
  Record("Print", "level " + Hex(level), EFI_SUCCESS, false);
  // Unlike a traced status code, a debug print takes no simulated console time.
  PushLog({clock_.Now(), "debug", level, text});
  debug_prints_.Push({clock_.Now(), level, std::move(text)});
}

void UefiServices::Assert(const CHAR8* file, UINTN line, const CHAR8* description) {
  // File and description may be null and are limited to 4096 characters each.
  HaltRecord halt{clock_.Now(), file != nullptr ? BoundedAscii(file, 4096) : "(null)", line,
                  description != nullptr ? BoundedAscii(description, 4096) : "(null)"};
  std::string text = halt.file + "(" + std::to_string(line) + "): " + halt.description;
  Record("Assert", text, EFI_SUCCESS, false);
  PushLog({clock_.Now(), "assert", std::nullopt, text});
  // As with a reset, the record is stored first because the throw below ends the boot and the
  // driver does not resume.
  halt_ = std::move(halt);
  throw BootEnded(BootEnded::Reason::kHalt, "ASSERT " + text);
}

EFI_STATUS UefiServices::InSmm(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* in_smram) {
  EFI_STATUS status = EFI_SUCCESS;
  // The driver has to pass the very interface this platform published, not a copy. With valid
  // arguments the answer is that the code runs outside SMRAM.
  if (self != &smm_base2_ || in_smram == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    *in_smram = FALSE;
  }
  Record("InSmm", "", status);
  return status;
}

}  // namespace sim
