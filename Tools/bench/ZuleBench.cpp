// SPDX-License-Identifier: BSD-2-Clause-Patent
// zule_bench: how fast the simulator runs what takes longest, measured with
// Google Benchmark. A measurement, not a test: nothing here can fail a build.
//
//   Wait/<name>/exact|fast   the driver's worst waits, booted as zulesim
//                            boots them, exact and with the idle
//                            fast-forward: wall time, the virtual time the
//                            run covers (virtual_s) and virtual per wall
//                            second (x_real_time)
//   Wait/<name>/exact/accesses  the exact run with --accesses: every access
//                            kept, filtered and folded, and every entry
//                            decoded to its text (entries per run in
//                            log_entries)
//   Calls/<n>                n one-KiB echo SendwAck calls after one boot
//   Boots64                  64 boots of the 15 s ready wait, reports dropped
//                            as they end (as --quiet does)
//   Sweep240                 16 states x 3 series x 5 Setup options on
//                            worker processes (healthy boots per minute in
//                            boots_per_min)
//   Image/<what>/host|image  the same run on the host build and on the
//                            shipped ZuleDxe.efi in the emulated processor,
//                            side by side: Calls20 (20 one-KiB SendwAck
//                            calls after one boot) and ReadyWait15s (the
//                            15 s ready wait, fast-forward on). Needs the
//                            image (ZULE_IMAGE, default build/uefi/ZuleDxe.efi).
//
// Run `make bench`, or build/bin/zule_bench with any Google Benchmark flag
// (--benchmark_filter=Wait, --benchmark_repetitions=5, ...).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <initializer_list>
#include <string>
#include <vector>

#include "Board/AccessDecode.h"
#include "Cpu/EmulatedDriver.h"
#include "Cpu/PeImage.h"
#include "Scenario.h"
#include "Simulation.h"
#include "Sweep.h"

