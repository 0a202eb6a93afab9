// SPDX-License-Identifier: BSD-2-Clause-Patent
// zulesim as its users see it: the built program run on the example
// scenarios and on bad input, checked against its output contract.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VcdReader.h"
#include "ZulesimProcess.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace zulesim_test;

// An entry counts when its channel and its whole text are equal to the arguments, so callers must
// spell out the trailing newline that the driver's lines keep. A log without a match, an empty one
// included, gives false. The parameter is a const json, whose operator[] does not create a key, so
// the boot must have a log.
bool Logged(const json& boot, const std::string& channel, const std::string& text) {
  for (const auto& entry : boot["log"]) {
    if (entry["channel"] == channel && entry["text"] == text) return true;
  }
  return false;
}

// Type and value have to match in the same entry; a boot that reports the type in one code and the
// value in another gives false.
bool HasStatusCode(const json& boot, uint32_t type, uint32_t value) {
  for (const auto& code : boot["status_codes"]) {
    if (code["type"] == type && code["value"] == value) return true;
  }
  return false;
}

// The braces build JSON arrays of numbers, which compare element by element. The boot's
// hidden_functions must therefore list the same functions in ascending order; the same set in
// another order would fail.
const json kAllHidden = {0, 1, 2, 3, 4};
const json kHidden423 = {2, 3, 4};
// The tests expect these addresses as numbers in the JSON report and as hex text in the summary
// row. The two forms are written out separately, so a new default address has to be changed in
// both.
constexpr uint64_t kZule1Window = 0xFEDB0000;
constexpr uint64_t kZule2Window = 0xFEDC0000;
// The first half of the status code pair that HasStatusCode looks for. The examples differ in the
// second half, such as 0x03000007 for stopped firmware and 0x01000005 for a version mismatch.
constexpr uint32_t kErrorMajor = 0x80000002;

// --- The default run ---------------------------------------------------------------

TEST(ZulesimDefaultRun, LogIsTimeOrderedAlignedAndSummaryNamesTheSetupFields) {
  // No arguments means the default board. The exit status is asserted first, with standard error
  // as the message, so a failed start is not reported as a pile of text mismatches.
  Result result = Zulesim({});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  std::istringstream lines(result.out);
  std::string line;
  // The groups are whole milliseconds, six decimals, a channel column and the text. The column is
  // 16 characters wide and must not start with a space: "trace" is padded to 16, while "debug
  // 0x00000040" fills it exactly.
  const std::regex entry(R"(^\[ *(\d+)\.(\d{6}) ms\] (\S.{15}) (.*)$)");
  uint64_t last_ns = 0;
  size_t entries = 0;
  // The output is split in two: the lines between the boot heading and the summary heading are log
  // entries, and what stands before or after them is gathered in summary.
  bool in_log = false;
  std::string summary;
  while (std::getline(lines, line)) {
    // getline has already removed the newline, so no byte below 0x20 may be left. The cast matters
    // where char is signed: a UTF-8 byte of 0x80 or more would be negative and fail the
    // comparison.
    for (char c : line) ASSERT_GE(static_cast<unsigned char>(c), 0x20) << "raw control character in: " << line;
    if (line.starts_with("== boot 1")) in_log = true;
    // The flag drops before the test below, so the summary heading itself goes into summary and is
    // not matched against the entry pattern.
    if (line.starts_with("-- boot 1 summary")) in_log = false;
    if (!in_log) {
      summary += line + "\n";
      continue;
    }
    // The boot heading has just switched in_log on but is no entry; without this skip it would
    // fail the pattern.
    if (line.starts_with("==")) continue;
    std::smatch m;
    // Fatal, because the groups of a failed match are empty and std::stoull would throw on them.
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    // Six decimals of a millisecond are nanoseconds: "8.400000 ms" gives 8 * 1,000,000 + 400,000 =
    // 8,400,000 ns.
    uint64_t ns = std::stoull(m[1]) * 1'000'000 + std::stoull(m[2]);
    // Equal times are allowed, as several lines can fall on one instant of virtual time; going
    // back is not.
    EXPECT_GE(ns, last_ns) << line;
    last_ns = ns;
    ++entries;
  }
  // Guards the loop above, which would pass without checking anything if no line were taken for a
  // log entry.
  EXPECT_GT(entries, 5u);
  EXPECT_THAT(result.out, HasSubstr("] trace            MORIX: ORVO Status is Normal\n"));
  EXPECT_THAT(result.out, HasSubstr("] debug 0x00000040 Disabling NOLVAR device 0:22:4\n"));
  // The rows include the padding between label and value, so the column layout is part of what is
  // checked. They are looked up in summary and not in the whole output, so a log line cannot stand
  // in for a summary row.
  for (const char* row :
       {"entry status        EFI_SUCCESS", "protocol            installed on the image handle",
        "OrvoEnable              1", "EopConditionAfterReset  0", "InterfaceMajorVersion   1",
        "InterfaceMinorVersion   2", "FirmwareVersion         12 1 40 3", "OrvoStatus              0x00000205",
        "Zule2Status             0x00000205", "InterfaceInfo           0x0000", "EOPStatus           absent",
        "hidden functions    2, 3, 4", "ZULE-1 0xFEDB0000, ZULE-2 0xFEDC0000, ZULE-3 none", "guest errors        none",
        "violations          none"}) {
    EXPECT_THAT(summary, HasSubstr(row));
  }
}

TEST(ZulesimJson, DocumentKeepsTheSchema) {
  json document = ZulesimJson({});
  ASSERT_TRUE(document["boots"].is_array());
  ASSERT_EQ(document["boots"].size(), 1u);
  // A reference into document, which has to stay alive and unchanged while boot is used.
  const json& boot = document["boots"][0];
  EXPECT_EQ(boot["index"], 1);
  EXPECT_EQ(boot["entry_status"], "EFI_SUCCESS");
  EXPECT_EQ(boot["protocol_installed"], true);
  EXPECT_EQ(boot["event_created"], true);
  // What did not happen is a JSON null under its key: no reset and no halt in this boot.
  EXPECT_TRUE(boot["reset"].is_null());
  EXPECT_TRUE(boot["halted"].is_null());
  EXPECT_EQ(boot["setup_written"], true);

  const json& setup = boot["setup"];
  EXPECT_EQ(setup["orvo_enable"], 1);
  EXPECT_EQ(setup["eop_condition_after_reset"], 0);
  EXPECT_EQ(setup["interface_major"], 1);
  EXPECT_EQ(setup["interface_minor"], 2);
  EXPECT_EQ(setup["firmware_version"], json({12, 1, 40, 3}));
  EXPECT_EQ(setup["orvo_status"], 0x205);
  EXPECT_EQ(setup["zule2_status"], 0x205);
  EXPECT_EQ(setup["interface_info"], 0);

  // The key must be present and null. contains comes first because boot is const, and operator[]
  // with an absent key is not defined there.
  EXPECT_TRUE(boot.contains("eop_status") && boot["eop_status"].is_null());
  EXPECT_EQ(boot["hidden_functions"], kHidden423);
  EXPECT_EQ(boot["windows"]["zule1"], kZule1Window);
  EXPECT_EQ(boot["windows"]["zule2"], kZule2Window);

  ASSERT_TRUE(boot["log"].is_array());
  for (const auto& entry : boot["log"]) {
    // The parser stores a non-negative integer as unsigned, so a negative or fractional time fails
    // here.
    EXPECT_TRUE(entry["t_ns"].is_number_unsigned());
    EXPECT_TRUE(entry["channel"].is_string());
    // In the text report a debug line shows a level, such as 0x00000040, and a trace line shows
    // none, so both null and a number are valid.
    EXPECT_TRUE(entry["level"].is_null() || entry["level"].is_number_unsigned());
    EXPECT_TRUE(entry["text"].is_string());
  }
  // The text as the driver produced it, trailing newline included.
  EXPECT_TRUE(Logged(boot, "trace", "MORIX: ORVO Status is Normal\n"));
  EXPECT_TRUE(boot["status_codes"].is_array());
  EXPECT_TRUE(boot["calls"].is_array());
  for (const char* count : {"io_reads", "io_writes", "mmio_reads", "mmio_writes", "unclaimed"}) {
    EXPECT_TRUE(boot["accesses"][count].is_number_unsigned()) << count;
  }
  EXPECT_GT(boot["accesses"]["mmio_reads"], 0);
  EXPECT_EQ(boot["accesses"]["unclaimed"], 0);
  // Compared with an empty array and not merely tested for emptiness, so that null or an absent
  // list does not pass for "no errors".
  EXPECT_EQ(boot["peer"]["protocol_errors"], json::array());
  EXPECT_TRUE(boot["peer"]["flow_control_messages"].is_number_unsigned());
  EXPECT_GT(boot["virtual_time_ns"], 0);
}

TEST(ZulesimText, ShowsInnerNewlinesAsEscapesAndEndsLinesAtTheTrailingOne) {
  Result result = Zulesim({Example("install-fails.toml")});
  ASSERT_EQ(result.status, 0) << result.err;
  // The text begins with a newline, which is printed as a backslash and an n, and it ends with
  // one, which becomes the end of the output line. The C++ literal therefore has "\\n" in front
  // and a real "\n" at the end.
  EXPECT_THAT(result.out, HasSubstr("] debug 0x80000000 \\nASSERT_EFI_ERROR (Status = EFI_OUT_OF_RESOURCES)\n"));
}

