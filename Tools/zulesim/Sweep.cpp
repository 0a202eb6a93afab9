// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Sweep.h"

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include "Expect.h"
#include "Report.h"
#include "Simulation.h"
#include "Uefi/StatusText.h"

namespace zulesim {
namespace {

using json = nlohmann::ordered_json;

// Far more than anyone sweeps on purpose; a typo in a range stops here.
constexpr size_t kMaxCombinations = 100'000;
constexpr const char* kPollPrefix = "MORIX: OrvoStatus = ";

[[noreturn]] void Bad(const std::string& sweep, const std::string& why) {
  throw ScenarioError("--sweep " + sweep + ": " + why);
}

std::optional<int64_t> Integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  try {
    int64_t value = std::stoll(text, &used, 0);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The first trace line after the polls of the firmware status: the one that
// says what the driver made of it.
std::string Classification(const BootReport& boot) {
  std::string found;
  bool after_polls = false;
  for (const auto& line : boot.log) {
    if (line.channel != "trace") continue;
    if (line.text.starts_with(kPollPrefix)) {
      after_polls = true;
      found.clear();
    } else if (after_polls && found.empty()) {
      found = line.text;
    }
  }
  while (!found.empty() && found.back() == '\n') found.pop_back();
  return found;
}

json RowJson(const SweepRow& row) {
  json out;
  out["combination"] = row.combination;
  out["boot"] = row.boot;
  out["error"] = row.error ? json(*row.error) : json(nullptr);
  out["entry_status"] = row.entry_status;
  out["classification"] = row.classification;
  out["protocol_installed"] = row.protocol_installed;
  out["reset"] = row.reset.empty() ? json(nullptr) : json(row.reset);
  out["hidden_functions"] = row.hidden_functions;
  out["virtual_time_ns"] = row.virtual_time_ns;
  out["failed_expectations"] = row.failed_expectations;
  return out;
}

SweepRow RowFromJson(const json& in) {
  SweepRow row;
  row.combination = in["combination"];
  row.boot = in["boot"];
  if (!in["error"].is_null()) row.error = in["error"];
  row.entry_status = in["entry_status"];
  row.classification = in["classification"];
  row.protocol_installed = in["protocol_installed"];
  if (!in["reset"].is_null()) row.reset = in["reset"];
  row.hidden_functions = in["hidden_functions"].get<std::vector<unsigned>>();
  row.virtual_time_ns = in["virtual_time_ns"];
  row.failed_expectations = in["failed_expectations"];
  return row;
}

// Runs one combination in this process; one row per boot.
std::vector<SweepRow> RunCombination(size_t index, const Scenario& scenario, const SweepOptions& options) {
  std::vector<SweepRow> rows;
  try {
    RunOptions run;
    RunScenario(scenario, run, [&](const BootReport& boot) {
      SweepRow row;
      row.combination = index;
      row.boot = boot.index;
      row.entry_status = boot.entry_status ? sim::StatusText(*boot.entry_status) : "(did not return)";
      row.classification = Classification(boot);
      row.protocol_installed = boot.protocol_installed;
      if (boot.reset) row.reset = ResetName(boot.reset->type);
      row.hidden_functions = boot.hidden_functions;
      row.virtual_time_ns = boot.virtual_time;
      if (options.check_expectations) {
        row.failed_expectations =
            CheckExpectations(scenario.expectations[boot.index - 1], boot, scenario.boots.size()).size();
      }
      rows.push_back(std::move(row));
    });
  } catch (const std::exception& error) {
    SweepRow row;
    row.combination = index;
    row.boot = static_cast<int>(rows.size()) + 1;
    row.error = std::string("internal error: ") + error.what();
    rows.push_back(std::move(row));
  }
  return rows;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A worker process: runs its combinations in order and sends each one's
// rows as one JSON line, so the parent knows which combinations are done.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::vector<size_t> todo;  // combinations, in the order it runs them
  size_t next = 0;           // first of `todo` not reported yet
  std::string pending;       // a line not complete yet
};

Worker Start(std::vector<size_t> todo, const std::vector<Scenario>& scenarios, const SweepOptions& options) {
  Worker worker;
  worker.todo = std::move(todo);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    close(fds[0]);
    for (size_t index : worker.todo) {
      json rows = json::array();
      for (const SweepRow& row : RunCombination(index, scenarios[index], options)) rows.push_back(RowJson(row));
      if (!WriteAll(fds[1], rows.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  worker.pid = pid;
  worker.fd = fds[0];
  return worker;
}

std::string EndText(int status) {
  if (WIFSIGNALED(status)) return "worker killed by signal " + std::to_string(WTERMSIG(status));
  return "worker exited with status " + std::to_string(WEXITSTATUS(status)) + " before reporting";
}

}  // namespace

SweepAxis ParseSweep(const std::string& sweep) {
  const size_t eq = sweep.find('=');
  if (eq == std::string::npos || eq == 0) Bad(sweep, "expected KEY=V1,V2,... or KEY=FIRST..LAST");
  SweepAxis axis;
  axis.key = Trimmed(sweep.substr(0, eq));
  const std::string values = Trimmed(sweep.substr(eq + 1));
  const size_t dots = values.find("..");
  if (dots != std::string::npos && values.find(',') == std::string::npos) {
    std::optional<int64_t> first = Integer(Trimmed(values.substr(0, dots)));
    std::optional<int64_t> last = Integer(Trimmed(values.substr(dots + 2)));
    if (!first || !last || *first > *last) Bad(sweep, "a range is FIRST..LAST, two integers, FIRST <= LAST");
    if (static_cast<uint64_t>(*last - *first) >= kMaxCombinations) {
      Bad(sweep, "more than " + std::to_string(kMaxCombinations) + " values");
    }
    for (int64_t v = *first; v <= *last; ++v) axis.values.push_back(std::to_string(v));
    return axis;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = values.find(',', start);
    std::string value = Trimmed(values.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (value.empty()) Bad(sweep, "empty value");
    axis.values.push_back(std::move(value));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return axis;
}

std::vector<std::vector<std::string>> Combinations(const std::vector<SweepAxis>& axes) {
  std::vector<std::vector<std::string>> out(1);
  for (const SweepAxis& axis : axes) {
    if (out.size() * axis.values.size() > kMaxCombinations) {
      throw ScenarioError("--sweep: more than " + std::to_string(kMaxCombinations) + " combinations");
    }
    std::vector<std::vector<std::string>> next;
    next.reserve(out.size() * axis.values.size());
    for (const auto& partial : out) {
      for (const auto& value : axis.values) {
        next.push_back(partial);
        next.back().push_back(axis.key + "=" + value);
      }
    }
    out = std::move(next);
  }
  return out;
}

unsigned UsableProcessors() {
  // The processors this process may run on (taskset, a container's CPU
  // set), not the machine's.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<SweepRow> RunSweep(const std::vector<SweepAxis>& axes, const std::vector<Scenario>& scenarios,
                               const SweepOptions& options) {
  const std::vector<std::vector<std::string>> combos = Combinations(axes);
  std::map<size_t, std::vector<SweepRow>> done;
  unsigned workers = options.workers != 0 ? options.workers : UsableProcessors();
  workers = static_cast<unsigned>(std::min<size_t>(workers, scenarios.size()));

  std::vector<Worker> running;
  for (unsigned w = 0; w < workers; ++w) {
    std::vector<size_t> todo;
    for (size_t i = w; i < scenarios.size(); i += workers) todo.push_back(i);
    running.push_back(Start(std::move(todo), scenarios, options));
  }
  while (!running.empty()) {
    std::vector<pollfd> fds;
    for (const Worker& w : running) fds.push_back({w.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    for (size_t k = running.size(); k-- > 0;) {
      if (fds[k].revents == 0) continue;
      Worker& w = running[k];
      char buffer[65536];
      ssize_t n = read(w.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        w.pending.append(buffer, static_cast<size_t>(n));
        size_t eol;
        while ((eol = w.pending.find('\n')) != std::string::npos) {
          std::vector<SweepRow> rows;
          for (const auto& row : json::parse(w.pending.substr(0, eol))) rows.push_back(RowFromJson(row));
          w.pending.erase(0, eol + 1);
          done[w.todo[w.next++]] = std::move(rows);
        }
        continue;
      }
      // The worker is gone: whatever it did not report failed with it, the
      // one it was on for sure; the rest go to a fresh worker.
      close(w.fd);
      int status = 0;
      while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
      std::vector<size_t> rest;
      if (w.next < w.todo.size()) {
        SweepRow row;
        row.combination = w.todo[w.next];
        row.error = EndText(status);
        done[row.combination] = {row};
        rest.assign(w.todo.begin() + static_cast<ptrdiff_t>(w.next) + 1, w.todo.end());
      }
      running.erase(running.begin() + static_cast<ptrdiff_t>(k));
      if (!rest.empty()) running.push_back(Start(std::move(rest), scenarios, options));
    }
  }

  std::vector<SweepRow> rows;
  for (auto& [index, combination_rows] : done) {
    for (auto& row : combination_rows) {
      for (const auto& assignment : combos[index]) row.values.push_back(assignment.substr(assignment.find('=') + 1));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

void PrintSweepTable(std::ostream& out, const std::vector<SweepAxis>& axes, const std::vector<SweepRow>& rows) {
  bool boots = false;
  for (const auto& row : rows) boots |= row.boot != 1;
  std::vector<std::string> header;
  for (const auto& axis : axes) header.push_back(axis.key);
  if (boots) header.push_back("boot");
  for (const char* name : {"entry status", "protocol", "reset", "hidden", "virtual ms", "classification"}) {
    header.push_back(name);
  }
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : rows) {
    std::vector<std::string> line = row.values;
    if (boots) line.push_back(std::to_string(row.boot));
    std::string hidden;
    for (unsigned fn : row.hidden_functions) hidden += (hidden.empty() ? "" : ",") + std::to_string(fn);
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3f", static_cast<double>(row.virtual_time_ns) / 1e6);
    if (row.error) {
      for (int i = 0; i < 5; ++i) line.push_back("-");
      line.push_back("failed: " + *row.error);
    } else {
      line.push_back(row.entry_status);
      line.push_back(row.protocol_installed ? "installed" : "no");
      line.push_back(row.reset.empty() ? "-" : row.reset);
      line.push_back(hidden.empty() ? "none" : hidden);
      line.push_back(ms);
      line.push_back(EscapeText(row.classification) +
                     (row.failed_expectations != 0
                          ? " (" + std::to_string(row.failed_expectations) + " expectations failed)"
                          : ""));
    }
    cells.push_back(std::move(line));
  }
  std::vector<size_t> width(header.size());
  for (size_t c = 0; c < header.size(); ++c) {
    width[c] = header[c].size();
    for (const auto& line : cells) width[c] = std::max(width[c], line[c].size());
  }
  auto print = [&](const std::vector<std::string>& line) {
    std::string text;
    for (size_t c = 0; c < line.size(); ++c) {
      text += line[c];
      if (c + 1 < line.size()) text += std::string(width[c] - line[c].size() + 2, ' ');
    }
    out << text << '\n';
  };
  print(header);
  for (const auto& line : cells) print(line);
}

nlohmann::ordered_json SweepJson(const std::vector<SweepAxis>& axes, const std::vector<SweepRow>& rows) {
  json out = json::array();
  for (const auto& row : rows) {
    json entry;
    json values = json::object();
    for (size_t a = 0; a < axes.size(); ++a) values[axes[a].key] = row.values[a];
    entry["values"] = std::move(values);
    const json fields = RowJson(row);
    for (const auto& [key, value] : fields.items()) {
      if (key != "combination") entry[key] = value;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zulesim
