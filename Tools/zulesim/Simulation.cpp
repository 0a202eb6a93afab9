// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulation.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include "Board/AccessDecode.h"
#include "CallText.h"
#include "Machine.h"
#include "Peer/FirmwarePeer.h"
#include "Peer/PeerConfig.h"
#include "Protocol/ZuleProtocol.h"
#include "Uefi/Guid.h"
#include "Uefi/KeptLog.h"
#include "Uefi/VariableStore.h"

// The driver's image entry point: the one driver symbol zulesim calls, as the
// firmware would.
extern "C" EFI_STATUS EFIAPI ZuleImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

namespace zulesim {
namespace {

// The platform's Setup record and the driver's end-of-post record, as the
// platform stores them.
constexpr EFI_GUID kZuleGuid = ZULE_PROTOCOL_GUID;
const std::u16string kSetupName = u"Setup";
const std::u16string kEopName = u"EOPStatus";
constexpr uint32_t kEopAttributes = 7;  // non-volatile, boot-service and runtime access
constexpr uint32_t kOrvoEnableOffset = 64;
constexpr uint32_t kEopConditionOffset = 65;

constexpr const char* kPeerNames[3] = {"zule1", "zule2", "zule3"};

// Words past the caller's buffer that a call must leave alone. The pattern
// is no value a peer or the driver would write on purpose.
constexpr size_t kGuardWords = 16;
// After the last call the firmware gets this long to finish what the call
// set going (a message the call sent and did not wait for), as it would
// while the caller went on with other work.
constexpr sim::Nanoseconds kSettleAfterCalls = sim::kMillisecond;
constexpr uint32_t kGuardWord = 0x5A3CC3A5;

sim::PeerConfig PeerConfigFor(const FirmwareSettings& firmware, bool with_faults) {
  sim::PeerConfig config;
  config.interface_major = firmware.interface_major;
  config.interface_minor = firmware.interface_minor;
  config.interface_info = firmware.interface_info;
  config.firmware_version = firmware.firmware_version;
  config.host_depth = static_cast<uint8_t>(firmware.host_depth);
  config.orvo_depth = static_cast<uint8_t>(firmware.orvo_depth);
  config.reply_latency = firmware.reply_latency_us * sim::kMicrosecond;
  // The loader accepted only known names.
  if (with_faults) {
    for (const auto& name : firmware.faults) sim::ApplyFault(config, name);
  }
  return config;
}

sim::MachineConfig MachineConfigFor(const BootSettings& settings, const RunOptions& options) {
  sim::MachineConfig config;
  sim::BoardConfig& board = config.board;
  board.lpc_device_id = settings.board.lpc_device_id;
  board.p2sb_hidden = settings.board.p2sb_hidden;
  board.hpet_config = settings.board.hpet_config;
  board.cost = settings.cost;

  const FirmwareSettings& firmware = settings.firmware;
  std::optional<sim::Nanoseconds> bit9_at;
  if (auto us = firmware.Bit9AtUs()) bit9_at = *us * sim::kMicrosecond;

  sim::MgmtFunctionConfig& zule1 = board.functions[0];
  zule1.present = firmware.present;
  zule1.hfsts1 = firmware.HfSts1Value();
  zule1.hfsts1_bit9_at = bit9_at;
  zule1.hfsts2 = firmware.hfsts2;

  sim::MgmtFunctionConfig& zule2 = board.functions[1];
  zule2.present = firmware.zule2_present;
  zule2.hfsts1 = firmware.zule2_hfsts1.value_or(zule1.hfsts1);
  zule2.hfsts1_bit9_at = firmware.zule2_hfsts1 ? std::nullopt : bit9_at;

  sim::MgmtFunctionConfig& zule3 = board.functions[4];
  zule3.present = firmware.zule3_present;
  zule3.hfsts1 = zule1.hfsts1;
  zule3.hfsts1_bit9_at = bit9_at;

  // The machine builds the firmware peers; only ZULE-1's shows the faults.
  config.peers.clear();
  for (size_t z = 0; z < kZuleFunctions.size(); ++z) {
    config.peers[kZuleFunctions[z]] = PeerConfigFor(firmware, z == 0);
  }

  config.uefi.record_capacity = options.record_capacity;
  config.uefi.debug_output = settings.uefi.debug_output;
  config.uefi.status_code = settings.uefi.status_code;
  config.uefi.hob_list = settings.uefi.hob_list;
  for (const auto& [service, status] : settings.uefi.failing_services) config.uefi.failing_services[service] = status;
  return config;
}

void WriteSetup(const SetupSettings& settings, sim::VariableStore& vars) {
  if (settings.present == false) {
    vars.Erase(kSetupName, sim::kSetupVendorGuid);
    return;
  }
  std::optional<std::vector<uint8_t>> existing = vars.Get(kSetupName, sim::kSetupVendorGuid);
  std::vector<uint8_t> data;
  uint32_t attributes;
  if (!existing) {
    data.assign(settings.size.value_or(SetupSettings::kDefaultSize), 0);
    attributes = settings.attributes.value_or(SetupSettings::kDefaultAttributes);
    // A record of 64 bytes or fewer has no room for these; so be it.
    if (data.size() > kOrvoEnableOffset) {
      data[kOrvoEnableOffset] = settings.orvo_enable.value_or(SetupSettings::kDefaultOrvoEnable);
    }
    if (data.size() > kEopConditionOffset) {
      data[kEopConditionOffset] = settings.eop_condition_after_reset.value_or(SetupSettings::kDefaultEopCondition);
    }
  } else {
    data = std::move(*existing);
    attributes = settings.attributes.value_or(vars.Attributes(kSetupName, sim::kSetupVendorGuid).value_or(0));
    if (settings.size) data.resize(*settings.size, 0);
    if (settings.orvo_enable && data.size() > kOrvoEnableOffset) data[kOrvoEnableOffset] = *settings.orvo_enable;
    if (settings.eop_condition_after_reset && data.size() > kEopConditionOffset) {
      data[kEopConditionOffset] = *settings.eop_condition_after_reset;
    }
  }
  for (const auto& [offset, value] : settings.bytes) {
    if (offset < data.size()) data[offset] = value;
  }
  vars.Put(kSetupName, sim::kSetupVendorGuid, attributes, std::move(data));
}

void WriteEop(const EopSettings& settings, sim::VariableStore& vars) {
  if (settings.status) {
    vars.Put(kEopName, kZuleGuid, kEopAttributes, {*settings.status});
  } else {
    vars.Erase(kEopName, kZuleGuid);
  }
}

std::optional<VariableImage> ReadVariable(const sim::VariableStore& vars, const std::u16string& name,
                                          const EFI_GUID& vendor) {
  std::optional<std::vector<uint8_t>> data = vars.Get(name, vendor);
  if (!data) return std::nullopt;
  return VariableImage{vars.Attributes(name, vendor).value_or(0), std::move(*data)};
}

uint32_t Words(size_t bytes) { return static_cast<uint32_t>((bytes + 3) / 4); }

// The caller's buffer of one protocol call, followed by guard words, in
// memory the driver can reach (in the emulated machine, right before an
// unmapped page).
class CallBuffer {
 public:
  CallBuffer(sim::Machine& machine, const std::vector<uint8_t>& content, size_t room_bytes)
      : usable_(std::max<size_t>({Words(content.size()), Words(room_bytes), 1})),
        words_(reinterpret_cast<uint32_t*>(machine.CallerMemory((usable_ + kGuardWords) * 4, 4))) {
    std::fill(words_ + usable_, words_ + usable_ + kGuardWords, kGuardWord);
    if (!content.empty()) std::memcpy(words_, content.data(), content.size());
  }

