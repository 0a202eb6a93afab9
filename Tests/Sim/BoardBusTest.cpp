// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated board's bus: decoding to nothing, the cost of each access in
// virtual time, the access records, the interrupt flag, plugged-in window
// models and the cold reset.
#include <functional>
#include <memory>
#include <string>

#include "BoardFixture.h"

namespace sim::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the board through its bus interface and compares what the guest sees with what the board
// keeps about it: counts, logs, the virtual clock and guest errors. The fixture gives each test a
// new board with the default configuration, and a test that needs other settings builds its own
// before the first access. Bus accesses advance the clock, so the expected times are sums of
// access costs. Reads through the board's own back doors take no time, which lets state be
// inspected without disturbing it.
TEST_F(SimBoardTest, UnclaimedAccessesReadAllOnesAndAreRecorded) {
  struct Case {
    Space space;
    unsigned width;
    uint64_t address;
    bool write;
    uint32_t want;  // what a read returns
  };
  const Case cases[] = {
      {Space::kMemory, 4, 0xFEDB0004, false, 0xFFFFFFFF},  // ZULE-1 window before its BAR is set
      {Space::kMemory, 4, 0xFED00400, false, 0xFFFFFFFF},  // past the HPET registers
      {Space::kMemory, 2, 0x10000000, false, 0xFFFF},     {Space::kMemory, 1, 0xFEC00000, false, 0xFF},
      {Space::kMemory, 4, 0xDFFFFFFC, true, 0},  // just below the configuration window
      {Space::kIo, 4, 0x0080, false, 0xFFFFFFFF},         {Space::kIo, 4, 0x1804, true, 0},
  };
  // One running total covers the whole table, because the board is not rebuilt between cases. It
  // also catches an access that is counted twice.
  uint64_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.address);
    // Meaningful for the port cases alone; a memory address is cut to 16 bits here and the result
    // is not used.
    const auto port = static_cast<uint16_t>(c.address);
    if (c.space == Space::kMemory && c.write) {
      bus().MmioWrite(c.address, c.width, 0x1234);
    } else if (c.space == Space::kMemory) {
      EXPECT_EQ(bus().MmioRead(c.address, c.width), c.want);
    } else if (c.write) {
      bus().PortWrite32(port, 0x1234);
    } else {
      EXPECT_EQ(bus().PortRead32(port), c.want);
    }
    EXPECT_EQ(board().Counts().unclaimed, ++expected);
    const Access last = board().UnclaimedAccesses().back();
    EXPECT_EQ(last.space, c.space);
    EXPECT_EQ(last.address, c.address);
    EXPECT_EQ(last.width, c.width);
    EXPECT_EQ(last.write, c.write);
    EXPECT_EQ(board().AccessLog().back().device, std::string("unclaimed"));
  }
}

TEST_F(SimBoardTest, EveryAccessAdvancesTimeByItsCost) {
  BoardConfig config;
  // Four different costs, so an access charged at the wrong rate shows up as a wrong difference.
  config.cost = {.port_io = 1100, .config_mmio = 330, .mmio = 470, .hpet_read = 520};
  Build(config);
  // The window has to be open before the table runs. An unclaimed memory access also costs 470, so
  // without this setup the two window cases would still pass but measure the wrong path.
  EcamWrite(0, 22, 0, 0x10, 4, 0xFEDB0000);
  EcamWrite(0, 22, 0, 0x04, 1, 0x06);

  struct Case {
    const char* what;
    std::function<void()> access;
    Nanoseconds cost;
  };
  // Ports have one price whether or not anything answers. The HPET has its own price for reads
  // only: a write to it costs the plain 470.
  const Case cases[] = {
      {"port read", [&] { bus().PortRead32(0xCF8); }, 1100},
      {"port write", [&] { bus().PortWrite32(0x188C, 0x40); }, 1100},
      {"pm timer", [&] { bus().PortRead32(0x1808); }, 1100},
      {"unclaimed port", [&] { bus().PortRead32(0x80); }, 1100},
      {"config read", [&] { EcamRead(0, 22, 0, 0x40); }, 330},
      {"config write", [&] { EcamWrite(0, 31, 0, 0xAC, 4, 0); }, 330},
      {"hpet read", [&] { bus().MmioRead(0xFED000F0, 4); }, 520},
      {"hpet write", [&] { bus().MmioWrite(0xFED00010, 4, 1); }, 470},
      {"sideband read", [&] { bus().MmioRead(0xFDC73418, 4); }, 470},
      {"window write", [&] { bus().MmioWrite(0xFEDB0000, 4, 0x80010020); }, 470},
      {"window read", [&] { bus().MmioRead(0xFEDB000C, 4); }, 470},
      {"unclaimed mmio", [&] { bus().MmioRead(0x10000000, 4); }, 470},
  };
  for (const Case& c : cases) {
    const Nanoseconds before = board().clock().Now();
    c.access();
    EXPECT_EQ(board().clock().Now() - before, c.cost) << c.what;
  }
  // Back doors and the interrupt flag cost nothing.
  const Nanoseconds before = board().clock().Now();
  board().ConfigRead(0, 22, 0, 0x40);
  board().PortValue(0x1808);
  bus().SetInterruptsEnabled(false);
  bus().ReadFlags();
  EXPECT_EQ(board().clock().Now(), before);
}

