// SPDX-License-Identifier: BSD-2-Clause-Patent
// What zulesim promises its users beyond one boot's facts: settings that
// carry from boot to boot, the sweep's cap, every expectation key able to
// fail, and how repeated log lines fold. Each test is written so that the
// promise broken in the code fails it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ZulesimProcess.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace zulesim_test;

// --- Boots ------------------------------------------------------------------------

struct CarryCase {
  std::vector<std::string> sets;
  // Whether boot N (1 first) shows the override.
  std::function<bool(const json& boot)> shows;
  std::vector<bool> want;  // one per boot
};

// [boot.N] settings hold from boot N on, not for boot N alone, until a later
// [boot.M] changes them again; nothing reaches back to the boots before N.
TEST(ZulesimBoots, AnOverrideCarriesIntoTheLaterBootsUntilChangedAgain) {
  const CarryCase cases[] = {
      {{"boots=3", "boot.2.firmware.state=4"},
       [](const json& b) { return b["windows"]["zule1"].is_null(); },  // recovery: no window
       {false, true, true}},
      {{"boots=4", "boot.2.firmware.state=4", "boot.4.firmware.state=5"},
       [](const json& b) { return b["windows"]["zule1"].is_null(); },
       {false, true, true, false}},
      {{"boots=3", "boot.2.uefi.status_code=false"},
       [](const json& b) {
         for (const auto& entry : b["log"]) {
           if (entry["channel"] == "trace") return false;
         }
         return true;
       },
       {false, true, true}},
      // A free console: the trace text costs no time, the boot is over in a
      // fraction of its 17 ms.
      {{"boots=3", "boot.2.cost.serial_baud=0"},
       [](const json& b) { return b["virtual_time_ns"].get<uint64_t>() < 10'000'000; },
       {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sets));
    std::vector<std::string> args;
    for (const auto& set : c.sets) args.insert(args.end(), {"--set", set});
    const json boots = ZulesimJson(args)["boots"];
    ASSERT_EQ(boots.size(), c.want.size());
    for (size_t n = 0; n < boots.size(); ++n) EXPECT_EQ(c.shows(boots[n]), c.want[n]) << "boot " << n + 1;
  }
}

// --- Sweeps -----------------------------------------------------------------------

// Two axes each well under the cap of 100,000 whose product is over it: the
// sweep is refused before it loads or runs anything. The last value of the
// second axis is out of range, so a sweep that wrongly went ahead fails at
// once on that value with another message instead of running for hours.
TEST(ZulesimSweep, TheCapHoldsForTheProductOfTheAxes) {
  std::string states;
  for (int i = 0; i < 10; ++i) states += "5,";
  states += "16";
  const Result result =
      Zulesim({"--sweep", "firmware.reply_latency_us=0..9999", "--sweep", "firmware.state=" + states, "--json"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("combinations"));
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("firmware.state=16")));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;

  // Just under the cap with one axis of 100,000 values it is no breach: a
  // bad value then stops it, named with its combination.
  const Result under = Zulesim({"--sweep", "firmware.reply_latency_us=0..99999", "--sweep", "firmware.state=16"});
  EXPECT_EQ(under.status, 2);
  EXPECT_THAT(under.err, HasSubstr("firmware.state=16"));
}

// --- Expectations -----------------------------------------------------------------

// The default board with two calls: an interface-version request that
// answers seven bytes, and GetOrvoStatus.
const std::string kCallsScenario =
    "[[call]]\nop = \"SendwAck\"\norvo_address = 0x20\ndata = \"01\"\n"
    "[[call]]\nop = \"GetOrvoStatus\"\n";

// `holds` is a value the run shows, `fails` one the default run does not.
// Where the default board would let a check that ignores the run pass
// (its value is the default's: 0, false, "none"), `board` adds scenario text
// under which the run shows `holds`, and `fails` is the same value again on
// the default board.
struct ExpectCase {
  std::string key;  // under expect.
  std::string holds;
  std::string fails;
  std::string board = "";
};