  UINT32* data() { return words_; }
  uint64_t address() const { return reinterpret_cast<uint64_t>(words_); }
  size_t usable_bytes() const { return usable_ * 4; }

  std::vector<uint8_t> Bytes(size_t count) const {
    count = std::min(count, usable_bytes());
    std::vector<uint8_t> out(count);
    std::memcpy(out.data(), words_, count);
    return out;
  }

  // Guard bytes that no longer hold the pattern.
  size_t Overrun() const {
    size_t changed = 0;
    for (size_t i = usable_; i < usable_ + kGuardWords; ++i) {
      for (unsigned b = 0; b < 4; ++b) {
        if (((words_[i] ^ kGuardWord) >> (8 * b)) & 0xFF) ++changed;
      }
    }
    return changed;
  }

 private:
  size_t usable_;
  uint32_t* words_;
};

// A UINT32 the driver fills in (a length, a status word), where it can reach.
class CallWord {
 public:
  CallWord(sim::Machine& machine, uint32_t value)
      : word_(reinterpret_cast<uint32_t*>(machine.CallerMemory(sizeof(uint32_t), 4))) {
    *word_ = value;
  }
  uint64_t address() const { return reinterpret_cast<uint64_t>(word_); }
  uint32_t value() const { return *word_; }

 private:
  uint32_t* word_;
};

std::vector<uint8_t> PacketOf(const CallSettings& settings) {
  std::vector<uint8_t> packet;
  if (settings.header) {
    for (unsigned b = 0; b < 4; ++b) packet.push_back(static_cast<uint8_t>(*settings.header >> (8 * b)));
  }
  packet.insert(packet.end(), settings.data.begin(), settings.data.end());
  return packet;
}

// Bytes of a primary packet the driver reads: word 0 and the body its length
// field (bits 24:16) claims, which may be more than the scenario gave; the
// buffer holds zeros there.
size_t PrimaryPacketBytes(const std::vector<uint8_t>& packet) {
  uint32_t header = 0;
  // An empty packet has no array to copy from.
  if (!packet.empty()) std::memcpy(&header, packet.data(), std::min<size_t>(packet.size(), 4));
  return std::max<size_t>(packet.size(), 4 + ((header >> 16) & 0x1FF));
}

// Runs one call through the table, in whichever driver the machine runs.
// Runs inside Machine::Call.
void Invoke(sim::Machine& machine, ZULE_PROTOCOL* protocol, CallRecord& record) {
  const CallSettings& settings = record.request;
  const std::string& op = settings.op;
  if (settings.flow_control_address) protocol->FlowControlAddress = *settings.flow_control_address;
  auto call = [&](auto slot, std::initializer_list<uint64_t> args) {
    return static_cast<EFI_STATUS>(machine.CallSlot(reinterpret_cast<const void*>(slot), args));
  };
  const uint64_t self = reinterpret_cast<uint64_t>(protocol);

  if (op == "PrimaryInitialize") {
    record.status = call(protocol->PrimaryInitialize, {});
  } else if (op == "GetOrvoStatus" || op == "GetOrvoMode") {
    CallWord value(machine, 0);
    record.status = call(op == "GetOrvoStatus" ? reinterpret_cast<const void*>(protocol->GetOrvoStatus)
                                               : reinterpret_cast<const void*>(protocol->GetOrvoMode),
                         {value.address()});
    if (record.status == EFI_SUCCESS) record.value = value.value();
  } else if (op == "PrimaryWaitOrvoReady") {
    record.status = call(protocol->PrimaryWaitOrvoReady, {});
  } else if (op == "NotSupported") {
    record.status = call(protocol->NotSupported, {});
  } else if (op == "PrimarySendwAck" || op == "PrimaryReadMsg") {
    // Room for the reply's header word plus `capacity` bytes of body.
    std::vector<uint8_t> packet = op == "PrimarySendwAck" ? PacketOf(settings) : std::vector<uint8_t>{};
    const size_t request = op == "PrimarySendwAck" ? PrimaryPacketBytes(packet) : 0;
    CallBuffer buffer(machine, packet, std::max(request, 4 + size_t{settings.capacity}));
    CallWord length(machine, settings.capacity);
    record.status = op == "PrimarySendwAck"
                        ? call(protocol->PrimarySendwAck, {self, buffer.address(), length.address()})
                        : call(protocol->PrimaryReadMsg, {self, buffer.address(), length.address()});
    record.length = length.value();
    if (record.status == EFI_SUCCESS) record.data = buffer.Bytes(4 + size_t{length.value()});
    record.overrun = buffer.Overrun();
  } else if (op == "PrimarySendMsg") {
    const std::vector<uint8_t> packet = PacketOf(settings);
    CallBuffer buffer(machine, packet, PrimaryPacketBytes(packet));
    record.status = call(protocol->PrimarySendMsg, {self, buffer.address()});
    record.overrun = buffer.Overrun();
  } else if (op == "SendwAck") {
    CallBuffer buffer(machine, settings.data, settings.capacity);
    CallWord length(machine, settings.capacity);
    record.status = call(protocol->SendwAck, {settings.function, buffer.address(), settings.data.size(),
                                              length.address(), settings.host_address, settings.orvo_address});
    record.length = length.value();
    if (record.status == EFI_SUCCESS) record.data = buffer.Bytes(length.value());
    record.overrun = buffer.Overrun();
  } else if (op == "ReadMsg") {
    CallBuffer buffer(machine, {}, settings.capacity);
    CallWord length(machine, settings.capacity);
    record.status = call(protocol->ReadMsg, {settings.function, settings.blocking, buffer.address(), length.address()});
    record.length = length.value();
    if (record.status == EFI_SUCCESS) record.data = buffer.Bytes(length.value());
    record.overrun = buffer.Overrun();
  } else if (op == "SendMsg") {
    CallBuffer buffer(machine, settings.data, 0);
    record.status = call(protocol->SendMsg, {settings.function, buffer.address(), settings.data.size(),
                                             settings.host_address, settings.orvo_address});
    record.overrun = buffer.Overrun();
  }
}

// Hands each access to the boot's access log and to the run's observer.
class FanOut final : public sim::AccessObserver {
 public:
  FanOut(sim::AccessObserver* first, sim::AccessObserver* second) : first_(first), second_(second) {}
  void OnAccess(const sim::Access& access) override {
    if (first_) first_->OnAccess(access);
    if (second_) second_->OnAccess(access);
  }