TEST(ZulesimAccesses, AddsTheRegisterLogWithClaimingModels) {
  Result result = Zulesim({"--accesses", "--quiet"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("register accesses"));
  // ZULE-1's BAR programmed through the configuration window, and its
  // HfSts1 addressed through port 0xCF8 with interrupts masked.
  EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(mem 4 0xE00B0010 write 0xFEDB0000 +ecam  0:22.0 BAR0 low)")));
  // 0x8000B040 is the enable bit 0x80000000, device 22 shifted left by 11 (0xB000), function 0 and
  // register offset 0x40. In the ECAM address above, device 22 is shifted by 15 instead (0xB0000)
  // and the offset is 0x10, which is BAR0.
  EXPECT_TRUE(std::regex_search(
      result.out,
      std::regex(R"(io  4 0x0CF8 +write 0x8000B040 pci-cf8 \(interrupts off\)  port 0xCF8 CONFIG_ADDRESS)")));

  json document = ZulesimJson({"--accesses", "--quiet"});
  const json& log = document["boots"][0]["access_log"];
  // Fatal, since the checks below index the first entry.
  ASSERT_FALSE(log.empty());
  for (const char* key : {"t_ns", "space", "width", "address", "value", "write", "device", "interrupts_enabled"}) {
    EXPECT_TRUE(log[0].contains(key)) << key;
  }
  EXPECT_TRUE(log[0]["device"].is_string());
}

// The accesses in the boot log, in time order, named and decoded.
TEST(ZulesimAccesses, TimelinePutsDecodedAccessesAmongTheLogLines) {
  Result result = Zulesim({"--accesses"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The HfSts1 read that shows bit 9, then the trace line that reports it.
  const std::string ready_read =
      "] access           read  0:22.0 HfSts1 = 0x00000205 (state 5, error 0, mode 0, ready) [io 0x0CFC, interrupts "
      "off]\n";
  // The position is needed for the order check that follows. 0x00000205 is state 5 in the low bits
  // plus 0x200 for ready. On failure the start of the output is shown, as the whole timeline would
  // be long.
  const size_t read_at = result.out.find(ready_read);
  ASSERT_NE(read_at, std::string::npos) << result.out.substr(0, 4000);
  EXPECT_LT(read_at, result.out.find("] trace            MORIX: OrvoStatus = 205\n"));
  // The value breaks down as 0x80 in the top byte for a depth of 128, both pointers at 0, and a
  // low byte of 0x0E: 0x08 for ready plus 0x06 for signal and interrupt.
  EXPECT_THAT(result.out, HasSubstr("] access           write ZULE-1 HostControl = 0x8000000E (depth 128, write 0, "
                                    "read 0, ready, signal, interrupt) [mem 0xFEDB0004]\n"));
  const std::regex stamp(R"(^\[ *(\d+)\.(\d{6}) ms\] )");
  std::istringstream lines(result.out);
  std::string line;
  uint64_t last_ns = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("-- boot 1 summary")) break;
    std::smatch m;
    // Lines without a time stamp, such as headings, are passed over here. The strict check of the
    // line format is left to the default run's test.
    if (!std::regex_search(line, m, stamp)) continue;
    uint64_t ns = std::stoull(m[1]) * 1'000'000 + std::stoull(m[2]);
    EXPECT_GE(ns, last_ns) << line;
    last_ns = ns;
  }
}

TEST(ZulesimAccesses, FiltersByDeviceAndTimeThenBoundsWhatIsLeft) {
  // One limit is given as a separate argument and the other with an equals sign, so both spellings
  // are covered. This run sets no --access-limit and is the yardstick for the bounded runs below.
  json document = ZulesimJson({"--accesses=zule1,hpet", "--from", "8.4ms", "--to=20ms"});
  const json& boot = document["boots"][0];
  // An empty log would let the loop below pass without checking one entry.
  ASSERT_FALSE(boot["access_log"].empty());
  for (const auto& a : boot["access_log"]) {
    EXPECT_TRUE(a["filter_name"] == "zule1" || a["filter_name"] == "hpet") << a["text"];
    // 8.4 ms is 8,400,000 ns and 20 ms is 20,000,000 ns. Both ends are inclusive.
    EXPECT_GE(a["t_ns"], 8'400'000u);
    EXPECT_LE(a["t_ns"], 20'000'000u);
  }
  // The bound counts what the filter let through.
  json bounded = ZulesimJson({"--accesses=zule1,hpet", "--from", "8.4ms", "--to=20ms", "--access-limit", "70"});
  const json& small = bounded["boots"][0];
  // Exactly 70, so the filter has to leave at least that many entries for the bound to bite. A
  // change in timing or in the polling code that leaves fewer would fail here.
  EXPECT_EQ(small["access_log"].size(), 70u);
  // The matched count is taken before the bound, so it is the same with and without a limit.
  EXPECT_EQ(small["access_log_matched"], boot["access_log_matched"]);
  EXPECT_GT(small["access_log_dropped"], 0u);
  // Equal last entries show that the bound drops from the front and keeps the latest.
  EXPECT_EQ(small["access_log"].back(), boot["access_log"].back());
  // Below what folding needs to keep while it runs, the bound still holds:
  // the latest entries, the rest counted as dropped.
  json tiny = ZulesimJson({"--accesses=zule1,hpet", "--from", "8.4ms", "--to=20ms", "--access-limit", "3"});
  const json& three = tiny["boots"][0]["access_log"];
  ASSERT_EQ(three.size(), 3u);
  const json& all = boot["access_log"];
  // Builds a JSON array from the last three entries of the yardstick run, so the comparison covers
  // their content and order and not just their number.
  EXPECT_EQ(three, json(std::vector<json>(all.end() - 3, all.end())));
  // The runs differ only in the limit, so keeping 3 entries has to drop more than keeping 70.
  EXPECT_GT(tiny["boots"][0]["access_log_dropped"], small["access_log_dropped"]);

  // An unknown device and an empty item between two commas. Both are refused as bad usage, with
  // the option named in the message.
  for (const char* bad : {"--accesses=zule9", "--accesses=zule1,,hpet"}) {
    Result result = Zulesim({bad});
    EXPECT_EQ(result.status, 2) << bad;
    EXPECT_THAT(result.err, HasSubstr("--accesses")) << bad;
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--from", "2 ms"}, {"--to", "soon"}, {"--from", "3ms", "--to", "2ms"}}) {
    Result result = Zulesim(args);
    EXPECT_EQ(result.status, 2) << args[1];
    EXPECT_EQ(result.out, "");
  }
}

TEST(ZulesimAccesses, AFifteenSecondWaitFoldsIntoOneLineWithItsCount) {
  // Every poll of the wait, not the fast-forward's fewer.
  Result result = Zulesim({Example("ready-never.toml"), "--accesses", "--exact"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::smatch m;
  // The first group is the number of accesses in the folded block and the second is how often the
  // block came again, written with thousands separators.
  ASSERT_TRUE(std::regex_search(
      result.out, m,
      std::regex(R"(\] access +\.\.\. these (\d+) accesses ([\d,]+) more times, the last at this time\n)")));
  // The commas have to go first: std::stoul stops at the first character that is no digit, so
  // "7,400" would read as 7. 7000 rounds in 15 s means one about every 2.1 ms.
  EXPECT_GE(std::stoul(std::regex_replace(m[2].str(), std::regex(","), "")), 7000u);
  json document = ZulesimJson({Example("ready-never.toml"), "--accesses", "--quiet", "--exact"});
  const json& boot = document["boots"][0];
  // Shows that folding took place, since thousands of polls end up in fewer than 1000 entries.
  EXPECT_LT(boot["access_log"].size(), 1000u);
  // The sum below can only equal the matched count if nothing was dropped.
  EXPECT_EQ(boot["access_log_dropped"], 0u);
  // Every access the filter let through is in an entry: once, or in a fold.
  uint64_t accesses = 0;
  for (const auto& a : boot["access_log"]) {
    // A fold stands for period times times accesses: a block of 3 seen 7000 times counts 21,000.
    // An entry without "repeat" counts one.
    accesses += a.contains("repeat") ? a["repeat"]["period"].get<uint64_t>() * a["repeat"]["times"].get<uint64_t>() : 1;
  }
  EXPECT_EQ(accesses, boot["access_log_matched"]);
}

// The registers a normal boot leaves: the host side ready with its buffer
// drained, the functions the driver hid disabled in the sideband and
// reading all ones.
TEST(ZulesimState, ShowsEveryModelsRegistersAtTheEndOfTheBoot) {
  Result result = Zulesim({"--state", "--quiet"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Each string has its two-space indent and its newline, so it has to match a complete line. In
  // BAR0 the low bits 0x4 mark a 64-bit memory BAR, so 0xFEDB0004 decodes to address 0xFEDB0000.
  // Function 4 reads all ones because it is hidden.
  for (const char* line : {"  0:22.0 HfSts1 = 0x00000205 (state 5, error 0, mode 0, ready)\n",
                           "  0:22.0 BAR0 low = 0xFEDB0004 (address 0xFEDB0000, 64-bit)\n",
                           "  0:22.4 Identification = 0xFFFFFFFF (device 0xFFFF, vendor 0xFFFF)\n",
                           "  sideband 0xBA FunctionDisable 0:22.4 = 0x00000100 (disabled)\n",
                           "  HPET GeneralConfig = 0x00000001 (enable)\n"}) {
    EXPECT_THAT(result.out, HasSubstr(line));
  }
  // The back-reference demands that the write and read bytes are equal, which means a drained
  // buffer: 0x80050508 would match, 0x80050408 would not. The group around 08 keeps its digits
  // apart from the back-reference, which would otherwise be read as a longer group number.
  EXPECT_TRUE(std::regex_search(
      result.out, std::regex(R"(  ZULE-1 HostControl = 0x80(..)\1(?:08) \(depth 128, write \d+, read \d+, ready\)\n)")))
      << result.out;

  json document = ZulesimJson({"--state", "--quiet"});
  const json& state = document["boots"][0]["state"];
  ASSERT_TRUE(state.is_array());
  // The loop skips the registers it does not look for, so without this flag a renamed register
  // would leave nothing checked and the test green.
  bool seen = false;
  for (const auto& r : state) {
    if (r["unit"] != "ZULE-1" || r["register"] != "OrvoControl") continue;
    seen = true;
    EXPECT_EQ(r["fields"]["ready"], true);
    EXPECT_EQ(r["fields"]["read"], r["fields"]["write"]);  // nothing left unread
    EXPECT_EQ(r["fields"]["depth"], 128);
  }
  EXPECT_TRUE(seen);
  // Without --state the key is left out entirely; it is not null or empty.
  EXPECT_FALSE(ZulesimJson({"--quiet"})["boots"][0].contains("state"));
}

// --- Waveforms --------------------------------------------------------------------

// The time `name` first takes `value` at or after `from`, or nullopt.
std::optional<uint64_t> When(const vcd::Dump& dump, const std::string& name, uint64_t value, uint64_t from = 0) {
  // This finds changes, not levels: a signal that took the value before `from` and still holds it
  // gives no result, and At is the call for that. A change exactly at `from` counts, so two
  // signals that move at the same time can be chained in either order.
  for (const auto& c : dump.Of(name)) {
    if (c.t >= from && c.value == value) return c.t;
  }
  return std::nullopt;
}

TEST(ZulesimVcd, TheWaveformShowsTheResetHandshakeAndAnExchangeInOrder) {
  const std::string path = TempPath("handshake.vcd");
  Result result = Zulesim({Example("reset-handshake.toml"), "--quiet", "--vcd", path});
  ASSERT_EQ(result.status, 0) << result.err;
  // The waveform goes to a ".tmp" name and is renamed when finished, so after a good run the
  // temporary name must be gone.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const vcd::Dump dump = vcd::Read(ReadFile(path));
  // The dump is already in memory, so the file is removed before the first assertion that could
  // leave the test early.
  std::remove(path.c_str());
  ASSERT_EQ(dump.error, "");
  EXPECT_EQ(dump.timescale, "1ns");

  // Firmware ready in HfSts1 2 ms after power-on, as configured.
  std::optional<uint64_t> ready = When(dump, "zule1.hfsts1_ready", 1);
  // Fatal, as are the similar checks below, because the optional is dereferenced next.
  ASSERT_TRUE(ready);
  EXPECT_GE(*ready, 2'000'000u);
  // The handshake: the firmware's reset bit stands until the host asks; the
  // host's request clears ORVO_RDY; the firmware sets it again; the host
  // then drops its reset bit and is ready.
  EXPECT_EQ(dump.At("zule1.orvo_reset", 0), 1u);
  // From here on, each search starts at a time found by an earlier one. That is how the order is
  // checked: a step that comes too early is not found, and its assertion fails.
  std::optional<uint64_t> request = When(dump, "zule1.host_reset", 1);
  ASSERT_TRUE(request);
  std::optional<uint64_t> cleared = When(dump, "zule1.orvo_ready", 0, *request);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(dump.At("zule1.orvo_reset", *cleared), 0u);
  std::optional<uint64_t> answered = When(dump, "zule1.orvo_ready", 1, *cleared);
  ASSERT_TRUE(answered);
  // This search and the next both start at the firmware's answer, so no order is demanded between
  // dropping the reset bit and becoming ready.
  std::optional<uint64_t> released = When(dump, "zule1.host_reset", 0, *answered);
  ASSERT_TRUE(released);
  std::optional<uint64_t> host_ready = When(dump, "zule1.host_ready", 1, *answered);
  ASSERT_TRUE(host_ready);
  // Then a request of two words into the host buffer, taken by the firmware,
  // and a reply through the firmware buffer, read to the last word.
  std::optional<uint64_t> stored = When(dump, "zule1.host_fill", 2, *host_ready);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(When(dump, "zule1.host_signal", 1, *stored));
  std::optional<uint64_t> taken = When(dump, "zule1.host_fill", 0, *stored);
  ASSERT_TRUE(taken);
  std::optional<uint64_t> reply = When(dump, "zule1.orvo_fill", 3, *taken);
  ASSERT_TRUE(reply);
  // The firmware raises the interrupt status with the reply's words.
  EXPECT_TRUE(When(dump, "zule1.host_interrupt", 1, *taken));
  EXPECT_TRUE(When(dump, "zule1.orvo_fill", 0, *reply));
  EXPECT_EQ(dump.At("zule1.orvo_depth", *reply), 128u);
  EXPECT_EQ(dump.At("hpet.enabled", *reply), 1u);

  // The driver's trace lines as markers with their text.
  bool normal = false;
  // The text has underscores where the log has spaces, since white space ends a string value in a
  // VCD file. The flag collects over the changes, so one matching marker is enough.
  for (const auto& c : dump.Of("driver.trace_text"))
    normal |= c.text.find("ORVO_Status_is_Normal") != std::string::npos;
  EXPECT_TRUE(normal);
  // The marker and its text change together, so equal counts show that no marker lacks its text.
  EXPECT_EQ(dump.Of("driver.trace").size(), dump.Of("driver.trace_text").size());
}

TEST(ZulesimVcd, BootsFollowEachOtherOnOneAxisAndABadPathRunsNothing) {
  const std::string path = TempPath("boots.vcd");
  Result result = Zulesim({Example("eop-sequence.toml"), "--quiet", "--vcd=" + path});
  ASSERT_EQ(result.status, 0) << result.err;
  const vcd::Dump dump = vcd::Read(ReadFile(path));
  std::remove(path.c_str());
  ASSERT_EQ(dump.error, "");
  std::vector<uint64_t> boots;
  // run.boot changes to the boot's number as each one starts, so its values in order must be 1 to
  // 4. A time axis that started again for a later boot would not show up in this list alone; the
  // reader's error is checked above for that file as a whole.
  for (const auto& c : dump.Of("run.boot")) boots.push_back(c.value);
  EXPECT_EQ(boots, (std::vector<uint64_t>{1, 2, 3, 4}));

  // The message names the ".tmp" path because that is the file opened first. The empty standard
  // output shows that it is opened before anything is reported.
  Result bad = Zulesim({"--vcd", "/nonexistent/dir/x.vcd"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, HasSubstr("--vcd: /nonexistent/dir/x.vcd.tmp: No such file or directory"));
}

TEST(ZulesimVcd, ATargetThatIsNoRegularFileIsWrittenInPlace) {
  // Renaming a finished file over /dev/null would replace the device node;
  // a pipe stands in for it here.
  const std::string path = TempPath("pipe.vcd");
  // Fatal: without the pipe, the program would create a regular file at this path and the test
  // would prove nothing.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Both ends are open before zulesim starts: this writer keeps the reader
  // from seeing the end before zulesim has opened the pipe (or failed to),
  // and a reader already open means nothing waits for a partner that has
  // come and gone. The thread only drains, so a large file cannot block.
  const int keep = open(path.c_str(), O_RDWR);
  ASSERT_GE(keep, 0);
  // Returns at once because the descriptor above already counts as a writer.
  const int source = open(path.c_str(), O_RDONLY);
  ASSERT_GE(source, 0);
  std::string received;
  // Runs until read returns 0, which happens when the last write end is closed, or until it fails.
  // The main thread must not touch `received` before the join.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t got;
    while ((got = read(source, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(got));
  });
  Result result = Zulesim({"--quiet", "--vcd", path});
  // The order matters: closing the last writer gives the reader its end of file, the join waits
  // for it, and only then is the read end closed. Joining first would wait forever, and closing
  // the source first would pull the descriptor away from a running read.
  close(keep);
  reader.join();
  close(source);
  struct stat st {};
  // lstat looks at the path itself, without following a link, so a link put in place of the pipe
  // would be noticed too.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was replaced";
  std::remove(path.c_str());
  // Checked only now, so that a failed run still has its thread joined and its pipe removed.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(vcd::Read(received).error, "");
  EXPECT_THAT(received, HasSubstr("$timescale"));
}

// --- Protocol calls -------------------------------------------------------------------

TEST(ZulesimCalls, APrimaryHeaderClaimingMoreThanTheDataSendsZerosForTheRest) {
  // The header claims 8 body bytes, the data gives one: the driver sends all
  // eight, and the echo client's reply shows what they were.
  const std::string path = WriteScenario("primary-short-data.toml",
                                         "[[call]]\nop = \"PrimarySendMsg\"\nheader = 0x8008007E\ndata = \"01\"\n"
                                         "[[call]]\nop = \"PrimaryReadMsg\"\ncapacity = 16\n");
  const json document = ZulesimJson({path, "--quiet"});
  std::remove(path.c_str());
  const json& calls = document["boots"][0]["calls"];
  // Fatal, since both calls are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["status"], "EFI_SUCCESS");
  EXPECT_EQ(calls[1]["status"], "EFI_SUCCESS");
  // The first four bytes are the header 0x8008007E in little-endian order: client 0x7E, host 0,
  // length 8 and the complete bit. Then come the eight body bytes, the given 01 and seven zeros.
  // These 12 bytes fit the capacity of 16.
  EXPECT_EQ(calls[1]["data"],
            "7e000880"
            "01000000"
            "00000000");
  // Overrun has to be 0, so no call wrote beyond the buffer it was given.
  for (const auto& call : calls) EXPECT_EQ(call["overrun"], 0) << call["op"];
}

// --- The example scenarios ------------------------------------------------------------

TEST(ZulesimScenarios, EveryExampleRunsWithoutBreakingARule) {
  // Walks the directory itself, so a newly added example is held to these rules even before it has
  // an entry in kExamples.
  for (const auto& file : std::filesystem::directory_iterator(ZULESIM_SCENARIOS)) {
    if (file.path().extension() != ".toml") continue;
    SCOPED_TRACE(file.path().filename().string());
    // Each example says what it must show, so that CTest can run it alone.
    EXPECT_THAT(ReadFile(file.path().string()), HasSubstr("\n[expect]\n"));
    json document = ZulesimJson({file.path().string(), "--quiet"});
    // Without a boot the inner loop would have nothing to check.
    ASSERT_FALSE(document["boots"].empty());
    for (const auto& boot : document["boots"]) {
      EXPECT_EQ(boot["guest_errors"], json::array());
      EXPECT_EQ(boot["violations"], json::array());
      EXPECT_EQ(boot["peer"]["protocol_errors"], json::array());
      // These hold for the fault examples too: a scenario may make the firmware misbehave, but the
      // driver must still keep the rules and reach only addresses that a model claims.
      EXPECT_EQ(boot["accesses"]["unclaimed"], 0);
      for (const auto& call : boot["calls"]) EXPECT_EQ(call["overrun"], 0) << call["op"];
    }
  }
}

// A file name and the facts its run must show. check gets the array of boots and returns nothing,
// which the fatal gtest assertions need; such a failure leaves the check and not the loop that
// called it.
struct ExampleCase {
  const char* file;
  std::function<void(const json& boots)> check;
};

// Each entry runs separately, so their order does not matter. The checks pick the facts that set
// one example apart from its neighbours and leave the rest of the report alone.
const ExampleCase kExamples[] = {
    {"normal.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       EXPECT_TRUE(Logged(boot, "trace", "MORIX: ORVO Status is Normal\n"));
       EXPECT_EQ(boot["protocol_installed"], true);
       EXPECT_EQ(boot["setup"]["firmware_version"], json({12, 1, 40, 3}));
       EXPECT_EQ(boot["hidden_functions"], kHidden423);
       EXPECT_EQ(boot["status_codes"], json::array());
     }},
    {"setup-disabled.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       EXPECT_TRUE(Logged(boot, "trace", "ORVO is disabled in setup or setup is not valid 0\n"));
       EXPECT_EQ(boot["hidden_functions"], kAllHidden);
       EXPECT_EQ(boot["protocol_installed"], false);
       EXPECT_EQ(boot["event_created"], false);
       // Disabled in setup, the driver leaves the setup variable alone. In the invalid-state
       // example further down it hides the same functions but does write it.
       EXPECT_EQ(boot["setup_written"], false);
     }},
    {"setup-missing.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       // The line ends in E here and in 0 in the disabled case above, which tells the two causes
       // behind the same sentence apart.
       EXPECT_TRUE(Logged(boot, "trace", "ORVO is disabled in setup or setup is not valid E\n"));
       EXPECT_TRUE(boot["setup"].is_null());
       EXPECT_EQ(boot["hidden_functions"], kAllHidden);
     }},
    {"zule1-absent.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       EXPECT_TRUE(Logged(boot, "trace", "Zule device is disabled\n"));
       EXPECT_EQ(boot["setup_written"], true);
       // An absent PCI function reads as all ones, and that value is stored as it was read. The
       // firmware version stays at zeros, as no firmware was there to be asked.
       EXPECT_EQ(boot["setup"]["orvo_status"], 0xFFFFFFFFu);
       EXPECT_EQ(boot["setup"]["zule2_status"], 0xFFFFFFFFu);
       EXPECT_EQ(boot["setup"]["firmware_version"], json({0, 0, 0, 0}));
       // Only the absent function itself reads as hidden: the driver hid nothing.
       EXPECT_EQ(boot["hidden_functions"], json({0}));
       EXPECT_EQ(boot["protocol_installed"], false);
     }},
    {"firmware-stopped.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       EXPECT_TRUE(Logged(boot, "trace", "Firmware has stopped normal operation\n"));
       EXPECT_TRUE(HasStatusCode(boot, kErrorMajor, 0x03000007));
       // Differs from the normal 0x205 by 0x2000 alone: state and ready bit look healthy, so the
       // driver has to look at the other bits to reach this outcome.
       EXPECT_EQ(boot["setup"]["orvo_status"], 0x2205);
       EXPECT_EQ(boot["hidden_functions"], kAllHidden);
       EXPECT_EQ(boot["protocol_installed"], false);
     }},
    {"state-invalid.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       // 0x203 is state 3 with the ready bit set, so the state is what makes it invalid here.
       EXPECT_TRUE(Logged(boot, "trace", "MORIX: ORVO Status is Invalid ! (Status: 0x203)\n"));
       EXPECT_EQ(boot["hidden_functions"], kAllHidden);
       EXPECT_EQ(boot["setup_written"], true);
       EXPECT_EQ(boot["protocol_installed"], false);
     }},
    {"state-recovery.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       EXPECT_TRUE(Logged(boot, "trace", "MORIX: ORVO Status is Disabled or Recovery\n"));
       EXPECT_EQ(boot["hidden_functions"], kHidden423);
       // In recovery neither window is set up, yet the protocol is installed and only functions 2
       // to 4 are hidden. An invalid state, by contrast, hides all five and installs nothing.
       EXPECT_TRUE(boot["windows"]["zule1"].is_null());
       EXPECT_TRUE(boot["windows"]["zule2"].is_null());
       EXPECT_EQ(boot["protocol_installed"], true);
       EXPECT_EQ(boot["setup"]["interface_major"], 1);
       EXPECT_EQ(boot["setup"]["interface_minor"], 2);
     }},
    {"ready-never.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       // Virtual nanoseconds: the driver waits out its 15 s before the entry point returns, then
       // goes on and installs the protocol.
       EXPECT_GE(boot["entry_time_ns"], 15'000'000'000u);
       // State 5 without the 0x200 that marks ready.
       EXPECT_EQ(boot["setup"]["orvo_status"], 0x5);
       EXPECT_EQ(boot["protocol_installed"], true);
     }},
    {"ready-late.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       EXPECT_EQ(boot["setup"]["orvo_status"], 0x205);
       // The window of 1.5 s to 2 s shows that the driver waits for the late firmware and goes on
       // soon after, well short of the 15 s limit.
       EXPECT_GE(boot["entry_time_ns"], 1'500'000'000u);
       EXPECT_LT(boot["entry_time_ns"], 2'000'000'000u);
     }},
    {"eop-sequence.toml",
     [](const json& boots) {
       // The first boot resets before setup is written or the protocol installed, and leaves
       // EOPStatus at 1. The second does not reset and reports the condition in setup. The third
       // finds nothing to report, and the fourth resets again. The count is fatal because the
       // boots are indexed.
       ASSERT_EQ(boots.size(), 4u);
       EXPECT_EQ(boots[0]["reset"], "cold");
       EXPECT_EQ(boots[0]["setup_written"], false);
       EXPECT_EQ(boots[0]["protocol_installed"], false);
       EXPECT_EQ(boots[0]["eop_status"], 1);
       EXPECT_TRUE(boots[1]["reset"].is_null());
       EXPECT_EQ(boots[1]["setup"]["eop_condition_after_reset"], 1);
       EXPECT_EQ(boots[1]["eop_status"], 1);
       EXPECT_TRUE(boots[2]["reset"].is_null());
       EXPECT_EQ(boots[2]["setup"]["eop_condition_after_reset"], 0);
       EXPECT_TRUE(boots[2]["eop_status"].is_null());
       EXPECT_EQ(boots[3]["reset"], "cold");
       EXPECT_EQ(boots[3]["eop_status"], 1);
     }},
    {"calls-primary.toml",
     [](const json& boots) {
       const json& calls = boots[0]["calls"];
       ASSERT_EQ(calls.size(), 7u);
       EXPECT_EQ(calls[0]["value"], 0x205);
       // Call 0 gives a register value and call 6 is the refused one, so just the five between
       // them must succeed.
       for (int i : {1, 2, 3, 4, 5}) EXPECT_EQ(calls[i]["status"], "EFI_SUCCESS") << calls[i]["op"];
       // Reply header: client 0x20, host 0, 7 bytes, complete; then the body.
       EXPECT_EQ(calls[3]["length"], 7);
       // 20 00 07 80 is the header 0x80070020 in little-endian order, followed by its 7 body
       // bytes. The length of 7 counts the body alone, while the data has 11 bytes.
       EXPECT_EQ(calls[3]["data"], "2000078001010200000000");
       // 28 is 0x1c, the third byte of the header. After the header and four more bytes come 0c00,
       // 0100, 2800 and 0300, little-endian 16-bit words that read 12, 1, 40, 3: the default
       // firmware version.
       EXPECT_EQ(calls[5]["length"], 28);
       EXPECT_THAT(calls[5]["data"].get<std::string>(), ::testing::StartsWith("07001c80ff0200000c00010028000300"));
       EXPECT_EQ(calls[6]["status"], "EFI_UNSUPPORTED");
       EXPECT_EQ(boots[0]["peer"]["flow_control_messages"], 1);
     }},
    {"calls-indexed.toml",
     [](const json& boots) {
       const json& calls = boots[0]["calls"];
       ASSERT_EQ(calls.size(), 6u);
       EXPECT_EQ(calls[1]["data"], "0102030405060708");
       std::string hundred;
       for (int i = 0; i < 100; ++i) {
         // Two hex digits and the terminator take three of the four bytes. The loop writes 00 to
         // 63, so the string ends up 200 characters long for 100 bytes.
         char hex[4];
         std::snprintf(hex, sizeof hex, "%02x", i);
         hundred += hex;
       }
       EXPECT_EQ(calls[2]["status"], "EFI_SUCCESS");
       EXPECT_EQ(calls[2]["data"], hundred);
       EXPECT_EQ(calls[4]["data"], "deadbeef");
       // Any failure will do here; the check does not tie the call to one error code.
       EXPECT_NE(calls[5]["status"], "EFI_SUCCESS");
       // The small buffers split the message on its way in.
       bool split = false;
       for (const auto& entry : boots[0]["log"]) {
         std::string text = entry["text"];
         // The [2-9] rules out a message that came in one piece. One matching line anywhere in the
         // log is enough.
         split |= std::regex_search(text, std::regex("received 100 bytes for client 0x7E from host 0x02 in [2-9]"));
       }
       EXPECT_TRUE(split);
     }},
    {"fault-no-reply.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       EXPECT_TRUE(Logged(boot, "trace", "Get ORVO-BIOS Interface version request status = EFI_DEVICE_ERROR\n"));
       // The interface version reads 1.2 although the request for it failed, so these two fields
       // do not prove that a reply came. The zeros in the firmware version show that none did.
       EXPECT_EQ(boot["setup"]["interface_major"], 1);
       EXPECT_EQ(boot["setup"]["interface_minor"], 2);
       EXPECT_EQ(boot["setup"]["firmware_version"], json({0, 0, 0, 0}));
       EXPECT_EQ(boot["protocol_installed"], true);
     }},
    {"fault-oversized-reply.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       EXPECT_TRUE(Logged(boot, "trace", "Get ORVO-BIOS Interface version request status = EFI_DEVICE_ERROR\n"));
       // A reply that is too large is treated as a failed request. The code for a version mismatch
       // must not appear, as no version was compared.
       EXPECT_FALSE(HasStatusCode(boot, kErrorMajor, 0x01000005));
       EXPECT_EQ(boot["protocol_installed"], true);
     }},
    {"fault-never-ready.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       EXPECT_EQ(boot["setup"]["interface_minor"], 2);
       ASSERT_EQ(boot["calls"].size(), 1u);
       EXPECT_NE(boot["calls"][0]["status"], "EFI_SUCCESS");
     }},
    {"version-mismatch.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       EXPECT_TRUE(Logged(boot, "trace", "MORIX: Version are not match\n"));
       EXPECT_TRUE(HasStatusCode(boot, kErrorMajor, 0x01000005));
       // The trace prints 9 before 7, while the setup field below holds 7 before 9: the last two
       // numbers appear in opposite order in the two places.
       EXPECT_TRUE(Logged(boot, "trace", "MORIX: Error! The reported version of MORIX FW is wrong.(0.0.9.7)\n"));
       EXPECT_EQ(boot["setup"]["interface_minor"], 3);
       EXPECT_EQ(boot["setup"]["interface_info"], 0x1234);
       EXPECT_EQ(boot["setup"]["firmware_version"], json({0, 0, 7, 9}));
       EXPECT_EQ(boot["protocol_installed"], true);
     }},
    {"install-fails.toml",
     [](const json& boots) {
       const json& boot = boots[0];
       // Fatal, because the fields of the halt are read next.
       ASSERT_FALSE(boot["halted"].is_null());
       EXPECT_EQ(boot["halted"]["description"], "!EFI_ERROR (Status)");
       // An exact line number, so an edit that moves the halting statement to another line needs a
       // new value here.
       EXPECT_EQ(boot["halted"]["line"], 465);
       // The driver halted inside its entry point, so there is no status for it to have returned.
       EXPECT_TRUE(boot["entry_status"].is_null());
       EXPECT_EQ(boot["protocol_installed"], false);
       EXPECT_EQ(boot["setup_written"], false);
     }},
};

