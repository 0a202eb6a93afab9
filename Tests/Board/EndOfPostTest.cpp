// SPDX-License-Identifier: BSD-2-Clause-Patent
// The end-of-post record on the simulated board: the state table of one boot
// and sequences of boots through the machine, where the EOPStatus record
// survives and a cold reset brings the next boot up from power-on.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "CoreBoardHelpers.h"

namespace {

using core_test::Values;
using core_test::Writes;

constexpr uint32_t kEopAttributes = 7;
constexpr uint32_t kCf8Value = 0x8000F8AC;  // bus 0, device 31, function 0, register 0xAC
constexpr uint32_t kChipsetBit = 0x00100000;
constexpr uint8_t kUntouched = 0x5A;  // byte 65 of the record before the boot

class EndOfPostTest : public BoardTest {
 protected:
  // The firmware condition is HfSts1 bit 9 together with HfSts2 bit 11.
  void SetCondition(bool bit9, bool bit11) {
    sim::MgmtFunctionConfig& zule1 = config_.board.functions[0];
    zule1.hfsts1 = bit9 ? 0x205 : 0x005;
    zule1.hfsts1_bit9_at.reset();
    zule1.hfsts2 = bit11 ? 0x800 : 0;
    InitialSetup()[core_test::kEopCondition] = kUntouched;
  }
  void PutRecord(std::vector<uint8_t> data) {
    config_.variables.push_back({kEopStatusName, kEopStatusGuid, kEopAttributes, std::move(data)});
  }
  std::optional<std::vector<uint8_t>> Record() { return Vars().Get(kEopStatusName, kEopStatusGuid); }
  uint8_t SetupByte65() { return SetupNow().value()[core_test::kEopCondition]; }
  // A boot that went all the way: it published the protocol and wrote Setup back.
  void ExpectCompleted(const sim::BootResult& boot) {
    EXPECT_FALSE(boot.reset.has_value());
    EXPECT_EQ(boot.entry_status, std::optional<EFI_STATUS>(EFI_SUCCESS));
    EXPECT_NE(Protocol(), nullptr);
  }
  void ExpectColdReset(const sim::BootResult& boot) {
    ASSERT_TRUE(boot.reset.has_value());
    EXPECT_EQ(boot.reset->type, EfiResetCold);
    EXPECT_EQ(boot.reset->status, EFI_SUCCESS);
    EXPECT_TRUE(boot.reset->data.empty());
  }
};

// --- One boot ---------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;
constexpr EFI_STATUS kNone = EFI_SUCCESS;

// One boot's row of the state table; a case names only what differs from a
// boot with the condition present, no record and a store that works.
struct EopCase {
  std::string name;
  // Before the boot.
  std::optional<Bytes> record;   // EOPStatus
  bool bit9 = true;              // HfSts1 bit 9
  bool bit11 = true;             // HfSts2 bit 11
  uint32_t reg_ac = 0;           // device 31 register 0xAC at power-on
  EFI_STATUS get_fault = kNone;  // the store fails GetVariable of EOPStatus with this
  EFI_STATUS set_fault = kNone;  // ... and SetVariable
  // What the boot does.
  bool reset = false;            // a cold reset
  std::optional<Bytes> written;  // the one SetVariable of EOPStatus (empty: delete)
  std::optional<Bytes> record_after;
  std::optional<uint8_t> setup65;  // none: byte 65 keeps its value
  unsigned cf8_writes = 0;         // of 0x8000F8AC to port 0xCF8
  std::vector<uint32_t> cfc_writes;
};

void PrintTo(const EopCase& c, std::ostream* os) { *os << c.name; }

class EndOfPostBootTest : public EndOfPostTest, public ::testing::WithParamInterface<EopCase> {};

TEST_P(EndOfPostBootTest, FollowsTheStateTable) {
  const EopCase& c = GetParam();
  SetCondition(c.bit9, c.bit11);
  config_.board.lpc_reg_ac = c.reg_ac;
  if (c.record) PutRecord(*c.record);
  if (c.get_fault != kNone) Vars().FailGetVariable(kEopStatusName, c.get_fault);
  if (c.set_fault != kNone) Vars().FailSetVariable(kEopStatusName, c.set_fault);

  const sim::BootResult& boot = StartDriver();
  if (c.reset) {
    ExpectColdReset(boot);
    EXPECT_TRUE(Vars().SetsOf(kSetupName).empty()) << "Setup written back before the reset";
  } else {
    ExpectCompleted(boot);
    EXPECT_EQ(SetupByte65(), c.setup65.value_or(kUntouched));
  }

  const std::vector<sim::VariableSet> sets = Vars().SetsOf(kEopStatusName);
  if (c.written) {
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].attributes, kEopAttributes);
    EXPECT_EQ(sets[0].data, *c.written);
    EXPECT_TRUE(sim::SameGuid(sets[0].vendor, kEopStatusGuid));
  } else {
    EXPECT_TRUE(sets.empty());
  }
  EXPECT_EQ(Record(), c.record_after);

  // The driver records 1 exactly when it acted on the condition.
  const bool acted = c.written == Bytes{1};
  EXPECT_EQ(Board().ConfigRead(0, 31, 0, 0xAC), c.reg_ac | (acted ? kChipsetBit : 0));
  if (c.set_fault == kNone) {
    // (After a skipped reset, later configuration reads put 0x8000F8AC back
    // into 0xCF8 when they restore it, so the count means nothing there.)
    std::vector<uint32_t> cf8 = Values(Writes(Board(), sim::Space::kIo, 0xCF8));
    EXPECT_EQ(std::count(cf8.begin(), cf8.end(), kCf8Value), static_cast<long>(c.cf8_writes));
  }
  EXPECT_EQ(Values(Writes(Board(), sim::Space::kIo, 0xCFC)), c.cfc_writes);

  // The chipset register goes through the bare port pair: after the HfSts2
  // read has put 0xCF8 back, nothing reads 0xCF8 (no save, so no restore)
  // until the next configuration read, and interrupts stay enabled.
  std::vector<sim::Access> pair;
  bool after_hfsts2 = false;
  bool hfsts2_restored = false;
  for (const auto& access : Board().AccessLog()) {
    if (access.space != sim::Space::kIo || (access.address != 0xCF8 && access.address != 0xCFC)) continue;
    if (!after_hfsts2) {
      after_hfsts2 = access.write && access.address == 0xCF8 && access.value == 0x8000B048;
    } else if (!hfsts2_restored) {
      hfsts2_restored = access.write && access.address == 0xCF8;
    } else if (!access.write && access.address == 0xCF8) {
      break;
    } else {
      pair.push_back(access);
      EXPECT_TRUE(access.interrupts_enabled) << core_test::Describe(access);
    }
  }
  ASSERT_TRUE(hfsts2_restored) << "HfSts2 not read through the ports";
  std::vector<std::string> want_pair;
  if (acted) {
    want_pair = {"W32 io CF8 = 8000F8AC", "R32 io CFC"};
    if (!c.cfc_writes.empty()) {
      want_pair.push_back("W32 io CF8 = 8000F8AC");
      want_pair.push_back("W32 io CFC = " + core_test::Hex(c.cfc_writes[0]));
    }
  }
  EXPECT_EQ(core_test::Describe(pair), want_pair);

  const std::vector<std::string> traces = TraceLines();
  const std::string skipped = "EOPStatus not recorded (EFI_WRITE_PROTECTED), cold reset skipped\n";
  EXPECT_EQ(std::count(traces.begin(), traces.end(), skipped), c.set_fault != kNone ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, EndOfPostBootTest,
    ::testing::Values(
        EopCase{.name = "NoRecordNoCondition", .bit11 = false},
        // The chipset bit is set with the register's other bits kept.
        EopCase{.name = "NoRecordConditionResetsCold",
                .reg_ac = 0x00000301,
                .reset = true,
                .written = Bytes{1},
                .record_after = Bytes{1},
                .cf8_writes = 2,
                .cfc_writes = {0x00100301}},
        EopCase{.name = "ChipsetBitAlreadySet",
                .reg_ac = kChipsetBit,
                .reset = true,
                .written = Bytes{1},
                .record_after = Bytes{1},
                .cf8_writes = 1},
        EopCase{.name = "ZeroRecordActsAsAbsent",
                .record = Bytes{0},
                .reset = true,
                .written = Bytes{1},
                .record_after = Bytes{1},
                .cf8_writes = 2,
                .cfc_writes = {kChipsetBit}},
        EopCase{.name = "RecordAndConditionReported", .record = Bytes{1}, .record_after = Bytes{1}, .setup65 = 1},
        EopCase{.name = "AnyNonZeroRecordCounts", .record = Bytes{0x80}, .record_after = Bytes{0x80}, .setup65 = 1},
        EopCase{
            .name = "RecordDeletedWithoutBit11", .record = Bytes{1}, .bit11 = false, .written = Bytes{}, .setup65 = 0},
        // Bit 9 never sets: the entry waits out its 15 seconds first.
        EopCase{
            .name = "RecordDeletedWithoutBit9", .record = Bytes{1}, .bit9 = false, .written = Bytes{}, .setup65 = 0},
        // A record the driver cannot read counts as set, whatever it holds:
        // no reset is forced that might not be remembered.
        EopCase{.name = "OverlongRecordCountsAsSet", .record = Bytes{0, 0}, .record_after = Bytes{0, 0}, .setup65 = 1},
        EopCase{.name = "OverlongRecordDeletedWhenConditionGone",
                .record = Bytes{0, 0},
                .bit11 = false,
                .written = Bytes{},
                .setup65 = 0},
        EopCase{.name = "StoreReadFaultCountsAsSet", .get_fault = EFI_DEVICE_ERROR, .setup65 = 1},
        // The store refuses the record: the reset is skipped, start-up goes on.
        EopCase{.name = "RefusedRecordSkipsTheReset",
                .set_fault = EFI_WRITE_PROTECTED,
                .written = Bytes{1},
                .cf8_writes = 2,
                .cfc_writes = {kChipsetBit}}),
    [](const ::testing::TestParamInfo<EopCase>& info) { return info.param.name; });

