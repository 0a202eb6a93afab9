// SPDX-License-Identifier: BSD-2-Clause-Patent
// What zulesim prints about a run: a readable boot log and summary per boot,
// or one JSON document with the same facts for scripts.
#ifndef ZULESIM_REPORT_H_
#define ZULESIM_REPORT_H_

#include <nlohmann/json.hpp>

#include <optional>

#include <ostream>
#include <stdexcept>
#include <string>

#include "Simulation.h"

namespace zulesim {

struct ReportOptions {
  bool quiet = false;         // no boot log, only the summaries
  bool accesses = false;      // the register accesses of each boot, in its log
  bool access_block = false;  // ... in a block of their own after the log
  bool state = false;         // every model's registers at the end of each boot
};

// The report could not be written (a full disk, a closed pipe); the text is
// the system's reason.
class ReportWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes a run's report a boot at a time, as each boot ends, so that a long
// run costs no more memory than its longest boot. Every piece is flushed as
// it is written; a write that fails throws ReportWriteError.
class ReportWriter {
 public:
  enum class Format { kText, kJson };

  ReportWriter(std::ostream& out, ReportOptions options, Format format);
  // `driver` says which build runs: the first line of the text, the
  // "driver" object of the JSON (written at the end, with what the run used).
  void Begin(const std::string& source, size_t boots, const sim::DriverFacts& driver = {.build = "host"});
  void Boot(const BootReport& boot);
  // The applications of --app, after the last boot: a summary in the text,
  // "apps" and "app_status" (the last one's) at the end of the JSON.
  void Apps(const nlohmann::ordered_json& apps);
  void End(const sim::DriverFacts& driver = {.build = "host"});

 private:
  void Check();

  std::ostream& out_;
  const ReportOptions options_;
  const Format format_;
  size_t boots_ = 0;
  size_t written_ = 0;
  std::optional<nlohmann::ordered_json> apps_;
};

// A whole run at once: what ReportWriter writes, for a run kept in memory.
void PrintText(std::ostream& out, const RunReport& run, const ReportOptions& options);
nlohmann::ordered_json ToJson(const RunReport& run, const ReportOptions& options);
// One boot of the JSON document.
nlohmann::ordered_json BootJson(const BootReport& boot, const ReportOptions& options);

// "host build", or the image and where it ran.
std::string DriverText(const sim::DriverFacts& driver);
// {"build": "host"}, or the image's path, SHA-256, load address and deepest stack.
nlohmann::ordered_json DriverJson(const sim::DriverFacts& driver);

// `text` with `spaces` more indentation after every newline.
std::string Indented(const std::string& text, size_t spaces);

// A driver message as one line: its trailing newline ends the line, every
// other control character (and the backslash) is shown as an escape.
std::string EscapeText(const std::string& text);

// "cold", "warm", "shutdown", "platform_specific".
std::string ResetName(EFI_RESET_TYPE type);

// "[    2.345678 ms]".
std::string Timestamp(sim::Nanoseconds t);

}  // namespace zulesim

#endif