TEST(ZulesimScenarios, ExamplesShowTheirKeyFacts) {
  for (const auto& example : kExamples) {
    SCOPED_TRACE(example.file);
    json document = ZulesimJson({Example(example.file)});
    // A document without boots ends the whole test, whereas a fatal failure inside a check ends
    // only that check and the next example still runs.
    ASSERT_TRUE(document["boots"].is_array());
    example.check(document["boots"]);
  }
}

// --- Expectations ---------------------------------------------------------------------

TEST(ZulesimExpect, ExitsThreeWithOneLinePerMismatchInTheFilesOrder) {
  const std::string path = WriteScenario("expect.toml",
                                         "boots = 2\n"
                                         "[expect]\n"
                                         "protocol_installed = true\n"
                                         "reset = \"none\"\n"
                                         "setup.orvo_status = 0x205\n"
                                         "trace = [\"MORIX: ORVO Status is Normal\"]\n"
                                         "[boot.2.firmware]\n"
                                         "state = 4\n"
                                         "[boot.2.expect]\n"
                                         "setup.orvo_status = 0x204\n"
                                         "windows.zule1 = 0xFEDB0000\n"
                                         "[[call]]\n"
                                         "op = \"GetOrvoStatus\"\n"
                                         "boot = 1\n"
                                         "[expect.call.1]\n"
                                         "value = 0x205\n");
  Result passed = Zulesim({path, "--quiet"});
  EXPECT_EQ(passed.status, 3);
  // Boot 2 runs in recovery: its own orvo_status holds, the common trace
  // line and its window do not; boot 2 made no call.
  const std::string name = path;
  // Compared as a whole, so the number of lines and their order count as well. The numbers 6, 11
  // and 16 are lines of the scenario text above and shift when a line is added to it.
  EXPECT_EQ(passed.err, name +
                            ":6: expect.trace: want [\"MORIX: ORVO Status is Normal\"], got no line "
                            "\"MORIX: ORVO Status is Normal\" (boot 2)\n" +
                            name + ":11: boot.2.expect.windows.zule1: want 0xFEDB0000, got \"none\" (boot 2)\n" + name +
                            ":16: expect.call.1.value: want 0x205, got \"no such call\" (boot 2)\n");
  EXPECT_THAT(passed.out, HasSubstr("-- boot 2 summary --"));  // the report is whole

  // Runs without a file, so the message names --set as the source where the others give path and
  // line.
  Result overridden = Zulesim({"--quiet", "--set", "expect.reset=cold"});
  EXPECT_EQ(overridden.status, 3);
  EXPECT_EQ(overridden.err, "--set: expect.reset: want \"cold\", got \"none\"\n");
  std::remove(path.c_str());
}