// --- Sequences of boots -------------------------------------------------------------------

TEST_F(EndOfPostTest, OneResetPerAppearanceOfTheCondition) {
  SetCondition(true, true);

  ExpectColdReset(StartDriver());
  EXPECT_EQ(Record(), Bytes{1});

  const sim::BootResult second = StartDriver();
  EXPECT_TRUE(second.power_on);
  ExpectCompleted(second);
  EXPECT_EQ(SetupByte65(), 1);
  EXPECT_EQ(Record(), Bytes{1});

  Board().SetHfSts2(0, 0);  // the condition goes away
  ExpectCompleted(StartDriver());
  EXPECT_EQ(SetupByte65(), 0);
  EXPECT_EQ(Record(), std::nullopt);

  Board().SetHfSts2(0, 0x800);  // and comes back: one more reset
  ExpectColdReset(StartDriver());
  EXPECT_EQ(Record(), Bytes{1});
  EXPECT_EQ(Machine().boots().size(), 4u);
}

TEST_F(EndOfPostTest, RefusingStoreDoesNotTrapTheBoardInResets) {
  SetCondition(true, true);
  Machine().vars().FailSetVariable(kEopStatusName, EFI_WRITE_PROTECTED);
  for (int boot = 1; boot <= 3; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    Machine().RequestPowerCycle();
    const sim::BootResult result = StartDriver();
    EXPECT_TRUE(result.power_on);
    ExpectCompleted(result);
    EXPECT_EQ(SetupByte65(), kUntouched);
  }
  EXPECT_EQ(Record(), std::nullopt);
}

TEST_F(EndOfPostTest, UnreadableRecordIsForgottenOnceTheConditionGoes) {
  SetCondition(true, true);
  PutRecord({1, 1});

  ExpectCompleted(StartDriver());
  EXPECT_EQ(SetupByte65(), 1);

  Board().SetHfSts2(0, 0);
  ExpectCompleted(StartDriver());
  EXPECT_EQ(SetupByte65(), 0);
  EXPECT_EQ(Record(), std::nullopt);

  Board().SetHfSts2(0, 0x800);
  ExpectColdReset(StartDriver());
  EXPECT_EQ(Record(), Bytes{1});
}

}  // namespace
