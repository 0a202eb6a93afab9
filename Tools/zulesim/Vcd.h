// SPDX-License-Identifier: BSD-2-Clause-Patent
// A value-change dump of the message interface, for a waveform viewer: per
// ZULE function its HfSts1 and fields, both control registers with their
// ready, reset and interrupt bits and the host's signal, the buffers'
// pointers and fill levels; the HPET's enable and counter; the driver's
// trace lines and zulesim's calls as events with their text. Timescale
// 1 ns; the boots of a run follow each other on one time axis.
//
// The signals are sampled from the models after every bus access, a write
// once it has taken effect (the firmware's own changes show at the next
// access, a fraction of a microsecond later). The HPET counter moves on every read; it is written
// at most once per kCounterStep so that a long wait stays a small file.
// A boot's samples wait in an unnamed temporary file until the boot's log
// is known, then go out merged with its markers, so memory stays bounded
// however long the boot. The dump goes to FILE.tmp and takes FILE's name
// only once whole.
#ifndef ZULESIM_VCD_H_
#define ZULESIM_VCD_H_

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Simulation.h"

namespace zulesim {

class VcdWriter final : public BootObserver {
 public:
  static constexpr sim::Nanoseconds kCounterStep = sim::kMillisecond;
  // How long host_signal stays 1 after a write that signals the firmware
  // (or until the next access, if that comes sooner).
  static constexpr sim::Nanoseconds kPulse = 100;

  // Throws ReportWriteError when FILE.tmp cannot be created.
  explicit VcdWriter(std::string path);
  ~VcdWriter() override;

  void BeginBoot(int index, sim::Board& board, const std::array<sim::FirmwarePeer*, 3>& peers) override;
  void OnAccess(const sim::Access& access) override;
  void EndBoot(const BootReport& report) override;
  // Writes what is left and renames the file. Throws ReportWriteError.
  void Finish();

 private:
  struct Signal {
    std::string scope;
    std::string name;
    unsigned width;  // 0: a string; 1: a bit; more: a vector
    std::string id;
    uint64_t value = 0;
    bool known = false;  // written at least once
  };
  struct Change {
    sim::Nanoseconds t;
    size_t signal;
    uint64_t value;
    std::string text;  // string signals (markers) only
  };
  // A sample as it waits in the spool: no text.
  struct Spooled {
    sim::Nanoseconds t;
    uint64_t signal;
    uint64_t value;
  };

  size_t Add(std::string scope, std::string name, unsigned width);
  void Set(size_t signal, uint64_t value);
  void Sample();
  void Write(const Change& change);
  void WriteHeader();
  void Check();

  const std::string path_;
  // A target that exists and is not a regular file (/dev/null, a pipe) is
  // written in place: renaming over it would replace the node itself.
  const bool in_place_;
  const std::string temp_path_;
  std::ofstream out_;
  bool finished_ = false;
  std::vector<Signal> signals_;
  std::FILE* spool_ = nullptr;    // the current boot's samples, in time order
  int spool_error_ = 0;           // errno of a failed write to it
  sim::Nanoseconds offset_ = 0;   // where the current boot starts on the axis
  sim::Nanoseconds now_ = 0;      // axis time of the latest sample
  sim::Nanoseconds written_ = 0;  // the latest time written
  bool time_written_ = false;
  sim::Nanoseconds counter_written_at_ = 0;
  bool counter_written_ = false;
  sim::Board* board_ = nullptr;
  std::array<sim::FirmwarePeer*, 3> peers_{};

  // Signal numbers.
  size_t boot_;
  struct Function {
    size_t hfsts1, state, ready, error, mode;
    size_t host_control, host_ready, host_reset, host_signal, host_interrupt, host_read, host_write, host_fill,
        host_depth;
    size_t orvo_control, orvo_ready, orvo_reset, orvo_read, orvo_write, orvo_fill, orvo_depth;
  };
  std::array<Function, 3> functions_{};
  size_t hpet_enabled_, hpet_counter_;
  size_t trace_, trace_text_, call_, call_text_;
  void EndPulses(sim::Nanoseconds limit);
  bool signal_pulse_[3] = {};
  sim::Nanoseconds pulse_at_[3] = {};
};

}  // namespace zulesim

#endif