// --- --set ---------------------------------------------------------------------------

struct SetCase {
  // A complete argument list and a check on the resulting boots, with the same split as
  // ExampleCase.
  std::vector<std::string> args;
  std::function<void(const json& boots)> check;
};

TEST(ZulesimSet, OverridesTheFileAndLaterValuesWin) {
  // The pair with states 5 and 3 is given in both orders, so the last value and not a preferred
  // one has to win. The two EOP cases differ only in the final "absent": with it the boot resets,
  // without it the boot carries on and reports the condition.
  const SetCase cases[] = {
      // The file's expectations describe recovery, not this.
      {{Example("state-recovery.toml"), "--set", "firmware.state=5", "--no-expect"},
       [](const json& b) { EXPECT_EQ(b[0]["windows"]["zule1"], kZule1Window); }},
      {{"--set", "firmware.state=5", "--set", "firmware.state=3"},
       [](const json& b) { EXPECT_EQ(b[0]["protocol_installed"], false); }},
      {{"--set", "firmware.state=3", "--set=firmware.state=5"},
       [](const json& b) { EXPECT_EQ(b[0]["protocol_installed"], true); }},
      // The shell has removed the quotes; the version still reads as written.
      {{"--set", "firmware.interface_version=1.3"},
       [](const json& b) { EXPECT_EQ(b[0]["setup"]["interface_minor"], 3); }},
      {{"--set", "firmware.interface_version=\"1.10\""},
       [](const json& b) { EXPECT_EQ(b[0]["setup"]["interface_minor"], 10); }},
      {{"--set", "firmware.firmware_version=[4,1,42,3]"},
       [](const json& b) {
         EXPECT_EQ(b[0]["setup"]["firmware_version"], json({4, 1, 42, 3}));
       }},
      {{"--set", "firmware.hfsts1=0x2205"},
       [](const json& b) {
         // The raw register value is used as given, so setup shows 0x2205 and the driver turns the
         // firmware down.
         EXPECT_EQ(b[0]["setup"]["orvo_status"], 0x2205);
         EXPECT_EQ(b[0]["protocol_installed"], false);
       }},
      // A bare word is a string: "absent".
      {{"--set", "eop.status=1", "--set", "firmware.hfsts2=0x800", "--set", "eop.status=absent"},
       [](const json& b) { EXPECT_EQ(b[0]["reset"], "cold"); }},
      {{"--set", "eop.status=1", "--set", "firmware.hfsts2=0x800"},
       [](const json& b) {
         EXPECT_TRUE(b[0]["reset"].is_null());
         EXPECT_EQ(b[0]["setup"]["eop_condition_after_reset"], 1);
       }},
      {{"--set", "setup.present=false"}, [](const json& b) { EXPECT_TRUE(b[0]["setup"].is_null()); }},
      {{"--set", "setup.bytes.64=2"}, [](const json& b) { EXPECT_EQ(b[0]["hidden_functions"], kAllHidden); }},
      {{"--set", "boots=2", "--set", "boot.2.setup.orvo_enable=0"},
       [](const json& b) {
         // Fatal, since the second boot is indexed below. The override names boot 2 alone, so boot
         // 1 must still install the protocol.
         ASSERT_EQ(b.size(), 2u);
         EXPECT_EQ(b[0]["protocol_installed"], true);
         EXPECT_EQ(b[1]["protocol_installed"], false);
         // The patch changed only byte 64: boot 1's fields are still there.
         EXPECT_EQ(b[1]["setup"]["firmware_version"], json({12, 1, 40, 3}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    json document = ZulesimJson(c.args);
    ASSERT_TRUE(document["boots"].is_array());
    c.check(document["boots"]);
  }
}

// --- Bad input -----------------------------------------------------------------------------

struct BadCase {
  // The content decides whether a file is written at all, so a case can test a bad file, a bad
  // option or a file overridden by an option.
  std::string file_content;  // written to bad.toml and passed first, unless empty
  std::vector<std::string> args;
  std::vector<std::string> expected;  // all in the message
};

TEST(ZulesimBadInput, ExitsTwoNamingTheKeyAndRunsNothing) {
  // The cases sit on the edge of a rule: state 16 against 0..15, boot 3 of 2, byte 100 in a
  // variable of 80. 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer holds,
  // and 1e309 is beyond the largest double.
  const BadCase cases[] = {
      {"[firmware]\nstat = 5\n", {}, {"bad.toml:2:", "firmware.stat", "unknown key"}},
      {"[bored]\n", {}, {"bad.toml:1:", "bored", "unknown key"}},
      {"[setup]\npresent = 1\n", {}, {"bad.toml:2:", "setup.present", "expected true or false"}},
      {"\n[firmware]\nstate = 16\n", {}, {"bad.toml:3:", "firmware.state", "out of range 0..15"}},
      {"[firmware]\ninterface_version = 1.3\n", {}, {"bad.toml:2:", "firmware.interface_version"}},
      {"[firmware\n", {}, {"bad.toml:1:"}},
      {"[firmware]\nfaults = [\"no_such_fault\"]\n", {}, {"bad.toml:2:", "firmware.faults[0]", "no_such_fault"}},
      {"[[call]]\nop = \"Send\"\n", {}, {"bad.toml:2:", "call[1].op", "unknown operation"}},
      {"[[call]]\nfunction = 1\n", {}, {"bad.toml:1:", "call[1]", "missing op"}},
      {"boots = 2\n[boot.3.firmware]\nstate = 4\n", {}, {"bad.toml:", "boot.3", "1..2"}},
      {"boots = 0\n", {}, {"bad.toml:1:", "boots", "out of range"}},
      {"[setup]\nsize = 80\n[setup.bytes]\n100 = 1\n", {}, {"bad.toml:4:", "setup.bytes.100", "beyond"}},
      {"[uefi]\nfailing_services = { GetTime = \"EFI_DEVICE_ERROR\" }\n", {}, {"bad.toml:2:", "GetTime"}},
      // A --set value is named as such, not by a line of the file.
      {"[firmware]\nstate = 4\n", {"--set", "firmware.state=16"}, {"--set:", "firmware.state", "out of range"}},
      {"", {"--set", "firmware.nope=1"}, {"--set:", "firmware.nope", "unknown key"}},
      {"", {"--set", "setup.present=maybe"}, {"--set:", "setup.present", "expected true or false"}},
      {"", {"--set", "firmware.state"}, {"firmware.state", "KEY=VALUE"}},
      // Input that would break the message over lines comes out escaped.
      {"", {"--set", "firmware.state\n=4"}, {"--set: firmware.state\\n", "unknown key"}},
      {"", {"--set", "a\nb"}, {"a\\nb", "KEY=VALUE"}},
      // Free accesses would stop virtual time in every polling loop.
      {"[cost]\nmmio_ns = 0\n", {}, {"bad.toml:2:", "cost.mmio_ns", "out of range 1.."}},
      {"", {"--set"}, {"--set"}},
      {"", {"--bogus"}, {"--bogus"}},
      {"", {"/nonexistent/scenario.toml"}, {"/nonexistent/scenario.toml", "cannot open", "No such file"}},
      // Numbers that fit no TOML type name their key.
      {"[firmware]\nstate = 18446744073709551616\n", {}, {"bad.toml:2:", "firmware.state", "out of range"}},
      {"[firmware]\nready_after_ms = 1e309\n", {}, {"bad.toml:2:", "firmware.ready_after_ms", "out of range"}},
      {"", {"--set", "firmware.state=18446744073709551616"}, {"--set:", "firmware.state", "out of range"}},
      {"", {"--set", "firmware.ready_after_ms=1e309"}, {"--set:", "firmware.ready_after_ms", "out of range"}},
      // Spaces around a --set key read as in a file.
      {"", {"--set", " firmware.state = 16"}, {"--set: firmware.state: value 16 out of range"}},
      {"", {Example("normal.toml"), Example("state-invalid.toml")}, {"one scenario file"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    // The path goes first, ahead of the options. The file name is the same for each case, so a
    // message can be matched by "bad.toml:" and the line number.
    if (!c.file_content.empty()) args.push_back(WriteScenario("bad.toml", c.file_content));
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.file_content + ::testing::PrintToString(c.args));
    Result result = Zulesim(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // The fragments are looked up one by one, so the wording and order between them are free to
    // change.
    for (const auto& text : c.expected) EXPECT_THAT(result.err, HasSubstr(text));
    // args.front() is the path only when a file was written; otherwise it would be an option.
    if (!c.file_content.empty()) std::remove(args.front().c_str());
  }
}

TEST(ZulesimExpect, ABadExpectationIsABadScenario) {
  // Calls are numbered from 1, so expect.call.0 is refused. A wrong value is reported with the
  // form that was expected, such as "hex bytes" or "[type, value]".
  const BadCase cases[] = {
      {"[expect]\nresett = \"cold\"\n", {}, {"bad.toml:2:", "expect.resett", "unknown key"}},
      {"[expect]\nreset = \"hot\"\n", {}, {"bad.toml:2:", "expect.reset", "\"cold\""}},
      {"[expect]\nhidden_functions = 2\n", {}, {"bad.toml:2:", "expect.hidden_functions", "array of integers"}},
      {"[expect.call.0]\nstatus = \"EFI_SUCCESS\"\n", {}, {"bad.toml:1:", "expect.call.0", "call number"}},
      {"[expect.call.1]\ndata = \"xyz\"\n", {}, {"bad.toml:2:", "expect.call.1.data", "hex bytes"}},
      {"[expect]\nsetup.orvo_enabled = 1\n", {}, {"bad.toml:2:", "expect.setup.orvo_enabled", "unknown key"}},
      {"boots = 2\n[boot.2.expect]\nhalted = 1\n", {}, {"bad.toml:3:", "boot.2.expect.halted", "true or false"}},
      {"", {"--set", "expect.status_codes=[[1]]"}, {"--set:", "expect.status_codes", "[type, value]"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    if (!c.file_content.empty()) args.push_back(WriteScenario("bad.toml", c.file_content));
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.file_content + ::testing::PrintToString(c.args));
    Result result = Zulesim(args);
    EXPECT_EQ(result.status, 2);
    // A bad expectation is found before the boot, so nothing is printed; a valid one that is not
    // met gives exit 3 after a whole report.
    EXPECT_EQ(result.out, "");
    for (const auto& text : c.expected) EXPECT_THAT(result.err, HasSubstr(text));
  }
}

// A key echoed in a message cannot write to the terminal or reorder the line,
// and a long one is cut.
TEST(ZulesimBadInput, EchoedKeysAreEscapedAndCut) {
  const std::string long_key(200, 'k');
  // The bytes e2 80 ae are the right-to-left override in UTF-8, and 0xff cannot occur in UTF-8 at
  // all. The literal is split before "b" because a hex escape takes in the hex digits that follow
  // it. Of the 200 letters, 80 are shown, then three dots.
  const struct {
    std::string key;
    std::string shown;
  } cases[] = {
      {"firm\x1b[31mware", "firm\\x1B[31mware: unknown key"},
      {"a\xe2\x80\xae"
       "b",
       "a\\xE2\\x80\\xAEb: unknown key"},
      {"a\xffz", "a\\xFFz: unknown key"},
      {long_key, std::string(80, 'k') + "...: unknown key"},
  };
  for (const auto& c : cases) {
    Result result = Zulesim({"--set", c.key + "=1"});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr(c.shown));
    // Looks through the whole message, so a raw copy next to the escaped one would be caught as
    // well.
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(result.err.find("\xe2\x80\xae"), std::string::npos);
  }
}

// --- Files that are no scenario, reports that cannot be written ---------------------

TEST(ZulesimBadInput, UnreadableOrOversizedScenarioIsRefusedWithTheReason) {
  // A link that points to itself cannot be resolved. One left by an earlier run is removed first,
  // as create_symlink throws if the name exists; remove takes away the link itself.
  const std::string loop = TempPath("loop.toml");
  std::filesystem::remove(loop);
  std::filesystem::create_symlink(loop, loop);
  // One byte past the cap; sparse, so it costs no disk.
  const std::string big = TempPath("big.toml");
  // The file has to exist before resize_file can stretch it. 4 << 20 is 4,194,304, the limit
  // quoted in the message, and one more byte puts the file over it.
  std::ofstream(big).close();
  std::filesystem::resize_file(big, (std::uintmax_t{4} << 20) + 1);
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {ZULESIM_SCENARIOS, "Is a directory"},       {"/nonexistent/scenario.toml", "No such file or directory"},
      {loop, "Too many levels of symbolic links"}, {"/dev/zero", "not a regular file"},
      {big, "larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result result = Zulesim({c.path});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr(c.path + ": "));
    EXPECT_THAT(result.err, HasSubstr(c.reason));
  }
  std::filesystem::remove(loop);
  std::filesystem::remove(big);
}

TEST(ZulesimOutput, AReportThatCannotBeWrittenIsExitOne) {
  // Writes to /dev/full fail with "no space left". The four options give the text report, the JSON
  // report, the help and the fault list, so each way of printing has to notice the failure. Exit 1
  // is kept apart from 2 for bad input and 3 for unmet expectations.
  for (const char* format : {"--quiet", "--json", "--help", "--list-faults"}) {
    SCOPED_TRACE(format);
    Result result = Zulesim({format}, "/dev/full");
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("cannot write the report: No space left on device"));
  }
}

// --- The command line as a whole ----------------------------------------------------------

// Every option acts in the mode asked for or is refused: never taken and
// then quietly left without effect.
TEST(ZulesimCommandLine, AnOptionWithNothingToActOnIsRefusedNamingTheConflict) {
  // Passed to sweeps that must be refused, and looked for on disk afterwards.
  const std::string vcd = TempPath("sweep.vcd");
  // The start of the message shared by the range cases; each adds the offending text in quotes.
  // 1048576 is 2^20, so 1048577 is the first value too large.
  const std::string range = "--access-limit: expected a whole number from 1 to 1048576, got ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--accesses", "--access-limit", "0"}, range + "\"0\""},
      {{"--accesses", "--access-limit", "-1"}, range + "\"-1\""},
      {{"--accesses", "--access-limit", "abc"}, range + "\"abc\""},
      {{"--accesses", "--access-limit", "1048577"}, range + "\"1048577\""},
      {{"--accesses", "--access-limit", "3x"}, range + "\"3x\""},
      {{"--from", "1ms"}, "--from needs --accesses or --access-block"},
      {{"--to", "1ms"}, "--to needs --accesses or --access-block"},
      {{"--access-limit", "100"}, "--access-limit needs --accesses or --access-block"},
      {{"--list-faults", "extra"}, "--list-faults takes nothing else (got the scenario extra)"},
      {{"--list-faults", "--json"}, "--list-faults takes nothing else (got --json)"},
      {{"--jobs", "2"}, "--jobs applies to --sweep only"},
      {{"--sweep", "firmware.state=1,2", "--jobs", "0"}, "--jobs: expected a whole number from 1 to 256, got \"0\""},
      {{"--sweep", "firmware.state=1,2", "--jobs", "257"}, "--jobs: expected a whole number from 1 to 256"},
  };
  // A copy that the loop below extends with the sweep cases, whose messages follow one pattern.
  std::vector<std::pair<std::vector<std::string>, std::string>> all = cases;
  // What shows one boot in full has no place in a sweep's rows.
  for (const std::vector<std::string>& option :
       std::vector<std::vector<std::string>>{{"--vcd", vcd},
                                             {"--accesses"},
                                             {"--accesses=zule1"},
                                             {"--access-block"},
                                             {"--state"},
                                             {"--accesses", "--from", "1ms"},
                                             {"--accesses", "--to", "1ms"},
                                             {"--accesses", "--access-limit", "9"}}) {
    std::vector<std::string> args = {"--sweep", "firmware.state=1,2"};
    args.insert(args.end(), option.begin(), option.end());
    // Cuts a value given with an equals sign: "--accesses=zule1" becomes "--accesses". Without
    // one, find gives npos and the whole option stays. Where several options are given, the
    // message is expected to name the first.
    const std::string name = option[0].substr(0, option[0].find('='));
    all.push_back({args, name + " does not combine with --sweep, which prints one row per boot"});
  }
  for (const auto& [args, message] : all) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Result result = Zulesim(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr("zulesim: " + message));
    // The messages about number ranges are left out of the one-line rule; the conflicts have to
    // fit on one line.
    if (message.find("expected a whole number") == std::string::npos) {
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(vcd)) << "a refused sweep wrote its waveform";
  EXPECT_FALSE(std::filesystem::exists(vcd + ".tmp"));
  // Help is given whatever else the line holds.
  Result help = Zulesim({"--sweep", "firmware.state=1,2", "--vcd", vcd, "--help"});
  // The same sweep and waveform are refused above; with --help on the line the conflict no longer
  // matters and the exit status is 0.
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: zulesim"));
}

// Each option --help describes appears in the usage lines, which show the
// modes with the options that act in each.
TEST(ZulesimCommandLine, TheUsageLineNamesEveryOption) {
  Result help = Zulesim({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  // The usage part ends at the first blank line, so the help text must keep one between usage and
  // the rest.
  const std::string usage = help.out.substr(0, help.out.find("\n\n"));
  // rfind with position 0 can only match at the very start, so this tests for a prefix.
  EXPECT_EQ(usage.rfind("usage: zulesim [SCENARIO.toml]", 0), 0u) << usage;
  // Should the "Options:" heading disappear, find gives npos and substr throws, which fails the
  // test.
  std::istringstream lines(help.out.substr(help.out.find("Options:")));
  std::string line;
  std::vector<std::string> names;
  // Exactly two spaces, then an optional short form, then the long name, which is captured. More
  // deeply indented lines, where a description runs on, are not taken for options.
  const std::regex option(R"(^  (?:-[a-z],)?(--[a-z-]+))");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, option)) names.push_back(m[1]);
  }
  // Proves that the pattern still collects names. With an empty list the loop after it would pass
  // without checking anything.
  for (const char* expected : {"--set", "--accesses", "--access-limit", "--vcd", "--exact", "--sweep", "--jobs",
                               "--shard", "--merge", "--list-faults", "--no-expect"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  // The lookahead asks for the end of the name, so a longer option that merely begins with the
  // same letters does not count as a mention.
  for (const auto& name : names) EXPECT_TRUE(std::regex_search(usage, std::regex(name + "(?![a-z-])"))) << name;
  for (std::istringstream usage_lines(usage); std::getline(usage_lines, line);) EXPECT_LE(line.size(), 80u) << line;
  // A usage error shows the same line.
  EXPECT_THAT(Zulesim({"--bogus"}).err, HasSubstr(usage));
}

// --- Long runs --------------------------------------------------------------------------

// A status polled for 15 s is one log line with its count: nothing of the
// boot is dropped, however often the driver polled.
TEST(ZulesimLongRuns, ARepeatedLineIsKeptOnceWithItsCount) {
  json document = ZulesimJson({"--set", "firmware.ready_after_ms=never", "--set", "cost.serial_baud=0"});
  const json& log = document["boots"][0]["log"];
  ASSERT_TRUE(log.is_array());
  // Counts log entries with this text, not polls: the polls themselves are in the entry's
  // "repeats".
  size_t polls = 0;
  for (const auto& entry : log) {
    // No entry may be marked with a gap, which would mean that lines before it were dropped.
    EXPECT_FALSE(entry.contains("gap_before")) << entry.dump();
    if (entry["text"] != "MORIX: OrvoStatus = 5\n") continue;
    ++polls;
    ASSERT_TRUE(entry.contains("repeats"));
    EXPECT_GT(entry["repeats"].get<uint64_t>(), 1000u);
    // The last poll comes at most one (fast-forwarded) poll before the 15 s.
    EXPECT_GE(entry["t_last_ns"].get<uint64_t>(), 14'980'000'000u);
  }
  EXPECT_EQ(polls, 1u);
}

// Many calls, each with its own lines: every call's start and end enclose
// what happened during it, in time order, and the boot's log keeps them all.
TEST(ZulesimLongRuns, AThousandCallsEachEncloseTheirOwnLines) {
  constexpr int kCalls = 1000;
  std::string scenario;
  for (int i = 0; i < kCalls; ++i) {
    // Two hex digits make a byte, so 1200 letters "a" are 600 bytes of 0xAA. That is the size
    // looked for in the peer's reply below, and it fits the capacity of 1024.
    scenario +=
        "[[call]]\nop = \"SendwAck\"\nfunction = 0\nhost_address = 2\norvo_address = 0x7E\n"
        "data = \"" +
        std::string(2 * 600, 'a') + "\"\ncapacity = 1024\n";
  }
  std::string path = WriteScenario("calls.toml", scenario);
  json document = ZulesimJson({path});
  std::remove(path.c_str());
  const json& boot = document["boots"][0];
  ASSERT_EQ(boot["calls"].size(), size_t{kCalls});
  size_t starts = 0, ends = 0, echoes = 0;
  // Follows the calls as a two-state switch: a start is allowed only outside a call, an end only
  // inside one.
  bool inside = false;
  uint64_t last_t = 0;
  for (const auto& entry : boot["log"]) {
    const uint64_t t = entry["t_ns"].get<uint64_t>();
    EXPECT_GE(t, last_t);
    last_t = t;
    const std::string text = entry["text"];
    // The opening bracket marks the line that starts a call and the equals sign the one with its
    // result; the channel is the same for both.
    if (entry["channel"] == "call" && text.starts_with("SendwAck(")) {
      EXPECT_FALSE(inside) << "a call began inside another";
      inside = true;
      ++starts;
    } else if (entry["channel"] == "call" && text.starts_with("SendwAck =")) {
      EXPECT_TRUE(inside);
      inside = false;
      ++ends;
    } else if (entry["channel"] == "peer" && text.find("reply of 600 bytes") != std::string::npos) {
      EXPECT_TRUE(inside) << "the peer's reply came outside its call";
      ++echoes;
    }
  }
  // The three counts make sure the switch above was really driven. A log that had lost lines could
  // still look well nested but would fall short of 1000.
  EXPECT_EQ(starts, size_t{kCalls});
  EXPECT_EQ(ends, size_t{kCalls});
  EXPECT_EQ(echoes, size_t{kCalls});
}

// --- Sweeps ---------------------------------------------------------------------------

TEST(ZulesimSweep, EveryCombinationIsOneRowInOrder) {
  // The range includes both ends, so 3 states times 2 settings give 6 rows. With exceptions turned
  // off, output that is no JSON becomes a discarded value, and the array check below fails instead
  // of the test throwing.
  json rows = json::parse(Zulesim({"--sweep", "firmware.state=4..6", "--sweep", "setup.orvo_enable=0,1", "--json"}).out,
                          nullptr, false);
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 6u);
  // The last --sweep varies fastest, so each state appears twice in a row. The values are strings,
  // as they were written on the command line.
  const char* states[] = {"4", "4", "5", "5", "6", "6"};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].dump());
    EXPECT_EQ(rows[i]["values"]["firmware.state"], states[i]);
    EXPECT_EQ(rows[i]["values"]["setup.orvo_enable"], i % 2 == 0 ? "0" : "1");
    EXPECT_TRUE(rows[i]["error"].is_null());
    EXPECT_EQ(rows[i]["entry_status"], "EFI_SUCCESS");
  }
  // Only the enabled normal state publishes the protocol; its trace says so.
  EXPECT_EQ(rows[3]["protocol_installed"], true);
  EXPECT_EQ(rows[3]["classification"], "MORIX: ORVO Status is Normal");
  EXPECT_EQ(rows[3]["hidden_functions"], kHidden423);
  EXPECT_EQ(rows[2]["protocol_installed"], false);
  EXPECT_EQ(rows[2]["hidden_functions"], kAllHidden);
  // However many workers run them, the rows are the same.
  for (const char* jobs : {"1", "4"}) {
    EXPECT_EQ(json::parse(Zulesim({"--sweep", "firmware.state=4..6", "--sweep", "setup.orvo_enable=0,1", "--json",
                                   "--jobs", jobs})
                              .out,
                          nullptr, false),
              rows)
        << jobs;
  }

  Result table = Zulesim({"--sweep", "firmware.state=4..6", "--sweep", "setup.orvo_enable=0,1"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::istringstream lines(table.out);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 7u) << table.out;
  EXPECT_THAT(all[0], HasSubstr("firmware.state  setup.orvo_enable  entry status"));
  EXPECT_THAT(all[4], HasSubstr("MORIX: ORVO Status is Normal"));
}

TEST(ZulesimSweep, ABadSpecOrValueRunsNothing) {
  // No values, a range that runs backwards, an empty value, a range whose last value 16 is beyond
  // 15, and an unknown key. In the fourth, 14 and 15 are valid, yet nothing may be printed for
  // them.
  const std::vector<std::vector<std::string>> cases = {
      {"--sweep", "firmware.state"},        {"--sweep", "firmware.state=3..1"}, {"--sweep", "firmware.state=1,,2"},
      {"--sweep", "firmware.state=14..16"}, {"--sweep", "firmware.nope=1,2"},
  };
  for (const auto& args : cases) {
    Result result = Zulesim(args);
    EXPECT_EQ(result.status, 2) << args[1];
    EXPECT_EQ(result.out, "") << args[1];
    EXPECT_THAT(result.err, HasSubstr("--sweep")) << args[1];
  }
}

// --- Sharded sweeps ------------------------------------------------------------------

const std::vector<std::string> kShardedSweep = {
    "--sweep", "firmware.state=3..7", "--sweep", "setup.orvo_enable=0,1", "--set", "boots=2"};

// args is taken by value, so a shared constant such as kShardedSweep can be extended without being
// changed.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Each row's text in a set: rows name their combination, so the shards' rows
// together must be the whole sweep's, each once, whichever shard ran it.
TEST(ZulesimShards, TheShardsTogetherAreTheSweep) {
  const Result whole = Zulesim(With(kShardedSweep, {"--json"}));
  ASSERT_EQ(whole.status, 0) << whole.err;
  const json all = json::parse(whole.out);
  ASSERT_EQ(all.size(), 20u);  // 10 combinations of 2 boots
  // A multiset keeps duplicates, so a row delivered by two shards makes the result differ from the
  // whole sweep.
  std::multiset<std::string> want;
  for (const auto& row : all) want.insert(row.dump());

  // 11 is more than the 10 combinations, so one shard has no rows and must still succeed and write
  // a file that can be merged.
  for (unsigned n : {1u, 2u, 3u, 7u, 11u}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    std::multiset<std::string> got;
    std::vector<std::string> files;
    for (unsigned k = 0; k < n; ++k) {
      // Half the shards from the command line, half from the environment.
      const std::string file = TempPath("shard-" + std::to_string(k) + "-of-" + std::to_string(n) + ".json");
      const Result shard =
          k % 2 == 0
              ? Zulesim(With(kShardedSweep, {"--json", "--shard", std::to_string(k) + "/" + std::to_string(n)}), file)
              : Zulesim(With(kShardedSweep, {"--json"}), file,
                        {"ZULESIM_TOTAL_SHARDS=" + std::to_string(n), "ZULESIM_SHARD_INDEX=" + std::to_string(k)});
      ASSERT_EQ(shard.status, 0) << shard.err;
      for (const auto& row : json::parse(ReadFile(file))) {
        // Combination numbers start at 0 and are dealt out in turn: with three shards, combination
        // 7 belongs to shard 1. The two boots of a combination share its number and so stay
        // together.
        EXPECT_EQ(row["combination"].get<uint64_t>() % n, k) << row.dump();
        got.insert(row.dump());
      }
      files.push_back(file);
    }
    EXPECT_EQ(got, want);
    // Merged in any order, the shards give the sweep's own report.
    std::reverse(files.begin(), files.end());
    // The files are given in reverse, yet the text must equal the single run's output byte for
    // byte, so merging has to restore the order.
    EXPECT_EQ(Zulesim(With({"--merge"}, With(files, {"--json"}))).out, whole.out);
    const Result table = Zulesim(With({"--merge"}, files));
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out, Zulesim(kShardedSweep).out);
    // Removed at the end of each round; the names contain both numbers, so the rounds do not share
    // files.
    for (const auto& file : files) std::remove(file.c_str());
  }
}

