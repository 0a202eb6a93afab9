// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Scenario.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include "Expect.h"
#include "FaultNames.h"
#include "Report.h"
#include "Uefi/StatusText.h"

namespace zulesim {
namespace {

// Turns a TOML scenario file and a list of --set assignments into one checked Scenario: the
// settings and expectations of each boot, plus the calls to make. LoadScenario parses the file,
// lays the assignments over the document and then reads the merged values, so both sources meet
// the same checks. Loader turns nodes into typed, range-checked settings, and TableReader hands
// each key to its reader. Boots are resolved in ascending order, since each starts from the one
// before it. Errors raised here are ScenarioErrors that say where the bad value came from.
constexpr const char* kSetSource = "--set";
// Far beyond any scenario written by hand, and small enough that a wrong
// file (a device, a disk image) costs nothing.
constexpr size_t kMaxScenarioBytes = size_t{4} << 20;

// Longest key an error message repeats; past it the key is cut.
constexpr size_t kMaxEchoedKey = 80;

// A key as an error message repeats it: at most kMaxEchoedKey bytes, so
// that a runaway key cannot bury the message. (ScenarioError escapes every
// byte that could write to the terminal or reorder the line.)
std::string EchoKey(const std::string& key) {
  // A key of 80 bytes is repeated whole; one of 81 comes out as its first 80 bytes and "...", 83
  // bytes in all.
  return key.size() <= kMaxEchoedKey ? key : key.substr(0, kMaxEchoedKey) + "...";
}

// Where a value came from, for messages: "file.toml:12", or "--set" for a
// value that a --set put in. toml++ drops the source of a copied node, and
// every node a --set adds is a copy, so a node without a source is one.
std::string Where(const std::string& file, const toml::node& node) { return SourceOf(file, node); }

// Builds messages such as "file.toml:12: firmware.state: expected an integer". It never returns,
// which is why callers dereference the checked value right after it without an else branch.
[[noreturn]] void Fail(const std::string& file, const toml::node& node, const std::string& key,
                       const std::string& what) {
  throw ScenarioError(Where(file, node) + ": " + EchoKey(key) + ": " + what);
}

// Reads one table of keys, each with its own reader; unknown keys fail.
class TableReader {
 public:
  using Reader = std::function<void(const toml::node&, const std::string& key)>;

  // The file name is held by reference, so the string must outlive the reader. The readers here
  // are temporaries used up within one statement, which keeps that true.
  TableReader(const std::string& file, std::string prefix) : file_(file), prefix_(std::move(prefix)) {}

  // Returns the reader itself so that registrations chain. A second registration of the same name
  // would replace the first.
  TableReader& On(const std::string& name, Reader reader) {
    readers_[name] = std::move(reader);
    return *this;
  }

  // Readers run in the order the table iterates, not in the order they were registered, so no
  // reader may count on another having run first. A key that is not in the table calls nothing,
  // and its setting keeps the value it had.
  void Read(const toml::table& table) const {
    for (const auto& [key, node] : table) {
      std::string name(key.str());
      std::string full = prefix_.empty() ? name : prefix_ + "." + name;
      auto it = readers_.find(name);
      // Fail throws, so the iterator is not used when it points past the end.
      if (it == readers_.end()) Fail(file_, node, full, "unknown key");
      it->second(node, full);
    }
  }

 private:
  const std::string& file_;
  std::string prefix_;
  std::map<std::string, Reader> readers_;
};

// A number written as a TOML key ("[setup.bytes] 100 = 1", "[boot.2]").
std::optional<unsigned long> KeyNumber(const std::string& text, int base) {
  // The first character must be a digit because std::stoul would also take leading blanks and a
  // sign, and would wrap "-1" round to a huge number.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  size_t used = 0;
  unsigned long value = 0;
  try {
    // Base 0 lets the prefix choose the base, so "0x10" is 16 and "100" is 100. With base 10,
    // "0x2" stops after the "0" and is turned down by the length check below.
    value = std::stoul(text, &used, base);
  } catch (const std::exception&) {
    // A number too big for unsigned long throws out_of_range; the caller sees it as no number at
    // all.
    return std::nullopt;
  }
  // Trailing text is refused: "12abc" uses 2 of its 5 characters.
  if (used != text.size()) return std::nullopt;
  return value;
}

// The services a scenario may make fail, as the simulated platform names them.
constexpr const char* kFailableServices[] = {"InstallMultipleProtocolInterfaces", "CreateEventEx", "LocateProtocol",
                                             "HandleProtocol", "ReportStatusCode"};

// A UEFI status by its name ("EFI_DEVICE_ERROR"), error or warning.
std::optional<uint64_t> StatusByName(const std::string& name) {
  // UEFI marks a 64-bit status as an error by its top bit; warnings have it clear.
  constexpr uint64_t kErrorBit = 0x8000000000000000ULL;
  // Searches backwards through StatusText instead of keeping a second table of names. Each code
  // from 0 to 63 is tried without and with the error bit, so "EFI_DEVICE_ERROR", code 7, gives
  // 0x8000000000000007.
  for (uint64_t code = 0; code < 64; ++code) {
    if (sim::StatusText(code) == name) return code;
    if (sim::StatusText(code | kErrorBit) == name) return code | kErrorBit;
  }
  return std::nullopt;
}

// Checks and converts values for one scenario file. The Read functions that fill a settings struct
// touch just the fields whose keys are present, which lets the same function read a top-level
// table and later patch a copy of it for [boot.N].
class Loader {
 public:
  explicit Loader(std::string file) : file_(std::move(file)) {}

