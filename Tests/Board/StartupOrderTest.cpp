// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coarse order of the start-up sequence as the platform observes it: the
// firmware status read, the classification, the hiding of functions 4, 2 and
// 3, the end-of-post check, ZULE-2's status, the two firmware queries, the
// installation, the event and the Setup write-back. Each is taken from what
// the board, the firmware peer or the UEFI services recorded, put on one
// virtual timeline and checked as an ordered subsequence, so the many polls
// and accesses between the milestones may change freely.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Board/Sideband.h"
#include "BoardFixture.h"
#include "CoreBoardHelpers.h"

namespace {

struct Milestone {
  sim::Nanoseconds t;
  int source;  // on equal times: an access completed before the call that follows it
  std::string what;
};

class StartupOrderTest : public BoardTest {
 protected:
  // The milestones of boot `index` (0 first), in time order.
  std::vector<std::string> Milestones(size_t index) {
    const sim::BootResult& boot = Machine().boots()[index];
    const auto during = [&](sim::Nanoseconds t) { return t >= boot.start && t <= boot.end; };
    std::vector<Milestone> found;

    // Configuration reads through ports 0xCF8/0xCFC, named by the address
    // latched in 0xCF8; sideband writes that set a function-disable bit.
    uint32_t cf8 = 0;
    for (const auto& access : Board().AccessLog()) {
      if (!during(access.t)) continue;
      if (access.space == sim::Space::kIo && access.write && access.address == 0xCF8) cf8 = access.value;
      if (access.space == sim::Space::kIo && !access.write && access.address == 0xCFC) {
        if (cf8 == 0x8000B040) found.push_back({access.t, 0, "read ZULE-1 HfSts1"});
        if (cf8 == 0x8000B048) found.push_back({access.t, 0, "read ZULE-1 HfSts2"});
        if (cf8 == 0x8000B140) found.push_back({access.t, 0, "read ZULE-2 HfSts1"});
      }
      for (unsigned fn = 0; fn < sim::Board::kMgmtFunctions; ++fn) {
        const uint64_t disable = sim::SidebandModel::kBase +
                                 sim::SidebandModel::WindowOffset(sim::SidebandModel::kFunctionDisablePid,
                                                                  sim::FunctionDisableOffset(Board().Series(), fn));
        if (access.space == sim::Space::kMemory && access.write && access.address == disable &&
            (access.value & sim::SidebandModel::kFunctionDisableBit) != 0) {
          found.push_back({access.t, 0, "hide " + std::to_string(fn)});
        }
      }
    }
    for (const auto& message : Peer(0).received()) {
      if (during(message.at)) {
        found.push_back({message.at, 1, "query " + core_test::Hex(message.orvo_address)});
      }
    }
    for (const auto& entry : boot.uefi->Log()) {
      if (entry.channel == "trace" && entry.text.rfind("MORIX: ORVO Status is ", 0) == 0) {
        found.push_back({entry.t, 2, "classified"});
      }
    }
    for (const auto& call : boot.uefi->Calls()) {
      const bool eop = call.detail.find("EOPStatus") != std::string::npos;
      const bool setup = call.detail.find("Setup") != std::string::npos;
      if (call.name == "GetVariable" && eop) found.push_back({call.t, 2, "get EOPStatus"});
      if (call.name == "SetVariable" && eop) found.push_back({call.t, 2, "set EOPStatus"});
      if (call.name == "SetVariable" && setup) found.push_back({call.t, 2, "set Setup"});
      if (call.name == "InstallMultipleProtocolInterfaces") found.push_back({call.t, 2, "install"});
      if (call.name == "CreateEventEx") found.push_back({call.t, 2, "event"});
      if (call.name == "ResetSystem") found.push_back({call.t, 2, "reset"});
    }
    std::stable_sort(found.begin(), found.end(), [](const Milestone& a, const Milestone& b) {
      return a.t != b.t ? a.t < b.t : a.source < b.source;
    });
    std::vector<std::string> out;
    for (const auto& m : found) out.push_back(m.what);
    return out;
  }

  // Up to the end-of-post check, the same on every boot that gets that far.
  const std::vector<std::string> kToEndOfPost = {
      "read ZULE-1 HfSts1", "classified",         "hide 4",       "hide 2", "hide 3",
      "read ZULE-1 HfSts1", "read ZULE-1 HfSts2", "get EOPStatus"};
  const std::vector<std::string> kAfterEndOfPost = {"read ZULE-2 HfSts1", "query 20", "query 7", "install", "event",
                                                    "set Setup"};
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(StartupOrderTest, NormalBootRunsItsStepsInOrder) {
  StartDriver();
  const std::vector<std::string> milestones = Milestones(0);
  EXPECT_TRUE(ContainsInOrder(milestones, Join(kToEndOfPost, kAfterEndOfPost)));
  EXPECT_THAT(milestones, ::testing::Not(::testing::Contains("reset")));
}

// The end-of-post condition with no record of an earlier reset: the boot ends
// in the reset, before ZULE-2's status, the queries and every publication;
// the boot after it finds the record and runs the whole sequence.
TEST_F(StartupOrderTest, ResetBootStopsAtTheEndOfPostCheckAndTheNextBootCarriesOn) {
  config_.board.functions[0].hfsts2 = 0x00000800;
  StartDriver();
  ASSERT_TRUE(LastBoot().reset.has_value());
  StartDriver();
  ASSERT_FALSE(LastBoot().Ended());

  const std::vector<std::string> reset_boot = Milestones(0);
  EXPECT_TRUE(ContainsInOrder(reset_boot, Join(kToEndOfPost, {"set EOPStatus", "reset"})));
  for (const auto& later : kAfterEndOfPost) {
    EXPECT_THAT(reset_boot, ::testing::Not(::testing::Contains(later)));
  }

  const std::vector<std::string> next_boot = Milestones(1);
  EXPECT_TRUE(ContainsInOrder(next_boot, Join(kToEndOfPost, kAfterEndOfPost)));
  EXPECT_THAT(next_boot, ::testing::Not(::testing::Contains("set EOPStatus")));
  EXPECT_EQ(SetupNow().value()[core_test::kEopCondition], 1);
}

}  // namespace