namespace {

zulesim::Scenario Load(const std::string& text, const std::vector<std::string>& sets = {}) {
  const std::string path = "/tmp/zule-bench-" + std::to_string(getpid()) + ".toml";
  std::ofstream(path) << text;
  zulesim::Scenario scenario = zulesim::LoadScenario(path, sets);
  std::remove(path.c_str());
  return scenario;
}

// Runs the scenario once per iteration; virtual time summed over the boots.
// With `accesses`, as --accesses runs it: the access log kept and each of
// its entries decoded as the report would print it.
void RunScenarioBench(benchmark::State& state, const zulesim::Scenario& scenario, bool accesses = false,
                      sim::Driver* driver = nullptr) {
  zulesim::RunOptions options;
  options.driver = driver;
  options.keep_log = false;
  options.record_accesses = accesses;
  double virtual_seconds = 0;
  double entries = 0;
  size_t text_bytes = 0;
  for (auto _ : state) {
    zulesim::RunScenario(scenario, options, [&](const zulesim::BootReport& boot) {
      virtual_seconds += static_cast<double>(boot.virtual_time) / sim::kSecond;
      for (const auto& entry : boot.accesses)
        text_bytes += sim::Decode(entry.access, boot.series).Text(entry.access).size();
      entries += static_cast<double>(boot.accesses.size());
    });
  }
  benchmark::DoNotOptimize(text_bytes);
  state.counters["virtual_s"] = benchmark::Counter(virtual_seconds, benchmark::Counter::kAvgIterations);
  state.counters["x_real_time"] = benchmark::Counter(virtual_seconds, benchmark::Counter::kIsRate);
  if (accesses) state.counters["log_entries"] = benchmark::Counter(entries, benchmark::Counter::kAvgIterations);
}

constexpr const char* kEchoCall =
    "[[call]]\nop = \"SendwAck\"\nfunction = 0\nhost_address = 2\norvo_address = 0x7E\ncapacity = 1024\n";

struct Wait {
  const char* name;
  std::string scenario;
};

const Wait kWaits[] = {
    {"ReadyWait15s", "[firmware]\nready_after_ms = \"never\"\n"},
    {"ReadyWait15sFreeConsole", "[cost]\nserial_baud = 0\n[firmware]\nready_after_ms = \"never\"\n"},
    {"PrimarySendwAckNeverConsumed",
     "[firmware]\nfaults = [\"no_consume\"]\n[[call]]\nop = \"PrimarySendwAck\"\nheader = 0x80010020\n"
     "data = \"01\"\ncapacity = 11\n"},
    {"IndexedSendwAckNoReply",
     std::string("[firmware]\nfaults = [\"no_reply\"]\n") + kEchoCall + "data = \"01 02 03 04\"\n"},
    {"PmTimerPausedReadMsg", "[[call]]\nop = \"ReadMsg\"\nfunction = 0\nblocking = 1\ncapacity = 64\n"},
};

void RegisterWaits() {
  for (const Wait& wait : kWaits) {
    for (bool fast : {false, true}) {
      zulesim::Scenario scenario = Load(wait.scenario);
      for (auto& boot : scenario.boots) boot.cost.fast_forward = fast;
      benchmark::RegisterBenchmark((std::string("Wait/") + wait.name + (fast ? "/fast" : "/exact")).c_str(),
                                   [scenario](benchmark::State& state) { RunScenarioBench(state, scenario); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.2);
      if (fast) continue;
      benchmark::RegisterBenchmark((std::string("Wait/") + wait.name + "/exact/accesses").c_str(),
                                   [scenario](benchmark::State& state) { RunScenarioBench(state, scenario, true); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.2);
    }
  }
}

void RegisterCalls() {
  std::string data = "data = \"";
  for (int i = 0; i < 1024; ++i) data += "5a";
  data += "\"\n";
  for (int calls : {100, 1000}) {
    std::string text;
    for (int i = 0; i < calls; ++i) text += std::string(kEchoCall) + data;
    zulesim::Scenario scenario = Load(text);
    benchmark::RegisterBenchmark(("Calls/" + std::to_string(calls)).c_str(),
                                 [scenario](benchmark::State& state) { RunScenarioBench(state, scenario); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

// The shipped image against the host build on the same runs. The emulated
// machine is built once, as zulesim builds it once per run.
void RegisterImage() {
  const char* env = std::getenv("ZULE_IMAGE");
  const std::string path = env != nullptr ? env : ZULE_DEFAULT_IMAGE;
  static std::unique_ptr<sim::EmulatedDriver> emulated;
  try {
    emulated = std::make_unique<sim::EmulatedDriver>(sim::PeImage::Read(path), path);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zule_bench: no Image benchmarks: %s: %s\n", path.c_str(), error.what());
    return;
  }
  std::string data = "data = \"";
  for (int i = 0; i < 1024; ++i) data += "5a";
  data += "\"\n";
  std::string calls;
  for (int i = 0; i < 20; ++i) calls += std::string(kEchoCall) + data;
  const std::pair<const char*, std::string> runs[] = {
      {"Calls20", calls},
      {"ReadyWait15s", "[firmware]\nready_after_ms = \"never\"\n"},
  };
  for (const auto& [name, text] : runs) {
    const zulesim::Scenario scenario = Load(text);
    for (sim::Driver* driver : {static_cast<sim::Driver*>(nullptr), static_cast<sim::Driver*>(emulated.get())}) {
      benchmark::RegisterBenchmark(
          (std::string("Image/") + name + (driver != nullptr ? "/image" : "/host")).c_str(),
          [scenario, driver](benchmark::State& state) { RunScenarioBench(state, scenario, false, driver); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.5);
    }
  }
}

void BM_Boots64(benchmark::State& state) {
  const zulesim::Scenario scenario = Load("boots = 64\n[firmware]\nready_after_ms = \"never\"\n");
  RunScenarioBench(state, scenario);
}
BENCHMARK(BM_Boots64)->Name("Boots64")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Every combination of the sweeps, loaded before the clock runs.
void RunSweepBench(benchmark::State& state, std::initializer_list<const char*> sweeps) {
  std::vector<zulesim::SweepAxis> axes;
  for (const char* sweep : sweeps) axes.push_back(zulesim::ParseSweep(sweep));
  const zulesim::SweepPlan plan(std::move(axes));
  std::vector<zulesim::Scenario> scenarios;
  for (uint64_t c = 0; c < plan.total(); ++c) scenarios.push_back(Load("", plan.Assignments(c)));
  double rows = 0;
  for (auto _ : state) {
    zulesim::RunSweep(
        plan, [&](uint64_t c) { return scenarios[c]; }, {}, [&](const zulesim::SweepRow&) { rows += 1; });
  }
  state.counters["boots"] = benchmark::Counter(rows, benchmark::Counter::kAvgIterations);
  state.counters["boots_per_min"] = benchmark::Counter(rows * 60, benchmark::Counter::kIsRate);
}

void BM_Sweep240(benchmark::State& state) {
  RunSweepBench(state, {"firmware.state=0..15", "board.lpc_device_id=0xA141,0x9D41,0x3E81", "setup.orvo_enable=0..4"});
}
BENCHMARK(BM_Sweep240)->Name("Sweep240")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

void BM_HealthySweep(benchmark::State& state) {
  // Healthy boots differing in a Setup byte the driver does not read.
  RunSweepBench(state, {"setup.bytes.100=0..255", "setup.bytes.101=0..15"});
}
BENCHMARK(BM_HealthySweep)->Name("HealthySweep4096")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  RegisterWaits();
  RegisterCalls();
  RegisterImage();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
