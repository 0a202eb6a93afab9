// SPDX-License-Identifier: BSD-2-Clause-Patent
// Runs a scenario: one simulated boot of the driver per scenario boot, the
// protocol calls after each boot that installed the protocol, and a record
// of what each boot left behind for the reports.
//
// Every boot gets a machine of its own, built from that boot's settings, so
// that per-boot overrides of the board and the firmware take effect at its
// power-on; the variable store carries over from one machine to the next, as
// non-volatile storage does across a reset. Virtual time starts at 0 for
// every boot.
#ifndef ZULESIM_SIMULATION_H_
#define ZULESIM_SIMULATION_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Board/AccessTimeline.h"
#include "Board/Board.h"
#include "Clock.h"
#include "Driver.h"
#include "KitTypes.h"
#include "Machine.h"
#include "Peer/FirmwarePeer.h"
#include "Scenario.h"
#include "Uefi/UefiServices.h"

namespace zulesim {

class BootObserver;

struct RunOptions {
  bool record_accesses = false;
  // Which accesses the log keeps: devices and time window of each boot.
  sim::TimelineFilter access_filter;
  // The access log keeps the latest this many entries of each boot, counted
  // after filtering and folding.
  size_t access_log_capacity = size_t{1} << 16;
  // Sees every access of every boot (a waveform writer), or null.
  BootObserver* observer = nullptr;
  // Each record of the platform (service calls, status codes, debug prints,
  // log) keeps this many entries of a boot, its first and latest halves.
  // Repeated log lines take one entry, so a boot rarely fills it.
  size_t record_capacity = size_t{1} << 13;
  // false: the boot log is not put together (a quiet report needs none).
  bool keep_log = true;
  // Record every model's registers at the end of each boot.
  bool state = false;
  // The driver to boot; null: the host build linked into zulesim.
  sim::Driver* driver = nullptr;
  // Runs on the machine after the last boot's protocol calls, before its
  // report is put together (the applications of --app), when that boot
  // still runs.
  std::function<void(sim::Machine&)> after_last_boot;
};

// One entry of a boot's log, from the driver (through the UEFI services),
// from a firmware peer, or from zulesim's own protocol calls.
struct LogLine {
  sim::Nanoseconds t = 0;
  std::string channel;  // trace, debug, status, assert, reset, call, violation, peer
  std::optional<uint64_t> level;
  std::string text;
  // The platform kept only the first and the latest entries of a long boot;
  // the ones in between were dropped before this one.
  bool gap_before = false;
  // Further times the same line came right after it, the last at last_t.
  uint64_t repeats = 0;
  sim::Nanoseconds last_t = 0;
};

struct CallRecord {
  CallSettings request;
  bool ran = false;  // false: an earlier call ended the boot
  EFI_STATUS status = 0;
  std::optional<uint32_t> length;  // returned length of an in/out length
  std::optional<uint32_t> value;   // GetOrvoStatus, GetOrvoMode
  std::vector<uint8_t> data;       // what came back, on success
  // Bytes the driver changed past the buffer it was given.
  size_t overrun = 0;
  sim::Nanoseconds start = 0;
  sim::Nanoseconds end = 0;
};

struct VariableImage {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

struct BootReport {
  int index = 0;
  std::optional<EFI_STATUS> entry_status;
  bool protocol_installed = false;
  bool event_created = false;
  std::optional<sim::ResetRecord> reset;
  std::optional<sim::HaltRecord> halt;
  std::optional<std::string> violation;            // a forbidden call that ended the boot
  std::optional<EFI_STATUS> setup_write_status;    // the driver's last SetVariable of Setup
  std::optional<VariableImage> setup;              // after the boot
  std::optional<VariableImage> eop;                // EOPStatus after the boot
  std::vector<unsigned> hidden_functions;          // device-22 functions hidden at the end
  std::array<std::optional<uint64_t>, 3> windows;  // ZULE-1, ZULE-2, ZULE-3 decode bases
  std::vector<LogLine> log;
  std::vector<sim::StatusCodeReport> status_codes;  // those without text
  std::vector<CallRecord> calls;
  sim::AccessCounts counts;
  sim::ChipsetSeries series = sim::ChipsetSeries::kSeries1;  // to decode the accesses
  std::vector<sim::TimelineEntry> accesses;                  // filtered and folded, oldest first
  uint64_t matched_accesses = 0;                             // that passed the filter
  uint64_t dropped_accesses = 0;                             // in entries not kept
  std::vector<sim::Access> state;                            // the registers at the end, when asked for
  std::vector<std::string> protocol_errors;                  // "zule1: ..."
  uint64_t flow_control_messages = 0;
  std::vector<std::string> guest_errors;
  std::vector<std::string> violations;  // every platform rule broken, fatal or not
  sim::Nanoseconds entry_time = 0;      // when the entry returned or the boot ended
  sim::Nanoseconds virtual_time = 0;    // after the calls too
};

struct RunReport {
  std::string source;
  sim::DriverFacts driver{.build = "host"};
  std::vector<BootReport> boots;
};

// Watches each boot as it runs, for output that needs the live models.
class BootObserver : public sim::AccessObserver {
 public:
  // Before the entry point runs; `peers` are the firmware sides of ZULE-1,
  // ZULE-2 and ZULE-3.
  virtual void BeginBoot(int index, sim::Board& board, const std::array<sim::FirmwarePeer*, 3>& peers) = 0;
  // When the boot's report is complete and before its machine is gone.
  virtual void EndBoot(const BootReport& report) = 0;
};

// Runs every boot and hands each one's report to `each_boot` as soon as the
// boot ends; nothing of a boot is kept after that.
void RunScenario(const Scenario& scenario, const RunOptions& options,
                 const std::function<void(const BootReport&)>& each_boot);
// All boots' reports at once, for a short run.
RunReport RunScenario(const Scenario& scenario, const RunOptions& options);

// Device-22 function of ZULE-1, -2, -3 (index 0, 1, 2).
constexpr std::array<unsigned, 3> kZuleFunctions = {0, 1, 4};

}  // namespace zulesim

#endif