TEST_F(SimBoardTest, AccessLogRecordsEachAccessWithTheInterruptFlag) {
  board().clock().AdvanceTo(kMillisecond);
  // Bit 9 of the x86 flags register is the interrupt flag and bit 1 always reads 1, hence 0x202
  // when enabled and 0x2 when disabled.
  EXPECT_EQ(bus().ReadFlags(), 0x202u);
  bus().SetInterruptsEnabled(false);
  EXPECT_EQ(bus().ReadFlags(), 0x2u);
  PortConfigRead(0, 22, 1, 0x40);
  bus().SetInterruptsEnabled(true);
  bus().MmioWrite(0xFED00010, 4, 1);

  const auto log = board().AccessLog();
  // PortConfigRead makes two port accesses and the HPET write is the third; changes of the
  // interrupt flag go to a history of their own.
  ASSERT_EQ(log.size(), 3u);
  auto fields = [](const Access& a) {
    // The device name is turned into a std::string so that the tuples compare its text and not a
    // pointer.
    return std::make_tuple(a.t, a.space, a.width, a.address, a.value, a.write, std::string(a.device),
                           a.interrupts_enabled);
  };
  // A record carries the time after its cost was charged: 1000 ns for each port access, then 400
  // ns for the HPET write, giving offsets of 1000, 2000 and 2400.
  EXPECT_EQ(fields(log[0]), std::make_tuple(kMillisecond + 1000, Space::kIo, 4u, uint64_t{0xCF8}, 0x8000B140u, true,
                                            std::string("pci-cf8"), false));
  EXPECT_EQ(fields(log[1]), std::make_tuple(kMillisecond + 2000, Space::kIo, 4u, uint64_t{0xCFC}, 0x00000245u, false,
                                            std::string("pci-cfc"), false));
  EXPECT_EQ(fields(log[2]), std::make_tuple(kMillisecond + 2400, Space::kMemory, 4u, uint64_t{0xFED00010}, 1u, true,
                                            std::string("hpet"), true));
  const auto flags = board().InterruptFlagHistory();
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_FALSE(flags[0].enabled);
  // Flag changes take no time, so this one has the time of the 0xCFC read just before it.
  EXPECT_EQ(flags[1].t, kMillisecond + 2000);
  EXPECT_TRUE(flags[1].enabled);
}

TEST_F(SimBoardTest, AccessLogKeepsTheLatestEntriesUpToItsCapacity) {
  // Ten writes into four places leave the values 6 to 9 and count the first six as dropped.
  board().set_access_log_capacity(4);
  for (uint32_t i = 0; i < 10; ++i) bus().PortWrite32(0x188C, i);
  std::vector<uint32_t> values;
  for (const Access& a : board().AccessLog()) values.push_back(a.value);
  EXPECT_THAT(values, ElementsAre(6, 7, 8, 9));
  EXPECT_EQ(board().DroppedAccesses(), 6u);

  board().set_record_accesses(false);
  bus().PortRead32(0x188C);
  bus().MmioRead(0xFED000F0, 4);
  // With recording off, the two reads neither enter the log nor count as dropped.
  EXPECT_EQ(board().AccessLog().back().value, 9u);
  EXPECT_EQ(board().DroppedAccesses(), 6u);
  // Counts are kept whatever the log does.
  EXPECT_EQ(board().Counts().io_writes, 10u);
  EXPECT_EQ(board().Counts().io_reads, 1u);
  EXPECT_EQ(board().Counts().mmio_reads, 1u);
  EXPECT_EQ(board().Counts().mmio_writes, 0u);
}