  const std::string& file() const { return file_; }

  // Accepts integer nodes alone, so 3.0 and "3" are refused. Both bounds are inclusive. A negative
  // value is caught before the casts, which would otherwise turn -1 into the largest 64-bit
  // number.
  uint64_t Unsigned(const toml::node& node, const std::string& key, uint64_t max, uint64_t min = 0) const {
    if (!node.is_integer()) Fail(file_, node, key, "expected an integer");
    int64_t value = *node.value<int64_t>();
    if (value < 0 || static_cast<uint64_t>(value) < min || static_cast<uint64_t>(value) > max) {
      std::ostringstream range;
      range << "value " << value << " out of range " << min << ".." << max;
      Fail(file_, node, key, range.str());
    }
    return static_cast<uint64_t>(value);
  }

  // There is no conversion from other types: 1 and "true" are errors.
  bool Bool(const toml::node& node, const std::string& key) const {
    if (!node.is_boolean()) Fail(file_, node, key, "expected true or false");
    return *node.value<bool>();
  }

  std::string String(const toml::node& node, const std::string& key) const {
    if (!node.is_string()) Fail(file_, node, key, "expected a string");
    return *node.value<std::string>();
  }

  // The result refers into the document itself, so it is valid only as long as the document lives
  // and that node is not replaced.
  const toml::table& Table(const toml::node& node, const std::string& key) const {
    if (!node.is_table()) Fail(file_, node, key, "expected a table");
    return *node.as_table();
  }

  // Separators are dropped before the digits are paired, so they may stand anywhere: "01 A2:ff"
  // gives the three bytes 01, A2 and FF, and "0 1" gives the single byte 01.
  std::vector<uint8_t> Hex(const toml::node& node, const std::string& key) const {
    std::string text = String(node, key);
    std::string digits;
    for (char c : text) {
      if (c == ' ' || c == ':' || c == '_' || c == '-' || c == '\n' || c == '\t') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) Fail(file_, node, key, "expected hex bytes");
      digits += c;
    }
    // Checked before pairing, so that the loop below finds two digits at every step.
    if (digits.size() % 2 != 0) Fail(file_, node, key, "odd number of hex digits");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  }

  void ReadBoard(const toml::table& table, const std::string& prefix, BoardSettings& settings) const {
    TableReader(file_, prefix)
        .On("lpc_device_id", [&](auto& n, auto& k) { settings.lpc_device_id = Unsigned(n, k, 0xFFFF); })
        .On("p2sb_hidden", [&](auto& n, auto& k) { settings.p2sb_hidden = Bool(n, k); })
        .On("hpet_config", [&](auto& n, auto& k) { settings.hpet_config = Unsigned(n, k, 0xFF); })
        .Read(table);
  }

  void ReadCost(const toml::table& table, const std::string& prefix, sim::CostModel& settings) const {
    // An access that costs nothing would leave every polling loop of the
    // driver spinning at one instant of virtual time, for ever.
    constexpr uint64_t kMaxNs = 1'000'000'000;
    // The four access costs run from 1 ns to one second. serial_baud keeps the default minimum and
    // so may be 0.
    TableReader(file_, prefix)
        .On("port_io_ns", [&](auto& n, auto& k) { settings.port_io = Unsigned(n, k, kMaxNs, 1); })
        .On("config_mmio_ns", [&](auto& n, auto& k) { settings.config_mmio = Unsigned(n, k, kMaxNs, 1); })
        .On("mmio_ns", [&](auto& n, auto& k) { settings.mmio = Unsigned(n, k, kMaxNs, 1); })
        .On("hpet_read_ns", [&](auto& n, auto& k) { settings.hpet_read = Unsigned(n, k, kMaxNs, 1); })
        .On("serial_baud", [&](auto& n, auto& k) { settings.serial_baud = Unsigned(n, k, 100'000'000); })
        .On("fast_forward", [&](auto& n, auto& k) { settings.fast_forward = Bool(n, k); })
        .Read(table);
  }

