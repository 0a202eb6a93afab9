// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver entry on the simulated board: every path of the start-up
// sequence, the wait for the firmware's ready bit on virtual time, the
// protocol installation and its assertion, and the published table.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "BoardFixture.h"
#include "CoreBoardHelpers.h"

namespace {

using core_test::Le16;
using core_test::Le32;

// Boots the driver with settings placed in config_ and compares what the boot left behind: trace
// lines, hidden functions, port values, installations, events and the stored Setup record.
// PathCases and StateCases feed one parameterized test, where ExpectedFor turns a case's Outcome
// into the expected end state; a table of WaitCase rows drives the status polling on virtual time.
// Settings must be in config_ before the first call that reaches Machine(), because the machine is
// built from them there. Tests that need no start-up call driver functions through RunInImage,
// collect results in locals and check them once the body has returned.
constexpr uint32_t kSetupAttributesNoRuntime = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kZule2HfSts1 = 0x00000245;  // the default board's ZULE-2 status
// All ones stands in the record wherever a status was not obtained: for ZULE-1 when it is absent,
// and for ZULE-2 on every path that does not publish.
constexpr uint32_t kNotRead = 0xFFFFFFFF;

// What the path table says each path leaves behind.
enum class Outcome { kGateClosed, kNoZule1, kStopped, kInvalid, kDisabledOrRecovery, kNormal };

// ExpectedFor fills this by position, so the order of the fields matters: three adjacent bools
// would swap without a compile error.
struct Expected {
  unsigned hidden_mask;  // bit n: function n of device 22 ends hidden (series-independent)
  bool written_back;
  bool published;       // queries ran, protocol and event
  bool normal_windows;  // ZULE-1 and ZULE-2 fixed windows, SCI event armed
};

// Maps an outcome to its end state. In the masks the lowest bit is function 0, so 0b11100 keeps
// functions 0 and 1 visible and hides 2, 3 and 4, while 0b11111 hides all five. Publishing and
// writing back are separate: a stopped or invalid firmware still gets its status stored in Setup
// although no protocol appears.
Expected ExpectedFor(Outcome outcome) {
  switch (outcome) {
    case Outcome::kGateClosed: return {0b11111, false, false, false};
    case Outcome::kNoZule1: return {0b00001, true, false, false};  // ZULE-1 is absent, nothing else touched
    case Outcome::kStopped:
    case Outcome::kInvalid: return {0b11111, true, false, false};
    case Outcome::kDisabledOrRecovery: return {0b11100, true, true, false};
    case Outcome::kNormal: return {0b11100, true, true, true};
  }
  // Reached only by a value outside the enumerators, since each of them returns from the switch.
  return {};
}

// One boot of the path test. It is an aggregate filled by position in PathCases and StateCases, so
// a new field belongs at the end or in every row.
struct PathCase {
  std::string name;
  // The size also selects the path: 3458 is the full record, 3459 is one byte more than that, and
  // 64 ends at index 63, just short of the option byte.
  std::optional<size_t> setup_size;  // none: no Setup record at all
  uint8_t option = 1;                // byte 64, when the record reaches it
  bool zule1_present = true;
  uint32_t hfsts1 = 0x205;  // constant for the whole boot
  // Trace lines up to the classification; when the queries run, their lines follow.
  std::vector<std::string> traces;
  Outcome outcome;
};

std::vector<PathCase> PathCases() {
  // The digit appended to this prefix is the result of reading Setup, in hexadecimal: E is
  // EFI_NOT_FOUND (14), 5 is EFI_BUFFER_TOO_SMALL, and 0 means the record was read but its option
  // is not 1. Option 2 therefore closes the gate just as 0 does, and so does a record too short to
  // hold the option. The trailing space is part of the text.
  const std::string gate = "ORVO is disabled in setup or setup is not valid ";
  const std::vector<std::string> normal = {"MORIX: OrvoStatus = 205\n", "MORIX: ORVO Status is Normal\n"};
  return {
      {"NoSetupRecord", std::nullopt, 1, true, 0x205, {gate + "E\n"}, Outcome::kGateClosed},
      {"RecordLargerThanTheBuffer", 3459, 1, true, 0x205, {gate + "5\n"}, Outcome::kGateClosed},
      {"OptionOff", 3458, 0, true, 0x205, {gate + "0\n"}, Outcome::kGateClosed},
      {"OptionTwo", 3458, 2, true, 0x205, {gate + "0\n"}, Outcome::kGateClosed},
      {"RecordEndsBeforeTheOption", 64, 1, true, 0x205, {gate + "0\n"}, Outcome::kGateClosed},
      {"ShortRecordWithTheOption", 100, 1, true, 0x205, normal, Outcome::kNormal},
      {"FullRecordNormal", 3458, 1, true, 0x205, normal, Outcome::kNormal},
      {"Zule1DoesNotAnswer", 3458, 1, false, 0x205, {"Zule device is disabled\n"}, Outcome::kNoZule1},
      {"StoppedOverridesNormalState",
       3458,
       1,
       true,
       0x2205,
       {"MORIX: OrvoStatus = 2205\n", "Firmware has stopped normal operation\n"},
       Outcome::kStopped},
      {"StoppedInRecovery",
       3458,
       1,
       true,
       0xF204,
       {"MORIX: OrvoStatus = f204\n", "Firmware has stopped normal operation\n"},
       Outcome::kStopped},
  };
}

// Every value of the state field, with bit 9 set from the start.
std::vector<PathCase> StateCases() {
  std::vector<PathCase> cases;
  // Builds 0x200 to 0x20F. State 5 gives 0x205 and is normal, 2 and 4 give 0x202 and 0x204 and
  // count as disabled or recovery, and the other thirteen keep the kInvalid they start with.
  for (uint32_t state = 0; state < 16; ++state) {
    const uint32_t hfsts1 = 0x200 | state;
    char status[16];
    // Lower case without padding, to match the driver's text: state 10 is expected as "20a".
    std::snprintf(status, sizeof status, "%x", hfsts1);
    PathCase c{"State" + std::to_string(state),
               3458,
               1,
               true,
               hfsts1,
               {std::string("MORIX: OrvoStatus = ") + status + "\n"},
               Outcome::kInvalid};
    if (state == 5) {
      c.outcome = Outcome::kNormal;
      c.traces.push_back("MORIX: ORVO Status is Normal\n");
    } else if (state == 2 || state == 4) {
      c.outcome = Outcome::kDisabledOrRecovery;
      c.traces.push_back("MORIX: ORVO Status is Disabled or Recovery\n");
    } else {
      c.traces.push_back(std::string("MORIX: ORVO Status is Invalid ! (Status: 0x") + status + ")\n");
    }
    cases.push_back(c);
  }
  return cases;
}

// GoogleTest finds this by argument-dependent lookup and shows the case name in its messages;
// without it a parameter would be printed as raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class EntryPathTest : public BoardTest, public ::testing::WithParamInterface<std::tuple<PathCase, uint16_t>> {
 protected:
  // Keeps only installations of the driver's own protocol, so that interfaces installed under
  // another GUID do not disturb the count.
  std::vector<sim::Installation> ZuleInstallations() {
    std::vector<sim::Installation> found;
    for (const auto& installation : Uefi().Installations()) {
      if (sim::SameGuid(installation.guid, kZuleProtocolGuid)) found.push_back(installation);
    }
    return found;
  }
};

