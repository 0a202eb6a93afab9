// SPDX-License-Identifier: BSD-2-Clause-Patent
// Sweeps: one scenario run for every combination of swept values, spread
// over worker processes (the driver's globals allow one boot at a time per
// process), each boot summed up in one row. Rows are written as they finish,
// in combination order, so a sweep costs the memory of a few rows however
// many combinations it has; a sweep can also be cut into shards for several
// machines and the shards' outputs joined again.
#ifndef ZULESIM_SWEEP_H_
#define ZULESIM_SWEEP_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Cpu/PeImage.h"
#include "Scenario.h"

namespace zulesim {

// Far more than anyone sweeps on purpose in one process; a typo in a range
// stops here. A shard is checked on its own.
constexpr uint64_t kMaxCombinations = 100'000;

// One --sweep KEY=V1,V2,... (or KEY=FIRST..LAST for integers).
struct SweepAxis {
  std::string key;
  std::vector<std::string> values;
};

// Throws ScenarioError naming the bad sweep.
SweepAxis ParseSweep(const std::string& sweep);

// The index-th of `count` parts of a sweep: the combinations whose number
// leaves `index` when divided by `count`, so every part gets an even share
// of each axis and the parts together are the sweep.
struct Shard {
  uint64_t index = 0;
  uint64_t count = 1;
};

// "K/N" from --shard (`from` names the source in messages: "--shard").
// Throws ScenarioError for anything but two whole numbers with K < N.
Shard ParseShard(const std::string& text, const std::string& from);
// From ZULESIM_TOTAL_SHARDS and ZULESIM_SHARD_INDEX, as GoogleTest takes
// its own pair; nullopt when neither is set. Throws ScenarioError when only
// one is set or a value is bad.
std::optional<Shard> ShardFromEnvironment();

// The combinations of the axes, first axis slowest, numbered from 0, and the
// shard of them this process runs. They are never listed: a combination is
// made from its number when it is needed.
class SweepPlan {
 public:
  // Throws ScenarioError when the shard has more than kMaxCombinations.
  SweepPlan(std::vector<SweepAxis> axes, Shard shard = {});

  const std::vector<SweepAxis>& axes() const { return axes_; }
  uint64_t total() const { return total_; }  // combinations of the whole sweep
  uint64_t size() const;                     // ... of this shard
  // The number of the shard's i-th combination in the whole sweep.
  uint64_t Combination(uint64_t i) const { return shard_.index + i * shard_.count; }
  // Its settings, as --set assignments after the user's ("KEY=VALUE").
  std::vector<std::string> Assignments(uint64_t combination) const;
  std::vector<std::string> Values(uint64_t combination) const;

 private:
  std::vector<SweepAxis> axes_;
  Shard shard_;
  uint64_t total_ = 1;
};

// What a sweep shows of one boot.
struct SweepRow {
  uint64_t combination = 0;         // its number in the whole sweep
  uint64_t combinations = 0;        // how many the whole sweep has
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
  // The image every combination runs (each worker emulates its own); null:
  // the host build.
  const sim::PeImage* image = nullptr;
  std::string image_path;
};

// Runs the plan's combinations, each the scenario `make` returns for its
// number (every combination was loaded once already, so that a bad value
// stopped everything before anything ran), and hands each row to `each_row`
// in combination order as soon as every earlier row has been handed on.
// Workers take the next combination when they finish one. A combination
// that fails, even by crashing its worker, gets a row with its error; the
// others run on. What `each_row` throws stops the sweep and comes out here.
void RunSweep(const SweepPlan& plan, const std::function<Scenario(uint64_t combination)>& make,
              const SweepOptions& options, const std::function<void(const SweepRow&)>& each_row);

// The text table, a row at a time. Column widths come from the axes (the
// longest value of each) and from the fixed columns' widest entries, so the
// header can be written before any row is known.
class SweepTable {
 public:
  // `widths`: one per key, at least the key's length; `boots`: a column for
  // the boot number (some combination boots more than once).
  SweepTable(std::ostream& out, std::vector<std::string> keys, std::vector<size_t> widths, bool boots);
  static std::vector<size_t> AxisWidths(const std::vector<SweepAxis>& axes);
  void Header();
  void Row(const SweepRow& row);

 private:
  void Line(const std::vector<std::string>& cells);

  std::ostream& out_;
  std::vector<std::string> keys_;
  std::vector<size_t> widths_;
  bool boots_;
};

// The JSON array, a row at a time: the shape of one dump with an indent of 2.
class SweepJsonWriter {
 public:
  explicit SweepJsonWriter(std::ostream& out, std::vector<std::string> keys) : out_(out), keys_(std::move(keys)) {}
  void Row(const SweepRow& row);
  void End();

 private:
  std::ostream& out_;
  std::vector<std::string> keys_;
  size_t written_ = 0;
};

// Joins the JSON outputs of a sweep's shards, given in any order, into the
// report of the whole sweep (the table, or with `json` the array); returns
// the exit status the unsharded sweep would have had. Everything is checked
// before anything is written: files that are no sweep rows, of different
// sweeps, a combination twice or one missing throw ScenarioError.
int MergeSweeps(const std::vector<std::string>& files, bool json, std::ostream& out);

}  // namespace zulesim

#endif
