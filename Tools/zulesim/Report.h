// What zulesim prints about a run: a readable boot log and summary per boot,
// or one JSON document with the same facts for scripts.
#ifndef ZULESIM_REPORT_H_
#define ZULESIM_REPORT_H_

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "Simulation.h"

namespace zulesim {

struct ReportOptions {
  bool quiet = false;     // no boot log, only the summaries
  bool accesses = false;  // the register accesses of each boot, in its log
  bool access_block = false;  // ... in a block of their own after the log
  bool state = false;     // every model's registers at the end of each boot
};

void PrintText(std::ostream& out, const RunReport& run, const ReportOptions& options);
nlohmann::ordered_json ToJson(const RunReport& run, const ReportOptions& options);

// A driver message as one line: its trailing newline ends the line, every
// other control character (and the backslash) is shown as an escape.
std::string EscapeText(const std::string& text);

// "[    2.345678 ms]".
std::string Timestamp(sim::Nanoseconds t);

}  // namespace zulesim

#endif