// Every refusal is exit 2, one line, nothing on standard output.
TEST(ZulesimShards, BadShardsAndMergesAreRefused) {
  const std::string shard0 = TempPath("merge-shard0.json"), shard1 = TempPath("merge-shard1.json");
  const std::string other = TempPath("merge-other.json"), junk = TempPath("merge-junk.json");
  ASSERT_EQ(Zulesim(With(kShardedSweep, {"--json", "--shard", "0/2"}), shard0).status, 0);
  ASSERT_EQ(Zulesim(With(kShardedSweep, {"--json", "--shard", "1/2"}), shard1).status, 0);
  // Sweeps one key and not two, so its rows cannot be merged with those of shard0.
  ASSERT_EQ(Zulesim({"--sweep", "firmware.state=3..7", "--json", "--shard", "1/2"}, other).status, 0);
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before a merge reads it. The content is valid JSON whose row lacks what a sweep row
  // needs.
  std::ofstream(junk) << "[{\"values\": {}}]";
  // A range of 200,000 combinations whose first value is bad: too many for
  // one process, yet a shard of half is taken and loaded (and stops there).
  const std::vector<std::string> huge = {"--sweep", "firmware.state=16,1", "--sweep", "setup.bytes.100=0..99999"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  };
  const std::vector<Case> cases = {
      {With(kShardedSweep, {"--shard", "2/2"}), {}, "K must be below"},
      {With(kShardedSweep, {"--shard", "0/0"}), {}, "at least 1"},
      {With(kShardedSweep, {"--shard", "a/2"}), {}, "two whole numbers"},
      {With(kShardedSweep, {"--shard", "1/2x"}), {}, "two whole numbers"},
      {With(kShardedSweep, {"--shard", "-1/2"}), {}, "two whole numbers"},
      {With(kShardedSweep, {"--shard", "3"}), {}, "two whole numbers"},
      {{"--shard", "0/2"}, {}, "needs --sweep"},
      {{}, {"ZULESIM_TOTAL_SHARDS=2", "ZULESIM_SHARD_INDEX=0"}, "needs --sweep"},
      {kShardedSweep, {"ZULESIM_TOTAL_SHARDS=2"}, "without ZULESIM_SHARD_INDEX"},
      {kShardedSweep, {"ZULESIM_TOTAL_SHARDS=2", "ZULESIM_SHARD_INDEX=2"}, "K must be below"},
      {kShardedSweep, {"ZULESIM_TOTAL_SHARDS=", "ZULESIM_SHARD_INDEX=0"}, "two whole numbers"},
      {huge, {}, "more than 100000 combinations"},
      {With(huge, {"--shard", "1/3"}), {}, "combination firmware.state=16, setup.bytes.100=1: "},
      {{"--merge", shard0}, {}, "combination 1 of 10 is in none"},
      {{"--merge", shard0, shard1, shard1}, {}, "is in " + shard1 + " too"},
      {{"--merge", shard0, other}, {}, "keys differ"},
      {{"--merge", junk}, {}, "no sweep row"},
      {{"--merge", TempPath("merge-absent.json")}, {}, "cannot open"},
      {{"--merge", shard0, "--sweep", "firmware.state=1,2"}, {}, "takes nothing but --json (got --sweep)"},
      {{"--merge", shard0, "--quiet"}, {}, "takes nothing but --json (got --quiet)"},
  };
  for (const Case& c : cases) {
    // Joins arguments and environment into a label, as several cases have the same arguments and
    // differ only in the environment.
    std::string named;
    for (const auto& arg : c.args) named += arg + " ";
    for (const auto& setting : c.env) named += "[" + setting + "] ";
    const Result result = Zulesim(c.args, "", c.env);
    EXPECT_EQ(result.status, 2) << named;
    EXPECT_EQ(result.out, "") << named;
    EXPECT_THAT(result.err, HasSubstr(c.says)) << named;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << named << result.err;
  }
  for (const auto& file : {shard0, shard1, other, junk}) std::remove(file.c_str());
}

