// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: zulesim's input, the scenario text and the --set values.
//
// The input is the scenario file's text, then, after each NUL byte, one
// --set value. zulesim's contract is exit status 0 (the scenario ran) or 2
// (bad input, one line naming the key, nothing run); anything else (another
// exception, a sanitizer report, a report that cannot be written) is a
// finding. The target loads through zulesim's own scenario loader and, when
// that succeeds, runs the scenario and writes both reports.
//
// The run takes every access cost as at least 20 us, so that a simulated
// second is tens of thousands of accesses instead of millions, and is left
// out (the load still counts) for more than 4 boots: wall time that grows
// with the input but reaches no new code. The cost values themselves are
// checked by the load.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Report.h"
#include "Scenario.h"
#include "Simulation.h"

namespace fuzz {
namespace {

constexpr size_t kMaxSets = 8;
constexpr sim::Nanoseconds kCheapestCost = 20 * sim::kMicrosecond;
constexpr size_t kMostBoots = 4;

// The scenario text as a file zulesim can open by name, gone with the object.
class ScenarioFile {
 public:
  explicit ScenarioFile(const std::string& text) {
    fd_ = memfd_create("scenario.toml", 0);
    if (fd_ < 0) Finding("memfd_create failed");
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) Finding("writing the scenario failed");
      done += static_cast<size_t>(n);
    }
  }
  ~ScenarioFile() { close(fd_); }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

void FastForward(zulesim::Scenario& scenario) {
  for (auto& boot : scenario.boots) {
    for (sim::Nanoseconds* cost : {&boot.cost.port_io, &boot.cost.config_mmio, &boot.cost.mmio, &boot.cost.hpet_read}) {
      *cost = std::max(*cost, kCheapestCost);
    }
  }
}

}  // namespace

int FuzzZulesimInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      if (parts.size() > kMaxSets) break;
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  ScenarioFile file(parts[0]);
  const std::vector<std::string> sets(parts.begin() + 1, parts.end());

  zulesim::Scenario scenario;
  try {
    scenario = zulesim::LoadScenario(file.Path(), sets);
  } catch (const zulesim::ScenarioError& error) {
    // Exit 2: one line.
    const std::string text = error.what();
    if (text.empty() || text.find('\n') != std::string::npos)
      Finding("bad-input message is not one line: %s", text.c_str());
    return 0;
  } catch (const std::exception& error) {
    Finding("loading the scenario threw something other than a scenario error: %s", error.what());
  }
  if (scenario.boots.size() > kMostBoots) return 0;
  FastForward(scenario);
  try {
    std::ostringstream text, document;
    zulesim::ReportWriter writer(text, {}, zulesim::ReportWriter::Format::kText);
    zulesim::ReportWriter json_writer(document, {}, zulesim::ReportWriter::Format::kJson);
    writer.Begin(scenario.source, scenario.boots.size());
    json_writer.Begin(scenario.source, scenario.boots.size());
    zulesim::RunScenario(scenario, zulesim::RunOptions{}, [&](const zulesim::BootReport& boot) {
      writer.Boot(boot);
      json_writer.Boot(boot);
    });
    writer.End();
    json_writer.End();
  } catch (const std::exception& error) {
    Finding("running a loaded scenario failed (exit 1): %s", error.what());
  }
  return 0;
}

}  // namespace fuzz

#ifdef ZULE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::FuzzZulesimInput(data, size); }
#endif