  void ReadUefi(const toml::table& table, const std::string& prefix, UefiSettings& settings) const {
    TableReader(file_, prefix)
        .On("debug_output", [&](auto& n, auto& k) { settings.debug_output = Bool(n, k); })
        .On("status_code", [&](auto& n, auto& k) { settings.status_code = Bool(n, k); })
        .On("hob_list", [&](auto& n, auto& k) { settings.hob_list = Bool(n, k); })
        .On("failing_services",
            [&](auto& n, auto& k) {
              // A boot inherits the previous boot's map, so clearing it makes this table replace
              // the inherited failures instead of adding to them. An empty table therefore removes
              // them all.
              settings.failing_services.clear();
              for (const auto& [service_key, value] : Table(n, k)) {
                std::string service(service_key.str());
                std::string full = k + "." + service;
                // The name is compared exactly, including case, so a misspelt service is reported
                // here instead of becoming an entry that matches nothing.
                if (std::find_if(std::begin(kFailableServices), std::end(kFailableServices),
                                 [&](const char* known) { return service == known; }) == std::end(kFailableServices)) {
                  Fail(file_, value, full, "not a service that can be made to fail");
                }
                // An unknown name gives no status, and EFI_SUCCESS gives 0; neither can serve as a
                // failure, so both are refused.
                std::optional<uint64_t> status = StatusByName(String(value, full));
                if (!status || *status == 0)
                  Fail(file_, value, full, "expected an EFI status name other than EFI_SUCCESS");
                settings.failing_services[service] = *status;
              }
            })
        .Read(table);
  }

  // Offsets of `bytes` are checked against the size later, once the size
  // the variable will have is known.
  void ReadSetup(const toml::table& table, const std::string& prefix, SetupSettings& settings,
                 std::map<uint32_t, const toml::node*>& byte_nodes) const {
    // byte_nodes gets the same offsets as settings.bytes and remembers the node behind each one,
    // so that CheckSetupBytes can still name the source line. Its pointers lead into the document,
    // which must stay unchanged until then.
    TableReader(file_, prefix)
        .On("present", [&](auto& n, auto& k) { settings.present = Bool(n, k); })
        .On("size", [&](auto& n, auto& k) { settings.size = Unsigned(n, k, 65536, 1); })
        .On("attributes", [&](auto& n, auto& k) { settings.attributes = Unsigned(n, k, 0xFFFFFFFF); })
        .On("orvo_enable", [&](auto& n, auto& k) { settings.orvo_enable = Unsigned(n, k, 0xFF); })
        .On("eop_condition_after_reset",
            [&](auto& n, auto& k) { settings.eop_condition_after_reset = Unsigned(n, k, 0xFF); })
        .On("bytes",
            [&](auto& n, auto& k) {
              for (const auto& [offset_key, value] : Table(n, k)) {
                std::string offset_text(offset_key.str());
                std::string full = k + "." + offset_text;
                std::optional<unsigned long> offset = KeyNumber(offset_text, 0);
                if (!offset || *offset >= 65536) {
                  Fail(file_, value, full, "expected a byte offset (decimal or 0x hex) below 65536");
                }
                // The TOML keys "0x10" and "16" are different but mean the same offset. The later
                // one in table order overwrites the earlier in both maps, which keeps value and
                // node together.
                settings.bytes[static_cast<uint32_t>(*offset)] = Unsigned(value, full, 0xFF);
                byte_nodes[static_cast<uint32_t>(*offset)] = &value;
              }
            })
        .Read(table);
  }

  void ReadEop(const toml::table& table, const std::string& prefix, EopSettings& settings) const {
    TableReader(file_, prefix)
        .On("status",
            [&](auto& n, auto& k) {
              // The key takes two types: the string "absent" empties the optional status, and an
              // integer fills it. Any other string is an error.
              if (n.is_string()) {
                if (String(n, k) != "absent") Fail(file_, n, k, "expected \"absent\" or a byte 0..255");
                settings.status.reset();
              } else {
                settings.status = Unsigned(n, k, 0xFF);
              }
            })
        .Read(table);
  }