// The event status port holds what the firmware raised until the guest
// writes 1 to it; the enable port is plain storage.
TEST_F(SimBoardTest, EventStatusBitsClearOnWriteOne) {
  // Sets the status directly, as firmware would; a guest write of 0x41 would clear those bits
  // instead of raising them.
  board().SetPortValue(0x188C, 0x41);
  bus().PortWrite32(0x188C, 0x40);
  EXPECT_EQ(bus().PortRead32(0x188C), 0x01u);
  // Writing 0 selects no bits, so bit 0 stays raised.
  bus().PortWrite32(0x188C, 0);
  EXPECT_EQ(bus().PortRead32(0x188C), 0x01u);
  bus().PortWrite32(0x188C, 0xFFFFFFFF);
  EXPECT_EQ(bus().PortRead32(0x188C), 0u);
  bus().PortWrite32(0x189C, 0x40);
  // The second write replaces the first. Had the bits been merged, the port would read 0x41.
  bus().PortWrite32(0x189C, 0x01);
  EXPECT_EQ(bus().PortRead32(0x189C), 0x01u);
}

TEST_F(SimBoardTest, GuestErrorsNameTheRuleBroken) {
  ExpectGuestErrors();
  struct Case {
    std::function<void()> access;
    const char* text;
  };
  const Case cases[] = {
      {[&] { bus().PortRead32(0x180A); }, "port read at 0x180a is not dword-aligned"},
      {[&] { bus().PortWrite32(0xCFD, 0); }, "port write of 0x0 at 0x0cfd"},
      {[&] { bus().MmioRead(0xFDBA061C, 1); }, "sideband register 0xfdba061c"},
      {[&] { bus().MmioRead(0xFEDB0002, 4); }, "read at 0xfedb0002 (unclaimed) is not naturally aligned"},
  };
  for (const Case& c : cases) {
    // Clearing first lets each case demand exactly one error, so an access that reports twice
    // fails as well.
    board().ClearGuestErrors();
    c.access();
    ASSERT_EQ(board().GuestErrors().size(), 1u) << c.text;
    EXPECT_THAT(board().GuestErrors()[0], HasSubstr(c.text));
  }
}

// A window model that records what reaches it.
class RecordingWindow final : public ZuleWindowModel {
 public:
  struct Seen {
    uint32_t offset;
    unsigned width;
    uint32_t value;
    bool write;
    // ElementsAre compares whole records and needs this equality.
    bool operator==(const Seen&) const = default;
  };
  // The board takes ownership of the model, so results go through pointers to the test's own
  // variables, which must outlive any use of the model.
  explicit RecordingWindow(std::vector<Seen>* seen, int* resets) : seen_(seen), resets_(resets) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    seen_->push_back({offset, width, 0, false});
    // The answer depends on the offset, so the value the guest gets proves which offset arrived:
    // offset 8 returns 0x1008.
    return 0x1000 + offset;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    seen_->push_back({offset, width, value, true});
  }
  void PowerOnReset() override { ++*resets_; }
  const char* Name() const override { return "peer:zule2"; }

 private:
  std::vector<Seen>* seen_;
  int* resets_;
};

TEST_F(SimBoardTest, PluggedWindowModelSeesWindowRelativeAccesses) {
  std::vector<RecordingWindow::Seen> seen;
  int resets = 0;
  board().SetWindowModel(1, std::make_unique<RecordingWindow>(&seen, &resets));
  EcamWrite(0, 22, 1, 0x10, 4, 0xFEDC0000);
  EcamWrite(0, 22, 1, 0x04, 1, 0x02);

  EXPECT_EQ(bus().MmioRead(0xFEDC0008, 4), 0x1008u);
  bus().MmioWrite(0xFEDC0004, 4, 0x80000002);
  // A byte access keeps its exact offset and width; it must reach the model as 0x00D, not widened
  // to the dword at 0x00C.
  bus().MmioRead(0xFEDC000D, 1);
  bus().MmioWrite(0xFEDC0802, 2, 0x4);
  EXPECT_THAT(seen,
              ElementsAre(RecordingWindow::Seen{0x008, 4, 0, false}, RecordingWindow::Seen{0x004, 4, 0x80000002, true},
                          RecordingWindow::Seen{0x00D, 1, 0, false}, RecordingWindow::Seen{0x802, 2, 0x4, true}));
  board().PowerOnReset();
  EXPECT_EQ(resets, 1);

  // The log names the model that claimed each access, even once the model
  // is gone.
  board().SetWindowModel(1, nullptr);
  // Entries 0 and 1 are the two configuration writes, so entry 2 is the first window read. It also
  // shows that the log survives the power-on reset.
  EXPECT_EQ(board().AccessLog()[2].device, std::string("peer:zule2"));
}

