// SPDX-License-Identifier: BSD-2-Clause-Patent
// Sweeps: one scenario run for every combination of swept values, spread
// over worker processes (the driver's globals allow one boot at a time per
// process), each boot summed up in one row.
#ifndef ZULESIM_SWEEP_H_
#define ZULESIM_SWEEP_H_

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Scenario.h"

namespace zulesim {

// One --sweep KEY=V1,V2,... (or KEY=FIRST..LAST for integers).
struct SweepAxis {
  std::string key;
  std::vector<std::string> values;
};

// Throws ScenarioError naming the bad sweep.
SweepAxis ParseSweep(const std::string& sweep);

// The settings of one combination, as --set assignments after the user's.
std::vector<std::vector<std::string>> Combinations(const std::vector<SweepAxis>& axes);

// What a sweep shows of one boot.
struct SweepRow {
  size_t combination = 0;
  std::vector<std::string> values;  // one per axis
  int boot = 1;
  std::optional<std::string> error;  // the combination did not run to its end
  std::string entry_status;
  std::string classification;  // the trace line that names the firmware state
  bool protocol_installed = false;
  std::string reset;  // "" none, else the reset type
  std::vector<unsigned> hidden_functions;
  uint64_t virtual_time_ns = 0;
  size_t failed_expectations = 0;
};

// The processors this process may run on.
unsigned UsableProcessors();

struct SweepOptions {
  unsigned workers = 0;  // 0: UsableProcessors()
  bool check_expectations = true;
};

// Runs every scenario (one per combination, loaded already, so that a bad
// value has stopped everything before anything ran) and returns the rows in
// combination order. A combination that fails, even by crashing its worker,
// gets a row with its error; the others run on.
std::vector<SweepRow> RunSweep(const std::vector<SweepAxis>& axes, const std::vector<Scenario>& scenarios,
                               const SweepOptions& options);

void PrintSweepTable(std::ostream& out, const std::vector<SweepAxis>& axes, const std::vector<SweepRow>& rows);
nlohmann::ordered_json SweepJson(const std::vector<SweepAxis>& axes, const std::vector<SweepRow>& rows);

}  // namespace zulesim

#endif