  void ReadFirmware(const toml::table& table, const std::string& prefix, FirmwareSettings& settings) const {
    // The cast cannot lose anything, since Unsigned has already held the value to 255.
    auto depth = [&](const toml::node& n, const std::string& k) { return static_cast<uint32_t>(Unsigned(n, k, 255)); };
    TableReader(file_, prefix)
        .On("present", [&](auto& n, auto& k) { settings.present = Bool(n, k); })
        .On("state", [&](auto& n, auto& k) { settings.state = Unsigned(n, k, 15); })
        .On("hfsts1", [&](auto& n, auto& k) { settings.hfsts1 = Unsigned(n, k, 0xFFFFFFFF); })
        .On("ready_after_ms",
            [&](auto& n, auto& k) {
              constexpr double kMaxMs = 600'000;
              // An empty ready_after_us alone cannot tell "never" from a key that was not written.
              // HfSts1Value and Bit9AtUs need that difference when hfsts1 is given too.
              settings.ready_after_given = true;
              if (n.is_string()) {
                if (String(n, k) != "never") Fail(file_, n, k, "expected milliseconds or \"never\"");
                settings.ready_after_us.reset();
              } else if (n.is_floating_point()) {
                double ms = *n.template value<double>();
                // Written as a negated range test so that NaN, which TOML can express and which
                // fails every comparison, is refused as well.
                if (!(ms >= 0 && ms <= kMaxMs)) Fail(file_, n, k, "out of range 0..600000 ms");
                // Milliseconds become whole microseconds, rounded to nearest by the added half:
                // 0.0016 ms is 1.6 us, and 2.1 is cut to 2.
                settings.ready_after_us = static_cast<uint64_t>(ms * 1000.0 + 0.5);
              } else {
                // Whole milliseconds need no rounding: 25 becomes 25000 us.
                settings.ready_after_us = Unsigned(n, k, static_cast<uint64_t>(kMaxMs)) * 1000;
              }
            })
        .On("error_code", [&](auto& n, auto& k) { settings.error_code = Unsigned(n, k, 15); })
        .On("mode", [&](auto& n, auto& k) { settings.mode = Unsigned(n, k, 15); })
        .On("hfsts2", [&](auto& n, auto& k) { settings.hfsts2 = Unsigned(n, k, 0xFFFFFFFF); })
        .On("zule2_present", [&](auto& n, auto& k) { settings.zule2_present = Bool(n, k); })
        .On("zule3_present", [&](auto& n, auto& k) { settings.zule3_present = Bool(n, k); })
        .On("zule2_hfsts1", [&](auto& n, auto& k) { settings.zule2_hfsts1 = Unsigned(n, k, 0xFFFFFFFF); })
        .On("interface_version",
            [&](auto& n, auto& k) {
              // Quotes are required because an unquoted 1.10 is a TOML float equal to 1.1, and the
              // two versions could not be told apart.
              if (!n.is_string()) Fail(file_, n, k, "expected a string \"MAJOR.MINOR\" (quoted)");
              std::string text = String(n, k);
              unsigned major = 0, minor = 0;
              char extra = 0;
              // Exactly two conversions must succeed. The %c is there to catch trailing text:
              // "1.3x" converts three items and is refused. The digit test turns away a leading
              // blank or sign, which %u would accept.
              if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &extra) != 2 || major > 255 || minor > 255 ||
                  !std::isdigit(static_cast<unsigned char>(text[0]))) {
                Fail(file_, n, k, "expected \"MAJOR.MINOR\" with each part 0..255");
              }
              settings.interface_major = major;
              settings.interface_minor = minor;
            })
        .On("interface_info", [&](auto& n, auto& k) { settings.interface_info = Unsigned(n, k, 0xFFFF); })
        .On("firmware_version",
            [&](auto& n, auto& k) {
              // as_array gives null for any other type, so the null test has to come before the
              // size test.
              const toml::array* words = n.as_array();
              if (words == nullptr || words->size() != 4) Fail(file_, n, k, "expected an array of four words");
              for (size_t i = 0; i < 4; ++i) {
                settings.firmware_version[i] = Unsigned(*words->get(i), k + "[" + std::to_string(i) + "]", 0xFFFF);
              }
            })
        .On("host_depth", [&](auto& n, auto& k) { settings.host_depth = depth(n, k); })
        .On("orvo_depth", [&](auto& n, auto& k) { settings.orvo_depth = depth(n, k); })
        .On("reply_latency_us", [&](auto& n, auto& k) { settings.reply_latency_us = Unsigned(n, k, 60'000'000); })
        .On("faults",
            [&](auto& n, auto& k) {
              // The list replaces the one inherited from an earlier boot; an empty array leaves
              // the boot without faults.
              settings.faults.clear();
              // One bare name, as a --set gives it, is a list of one.
              if (n.is_string()) {
                std::string name = String(n, k);
                if (!IsFaultName(name)) Fail(file_, n, k, "unknown fault \"" + name + "\"");
                settings.faults.push_back(name);
                return;
              }
              const toml::array* names = n.as_array();
              if (names == nullptr) Fail(file_, n, k, "expected an array of fault names");
              for (size_t i = 0; i < names->size(); ++i) {
                std::string item = k + "[" + std::to_string(i) + "]";
                std::string name = String(*names->get(i), item);
                if (!IsFaultName(name)) Fail(file_, *names->get(i), item, "unknown fault \"" + name + "\"");
                settings.faults.push_back(name);
              }
            })
        .Read(table);
  }

  // The boot count is passed in because call.boot is checked against it, so it must be known
  // before any call is read.
  CallSettings ReadCall(const toml::table& table, const std::string& prefix, uint64_t boots) const {
    CallSettings call;
    call.line = table.source().begin ? static_cast<int>(table.source().begin.line) : 0;
    // TableReader reports the keys it finds and says nothing of those it does not, so the one
    // mandatory key needs a flag of its own.
    bool has_op = false;
    TableReader(file_, prefix)
        .On("op",
            [&](auto& n, auto& k) {
              call.op = String(n, k);
              const auto& names = OperationNames();
              if (std::find(names.begin(), names.end(), call.op) == names.end()) {
                Fail(file_, n, k, "unknown operation \"" + call.op + "\"");
              }
              has_op = true;
            })
        .On("function", [&](auto& n, auto& k) { call.function = Unsigned(n, k, 0xFFFFFFFF); })
        .On("host_address", [&](auto& n, auto& k) { call.host_address = Unsigned(n, k, 0xFF); })
        .On("orvo_address", [&](auto& n, auto& k) { call.orvo_address = Unsigned(n, k, 0xFF); })
        .On("blocking", [&](auto& n, auto& k) { call.blocking = Unsigned(n, k, 0xFFFFFFFF); })
        .On("capacity", [&](auto& n, auto& k) { call.capacity = Unsigned(n, k, 65536); })
        .On("header", [&](auto& n, auto& k) { call.header = Unsigned(n, k, 0xFFFFFFFF); })
        .On("data",
            [&](auto& n, auto& k) {
              call.data = Hex(n, k);
              // The limit applies to decoded bytes, so up to 131072 hex digits pass, not counting
              // separators.
              if (call.data.size() > 65536) Fail(file_, n, k, "more than 65536 bytes");
            })
        .On("flow_control_address", [&](auto& n, auto& k) { call.flow_control_address = Unsigned(n, k, 0xFF); })
        .On("boot", [&](auto& n, auto& k) { call.boot = Unsigned(n, k, boots, 1); })
        .Read(table);
    if (!has_op) Fail(file_, table, prefix, "missing op");
    return call;
  }

 private:
  std::string file_;
};

