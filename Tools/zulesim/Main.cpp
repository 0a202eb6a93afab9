// SPDX-License-Identifier: BSD-2-Clause-Patent
// zulesim: boots the driver on the simulated board as a scenario describes
// and prints what happened.
//
//   zulesim [SCENARIO.toml] [--set KEY=VALUE]... [--json] [--accesses] [--quiet]
//
// Exit status 0 when the scenario ran and showed what its expect tables
// want, whatever the driver did; 1 when the report could not be written (or
// an internal error); 2 for a bad command line or scenario, with nothing run;
// 3 when an expectation failed (each one on standard error).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "Applications.h"
#include "CommandLine.h"
#include "Cpu/EmulatedDriver.h"
#include "Cpu/PeImage.h"
#include "Expect.h"
#include "Peer/PeerConfig.h"
#include "Report.h"
#include "Scenario.h"
#include "Simulation.h"
#include "Sweep.h"
#include "Vcd.h"

namespace {

constexpr int kExitBadInput = 2;
constexpr int kExitExpectationsFailed = 3;
constexpr int kExitInternal = 1;

// Runs what writes the report; a report that cannot be written, or a fault of
// the simulator itself, is exit 1 with one line on standard error.
template <class Run>
int ExitOfRun(Run&& run) {
  try {
    return run();
  } catch (const zulesim::ReportWriteError& error) {
    std::cerr << "zulesim: cannot write the report: " << error.what() << "\n";
    return kExitInternal;
  } catch (const std::exception& error) {
    std::cerr << "zulesim: internal error: " << error.what() << "\n";
    return kExitInternal;
  }
}

// Rows are failures (exit 1) before missed expectations (exit 3).
int SweepExit(bool failed, bool unmet) { return failed ? kExitInternal : unmet ? kExitExpectationsFailed : 0; }

// What went to standard output reached it; the report, the sweep's rows, help
// and the fault list all fail the same way when it did not.
void CheckWritten() {
  std::cout.flush();
  if (!std::cout) throw zulesim::ReportWriteError(errno != 0 ? std::strerror(errno) : "write failed");
}

int Written(const std::string& text) {
  std::cout << text;
  CheckWritten();
  return 0;
}

// --sweep: every combination of this process's shard loaded first (a bad
// value stops everything before anything runs), then run in parallel, each
// row written as soon as the rows before it are.
int RunSweep(const zulesim::CommandLine& line, const zulesim::Shard& shard, const sim::PeImage* image) {
  std::optional<zulesim::SweepPlan> plan;
  std::optional<zulesim::ScenarioSource> source;
  bool boots = false;
  auto load = [&](uint64_t combination) {
    const std::vector<std::string> assignments = plan->Assignments(combination);
    std::vector<std::string> sets = line.sets;
    sets.insert(sets.end(), assignments.begin(), assignments.end());
    zulesim::Scenario scenario;
    try {
      scenario = source->Load(sets);
    } catch (const zulesim::ScenarioError& error) {
      std::string named;
      for (const auto& assignment : assignments) named += (named.empty() ? "" : ", ") + assignment;
      throw zulesim::ScenarioError("--sweep combination " + named + ": " + error.what());
    }
    if (line.exact) {
      for (auto& boot : scenario.boots) boot.cost.fast_forward = false;
    }
    return scenario;
  };
  try {
    std::vector<zulesim::SweepAxis> axes;
    for (const auto& sweep : line.sweeps) axes.push_back(zulesim::ParseSweep(sweep));
    plan.emplace(std::move(axes), shard);
    source.emplace(line.scenario);
    // Loaded to be checked, not kept: a worker loads its combination again.
    for (uint64_t i = 0; i < plan->size(); ++i) boots |= load(plan->Combination(i)).boots.size() > 1;
  } catch (const zulesim::ScenarioError& error) {
    std::cerr << "zulesim: " << error.what() << "\n";
    return kExitBadInput;
  }
  return ExitOfRun([&] {
    zulesim::SweepOptions options;
    options.check_expectations = !line.no_expect;
    options.workers = line.jobs;
    options.image = image;
    options.image_path = line.image;
    std::vector<std::string> keys;
    for (const auto& axis : plan->axes()) keys.push_back(axis.key);
    zulesim::SweepTable table(std::cout, keys, zulesim::SweepTable::AxisWidths(plan->axes()), boots);
    zulesim::SweepJsonWriter json(std::cout, keys);
    if (!line.json) {
      table.Header();
      CheckWritten();
    }
    bool failed = false, unmet = false;
    zulesim::RunSweep(*plan, load, options, [&](const zulesim::SweepRow& row) {
      if (line.json) {
        json.Row(row);
      } else {
        table.Row(row);
      }
      CheckWritten();
      failed |= row.error.has_value();
      unmet |= row.failed_expectations != 0;
    });
    if (line.json) json.End();
    CheckWritten();
    return SweepExit(failed, unmet);
  });
}

// --merge: the shards' JSON outputs, checked whole, then one report.
int RunMerge(const zulesim::CommandLine& line) {
  std::ostringstream report;
  int status;
  try {
    // Checked and written to memory first: a bad file leaves nothing
    // half-written on standard output.
    status = zulesim::MergeSweeps(line.merge, line.json, report);
  } catch (const zulesim::ScenarioError& error) {
    std::cerr << "zulesim: --merge: " << error.what() << "\n";
    return kExitBadInput;
  }
  return ExitOfRun([&] {
    std::cout << report.str();
    CheckWritten();
    return status;
  });
}

}  // namespace

