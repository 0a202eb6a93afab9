// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <tuple>

#include "Board/AccessDecode.h"

namespace zulesim {
namespace {

// Turns the arguments into a checked CommandLine in stages. The parser first stores flags and raw
// text through the bindings Describe makes; ParseCommandLine then converts times and counts, pairs
// each application with its arguments, and last refuses options that do not act in the chosen
// mode. The later stages ask the parser how often an option was given, since a stored value alone
// can't tell an absent option from an empty one. A bad line ends in a UsageError, and the help
// text is made from the same option table.
constexpr const char* kDescription =
    "Boots the driver on the simulated board and prints the boot log and a summary of\n"
    "each boot. Without a scenario the board is the default, healthy one.\n"
    "Exit status: 0 the scenario ran and showed what its [expect] tables want; 1 the\n"
    "report could not be written or an internal error; 2 a bad command line or scenario,\n"
    "nothing run; 3 an expectation failed (each one on standard error as\n"
    "scenario:line: expect.key: want X, got Y).";

// Every option, bound to `line`.
void Describe(CLI::App& app, CommandLine& line) {
  app.description(kDescription);
  // Removes the parser's built-in help flag, which would end parsing with an exception; the flag
  // below only sets line.help.
  app.set_help_flag();
  app.add_flag("-h,--help", line.help, "print this text");
  // One value per --set: without allow_extra_args(false), "--set a=1 board.toml" would take the
  // scenario file as a second setting.
  app.add_option("--set", line.sets,
                 "override a scenario key by its dotted name (firmware.state=3);\n"
                 "VALUE is a TOML value, a bare word is a string; later values win")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  app.add_flag("--json", line.json, "print one JSON document instead");
  std::string devices;
  size_t line_start = 0;
  for (std::string_view tag : sim::AccessTags()) {
    // Breaks the list before a tag that would take the line past 60 characters, not counting the
    // space between: after 55 characters a 5-letter tag still fits, a 6-letter one starts a new
    // line.
    if (devices.size() - line_start + tag.size() > 60) {
      devices += '\n';
      line_start = devices.size();
    } else if (!devices.empty()) {
      devices += ' ';
    }
    devices += tag;
  }
  // The braces give the value a bare flag stores: --accesses stores "all", while
  // --accesses=zule1,hpet stores "zule1,hpet".
  app.add_flag("--accesses{all}", line.access_spec,
               "put the register accesses into each boot's log, decoded;\n"
               "=zule1,hpet keeps only those devices, of:\n" +
                   devices)
      ->type_name("[=DEVICES]");
  app.add_flag("--access-block", line.access_block, "print the accesses in a block of their own after the log");
  app.add_option("--from", line.from_text, "keep only accesses at or after this time of each boot (1.5ms, 300us, 2s)")
      ->type_name("TIME");
  app.add_option("--to", line.to_text, "... at or before this time")->type_name("TIME");
  // Bound as text, like the times and --jobs, so that a bad number is refused later with a message
  // that names the range.
  app.add_option("--access-limit", line.access_limit_text,
                 "keep the latest N access entries of each boot, counted after\nfiltering and folding (1 to " +
                     std::to_string(kMaxAccessLimit) + ", default 65536)")
      ->type_name("N");
  app.add_option("--vcd", line.vcd, "write a value-change dump of the interface to FILE")->type_name("FILE");
  app.add_flag("--state", line.state, "print every model's registers at the end of each boot");
  app.add_flag("--no-expect", line.no_expect, "run without checking the scenario's expect tables");
  app.add_flag("--exact", line.exact,
               "no fast-forward: every poll of a wait costs its time (as cost.fast_forward = false)");
  app.add_option("--sweep", line.sweeps,
                 "run every combination of the values as a scenario of its own, in parallel,\n"
                 "and print one row per combination (V1..V2 is a range of integers)")
      ->type_name("KEY=V1,V2,...")
      ->allow_extra_args(false);
  app.add_option("--jobs", line.jobs_text,
                 "run a sweep in N worker processes (1 to " + std::to_string(kMaxJobs) +
                     "; default: one per processor\nthis process may use)")
      ->type_name("N");
  app.add_option("--shard", line.shard,
                 "run the K-th of N parts of the sweep (K from 0); also from\n"
                 "ZULESIM_SHARD_INDEX and ZULESIM_TOTAL_SHARDS")
      ->type_name("K/N");
  // Unlike --set and --sweep, this one may take several values after a single --merge.
  app.add_option("--merge", line.merge, "join the --json outputs of a sweep's shards into one report")
      ->type_name("FILE...");
  app.add_option("--image", line.image, "run FILE, a ZuleDxe.efi, in an emulated processor instead of the host build")
      ->type_name("FILE");
  // Paths and argument strings go into two separate lists; which belongs to which is worked out in
  // ReadApps from the order on the command line.
  app.add_option("--app", line.app_paths,
                 "after the last boot, run FILE, a UEFI application (ZuleTool.efi), in the same\n"
                 "emulated machine (needs --image); may repeat, the applications run in order")
      ->type_name("FILE")
      ->allow_extra_args(false);
  app.add_option("--app-args", line.app_args, "the command line of the --app before it (\"status\")")
      ->type_name("WORDS")
      ->allow_extra_args(false);
  app.add_flag("-q,--quiet", line.quiet, "leave out the boot log, print only the summaries");
  app.add_flag("--list-faults", line.list_faults, "print the names firmware.faults accepts, with what each does");
  app.add_option("SCENARIO.toml", line.scenario, "the scenario file; none: the default board")->type_name("");
  // Whatever is left is reported in the program's own words.
  app.allow_extras();
}

// One line per mode with the options that act in it; the CLI tests check
// that every option the parser knows appears here.
constexpr const char* kUsage =
    "usage: zulesim [SCENARIO.toml] [--set KEY=VALUE]... [--json] [--quiet]\n"
    "               [--no-expect] [--exact] [--accesses[=DEVICES]] [--access-block]\n"
    "               [--from TIME] [--to TIME] [--access-limit N] [--vcd FILE]\n"
    "               [--state] [--image FILE [--app FILE [--app-args WORDS]]...]\n"
    "       zulesim [SCENARIO.toml] --sweep KEY=V1,V2,... [--sweep ...]...\n"
    "               [--set KEY=VALUE]... [--json] [--quiet] [--no-expect] [--exact]\n"
    "               [--image FILE] [--jobs N] [--shard K/N]\n"
    "       zulesim --merge FILE... [--json]\n"
    "       zulesim --list-faults\n"
    "       zulesim --help\n";

// The usage line, then what the program does, then the options.
class Formatter : public CLI::Formatter {
 public:
  Formatter() { column_width(22); }
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string(kUsage) + "\n" + kDescription + "\n";
  }
  std::string make_description(const CLI::App*) const override { return ""; }
  // A flag with a default value ("--accesses{all}") shows its plain name.
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(option, positional);
    // In "--accesses{all}" the brace is at index 10 and its partner at 14, so 14 - 10 + 1 = 5
    // characters go.
    if (auto brace = name.find('{'); brace != std::string::npos) name.erase(brace, name.find('}') - brace + 1);
    return name;
  }
  std::string make_option_opts(const CLI::Option* option) const override {
    // Shows the type name alone, and nothing for an option whose type size is 0.
    return option->get_type_size() == 0 ? "" : " " + option->get_type_name();
  }
};