// Runs one case on one chipset and checks everything the boot leaves behind. The settings come
// first, because StartDriver builds the machine from them; the record is examined last, because
// paths without a write-back return early there.
TEST_P(EntryPathTest, LeavesWhatThePathPromises) {
  const auto& [c, lpc_device_id] = GetParam();
  const Expected want = ExpectedFor(c.outcome);

  config_.board.lpc_device_id = lpc_device_id;
  // Leaves an event pending from the start, so that the later port check can tell an acknowledged
  // event (0) from an untouched one (0x40).
  config_.board.orvo_event_status = 0x40;
  // An unrecognised chipset is an assertion in the series lookup; only a
  // platform without a debug-output protocol gets past it, and then the
  // chipset counts as any series but 2.
  config_.uefi.debug_output = lpc_device_id != core_test::kUnrecognisedLpc;
  sim::MgmtFunctionConfig& zule1 = config_.board.functions[0];
  zule1.present = c.zule1_present;
  zule1.hfsts1 = c.hfsts1;
  // Without a time for bit 9 the status reads exactly as the case gives it, which keeps the wait
  // from altering the path under test.
  zule1.hfsts1_bit9_at.reset();
  std::vector<uint8_t> initial;
  if (c.setup_size) {
    // The pattern makes stray writes visible and already sets the option byte to 1, so the case's
    // own option has to be stored after it.
    initial = core_test::PatternedSetup(*c.setup_size);
    if (initial.size() > core_test::kOrvoEnable) initial[core_test::kOrvoEnable] = c.option;
    InitialSetup() = initial;
    for (auto& variable : config_.variables) {
      // The fixture's default includes runtime access. Taking it away here shows whether the
      // driver writes back the attributes it read: the store refuses a rewrite with different
      // ones, and the attributes are compared again below.
      if (variable.name == kSetupName) variable.attributes = kSetupAttributesNoRuntime;
    }
  } else {
    RemoveInitialSetup();
  }

  const sim::BootResult& boot = StartDriver();
  // The entry reports success on every path, including a closed gate, so the outcome has to be
  // judged from the side effects below.
  ASSERT_EQ(boot.entry_status, std::optional<EFI_STATUS>(EFI_SUCCESS));
  EXPECT_FALSE(boot.Ended());

  std::vector<std::string> traces = TraceLines();
  if (want.published) {
    ASSERT_GE(traces.size(), c.traces.size());
    // When the queries run they add trace lines of their own. Cutting the list to the expected
    // length compares only the part up to the classification, and the size check before it keeps
    // resize from padding a short list with empty strings.
    traces.resize(c.traces.size());
  }
  EXPECT_EQ(traces, c.traces);

  for (unsigned fn = 0; fn < 5; ++fn) {
    EXPECT_EQ(Board().FunctionHidden(fn), ((want.hidden_mask >> fn) & 1) != 0) << "function " << fn;
  }

  std::vector<std::pair<uint32_t, uint32_t>> error_codes;
  for (const auto& report : Uefi().StatusCodes()) {
    // The low byte of the type is the kind of code. Debug codes carry the trace texts already
    // compared above, so they are dropped; 0x80000002 has the low byte 2, an error code, and
    // stays.
    if ((report.type & 0xFF) != EFI_DEBUG_CODE) error_codes.emplace_back(report.type, report.value);
  }
  const std::vector<std::pair<uint32_t, uint32_t>> want_codes =
      c.outcome == Outcome::kStopped ? std::vector<std::pair<uint32_t, uint32_t>>{{0x80000002, 0x03000007}}
                                     : std::vector<std::pair<uint32_t, uint32_t>>{};
  EXPECT_EQ(error_codes, want_codes);

  // Only the normal state programs the fixed windows and arms the event.
  EXPECT_EQ(Board().WindowBase(0), want.normal_windows ? std::optional<uint64_t>(0xFEDB0000) : std::nullopt);
  EXPECT_EQ(Board().WindowBase(1), want.normal_windows ? std::optional<uint64_t>(0xFEDC0000) : std::nullopt);
  // Arming the event acknowledges the stale one the firmware left pending.
  EXPECT_EQ(Board().PortValue(0x188C), want.normal_windows ? 0u : 0x40u);
  // Only the bit that belongs to the event is compared; the other bits of this port are not part
  // of the expectation.
  EXPECT_EQ(Board().PortValue(0x189C) & 0x40, want.normal_windows ? 0x40u : 0u);

  const std::vector<sim::Installation> installed = ZuleInstallations();
  if (want.published) {
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].handle, Uefi().ImageHandle()) << "not on the driver's own handle";
    EXPECT_NE(Protocol(), nullptr);
    // The events are counted over the whole boot, so a second event of any kind would fail here,
    // not just a second one in the expected group.
    ASSERT_EQ(Uefi().Events().size(), 1u);
    const sim::EventRecord& event = Uefi().Events()[0];
    EXPECT_EQ(event.type, EVT_NOTIFY_SIGNAL);
    EXPECT_EQ(event.notify_tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
    EXPECT_NE(event.notify, nullptr);
    EXPECT_EQ(event.context, nullptr);
    ASSERT_TRUE(event.group.has_value());
    EXPECT_TRUE(sim::SameGuid(*event.group, kEventGroupGuid));
  } else {
    EXPECT_TRUE(installed.empty());
    EXPECT_TRUE(Uefi().Events().empty());
  }

  const std::vector<sim::VariableSet> sets = Vars().SetsOf(kSetupName);
  if (!want.written_back) {
    // Both checks are needed: the first shows that no SetVariable call was made, not even a
    // failing one, and the second that the stored bytes, or the absence of the record, are
    // unchanged.
    EXPECT_TRUE(sets.empty());
    EXPECT_EQ(SetupNow(), c.setup_size ? std::optional(initial) : std::nullopt);
    return;
  }
  // Exactly one call means the driver collects its fields and writes the record once, with no
  // intermediate version in the store.
  ASSERT_EQ(sets.size(), 1u);
  const std::vector<uint8_t> stored = SetupNow().value();
  ASSERT_EQ(stored.size(), initial.size()) << "the record's size changed";
  EXPECT_EQ(Vars().Attributes(kSetupName, kSetupGuid), kSetupAttributesNoRuntime);
  // Compares bytes 0 to 65 and everything from 86 on, and skips the driver's fields at 66 to 85.
  // For the 100-byte record the second part is bytes 86 to 99.
  for (size_t i = 0; i < stored.size(); ++i) {
    // Byte 65 belongs to the end-of-post check, which finds nothing to do here.
    if (i > core_test::kEopCondition && i < core_test::kDriverFieldsEnd) continue;
    EXPECT_EQ(stored[i], initial[i]) << "platform byte " << i;
  }
  EXPECT_EQ(Le32(stored, core_test::kOrvoStatus), c.zule1_present ? c.hfsts1 : kNotRead);
  EXPECT_EQ(Le32(stored, core_test::kZule2Status), want.published ? kZule2HfSts1 : kNotRead);
  if (!want.published) {
    // Covers bytes 66 to 75, the interface version and the four firmware version words. The
    // pattern put non-zero values there (byte 66 was 66 * 13 + 7 = 865, stored as 97), so zeros
    // prove that the driver cleared them.
    for (size_t i = core_test::kInterfaceMajor; i < core_test::kOrvoStatus; ++i) {
      EXPECT_EQ(stored[i], 0) << "byte " << i;
    }
    EXPECT_EQ(Le16(stored, core_test::kInterfaceInfo), 0);
  } else if (c.outcome == Outcome::kNormal) {
    // What the healthy firmware answers, carried into the record.
    EXPECT_EQ(stored[core_test::kInterfaceMajor], 1);
    EXPECT_EQ(stored[core_test::kInterfaceMinor], 2);
    const uint16_t words[4] = {12, 1, 40, 3};
    // The words are little-endian and two bytes apart, at offsets 68, 70, 72 and 74.
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(Le16(stored, core_test::kFirmwareVersion + 2 * k), words[k]);
    EXPECT_EQ(Le16(stored, core_test::kInterfaceInfo), 0);
  }
}

