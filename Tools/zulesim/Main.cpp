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
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "Expect.h"
#include "Peer/PeerConfig.h"
#include "Report.h"
#include "Scenario.h"
#include "Simulation.h"
#include "Vcd.h"

namespace {

constexpr int kExitBadInput = 2;
constexpr int kExitExpectationsFailed = 3;
constexpr int kExitInternal = 1;

}  // namespace

int main(int argc, char** argv) {
  zulesim::CommandLine line;
  zulesim::Scenario scenario;
  try {
    line = zulesim::ParseCommandLine(argc, argv);
    if (line.help) {
      std::cout << zulesim::UsageText();
      return 0;
    }
    if (line.list_faults) {
      for (const auto& fault : sim::PeerFaults()) std::cout << fault.name << "\t" << fault.description << "\n";
      return 0;
    }
    scenario = zulesim::LoadScenario(line.scenario, line.sets);
    if (line.exact) {
      for (auto& boot : scenario.boots) boot.cost.fast_forward = false;
    }
  } catch (const zulesim::UsageError& error) {
    std::cerr << "zulesim: " << error.what() << "\n" << zulesim::UsageLine();
    return kExitBadInput;
  } catch (const zulesim::ScenarioError& error) {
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
  try {
    zulesim::RunOptions run_options;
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
    zulesim::ReportWriter writer(std::cout, {line.quiet, line.accesses, line.access_block, line.state},
                                 line.json ? zulesim::ReportWriter::Format::kJson : zulesim::ReportWriter::Format::kText);
    writer.Begin(scenario.source, scenario.boots.size());
    zulesim::RunScenario(scenario, run_options, [&](const zulesim::BootReport& boot) {
      writer.Boot(boot);
      if (check) {
        for (auto& failure : zulesim::CheckExpectations(scenario.expectations[boot.index - 1], boot,
                                                        scenario.boots.size())) {
          failures.push_back(std::move(failure));
        }
      }
    });
    writer.End();
    if (vcd) vcd->Finish();
  } catch (const zulesim::ReportWriteError& error) {
    std::cerr << "zulesim: cannot write the report: " << error.what() << "\n";
    return kExitInternal;
  } catch (const std::exception& error) {
    std::cerr << "zulesim: internal error: " << error.what() << "\n";
    return kExitInternal;
  }
  // After the report, so that the lines come last on a terminal.
  for (const auto& failure : failures) std::cerr << failure << '\n';
  return failures.empty() ? 0 : kExitExpectationsFailed;
}
