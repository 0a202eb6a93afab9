// zulesim: boots the driver on the simulated board as a scenario describes
// and prints what happened.
//
//   zulesim [SCENARIO.toml] [--set KEY=VALUE]... [--json] [--accesses] [--quiet]
//
// Exit status 0 when the scenario ran, whatever the driver did; 2 for a bad
// command line or scenario, with nothing run.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "CommandLine.h"
#include "Peer/PeerConfig.h"
#include "Report.h"
#include "Scenario.h"
#include "Simulation.h"

namespace {

constexpr int kExitBadInput = 2;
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
  } catch (const zulesim::UsageError& error) {
    std::cerr << "zulesim: " << error.what() << "\n" << zulesim::UsageLine();
    return kExitBadInput;
  } catch (const zulesim::ScenarioError& error) {
    std::cerr << "zulesim: " << error.what() << "\n";
    return kExitBadInput;
  }

  try {
    zulesim::RunOptions run_options;
    run_options.record_accesses = line.accesses || line.access_block;
    run_options.access_filter.devices.insert(line.access_devices.begin(), line.access_devices.end());
    run_options.access_filter.from = line.from_ns;
    run_options.access_filter.to = line.to_ns;
    run_options.access_log_capacity = line.access_limit;
    zulesim::RunReport run = zulesim::RunScenario(scenario, run_options);
    zulesim::ReportOptions report_options{line.quiet, line.accesses, line.access_block, line.state};
    if (line.json) {
      std::cout << zulesim::ToJson(run, report_options).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                << '\n';
    } else {
      zulesim::PrintText(std::cout, run, report_options);
    }
    std::cout.flush();
  } catch (const std::exception& error) {
    std::cerr << "zulesim: internal error: " << error.what() << "\n";
    return kExitInternal;
  }
  return 0;
}