// The reference scenario shows every default: with every key uncommented it
// runs the very boot the default board does.
TEST(ZulesimScenarios, TheReferenceScenarioUncommentedIsTheDefaultBoot) {
  std::istringstream lines(ReadFile(Example("normal.toml")));
  // Matches a commented section heading or a commented "key = value" and drops a trailing remark:
  // "# state = 5  # note" becomes "state = 5". Lines of prose do not match and stay comments. The
  // value is matched lazily, so the remark is not swallowed with it.
  const std::regex commented(R"(^# ((\[[a-z_.]+\])|([a-z_0-9]+ = .*?))( +#.*)?$)");
  std::string uncommented, line;
  while (std::getline(lines, line)) {
    std::smatch m;
    uncommented += (std::regex_match(line, m, commented) ? m[1].str() : line) + "\n";
  }
  // Shows that the pattern did uncomment something. If nothing matched, the file would still run
  // and the comparison below would prove little.
  ASSERT_THAT(uncommented, HasSubstr("\nfailing_services = "));
  const std::string path = WriteScenario("reference.toml", uncommented);
  json reference = ZulesimJson({path});
  std::remove(path.c_str());
  json defaults = ZulesimJson({});
  ASSERT_EQ(reference["boots"].size(), 1u);
  // The whole boot is compared, log and times included, so a default that differs between the
  // reference file and the program shows up if it affects the report.
  EXPECT_EQ(reference["boots"], defaults["boots"]);
}

}  // namespace