// The whole file, refused with the system's reason when it cannot be read
// or is no regular file, and refused unread past kMaxScenarioBytes.
std::string ReadScenarioFile(const std::string& path) {
  auto fail = [&](const std::string& why) { throw ScenarioError(path + ": cannot open the scenario file: " + why); };
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the pipe is then
  // refused below as not a regular file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail(std::strerror(errno));
  // Closes the descriptor on every way out, including the exceptions thrown below.
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) fail(std::strerror(errno));
  // A directory can be opened read-only, so it is recognised here to give the system's own wording
  // instead of the general message after it.
  if (S_ISDIR(info.st_mode)) fail(std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) fail("not a regular file");
  if (info.st_size > static_cast<off_t>(kMaxScenarioBytes)) {
    throw ScenarioError(path + ": larger than " + std::to_string(kMaxScenarioBytes) + " bytes (4 MiB), not read");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no error; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(std::strerror(errno));
    if (got == 0) break;
    // The file may have grown since fstat.
    if (text.size() + static_cast<size_t>(got) > kMaxScenarioBytes) {
      throw ScenarioError(path + ": larger than " + std::to_string(kMaxScenarioBytes) + " bytes (4 MiB), not read");
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// toml++'s word for a number that does not fit its type.
bool IsNumberRangeError(std::string_view description) {
  // This matches the library's English text. If that wording changed, such errors would no longer
  // be recognised: LoadScenario would print the plain description, and ApplySet would take the
  // number as a string.
  return description.find("not representable") != std::string_view::npos ||
         (description.find("floating-point") != std::string_view::npos &&
          description.find("could not be interpreted") != std::string_view::npos);
}

// The dotted key a line of a TOML file assigns (the last [table] header
// before it, then the key before "="), or empty when the line holds none.
std::string KeyAtLine(const std::string& text, size_t line) {
  std::istringstream lines(text);
  std::string current, table;
  for (size_t n = 1; n <= line && std::getline(lines, current); ++n) {
    std::string trimmed = Trimmed(current);
    // Lines before the wanted one matter just for their table headers, the last of which wins.
    if (n < line) {
      // "[[call]]" has its first "]" at index 6, so 4 characters from index 2 give "call"; a
      // single bracket starts at index 1.
      if (trimmed.starts_with("[")) {
        size_t close = trimmed.find(']');
        if (close != std::string::npos)
          table =
              Trimmed(trimmed.substr(trimmed.starts_with("[[") ? 2 : 1, close - (trimmed.starts_with("[[") ? 2 : 1)));
      }
      continue;
    }
    // The key ends at the first "=", so further ones in the value do no harm. A header line has no
    // key to name.
    size_t eq = trimmed.find('=');
    if (eq == std::string::npos || trimmed.starts_with("[")) return "";
    std::string key = Trimmed(trimmed.substr(0, eq));
    return table.empty() ? key : table + "." + key;
  }
  // Reached when the text has fewer lines than asked for, or when line is 0.
  return "";
}

// Splits "a.b.c" into its parts; every part must be non-empty.
std::vector<std::string> SplitDotted(const std::string& key) {
  // A plain split at every dot: quotes have no special meaning, so a quoted key containing a dot
  // is split as well.
  std::vector<std::string> parts;
  std::string part;
  for (char c : key) {
    if (c == '.') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // The last part has no dot after it and is added here. "a..b", ".a" and "a." each leave an empty
  // part, which the loop below refuses.
  parts.push_back(part);
  for (const auto& p : parts) {
    if (p.empty()) throw ScenarioError(std::string(kSetSource) + ": " + EchoKey(key) + ": empty key part");
  }
  return parts;
}

// Applies one --set KEY=VALUE to the document. VALUE is a TOML value; a bare
// word that is not one is taken as a string.
void ApplySet(toml::table& root, const std::string& assignment) {
  // Splits at the first "=", so the value may contain more of them. Without one, or with nothing
  // before it, there is no key to set.
  auto eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) {
    throw ScenarioError(std::string(kSetSource) + " " + EchoKey(assignment) + ": expected KEY=VALUE");
  }
  // "--set 'firmware.state = 3'" reads as it would in a file.
  std::string key = Trimmed(assignment.substr(0, eq));
  std::string value_text = Trimmed(assignment.substr(eq + 1));
  std::vector<std::string> parts = SplitDotted(key);

  toml::table parsed;
  // Wrapping the value as a tiny document lets toml++ decide its type: "3" becomes an integer,
  // "[1, 2]" an array, and a bare never fails to parse and ends up as a string.
  const std::string document = "v = " + value_text;
  try {
    parsed = toml::parse(std::string_view(document), std::string_view(kSetSource));
  } catch (const toml::parse_error& error) {
    // A number too large for TOML is no string either.
    if (IsNumberRangeError(error.description())) {
      throw ScenarioError(std::string(kSetSource) + ": " + EchoKey(key) + ": out of range (" +
                          std::string(error.description()) + ")");
    }
    // Left empty so that the fallback below takes the text as it stands.
    parsed = toml::table{};
  }
  // "v = 1.3" is a float, but the shell has already eaten the quotes of
  // --set firmware.interface_version="1.3": take such a version as written.
  if (parts.back() == "interface_version" && parsed.contains("v") && !parsed.get("v")->is_string()) {
    parsed = toml::table{};
  }
  // A value containing a newline could parse as more than one key, as "1" followed by "w = 2"
  // does. Such text, too, is taken whole as a string.
  if (!parsed.contains("v") || parsed.size() != 1) {
    parsed = toml::table{};
    parsed.insert("v", value_text);
  }
  // Points into parsed, which must therefore live until the value is copied at the end.
  toml::node* value = parsed.get("v");

  toml::table* table = &root;
  // Walks down every part but the last, creating missing tables on the way. "firmware.state=3"
  // thus works on an empty document, where it first adds the firmware table.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* next = table->get(parts[i]);
    if (next == nullptr) {
      table->insert(parts[i], toml::table{});
      next = table->get(parts[i]);
    }
    // A path cannot run through a plain value or an array, so "boots.x=1" after "boots=3" is
    // refused.
    if (!next->is_table()) {
      throw ScenarioError(std::string(kSetSource) + ": " + EchoKey(key) + ": " + EchoKey(parts[i]) + " is not a table");
    }
    table = next->as_table();
  }
  // Overwrites whatever the key held, so a later --set beats an earlier one. Assigning a table
  // replaces the old table whole and does not merge the two.
  table->insert_or_assign(parts.back(), *value);
}

// Checks that the explicit `bytes` of a Setup patch lie inside the variable,
// whose size before this boot is `size` (nullopt: absent). Returns the size
// after the patch.
std::optional<uint32_t> CheckSetupBytes(const Loader& loader, const std::string& prefix, const SetupSettings& settings,
                                        const std::map<uint32_t, const toml::node*>& nodes,
                                        std::optional<uint32_t> size) {
  if (settings.present == false) {
    // ReadSetup fills bytes and nodes together, so nodes has a first entry here. The map is
    // ordered by offset, which makes it the lowest one.
    if (!settings.bytes.empty()) {
      Fail(loader.file(), *nodes.begin()->second, prefix + ".bytes", "the variable is absent (present = false)");
    }
    return std::nullopt;
  }
  // The patch's own size comes first, then the size left by earlier boots, then the default. If
  // boot 1 sets 100 bytes, a patch of offset 120 in boot 2 fails unless boot 2 also gives a size
  // of at least 121.
  if (settings.size) {
    size = settings.size;
  } else if (!size) {
    size = SetupSettings::kDefaultSize;
  }
  for (const auto& [offset, node] : nodes) {
    // Valid offsets run from 0 to size - 1. The message gives the offset in decimal, even where
    // the file wrote it in hex.
    if (offset >= *size) {
      Fail(loader.file(), *node, prefix + ".bytes." + std::to_string(offset),
           "offset lies beyond the variable's " + std::to_string(*size) + " bytes");
    }
  }
  return size;
}

// Boot N's expectations: [expect] with [boot.N.expect] over it, a key of
// the boot's replacing the same key of the common table.
std::vector<Expectation> Overlay(const std::vector<Expectation>& common, const std::vector<Expectation>& own) {
  // Common entries are copied unless the boot has one with the same key, and then the boot's own
  // are added.
  std::vector<Expectation> out;
  for (const Expectation& e : common) {
    if (std::none_of(own.begin(), own.end(), [&](const Expectation& o) { return o.key == e.key; })) out.push_back(e);
  }
  out.insert(out.end(), own.begin(), own.end());
  // Puts the merged list back into line order. The sort is stable, so entries with equal line
  // numbers keep common ones ahead of the boot's own.
  std::stable_sort(out.begin(), out.end(), [](const Expectation& a, const Expectation& b) { return a.line < b.line; });
  return out;
}

}  // namespace