// Every key once where it holds and once where it does not: a check that
// always passes or always fails shows here.
TEST(ZulesimExpect, EveryKeyFailsWhenItsConditionDoesNotHoldAndOnlyThen) {
  const std::string halts =
      "[uefi]\nfailing_services = { InstallMultipleProtocolInterfaces = \"EFI_OUT_OF_RESOURCES\" }\n";
  const std::string closed = "[setup]\norvo_enable = 0\n";
  const std::string recovery = "[firmware]\nstate = 4\n";
  const ExpectCase cases[] = {
      {"entry_status", "EFI_SUCCESS", "none"},
      {"entry_status", "none", "none", halts},
      {"protocol_installed", "true", "false"},
      {"protocol_installed", "false", "false", closed},
      {"event_created", "true", "false"},
      {"event_created", "false", "false", "[uefi]\nfailing_services = { CreateEventEx = \"EFI_OUT_OF_RESOURCES\" }\n"},
      {"setup_written", "true", "false"},
      {"setup_written", "false", "false", closed},
      {"halted", "false", "true"},
      {"halted", "true", "true", halts},
      {"reset", "none", "cold"},
      {"reset", "cold", "cold", "[firmware]\nhfsts2 = 0x800\n"},  // end of post with no record: one cold reset
      {"setup_write_status", "EFI_SUCCESS", "EFI_NOT_FOUND"},
      {"setup", "absent", "absent", "[setup]\npresent = false\n"},
      {"setup.size", "3458", "3457"},
      {"setup.attributes", "7", "3"},
      {"setup.orvo_enable", "1", "0"},
      {"setup.eop_condition_after_reset", "0", "1"},
      {"setup.interface_major", "1", "2"},
      {"setup.interface_minor", "2", "3"},
      {"setup.firmware_version", "[12, 1, 40, 3]", "[12, 1, 40, 4]"},
      {"setup.orvo_status", "0x205", "0x204"},
      {"setup.zule2_status", "0x205", "0x204"},
      {"setup.interface_info", "0", "1"},
      {"eop_status", "absent", "1"},
      {"eop_status", "1", "1", "[eop]\nstatus = 1\n[firmware]\nhfsts2 = 0x800\n"},
      {"hidden_functions", "[2, 3, 4]", "[2, 3]"},
      {"hidden_functions", "[0, 1, 2, 3, 4]", "[0, 1, 2, 3, 4]", closed},
      {"windows.zule1", "0xFEDB0000", "none"},
      {"windows.zule1", "none", "none", recovery},
      {"windows.zule2", "0xFEDC0000", "0xFEDB0000"},
      {"windows.zule3", "none", "0xFEDB0000"},
      {"call.1.ran", "true", "false"},
      {"call.1.status", "EFI_SUCCESS", "EFI_TIMEOUT"},
      {"call.1.status", "EFI_TIMEOUT", "EFI_TIMEOUT", "[firmware]\nfaults = \"no_reply\"\n"},
      {"call.1.length", "7", "6"},
      {"call.1.data", "\"01 01 02 00 00 00 00\"", "\"01 01 02 00 00 00\""},
      {"call.2.value", "0x205", "0x204"},
      {"call.2.value", "0x204", "0x204", "[firmware]\nstate = 4\n"},
      {"trace", "[\"MORIX: ORVO Status is Normal\"]", "[\"MORIX: ORVO Status is\"]"},
      {"trace_in_order", "[\"MORIX: OrvoStatus = 205\", \"MORIX: ORVO Status is Normal\"]",
       "[\"MORIX: ORVO Status is Normal\", \"MORIX: OrvoStatus = 205\"]"},
      // A line listed twice needs it twice, also where the platform folded
      // the two into one entry.
      {"trace_in_order", "[\"MORIX: OrvoStatus = 5\", \"MORIX: OrvoStatus = 5\"]",
       "[\"MORIX: ORVO Status is Normal\", \"MORIX: ORVO Status is Normal\"]"},
      {"trace_in_order", "[\"MORIX: OrvoStatus = 5\", \"MORIX: OrvoStatus = 5\", \"MORIX: OrvoStatus = 205\"]",
       "[\"MORIX: OrvoStatus = 5\", \"MORIX: OrvoStatus = 5\", \"MORIX: OrvoStatus = 5\"]"},
      {"log", "[\"zule1: power-on\"]", "[\"zule1: power-off\"]"},
      {"status_codes", "[]", "[[0x80000002, 0x03000007]]"},
      {"status_codes", "[[0x80000002, 0x03000007]]", "[[0x80000002, 0x03000007]]", "[firmware]\nerror_code = 1\n"},
      {"protocol_errors", "0", "1"},
      {"protocol_errors", "1", "1", "[[call]]\nop = \"SendMsg\"\norvo_address = 0\ndata = \"01\"\n"},  // malformed
      {"guest_errors", "0", "1"},
      {"violations", "0", "1"},
      {"unclaimed", "0", "1"},
      {"unclaimed", "51", "51", "[board]\nhpet_config = 0\n"},  // the HPET left undecoded
      {"flow_control_messages", "0", "1"},
      {"flow_control_messages", "1", "1",
       "[[call]]\nop = \"PrimarySendMsg\"\nheader = 0x80040007\ndata = \"ff 02 00 00\"\n"
       "[[call]]\nop = \"PrimaryReadMsg\"\nflow_control_address = 0x07\ncapacity = 32\n"},
      {"entry_time_min_ms", "17", "18"},  // the entry takes 17.36 ms
      {"entry_time_max_ms", "18", "17"},
  };
  const std::string scenario = WriteScenario("calls.toml", kCallsScenario);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + ": holds " + c.holds + ", fails " + c.fails + (c.board.empty() ? "" : ", board " + c.board));
    const std::string board = c.board.empty() ? scenario : WriteScenario("board.toml", kCallsScenario + c.board);
    const Result passed = Zulesim({board, "--quiet", "--set", "expect." + c.key + "=" + c.holds});
    EXPECT_EQ(passed.status, 0) << passed.err;
    EXPECT_EQ(passed.err, "");

    const Result failed = Zulesim({scenario, "--quiet", "--set", "expect." + c.key + "=" + c.fails});
    EXPECT_EQ(failed.status, 3);
    EXPECT_THAT(failed.err, ::testing::StartsWith("--set: expect." + c.key + ": want "));
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
    if (board != scenario) std::remove(board.c_str());
  }
  std::remove(scenario.c_str());
}

