// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Vcd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "Board/PciFunctions.h"
#include "Board/ZuleWindow.h"
#include "Peer/FirmwarePeer.h"
#include "Report.h"

namespace zulesim {
namespace {

// Turns the state of a simulated board into a waveform dump. The constructor registers the signals
// and writes the header. Each boot then runs from BeginBoot through one OnAccess per bus access to
// EndBoot, and Finish closes the dump once after the last boot. Samples pass through Set, which
// drops unchanged values and spools the rest under the shared time now_. EndBoot merges that spool
// with the boot's log lines and hands each change to Write, the one place that emits value
// changes.
constexpr const char* kScopes[3] = {"zule1", "zule2", "zule3"};

// HfSts1 and control-register fields, as the board's models lay them out.
constexpr uint32_t kHfSts1Ready = sim::MgmtFunction::kHfSts1Bit9;
constexpr uint32_t kControlInterruptStatus = sim::ZuleWindowModel::kInterruptStatusBit;
constexpr uint32_t kControlSignal = sim::ZuleWindowModel::kSignalBit;
constexpr uint32_t kControlReady = sim::ZuleWindowModel::kReadyBit;
constexpr uint32_t kControlReset = sim::ZuleWindowModel::kResetBit;

// The shift is done in 32 bits, so both low and bits must stay below 32. Bits(0x12345678, 8, 8)
// gives 0x56.
uint64_t Bits(uint32_t value, unsigned low, unsigned bits) { return (value >> low) & ((1u << bits) - 1); }

// Identifiers from the printable range the format allows.
std::string IdOf(size_t n) {
  std::string id;
  // Base 94 with the lowest digit first: 0 gives "!", 93 gives "~", and 94 gives "!" followed by a
  // double quote. The loop tests at the end so that 0 still yields one character.
  do {
    id += static_cast<char>('!' + n % 94);
    n /= 94;
  } while (n != 0);
  return id;
}

std::string Binary(uint64_t value, unsigned width) {
  std::string out;
  for (unsigned b = width; b-- > 0;) out += ((value >> b) & 1) ? '1' : '0';
  // Leading zeros may go; keep one digit at least.
  const size_t first = out.find('1');
  // A reader extends a short vector with zeros on the left, so 5 at width 8 can go out as "101"
  // instead of "00000101".
  return first == std::string::npos ? "0" : out.substr(first);
}

// A string value may hold no white space.
std::string Word(const std::string& text) {
  std::string out;
  size_t start = 0;
  // EndBoot joins lines of the same time with " | ". Each piece is escaped on its own so that the
  // separator itself bypasses EscapeText; the loop below then turns it into "_|_".
  for (size_t end; (end = text.find(" | ", start)) != std::string::npos; start = end + 3) {
    out += EscapeText(text.substr(start, end - start)) + " | ";
  }
  out += EscapeText(text.substr(start));
  for (char& c : out) {
    if (c == ' ' || c == '\t') c = '_';
  }
  return out.empty() ? "_" : out;
}

}  // namespace

namespace {

bool ExistsAndIsNotRegular(const std::string& path) {
  struct stat st;
  // A path that does not exist fails stat and gives false, so a new dump takes the temporary-file
  // route.
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

// The initializers build on each other: in_place_ reads path_, and temp_path_ reads both. This
// holds only while Vcd.h declares the three members in this order.
VcdWriter::VcdWriter(std::string path)
    : path_(std::move(path)), in_place_(ExistsAndIsNotRegular(path_)), temp_path_(in_place_ ? path_ : path_ + ".tmp") {
  out_.open(temp_path_, std::ios::out | std::ios::trunc);
  if (!out_) throw ReportWriteError(temp_path_ + ": " + std::strerror(errno));
  spool_ = std::tmpfile();
  if (spool_ == nullptr) {
    // Saved first, because close and remove may overwrite errno.
    const int error = errno;
    out_.close();
    // The destructor does not run for a constructor that throws, so the temporary file is removed
    // here.
    if (!in_place_) std::remove(temp_path_.c_str());
    throw ReportWriteError(std::string("a temporary file for the waveform: ") + std::strerror(error));
  }
  // Signals of one scope must be added one after another, since WriteHeader opens a new module
  // whenever the scope name changes.
  boot_ = Add("run", "boot", 8);
  for (size_t z = 0; z < 3; ++z) {
    Function& f = functions_[z];
    const std::string s = kScopes[z];
    f.hfsts1 = Add(s, "hfsts1", 32);
    f.state = Add(s, "hfsts1_state", 4);
    f.ready = Add(s, "hfsts1_ready", 1);
    f.error = Add(s, "hfsts1_error", 4);
    f.mode = Add(s, "hfsts1_mode", 4);
    f.host_control = Add(s, "host_control", 32);
    f.host_ready = Add(s, "host_ready", 1);
    f.host_reset = Add(s, "host_reset", 1);
    f.host_signal = Add(s, "host_signal", 1);
    f.host_interrupt = Add(s, "host_interrupt", 1);
    f.host_read = Add(s, "host_read", 8);
    f.host_write = Add(s, "host_write", 8);
    f.host_fill = Add(s, "host_fill", 8);
    f.host_depth = Add(s, "host_depth", 8);
    f.orvo_control = Add(s, "orvo_control", 32);
    f.orvo_ready = Add(s, "orvo_ready", 1);
    f.orvo_reset = Add(s, "orvo_reset", 1);
    f.orvo_read = Add(s, "orvo_read", 8);
    f.orvo_write = Add(s, "orvo_write", 8);
    f.orvo_fill = Add(s, "orvo_fill", 8);
    f.orvo_depth = Add(s, "orvo_depth", 8);
  }
  hpet_enabled_ = Add("hpet", "enabled", 1);
  hpet_counter_ = Add("hpet", "counter", 64);
  trace_ = Add("driver", "trace", 1);
  trace_text_ = Add("driver", "trace_text", 0);
  call_ = Add("driver", "call", 1);
  call_text_ = Add("driver", "call_text", 0);
  WriteHeader();
}

VcdWriter::~VcdWriter() {
  if (spool_ != nullptr) std::fclose(spool_);
  // Without a successful Finish the partial dump is discarded, and a file already at path_ stays
  // as it was.
  if (!finished_) {
    out_.close();
    if (!in_place_) std::remove(temp_path_.c_str());
  }
}

size_t VcdWriter::Add(std::string scope, std::string name, unsigned width) {
  signals_.push_back({std::move(scope), std::move(name), width, IdOf(signals_.size())});
  return signals_.size() - 1;
}

void VcdWriter::WriteHeader() {
  out_ << "$comment zulesim: the message interface of the simulated board $end\n"
       << "$timescale 1ns $end\n";
  std::string scope;
  for (const Signal& s : signals_) {
    if (s.scope != scope) {
      // Closes the previous scope only; the last one is closed after the loop.
      if (!scope.empty()) out_ << "$upscope $end\n";
      out_ << "$scope module " << s.scope << " $end\n";
      scope = s.scope;
    }
    // Trace lines and calls: an event each, and a string with the text.
    const char* type = s.width == 0 ? "string" : (s.name == "trace" || s.name == "call") ? "event" : "wire";
    out_ << "$var " << type << ' ' << std::max(s.width, 1u) << ' ' << s.id << ' ' << s.name;
    if (s.width > 1) out_ << " [" << s.width - 1 << ":0]";
    out_ << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n";
  Check();
}

void VcdWriter::Set(size_t signal, uint64_t value) {
  Signal& s = signals_[signal];
  // The known flag lets a first value of 0 through, although value already starts at 0.
  if (s.known && s.value == value) return;
  s.known = true;
  s.value = value;
  const Spooled sample{now_, signal, value};
  // Said at the end of the boot: an access is no place to stop the driver.
  if (std::fwrite(&sample, sizeof sample, 1, spool_) != 1 && spool_error_ == 0) spool_error_ = errno != 0 ? errno : EIO;
}

void VcdWriter::BeginBoot(int index, sim::Board& board, const std::array<sim::FirmwarePeer*, 3>& peers) {
  board_ = &board;
  peers_ = peers;
  now_ = offset_ + board.clock().Now();
  Set(boot_, static_cast<uint64_t>(index));
  // Sample does not cover host_signal, so it gets its starting level here.
  for (const Function& f : functions_) Set(f.host_signal, 0);
  Sample();
}

// Drops each raised host_signal at kPulse after its rise or at limit, whichever is earlier. For a
// rise at 1000, an access at 1040 ends it at 1040, and one at 5000 ends it at 1100. now_ is moved
// back for the falling edge and restored afterwards.
void VcdWriter::EndPulses(sim::Nanoseconds limit) {
  const sim::Nanoseconds now = now_;
  for (size_t z = 0; z < 3; ++z) {
    if (!signal_pulse_[z]) continue;
    now_ = std::min(limit, pulse_at_[z] + kPulse);
    Set(functions_[z].host_signal, 0);
    signal_pulse_[z] = false;
  }
  now_ = now;
}

void VcdWriter::OnAccess(const sim::Access& access) {
  now_ = offset_ + access.t;
  // Must come before anything is recorded for this access: the falling edge may lie earlier than
  // now_, and the spool has to stay in time order. It also lets a second signalling write show as
  // a new rise.
  EndPulses(now_);
  // The doorbell bit never reads back: the write itself is the event.
  if (access.unit == sim::Unit::kWindow && access.write &&
      (access.offset & ~3u) == sim::ZuleWindowModel::kHostControl && access.width == 4 &&
      (access.value & kControlSignal) != 0) {
    for (size_t z = 0; z < 3; ++z) {
      if (kZuleFunctions[z] != access.function) continue;
      Set(functions_[z].host_signal, 1);
      signal_pulse_[z] = true;
      pulse_at_[z] = now_;
    }
  }
  Sample();
}

void VcdWriter::Sample() {
  for (size_t z = 0; z < 3; ++z) {
    const Function& f = functions_[z];
    const uint32_t hfsts1 = board_->HfSts1(kZuleFunctions[z]);
    Set(f.hfsts1, hfsts1);
    Set(f.state, Bits(hfsts1, 0, 4));
    Set(f.ready, (hfsts1 & kHfSts1Ready) != 0);
    Set(f.error, Bits(hfsts1, 12, 4));
    Set(f.mode, Bits(hfsts1, 16, 4));
    // Without a peer the control-register signals get no samples; the HfSts1 ones above still do.
    if (peers_[z] == nullptr) continue;
    const uint32_t host = peers_[z]->host_control();
    const uint32_t orvo = peers_[z]->orvo_control();
    Set(f.host_control, host);
    Set(f.host_ready, (host & kControlReady) != 0);
    Set(f.host_reset, (host & kControlReset) != 0);
    Set(f.host_interrupt, (host & kControlInterruptStatus) != 0);
    Set(f.host_read, Bits(host, 8, 8));
    Set(f.host_write, Bits(host, 16, 8));
    // The pointers wrap at 256, so the difference is masked to 8 bits: write 2 and read 250 give a
    // fill of 8.
    Set(f.host_fill, (Bits(host, 16, 8) - Bits(host, 8, 8)) & 0xFF);
    Set(f.host_depth, Bits(host, 24, 8));
    Set(f.orvo_control, orvo);
    Set(f.orvo_ready, (orvo & kControlReady) != 0);
    Set(f.orvo_reset, (orvo & kControlReset) != 0);
    Set(f.orvo_read, Bits(orvo, 8, 8));
    Set(f.orvo_write, Bits(orvo, 16, 8));
    Set(f.orvo_fill, (Bits(orvo, 16, 8) - Bits(orvo, 8, 8)) & 0xFF);
    Set(f.orvo_depth, Bits(orvo, 24, 8));
  }
  Set(hpet_enabled_, board_->HpetEnabled());
  if (!counter_written_ || now_ - counter_written_at_ >= kCounterStep || !board_->HpetEnabled()) {
    const uint64_t before = signals_[hpet_counter_].value;
    Set(hpet_counter_, board_->HpetCounter());
    // The step restarts only when a new value was recorded. If the counter stood still, the next
    // access tries again at once.
    if (signals_[hpet_counter_].value != before || !counter_written_) {
      counter_written_ = true;
      counter_written_at_ = now_;
    }
  }
}

void VcdWriter::EndBoot(const BootReport& report) {
  // No further access will end a pulse, so it runs its full kPulse. This must precede the rewind
  // so that the edge reaches the spool.
  EndPulses(UINT64_MAX);
  // The trace lines and calls of the boot, put among the samples in time order.
  std::vector<Change> markers;
  for (const LogLine& line : report.log) {
    const bool trace = line.channel == "trace";
    if (!trace && line.channel != "call") continue;
    const sim::Nanoseconds t = offset_ + line.t;
    // The first line at a given time adds an event and its text; later ones of the same channel
    // only extend that text. Two trace lines "a" and "b" at one time give one event with "a | b".
    const size_t text = trace ? trace_text_ : call_text_;
    // A signal holds one value per time: lines at the same time share it.
    auto same =
        std::find_if(markers.rbegin(), markers.rend(), [&](const Change& c) { return c.t == t && c.signal == text; });
    if (same != markers.rend()) {
      same->text += " | " + line.text;
      continue;
    }
    markers.push_back({t, trace ? trace_ : call_, 1, {}});
    markers.push_back({t, text, 0, line.text});
  }
  if (spool_error_ != 0) {
    throw ReportWriteError(std::string("the waveform's temporary file: ") + std::strerror(spool_error_));
  }
  // Samples first where a marker has the same time, as they were taken.
  std::rewind(spool_);
  Spooled sample;
  bool have = std::fread(&sample, sizeof sample, 1, spool_) == 1;
  size_t m = 0;
  while (have || m < markers.size()) {
    // The merge holds one sample in memory and relies on both sequences being in time order.
    if (have && (m == markers.size() || sample.t <= markers[m].t)) {
      Write({sample.t, static_cast<size_t>(sample.signal), sample.value, {}});
      have = std::fread(&sample, sizeof sample, 1, spool_) == 1;
    } else {
      Write(markers[m++]);
    }
  }
  // fread returns short both at the end and on an error; only ferror tells them apart.
  if (std::ferror(spool_)) throw ReportWriteError("the waveform's temporary file could not be read back");
  // Closing deletes the temporary file, and the next boot starts with an empty one. signals_ is
  // kept, so a value that carries over between boots is not written again.
  std::fclose(spool_);
  spool_ = std::tmpfile();
  if (spool_ == nullptr)
    throw ReportWriteError(std::string("a temporary file for the waveform: ") + std::strerror(errno));
  Check();
  offset_ += report.virtual_time;
  board_ = nullptr;
  peers_ = {};
}

void VcdWriter::Write(const Change& c) {
  // A change that is not later than written_ goes out under the time already printed, so the axis
  // does not run backwards.
  if (!time_written_ || c.t > written_) {
    written_ = std::max(c.t, written_);
    out_ << '#' << written_ << '\n';
    time_written_ = true;
  }
  const Signal& s = signals_[c.signal];
  if (s.width == 0) {
    out_ << 's' << Word(c.text) << ' ' << s.id << '\n';
  } else if (s.width == 1) {
    // Events take this path too: their markers carry the value 1.
    out_ << (c.value ? '1' : '0') << s.id << '\n';
  } else {
    out_ << 'b' << Binary(c.value, s.width) << ' ' << s.id << '\n';
  }
}

void VcdWriter::Finish() {
  // One more nanosecond gives the last change a visible extent.
  out_ << '#' << written_ + 1 << '\n';
  out_.close();
  // Closing flushes the buffered rest, so a failed write may show only now. It is tested before
  // the rename so that an incomplete dump does not take the final name.
  if (!out_) throw ReportWriteError(temp_path_ + ": " + std::strerror(errno));
  if (!in_place_ && std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    throw ReportWriteError(path_ + ": " + std::strerror(errno));
  }
  // Set last: if anything above throws, the destructor still removes the temporary file.
  finished_ = true;
}

void VcdWriter::Check() {
  // A stream can fail without setting errno, hence the fallback text.
  if (!out_) throw ReportWriteError(temp_path_ + ": " + (errno != 0 ? std::strerror(errno) : "write failed"));
}

}  // namespace zulesim