std::string SeriesName(uint16_t lpc_device_id) {
  switch (lpc_device_id) {
    case core_test::kSeries1Lpc: return "Series1";
    case core_test::kSeries2Lpc: return "Series2";
    default: return "Unrecognised";
  }
}

// Yields names such as FullRecordNormal_Series1. GoogleTest needs them unique within a suite and
// made of letters, digits and underscores, so case names must hold no spaces or punctuation.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<PathCase, uint16_t>>& info) {
  return std::get<0>(info.param).name + "_" + SeriesName(std::get<1>(info.param));
}

// Ten paths on three chipsets give 30 tests. The end state is the same for each chipset, which is
// why ExpectedFor takes no series.
INSTANTIATE_TEST_SUITE_P(Paths, EntryPathTest,
                         ::testing::Combine(::testing::ValuesIn(PathCases()),
                                            ::testing::Values(core_test::kSeries1Lpc, core_test::kSeries2Lpc,
                                                              core_test::kUnrecognisedLpc)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(States, EntryPathTest,
                         ::testing::Combine(::testing::ValuesIn(StateCases()),
                                            ::testing::Values(core_test::kSeries1Lpc)),
                         CaseName);

// --- The wait for HfSts1 bit 9 ------------------------------------------------------

struct WaitCase {
  std::string name;
  // Holds bit 9 even in cases where it comes late: with a time in bit9_at the bit shows only from
  // then on. Without a time the value stands as written, so 0x205 is ready at once and 0x005 never
  // is.
  uint32_t hfsts1;
  std::optional<sim::Nanoseconds> bit9_at;
  // ZULE-1 is hidden (reads all ones) over this span of the boot.
  std::optional<std::pair<sim::Nanoseconds, sim::Nanoseconds>> hidden;
  uint32_t final_status;
  // When the last poll happens, from the first status message.
  sim::Nanoseconds last_poll_after;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// Bounds how far the measured wait may differ from the nominal one: half of this too short, all of
// it too long. A wait of 3 s may thus measure from 2.995 s to 3.010 s.
constexpr sim::Nanoseconds kPollSlack = 10 * sim::kMillisecond;  // one poll and its message, with room

class EntryWaitTest : public BoardTest, public ::testing::WithParamInterface<WaitCase> {};

// Measures the wait from the log alone: the time from the first status line to the last repeat of
// the last one. The driver stops at bit 9 or after 15 s, and then classifies whatever status it
// read last, so NeverSets still ends as normal with 0x005.
TEST_P(EntryWaitTest, PollsUntilBit9OrFifteenSeconds) {
  // Poll by poll: the fast-forward spaces the polls of a long wait out.
  config_.board.cost.fast_forward = false;
  const WaitCase& c = GetParam();
  // These settings must precede the Board() calls below, since the first of them builds the
  // machine from config_.
  config_.board.functions[0].hfsts1 = c.hfsts1;
  config_.board.functions[0].hfsts1_bit9_at = c.bit9_at;
  if (c.hidden) {
    // Series 1 chipset: ZULE-1's function-disable register is 0xBA:0x61C.
    Board().ScheduleForBoot(c.hidden->first, [this] { Board().SidebandWrite(0xBA, 0x61C, 0x100); });
    Board().ScheduleForBoot(c.hidden->second, [this] { Board().SidebandWrite(0xBA, 0x61C, 0); });
  }

  const sim::BootResult& boot = StartDriver();
  ASSERT_EQ(boot.entry_status, std::optional<EFI_STATUS>(EFI_SUCCESS));

  std::vector<sim::LogEntry> polls;
  std::optional<std::string> after_polls;
  for (const auto& entry : Uefi().Log()) {
    if (entry.channel != "trace") continue;
    // rfind with position 0 is a prefix test. The first trace line that is not a status line after
    // polling began is kept as the classification; one that slipped in between two polls would be
    // caught here too and fail the comparison.
    if (entry.text.rfind("MORIX: OrvoStatus = ", 0) == 0) {
      polls.push_back(entry);
    } else if (!polls.empty() && !after_polls) {
      after_polls = entry.text;
    }
  }
  ASSERT_FALSE(polls.empty());
  char final_text[64];
  std::snprintf(final_text, sizeof final_text, "MORIX: OrvoStatus = %x\n", c.final_status);
  EXPECT_EQ(polls.back().text, final_text);
  EXPECT_EQ(after_polls, "MORIX: ORVO Status is Normal\n") << "the last status is classified like any other";
  for (const auto& poll : polls) EXPECT_EQ(poll.text.find("ffffffff"), std::string::npos) << "a failed read counted";

  // The log keeps a repeated line once, with the time of its last repeat.
  const sim::Nanoseconds waited = polls.back().last_t - polls.front().t;
  EXPECT_GE(waited + kPollSlack / 2, c.last_poll_after);
  EXPECT_LE(waited, c.last_poll_after + kPollSlack);
  if (c.last_poll_after == 0) {
    // One entry alone does not prove a single poll, as repeats are merged into it; the repeat
    // count has to be 0 as well.
    EXPECT_EQ(polls.size(), 1u) << "bit 9 set at once: no wait";
    EXPECT_EQ(polls.front().repeats, 0u) << "bit 9 set at once: no wait";
  }

  EXPECT_EQ(Le32(SetupNow().value(), core_test::kOrvoStatus), c.final_status);
  EXPECT_NE(Protocol(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Bit9, EntryWaitTest,
    ::testing::Values(WaitCase{"AlreadySet", 0x205, std::nullopt, std::nullopt, 0x205, 0},
                      WaitCase{"SetsAfterThreeSeconds", 0x205, 3 * sim::kSecond, std::nullopt, 0x205, 3 * sim::kSecond},
                      WaitCase{"SetsJustBeforeTheDeadline", 0x205, 14900 * sim::kMillisecond, std::nullopt, 0x205,
                               14900 * sim::kMillisecond},
                      WaitCase{"NeverSets", 0x005, std::nullopt, std::nullopt, 0x005, 15 * sim::kSecond},
                      // Reads that fail while ZULE-1 is hidden keep the last status.
                      WaitCase{"Zule1HiddenForAWhile", 0x205, 5 * sim::kSecond,
                               std::make_pair(1 * sim::kSecond, 2 * sim::kSecond), 0x205, 5 * sim::kSecond}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

// --- Register accesses of the normal state ----------------------------------------------

TEST_F(BoardTest, NormalStateProgramsZule1WindowWithPlainWrites) {
  StartDriver();
  const std::vector<sim::Access> log = Board().AccessLog();
  // The window starts at the first write to offset 0x10 of device 22, function 0. Its address is
  // the base plus 22 << 15, which is 0xB0000, plus 0x10, hence E00B0010 in the expected lines.
  const auto first = std::find_if(log.begin(), log.end(), [](const sim::Access& access) {
    return access.write && access.address == core_test::EcamAddress(22, 0, 0x10);
  });
  ASSERT_NE(first, log.end()) << "ZULE-1's BAR never written";
  // Takes five accesses, or fewer when the log ends sooner, so that a short log fails the
  // comparison instead of reading past the end. Reads are kept in the slice, so one between the
  // writes would show up as an R line.
  std::vector<sim::Access> window(first, first + std::min<std::ptrdiff_t>(5, log.end() - first));
  // No read-modify-write anywhere: 32-bit BAR dwords, then single bytes for
  // the command register and InterruptDelivery; ZULE-2 follows directly.
  EXPECT_EQ(core_test::Describe(window),
            (std::vector<std::string>{"W32 mem E00B0010 = FEDB0000", "W32 mem E00B0014 = 0", "W8 mem E00B0004 = 6",
                                      "W8 mem E00B00A0 = 0", "W32 mem E00B1010 = FEDC0000"}));
}

// The functions the normal state hides go to sleep first; the two it keeps
// stay awake and carry messages.
TEST_F(BoardTest, NormalBootPutsOnlyTheHiddenZule3ToSleep) {
  config_.board.functions[4].bar_64bit = false;
  config_.board.functions[4].bar_low = 0xFEDD0000;
  StartDriver();
  EXPECT_TRUE(Board().FunctionHidden(4));
  EXPECT_TRUE(Peer(4).in_d0i3());
  EXPECT_FALSE(Peer(4).orvo_ready());
  for (unsigned fn : {0u, 1u}) {
    EXPECT_FALSE(Peer(fn).in_d0i3()) << "ZULE-" << fn + 1;
    EXPECT_TRUE(Peer(fn).orvo_ready()) << "ZULE-" << fn + 1;
  }
  ZULE_PROTOCOL* protocol = Protocol();
  ASSERT_NE(protocol, nullptr);
  UINT32* message = nullptr;
  UINT32* length = nullptr;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  ASSERT_TRUE(Call([&] {
    message = CallerBuffer<UINT32>({0x44332211, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE});
    length = CallerBuffer<UINT32>({8});
    status = CallSlot(protocol->SendwAck, 1u, message, 4u, length, UINT8{0x05}, UINT8{0x7E});
  }));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(*length, 4u);
  EXPECT_EQ(message[0], 0x44332211u);
}

// --- The kit's constructors -----------------------------------------------------------

TEST_F(BoardTest, ConstructorsAskSmmBase2BeforeTheEntryReadsSetup) {
  config_.uefi.smm_base2 = true;
  StartDriver();
  std::vector<std::string> calls;
  for (const auto& call : Uefi().Calls()) {
    // Stops at the first variable read, which is where the entry begins its work; everything
    // collected before it comes from the constructors.
    if (call.name == "GetVariable") break;
    calls.push_back(call.name + "(" + call.detail + ")");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"LocateProtocol(smm-base2)", "InSmm()"}));
  EXPECT_NE(Protocol(), nullptr);
}

// A store that refuses the write-back loses only the driver's fields of this
// boot: start-up still ends published, the record keeps the platform's bytes,
// nothing is traced about it, and the next boot starts from the same record.
TEST_F(BoardTest, RefusedSetupWriteBackKeepsTheRecordAndTheStartUp) {
  const std::vector<uint8_t> before = InitialSetup();
  Vars().FailSetVariable(kSetupName, EFI_WRITE_PROTECTED);
  for (int boot = 1; boot <= 2; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    const sim::BootResult& result = StartDriver();
    EXPECT_EQ(result.entry_status, std::optional<EFI_STATUS>(EFI_SUCCESS));
    EXPECT_NE(Protocol(), nullptr);
    const std::vector<sim::VariableSet> sets = Vars().SetsOf(kSetupName);
    ASSERT_EQ(sets.size(), static_cast<size_t>(boot));
    EXPECT_EQ(sets.back().status, EFI_WRITE_PROTECTED);
    EXPECT_EQ(SetupNow(), std::optional<std::vector<uint8_t>>(before));
    for (const std::string& line : TraceLines()) {
      EXPECT_EQ(line.find("Setup"), std::string::npos) << line;
    }
  }
}

class MissingHobListTest : public BoardTest, public ::testing::WithParamInterface<bool> {};

// With debug output the failed lookup halts the boot before the entry returns; without it the
// assertion returns and the driver starts and publishes as usual. AllowHalt keeps TearDown from
// reporting the expected halt.
TEST_P(MissingHobListTest, AssertsAndOtherwiseStartsAsUsual) {
  const bool debug_output = GetParam();
  config_.uefi.debug_output = debug_output;
  config_.uefi.hob_list = false;
  AllowHalt();

  const sim::BootResult& boot = StartDriver();
  if (debug_output) {
    // The first report halts: the assert-on-error idiom for EFI_NOT_FOUND.
    ASSERT_TRUE(boot.halt.has_value());
    EXPECT_EQ(boot.halt->description, "!EFI_ERROR (Status)");
    const auto prints = Uefi().DebugPrints();
    // A single print shows that the halt came at the first report and that nothing ran on after
    // it.
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].level, 0x80000000u);
    EXPECT_EQ(prints[0].text, "\nASSERT_EFI_ERROR (Status = EFI_NOT_FOUND)\n");
  } else {
    EXPECT_FALSE(boot.halt.has_value());
    EXPECT_EQ(boot.entry_status, std::optional<EFI_STATUS>(EFI_SUCCESS));
    EXPECT_NE(Protocol(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(DebugOutput, MissingHobListTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Present") : std::string("Absent");
                         });

// --- Installation ---------------------------------------------------------------------

class EntryInstallFailureTest : public BoardTest, public ::testing::WithParamInterface<bool> {};

// Makes the installation fail and shows the order of the steps after it: a halt there leaves
// neither an event nor a write-back, while a returning assertion lets both follow. In both cases
// no protocol is found.
TEST_P(EntryInstallFailureTest, AssertsOnLine465) {
  const bool debug_output = GetParam();
  config_.uefi.debug_output = debug_output;
  config_.uefi.failing_services["InstallMultipleProtocolInterfaces"] = EFI_OUT_OF_RESOURCES;
  AllowHalt();

  const sim::BootResult& boot = StartDriver();
  if (debug_output) {
    ASSERT_TRUE(boot.halt.has_value());
    EXPECT_EQ(boot.halt->file, "ZuleDxe.cpp");
    // The reported line number is pinned, so an edit that shifts the assertion in the driver's
    // source has to be matched here.
    EXPECT_EQ(boot.halt->line, 465u);
    EXPECT_EQ(boot.halt->description, "!EFI_ERROR (Status)");
    const auto prints = Uefi().DebugPrints();
    ASSERT_FALSE(prints.empty());
    EXPECT_EQ(prints.back().level, 0x80000000u);
    EXPECT_EQ(prints.back().text, "\nASSERT_EFI_ERROR (Status = EFI_OUT_OF_RESOURCES)\n");
    EXPECT_TRUE(Uefi().Events().empty());
    EXPECT_TRUE(Vars().SetsOf(kSetupName).empty());
  } else {
    // The assertion returns: the event and the write-back still happen.
    EXPECT_FALSE(boot.halt.has_value());
    EXPECT_EQ(boot.entry_status, std::optional<EFI_STATUS>(EFI_SUCCESS));
    EXPECT_EQ(Uefi().Events().size(), 1u);
    EXPECT_EQ(Vars().SetsOf(kSetupName).size(), 1u);
  }
  EXPECT_EQ(Protocol(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(DebugOutput, EntryInstallFailureTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Present") : std::string("Absent");
                         });

// --- The published table --------------------------------------------------------------

TEST_F(BoardTest, PublishedTableHoldsEachOperationInItsSlot) {
  StartDriver();
  ZULE_PROTOCOL* protocol = Protocol();
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(protocol->FlowControlAddress, 0);

  // A slot whose signature no other slot shares can hold no other operation.
  // The ones that share one are told apart by what they do.
  const auto window_writes = [&] {  // to ZULE-1's registers
    const std::vector<sim::Access> log = Board().AccessLog();
    return std::count_if(log.begin(), log.end(), [](const sim::Access& a) {
      return a.write && a.space == sim::Space::kMemory && a.address >= 0xFEDB0000 && a.address < 0xFEDB1000;
    });
  };
  Board().SetHfSts1(0, 0x00050205);  // raw mode 5
  UINT32* status_word = nullptr;
  UINT32* mode = nullptr;
  EFI_STATUS wait = EFI_NOT_STARTED;
  EFI_STATUS init = EFI_NOT_STARTED;
  long writes_by_wait = 0;
  size_t writes_by_init = 0;
  UINT32* exchange = nullptr;
  EFI_STATUS sent = EFI_NOT_STARTED;
  EFI_STATUS received = EFI_NOT_STARTED;
  size_t packets_by_read = 0;
  ASSERT_TRUE(Call([&] {
    status_word = CallerBuffer<UINT32>({0});
    mode = CallerBuffer<UINT32>({0});
    exchange = CallerBuffer<UINT32>({0x80010020, 0x01, 0, 0});
    UINT32* exchange_room = CallerBuffer<UINT32>({11});
    UINT32* read = CallerBuffer<UINT32>({0, 0, 0, 0});
    UINT32* read_room = CallerBuffer<UINT32>({11});
    CallSlot(protocol->GetOrvoStatus, status_word);
    CallSlot(protocol->GetOrvoMode, mode);
    Board().ClearAccessLog();
    wait = CallSlot(protocol->PrimaryWaitOrvoReady);
    writes_by_wait = window_writes();
    Board().ClearAccessLog();
    init = CallSlot(protocol->PrimaryInitialize);
    writes_by_init = core_test::Writes(Board(), sim::Space::kMemory, 0xFEDB0004).size();
    sent = CallSlot(protocol->PrimarySendwAck, protocol, exchange, exchange_room);
    Board().ClearAccessLog();
    received = CallSlot(protocol->PrimaryReadMsg, protocol, read, read_room);
    packets_by_read = core_test::Writes(Board(), sim::Space::kMemory, 0xFEDB0000).size();
  }));
  EXPECT_EQ(*status_word, 0x00050205u) << "GetOrvoStatus gives the register";
  EXPECT_EQ(*mode, 4u) << "GetOrvoMode gives the mapped mode";
  EXPECT_EQ(wait, EFI_SUCCESS);
  EXPECT_EQ(writes_by_wait, 0) << "PrimaryWaitOrvoReady only looks";
  EXPECT_EQ(init, EFI_SUCCESS);
  EXPECT_EQ(writes_by_init, 1u) << "PrimaryInitialize raises H_RDY";
  EXPECT_EQ(sent, EFI_SUCCESS);
  EXPECT_EQ(exchange[0], 0x80070020u) << "PrimarySendwAck sends and brings the reply";
  EXPECT_EQ(received, EFI_NO_RESPONSE) << "PrimaryReadMsg only waits for a packet";
  EXPECT_EQ(packets_by_read, 0u) << "and sends none";

  EFI_STATUS not_supported = EFI_SUCCESS;
  size_t notified = 0;
  const uint64_t accesses_before = Board().Counts().io_reads + Board().Counts().mmio_reads +
                                   Board().Counts().io_writes + Board().Counts().mmio_writes;
  ASSERT_TRUE(Call([&] {
    not_supported = CallSlot(protocol->NotSupported);
    notified = Uefi().SignalEventGroup(kEventGroupGuid);
  }));
  EXPECT_EQ(not_supported, EFI_UNSUPPORTED);
  EXPECT_EQ(notified, 1u);
  EXPECT_EQ(Board().Counts().io_reads + Board().Counts().mmio_reads + Board().Counts().io_writes +
                Board().Counts().mmio_writes,
            accesses_before)
      << "neither the reserved slot nor the event's notify function touches hardware";
}

TEST_F(BoardTest, EntryReturnsOnTheClosedSetupGate) {
  RemoveInitialSetup();
  const sim::BootResult& boot = StartDriver();
  ASSERT_TRUE(boot.entry_status.has_value());
  EXPECT_EQ(*boot.entry_status, EFI_SUCCESS);
  EXPECT_FALSE(boot.Ended());
  EXPECT_EQ(TraceLines(), std::vector<std::string>{"ORVO is disabled in setup or setup is not valid E\n"});
  EXPECT_EQ(Uefi().CallCount("SetVariable"), 0u);
  EXPECT_EQ(Protocol(), nullptr);
}

TEST_F(BoardTest, HealthyBootPublishesTheProtocolThatCallsReach) {
  const sim::BootResult& boot = StartDriver();
  ASSERT_EQ(boot.entry_status, EFI_SUCCESS);
  ZULE_PROTOCOL* protocol = Protocol();
  ASSERT_NE(protocol, nullptr);
  ASSERT_EQ(Uefi().Events().size(), 1u);
  EXPECT_TRUE(sim::SameGuid(*Uefi().Events()[0].group, kEventGroupGuid));

  const sim::Nanoseconds entry_end = boot.end;
  EFI_STATUS status = EFI_SUCCESS;
  UINT32* hfsts1 = nullptr;
  EXPECT_TRUE(Call([&] {
    hfsts1 = CallerBuffer<UINT32>({0});
    status = CallSlot(protocol->NotSupported);
    CallSlot(protocol->GetOrvoStatus, hfsts1);
  }));
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(*hfsts1, Board().HfSts1(0));
  EXPECT_GT(LastBoot().end, entry_end) << "the call's time belongs to the boot";
}

}  // namespace