 private:
  sim::AccessObserver* first_;
  sim::AccessObserver* second_;
};

// How far the platform's log and each peer's events had grown at a moment:
// the platform's as a count of every entry it took, so that the mark stays
// true once the log drops entries, and none of them copies a record.
struct LogMarks {
  uint64_t platform = 0;
  std::array<size_t, 3> peers{};
};

LogMarks MarksNow(sim::UefiServices& uefi, const std::array<sim::FirmwarePeer*, 3>& peers) {
  LogMarks marks;
  // A line repeated across the mark would otherwise count as before it.
  uefi.BreakLogRepeat();
  marks.platform = uefi.LogTotal();
  for (size_t p = 0; p < peers.size(); ++p) marks.peers[p] = peers[p]->events().size();
  return marks;
}

// The boot's log: the platform's, the peers' and the calls', in time order.
// Each call's lines enclose exactly what happened during it; `marks` holds
// the marks before and after each call that ran, in order.
std::vector<LogLine> MergeLog(const sim::UefiServices& uefi, const std::array<sim::FirmwarePeer*, 3>& peers,
                              const std::vector<CallRecord>& calls, const std::vector<LogMarks>& marks) {
  const std::vector<sim::LogEntry> entries = uefi.Log();
  std::vector<LogLine> out;
  // Sized once: a long boot's log would otherwise pass through twice its
  // size as it grows.
  size_t lines = entries.size() + 2 * calls.size();
  for (const auto* peer : peers) lines += peer->events().size();
  out.reserve(lines);
  size_t next_entry = 0;
  LogMarks from;
  std::vector<LogLine> part;
  // Appends what came between the last mark and `to`, in time order.
  auto segment = [&](const LogMarks& to) {
    part.clear();
    for (; next_entry < entries.size() && uefi.LogSequence(next_entry) < to.platform; ++next_entry) {
      const sim::LogEntry& e = entries[next_entry];
      // The record keeps its first and its latest entries once full.
      const bool gap = next_entry > 0 && uefi.LogSequence(next_entry) != uefi.LogSequence(next_entry - 1) + 1;
      part.push_back({e.t, e.channel, e.level, e.text, gap, e.repeats, e.last_t});
    }
    for (size_t p = 0; p < peers.size(); ++p) {
      const auto& events = peers[p]->events();
      for (size_t i = from.peers[p]; i < std::min(to.peers[p], events.size()); ++i) {
        part.push_back({events[i].at, "peer", std::nullopt, std::string(kPeerNames[p]) + ": " + events[i].text});
      }
    }
    std::stable_sort(part.begin(), part.end(), [](const LogLine& a, const LogLine& b) { return a.t < b.t; });
    std::move(part.begin(), part.end(), std::back_inserter(out));
    from.peers = to.peers;
  };
  size_t m = 0;
  for (const auto& call : calls) {
    if (!call.ran) continue;
    const LogMarks& before = marks[m++];
    const LogMarks& after = marks[m++];
    segment(before);
    out.push_back({call.start, "call", std::nullopt, CallStartText(call.request)});
    segment(after);
    out.push_back({call.end, "call", std::nullopt, CallEndText(call)});
  }
  LogMarks end;
  end.platform = UINT64_MAX;
  for (size_t p = 0; p < peers.size(); ++p) end.peers[p] = peers[p]->events().size();
  segment(end);
  return out;
}

// Boot n's calls of the scenario, through the protocol the boot installed,
// recorded in `report`. Calls only follow a boot that published the protocol
// and still runs; once a call ends the boot (a reset, a halt), the rest are
// not made. Returns the log marks around each call made.
std::vector<LogMarks> MakeCalls(const Scenario& scenario, size_t n, sim::Machine& machine,
                                const sim::BootResult& result, const std::array<sim::FirmwarePeer*, 3>& peers,
                                BootReport& report) {
  sim::UefiServices& uefi = *result.uefi;
  sim::Board& board = machine.board();
  auto* protocol = static_cast<ZULE_PROTOCOL*>(uefi.ProtocolOn(uefi.ImageHandle(), kZuleGuid));
  bool alive = !result.Ended() && protocol != nullptr;
  std::vector<LogMarks> marks;
  for (const auto& call : scenario.calls) {
    if (protocol == nullptr || result.Ended()) break;
    if (call.boot && *call.boot != n) continue;
    CallRecord record;
    record.request = call;
    if (alive) {
      record.ran = true;
      record.start = board.clock().Now();
      marks.push_back(MarksNow(uefi, peers));
      alive = machine.Call([&] { Invoke(machine, protocol, record); });
      marks.push_back(MarksNow(uefi, peers));
      record.end = board.clock().Now();
    }
    report.calls.push_back(std::move(record));
  }
  if (!marks.empty() && alive) machine.Advance(kSettleAfterCalls);
  return marks;
}

// What the boot left: how it ended, the variables, the functions and windows,
// the log, the status codes, the counts and (with --state) the registers.
void ReadOutcome(sim::Machine& machine, const sim::BootResult& result, const std::array<sim::FirmwarePeer*, 3>& peers,
                 const std::vector<LogMarks>& marks, const RunOptions& options, BootReport& report) {
  sim::Board& board = machine.board();
  sim::UefiServices& uefi = *result.uefi;
  sim::VariableStore& vars = machine.vars();
  const sim::BootResult& last = machine.LastBoot();
  report.entry_status = last.entry_status;
  report.reset = last.reset;
  report.halt = last.halt;
  report.violation = last.violation;
  for (const auto& set : vars.SetsOf(kSetupName)) {
    if (sim::SameGuid(set.vendor, sim::kSetupVendorGuid)) report.setup_write_status = set.status;
  }
  report.setup = ReadVariable(vars, kSetupName, sim::kSetupVendorGuid);
  report.eop = ReadVariable(vars, kEopName, kZuleGuid);
  for (unsigned fn = 0; fn < sim::Board::kMgmtFunctions; ++fn) {
    if (board.FunctionHidden(fn)) report.hidden_functions.push_back(fn);
  }
  for (size_t z = 0; z < kZuleFunctions.size(); ++z) report.windows[z] = board.WindowBase(kZuleFunctions[z]);

  if (options.keep_log) report.log = MergeLog(uefi, peers, report.calls, marks);
  for (const auto& code : uefi.StatusCodes()) {
    if (!code.text) report.status_codes.push_back(code);
  }
  report.counts = board.Counts();
  report.series = board.Series();
  if (options.state) report.state = sim::RegisterSnapshot(board);
}

}  // namespace

void RunScenario(const Scenario& scenario, const RunOptions& options,
                 const std::function<void(const BootReport&)>& each_boot) {
  sim::LinkedDriver host(&ZuleImageEntryPoint);
  sim::Driver& driver = options.driver != nullptr ? *options.driver : host;
  sim::VariableStore carried;
  for (size_t n = 1; n <= scenario.boots.size(); ++n) {
    const BootSettings& settings = scenario.boots[n - 1];
    auto machine = std::make_unique<sim::Machine>(driver, MachineConfigFor(settings, options));
    sim::Board& board = machine->board();
    // zulesim keeps its own log of what it shows, so the board keeps none.
    board.set_record_accesses(false);
    std::optional<sim::AccessTimeline> timeline;
    if (options.record_accesses) timeline.emplace(options.access_filter, options.access_log_capacity);
    FanOut observers{timeline ? &*timeline : nullptr, options.observer};
    if (timeline || options.observer) board.set_access_observer(&observers);

    std::array<sim::FirmwarePeer*, 3> peers{};
    for (size_t z = 0; z < kZuleFunctions.size(); ++z) peers[z] = machine->peer(kZuleFunctions[z]);

    if (options.observer) options.observer->BeginBoot(static_cast<int>(n), board, peers);

    sim::VariableStore& vars = machine->vars();
    vars = carried;
    if (settings.setup) WriteSetup(*settings.setup, vars);
    if (settings.eop) WriteEop(*settings.eop, vars);
    vars.ClearSets();

    BootReport report;
    report.index = static_cast<int>(n);
    sim::BootResult result = machine->Boot();
    report.entry_time = result.end - result.start;
    sim::UefiServices& uefi = *result.uefi;
    report.protocol_installed = uefi.ProtocolOn(uefi.ImageHandle(), kZuleGuid) != nullptr;
    report.event_created = !uefi.Events().empty();

    const std::vector<LogMarks> marks = MakeCalls(scenario, n, *machine, result, peers, report);
    if (n == scenario.boots.size() && options.after_last_boot && !machine->LastBoot().Ended()) {
      options.after_last_boot(*machine);
    }
    ReadOutcome(*machine, result, peers, marks, options, report);
    board.set_access_observer(nullptr);
    if (timeline) {
      report.accesses = timeline->Entries();
      report.matched_accesses = timeline->matched();
      report.dropped_accesses = timeline->dropped();
    }
    for (size_t z = 0; z < peers.size(); ++z) {
      for (const auto& error : peers[z]->protocol_errors()) {
        report.protocol_errors.push_back(std::string(kPeerNames[z]) + ": " + error);
      }
      report.flow_control_messages += peers[z]->flow_control_count();
    }
    report.guest_errors = board.GuestErrors();
    report.violations = uefi.Violations();
    report.virtual_time = board.clock().Now() - result.start;

    if (options.observer) options.observer->EndBoot(report);
    each_boot(report);
    // The next boot follows a platform reset: what was volatile is gone.
    carried = vars;
    carried.OnReset();
  }
}

RunReport RunScenario(const Scenario& scenario, const RunOptions& options) {
  RunReport run;
  run.source = scenario.source;
  RunScenario(scenario, options, [&](const BootReport& boot) { run.boots.push_back(boot); });
  return run;
}

}  // namespace zulesim
