// SPDX-License-Identifier: BSD-2-Clause-Patent
// zulesim's command line: what the user asked for, parsed in one place so a
// new option is one field and one line in the parser.
#ifndef ZULESIM_COMMAND_LINE_H_
#define ZULESIM_COMMAND_LINE_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

namespace zulesim {

// --app FILE [--app-args "WORDS"]: a UEFI application run after the last boot.
struct AppRequest {
  std::string path;
  std::string args;  // as given; empty: none
};

struct CommandLine {
  std::string scenario;  // empty: the default board
  std::vector<std::string> sets;
  bool json = false;
  bool accesses = false;
  std::string access_spec;                  // as given: "all" or "zule1,hpet"
  std::vector<std::string> access_devices;  // from it; empty: every device
  bool access_block = false;
  std::string from_text;  // --from / --to as given
  std::string to_text;
  uint64_t from_ns = 0;  // and in nanoseconds of each boot
  uint64_t to_ns = UINT64_MAX;
  std::string access_limit_text;  // --access-limit as given
  size_t access_limit = size_t{1} << 16;
  std::string vcd;  // waveform file; empty: none
  bool state = false;
  bool no_expect = false;
  bool exact = false;  // no fast-forward in any boot
  // --sweep KEY=V1,V2,...: every combination runs as a scenario of its own.
  std::vector<std::string> sweeps;
  std::string jobs_text;  // --jobs as given
  unsigned jobs = 0;      // sweep workers; 0: one per processor this process may use
  // --shard K/N as given (empty: none, or the environment's pair).
  std::string shard;
  // --merge FILE...: the JSON outputs of a sweep's shards, to be joined.
  std::vector<std::string> merge;
  std::string image;                   // the PE32+ image to run; empty: the host build
  std::vector<AppRequest> apps;        // in the order given
  std::vector<std::string> app_paths;  // as the parser collects them, paired into apps
  std::vector<std::string> app_args;
  bool quiet = false;
  bool help = false;
  bool list_faults = false;
};

// The bounds of --access-limit and --jobs.
constexpr size_t kMaxAccessLimit = size_t{1} << 20;
constexpr unsigned kMaxJobs = 256;

// A command line that cannot run; the message says why in one line. A
// conflict between options needs no usage text after it.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& what, bool show_usage = true)
      : std::runtime_error(what), show_usage_(show_usage) {}
  bool show_usage() const { return show_usage_; }

 private:
  bool show_usage_;
};

// Throws UsageError.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// "1.5ms", "300us", "2s", "1500ns"; a bare number is milliseconds, the
// log's unit. nullopt for anything else.
std::optional<uint64_t> ParseDuration(std::string_view text);

// The help text: usage line, what the program does, every option.
std::string UsageText();
// The usage line and where to read more, for after a usage error.
std::string UsageLine();

}  // namespace zulesim

#endif
