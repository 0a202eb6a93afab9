#include "CommandLine.h"

#include <CLI/CLI.hpp>

namespace zulesim {
namespace {

constexpr const char* kDescription =
    "Boots the driver on the simulated board and prints the boot log and a summary of\n"
    "each boot. Without a scenario the board is the default, healthy one.\n"
    "Exit status: 0 the scenario ran, whatever the driver did; 1 the report could\n"
    "not be written or an internal error; 2 a bad command line or scenario, nothing run.";

// The parser is built afresh for each use and bound to `line`; help and
// parsing then always agree on the options.
void Describe(CLI::App& app, CommandLine& line) {
  app.description(kDescription);
  app.set_help_flag();
  app.add_flag("-h,--help", line.help, "print this text");
  app.add_option("--set", line.sets,
                 "override a scenario key by its dotted name (firmware.state=3);\n"
                 "VALUE is a TOML value, a bare word is a string; later values win")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  app.add_flag("--json", line.json, "print one JSON document instead");
  app.add_flag("--accesses", line.accesses, "add the register access log of each boot");
  app.add_flag("-q,--quiet", line.quiet, "leave out the boot log, print only the summaries");
  app.add_flag("--list-faults", line.list_faults, "print the names firmware.faults accepts, with what each does");
  app.add_option("SCENARIO.toml", line.scenario, "the scenario file; none: the default board")->type_name("");
  // Whatever is left is reported in the program's own words.
  app.allow_extras();
}

constexpr const char* kUsage = "usage: zulesim [SCENARIO.toml] [--set KEY=VALUE]... [--json] [--accesses] [--quiet]\n";

// The usage line, then what the program does, then the options.
class Formatter : public CLI::Formatter {
 public:
  Formatter() { column_width(22); }
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string(kUsage) + "\n" + kDescription + "\n";
  }
  std::string make_description(const CLI::App*) const override { return ""; }
  std::string make_option_opts(const CLI::Option* option) const override {
    return option->get_type_size() == 0 ? "" : " " + option->get_type_name();
  }
};

void Configure(CLI::App& app) {
  app.formatter(std::make_shared<Formatter>());
  // Options may follow the scenario, and "--" ends them.
  app.positionals_at_end(false);
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  CLI::App app("", "zulesim");
  Configure(app);
  Describe(app, line);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    throw UsageError(error.what());
  }
  // The parser leaves the "--" that ends the options among the extras.
  bool options_ended = false;
  for (const std::string& extra : app.remaining()) {
    if (extra == "--" && !options_ended) {
      options_ended = true;
    } else if (!options_ended && extra.size() > 1 && extra[0] == '-') {
      throw UsageError("unknown option " + extra);
    } else {
      throw UsageError("one scenario file at most (got " + line.scenario + " and " + extra + ")");
    }
  }
  if (app.count("SCENARIO.toml") != 0 && line.scenario.empty()) throw UsageError("empty scenario file name");
  return line;
}

std::string UsageText() {
  CommandLine line;
  CLI::App app("", "zulesim");
  Configure(app);
  Describe(app, line);
  return app.help();
}

std::string UsageLine() { return std::string(kUsage) + "Run zulesim --help for the options.\n"; }

}  // namespace zulesim
