// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated UEFI services alone, called through their tables the way a
// driver calls them: EFIAPI slots, a variadic install, status-code records
// laid out byte by byte, and boots that end by unwinding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Uefi/UefiServices.h"

namespace sim {
namespace {

// The two test GUIDs differ only in their first field, so a lookup that skipped those 32 bits
// would take one protocol for the other.
constexpr EFI_GUID kTestProtocolA = {0xAAAAAAAA, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kTestProtocolB = {0xBBBBBBBB, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kEventGroup = {0x67D55411, 0x7FAF, 0x4AC3, {0x8D, 0x9B, 0x45, 0x61, 0xC5, 0x38, 0x49, 0x14}};

// The service prototypes take a non-const EFI_GUID pointer while the GUIDs here are constexpr. The
// cast holds only as long as the called service does not write through the pointer.
EFI_GUID* G(const EFI_GUID& guid) { return const_cast<EFI_GUID*>(&guid); }

// Member order matters: clock and vars are constructed before uefi, which is given both and works
// on them, and are destroyed after it. Tests read p.clock and p.vars directly to see what a
// service call did to them. A baud of 0 makes console output cost no time.
struct Platform {
  explicit Platform(UefiConfig config = {}, uint32_t baud = 115200) : uefi(clock, vars, std::move(config), baud) {}
  Clock clock;
  VariableStore vars;
  UefiServices uefi;
  EFI_BOOT_SERVICES* bs() { return uefi.SystemTable()->BootServices; }
  EFI_RUNTIME_SERVICES* rt() { return uefi.SystemTable()->RuntimeServices; }
};

// Bitwise CRC-32 in the reflected form that UEFI table headers use: start from all ones, shift
// right, complement at the end. It is computed here from the bytes alone, so the check does not
// lean on the services' own checksum. A size of 0 gives 0.
uint32_t Crc32(const uint8_t* bytes, size_t size) {
  uint32_t crc = ~0u;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    // A set low bit is shifted out and folded back in through the polynomial: 2 becomes 1, and 1
    // becomes 0xEDB88320.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// Checks one table header. `size` is the expected HeaderSize, and the checksum runs over the whole
// struct, so the two agree only when the struct has no extra bytes at its end.
template <typename Table>
void ExpectSealed(const Table& table, uint64_t signature, uint32_t size) {
  EXPECT_EQ(table.Hdr.Signature, signature);
  // The major version is in the upper half and the minor in the lower: 2 and 0x46 = 70, that is
  // UEFI 2.70.
  EXPECT_EQ(table.Hdr.Revision, 0x00020046u);
  EXPECT_EQ(table.Hdr.HeaderSize, size);
  // The stored checksum was taken with its own field at zero, so the field is cleared in a copy
  // and the live table stays untouched.
  Table copy = table;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(table.Hdr.CRC32, Crc32(reinterpret_cast<const uint8_t*>(&copy), sizeof copy));
}

TEST(UefiServices, TablesCarryUefiHeadersAndTheHobList) {
  Platform p;
  EFI_SYSTEM_TABLE* st = p.uefi.SystemTable();
  ExpectSealed(*st, 0x5453595320494249ull, 120);
  // 376 bytes are the 24-byte header and 44 eight-byte slots; the runtime table's 136 are the same
  // header and 14 slots.
  ExpectSealed(*p.bs(), 0x56524553544F4F42ull, 376);
  ExpectSealed(*p.rt(), 0x56524553544E5552ull, 136);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(GuidText(st->ConfigurationTable[0].VendorGuid), "{7739F24C-93D7-11D4-9A3A-0090273FC14D}");
  ASSERT_NE(st->ConfigurationTable[0].VendorTable, nullptr);
  // The type is the first 16-bit field of a HOB header, and 0xFFFF marks the end of the list.
  // Copying the bytes out avoids reading through a cast pointer.
  uint16_t first_hob_type;
  std::memcpy(&first_hob_type, st->ConfigurationTable[0].VendorTable, 2);
  EXPECT_EQ(first_hob_type, 0xFFFF) << "an empty HOB list ends at once";

  UefiConfig without;
  without.hob_list = false;
  Platform bare(without);
  EXPECT_EQ(bare.uefi.SystemTable()->NumberOfTableEntries, 0u);
}

TEST(UefiServices, UnprovidedServiceEndsTheBootAsAViolation) {
  Platform p;
  // The table slot has to be cast to the service's real prototype before it can be called with its
  // arguments.
  auto stall = reinterpret_cast<EFI_STALL>(p.bs()->Stall);
  try {
    stall(10);
    // Reached only if the service returns. The expected way out is the BootEnded exception, which
    // skips this line.
    FAIL() << "Stall returned";
  } catch (const BootEnded& ended) {
    EXPECT_EQ(ended.reason(), BootEnded::Reason::kViolation);
  }
  EXPECT_EQ(p.uefi.FatalViolation(), "service Stall called");
  EXPECT_EQ(p.uefi.Violations(), std::vector<std::string>{"service Stall called"});

  // The first violation does not disable the tables: a second unprovided service still throws and
  // is still counted under its own name.
  auto query = reinterpret_cast<EFI_QUERY_VARIABLE_INFO>(p.rt()->QueryVariableInfo);
  EXPECT_THROW(query(7, nullptr, nullptr, nullptr), BootEnded);
  EXPECT_EQ(p.uefi.CallCount("QueryVariableInfo"), 1u);
}

TEST(UefiServices, TaskPriorityMisuseIsAViolation) {
  Platform p;
  // RaiseTPL returns the level that was in force before the call, which is what the caller later
  // hands to RestoreTPL.
  EXPECT_EQ(p.bs()->RaiseTPL(TPL_HIGH_LEVEL), static_cast<EFI_TPL>(TPL_APPLICATION));
  p.bs()->RestoreTPL(TPL_APPLICATION);
  EXPECT_TRUE(p.uefi.Violations().empty());

  // Misuse is recorded but still takes effect, and the boot goes on. The level moves 4, 16, 8, 31,
  // which is why the second message names 8 as the current level and the third names 31.
  EXPECT_EQ(p.bs()->RaiseTPL(TPL_NOTIFY), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(p.bs()->RaiseTPL(TPL_CALLBACK), static_cast<EFI_TPL>(TPL_NOTIFY));  // below the current level
  p.bs()->RestoreTPL(TPL_HIGH_LEVEL);                                           // above the current level
  void* interface = nullptr;
  p.bs()->LocateProtocol(G(kDebugOutputProtocolGuid), nullptr, &interface);  // LocateProtocol above TPL_NOTIFY
  EXPECT_EQ(p.uefi.Violations(), (std::vector<std::string>{
                                     "RaiseTPL(8) below the current level 16",
                                     "RestoreTPL(31) above the current level 8",
                                     "LocateProtocol called at TPL 31, above 16",
                                 }));
}

TEST(UefiServices, LocateProtocolFindsWhatTheConfigurationPublishes) {
  Platform p;
  void* interface = nullptr;
  EXPECT_EQ(p.bs()->LocateProtocol(G(kDebugOutputProtocolGuid), nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, p.uefi.DebugOutput());
  EXPECT_EQ(p.bs()->LocateProtocol(G(kStatusCodeProtocolGuid), nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, p.uefi.StatusCodeProtocol());
  // `interface` still holds the status code protocol from the call above, so this also shows that
  // a failed lookup clears the caller's pointer.
  EXPECT_EQ(p.bs()->LocateProtocol(G(kSmmBase2ProtocolGuid), nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);

  UefiConfig config;
  config.debug_output = false;
  config.status_code = false;
  config.smm_base2 = true;
  Platform other(config);
  EXPECT_EQ(other.bs()->LocateProtocol(G(kDebugOutputProtocolGuid), nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(other.bs()->LocateProtocol(G(kStatusCodeProtocolGuid), nullptr, &interface), EFI_NOT_FOUND);
  ASSERT_EQ(other.bs()->LocateProtocol(G(kSmmBase2ProtocolGuid), nullptr, &interface), EFI_SUCCESS);
  auto* smm = static_cast<EFI_SMM_BASE2_PROTOCOL*>(interface);
  // Starts as TRUE so that the FALSE below can only come from InSmm writing it.
  BOOLEAN in_smm = TRUE;
  EXPECT_EQ(smm->InSmm(smm, &in_smm), EFI_SUCCESS);
  EXPECT_EQ(in_smm, FALSE);
}

TEST(UefiServices, InstallMultipleIsAtomicPerHandle) {
  Platform p;
  // Only the addresses of a and b matter. They stand as two distinguishable interface pointers and
  // their values are never read.
  int a = 0, b = 0;
  EFI_HANDLE image = p.uefi.ImageHandle();
  // The variable arguments are pairs of GUID and interface, ended by a null pointer. Without that
  // null the service could not tell where the list stops.
  EXPECT_EQ(p.bs()->InstallMultipleProtocolInterfaces(&image, G(kTestProtocolA), &a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(image, p.uefi.ImageHandle()) << "a given handle stays the handle";

  void* found = nullptr;
  EXPECT_EQ(p.bs()->HandleProtocol(image, G(kTestProtocolA), &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  EXPECT_EQ(p.bs()->HandleProtocol(image, G(kTestProtocolB), &found), EFI_UNSUPPORTED);

  // B would be new, but A is already on the handle: nothing is installed.
  EXPECT_EQ(p.bs()->InstallMultipleProtocolInterfaces(&image, G(kTestProtocolB), &b, G(kTestProtocolA), &b, nullptr),
            EFI_INVALID_PARAMETER);
  // B comes first in the failed list, so finding nothing here shows that the whole list is checked
  // before any of it takes effect.
  EXPECT_EQ(p.uefi.ProtocolOn(image, kTestProtocolB), nullptr);

  // A null handle asks for a new one, which the service writes back. Protocol A may then exist on
  // both handles, since the duplicate check is per handle.
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(p.bs()->InstallMultipleProtocolInterfaces(&fresh, G(kTestProtocolA), &b, G(kTestProtocolB), &b, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, image);
  EXPECT_EQ(p.uefi.ProtocolsOn(fresh).size(), 2u);
  EXPECT_EQ(p.bs()->LocateProtocol(G(kTestProtocolA), nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a) << "LocateProtocol returns the first installation";

  // The refusal must also leave the null handle as it was, so no empty handle is handed out for a
  // failed install.
  EFI_HANDLE other = nullptr;
  EXPECT_EQ(p.bs()->InstallMultipleProtocolInterfaces(&other, G(kTestProtocolB), &a, G(kTestProtocolB), &b, nullptr),
            EFI_INVALID_PARAMETER)
      << "the same GUID twice in one list";
  EXPECT_EQ(other, nullptr);
  // The address of a local is not null and not a handle the services handed out, so it is refused
  // and not adopted as a new handle.
  int bogus = 0;
  EFI_HANDLE unknown = &bogus;
  EXPECT_EQ(p.bs()->InstallMultipleProtocolInterfaces(&unknown, G(kTestProtocolB), &a, nullptr), EFI_INVALID_PARAMETER);
}

TEST(UefiServices, ConfiguredFailureReturnsWithoutInstalling) {
  UefiConfig config;
  // The key is the service's name as it appears in the call log. The named service returns this
  // status without doing its work, yet the call is still recorded with that status.
  config.failing_services["InstallMultipleProtocolInterfaces"] = EFI_OUT_OF_RESOURCES;
  Platform p(config);
  int a = 0;
  EFI_HANDLE image = p.uefi.ImageHandle();
  EXPECT_EQ(p.bs()->InstallMultipleProtocolInterfaces(&image, G(kTestProtocolA), &a, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(p.uefi.ProtocolsOn(image).empty());
  ASSERT_EQ(p.uefi.CallsTo("InstallMultipleProtocolInterfaces").size(), 1u);
  EXPECT_EQ(p.uefi.CallsTo("InstallMultipleProtocolInterfaces")[0].status, EFI_OUT_OF_RESOURCES);
}

// A notify function is a plain function pointer and cannot capture, so it reports through these
// globals. A test that reads g_notified must reset it first.
int g_notified = 0;
EFI_TPL g_notify_tpl = 0;
// Adds the int behind `context` to the count and notes the priority level it runs at. The context
// is dereferenced unchecked, so an event created with a null context must never be signalled; the
// tests below that pass null only create the event.
VOID EFIAPI CountNotify(EFI_EVENT, VOID* context) {
  g_notified += *static_cast<int*>(context);
  g_notify_tpl = UefiServices::Current()->Tpl();
}

TEST(UefiServices, CreateEventExRecordsTheEventAndItsGroup) {
  Platform p;
  static int kWeight = 1;
  EFI_EVENT event = nullptr;
  EXPECT_EQ(p.bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &kWeight, &kEventGroup, &event),
            EFI_SUCCESS);
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(p.uefi.Events().size(), 1u);
  const EventRecord& record = p.uefi.Events()[0];
  EXPECT_EQ(record.event, event);
  EXPECT_EQ(record.type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(record.notify_tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(record.context, &kWeight);
  ASSERT_TRUE(record.group.has_value());
  EXPECT_TRUE(SameGuid(*record.group, kEventGroup));

  g_notified = 0;
  // The return value is the number of events notified. The function runs at the event's own level,
  // 8, and the level is back at 4 once the group has been signalled.
  EXPECT_EQ(p.uefi.SignalEventGroup(kEventGroup), 1u);
  EXPECT_EQ(g_notified, 1);
  EXPECT_EQ(g_notify_tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(p.uefi.Tpl(), static_cast<EFI_TPL>(TPL_APPLICATION));

  EFI_EVENT rejected = nullptr;
  EXPECT_EQ(p.bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &kEventGroup, &rejected),
            EFI_INVALID_PARAMETER)
      << "a signal event needs a notify function";
  EXPECT_EQ(p.bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, CountNotify, nullptr, &kEventGroup, &rejected),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.uefi.Events().size(), 1u);
}

// A notify function runs above the caller's level and below the level
// that masks interrupts: a platform refuses the two ends, for a signal event
// as for a wait event, and looks at the level of no other event.
TEST(UefiServices, CreateEventExRefusesTheNotifyLevelsAPlatformRefuses) {
  // The last row has neither notify type, so even TPL_HIGH_LEVEL is accepted there.
  const struct {
    uint32_t type;
    EFI_TPL tpl;
    EFI_STATUS want;
  } cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_NOTIFY, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT, TPL_APPLICATION, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT, TPL_CALLBACK, EFI_SUCCESS},
      {EVT_NOTIFY_WAIT, TPL_NOTIFY, EFI_SUCCESS},
      {EVT_NOTIFY_WAIT, TPL_HIGH_LEVEL, EFI_INVALID_PARAMETER},
      {0, TPL_HIGH_LEVEL, EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", TPL " + std::to_string(c.tpl));
    // A new platform for each row keeps the event and call counts at 0 or 1, independent of the
    // rows before.
    Platform p;
    EFI_EVENT event = nullptr;
    EXPECT_EQ(p.bs()->CreateEventEx(c.type, c.tpl, CountNotify, nullptr, &kEventGroup, &event), c.want);
    EXPECT_EQ(p.uefi.Events().size(), c.want == EFI_SUCCESS ? 1u : 0u);
    ASSERT_EQ(p.uefi.CallsTo("CreateEventEx").size(), 1u);
    EXPECT_EQ(p.uefi.CallsTo("CreateEventEx")[0].status, c.want) << "the call is recorded with its result";
  }
}

TEST(UefiServices, VariableServicesReachTheStore) {
  Platform p;
  uint8_t value = 7;
  // The attributes value 7 is non-volatile, boot service access and runtime access (1 + 2 + 4);
  // the 1 after it is the data size in bytes.
  EXPECT_EQ(p.rt()->SetVariable(const_cast<CHAR16*>(u"Var"), G(kTestProtocolA), 7, 1, &value), EFI_SUCCESS);
  uint8_t read = 0;
  // In and out: GetVariable takes the buffer's capacity from here and writes the data size back.
  UINTN size = 1;
  EXPECT_EQ(p.rt()->GetVariable(const_cast<CHAR16*>(u"Var"), G(kTestProtocolA), nullptr, &size, &read), EFI_SUCCESS);
  EXPECT_EQ(read, 7);
  EXPECT_EQ(p.vars.Get(u"Var", kTestProtocolA), std::vector<uint8_t>{7});
  auto calls = p.uefi.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "SetVariable");
  EXPECT_EQ(calls[1].name, "GetVariable");
  EXPECT_NE(calls[1].detail.find("Var"), std::string::npos) << calls[1].detail;
}

// A string record laid out byte by byte from the PI table: header size 20,
// payload 20, type GUID, string type, the pointer at offset 24. The block has
// room for the larger header a malformed record may claim, so a listener that
// copies HeaderSize + Size bytes stays inside it.
struct StringRecord {
  // The largest header used here is 24, and 24 + 20 = 44 bytes fit in 48. The alignment suits both
  // the cast in data() and the pointer at offset 24.
  alignas(8) uint8_t bytes[48] = {};
  StringRecord(const void* text, uint32_t string_type = 0, uint16_t header_size = 20) {
    // The payload is 4 bytes of string type, 8 of pointer and 8 left at zero. With the 20-byte
    // header the record is 40 bytes.
    const uint16_t payload = 20;
    std::memcpy(bytes + 0, &header_size, 2);
    std::memcpy(bytes + 2, &payload, 2);
    std::memcpy(bytes + 4, &kStatusCodeStringDataGuid, 16);
    std::memcpy(bytes + 20, &string_type, 4);
    // Copies the pointer itself, not the characters, so the text must stay alive until the record
    // has been reported.
    std::memcpy(bytes + 24, &text, 8);
  }
  EFI_STATUS_CODE_DATA* data() { return reinterpret_cast<EFI_STATUS_CODE_DATA*>(bytes); }
};

TEST(UefiServices, StatusCodeStringRecordsBecomeTraceTextAtConsoleSpeed) {
  Platform p;
  std::vector<StatusCodeReport> heard;
  p.uefi.AddStatusCodeListener([&](const StatusCodeReport& report) { heard.push_back(report); });
  EFI_STATUS_CODE_PROTOCOL* sc = p.uefi.StatusCodeProtocol();

  StringRecord ascii("MORIX: OrvoStatus = 5\n");  // 22 characters
  EXPECT_EQ(sc->ReportStatusCode(EFI_DEBUG_CODE, 0x03000000, 0, nullptr, ascii.data()), EFI_SUCCESS);
  // 220 bit times at 115200 baud come to about 1.9 ms on the virtual clock.
  EXPECT_EQ(p.clock.Now(), 22u * 10 * kSecond / 115200) << "ten bit times (about 87 us) per character";

  StringRecord wide(u"wide\n", 1);
  sc->ReportStatusCode(EFI_DEBUG_CODE, 0x03000000, 0, nullptr, wide.data());
  // A header size of 24 does not match the layout, so the record is kept without text and is left
  // out of the trace texts.
  StringRecord odd_header("not decoded", 0, 24);
  sc->ReportStatusCode(EFI_DEBUG_CODE, 0x03000000, 0, nullptr, odd_header.data());
  EFI_GUID caller = kTestProtocolA;
  sc->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x03000007, 0, &caller, nullptr);

  EXPECT_EQ(p.uefi.TraceTexts(), (std::vector<std::string>{"MORIX: OrvoStatus = 5\n", "wide\n"}));
  auto reports = p.uefi.StatusCodes();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].data.size(), 40u);
  // The report carries the time at which the call began, although the clock had moved on by the
  // time it returned.
  EXPECT_EQ(reports[0].t, 0u);
  EXPECT_FALSE(reports[2].text.has_value());
  // The error code type 2 combined with the major severity bit 0x80000000.
  EXPECT_EQ(reports[3].type, 0x80000002u);
  EXPECT_EQ(reports[3].value, 0x03000007u);
  ASSERT_TRUE(reports[3].caller.has_value());
  EXPECT_TRUE(SameGuid(*reports[3].caller, kTestProtocolA));
  EXPECT_TRUE(reports[3].data.empty());
  EXPECT_EQ(heard.size(), 4u);

  std::vector<std::string> channels;
  for (const auto& entry : p.uefi.Log()) channels.push_back(entry.channel);
  // Reports with decoded text are logged as "trace", the other two as "status".
  EXPECT_EQ(channels, (std::vector<std::string>{"trace", "trace", "status", "status"}));

  Platform free_console({}, 0);
  free_console.uefi.StatusCodeProtocol()->ReportStatusCode(EFI_DEBUG_CODE, 0x03000000, 0, nullptr, ascii.data());
  EXPECT_EQ(free_console.clock.Now(), 0u);
}

TEST(UefiServices, RecordsKeepTheirHeadAndTailAndCountEverything) {
  Platform p({}, 0);
  // With room for 4 records the first 2 and the latest 2 are kept, so of ten texts "2" to "7" drop
  // out. The call count is kept apart from the records and still reaches 10.
  p.uefi.SetRecordCapacity(4);
  const std::string texts[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  for (const auto& text : texts) {
    StringRecord record(text.c_str());
    p.uefi.StatusCodeProtocol()->ReportStatusCode(EFI_DEBUG_CODE, 0x03000000, 0, nullptr, record.data());
  }
  EXPECT_EQ(p.uefi.TraceTexts(), (std::vector<std::string>{"0", "1", "8", "9"}));
  EXPECT_EQ(p.uefi.CallCount("ReportStatusCode"), 10u);
}

// The driver reaches Print through its own EFIAPI variadic forwarder.
void EFIAPI DriverStylePrint(DebugOutputInterface* out, UINTN level, const CHAR8* format, ...) {
  // The function must be EFIAPI for VA_START to match how its arguments arrive. Print takes the
  // finished list, not the arguments themselves.
  VA_LIST args;
  VA_START(args, format);
  out->Print(level, format, args);
  VA_END(args);
}

TEST(UefiServices, DebugPrintIsFormattedAndRecordedWithLevelAndTime) {
  Platform p;
  // Moves the clock off zero so that the recorded time can be told from a default value.
  p.clock.Advance(5 * kMicrosecond);
  DriverStylePrint(p.uefi.DebugOutput(), 0x80000000, "ZULE%d Header: %08x, %r\n", 1, 0x80040201u, EFI_TIMEOUT);
  auto prints = p.uefi.DebugPrints();
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(prints[0].text, "ZULE1 Header: 80040201, EFI_TIMEOUT\n");
  EXPECT_EQ(prints[0].level, 0x80000000u);
  EXPECT_EQ(prints[0].t, 5 * kMicrosecond);
  auto log = p.uefi.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].channel, "debug");
  EXPECT_EQ(log[0].level, 0x80000000u);
}

// Ends the boot from below an ms_abi frame of a caller; `after` shows whether
// anything past the call ran.
void EFIAPI CallReset(EFI_RUNTIME_SERVICES* rt, int* after) {
  rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  *after = 1;
}
void EFIAPI CallAssert(DebugOutputInterface* out, int* after) {
  out->Assert("Foo.c", 42, "Pointer != ((void *) 0)");
  *after = 1;
}

TEST(UefiServices, ResetAndAssertUnwindThroughAnMsAbiCaller) {
  struct Case {
    const char* what;
    // Runs one boot-ending call on the given platform; the int is set to 1 only if that call
    // returns.
    std::function<void(Platform&, int*)> end_boot;
    BootEnded::Reason reason;
  };
  const Case kCases[] = {
      {"reset", [](Platform& p, int* after) { CallReset(p.rt(), after); }, BootEnded::Reason::kReset},
      {"assert", [](Platform& p, int* after) { CallAssert(p.uefi.DebugOutput(), after); }, BootEnded::Reason::kHalt},
  };
  for (const auto& c : kCases) {
    Platform p;
    int after = 0;
    // Declared outside the try block so it can be read after the unwinding is over.
    bool destroyed = false;
    try {
      // A local whose destructor sets the flag. It shows that the stack was really unwound,
      // destructors included, and not merely jumped over.
      struct Guard {
        bool* flag;
        ~Guard() { *flag = true; }
      } guard{&destroyed};
      c.end_boot(p, &after);
      FAIL() << c.what << " returned";
    } catch (const BootEnded& ended) {
      EXPECT_EQ(ended.reason(), c.reason) << c.what;
    }
    EXPECT_EQ(after, 0) << c.what << ": nothing after the call may run";
    EXPECT_TRUE(destroyed) << c.what;
  }

  // Both endings on one platform: the halt and the reset are kept separately, and a reset after an
  // assert still ends in BootEnded. The log lists them in call order.
  Platform p;
  int after = 0;
  EXPECT_THROW(CallAssert(p.uefi.DebugOutput(), &after), BootEnded);
  ASSERT_TRUE(p.uefi.Halt().has_value());
  EXPECT_EQ(p.uefi.Halt()->file, "Foo.c");
  EXPECT_EQ(p.uefi.Halt()->line, 42u);
  EXPECT_EQ(p.uefi.Halt()->description, "Pointer != ((void *) 0)");
  EXPECT_THROW(CallReset(p.rt(), &after), BootEnded);
  ASSERT_TRUE(p.uefi.Reset().has_value());
  EXPECT_EQ(p.uefi.Reset()->type, EfiResetCold);
  EXPECT_EQ(p.uefi.Reset()->status, EFI_SUCCESS);
  auto log = p.uefi.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].channel, "assert");
  EXPECT_EQ(log[0].text, "Foo.c(42): Pointer != ((void *) 0)");
  EXPECT_EQ(log[1].channel, "reset");
}

}  // namespace
}  // namespace sim