int main(int argc, char** argv) {
  zulesim::CommandLine line;
  zulesim::Scenario scenario;
  std::optional<sim::PeImage> image;
  std::vector<sim::PeImage> apps;
  try {
    line = zulesim::ParseCommandLine(argc, argv);
    if (line.help) return ExitOfRun([] { return Written(zulesim::UsageText()); });
    if (line.list_faults) {
      std::string faults;
      for (const auto& fault : sim::PeerFaults()) {
        faults += std::string(fault.name) + "\t" + std::string(fault.description) + "\n";
      }
      return ExitOfRun([&] { return Written(faults); });
    }
    // Sharding belongs to sweeps; the command line wins over the
    // environment, as a batch system sets the latter for every job.
    std::optional<zulesim::Shard> shard;
    try {
      if (!line.shard.empty()) {
        shard = zulesim::ParseShard(line.shard, "--shard " + line.shard);
      } else {
        shard = zulesim::ShardFromEnvironment();
      }
      if (shard && line.sweeps.empty()) {
        throw zulesim::ScenarioError(
            std::string(line.shard.empty() ? "ZULESIM_TOTAL_SHARDS and ZULESIM_SHARD_INDEX" : "--shard") +
            ": sharding needs --sweep");
      }
    } catch (const zulesim::ScenarioError& error) {
      std::cerr << "zulesim: " << error.what() << "\n";
      return kExitBadInput;
    }
    if (!line.merge.empty()) return RunMerge(line);
    if (!line.image.empty()) image.emplace(sim::PeImage::Read(line.image));
    if (!line.sweeps.empty()) return RunSweep(line, shard.value_or(zulesim::Shard{}), image ? &*image : nullptr);
    scenario = zulesim::LoadScenario(line.scenario, line.sets);
    if (line.exact) {
      for (auto& boot : scenario.boots) boot.cost.fast_forward = false;
    }
  } catch (const zulesim::UsageError& error) {
    std::cerr << "zulesim: " << zulesim::EscapeText(error.what()) << "\n"
              << (error.show_usage() ? zulesim::UsageLine() : "");
    return kExitBadInput;
  } catch (const zulesim::ScenarioError& error) {
    std::cerr << "zulesim: " << error.what() << "\n";
    return kExitBadInput;
  } catch (const sim::ImageError& error) {
    std::cerr << "zulesim: " << line.image << ": " << error.what() << "\n";
    return kExitBadInput;
  }
  try {
    apps = zulesim::LoadApplications(line.apps);
  } catch (const sim::ImageError& error) {
    std::cerr << "zulesim: " << error.what() << "\n";
    return kExitBadInput;
  }

  // The waveform file is made before anything runs, so that a path that
  // cannot be written is a bad command line.
  std::optional<zulesim::VcdWriter> vcd;
  if (!line.vcd.empty()) {
    try {
      vcd.emplace(line.vcd);
    } catch (const zulesim::ReportWriteError& error) {
      std::cerr << "zulesim: --vcd: " << error.what() << "\n";
      return kExitBadInput;
    }
  }

  std::vector<std::string> failures;
  const int status = ExitOfRun([&] {
    std::optional<sim::EmulatedDriver> emulated;
    if (image) emulated.emplace(*image, line.image);
    zulesim::RunOptions run_options;
    if (emulated) run_options.driver = &*emulated;
    std::vector<zulesim::AppRun> app_runs = zulesim::NotRun(line.apps);
    if (emulated && !line.apps.empty()) {
      run_options.after_last_boot = [&](sim::Machine& machine) {
        app_runs = zulesim::RunApplications(machine, *emulated, line.apps, apps);
      };
    }
    run_options.record_accesses = line.accesses || line.access_block;
    run_options.access_filter.devices.insert(line.access_devices.begin(), line.access_devices.end());
    run_options.access_filter.from = line.from_ns;
    run_options.access_filter.to = line.to_ns;
    run_options.access_log_capacity = line.access_limit;
    run_options.state = line.state;
    if (vcd) run_options.observer = &*vcd;
    const bool check = !line.no_expect;
    // The waveform's markers and the line expectations read the log.
    run_options.keep_log = !line.quiet || vcd || (check && zulesim::NeedsLog(scenario));
    zulesim::ReportWriter writer(
        std::cout,
        {.quiet = line.quiet, .accesses = line.accesses, .access_block = line.access_block, .state = line.state},
        line.json ? zulesim::ReportWriter::Format::kJson : zulesim::ReportWriter::Format::kText);
    const sim::DriverFacts host{.build = "host"};
    writer.Begin(scenario.source, scenario.boots.size(), emulated ? emulated->Facts() : host);
    zulesim::RunScenario(scenario, run_options, [&](const zulesim::BootReport& boot) {
      writer.Boot(boot);
      if (check) {
        for (auto& failure :
             zulesim::CheckExpectations(scenario.expectations[boot.index - 1], boot, scenario.boots.size())) {
          failures.push_back(std::move(failure));
        }
      }
    });
    if (!line.apps.empty()) writer.Apps(zulesim::AppsJson(app_runs));
    writer.End(emulated ? emulated->Facts() : host);
    if (vcd) vcd->Finish();
    return 0;
  });
  if (status != 0) return status;
  // After the report, so that the lines come last on a terminal.
  for (const auto& failure : failures) std::cerr << failure << '\n';
  return failures.empty() ? 0 : kExitExpectationsFailed;
}