// Strips blanks and tabs at both ends and nothing else. In "  a b " the text runs from index 2 to
// 4, so 3 characters remain. Text made up of blanks gives an empty string.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// With no file name there was no file to read, so any value present must have come from a --set.
std::string SourceOf(const std::string& file, const toml::node& node) {
  if (!node.source().begin || file.empty()) return kSetSource;
  return file + ":" + std::to_string(node.source().begin.line);
}

// An explicit hfsts1 is returned untouched unless ready_after_ms was also given; then that key
// decides kReadyBit. Otherwise the word is put together from its fields: state 5, error_code 2 and
// mode 3 give 0x5 + 0x2000 + 0x30000 = 0x32005 before the ready bit. The bit is set for any delay,
// however long, and cleared for "never".
uint32_t FirmwareSettings::HfSts1Value() const {
  uint32_t value;
  if (hfsts1) {
    value = *hfsts1;
    if (!ready_after_given) return value;
  } else {
    value = (static_cast<uint32_t>(state) & 0xF) | (static_cast<uint32_t>(error_code & 0xF) << 12) |
            (static_cast<uint32_t>(mode & 0xF) << 16);
  }
  return ready_after_us ? (value | kReadyBit) : (value & ~kReadyBit);
}

// Empty in two cases: a verbatim hfsts1 with no ready_after_ms beside it, and a ready_after_us
// that is itself empty.
std::optional<uint64_t> FirmwareSettings::Bit9AtUs() const {
  if (hfsts1 && !ready_after_given) return std::nullopt;
  return ready_after_us;
}

