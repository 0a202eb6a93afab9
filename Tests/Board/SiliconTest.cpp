// SPDX-License-Identifier: BSD-2-Clause-Patent
// Chipset access on the simulated board: the port-based configuration read,
// the checked accessors, the series cache, private registers, the P2SB
// reveal/hide around HpetConfig, and the two time sources in virtual time.
//
// Addresses below are the board's, written out here; bus traffic is compared
// as readable lines so that a failure shows what the driver actually did.
#include "BoardFixture.h"

#include <gmock/gmock.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Diagnostics/DebugLib.h"
#include "Kit/ServiceTables.h"
#include "ZuleDxe/ImageEntry.h"
#include "Silicon/PciAccess.h"
#include "Silicon/Sideband.h"
#include "Silicon/Timing.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The 0xE00... addresses are memory-mapped configuration space: 0xE0000000 plus bus << 20, device
// << 15, function << 12 and the register. Device 31 function 0 register 2 is thus 0xE00F8002, and
// function 1 of the same device starts at 0xE00F9000.
constexpr uint64_t kLpcDeviceId = 0xE00F8002;
constexpr uint64_t kP2sb = 0xE00F9000;
// A private register sits at this base plus Pid << 16 plus its offset, so Pid 0xBA offset 0x620 is
// 0xFDBA0620. 256 Pids of 64 KB each fill the range up to kSidebandEnd, which is exclusive.
constexpr uint64_t kSidebandBase = 0xFD000000;
constexpr uint64_t kSidebandEnd = 0xFE000000;
constexpr uint64_t kHpet0 = 0xFED00000;
constexpr uint16_t kPmTimerPort = 0x1808;
// Halt text of an assertion on FALSE: the macro is expanded before the expression is turned into a
// string, so the text shows its definition and not the word FALSE.
constexpr const char* kNotReached = "((BOOLEAN)(0==1))";

// Gives one access as, for example, "mem8 W 0xe00f90e1 <- 0x1". The " IF=0" suffix appears only
// when interrupts were off at the time, so an expected line without it also states that they were
// on. The PM timer wrap test parses this format back with sscanf, so both must change together.
std::string Show(const sim::Access& a) {
  char line[96];
  std::snprintf(line, sizeof line, "%s%u %s 0x%" PRIx64 " %s 0x%x%s", a.space == sim::Space::kIo ? "io" : "mem",
                a.width * 8, a.write ? "W" : "R", a.address, a.write ? "<-" : "->", a.value,
                a.interrupts_enabled ? "" : " IF=0");
  return line;
}

// Readable names for parameterised cases: "Lpc9D43" rather than a byte dump.
std::string HexName(const char* what, unsigned value) {
  // GoogleTest wants parameterised names to be unique and alphanumeric. The value is padded to
  // four digits, so 0x82 with "HpetConfig" becomes "HpetConfig0082".
  char name[32];
  std::snprintf(name, sizeof name, "%s%04X", what, value);
  return name;
}

class SiliconBoardTest : public BoardTest {
 protected:
  // Runs `body` as driver code in a fresh boot, with the kit's tables in place
  // and the access log emptied, so the log holds only what `body` did.
  const sim::BootResult& RunDriver(const std::function<void()>& body) {
    return RunInImage([&] {
      // The constructors run before the log is emptied, so any bus traffic of their own cannot
      // turn up in the expected lines.
      RunLibraryConstructors(Uefi().ImageHandle(), Uefi().SystemTable());
      Board().ClearAccessLog();
      body();
    });
  }

  // Accesses of `space` to [lo, hi) since RunDriver began, oldest first.
  std::vector<std::string> Traffic(sim::Space space, uint64_t lo, uint64_t hi) {
    std::vector<std::string> out;
    for (const auto& a : Board().AccessLog()) {
      // The start address alone decides, and `hi` is exclusive. An access that begins below `lo`
      // and reaches into the range is left out.
      if (a.space == space && a.address >= lo && a.address < hi) out.push_back(Show(a));
    }
    return out;
  }
  std::vector<std::string> P2sbTraffic() { return Traffic(sim::Space::kMemory, kP2sb, kP2sb + 0x1000); }
  std::vector<std::string> SidebandTraffic() { return Traffic(sim::Space::kMemory, kSidebandBase, kSidebandEnd); }
  // Covers all four possible 4 KB blocks, 0xFED00000 to 0xFED03FFF, so an access to the wrong
  // block shows up as well.
  std::vector<std::string> HpetTraffic() { return Traffic(sim::Space::kMemory, kHpet0, kHpet0 + 0x4000); }

  // A hidden function answers its vendor ID with all ones. This asks the board directly and not
  // through the driver's accessors, so tests can call it before comparing P2SB traffic without
  // adding a line to the log.
  bool P2sbHidden() { return Board().ConfigRead(0, 31, 1, 0x00, 2) == 0xFFFF; }
  // With debug output off, a failed assertion no longer halts and the driver carries on to its
  // return value. The tests call this before RunDriver, as they do with their other changes to
  // config_.
  void NoDebugOutput() { config_.uefi.debug_output = false; }
};

// --- Port-based configuration read ------------------------------------------