// --- Log folding ------------------------------------------------------------------

std::string Stamp(uint64_t ns) {
  char text[40];
  std::snprintf(text, sizeof text, "[%5" PRIu64 ".%06" PRIu64 " ms]", ns / 1'000'000, ns % 1'000'000);
  return text;
}

// The driver prints its status poll once per poll until the ready bit sets,
// so the ready time chooses how many identical lines come in a row. A run
// of two shows both lines; from three on, the first and one line with the
// count, stamped at the last; JSON has one entry with `repeats` (the lines
// after the first) and `t_last_ns`.
TEST(ZulesimLog, RunsOfTwoThreeAndFourIdenticalLinesFoldAsDocumented) {
  const std::string poll = "MORIX: OrvoStatus = 5";
  const std::string channel = " trace            ";
  // The default board's ready bit sets between the second and the third
  // poll. Each next run sets it half a poll after the poll that read it set
  // in the run before, which so reads it clear: one identical line more.
  std::vector<std::string> args;
  uint64_t expected_last = 0;
  for (uint64_t run : {2, 3, 4}) {
    SCOPED_TRACE("a run of " + std::to_string(run));
    const json log = ZulesimJson(args)["boots"][0]["log"];
    size_t entries = 0;
    uint64_t first = 0, last = 0, ready_seen = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i]["text"] != poll + "\n") continue;
      ++entries;
      ASSERT_EQ(log[i]["repeats"], run - 1);
      first = log[i]["t_ns"];
      last = log[i]["t_last_ns"];
      ASSERT_LT(i + 1, log.size());
      EXPECT_EQ(log[i + 1]["text"], "MORIX: OrvoStatus = 205\n");
      ready_seen = log[i + 1]["t_ns"];
    }
    ASSERT_EQ(entries, 1u);
    if (expected_last != 0) {
      EXPECT_EQ(last, expected_last) << "the poll that read ready before reads it clear";
    }

    const Result text = Zulesim(args);
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string shown = run == 2 ? Stamp(last) + channel + poll + "\n"
                                       : Stamp(last) + channel + "... the same line " + std::to_string(run - 1) +
                                             " more times, the last at this time\n";
    EXPECT_THAT(text.out, HasSubstr(Stamp(first) + channel + poll + "\n" + shown + Stamp(ready_seen) + channel +
                                    "MORIX: OrvoStatus = 205\n"));

    char ready[48];
    std::snprintf(ready, sizeof ready, "firmware.ready_after_ms=%.6f",
                  static_cast<double>(ready_seen + (ready_seen - last) / 2) / 1e6);
    args = {"--set", ready};
    expected_last = ready_seen;
  }
}

}  // namespace
