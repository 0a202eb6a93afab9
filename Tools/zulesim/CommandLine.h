// zulesim's command line: what the user asked for, parsed in one place so a
// new option is one field and one line in the parser.
#ifndef ZULESIM_COMMAND_LINE_H_
#define ZULESIM_COMMAND_LINE_H_

#include <stdexcept>
#include <string>
#include <vector>

namespace zulesim {

struct CommandLine {
  std::string scenario;  // empty: the default board
  std::vector<std::string> sets;
  bool json = false;
  bool accesses = false;
  bool quiet = false;
  bool help = false;
  bool list_faults = false;
};

// A command line that cannot run; the message says why in one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The help text: usage line, what the program does, every option.
std::string UsageText();
// The usage line and where to read more, for after a usage error.
std::string UsageLine();

}  // namespace zulesim

#endif
