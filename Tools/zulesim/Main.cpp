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
#include <string_view>
#include <vector>

#include "Peer/PeerConfig.h"
#include "Report.h"
#include "Scenario.h"
#include "Simulation.h"

namespace {

constexpr int kExitBadInput = 2;
constexpr int kExitInternal = 1;

constexpr const char* kUsage =
    "usage: zulesim [SCENARIO.toml] [--set KEY=VALUE]... [--json] [--accesses] [--quiet]\n"
    "\n"
    "Boots the driver on the simulated board and prints the boot log and a summary of\n"
    "each boot. Without a scenario the board is the default, healthy one.\n"
    "\n"
    "  --set KEY=VALUE  override a scenario key by its dotted name (firmware.state=3);\n"
    "                   VALUE is a TOML value, a bare word is a string; later values win\n"
    "  --json           print one JSON document instead\n"
    "  --accesses       add the register access log of each boot\n"
    "  --quiet          leave out the boot log, print only the summaries\n"
    "  --list-faults    print the names firmware.faults accepts, with what each does\n"
    "  --help           print this text\n";

struct CommandLine {
  std::string scenario;
  std::vector<std::string> sets;
  bool json = false;
  bool accesses = false;
  bool quiet = false;
  bool help = false;
  bool list_faults = false;
};

class UsageError : public std::exception {
 public:
  explicit UsageError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

CommandLine Parse(int argc, char** argv) {
  CommandLine line;
  bool positional_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!positional_only && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        positional_only = true;
      } else if (arg == "--json") {
        line.json = true;
      } else if (arg == "--accesses") {
        line.accesses = true;
      } else if (arg == "--quiet" || arg == "-q") {
        line.quiet = true;
      } else if (arg == "--help" || arg == "-h") {
        line.help = true;
      } else if (arg == "--list-faults") {
        line.list_faults = true;
      } else if (arg == "--set") {
        if (i + 1 >= argc) throw UsageError("--set needs KEY=VALUE");
        line.sets.emplace_back(argv[++i]);
      } else if (arg.starts_with("--set=")) {
        line.sets.emplace_back(arg.substr(6));
      } else {
        throw UsageError("unknown option " + std::string(arg));
      }
    } else if (line.scenario.empty()) {
      line.scenario = arg;
      if (line.scenario.empty()) throw UsageError("empty scenario file name");
    } else {
      throw UsageError("one scenario file at most (got " + line.scenario + " and " + std::string(arg) + ")");
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  zulesim::Scenario scenario;
  try {
    line = Parse(argc, argv);
    if (line.help) {
      std::cout << kUsage;
      return 0;
    }
    if (line.list_faults) {
      for (const auto& fault : sim::PeerFaults()) std::cout << fault.name << "\t" << fault.description << "\n";
      return 0;
    }
    scenario = zulesim::LoadScenario(line.scenario, line.sets);
  } catch (const UsageError& error) {
    std::cerr << "zulesim: " << error.what() << "\n" << kUsage;
    return kExitBadInput;
  } catch (const zulesim::ScenarioError& error) {
    std::cerr << "zulesim: " << error.what() << "\n";
    return kExitBadInput;
  }

  try {
    zulesim::RunOptions run_options;
    run_options.record_accesses = line.accesses;
    zulesim::RunReport run = zulesim::RunScenario(scenario, run_options);
    zulesim::ReportOptions report_options{line.quiet, line.accesses};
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