// The parser, built afresh for each use and bound to `line`; help and
// parsing then always agree on the options.
void Build(CLI::App& app, CommandLine& line) {
  app.formatter(std::make_shared<Formatter>());
  // Options may follow the scenario, and "--" ends them.
  app.positionals_at_end(false);
  Describe(app, line);
}

// The filter options, checked and converted.
void ReadAccessOptions(const CLI::App& app, CommandLine& line) {
  line.accesses = app.count("--accesses") != 0;
  // For "all" the device list stays empty; any other value must consist of known tags.
  if (line.accesses && line.access_spec != "all") {
    std::string name;
    std::istringstream names(line.access_spec);
    while (std::getline(names, name, ',')) {
      const auto& known = sim::AccessTags();
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        std::string list;
        for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
        throw UsageError("--accesses: unknown device \"" + name + "\" (one of " + list + ")");
      }
      line.access_devices.push_back(name);
    }
  }
  for (auto [text, value, option] :
       {std::tuple{&line.from_text, &line.from_ns, "--from"}, std::tuple{&line.to_text, &line.to_ns, "--to"}}) {
    // A time that was not given keeps the value the structure starts with.
    if (app.count(option) == 0) continue;
    std::optional<uint64_t> ns = ParseDuration(*text);
    if (!ns)
      throw UsageError(std::string(option) + ": expected a time such as 1.5ms, 300us or 2s, got \"" + *text + "\"");
    *value = *ns;
  }
  // Equal times pass: both ends are inclusive, so they select a single instant.
  if (line.from_ns > line.to_ns) throw UsageError("--from " + line.from_text + " lies after --to " + line.to_text);
}

