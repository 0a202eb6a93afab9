// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated variable store against the semantics a platform variable
// service shows to a driver.
#include <gtest/gtest.h>

#include "Uefi/VariableStore.h"

namespace sim {
namespace {

// Each test builds its own VariableStore, so no state passes between tests. Variables enter
// through Put or SetVariable, the UEFI-style calls are checked by status code, and direct queries
// such as Exists, Get and Sets then confirm what the store holds or has logged.
constexpr EFI_GUID kVendor = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kVendor only in the last byte, 9 against 8, so a lookup that skipped any part of
// the GUID comparison could find the wrong variable.
constexpr EFI_GUID kOtherVendor = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The UEFI signatures take non-const pointers. Casting const away is valid only while the callee
// never writes through them, because the tests pass string literals and constexpr GUIDs.
CHAR16* Name(const char16_t* text) { return const_cast<CHAR16*>(text); }
EFI_GUID* Vendor(const EFI_GUID& guid) { return const_cast<EFI_GUID*>(&guid); }

TEST(UefiVariableStore, GetReportsNeededSizeAndAttributesWhenBufferIsTooSmall) {
  VariableStore store;
  store.Put(u"Setup", kVendor, kNvBsRt, std::vector<uint8_t>(3458, 0xA5));

  // Zero-filled so that a stray copy of the 0xA5 payload would show up in the check of small[0].
  uint8_t small[100] = {};
  UINTN size = sizeof small;
  UINT32 attributes = 0;
  EXPECT_EQ(store.GetVariable(Name(u"Setup"), Vendor(kVendor), &attributes, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3458u);
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_EQ(small[0], 0) << "nothing may be copied into a too-small buffer";

  std::vector<uint8_t> buffer(4096);
  // The size is in/out: capacity going in, variable size coming out. The previous call left 3458
  // here, so it is loaded again before the next one.
  size = buffer.size();
  EXPECT_EQ(store.GetVariable(Name(u"Setup"), Vendor(kVendor), nullptr, &size, buffer.data()), EFI_SUCCESS)
      << "Attributes may be NULL";
  EXPECT_EQ(size, 3458u);
  // The payload fills indexes 0 to 3457; index 3458 must still hold the vector's initial zero,
  // which shows that the copy stopped at the variable's size.
  EXPECT_EQ(buffer[3457], 0xA5);
  EXPECT_EQ(buffer[3458], 0);

  size = buffer.size();
  EXPECT_EQ(store.GetVariable(Name(u"Setup"), Vendor(kOtherVendor), nullptr, &size, buffer.data()), EFI_NOT_FOUND)
      << "the vendor is part of the key";
  EXPECT_EQ(store.GetVariable(Name(u"Setup"), Vendor(kVendor), nullptr, nullptr, buffer.data()), EFI_INVALID_PARAMETER);
}

TEST(UefiVariableStore, SetFollowsWriteDeleteAndAttributeRules) {
  struct Step {
    const char* what;
    uint32_t attributes;
    std::vector<uint8_t> data;
    EFI_STATUS want;
    bool exists_after;
  };
  // Order matters: all steps run on one store, and each expectation depends on what the earlier
  // steps left behind.
  const Step kSteps[] = {
      {"delete a missing variable", kNvBsRt, {}, EFI_NOT_FOUND, false},
      {"create", kNvBsRt, {1, 2, 3}, EFI_SUCCESS, true},
      {"rewrite with other attributes", kBsRt, {4}, EFI_INVALID_PARAMETER, true},
      {"runtime access without boot-service access", EFI_VARIABLE_RUNTIME_ACCESS, {4}, EFI_INVALID_PARAMETER, true},
      {"rewrite", kNvBsRt, {9, 9}, EFI_SUCCESS, true},
      {"delete by size 0", kNvBsRt, {}, EFI_SUCCESS, false},
      {"create again", kNvBsRt, {5}, EFI_SUCCESS, true},
      {"delete by attributes 0, data given", 0, {5}, EFI_SUCCESS, false},
      {"delete again", 0, {}, EFI_NOT_FOUND, false},
  };
  VariableStore store;
  for (const auto& step : kSteps) {
    // An empty vector becomes size 0 with a null pointer, the delete form when the attributes are
    // otherwise valid.
    EXPECT_EQ(store.SetVariable(Name(u"Var"), Vendor(kVendor), step.attributes, step.data.size(),
                                step.data.empty() ? nullptr : step.data.data()),
              step.want)
        << step.what;
    EXPECT_EQ(store.Exists(u"Var", kVendor), step.exists_after) << step.what;
  }
  EXPECT_EQ(store.Get(u"Var", kVendor), std::nullopt);
  // ASSERT rather than EXPECT, so that a short log ends the test before the indexing below.
  // Indexes match kSteps: 2 is the rejected attribute change, 4 the {9, 9} rewrite.
  ASSERT_EQ(store.Sets().size(), std::size(kSteps)) << "every Set is recorded, failed ones too";
  EXPECT_EQ(store.Sets()[2].status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.Sets()[4].data, (std::vector<uint8_t>{9, 9}));
}

TEST(UefiVariableStore, ResetKeepsOnlyNonVolatileVariables) {
  VariableStore store;
  store.Put(u"Kept", kVendor, kNvBsRt, {1});
  store.Put(u"Lost", kVendor, kBsRt, {2});
  store.OnReset();
  EXPECT_EQ(store.Get(u"Kept", kVendor), (std::vector<uint8_t>{1}));
  EXPECT_EQ(store.Attributes(u"Kept", kVendor), kNvBsRt);
  EXPECT_FALSE(store.Exists(u"Lost", kVendor));
}

TEST(UefiVariableStore, FaultKnobsFailCallsForOneName) {
  VariableStore store;
  store.Put(u"Setup", kVendor, kNvBsRt, {1});
  store.Put(u"Other", kVendor, kNvBsRt, {1});
  store.FailGetVariable(u"Setup", EFI_DEVICE_ERROR);
  store.FailSetVariable(u"EOPStatus", EFI_OUT_OF_RESOURCES);

  uint8_t byte = 0;
  UINTN size = 1;
  // Nothing was stored under this vendor, so EFI_DEVICE_ERROR instead of EFI_NOT_FOUND shows that
  // the fault matches by name alone and comes before the lookup.
  EXPECT_EQ(store.GetVariable(Name(u"Setup"), Vendor(kOtherVendor), nullptr, &size, &byte), EFI_DEVICE_ERROR);
  EXPECT_EQ(store.GetVariable(Name(u"Other"), Vendor(kVendor), nullptr, &size, &byte), EFI_SUCCESS);
  EXPECT_EQ(store.SetVariable(Name(u"EOPStatus"), Vendor(kVendor), kNvBsRt, 1, &byte), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(store.Exists(u"EOPStatus", kVendor));
  ASSERT_EQ(store.SetsOf(u"EOPStatus").size(), 1u);
  EXPECT_EQ(store.SetsOf(u"EOPStatus")[0].status, EFI_OUT_OF_RESOURCES);

  store.ClearFaults();
  EXPECT_EQ(store.GetVariable(Name(u"Setup"), Vendor(kVendor), nullptr, &size, &byte), EFI_SUCCESS);
}

}  // namespace
}  // namespace sim
