// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver-core functions called directly, in a boot that runs no entry point:
// the kit's constructors on a platform the entry point never meets, and the
// status read before anything is programmed. Host build only.
#include <vector>

#include "BoardFixture.h"
#include "Kit/ServiceTables.h"
#include "ZuleDxe/ImageEntry.h"
#include "ZuleDxe/ProtocolTable.h"

namespace {

// Without a system table the constructors have nothing to report to, so their
// checks stay quiet, and nothing is read through the missing pointers.
TEST_F(BoardTest, ConstructorsWithoutASystemTableReadNothingThroughIt) {
  std::vector<const void*> left;
  const sim::BootResult& boot = RunInImage([&] {
    RunLibraryConstructors(nullptr, nullptr);
    left = {gImageHandle, gST, gBS, gRT, GetHobList()};
  });
  EXPECT_FALSE(boot.halt.has_value());
  EXPECT_EQ(left, std::vector<const void*>(5, nullptr));
  EXPECT_TRUE(Uefi().Calls().empty());
  EXPECT_TRUE(Uefi().DebugPrints().empty());
}

TEST_F(BoardTest, HobListIsFoundAmongOtherConfigurationTables) {
  static constexpr EFI_GUID kHobListGuid = {
      0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
  static constexpr EFI_GUID kOtherGuid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
  // Differs from the HOB list's GUID in its last byte only: a compare that
  // skips any byte takes it for the list.
  static constexpr EFI_GUID kDecoyGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4C}};
  config_.uefi.hob_list = false;
  config_.uefi.debug_output = false;  // an unfound list would halt the boot here
  uint64_t other = 0;
  uint64_t decoy = 0;
  uint64_t hob = 0;
  const void* found[2] = {&other, &other};
  for (int with_hob = 0; with_hob < 2; ++with_hob) {
    const sim::BootResult& boot = RunInImage([&] {
      Uefi().AddConfigurationTable(kDecoyGuid, &decoy);
      Uefi().AddConfigurationTable(kOtherGuid, &other);
      if (with_hob) Uefi().AddConfigurationTable(kHobListGuid, &hob);
      RunLibraryConstructors(Uefi().ImageHandle(), Uefi().SystemTable());
      found[with_hob] = GetHobList();
    });
    EXPECT_FALSE(boot.halt.has_value());
  }
  EXPECT_EQ(found[0], nullptr) << "another table, or one whose GUID is one byte off, is no HOB list";
  EXPECT_EQ(found[1], &hob) << "the list behind another table";
}

TEST_F(BoardTest, GetOrvoStatusAnswersOnlyWhileZule1Answers) {
  // Nothing programmed: the read goes through ports, not through a window.
  config_.board.functions[0].hfsts1_bit9_at.reset();
  config_.board.functions[0].hfsts1 = 0x00012345;
  EFI_STATUS visible = EFI_SUCCESS;
  EFI_STATUS hidden = EFI_SUCCESS;
  UINT32 visible_value = 0;
  UINT32 hidden_value = 0xA5A5A5A5;
  bool ecam_used = false;
  RunInImage([&] {
    Board().ClearAccessLog();
    visible = GetOrvoStatus(&visible_value);
    for (const auto& access : Board().AccessLog()) {
      if (access.space == sim::Space::kMemory && access.address >= sim::Board::kEcamBase &&
          access.address < sim::Board::kEcamBase + sim::Board::kEcamSize) {
        ecam_used = true;
      }
    }
    Board().ClearAccessLog();
    EXPECT_EQ(GetOrvoStatus(nullptr), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Board().AccessLog().empty()) << "a null out-parameter is refused before any access";
    Board().SidebandWrite(0xBA, 0x61C, 0x100);  // hide ZULE-1 (series 1)
    hidden = GetOrvoStatus(&hidden_value);
  });
  EXPECT_EQ(visible, EFI_SUCCESS);
  EXPECT_EQ(visible_value, 0x00012345u);
  EXPECT_FALSE(ecam_used) << "HfSts1 must be read through ports 0xCF8/0xCFC";
  EXPECT_EQ(hidden, EFI_DEVICE_ERROR);
  EXPECT_EQ(hidden_value, 0xA5A5A5A5u) << "the caller's value was overwritten";
}

}  // namespace
