// SPDX-License-Identifier: BSD-2-Clause-Patent
// A zulesim scenario: how the board, the variables and the firmware peer start
// and behave, how many boots run, and which protocol calls follow each boot.
//
// Every key is optional; the defaults are a healthy board in the normal state.
// Loading validates every key (name, type, range) before anything runs, so a
// bad scenario names its key and line and runs nothing.
#ifndef ZULESIM_SCENARIO_H_
#define ZULESIM_SCENARIO_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Board/BoardConfig.h"
#include "Peer/PeerConfig.h"

namespace zulesim {

// The board and the firmware the simulator builds when told nothing: a
// scenario's defaults are theirs, written once, in the simulator.
inline const sim::BoardConfig& BoardDefaults() {
  static const sim::BoardConfig config;
  return config;
}
inline const sim::PeerConfig& PeerDefaults() {
  static const sim::PeerConfig config;
  return config;
}

struct BoardSettings {
  uint16_t lpc_device_id = BoardDefaults().lpc_device_id;
  bool p2sb_hidden = BoardDefaults().p2sb_hidden;
  uint8_t hpet_config = BoardDefaults().hpet_config;
};

struct UefiSettings {
  bool debug_output = true;
  bool status_code = true;
  bool hob_list = true;
  // Services that answer with this status and do nothing, by table name.
  std::map<std::string, uint64_t> failing_services;
};

// The Setup variable as a scenario writes it before a boot. Before boot 1 the
// variable is created from these keys and their defaults; before a later boot
// only the keys given change the variable as the earlier boots left it (it is
// created afresh, with the defaults for the keys not given, when it is absent).
struct SetupSettings {
  static constexpr uint32_t kDefaultSize = 3458;
  static constexpr uint32_t kDefaultAttributes = 7;
  static constexpr uint8_t kDefaultOrvoEnable = 1;
  static constexpr uint8_t kDefaultEopCondition = 0;

  std::optional<bool> present;
  std::optional<uint32_t> size;
  std::optional<uint32_t> attributes;
  std::optional<uint8_t> orvo_enable;                // byte 64
  std::optional<uint8_t> eop_condition_after_reset;  // byte 65
  std::map<uint32_t, uint8_t> bytes;                 // any other offsets
};

// EOPStatus as a scenario writes it before a boot: a byte, or no variable.
struct EopSettings {
  std::optional<uint8_t> status;
};

struct FirmwareSettings {
  // HfSts1 bit 9, the firmware-ready bit.
  static constexpr uint32_t kReadyBit = 1u << 9;

  bool present = BoardDefaults().functions[0].present;
  uint8_t state = BoardDefaults().functions[0].hfsts1 & 0xF;
  std::optional<uint32_t> hfsts1;  // full value: stands instead of state, error_code, mode and bit 9
  // When bit 9 becomes 1; nullopt: never. Taken only when given or when
  // hfsts1 is derived.
  std::optional<uint64_t> ready_after_us = *BoardDefaults().functions[0].hfsts1_bit9_at / sim::kMicrosecond;
  bool ready_after_given = false;
  uint8_t error_code = 0;
  uint8_t mode = 0;
  uint32_t hfsts2 = 0;
  bool zule2_present = true;
  bool zule3_present = true;
  std::optional<uint32_t> zule2_hfsts1;  // nullopt: like ZULE-1
  uint8_t interface_major = PeerDefaults().interface_major;
  uint8_t interface_minor = PeerDefaults().interface_minor;
  uint16_t interface_info = PeerDefaults().interface_info;
  std::array<uint16_t, 4> firmware_version = PeerDefaults().firmware_version;
  uint32_t host_depth = PeerDefaults().host_depth;
  uint32_t orvo_depth = PeerDefaults().orvo_depth;
  uint64_t reply_latency_us = PeerDefaults().reply_latency / sim::kMicrosecond;
  std::vector<std::string> faults;

  // HfSts1 as it reads once bit 9 has had its chance to set (bit 9 included
  // when it ever sets).
  uint32_t HfSts1Value() const;
  // When bit 9 sets, counted from power-on; nullopt when the value stands as
  // it is (bit 9 set from the start, or never).
  std::optional<uint64_t> Bit9AtUs() const;
};

// Everything that may differ from one boot to the next.
struct BootSettings {
  BoardSettings board;
  // The board's own cost model, so its defaults live in one place.
  sim::CostModel cost;
  UefiSettings uefi;
  FirmwareSettings firmware;
  // What the scenario writes into the variables before this boot: always
  // set for boot 1; for later boots only with a [boot.N.setup] / [boot.N.eop].
  std::optional<SetupSettings> setup;
  std::optional<EopSettings> eop;
};

struct CallSettings {
  std::string op;
  uint32_t function = 0;
  uint8_t host_address = 0;
  uint8_t orvo_address = 0;
  uint32_t blocking = 1;
  uint32_t capacity = 64;
  // Primary operations: a header word put in front of `data`.
  std::optional<uint32_t> header;
  std::vector<uint8_t> data;
  std::optional<uint8_t> flow_control_address;
  // Only after this boot; nullopt: after every boot that installed the protocol.
  std::optional<uint32_t> boot;
  int line = 0;
};

// One key of an expect table, with the value it wants as JSON.
struct Expectation {
  std::string key;    // below the table: "reset", "setup.orvo_enable", "call.3.status"
  std::string name;   // as written: "expect.reset", "boot.2.expect.reset"
  std::string where;  // "file.toml:12", or "--set"
  std::string want;   // JSON text of the wanted value
  int line = 0;       // in the file; INT32_MAX for a --set
};

struct Scenario {
  std::string source;  // file name, or "(defaults)"
  std::vector<BootSettings> boots;
  std::vector<CallSettings> calls;
  // What each boot must show, one list per boot ([expect] with the boot's
  // own [boot.N.expect] over it).
  std::vector<std::vector<Expectation>> expectations;
};

// A bad command line or scenario: the message names the key and, for a file,
// its line. Control characters the input brought into it come out escaped, so
// the message is one line whatever the input.
class ScenarioError : public std::runtime_error {
 public:
  explicit ScenarioError(const std::string& text);
};

// Loads a scenario from `path` (empty: defaults) with `--set KEY=VALUE`
// overrides applied in order (later values win). Throws ScenarioError.
Scenario LoadScenario(const std::string& path, const std::vector<std::string>& sets);

// A scenario file read and parsed once, to be loaded with many sets of
// overrides (a sweep's combinations) without reading it again. Throws
// ScenarioError, as LoadScenario does, for a file that cannot be read or
// parsed.
class ScenarioSource {
 public:
  explicit ScenarioSource(const std::string& path);
  // LoadScenario(path, sets), from the parsed file.
  Scenario Load(const std::vector<std::string>& sets) const;

 private:
  struct Parsed;
  std::string path_;
  std::shared_ptr<const Parsed> parsed_;
};

// The text without its leading and trailing blanks and tabs.
std::string Trimmed(const std::string& text);

// The names the `op` key accepts, in protocol slot order.
const std::vector<std::string>& OperationNames();

}  // namespace zulesim

#endif