TEST_F(SiliconBoardTest, Cf8ReadIsMaskedAndPutsBackTheAddressPortAndInterruptFlag) {
  // `packed` is the driver's argument and `cf8` the port value it must become. The bus, device and
  // function bits move down by four, the register stays and bit 31 is set: 0xB1040 is device 22,
  // function 1, register 0x40, giving 0x8000B140. `before` is what the address port held earlier,
  // and `fn` and `reg` repeat the target for the board's own lookup.
  struct Case {
    UINTN packed;
    uint32_t cf8;
    bool interrupts;
    uint32_t before;
    unsigned fn;
    uint32_t reg;
  };
  const Case kCases[] = {
      {0xB1040, 0x8000B140, true, 0x8000F8AC, 1, 0x40},
      {0xB1040, 0x8000B140, false, 0x8000F8AC, 1, 0x40},
      {0xB0048, 0x8000B048, true, 0x00000000, 0, 0x48},
      {0xB0000, 0x8000B000, false, 0x8000B040, 0, 0x00},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.packed << " IF " << c.interrupts);
    UINT32 value = 0;
    RunDriver([&] {
      Board().SetPortValue(0xCF8, c.before);
      Board().SetInterruptsEnabled(c.interrupts);
      // Emptied a second time, after the set-up, so that the comparison below starts with the
      // driver's first port access.
      Board().ClearAccessLog();
      value = Cf8ConfigRead32(c.packed);
    });
    // The expected value comes from the board's view of configuration space, independent of the
    // port pair under test.
    const uint32_t expected = Board().ConfigRead(0, 22, c.fn, c.reg);
    EXPECT_EQ(value, expected);
    EXPECT_EQ(Board().PortValue(0xCF8), c.before);
    EXPECT_EQ(Board().InterruptsEnabled(), c.interrupts);
    // Save, select, read, restore, all with interrupts off. The address and data ports are a
    // shared pair, so a handler that used them between the select and the read would change which
    // register is read. The cases that start with interrupts off check that the read does not
    // switch them on at the end.
    char line[4][64];
    std::snprintf(line[0], sizeof line[0], "io32 R 0xcf8 -> 0x%x IF=0", c.before);
    std::snprintf(line[1], sizeof line[1], "io32 W 0xcf8 <- 0x%x IF=0", c.cf8);
    std::snprintf(line[2], sizeof line[2], "io32 R 0xcfc -> 0x%x IF=0", expected);
    std::snprintf(line[3], sizeof line[3], "io32 W 0xcf8 <- 0x%x IF=0", c.before);
    EXPECT_THAT(Traffic(sim::Space::kIo, 0xCF8, 0xD00), ElementsAre(line[0], line[1], line[2], line[3]));
  }
}

// --- Preconditions of the accessors -----------------------------------------------

TEST_F(SiliconBoardTest, AccessorPreconditionsHaltWithTheirText) {
  AllowHalt();
  // These strings are the asserted expressions as the driver spells them, so rewording an
  // assertion there means changing the text here too.
  constexpr const char* kPci = "(Bus <= 0xFF) && (Device <= 0x1F) && (Function <= 0x7)";
  // The mask refuses bits 8 to 11, the two lowest bits and everything from bit 28 up. The cases
  // hit one of each: 0xB0100 has bit 8 set, 0xB0042 has bit 1 and 0x10000000 has bit 28.
  constexpr const char* kCf8 = "((Address) & (~0xffff0ff | (3))) == 0";
  struct Case {
    const char* what;
    std::function<void()> call;
    // Null means that the call must pass without a halt.
    const char* text;
  };
  // Good and bad arguments sit side by side at the limits: device 31 and function 7 pass while 32
  // and 8 halt, and 0xE00F8002 is fine for a 16-bit read but not for a 32-bit one.
  const Case kCases[] = {
      {"MmPciAddress(0,31,7)", [] { MmPciAddress(0, 31, 7); }, nullptr},
      {"MmPciAddress(0xFF,0,0)", [] { MmPciAddress(0xFF, 0, 0); }, nullptr},
      {"MmPciAddress(0,32,0)", [] { MmPciAddress(0, 32, 0); }, kPci},
      {"MmPciAddress(0,0,8)", [] { MmPciAddress(0, 0, 8); }, kPci},
      {"MmPciAddress(0x100,0,0)", [] { MmPciAddress(0x100, 0, 0); }, kPci},
      {"MmioRead16 aligned", [] { MmioRead16(0xE00F8002); }, nullptr},
      {"MmioRead16 odd", [] { MmioRead16(0xE00F8001); }, "(Address & 1) == 0"},
      {"MmioWrite16 odd", [] { MmioWrite16(0xE00B0005, 0); }, "(Address & 1) == 0"},
      {"MmioRead32 half-aligned", [] { MmioRead32(0xE00F8002); }, "(Address & 3) == 0"},
      {"MmioWrite32 odd", [] { MmioWrite32(0xFED00011, 1); }, "(Address & 3) == 0"},
      {"PortRead32(0x1808)", [] { PortRead32(0x1808); }, nullptr},
      {"PortRead32(0x180A)", [] { PortRead32(0x180A); }, "(Port & 3) == 0"},
      {"PortWrite32(0x188D)", [] { PortWrite32(0x188D, 0); }, "(Port & 3) == 0"},
      {"Cf8ConfigRead32(0xB00FC)", [] { Cf8ConfigRead32(0xB00FC); }, nullptr},
      {"Cf8ConfigRead32(0xB0100)", [] { Cf8ConfigRead32(0xB0100); }, kCf8},
      {"Cf8ConfigRead32(0xB0042)", [] { Cf8ConfigRead32(0xB0042); }, kCf8},
      {"Cf8ConfigRead32(0x10000000)", [] { Cf8ConfigRead32(0x10000000); }, kCf8},
  };
  for (const auto& c : kCases) {
    // Every case gets its own boot, so a halt in one does not stop those after it.
    const sim::BootResult& boot = RunDriver(c.call);
    if (c.text == nullptr) {
      // The streamed message is evaluated only when the expectation fails, which is when `halt`
      // holds a value, so the dereference is valid.
      EXPECT_FALSE(boot.halt.has_value()) << c.what << " halted: " << boot.halt->description;
    } else {
      EXPECT_TRUE(boot.halt.has_value()) << c.what;
      // EXPECT_TRUE lets the test go on after a failure, so the dereference needs its own guard.
      if (boot.halt) {
        EXPECT_EQ(boot.halt->description, c.text) << c.what;
      }
    }
  }
}