// A whole number from 1 to `max`; the message names the range.
size_t ReadCount(const std::string& text, size_t max, const char* option) {
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end of the number must be the end of the text, so "12x" is refused, as are "0", a sign, a
  // leading space and a number too large for size_t.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > max) {
    throw UsageError(std::string(option) + ": expected a whole number from 1 to " + std::to_string(max) + ", got \"" +
                     text + "\"");
  }
  return value;
}

// What the accesses of one boot are shown with, and how that boot is shown:
// a sweep prints one row per boot, so none of them has anything to act on
// there. A combination worth a closer look runs on its own with --set.
constexpr const char* kSingleRunOptions[] = {"--accesses",     "--access-block", "--from", "--to",
                                             "--access-limit", "--vcd",          "--state"};

UsageError Conflict(const std::string& what) { return UsageError(what, false); }

// A mode that takes only the options named: the first other one given, as
// a message names it, or "" when there is none.
std::string Other(const CLI::App& app, const CommandLine& line, std::initializer_list<std::string_view> taken) {
  // Goes through the options in the order Describe adds them, not as typed: for "--merge a.json
  // --quiet --set k=1" the message names --set.
  for (const CLI::Option* option : app.get_options()) {
    const std::string name = option->get_name();
    if (option->count() == 0 || std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    // The positional's own name is only a placeholder, so the message gives the file the user
    // typed.
    return option->get_positional() ? "the scenario " + line.scenario : name;
  }
  return "";
}

// Every option either acts in the mode asked for or is refused here.
void CheckCombinations(const CLI::App& app, const CommandLine& line) {
  if (line.list_faults) {
    // The mode's own option was given too, so it has to be in its list of accepted ones.
    if (std::string other = Other(app, line, {"--list-faults"}); !other.empty()) {
      throw Conflict("--list-faults takes nothing else (got " + other + ")");
    }
  }
  if (!line.merge.empty()) {
    if (std::string other = Other(app, line, {"--merge", "--json"}); !other.empty()) {
      throw Conflict("--merge joins finished sweeps and takes nothing but --json (got " + other + ")");
    }
  }
  if (!line.sweeps.empty()) {
    for (const char* name : kSingleRunOptions) {
      if (app.count(name) != 0) {
        throw Conflict(std::string(name) +
                       " does not combine with --sweep, which prints one row per boot (run one combination with "
                       "--set to see it in full)");
      }
    }
  } else if (app.count("--jobs") != 0) {
    throw Conflict("--jobs applies to --sweep only");
  }
  // Either option is enough to give the time range and the limit something to act on.
  if (!line.accesses && !line.access_block) {
    for (const char* name : {"--from", "--to", "--access-limit"}) {
      if (app.count(name) != 0) throw Conflict(std::string(name) + " needs --accesses or --access-block");
    }
  }
}

// Each --app-args goes with the --app before it, as the user wrote them.
void ReadApps(const CLI::App& app, CommandLine& line) {
  // The parser keeps each option's values in a list of their own, and parse_order has one entry
  // per use, so these two indexes walk both lists in step with it. For "--app a --app-args x --app
  // b", a gets "x" and b keeps an empty command line.
  size_t paths = 0;
  size_t args = 0;
  // True while the latest --app can take no arguments: it has them already, or there is none yet.
  bool bound = true;
  for (const CLI::Option* option : app.parse_order()) {
    if (option->get_name() == "--app") {
      line.apps.push_back({line.app_paths.at(paths++), ""});
      bound = false;
    } else if (option->get_name() == "--app-args") {
      // Must come before the test of bound, which is also true at the start, when apps.back()
      // would have no element to refer to.
      if (line.apps.empty()) throw UsageError("--app-args: no --app before it");
      if (bound) throw UsageError("--app-args: a second one for --app " + line.apps.back().path);
      line.apps.back().args = line.app_args.at(args++);
      bound = true;
    }
  }
  if (!line.apps.empty() && line.image.empty())
    throw UsageError("--app needs --image (applications run only in the emulated machine)");
  // Tested here, ahead of CheckCombinations, so these pairs get a message about --app and not the
  // general one for the mode.
  if (!line.apps.empty() && (!line.sweeps.empty() || !line.merge.empty())) {
    throw UsageError(std::string("--app does not go with ") + (line.sweeps.empty() ? "--merge" : "--sweep"));
  }
}

}  // namespace

