// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Sweep.h"

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "Cpu/EmulatedDriver.h"
#include "Expect.h"
#include "Report.h"
#include "Simulation.h"
#include "Uefi/StatusText.h"

namespace zulesim {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kPollPrefix = "MORIX: OrvoStatus = ";
// Combinations a worker holds at once: at least the one it runs and the one
// it takes up as soon as that ends, so no worker waits for the parent
// between two; more when the boots are many for the workers, so that the
// parent hands them out in batches rather than one system call each.
constexpr size_t kLeastInFlight = 2;
constexpr size_t kMostInFlight = 16;
// How far the combinations handed out may run ahead of the first row not
// yet written: the rows waiting for an earlier one are all the parent keeps.
constexpr uint64_t kReorderWindow = 4096;

// The fixed columns: header and the width of their widest usual entry, so
// the table is aligned before any row is known (a longer entry, a status of
// the rarer kind, shifts its own line only).
struct FixedColumn {
  const char* header;
  size_t width;
};
constexpr FixedColumn kFixedColumns[] = {
    {"entry status", 16},                         // "(did not return)"
    {"protocol", 9},                              // "installed"
    {"reset", 8},                                 // "shutdown"
    {"hidden", 9},                                // "0,1,2,3,4"
    {"virtual ms", 10},   {"classification", 0},  // last: not padded
};

// Never returns, which lets ParseSweep use the two range ends right after its check without
// another branch.
[[noreturn]] void Bad(const std::string& sweep, const std::string& why) {
  throw ScenarioError("--sweep " + sweep + ": " + why);
}

// Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. The whole text must be
// consumed, so "12ab" gives nothing, and a number too large for the type throws inside stoll and
// also ends as nullopt.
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

// Decimal digits only: a shard number is an index, never "0x2" or "+1".
std::optional<uint64_t> WholeNumber(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

Shard CheckedShard(const std::string& index_text, const std::string& count_text, const std::string& from) {
  const std::optional<uint64_t> index = WholeNumber(index_text);
  const std::optional<uint64_t> count = WholeNumber(count_text);
  if (!index || !count) throw ScenarioError(from + ": expected K/N, two whole numbers with K below N");
  if (*count == 0) throw ScenarioError(from + ": the number of shards N must be at least 1");
  if (*index >= *count) {
    throw ScenarioError(from + ": the shard index K must be below the number of shards N (K counts from 0)");
  }
  return {*index, *count};
}

// The first trace line after the polls of the firmware status: the one that
// says what the driver made of it.
std::string Classification(const BootReport& boot) {
  std::string found;
  bool after_polls = false;
  for (const auto& line : boot.log) {
    if (line.channel != "trace") continue;
    if (line.text.starts_with(kPollPrefix)) {
      // Each further poll discards what was found, so only the last run of polls counts: poll, A,
      // poll, B, C yields B. A boot without polls yields an empty string.
      after_polls = true;
      found.clear();
    } else if (after_polls && found.empty()) {
      found = line.text;
    }
  }
  while (!found.empty() && found.back() == '\n') found.pop_back();
  return found;
}

// The fields a row shares between the worker's report and the JSON output.
json RowJson(const SweepRow& row) {
  json out;
  out["boot"] = row.boot;
  out["error"] = row.error ? json(*row.error) : json(nullptr);
  out["entry_status"] = row.entry_status;
  out["classification"] = row.classification;
  out["protocol_installed"] = row.protocol_installed;
  out["reset"] = row.reset.empty() ? json(nullptr) : json(row.reset);
  out["hidden_functions"] = row.hidden_functions;
  out["virtual_time_ns"] = row.virtual_time_ns;
  out["failed_expectations"] = row.failed_expectations;
  out["combination"] = row.combination;
  out["combinations"] = row.combinations;
  return out;
}

// Throws json's own errors for a field that is missing or of the wrong kind.
SweepRow RowFromJson(const json& in) {
  SweepRow row;
  row.combination = in.at("combination").get<uint64_t>();
  row.combinations = in.at("combinations").get<uint64_t>();
  row.boot = in.at("boot").get<int>();
  if (!in.at("error").is_null()) row.error = in.at("error").get<std::string>();
  row.entry_status = in.at("entry_status").get<std::string>();
  row.classification = in.at("classification").get<std::string>();
  row.protocol_installed = in.at("protocol_installed").get<bool>();
  if (!in.at("reset").is_null()) row.reset = in.at("reset").get<std::string>();
  row.hidden_functions = in.at("hidden_functions").get<std::vector<unsigned>>();
  row.virtual_time_ns = in.at("virtual_time_ns").get<uint64_t>();
  row.failed_expectations = in.at("failed_expectations").get<size_t>();
  return row;
}

// Runs one combination in this process; one row per boot.
std::vector<SweepRow> RunCombination(uint64_t combination, const std::function<Scenario(uint64_t)>& make,
                                     const SweepOptions& options, sim::Driver* driver) {
  std::vector<SweepRow> rows;
  try {
    const Scenario scenario = make(combination);
    RunOptions run;
    run.driver = driver;
    RunScenario(scenario, run, [&](const BootReport& boot) {
      SweepRow row;
      row.combination = combination;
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
    row.combination = combination;
    row.boot = static_cast<int>(rows.size()) + 1;
    row.error = std::string("internal error: ") + error.what();
    rows.push_back(std::move(row));
  }
  return rows;
}

bool WriteAll(int fd, const void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, static_cast<const char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, static_cast<char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A worker process: takes combination numbers from `to` as the parent hands
// them out and sends each one's rows back as one JSON line, so the parent
// knows which combinations are done.
struct Worker {
  pid_t pid = -1;
  int to = -1;                   // the numbers it is to run
  int from = -1;                 // its rows
  std::deque<uint64_t> holding;  // shard positions handed to it, in order
  std::string pending;           // a line not complete yet
};

[[noreturn]] void WorkerMain(int in, int out, const std::function<Scenario(uint64_t)>& make,
                             const SweepOptions& options) {
  // Each worker emulates the image on its own, for all its combinations.
  std::unique_ptr<sim::EmulatedDriver> emulated;
  if (options.image != nullptr) emulated = std::make_unique<sim::EmulatedDriver>(*options.image, options.image_path);
  uint64_t combination;
  while (ReadAll(in, &combination, sizeof combination)) {
    json rows = json::array();
    for (const SweepRow& row : RunCombination(combination, make, options, emulated.get())) {
      rows.push_back(RowJson(row));
    }
    const std::string line = rows.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (!WriteAll(out, line.data(), line.size())) _exit(1);
  }
  _exit(0);
}

// Used only when combinations are left unreported, so even exit status 0 counts as a failure here.
std::string EndText(int status) {
  if (WIFSIGNALED(status)) return "worker killed by signal " + std::to_string(WTERMSIG(status));
  return "worker exited with status " + std::to_string(WEXITSTATUS(status)) + " before reporting";
}

// The parent's side of a running sweep. Workers still running when it ends
// (an error on the way out) are stopped and reaped.
class Dispatcher {
 public:
  Dispatcher(const SweepPlan& plan, const std::function<Scenario(uint64_t)>& make, const SweepOptions& options,
             const std::function<void(const SweepRow&)>& each_row)
      : plan_(plan), make_(make), options_(options), each_row_(each_row) {}

  ~Dispatcher() {
    for (Worker& w : workers_) {
      if (w.to >= 0) close(w.to);
      close(w.from);
      kill(w.pid, SIGKILL);
      while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  void Run() {
    const uint64_t per_worker = plan_.size() / std::max(1u, Wanted()) / 16;
    depth_ = static_cast<size_t>(std::clamp<uint64_t>(per_worker, kLeastInFlight, kMostInFlight));
    for (unsigned w = Wanted(); w > 0; --w) Start();
    Refill();
    while (!workers_.empty()) {
      std::vector<pollfd> fds;
      for (const Worker& w : workers_) fds.push_back({w.from, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      for (size_t k = workers_.size(); k-- > 0;) {
        if (fds[k].revents != 0) Service(k);
      }
    }
  }

 private:
  void Start() {
    // The numbers go over a socket, so that handing one to a worker that
    // has just died fails with EPIPE instead of raising SIGPIPE, which
    // stays for the report (zulesim | head ends quietly).
    int to[2], from[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, to) != 0) {
      throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    }
    if (pipe(from) != 0) {
      close(to[0]);
      close(to[1]);
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      // The other workers' pipes stay with the parent alone, or a worker
      // would never see the end of its own.
      for (const Worker& w : workers_) {
        close(w.to);
        close(w.from);
      }
      close(to[1]);
      close(from[0]);
      WorkerMain(to[0], from[1], make_, options_);
    }
    close(to[0]);
    close(from[1]);
    Worker& worker = workers_.emplace_back();
    worker.pid = pid;
    worker.to = to[1];
    worker.from = from[0];
    TopUp(worker);
  }

  // Gives the worker combinations up to its share in one send; false when
  // there was none to give now (none left, or the reorder window is full).
  bool TopUp(Worker& worker) {
    uint64_t batch[kMostInFlight];
    size_t count = 0;
    size_t from_retry = 0;
    uint64_t from_next = next_;
    while (worker.holding.size() + count < depth_) {
      uint64_t position;
      if (from_retry < retry_.size()) {
        position = retry_[from_retry++];
      } else if (from_next < plan_.size() && from_next < written_ + kReorderWindow) {
        position = from_next++;
      } else {
        break;
      }
      batch[count++] = position;
    }
    if (count == 0 || worker.to < 0) return false;
    uint64_t numbers[kMostInFlight];
    for (size_t i = 0; i < count; ++i) numbers[i] = plan_.Combination(batch[i]);
    // A worker that died takes its holding with it; its end is seen by the
    // read of its rows. A batch fits the socket's buffer whole.
    const ssize_t bytes = static_cast<ssize_t>(count * sizeof numbers[0]);
    if (send(worker.to, numbers, static_cast<size_t>(bytes), MSG_NOSIGNAL) != bytes) return false;
    retry_.erase(retry_.begin(), retry_.begin() + static_cast<ptrdiff_t>(from_retry));
    next_ = from_next;
    worker.holding.insert(worker.holding.end(), batch, batch + count);
    return true;
  }

  bool WorkLeft() const { return !retry_.empty() || next_ < plan_.size(); }

  void Service(size_t k) {
    Worker& w = workers_[k];
    char buffer[65536];
    const ssize_t n = read(w.from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return;
    if (n > 0) {
      w.pending.append(buffer, static_cast<size_t>(n));
      size_t eol;
      while ((eol = w.pending.find('\n')) != std::string::npos) {
        std::vector<SweepRow> rows;
        for (const auto& row : json::parse(w.pending.substr(0, eol))) rows.push_back(RowFromJson(row));
        w.pending.erase(0, eol + 1);
        Done(w.holding.front(), std::move(rows));
        w.holding.pop_front();
      }
      Refill();
      return;
    }
    // The worker is gone: the combination it was on failed with it; what
    // else it held goes to the others.
    close(w.to);
    close(w.from);
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::deque<uint64_t> holding = std::move(w.holding);
    workers_.erase(workers_.begin() + static_cast<ptrdiff_t>(k));
    if (!holding.empty()) {
      SweepRow row;
      row.combination = plan_.Combination(holding.front());
      row.error = EndText(status);
      Done(holding.front(), {row});
      holding.pop_front();
      retry_.insert(retry_.begin(), holding.begin(), holding.end());
    }
    if (WorkLeft() && workers_.size() < Wanted()) Start();
    Refill();
  }

  unsigned Wanted() const {
    const unsigned count = options_.workers != 0 ? options_.workers : UsableProcessors();
    return static_cast<unsigned>(std::min<uint64_t>(count, plan_.size()));
  }

  // Tops every worker up; once nothing is left to hand out, the end of its
  // pipe tells each worker to stop after what it holds.
  void Refill() {
    for (Worker& w : workers_) TopUp(w);
    if (WorkLeft()) return;
    for (Worker& w : workers_) {
      if (w.to >= 0) close(w.to);
      w.to = -1;
    }
  }

  // Rows of the shard's `position`-th combination; written once every
  // earlier one is.
  void Done(uint64_t position, std::vector<SweepRow> rows) {
    const uint64_t combination = plan_.Combination(position);
    const std::vector<std::string> values = plan_.Values(combination);
    for (SweepRow& row : rows) {
      row.combination = combination;
      row.combinations = plan_.total();
      row.values = values;
    }
    ready_[position] = std::move(rows);
    for (auto it = ready_.begin(); it != ready_.end() && it->first == written_; it = ready_.erase(it)) {
      for (const SweepRow& row : it->second) each_row_(row);
      ++written_;
    }
  }

  const SweepPlan& plan_;
  const std::function<Scenario(uint64_t)>& make_;
  const SweepOptions& options_;
  const std::function<void(const SweepRow&)>& each_row_;
  std::vector<Worker> workers_;
  std::deque<uint64_t> retry_;     // positions a dead worker held and did not start
  size_t depth_ = kLeastInFlight;  // combinations a worker holds at most
  uint64_t next_ = 0;              // the first position not handed out yet
  uint64_t written_ = 0;           // positions whose rows are written
  std::map<uint64_t, std::vector<SweepRow>> ready_;
};

}  // namespace

SweepAxis ParseSweep(const std::string& sweep) {
  const size_t eq = sweep.find('=');
  if (eq == std::string::npos || eq == 0) Bad(sweep, "expected KEY=V1,V2,... or KEY=FIRST..LAST");
  SweepAxis axis;
  axis.key = Trimmed(sweep.substr(0, eq));
  const std::string values = Trimmed(sweep.substr(eq + 1));
  const size_t dots = values.find("..");
  // A comma makes it a list even if ".." occurs in it. A single value containing ".." is taken as
  // a range and must have integer ends.
  if (dots != std::string::npos && values.find(',') == std::string::npos) {
    std::optional<int64_t> first = Integer(Trimmed(values.substr(0, dots)));
    std::optional<int64_t> last = Integer(Trimmed(values.substr(dots + 2)));
    if (!first || !last || *first > *last) Bad(sweep, "a range is FIRST..LAST, two integers, FIRST <= LAST");
    if (static_cast<uint64_t>(*last - *first) >= kMaxCombinations) {
      Bad(sweep, "more than " + std::to_string(kMaxCombinations) + " values");
    }
    // Range values are written out in decimal: 0x10..0x12 becomes 16, 17, 18. List values keep
    // their spelling.
    for (int64_t v = *first; v <= *last; ++v) axis.values.push_back(std::to_string(v));
    return axis;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = values.find(',', start);
    std::string value = Trimmed(values.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // Catches "KEY=", a doubled comma and a trailing comma alike.
    if (value.empty()) Bad(sweep, "empty value");
    axis.values.push_back(std::move(value));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return axis;
}

Shard ParseShard(const std::string& text, const std::string& from) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) throw ScenarioError(from + ": expected K/N, two whole numbers with K below N");
  return CheckedShard(text.substr(0, slash), text.substr(slash + 1), from);
}

std::optional<Shard> ShardFromEnvironment() {
  const char* total = std::getenv("ZULESIM_TOTAL_SHARDS");
  const char* index = std::getenv("ZULESIM_SHARD_INDEX");
  if (total == nullptr && index == nullptr) return std::nullopt;
  if (total == nullptr || index == nullptr) {
    throw ScenarioError(std::string(total == nullptr ? "ZULESIM_SHARD_INDEX" : "ZULESIM_TOTAL_SHARDS") +
                        " is set without " + (total == nullptr ? "ZULESIM_TOTAL_SHARDS" : "ZULESIM_SHARD_INDEX"));
  }
  return CheckedShard(index, total,
                      "ZULESIM_SHARD_INDEX=" + std::string(index) + ", ZULESIM_TOTAL_SHARDS=" + std::string(total));
}

SweepPlan::SweepPlan(std::vector<SweepAxis> axes, Shard shard) : axes_(std::move(axes)), shard_(shard) {
  // The whole sweep may be far larger than one process runs; only its count
  // must stay a number.
  for (const SweepAxis& axis : axes_) {
    if (axis.values.empty() || total_ > UINT64_MAX / 2 / axis.values.size()) {
      throw ScenarioError("--sweep: too many combinations to count");
    }
    total_ *= axis.values.size();
  }
  if (size() > kMaxCombinations) {
    std::string why = "--sweep: more than " + std::to_string(kMaxCombinations) + " combinations";
    if (shard_.count > 1) {
      why += " in shard " + std::to_string(shard_.index) + "/" + std::to_string(shard_.count) + " (" +
             std::to_string(size()) + " of " + std::to_string(total_) + ")";
    }
    throw ScenarioError(why);
  }
}

uint64_t SweepPlan::size() const {
  return total_ > shard_.index ? (total_ - shard_.index + shard_.count - 1) / shard_.count : 0;
}

std::vector<std::string> SweepPlan::Values(uint64_t combination) const {
  std::vector<std::string> out(axes_.size());
  // The first axis slowest: the last is the lowest digit of the number.
  for (size_t a = axes_.size(); a-- > 0;) {
    const auto& values = axes_[a].values;
    out[a] = values[combination % values.size()];
    combination /= values.size();
  }
  return out;
}

std::vector<std::string> SweepPlan::Assignments(uint64_t combination) const {
  std::vector<std::string> out = Values(combination);
  for (size_t a = 0; a < axes_.size(); ++a) out[a] = axes_[a].key + "=" + out[a];
  return out;
}

unsigned UsableProcessors() {
  // The processors this process may run on (taskset, a container's CPU
  // set), not the machine's.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void RunSweep(const SweepPlan& plan, const std::function<Scenario(uint64_t)>& make, const SweepOptions& options,
              const std::function<void(const SweepRow&)>& each_row) {
  Dispatcher dispatcher(plan, make, options, each_row);
  dispatcher.Run();
}

SweepTable::SweepTable(std::ostream& out, std::vector<std::string> keys, std::vector<size_t> widths, bool boots)
    : out_(out), keys_(std::move(keys)), widths_(std::move(widths)), boots_(boots) {
  if (boots_) widths_.push_back(4);
  for (const FixedColumn& column : kFixedColumns) widths_.push_back(std::max(column.width, strlen(column.header)));
}

std::vector<size_t> SweepTable::AxisWidths(const std::vector<SweepAxis>& axes) {
  std::vector<size_t> widths;
  for (const SweepAxis& axis : axes) {
    size_t width = axis.key.size();
    for (const auto& value : axis.values) width = std::max(width, value.size());
    widths.push_back(width);
  }
  return widths;
}

void SweepTable::Line(const std::vector<std::string>& cells) {
  std::string text;
  for (size_t c = 0; c < cells.size(); ++c) {
    text += cells[c];
    if (c + 1 < cells.size())
      text += std::string(widths_[c] > cells[c].size() ? widths_[c] - cells[c].size() : 0, ' ') + "  ";
  }
  out_ << text << '\n';
}

void SweepTable::Header() {
  std::vector<std::string> header = keys_;
  if (boots_) header.push_back("boot");
  for (const FixedColumn& column : kFixedColumns) header.push_back(column.header);
  Line(header);
}

void SweepTable::Row(const SweepRow& row) {
  std::vector<std::string> line = row.values;
  if (boots_) line.push_back(std::to_string(row.boot));
  if (row.error) {
    for (int i = 0; i < 5; ++i) line.push_back("-");
    line.push_back("failed: " + *row.error);
  } else {
    std::string hidden;
    for (unsigned fn : row.hidden_functions) hidden += (hidden.empty() ? "" : ",") + std::to_string(fn);
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3f", static_cast<double>(row.virtual_time_ns) / 1e6);
    line.push_back(row.entry_status);
    line.push_back(row.protocol_installed ? "installed" : "no");
    line.push_back(row.reset.empty() ? "-" : row.reset);
    line.push_back(hidden.empty() ? "none" : hidden);
    line.push_back(ms);
    line.push_back(
        EscapeText(row.classification) +
        (row.failed_expectations != 0 ? " (" + std::to_string(row.failed_expectations) + " expectations failed)" : ""));
  }
  Line(line);
}

void SweepJsonWriter::Row(const SweepRow& row) {
  json entry;
  json values = json::object();
  for (size_t a = 0; a < keys_.size(); ++a) values[keys_[a]] = row.values[a];
  entry["values"] = std::move(values);
  json fields = RowJson(row);
  for (auto& [key, value] : fields.items()) entry[key] = std::move(value);
  out_ << (written_++ == 0 ? "[\n  " : ",\n  ")
       << Indented(entry.dump(2, ' ', false, json::error_handler_t::replace), 2);
}

void SweepJsonWriter::End() { out_ << (written_ == 0 ? "[]\n" : "\n]\n"); }

namespace {

// Reads a sweep's JSON array one row at a time, so that a merge holds a row
// per shard, not the shards.
class RowReader {
 public:
  explicit RowReader(const std::string& path) : path_(path), in_(path, std::ios::binary) {
    if (!in_) throw ScenarioError(path + ": cannot open: " + std::strerror(errno));
    Skip();
    if (in_.get() != '[') Fail("not the JSON output of a sweep (no array)");
    Skip();
    if (in_.peek() == ']') {
      in_.get();
      done_ = true;
      End();
    }
  }

  const std::string& path() const { return path_; }

  // The next row; nullopt after the last.
  std::optional<std::pair<SweepRow, std::vector<std::string>>> Next() {
    if (done_) return std::nullopt;
    std::string text;
    int depth = 0;
    bool in_string = false, escaped = false;
    for (int c; (c = in_.get()) != EOF;) {
      text += static_cast<char>(c);
      if (text.size() > kMostRowBytes) Fail("a row longer than " + std::to_string(kMostRowBytes) + " bytes");
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        break;
      }
    }
    if (depth != 0 || text.empty()) Fail("ends inside a row");
    std::pair<SweepRow, std::vector<std::string>> out;
    try {
      const json row = json::parse(text);
      out.first = RowFromJson(row);
      for (const auto& [key, value] : row.at("values").items()) {
        out.second.push_back(key);
        out.first.values.push_back(value.get<std::string>());
      }
    } catch (const json::exception& error) {
      Fail(std::string("row ") + std::to_string(++rows_) + " is no sweep row (" + error.what() + ")");
    }
    ++rows_;
    Skip();
    const int next = in_.get();
    if (next == ']') {
      done_ = true;
      End();
    } else if (next != ',') {
      Fail("expected , or ] after row " + std::to_string(rows_));
    }
    return out;
  }

  [[noreturn]] void Fail(const std::string& why) const { throw ScenarioError(path_ + ": " + why); }

 private:
  static constexpr size_t kMostRowBytes = 1 << 20;

  void Skip() {
    while (std::isspace(in_.peek())) in_.get();
  }
  void End() {
    Skip();
    if (in_.peek() != EOF) Fail("text after the array");
  }

  std::string path_;
  std::ifstream in_;
  bool done_ = false;
  size_t rows_ = 0;
};

// What a merge learns of the shards in its first pass.
struct MergeShape {
  std::vector<std::string> keys;
  std::vector<size_t> widths;
  bool boots = false;
  bool failed = false;
  bool unmet = false;
};

// Goes over every row of the shards in combination order, checking that
// they are one sweep, each combination exactly once; `each` gets the rows.
void MergeRows(const std::vector<std::string>& files, MergeShape& shape,
               const std::function<void(const SweepRow&)>& each) {
  std::vector<RowReader> readers;
  readers.reserve(files.size());
  using Head = std::optional<std::pair<SweepRow, std::vector<std::string>>>;
  std::vector<Head> heads;
  std::optional<uint64_t> total;
  std::string total_from;
  auto advance = [&](size_t r) {
    Head head = readers[r].Next();
    if (head) {
      const SweepRow& row = head->first;
      if (shape.keys.empty() && !head->second.empty()) {
        shape.keys = head->second;
        shape.widths.clear();
        for (const auto& key : shape.keys) shape.widths.push_back(key.size());
      } else if (head->second != shape.keys) {
        readers[r].Fail("its swept keys differ from those of " + total_from);
      }
      if (total && *total != row.combinations) readers[r].Fail("a sweep of another size than " + total_from);
      if (!total) {
        total = row.combinations;
        total_from = readers[r].path();
      }
      if (row.combination >= row.combinations) readers[r].Fail("combination number past the sweep's end");
      if (heads[r] &&
          std::pair(row.combination, row.boot) <= std::pair(heads[r]->first.combination, heads[r]->first.boot)) {
        readers[r].Fail("rows out of order at combination " + std::to_string(row.combination));
      }
    }
    heads[r] = std::move(head);
  };
  for (const auto& file : files) {
    readers.emplace_back(file);
    heads.emplace_back();
  }
  for (size_t r = 0; r < readers.size(); ++r) advance(r);
  uint64_t expected = 0;                            // the next combination to come
  std::optional<std::pair<uint64_t, size_t>> last;  // combination and the reader it came from
  for (;;) {
    size_t best = readers.size();
    for (size_t r = 0; r < readers.size(); ++r) {
      if (heads[r] &&
          (best == readers.size() || std::pair(heads[r]->first.combination, heads[r]->first.boot) <
                                         std::pair(heads[best]->first.combination, heads[best]->first.boot))) {
        best = r;
      }
    }
    if (best == readers.size()) break;
    const SweepRow& row = heads[best]->first;
    if (last && last->first == row.combination && last->second != best) {
      readers[best].Fail("combination " + std::to_string(row.combination) + " is in " + readers[last->second].path() +
                         " too");
    }
    if (!last || last->first != row.combination) {
      if (row.combination != expected) {
        throw ScenarioError("combination " + std::to_string(expected) + " of " + std::to_string(*total) +
                            " is in none of the files (a shard missing?)");
      }
      ++expected;
    }
    for (size_t a = 0; a < row.values.size(); ++a) shape.widths[a] = std::max(shape.widths[a], row.values[a].size());
    shape.boots |= row.boot != 1;
    shape.failed |= row.error.has_value();
    shape.unmet |= row.failed_expectations != 0;
    each(row);
    last = {row.combination, best};
    advance(best);
  }
  if (total && expected != *total) {
    throw ScenarioError("combination " + std::to_string(expected) + " of " + std::to_string(*total) +
                        " is in none of the files (a shard missing?)");
  }
}

}  // namespace

int MergeSweeps(const std::vector<std::string>& files, bool json_out, std::ostream& out) {
  MergeShape shape;
  // Checked whole before anything is written; then written.
  MergeRows(files, shape, [](const SweepRow&) {});
  if (json_out) {
    SweepJsonWriter writer(out, shape.keys);
    MergeShape again;
    MergeRows(files, again, [&](const SweepRow& row) { writer.Row(row); });
    writer.End();
  } else {
    SweepTable table(out, shape.keys, shape.widths, shape.boots);
    table.Header();
    MergeShape again;
    MergeRows(files, again, [&](const SweepRow& row) { table.Row(row); });
  }
  return shape.failed ? 1 : shape.unmet ? 3 : 0;
}

}  // namespace zulesim
