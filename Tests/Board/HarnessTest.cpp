// SPDX-License-Identifier: BSD-2-Clause-Patent
// The boot harness with the real driver linked: image state, and boots that
// end by reset or halt inside driver frames. (The entry point run as
// firmware runs it is in CoreStartupTest, on both builds.)
#include "BoardFixture.h"

#include "Diagnostics/DebugLib.h"
#include "ImageState.h"
#include "Kit/ServiceTables.h"
#include "ZuleDxe/ImageEntry.h"

namespace {

// The first run lets the library constructors set the globals. The second runs no constructors, so
// a null there can only mean that the image data was put back between the two boots.
TEST_F(BoardTest, EveryBootStartsFromTheImageLoadTimeData) {
  EFI_SYSTEM_TABLE* first_table = nullptr;
  RunInImage([&] {
    EXPECT_EQ(gST, nullptr);
    RunLibraryConstructors(Uefi().ImageHandle(), Uefi().SystemTable());
    // Copied out while the boot runs, because gST itself does not keep its value for a check made
    // afterwards.
    first_table = gST;
  });
  ASSERT_EQ(first_table, Uefi().SystemTable());

  RunInImage([&] {
    EXPECT_EQ(gST, nullptr) << "a global kept its value from the previous boot";
    EXPECT_EQ(gBS, nullptr);
    EXPECT_EQ(GetHobList(), nullptr);
  });
  EXPECT_TRUE(sim::ImageState::Process().Pristine());
}

// `after` stays false only if AssertFailed never returns to the lambda. The halt record must then
// carry the file, line and description exactly as passed, and no entry status.
TEST_F(BoardTest, HaltingAssertUnwindsThroughTheDriverFrames) {
  AllowHalt();
  bool after = false;
  const sim::BootResult& boot = RunInImage([&] {
    RunLibraryConstructors(Uefi().ImageHandle(), Uefi().SystemTable());
    AssertFailed("Probe.c", 12, "Probe != ((void *) 0)");  // compiled without exceptions
    after = true;
  });
  EXPECT_FALSE(after);
  ASSERT_TRUE(boot.halt.has_value());
  EXPECT_EQ(boot.halt->file, "Probe.c");
  EXPECT_EQ(boot.halt->line, 12u);
  EXPECT_EQ(boot.halt->description, "Probe != ((void *) 0)");
  EXPECT_FALSE(boot.entry_status.has_value());
}

TEST_F(BoardTest, ResetEndsTheBootAndTheNextOneStartsFromPowerOn) {
  constexpr EFI_GUID kVendor = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  config_.variables.push_back({u"Kept", kVendor, kSetupAttributes, {1}});
  // Without the non-volatile attribute this variable lives only until the next power-on, unlike
  // "Kept".
  config_.variables.push_back({u"Lost", kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, {2}});
  bool after = false;
  const sim::BootResult& first = RunInImage([&] {
    RunLibraryConstructors(Uefi().ImageHandle(), Uefi().SystemTable());
    // Moves the clock on by 1000 microseconds, so the check on second.start below shows that time
    // runs on across a reset instead of starting again at zero.
    Advance(1000);
    gRT->ResetSystem(EfiResetWarm, EFI_DEVICE_ERROR, 0, nullptr);
    after = true;
  });
  EXPECT_FALSE(after);
  ASSERT_TRUE(first.reset.has_value());
  EXPECT_EQ(first.reset->type, EfiResetWarm);
  EXPECT_EQ(first.reset->status, EFI_DEVICE_ERROR);
  EXPECT_FALSE(first.power_on);
  EXPECT_TRUE(Vars().Exists(u"Lost", kVendor)) << "nothing is lost until the next boot starts";

  // The body is empty because starting the boot is what drops the volatile variable.
  const sim::BootResult& second = RunInImage([] {});
  EXPECT_TRUE(second.power_on);
  EXPECT_EQ(Board().PowerOnTime(), second.start);
  EXPECT_GE(second.start, 1000 * sim::kMicrosecond);
  EXPECT_TRUE(Vars().Exists(u"Kept", kVendor));
  EXPECT_FALSE(Vars().Exists(u"Lost", kVendor));
  EXPECT_EQ(Machine().boots().size(), 2u);
  EXPECT_TRUE(first.reset.has_value()) << "each boot keeps its own record";
}

}  // namespace