// Splits the text into a leading number and a unit and returns nanoseconds, rounded to the
// nearest. Without a unit the number is in milliseconds. Signs, spaces and exponents are refused:
// "1e3" leaves "e3" as its unit.
std::optional<uint64_t> ParseDuration(std::string_view text) {
  size_t digits = 0;
  // The cast matters because isdigit is undefined for negative values, which a plain char can hold
  // for bytes outside ASCII.
  while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
    ++digits;
  }
  const std::string number(text.substr(0, digits));
  const std::string_view unit = text.substr(digits);
  // Checked before std::stold, which throws on an empty text or a lone point and would read
  // "1.2.3" as 1.2. Both "1." and ".5" pass.
  if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) return std::nullopt;
  long double scale;
  if (unit.empty() || unit == "ms") {
    scale = 1e6L;
  } else if (unit == "us") {
    scale = 1e3L;
  } else if (unit == "ns") {
    scale = 1;
  } else if (unit == "s") {
    scale = 1e9L;
  } else {
    return std::nullopt;
  }
  // "1.5ms" becomes 1.5 x 1,000,000 = 1,500,000 ns.
  const long double ns = std::stold(number) * scale;
  // The bound lies just under 2^64, about 1.845e19, so the conversion below can't overflow; out of
  // range it would be undefined.
  if (!(ns < 1.8e19L)) return std::nullopt;
  // The conversion cuts off the fraction, so half is added first: 1.4 ns gives 1 and 1.6 ns gives
  // 2.
  return static_cast<uint64_t>(ns + 0.5L);
}

// Throws UsageError for a line that can't be run. The steps after parsing depend on their order:
// CheckCombinations reads line.accesses, which ReadAccessOptions sets.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
  // Declared before the parser, which keeps references into it, so that it outlives them.
  CommandLine line;
  CLI::App app("", "zulesim");
  Build(app, line);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    throw UsageError(error.what());
  }
  // The parser leaves the "--" that ends the options among the extras.
  bool options_ended = false;
  // The first positional argument fills line.scenario, so a plain word left over is a second file.
  // Before "--" a leading dash makes it an unknown option, except for a lone "-"; after it, "-x"
  // counts as a file name.
  for (const std::string& extra : app.remaining()) {
    if (extra == "--" && !options_ended) {
      options_ended = true;
    } else if (!options_ended && extra.size() > 1 && extra[0] == '-') {
      throw UsageError("unknown option " + extra);
    } else {
      throw UsageError("one scenario file at most (got " + line.scenario + " and " + extra + ")");
    }
  }
  // Help is given whatever else the line holds.
  if (line.help) return line;
  // An empty argument counts as given; let through, it would look like no scenario at all and
  // select the default board.
  if (app.count("SCENARIO.toml") != 0 && line.scenario.empty()) throw UsageError("empty scenario file name");
  ReadAccessOptions(app, line);
  if (app.count("--access-limit") != 0) {
    line.access_limit = ReadCount(line.access_limit_text, kMaxAccessLimit, "--access-limit");
  }
  // ReadCount holds the value to kMaxJobs before it is narrowed to unsigned.
  if (app.count("--jobs") != 0) line.jobs = static_cast<unsigned>(ReadCount(line.jobs_text, kMaxJobs, "--jobs"));
  ReadApps(app, line);
  CheckCombinations(app, line);
  return line;
}

std::string UsageText() {
  // Never parsed into or returned: the options only need something to be bound to while the help
  // is built.
  CommandLine line;
  CLI::App app("", "zulesim");
  Build(app, line);
  return app.help();
}

// Needs no parser, since kUsage is fixed text; an option added in Describe has to be added there
// by hand.
std::string UsageLine() { return std::string(kUsage) + "Run zulesim --help for the options.\n"; }

}  // namespace zulesim