TEST_F(SiliconBoardTest, WithoutDebugOutputAFailedPreconditionStillMakesTheAccess) {
  NoDebugOutput();
  AllowGuestErrors();        // the board rightly objects to the misaligned port read
  AllowUnclaimedAccesses();  // and nothing answers at port 0x180A
  UINTN address = 0;
  UINT32 port = 0;
  UINT32 config = 0;
  RunDriver([&] {
    address = MmPciAddress(0, 32, 0);
    port = PortRead32(0x180A);
    config = Cf8ConfigRead32(0xB0042);
  });
  EXPECT_EQ(address, 0xE0100000u);
  EXPECT_EQ(port, 0xFFFFFFFFu);
  EXPECT_THAT(Traffic(sim::Space::kIo, 0x180A, 0x180B), ElementsAre("io32 R 0x180a -> 0xffffffff"));
  EXPECT_EQ(config, Board().ConfigRead(0, 22, 0, 0x40));
}

// --- Chipset series ----------------------------------------------------------------

struct SeriesCase {
  uint16_t lpc_id;
  TREL_SERIES series;
};

// GoogleTest finds this overload by argument type and uses it in failure messages in place of a
// dump of the struct's bytes.
void PrintTo(const SeriesCase& c, std::ostream* os) { *os << "lpc 0x" << std::hex << c.lpc_id; }

class SiliconSeriesTest : public SiliconBoardTest, public ::testing::WithParamInterface<SeriesCase> {};