TEST_F(SimBoardTest, PowerOnResetRestoresThePowerOnStateButNotTheTime) {
  bool fired = false;
  // Due in one second, far beyond the roughly 10 ms this boot lasts, so it is still pending when
  // the reset comes.
  board().ScheduleForBoot(board().clock().Now() + kSecond, [&] { fired = true; });

  // A boot that changes everything a guest can change.
  RevealP2sb();
  // Moves the HPET to 0xFED03000. The P2SB must be revealed first, since it ignores this write
  // while hidden, and the HPET write below must use the new base.
  EcamWrite(0, 31, 1, 0x60, 1, 0x83);
  EcamWrite(0, 22, 0, 0x10, 4, 0xFEDB0000);
  EcamWrite(0, 22, 0, 0x04, 1, 0x06);
  bus().MmioWrite(0xFEDB0800, 4, 0x4);
  bus().MmioWrite(0xFDBA031C, 4, 0x100);
  bus().MmioWrite(0xFED03010, 4, 1);
  PortConfigWrite(0, 31, 0, 0xAC, 0x00100000);
  bus().PortWrite32(0x189C, 0x40);
  bus().PortWrite32(0xCF8, 0x8000F8AC);
  bus().SetInterruptsEnabled(false);
  // Takes ZULE-1 past the 2 ms at which bit 9 sets, so that reading 0x005 after the reset proves
  // its schedule started over.
  board().clock().Advance(10 * kMillisecond);
  ASSERT_TRUE(board().FunctionHidden(4));

  const Nanoseconds reset_at = board().clock().Now();
  board().PowerOnReset();
  EXPECT_EQ(board().clock().Now(), reset_at);
  EXPECT_EQ(board().PowerOnTime(), reset_at);
  EXPECT_EQ(board().ConfigRead(0, 31, 1, 0x00), 0xFFFFFFFFu);  // hidden again
  EXPECT_EQ(board().HpetBase(), std::optional<uint64_t>(0xFED00000));
  EXPECT_FALSE(board().HpetEnabled());
  EXPECT_EQ(board().HpetCounter(), 0u);
  EXPECT_EQ(board().ConfigRead(0, 22, 0, 0x10), 0x4u);
  EXPECT_EQ(board().WindowBase(0), std::nullopt);
  // Reads the model directly, because the reset closed the window and a bus read would return all
  // ones whatever the storage held.
  EXPECT_EQ(board().WindowModel(0).Read(0x800, 4), 0u);
  EXPECT_FALSE(board().FunctionHidden(4));
  EXPECT_EQ(board().SidebandRead(0xBA, 0x31C), 0u);
  EXPECT_EQ(board().ConfigRead(0, 31, 0, 0xAC), 0u);
  EXPECT_EQ(board().PortValue(0x189C), 0u);
  EXPECT_EQ(board().PortValue(0xCF8), 0u);
  EXPECT_EQ(board().PmTimerValue(), 0u);
  EXPECT_TRUE(board().InterruptsEnabled());
  EXPECT_EQ(board().ConfigRead(0, 22, 0, 0x40), 0x005u);  // bit 9 pending again

  // Passes both the old event's due time and the new boot's 2 ms, so one step shows that the first
  // was cancelled and the second still happens.
  board().clock().Advance(2 * kSecond);
  EXPECT_FALSE(fired);  // the old boot's event was cancelled
  EXPECT_EQ(board().ConfigRead(0, 22, 0, 0x40), 0x205u);
}

TEST_F(SimBoardTest, BootEventsFireInTheBootThatScheduledThem) {
  std::vector<Nanoseconds> fired;
  board().ScheduleForBoot(5 * kMicrosecond, [&] { fired.push_back(board().clock().Now()); });
  // Bus accesses move time, so a polling guest makes due events fire.
  for (int i = 0; i < 10; ++i) bus().PortRead32(0x1808);
  // Each port read takes 1000 ns, so the event fires during the fifth read, with the clock at
  // exactly 5 us, and the other five reads do not fire it again.
  EXPECT_THAT(fired, ElementsAre(5 * kMicrosecond));
  board().PowerOnReset();  // nothing left to cancel
  board().clock().Advance(kSecond);
  EXPECT_EQ(fired.size(), 1u);
}

}  // namespace
}  // namespace sim::testing
