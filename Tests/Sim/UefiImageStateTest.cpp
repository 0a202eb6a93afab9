// SPDX-License-Identifier: BSD-2-Clause-Patent
// Image state save and restore, on stand-in globals placed in the driver's
// section the way its IMAGE_DATA marker places them (no driver is linked
// into this program).
#include <gtest/gtest.h>

#include "ImageState.h"

namespace {

__attribute__((section("zule_image_data"), used)) int mFakeCounter = 100;
__attribute__((section("zule_image_data"), used)) void* mFakeCache = nullptr;
__attribute__((section("zule_image_data"), used)) unsigned char mFakeBuffer[64] = {};

TEST(UefiImageState, RestoreBringsBackTheLoadTimeBytesOfTheSection) {
  sim::ImageState& state = sim::ImageState::Process();
  ASSERT_GE(state.size(), sizeof mFakeCounter + sizeof mFakeCache + sizeof mFakeBuffer);
  state.Restore();
  ASSERT_TRUE(state.Pristine());

  mFakeCounter = 101;
  mFakeCache = &mFakeCounter;
  mFakeBuffer[63] = 0xA5;
  EXPECT_FALSE(state.Pristine());

  state.Restore();
  EXPECT_EQ(mFakeCounter, 100);
  EXPECT_EQ(mFakeCache, nullptr);
  EXPECT_EQ(mFakeBuffer[63], 0);
}

TEST(UefiImageState, AnyRangeCanServeAsImage) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  sim::ImageState state(bytes, bytes + 4);
  bytes[2] = 9;
  state.Restore();
  EXPECT_EQ(bytes[2], 3);

  sim::ImageState empty(nullptr, nullptr);
  EXPECT_EQ(empty.size(), 0u);
  empty.Restore();
  EXPECT_TRUE(empty.Pristine());
}

}  // namespace