TEST_P(SiliconSeriesTest, RecognisedSeriesIsReadOnceAndCached) {
  config_.board.lpc_device_id = GetParam().lpc_id;
  TREL_SERIES first = 0;
  TREL_SERIES second = 0;
  size_t reads_after_first = 0;
  RunDriver([&] {
    first = GetTrelSeries();
    // Counted between the two calls, so a missing first read can be told from an unwanted second
    // one.
    reads_after_first = Traffic(sim::Space::kMemory, kLpcDeviceId, kLpcDeviceId + 2).size();
    second = GetTrelSeries();
  });
  EXPECT_EQ(first, GetParam().series);
  EXPECT_EQ(second, GetParam().series);
  EXPECT_EQ(reads_after_first, 1u);
  EXPECT_EQ(Traffic(sim::Space::kMemory, kLpcDeviceId, kLpcDeviceId + 2).size(), 1u) << "second call read again";
  EXPECT_THAT(DebugLines(), IsEmpty());

  // The cache is image data: the next load of the image looks again.
  RunDriver([&] { GetTrelSeries(); });
  // RunDriver emptied the log, so one read here belongs to the new boot. A cache that outlived the
  // image would give zero.
  EXPECT_EQ(Traffic(sim::Space::kMemory, kLpcDeviceId, kLpcDeviceId + 2).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lists, SiliconSeriesTest,
                         ::testing::Values(SeriesCase{0xA151, TrelSeries1}, SeriesCase{0xA140, TrelSeries1},
                                           SeriesCase{0x9D43, TrelSeries2}, SeriesCase{0x9D48, TrelSeries2}),
                         [](const auto& info) { return HexName("Lpc", info.param.lpc_id); });

TEST_F(SiliconBoardTest, UnrecognisedChipsetIsReportedAndHalts) {
  AllowHalt();
  config_.board.lpc_device_id = 0xA14C;
  // 0xA14C is an ID that the driver maps to no series. With debug output on, it first prints the
  // ID and then asserts.
  const sim::BootResult& boot = RunDriver([] { GetTrelSeries(); });
  EXPECT_THAT(DebugLines(), ElementsAre("Unsupported TREL SKU, LpcDeviceId: 0xa14c!\n"));
  ASSERT_TRUE(boot.halt.has_value());
  EXPECT_EQ(boot.halt->description, kNotReached);
}

TEST_F(SiliconBoardTest, UnrecognisedChipsetIsLookedUpOnEveryCall) {
  NoDebugOutput();
  config_.board.lpc_device_id = 0xA14C;
  std::vector<TREL_SERIES> got;
  RunDriver([&] {
    for (int i = 0; i < 3; ++i) got.push_back(GetTrelSeries());
  });
  // The unrecognised result is returned but not cached, unlike a recognised series, so three calls
  // cost three reads of the device ID.
  EXPECT_THAT(got, ElementsAre(TrelSeriesUnrecognised, TrelSeriesUnrecognised, TrelSeriesUnrecognised));
  EXPECT_EQ(Traffic(sim::Space::kMemory, kLpcDeviceId, kLpcDeviceId + 2).size(), 3u);
}

// --- Private registers ---------------------------------------------------------------

TEST_F(SiliconBoardTest, PcrReadAndUpdateGoThroughTheWindow) {
  // Entries are Pid, offset and initial value. The two registers differ so that the read and the
  // update cannot be mistaken for each other in the traffic.
  config_.board.sideband_values = {{0xBA, 0x61C, 0x00000001}, {0xBA, 0x620, 0xCAFEF00D}};
  UINT32 read = 0;
  EFI_STATUS read_status = EFI_NOT_STARTED;
  EFI_STATUS update_status = EFI_NOT_STARTED;
  RunDriver([&] {
    read_status = TrelPcrRead(0xBA, 0x620, &read);
    update_status = TrelPcrUpdate(0xBA, 0x61C, 0xFFFFFFFF, 0x100);
  });
  EXPECT_EQ(read_status, EFI_SUCCESS);
  EXPECT_EQ(read, 0xCAFEF00Du);
  EXPECT_EQ(update_status, EFI_SUCCESS);
  // The AND mask keeps every bit and 0x100 is then set: (0x1 & 0xFFFFFFFF) | 0x100 is 0x101.
  EXPECT_EQ(Board().SidebandRead(0xBA, 0x61C), 0x101u);
  char completion[64];
  // After its write the update also reads Pid 0xC7 offset 0x3418, which is address 0xFDC73418. The
  // test does not set that register, so the expected value is taken from the board. The plain
  // TrelPcrRead has no such extra read.
  std::snprintf(completion, sizeof completion, "mem32 R 0xfdc73418 -> 0x%x", Board().SidebandRead(0xC7, 0x3418));
  EXPECT_THAT(SidebandTraffic(), ElementsAre("mem32 R 0xfdba0620 -> 0xcafef00d", "mem32 R 0xfdba061c -> 0x1",
                                             "mem32 W 0xfdba061c <- 0x101", completion));
}

TEST_F(SiliconBoardTest, PcrUpdateMasksBeforeSetting) {
  config_.board.sideband_values = {{0xBA, 0x41C, 0xFFFF00FF}};
  RunDriver([] { TrelPcrUpdate(0xBA, 0x41C, 0x0000FFFF, 0x12340000); });
  // Traced: 0xFFFF00FF & 0x0000FFFF is 0x000000FF, and OR with 0x12340000 gives 0x123400FF. In the
  // other order the mask would wipe the new bits and leave 0x000000FF.
  EXPECT_EQ(Board().SidebandRead(0xBA, 0x41C), 0x123400FFu);
}

struct PcrErrorCase {
  const char* what;
  std::function<EFI_STATUS()> call;
  const char* message;
};

// Shared by the halting and the non-halting test. The unaligned update is reported under
// TrelPcrRead's name because the update reads first and stops when that fails, with no second
// message from a write. The case of Pid 0xAE offset 0xB8 needs the default board to be a series 1
// chipset, since the same write is accepted on series 2.
std::vector<PcrErrorCase> PcrErrorCases() {
  return {
      {"read of an unaligned offset",
       [] {
         UINT32 v = 0;
         return TrelPcrRead(0xBA, 0x61E, &v);
       },
       "TrelPcrRead error. Invalid Offset: 61e Size: 4"},
      {"write of an unaligned offset", [] { return TrelPcrWrite(0xBA, 0x61E, 0x100); },
       "TrelPcrWrite error. Invalid Offset: 61e Size: 4"},
      {"update of an unaligned offset", [] { return TrelPcrUpdate(0xBA, 0x622, 0xFFFFFFFF, 0x100); },
       "TrelPcrRead error. Invalid Offset: 622 Size: 4"},
      {"write refused on series 1", [] { return TrelPcrWrite(0xAE, 0xB8, 0x100); },
       "TrelPcrWrite error. Pid: ae Offset: b8 should access through SBI interface"},
      {"write to Pid 0x90", [] { return TrelPcrWrite(0x90, 0x0, 0x100); },
       "TrelPcrWrite error. Pid: 90 Offset: 0 should access through SBI interface"},
  };
}

TEST_F(SiliconBoardTest, PcrErrorsAreReportedThenHalt) {
  AllowHalt();
  for (const auto& c : PcrErrorCases()) {
    const sim::BootResult& boot = RunDriver([&] { c.call(); });
    EXPECT_THAT(DebugLines(), ElementsAre(c.message)) << c.what;
    ASSERT_TRUE(boot.halt.has_value()) << c.what;
    EXPECT_EQ(boot.halt->description, kNotReached) << c.what;
    // The arguments are checked before the bus is touched, and the failed update must not go on to
    // write.
    EXPECT_THAT(SidebandTraffic(), IsEmpty()) << c.what;
  }
}

TEST_F(SiliconBoardTest, PcrErrorsWithoutDebugOutputReturnInvalidParameterAndTouchNothing) {
  NoDebugOutput();
  for (const auto& c : PcrErrorCases()) {
    // Starts as success, the opposite of what is expected, so a result that was never assigned
    // fails the check.
    EFI_STATUS status = EFI_SUCCESS;
    RunDriver([&] { status = c.call(); });
    EXPECT_EQ(status, EFI_INVALID_PARAMETER) << c.what;
    EXPECT_THAT(SidebandTraffic(), IsEmpty()) << c.what;
  }
}

struct WriteRuleCase {
  uint16_t lpc_id;
  // Whether Pid 0xAE offsets 0x90 and 0xB8 may be written on this chipset.
  bool ae_90;
  bool ae_b8;
};

void PrintTo(const WriteRuleCase& c, std::ostream* os) { *os << "lpc 0x" << std::hex << c.lpc_id; }

class SiliconWriteRuleTest : public SiliconBoardTest, public ::testing::WithParamInterface<WriteRuleCase> {};

TEST_P(SiliconWriteRuleTest, FollowsTheBoardsSeries) {
  NoDebugOutput();  // the unrecognised chipset asserts on every lookup
  config_.board.lpc_device_id = GetParam().lpc_id;
  // 2 is neither TRUE nor FALSE, so the checks on `pid_90` and `pid_ba` fail if the driver body
  // never got as far as setting them.
  BOOLEAN ae_90 = 2, ae_b8 = 2, pid_90 = 2, pid_ba = 2;
  EFI_STATUS write_b8 = EFI_NOT_STARTED;
  RunDriver([&] {
    ae_90 = TrelPcrWriteAllowed(0xAE, 0x90);
    ae_b8 = TrelPcrWriteAllowed(0xAE, 0xB8);
    pid_90 = TrelPcrWriteAllowed(0x90, 0x44);
    pid_ba = TrelPcrWriteAllowed(0xBA, 0x61C);
    write_b8 = TrelPcrWrite(0xAE, 0xB8, 0xA5A5A5A5);
  });
  EXPECT_EQ(ae_90 == TRUE, GetParam().ae_90);
  EXPECT_EQ(ae_b8 == TRUE, GetParam().ae_b8);
  EXPECT_EQ(pid_90, FALSE);
  EXPECT_EQ(pid_ba, TRUE);
  // TrelPcrWrite must agree with TrelPcrWriteAllowed: a refused write returns an error and leaves
  // the register without the pattern, an allowed one returns success and stores it.
  EXPECT_EQ(write_b8, GetParam().ae_b8 ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  EXPECT_EQ(Board().SidebandRead(0xAE, 0xB8) == 0xA5A5A5A5, GetParam().ae_b8);
}

// One chipset of series 1, one of series 2 and one unrecognised. The two offsets of Pid 0xAE are
// refused on series 1 alone, and the unrecognised chipset is treated like series 2. Pid 0x90 is
// refused on all three.
INSTANTIATE_TEST_SUITE_P(Series, SiliconWriteRuleTest,
                         ::testing::Values(WriteRuleCase{0xA141, false, false}, WriteRuleCase{0x9D43, true, true},
                                           WriteRuleCase{0xA14C, true, true}),
                         [](const auto& info) { return HexName("Lpc", info.param.lpc_id); });

// --- P2SB and the HPET block --------------------------------------------------------------

struct HpetBaseCase {
  // The low two bits choose the block, base = 0xFED00000 + (value & 3) * 0x1000, and bit 7 turns
  // decoding on. 0x82 gives 0xFED02000, and 0x03 gives 0xFED03000 although decoding is off.
  uint8_t hpet_config;
  bool hidden;
  uint32_t base;
};

void PrintTo(const HpetBaseCase& c, std::ostream* os) {
  *os << "HpetConfig 0x" << std::hex << unsigned{c.hpet_config} << (c.hidden ? ", P2SB hidden" : ", P2SB visible");
}

class SiliconHpetBaseTest : public SiliconBoardTest, public ::testing::WithParamInterface<HpetBaseCase> {};

TEST_P(SiliconHpetBaseTest, ComesFromHpetConfigAndLeavesP2sbAsFound) {
  const HpetBaseCase& c = GetParam();
  config_.board.hpet_config = c.hpet_config;
  config_.board.p2sb_hidden = c.hidden;
  UINT32 base = 0;
  EFI_STATUS status = EFI_NOT_STARTED;
  RunDriver([&] { status = TrelHpetBaseGet(&base); });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(base, c.base);
  EXPECT_EQ(P2sbHidden(), c.hidden);
  char config[48];
  std::snprintf(config, sizeof config, "mem8 R 0xe00f9060 -> 0x%x", c.hpet_config);
  // A hidden P2SB is noticed by its all-ones ID, revealed by writing 0 to 0xE1, checked by a
  // second ID read and hidden again with 1 after the config read. A visible one gets the same two
  // ID reads but no write, since hiding it at the end would change the state it was found in.
  if (c.hidden) {
    EXPECT_THAT(P2sbTraffic(), ElementsAre("mem16 R 0xe00f9000 -> 0xffff", "mem8 W 0xe00f90e1 <- 0x0",
                                           "mem16 R 0xe00f9000 -> 0x8086", config, "mem8 W 0xe00f90e1 <- 0x1"));
  } else {
    EXPECT_THAT(P2sbTraffic(), ElementsAre("mem16 R 0xe00f9000 -> 0x8086", "mem16 R 0xe00f9000 -> 0x8086", config));
  }
}

INSTANTIATE_TEST_SUITE_P(Configs, SiliconHpetBaseTest,
                         ::testing::Values(HpetBaseCase{0x82, true, 0xFED02000}, HpetBaseCase{0x80, false, 0xFED00000},
                                           HpetBaseCase{0x03, true, 0xFED03000}, HpetBaseCase{0x01, false, 0xFED01000}),
                         [](const auto& info) {
                           // 0x82 hidden becomes "HpetConfig0082Hidden".
                           return HexName("HpetConfig", info.param.hpet_config) +
                                  (info.param.hidden ? "Hidden" : "Visible");
                         });

TEST_F(SiliconBoardTest, EnableHpetDecodeSetsBit7AndKeepsTheBlock) {
  config_.board.hpet_config = 0x02;
  // Block 2 is selected but bit 7 is clear, so the board decodes no HPET yet.
  EXPECT_FALSE(Board().HpetBase().has_value());
  RunDriver([] { EnableHpetDecode(); });
  EXPECT_EQ(Board().HpetBase(), std::optional<uint64_t>(0xFED02000));
  EXPECT_TRUE(P2sbHidden());
  // Reading first and writing back 0x02 | 0x80 is what keeps the block bits. The write falls
  // between reveal and hide, while the function can still be reached.
  EXPECT_THAT(P2sbTraffic(),
              ElementsAre("mem16 R 0xe00f9000 -> 0xffff", "mem8 W 0xe00f90e1 <- 0x0", "mem16 R 0xe00f9000 -> 0x8086",
                          "mem8 R 0xe00f9060 -> 0x2", "mem8 W 0xe00f9060 <- 0x82", "mem8 W 0xe00f90e1 <- 0x1"));
}

TEST_F(SiliconBoardTest, HpetBaseGetRejectsANullPointer) {
  AllowHalt();
  const sim::BootResult& boot = RunDriver([] { TrelHpetBaseGet(nullptr); });
  EXPECT_THAT(DebugLines(), ElementsAre("TrelHpetBaseGet Error. Invalid pointer.\n"));
  ASSERT_TRUE(boot.halt.has_value());
  EXPECT_EQ(boot.halt->description, kNotReached);
  // The pointer is checked before the reveal, so an early exit cannot leave the P2SB visible.
  EXPECT_THAT(P2sbTraffic(), IsEmpty());
}

TEST_F(SiliconBoardTest, HpetBaseGetWithoutDebugOutputReturnsInvalidParameter) {
  NoDebugOutput();
  EFI_STATUS status = EFI_NOT_STARTED;
  RunDriver([&] { status = TrelHpetBaseGet(nullptr); });
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  EXPECT_THAT(P2sbTraffic(), IsEmpty());
}

// A P2SB that stays absent however it is revealed: every read of its
// configuration space is all ones and every write is lost. Other accesses go
// to the board.
class AbsentP2sb : public kit_host::HardwareBackend {
 public:
  explicit AbsentP2sb(kit_host::HardwareBackend& board) : board_(board) {}
  UINT32 PortRead32(UINT16 port) override { return board_.PortRead32(port); }
  void PortWrite32(UINT16 port, UINT32 value) override { board_.PortWrite32(port, value); }
  UINT32 MmioRead(UINT64 address, unsigned width) override {
    // Width 4 has its own branch because shifting a 32-bit 1 by 32 is undefined. Width 2 gives (1
    // << 16) - 1, which is 0xFFFF.
    if (InP2sb(address)) return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    return board_.MmioRead(address, width);
  }
  void MmioWrite(UINT64 address, unsigned width, UINT32 value) override {
    if (InP2sb(address)) {
      char line[48];
      std::snprintf(line, sizeof line, "W%u 0x%" PRIx64 " <- 0x%x", width * 8, static_cast<uint64_t>(address), value);
      // Lost to the device but kept here in order, so the tests can see what the driver tried. The
      // format is shorter than Show's, as in "W8 0xe00f90e1 <- 0x0".
      writes.push_back(line);
      return;
    }
    board_.MmioWrite(address, width, value);
  }
  UINT64 ReadFlags() override { return board_.ReadFlags(); }
  void SetInterruptsEnabled(bool enabled) override { board_.SetInterruptsEnabled(enabled); }
  std::vector<std::string> writes;

 private:
  static bool InP2sb(UINT64 address) { return address >= kP2sb && address < kP2sb + 0x1000; }
  // Borrowed, not owned: the board must outlive this object.
  kit_host::HardwareBackend& board_;
};

TEST_F(SiliconBoardTest, P2sbThatStaysHiddenTripsTheRevealAssertion) {
  AllowHalt();
  AbsentP2sb absent(Board());
  const sim::BootResult& boot = RunDriver([&] {
    // Swapped inside the driver body, so the boot and the library constructors still run against
    // the real board.
    kit_host::SetHardwareBackend(&absent);
    UINT32 base = 0;
    TrelHpetBaseGet(&base);
  });
  // Put back before the ASSERT below, which may leave the test early. `absent` is a local, and the
  // global backend must not point to it once the test returns.
  kit_host::SetHardwareBackend(&Board());
  ASSERT_TRUE(boot.halt.has_value());
  EXPECT_EQ(boot.halt->description, "MmioRead16 (P2sbBase + 0x00) != 0xFFFF");
  // The halt comes at the check after the reveal, so the hiding write is never reached.
  EXPECT_THAT(absent.writes, ElementsAre("W8 0xe00f90e1 <- 0x0"));
}

TEST_F(SiliconBoardTest, P2sbThatStaysHiddenYieldsTheLastBlockWithoutDebugOutput) {
  NoDebugOutput();
  AbsentP2sb absent(Board());
  UINT32 base = 0;
  RunDriver([&] {
    kit_host::SetHardwareBackend(&absent);
    TrelHpetBaseGet(&base);
  });
  kit_host::SetHardwareBackend(&Board());
  // HpetConfig also reads as all ones: 0xFF & 3 selects block 3, hence 0xFED03000. The call still
  // ends with its hiding write.
  EXPECT_EQ(base, 0xFED03000u);
  EXPECT_THAT(absent.writes, ElementsAre("W8 0xe00f90e1 <- 0x0", "W8 0xe00f90e1 <- 0x1"));
}

// --- Deadlines and stalls ----------------------------------------------------------------

TEST_F(SiliconBoardTest, StartTimeoutReadsTheCounterThenEnablesItOnEveryCall) {
  UINT32 start[2] = {}, end[2] = {};
  UINTN base[2] = {};
  RunDriver([&] {
    // Something else stopped the counter and set legacy routing.
    MmioWrite32(kHpet0 + 0x10, 0x2);
    // Drops the set-up write, which would otherwise be the first line of the HPET traffic.
    Board().ClearAccessLog();
    base[0] = StartTimeout(&start[0], &end[0], 1000);
    Advance(50);
    base[1] = StartTimeout(&start[1], &end[1], 15'000'000);
  });
  EXPECT_EQ(base[0], kHpet0);
  EXPECT_EQ(base[1], kHpet0);
  // The counter runs at 24 MHz, so 1000 us are 24,000 ticks and 15 s are 360,000,000. The unsigned
  // difference stays right even if the end has wrapped past 32 bits.
  EXPECT_EQ(end[0] - start[0], 24'000u);
  EXPECT_EQ(end[1] - start[1], 360'000'000u);
  EXPECT_GE(start[1] - start[0], 24u * 50) << "the counter runs after the first start";
  EXPECT_TRUE(Board().HpetEnabled());
  char first_read[48];
  std::snprintf(first_read, sizeof first_read, "mem32 R 0xfed000f0 -> 0x%x", start[0]);
  char second_read[48];
  std::snprintf(second_read, sizeof second_read, "mem32 R 0xfed000f0 -> 0x%x", start[1]);
  // The counter is read before the enable is written, and the enable is repeated although the
  // counter already runs. It is a plain write of 1, so the legacy routing bit set above is cleared
  // and not kept.
  EXPECT_THAT(HpetTraffic(),
              ElementsAre(first_read, "mem32 W 0xfed00010 <- 0x1", second_read, "mem32 W 0xfed00010 <- 0x1"));
}

TEST_F(SiliconBoardTest, StartTimeoutEnablingHpetTurnsOnDecodeBeforeReadingTheCounter) {
  config_.board.hpet_config = 0x01;  // block 1, decode off
  UINTN base = 0;
  UINT32 start = 0, end = 0;
  EFI_STATUS later = EFI_NOT_STARTED;
  std::vector<std::string> order;
  RunDriver([&] {
    // The traffic is copied right after this call, so the counter read made by TimeoutExpired
    // further down stays out of `order`.
    base = StartTimeoutEnablingHpet(&start, &end, 10);
    // P2SB and HPET traffic of the start alone, in the order it happened.
    for (const auto& a : Board().AccessLog()) {
      const bool p2sb = a.address >= kP2sb && a.address < kP2sb + 0x1000;
      const bool hpet = a.address >= kHpet0 && a.address < kHpet0 + 0x4000;
      if (a.space == sim::Space::kMemory && (p2sb || hpet)) order.push_back(Show(a));
    }
    Advance(20);
    later = TimeoutExpired(start, end, base);
  });
  char counter[48];
  std::snprintf(counter, sizeof counter, "mem32 R 0xfed010f0 -> 0x%x", start);
  // The block address first, then the decode, then the counter and its enable.
  EXPECT_THAT(
      order,
      ElementsAre("mem16 R 0xe00f9000 -> 0xffff", "mem8 W 0xe00f90e1 <- 0x0", "mem16 R 0xe00f9000 -> 0x8086",
                  "mem8 R 0xe00f9060 -> 0x1", "mem8 W 0xe00f90e1 <- 0x1", "mem16 R 0xe00f9000 -> 0xffff",
                  "mem8 W 0xe00f90e1 <- 0x0", "mem16 R 0xe00f9000 -> 0x8086", "mem8 R 0xe00f9060 -> 0x1",
                  "mem8 W 0xe00f9060 <- 0x81", "mem8 W 0xe00f90e1 <- 0x1", counter, "mem32 W 0xfed01010 <- 0x1"));
  // Block 1 throughout: the counter read and the enable above go to 0xFED010F0 and 0xFED01010, not
  // to the default block.
  EXPECT_EQ(base, 0xFED01000u);
  EXPECT_EQ(Board().HpetBase(), std::optional<uint64_t>(0xFED01000));
  EXPECT_THAT(Board().UnclaimedAccesses(), IsEmpty()) << "a counter read went nowhere";
  EXPECT_EQ(later, EFI_TIMEOUT);
}

TEST_F(SiliconBoardTest, DeadlineExpiresAfterItsLengthInVirtualTime) {
  EFI_STATUS at_start = EFI_NOT_STARTED, before_end = EFI_NOT_STARTED, after_end = EFI_NOT_STARTED;
  EFI_STATUS empty = EFI_NOT_STARTED;
  RunDriver([&] {
    UINT32 start = 0, end = 0;
    UINTN hpet = StartTimeout(&start, &end, 1000);
    at_start = TimeoutExpired(start, end, hpet);
    // 990 us is just inside the 1000 us deadline and the next 20 us carry it to 1010, so both
    // sides of the end are tested.
    Advance(990);
    before_end = TimeoutExpired(start, end, hpet);
    Advance(20);
    after_end = TimeoutExpired(start, end, hpet);
    // With a length of zero the end equals the start, and the first test must already report the
    // timeout.
    hpet = StartTimeout(&start, &end, 0);
    empty = TimeoutExpired(start, end, hpet);
  });
  EXPECT_EQ(at_start, EFI_SUCCESS);
  EXPECT_EQ(before_end, EFI_SUCCESS);
  EXPECT_EQ(after_end, EFI_TIMEOUT);
  EXPECT_EQ(empty, EFI_TIMEOUT);
}

TEST_F(SiliconBoardTest, DeadlineAcrossTheCounterWrapRunsItsFullLength) {
  sim::Nanoseconds elapsed = 0;
  RunDriver([&] {
    UINT32 start = 0, end = 0;
    StartTimeout(&start, &end, 0);  // runs the counter
    // Bring the low 32 bits to 40 us before they wrap (about 179 s of virtual time).
    const uint32_t low = static_cast<uint32_t>(Board().HpetCounter());
    // Ticks still to go until the low half stands at 2^32 - 960, where 960 is 40 us at 24 MHz. The
    // counter has only just started, so the subtraction does not go below zero.
    const uint64_t ticks = (uint64_t{1} << 32) - low - 24 * 40;
    // One tick is 125/3 ns. The extra nanosecond makes up for the integer division, which would
    // otherwise stop just short of the wanted tick.
    Machine().Advance(ticks * 125 / 3 + 1);
    const sim::Nanoseconds before = Board().clock().Now();
    // 100 us are 2,400 ticks, 960 before the wrap and 1,440 after it. The end is therefore
    // numerically below the start, which a plain comparison would take for an expired deadline.
    HpetStall(100);
    elapsed = Board().clock().Now() - before;
  });
  EXPECT_GE(elapsed, 100 * sim::kMicrosecond);
  EXPECT_LT(elapsed, 110 * sim::kMicrosecond);
}

TEST_F(SiliconBoardTest, StallsLastTheirLengthInVirtualTime) {
  constexpr sim::Nanoseconds kUs = sim::kMicrosecond;
  struct Case {
    const char* what;
    std::function<void()> stall;
    // `at_least` is inclusive and `below` exclusive. The gap between them leaves room for the cost
    // of the polling itself.
    sim::Nanoseconds at_least, below;
  };
  // The 280 ns lower bound of PmTimerStall(0) is one tick of the 3.579545 MHz timer, 279.4 ns,
  // rounded up. PmTimerStall also returns the length it was asked for, which is checked inside the
  // lambda.
  const Case kCases[] = {
      {"HpetStall(500000)", [] { HpetStall(500'000); }, 500'000 * kUs, 500'010 * kUs},
      {"HpetStall(20480)", [] { HpetStall(20'480); }, 20'480 * kUs, 20'490 * kUs},
      {"HpetStall(0)", [] { HpetStall(0); }, 0, 10 * kUs},
      // 3,581 ticks of 3.579545 MHz are 1000.41 us; each poll is a 1 us port read.
      {"PmTimerStall(1000)", [] { EXPECT_EQ(PmTimerStall(1000), 1000u); }, 1000 * kUs + 400, 1003 * kUs},
      {"PmTimerStall(0)", [] { EXPECT_EQ(PmTimerStall(0), 0u); }, 280, 3 * kUs},
  };
  // To the microsecond: the fast-forward may end a stall up to 0.05 % late.
  config_.board.cost.fast_forward = false;
  for (const auto& c : kCases) {
    sim::Nanoseconds elapsed = 0;
    RunDriver([&] {
      const sim::Nanoseconds before = Board().clock().Now();
      c.stall();
      elapsed = Board().clock().Now() - before;
    });
    EXPECT_GE(elapsed, c.at_least) << c.what;
    EXPECT_LT(elapsed, c.below) << c.what;
  }
}

TEST_F(SiliconBoardTest, HpetStallOfZeroTestsTheDeadlineOnce) {
  RunDriver([] { HpetStall(0); });
  // The range covers just the low half of the counter at 0xF0, so the enable write at 0x10 is not
  // counted.
  EXPECT_EQ(Traffic(sim::Space::kMemory, kHpet0 + 0xF0, kHpet0 + 0xF4).size(), 2u)
      << "one counter read to start, one to find the deadline passed";
}

TEST_F(SiliconBoardTest, PmTimerStallAcrossTheTimerWrapWaitsItsLength) {
  sim::Nanoseconds elapsed = 0;
  RunDriver([&] {
    // Bring the 24-bit timer to 0xFFFF00, 256 ticks before it wraps.
    const uint64_t ticks = (0xFFFF00u - Board().PmTimerValue()) & 0xFFFFFFu;
    // Converts ticks to virtual time at 3.579545 MHz. The added nanosecond covers the rounding
    // down, so the timer has reached 0xFFFF00 and not the tick before.
    Machine().Advance(ticks * sim::kSecond / 3'579'545 + 1);
    // Inside a lambda an ASSERT leaves only the lambda. `elapsed` then stays 0 and the lower bound
    // below fails too.
    ASSERT_GE(Board().PmTimerValue(), 0xFFFF00u);
    ASSERT_LT(Board().PmTimerValue(), 0xFFFF04u);
    Board().ClearAccessLog();
    const sim::Nanoseconds before = Board().clock().Now();
    PmTimerStall(1000);
    elapsed = Board().clock().Now() - before;
  });
  EXPECT_GE(elapsed, 1000 * sim::kMicrosecond);
  EXPECT_LT(elapsed, 1003 * sim::kMicrosecond);
  const auto reads = Traffic(sim::Space::kIo, kPmTimerPort, kPmTimerPort + 1);
  ASSERT_GE(reads.size(), 3u);
  unsigned first = 0, last = 0;
  std::sscanf(reads.front().c_str(), "io32 R 0x1808 -> 0x%x", &first);
  std::sscanf(reads.back().c_str(), "io32 R 0x1808 -> 0x%x", &last);
  // 1000 us are 3,581 ticks. Starting at 0xFFFF00 the sum is 0x1000CFD, which the 24-bit mask
  // brings to 0xCFD, past the wrap.
  const unsigned target = (first + 3581) & 0xFFFFFF;
  ASSERT_LT(target, 0x1000u) << "the target lies past the wrap";
  EXPECT_GE(last, target);
  // A poll takes 1 us, about 3.6 ticks, so the first reading past the target overshoots by fewer
  // than four.
  EXPECT_LT(last, target + 4) << "the stall ended on the first reading past the target";
}

}  // namespace

// A board whose timers do not run must not hang the driver's waits: a
// deadline on an HPET block that nobody decodes passes at once, and a PM-timer
// stall on a stopped timer gives up after a bounded number of readings.
TEST_F(SiliconBoardTest, WaitsEndWhenTheTimersDoNotRun) {
  config_.board.hpet_config = 0x00;  // HPET decode off: the block reads all ones
  config_.board.pm_timer_running = false;
  AllowUnclaimedAccesses();  // the HPET reads go to a block that does not decode
  EFI_STATUS first_poll = EFI_NOT_STARTED;
  sim::Nanoseconds hpet_stall = 0, pm_stall = 0;
  RunDriver([&] {
    UINT32 start = 0, end = 0;
    UINTN hpet = StartTimeout(&start, &end, 15'000'000);
    first_poll = TimeoutExpired(start, end, hpet);
    sim::Nanoseconds before = Board().clock().Now();
    HpetStall(500'000);
    hpet_stall = Board().clock().Now() - before;
    before = Board().clock().Now();
    EXPECT_EQ(PmTimerStall(1000), 1000u);
    pm_stall = Board().clock().Now() - before;
  });
  EXPECT_EQ(first_poll, EFI_TIMEOUT);
  EXPECT_LT(hpet_stall, 100 * sim::kMicrosecond);
  // 65,536 unchanged readings at 1 us each, then the stall gives up.
  EXPECT_GE(pm_stall, 65 * sim::kMillisecond);
  EXPECT_LT(pm_stall, 70 * sim::kMillisecond);
}