// Escaping in the constructor covers every message, whichever place throws it, so file content
// quoted in an error needs no care from the caller.
ScenarioError::ScenarioError(const std::string& text) : std::runtime_error(EscapeText(text)) {}

const std::vector<std::string>& OperationNames() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid. ReadCall accepts exactly these spellings as an op.
  static const std::vector<std::string> kNames = {"PrimaryInitialize", "GetOrvoStatus",  "PrimaryWaitOrvoReady",
                                                  "PrimarySendwAck",   "SendwAck",       "NotSupported",
                                                  "PrimarySendMsg",    "PrimaryReadMsg", "ReadMsg",
                                                  "SendMsg",           "GetOrvoMode"};
  return kNames;
}

namespace {

toml::table ParseScenarioFile(const std::string& path) {
  toml::table root;
  if (!path.empty()) {
    std::string text = ReadScenarioFile(path);
    try {
      root = toml::parse(text, path);
    } catch (const toml::parse_error& error) {
      std::ostringstream message;
      message << path << ":" << error.source().begin.line << ": ";
      std::string key = KeyAtLine(text, error.source().begin.line);
      if (IsNumberRangeError(error.description()) && !key.empty()) {
        message << EchoKey(key) << ": out of range (" << error.description() << ")";
      } else {
        message << error.description();
      }
      throw ScenarioError(message.str());
    }
  }
  return root;
}

// What the top level of a scenario sets for boot 1 and, where no [boot.N]
// overrides it, for the boots after it.
struct TopLevel {
  BootSettings base;
  SetupSettings setup;
  std::map<uint32_t, const toml::node*> setup_byte_nodes;
  EopSettings eop;
  std::vector<Expectation> expectations;
  const toml::table* boot_tables = nullptr;
};

void CheckBootNumbers(const Loader& loader, const toml::table* boot_tables, uint64_t boots) {
  if (boot_tables == nullptr) return;
  for (const auto& [index_key, node] : *boot_tables) {
    std::string index_text(index_key.str());
    std::optional<unsigned long> index = KeyNumber(index_text, 10);
    if (!index || *index == 0 || *index > boots) {
      Fail(loader.file(), node, "boot." + index_text, "boot number must be 1.." + std::to_string(boots));
    }
  }
}

// Every boot's settings and expectations. Overrides accumulate: boot N
// starts from boot N-1's settings, so a change made for boot 3 stays for
// boot 4 unless boot 4 changes it back. Setup and EOPStatus are different:
// the boots themselves change them, so a [boot.N.setup] or [boot.N.eop] only
// patches what boot N-1 left.
void ReadBoots(Loader& loader, const TopLevel& top, uint64_t boots, Scenario& scenario) {
  std::optional<uint32_t> setup_size;
  scenario.boots.resize(boots);
  for (uint64_t n = 1; n <= boots; ++n) {
    BootSettings& settings = scenario.boots[n - 1];
    settings = n == 1 ? top.base : scenario.boots[n - 2];
    settings.setup.reset();
    settings.eop.reset();
    SetupSettings boot_setup = n == 1 ? top.setup : SetupSettings{};
    std::map<uint32_t, const toml::node*> byte_nodes =
        n == 1 ? top.setup_byte_nodes : std::map<uint32_t, const toml::node*>{};
    EopSettings boot_eop = n == 1 ? top.eop : EopSettings{};
    std::vector<Expectation> own_expectations;
    bool setup_given = n == 1, eop_given = n == 1;
    std::string prefix = "boot." + std::to_string(n);
    const toml::node* node = top.boot_tables != nullptr ? top.boot_tables->get(std::to_string(n)) : nullptr;
    if (node != nullptr) {
      TableReader(loader.file(), prefix)
          .On("board", [&](auto& t, auto& k) { loader.ReadBoard(loader.Table(t, k), k, settings.board); })
          .On("cost", [&](auto& t, auto& k) { loader.ReadCost(loader.Table(t, k), k, settings.cost); })
          .On("uefi", [&](auto& t, auto& k) { loader.ReadUefi(loader.Table(t, k), k, settings.uefi); })
          .On("firmware", [&](auto& t, auto& k) { loader.ReadFirmware(loader.Table(t, k), k, settings.firmware); })
          .On("setup",
              [&](auto& t, auto& k) {
                loader.ReadSetup(loader.Table(t, k), k, boot_setup, byte_nodes);
                setup_given = true;
              })
          .On("eop",
              [&](auto& t, auto& k) {
                loader.ReadEop(loader.Table(t, k), k, boot_eop);
                eop_given = true;
              })
          .On("expect",
              [&](auto& t, auto& k) { own_expectations = ReadExpectations(loader.file(), loader.Table(t, k), k); })
          .Read(loader.Table(*node, prefix));
    }
    if (setup_given) {
      setup_size = CheckSetupBytes(loader, n == 1 ? "setup" : prefix + ".setup", boot_setup, byte_nodes, setup_size);
      settings.setup = boot_setup;
    }
    if (eop_given) settings.eop = boot_eop;
    scenario.expectations.push_back(Overlay(top.expectations, own_expectations));
  }
}

Scenario LoadParsed(const std::string& path, toml::table root, const std::vector<std::string>& sets) {
  for (const auto& assignment : sets) ApplySet(root, assignment);

  Loader loader(path);
  Scenario scenario;
  scenario.source = path.empty() ? std::string("(defaults)") : path;

  // The boot count first, so that [boot.N] and call.boot can be checked.
  uint64_t boots = 1;
  if (const toml::node* node = root.get("boots")) boots = loader.Unsigned(*node, "boots", 64, 1);

  TopLevel top;
  TableReader(loader.file(), "")
      .On("boots", [](auto&, auto&) {})
      .On("board", [&](auto& n, auto& k) { loader.ReadBoard(loader.Table(n, k), k, top.base.board); })
      .On("cost", [&](auto& n, auto& k) { loader.ReadCost(loader.Table(n, k), k, top.base.cost); })
      .On("uefi", [&](auto& n, auto& k) { loader.ReadUefi(loader.Table(n, k), k, top.base.uefi); })
      .On("setup", [&](auto& n, auto& k) { loader.ReadSetup(loader.Table(n, k), k, top.setup, top.setup_byte_nodes); })
      .On("eop", [&](auto& n, auto& k) { loader.ReadEop(loader.Table(n, k), k, top.eop); })
      .On("firmware", [&](auto& n, auto& k) { loader.ReadFirmware(loader.Table(n, k), k, top.base.firmware); })
      .On("boot", [&](auto& n, auto& k) { top.boot_tables = &loader.Table(n, k); })
      .On("expect",
          [&](auto& n, auto& k) { top.expectations = ReadExpectations(loader.file(), loader.Table(n, k), k); })
      .On("call",
          [&](auto& n, auto& k) {
            const toml::array* calls = n.as_array();
            if (calls == nullptr) Fail(loader.file(), n, k, "expected [[call]] tables");
            for (size_t i = 0; i < calls->size(); ++i) {
              std::string prefix = "call[" + std::to_string(i + 1) + "]";
              scenario.calls.push_back(loader.ReadCall(loader.Table(*calls->get(i), prefix), prefix, boots));
            }
          })
      .Read(root);

  CheckBootNumbers(loader, top.boot_tables, boots);
  ReadBoots(loader, top, boots, scenario);
  return scenario;
}

}  // namespace

Scenario LoadScenario(const std::string& path, const std::vector<std::string>& sets) {
  return LoadParsed(path, ParseScenarioFile(path), sets);
}

struct ScenarioSource::Parsed {
  toml::table root;
};

ScenarioSource::ScenarioSource(const std::string& path)
    : path_(path), parsed_(std::make_shared<const Parsed>(Parsed{ParseScenarioFile(path)})) {}

Scenario ScenarioSource::Load(const std::vector<std::string>& sets) const {
  return LoadParsed(path_, parsed_->root, sets);
}

}  // namespace zulesim
