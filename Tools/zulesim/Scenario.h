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
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zulesim {

struct BoardSpec {
  uint16_t lpc_device_id = 0xA141;
  bool p2sb_hidden = true;
  uint8_t hpet_config = 0x80;
};

struct CostSpec {
  uint64_t port_io_ns = 1000;
  uint64_t config_mmio_ns = 400;
  uint64_t mmio_ns = 400;
  uint64_t hpet_read_ns = 500;
  uint32_t serial_baud = 115200;
};

struct UefiSpec {
  bool debug_output = true;
  bool status_code = true;
  bool hob_list = true;
};

struct SetupSpec {
  bool present = true;
  uint32_t size = 3458;
  uint32_t attributes = 7;
  uint8_t orvo_enable = 1;
  uint8_t eop_condition_after_reset = 0;
  std::map<uint32_t, uint8_t> bytes;
};

struct EopSpec {
  std::optional<uint8_t> status;  // nullopt: the variable is absent
};

struct FirmwareSpec {
  bool present = true;
  uint8_t state = 5;
  std::optional<uint32_t> hfsts1;          // full value: overrides state, error_code, mode
  std::optional<uint64_t> ready_after_us;  // when HfSts1 bit 9 becomes 1; nullopt = never
  bool ready_after_given = false;
  uint8_t error_code = 0;
  uint8_t mode = 0;
  uint32_t hfsts2 = 0;
  bool zule2_present = true;
  bool zule3_present = true;
  std::optional<uint32_t> zule2_hfsts1;    // nullopt: like ZULE-1
  uint8_t interface_major = 1;
  uint8_t interface_minor = 2;
  uint16_t interface_info = 0;
  std::array<uint16_t, 4> firmware_version = {11, 8, 50, 3425};
  uint32_t host_depth = 128;
  uint32_t orvo_depth = 128;
  uint64_t reply_latency_us = 50;
  std::vector<std::string> faults;

  // HfSts1 at power-on, before bit 9 sets.
  uint32_t InitialHfSts1() const;
};

// Everything that may differ from one boot to the next.
struct BootSpec {
  BoardSpec board;
  CostSpec cost;
  UefiSpec uefi;
  FirmwareSpec firmware;
  // Set when the scenario rewrites the variable before this boot (always for
  // boot 1; for later boots only with a [boot.N.setup] / [boot.N.eop] table).
  std::optional<SetupSpec> setup;
  std::optional<EopSpec> eop;
};

struct CallSpec {
  std::string op;
  uint32_t function = 0;
  uint8_t host_address = 0;
  uint8_t orvo_address = 0;
  uint32_t blocking = 1;
  uint32_t capacity = 64;
  std::vector<uint8_t> data;
  std::optional<uint8_t> flow_control_address;
  int line = 0;
};

struct Scenario {
  std::string source;  // file name, or "(defaults)"
  std::vector<BootSpec> boots;
  std::vector<CallSpec> calls;
};

// A bad command line or scenario: the message names the key and, for a file,
// its line.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads a scenario from `path` (empty: defaults) with `--set KEY=VALUE`
// overrides applied in order (later values win). Throws ScenarioError.
Scenario LoadScenario(const std::string& path, const std::vector<std::string>& sets);

// The names the `op` key accepts, in protocol slot order.
const std::vector<std::string>& OperationNames();

}  // namespace zulesim

#endif
