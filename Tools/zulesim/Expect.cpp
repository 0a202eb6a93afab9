// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Expect.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>

#include "Report.h"

namespace zulesim {
namespace {

using json = nlohmann::ordered_json;

// What a key's value must look like in the scenario.
enum class Kind {
  // KindError has one case for each kind, so a kind added here needs a case there as well.
  kBool,
  kUnsigned,
  kMilliseconds,   // integer or float
  kStatus,         // "EFI_SUCCESS", ...
  kStatusOrNone,   // ... or "none": the entry did not return
  kResetOrNone,    // "cold", "warm", "shutdown", "platform_specific", "none"
  kUnsignedOr,     // an integer, or the word in `word`
  kUnsignedArray,  // [2, 3, 4]
  kStringArray,    // ["line", ...]
  kPairArray,      // [[type, value], ...]
  kHex,            // "de ad be ef"
  kWord,           // exactly `word`
};

// One row of the key table. `word` must be set for kUnsignedOr and kWord, because KindError
// compares with it and builds its message from it; the other kinds leave it null.
struct KeyRule {
  const char* key;  // "call.N.status": N is a call number
  Kind kind;
  const char* word = nullptr;
};

// A row makes a key legal and fixes its kind, but Got must also be able to find the value. A key
// with no branch there is looked up by its own name at the top of the boot's JSON.
constexpr KeyRule kKeys[] = {
    {"entry_status", Kind::kStatusOrNone},
    {"protocol_installed", Kind::kBool},
    {"event_created", Kind::kBool},
    {"reset", Kind::kResetOrNone},
    {"halted", Kind::kBool},
    {"setup_written", Kind::kBool},
    {"setup_write_status", Kind::kStatus},
    {"setup", Kind::kWord, "absent"},
    {"setup.size", Kind::kUnsigned},
    {"setup.attributes", Kind::kUnsigned},
    {"setup.orvo_enable", Kind::kUnsigned},
    {"setup.eop_condition_after_reset", Kind::kUnsigned},
    {"setup.interface_major", Kind::kUnsigned},
    {"setup.interface_minor", Kind::kUnsigned},
    {"setup.firmware_version", Kind::kUnsignedArray},
    {"setup.orvo_status", Kind::kUnsigned},
    {"setup.zule2_status", Kind::kUnsigned},
    {"setup.interface_info", Kind::kUnsigned},
    {"eop_status", Kind::kUnsignedOr, "absent"},
    {"hidden_functions", Kind::kUnsignedArray},
    {"windows.zule1", Kind::kUnsignedOr, "none"},
    {"windows.zule2", Kind::kUnsignedOr, "none"},
    {"windows.zule3", Kind::kUnsignedOr, "none"},
    {"call.N.ran", Kind::kBool},
    {"call.N.status", Kind::kStatus},
    {"call.N.length", Kind::kUnsigned},
    {"call.N.value", Kind::kUnsigned},
    {"call.N.data", Kind::kHex},
    {"trace", Kind::kStringArray},
    {"trace_in_order", Kind::kStringArray},
    {"log", Kind::kStringArray},
    {"status_codes", Kind::kPairArray},
    {"protocol_errors", Kind::kUnsigned},
    {"guest_errors", Kind::kUnsigned},
    {"violations", Kind::kUnsigned},
    {"unclaimed", Kind::kUnsigned},
    {"flow_control_messages", Kind::kUnsigned},
    {"entry_time_min_ms", Kind::kMilliseconds},
    {"entry_time_max_ms", Kind::kMilliseconds},
};

// Tables whose keys are keys of their own ("setup.orvo_enable").
bool IsGroup(const std::string& key) { return key == "setup" || key == "windows" || key == "call"; }

// "call.12.status" -> "call.N.status".
std::string Pattern(const std::string& key) {
  // The 5 is the length of "call.", so the search finds the dot after the number. In
  // "call.12.status" that is position 7, and ".status" is kept. "call.12" has no second dot, comes
  // back unchanged and matches no row.
  if (!key.starts_with("call.")) return key;
  size_t end = key.find('.', 5);
  if (end == std::string::npos) return key;
  return "call.N" + key.substr(end);
}

// The pointer is into the constant table, so it stays valid and is not the caller's to free. Null
// means that the key is unknown.
const KeyRule* FindKey(const std::string& key) {
  const std::string pattern = Pattern(key);
  for (const KeyRule& rule : kKeys) {
    if (pattern == rule.key) return &rule;
  }
  return nullptr;
}

// Being noreturn, it lets Read use the rule straight after its null check.
[[noreturn]] void Fail(const std::string& file, const toml::node& node, const std::string& name,
                       const std::string& what) {
  throw ScenarioError(SourceOf(file, node) + ": " + name + ": " + what);
}

// Converts a TOML node by recursion, so that wanted and reported values are compared as the same
// type. Dates and times have no branch and become null, which KindError refuses for every kind.
json FromToml(const toml::node& node) {
  if (auto v = node.as_boolean()) return v->get();
  if (auto v = node.as_integer()) return v->get();
  if (auto v = node.as_floating_point()) return v->get();
  if (auto v = node.as_string()) return v->get();
  if (auto a = node.as_array()) {
    json out = json::array();
    for (const auto& item : *a) out.push_back(FromToml(item));
    return out;
  }
  if (auto t = node.as_table()) {
    json out = json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = FromToml(v);
    return out;
  }
  return nullptr;
}

// TOML integers are signed and stay signed in the JSON value, so the sign is tested on the value,
// not on the JSON type. The type test must come first, as get would throw on a string.
bool IsUnsigned(const json& v) { return v.is_number_integer() && v.get<int64_t>() >= 0; }

// The hex digits of "de ad:be_ef", lower case; nullopt when not hex bytes.
std::optional<std::string> HexDigits(const std::string& text) {
  // Separators are dropped wherever they stand, so only the digit count is left to check: "abc" is
  // refused for its odd length, and "0x12" for its x. Empty text gives an empty string, meaning no
  // bytes, and not nullopt.
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '_' || c == '-' || c == '\n' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  return digits;
}

// Checks `want` against its key's kind; returns what is wrong, or "".
std::string KindError(const KeyRule& rule, const json& want) {
  switch (rule.kind) {
    case Kind::kBool: return want.is_boolean() ? "" : "expected true or false";
    case Kind::kUnsigned: return IsUnsigned(want) ? "" : "expected an integer 0 or more";
    case Kind::kMilliseconds:
      return want.is_number() && want.get<double>() >= 0 ? "" : "expected milliseconds (a number 0 or more)";
    case Kind::kStatus:
    case Kind::kStatusOrNone: {
      // Only the "EFI_" prefix is checked here. The rest of the name is first compared when the
      // report is there.
      const bool none_ok = rule.kind == Kind::kStatusOrNone;
      if (want.is_string() && (want.get<std::string>().starts_with("EFI_") || (none_ok && want == "none"))) return "";
      return none_ok ? "expected an EFI status name or \"none\"" : "expected an EFI status name";
    }
    case Kind::kResetOrNone:
      for (const char* name : {"cold", "warm", "shutdown", "platform_specific", "none"}) {
        if (want == name) return "";
      }
      return "expected \"cold\", \"warm\", \"shutdown\", \"platform_specific\" or \"none\"";
    case Kind::kUnsignedOr:
      return IsUnsigned(want) || want == rule.word ? "" : std::string("expected an integer or \"") + rule.word + "\"";
    case Kind::kUnsignedArray:
      // An empty array passes this test, as it does for the other array kinds, so
      // `hidden_functions = []` can ask for none.
      if (want.is_array() && std::all_of(want.begin(), want.end(), IsUnsigned)) return "";
      return "expected an array of integers";
    case Kind::kStringArray:
      if (want.is_array() && std::all_of(want.begin(), want.end(), [](const json& v) { return v.is_string(); })) {
        return "";
      }
      return "expected an array of strings";
    case Kind::kPairArray:
      if (want.is_array() && std::all_of(want.begin(), want.end(), [](const json& v) {
            return v.is_array() && v.size() == 2 && IsUnsigned(v[0]) && IsUnsigned(v[1]);
          })) {
        return "";
      }
      return "expected an array of [type, value] pairs";
    case Kind::kHex: return want.is_string() && HexDigits(want.get<std::string>()) ? "" : "expected hex bytes";
    case Kind::kWord:
      return want == rule.word ? "" : std::string("expected a table of fields or \"") + rule.word + "\"";
  }
  return "";
}

// Walks one table and calls itself for nested ones. `prefix` stays the same while `key_prefix`
// grows: for status under [boot.2.expect.call.1], key is "call.1.status", which Got looks up, and
// name is "boot.2.expect.call.1.status", which messages show.
void Read(const std::string& file, const toml::table& table, const std::string& prefix, const std::string& key_prefix,
          std::vector<Expectation>& out) {
  for (const auto& [k, node] : table) {
    const std::string key = key_prefix.empty() ? std::string(k.str()) : key_prefix + "." + std::string(k.str());
    const std::string name = prefix + "." + key;
    const bool call_number = key_prefix == "call";
    // The number is checked before anything converts it. Four digits at most keep std::stoul from
    // overflowing, and zero is refused because Got takes n - 1 as the index into the calls.
    if (call_number) {
      const std::string number(k.str());
      if (number.empty() || number.size() > 4 ||
          !std::all_of(number.begin(), number.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
          std::stoul(number) == 0) {
        Fail(file, node, name, "expected a call number 1, 2, ...");
      }
    }
    // Only tables under group names or call numbers are entered. `setup = "absent"` is not a
    // table, so it goes on to its own row in kKeys, while `call = 3` finds no row and is an
    // unknown key.
    if (node.is_table() && (IsGroup(key) || call_number)) {
      Read(file, *node.as_table(), prefix, key, out);
      continue;
    }
    const KeyRule* rule = FindKey(key);
    if (rule == nullptr) Fail(file, node, name, "unknown key");
    const json want = FromToml(node);
    if (std::string error = KindError(*rule, want); !error.empty()) Fail(file, node, name, error);
    // A node with no position in the file gets the largest line number, which sorts it after all
    // those that have one.
    const int line = node.source().begin ? static_cast<int>(node.source().begin.line) : INT32_MAX;
    out.push_back({key, name, SourceOf(file, node), want.dump(), line});
  }
}

// A value as a mismatch line shows it: integers past a byte in hex, except
// inside arrays (version words, function numbers).
std::string Show(const json& v) {
  // The unsigned test comes first because a value above INT64_MAX would turn negative in the
  // signed get. 255 is shown as 255 and 256 as 0x100; a negative number falls through to plain
  // decimal.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    const uint64_t n = v.get<uint64_t>();
    if (n > 0xFF) {
      char text[24];
      std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(n));
      return text;
    }
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i].dump();
    return out + "]";
  }
  return v.dump();
}

std::string Body(const std::string& text) {
  return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

// The lines of the log on `channel` (any channel when empty), without
// their trailing newline.
std::vector<std::string> Lines(const json& boot, const std::string& channel) {
  std::vector<std::string> out;
  for (const auto& entry : boot["log"]) {
    if (channel.empty() || entry["channel"] == channel) out.push_back(Body(entry["text"].get<std::string>()));
  }
  return out;
}

// Null in the report reads as `word` in the scenario.
json OrWord(const json& v, const char* word) { return v.is_null() ? json(word) : v; }

// The value the report has for `key`; for the line keys, the first wanted
// line it lacks (want and got then differ).
json Got(const std::string& key, const json& want, const json& boot) {
  // `boot` is const, so operator[] cannot add an absent key and must not be given one. Each name
  // used below has to exist in what BootJson builds.
  if (key == "reset") return OrWord(boot["reset"], "none");
  if (key == "entry_status") return OrWord(boot["entry_status"], "none");
  if (key == "halted") return !boot["halted"].is_null();
  if (key == "eop_status") return OrWord(boot["eop_status"], "absent");
  if (key == "setup") return boot["setup"].is_null() ? json("absent") : json("present");
  if (key.starts_with("setup.")) {
    // With no setup in the report, each field reads as "absent". That differs from the number or
    // array wanted, and the mismatch line then says why.
    if (boot["setup"].is_null()) return "absent";
    return boot["setup"][key.substr(6)];
  }
  if (key.starts_with("windows.")) return OrWord(boot["windows"][key.substr(8)], "none");
  if (key.starts_with("call.")) {
    const size_t dot = key.find('.', 5);
    const size_t n = std::stoul(key.substr(5, dot - 5));
    // Calls count from 1. With two calls made, "call.3.length" gets this text, which equals no
    // value that KindError lets through; for data it is not hex, so it cannot match there either.
    if (n > boot["calls"].size()) return "no such call";
    const json& call = boot["calls"][n - 1];
    const std::string field = key.substr(dot + 1);
    if (field == "data") return call["data"];
    return field == "status" ? OrWord(call["status"], "not made") : call[field];
  }
  if (key == "trace" || key == "log") {
    // A trace line must be equal to the wanted text, while a log line from any channel need only
    // contain it. Order and repeats do not count for either key.
    const std::vector<std::string> lines = Lines(boot, key == "trace" ? "trace" : "");
    for (const auto& line : want) {
      const std::string text = line.get<std::string>();
      const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return key == "trace" ? l == text : l.find(text) != std::string::npos;
      });
      if (!found) return "no line \"" + text + "\"";
    }
    return want;
  }
  if (key == "trace_in_order") {
    // A folded entry stands for 1 + repeats lines in a row: a line listed
    // twice needs it twice, however the platform kept it.
    std::vector<std::pair<std::string, uint64_t>> lines;
    for (const auto& entry : boot["log"]) {
      if (entry["channel"] != "trace") continue;
      lines.emplace_back(Body(entry["text"].get<std::string>()), 1 + entry.value("repeats", uint64_t{0}));
    }
    // `at` only moves forward, and other lines may lie between the wanted ones. Take A with
    // repeats 2, then B: wanting A, A, B lowers A's count from 3 to 1, then moves on to B. Wanting
    // B, A skips A to reach B, runs off the end and reports A as out of order.
    size_t at = 0;
    for (const auto& line : want) {
      const std::string text = line.get<std::string>();
      while (at < lines.size() && (lines[at].second == 0 || lines[at].first != text)) ++at;
      if (at == lines.size()) return "\"" + text + "\" missing or out of order";
      --lines[at].second;
    }
    return want;
  }
  if (key == "status_codes") {
    // Cut down to [type, value] so that it has the scenario's shape. The arrays are compared
    // whole, so an extra code, a lacking one or another order is a mismatch.
    json codes = json::array();
    for (const auto& code : boot["status_codes"]) codes.push_back(json::array({code["type"], code["value"]}));
    return codes;
  }
  // The report holds lists for protocol errors, guest errors and violations, and the scenario
  // gives their number, hence size().
  if (key == "protocol_errors") return boot["peer"]["protocol_errors"].size();
  if (key == "flow_control_messages") return boot["peer"]["flow_control_messages"];
  if (key == "guest_errors" || key == "violations") return boot[key].size();
  if (key == "unclaimed") return boot["accesses"]["unclaimed"];
  return boot[key];
}

// Both time limits are inclusive. Call data is compared by digits, so "DE AD" matches "de:ad";
// data that is null in the report takes the plain comparison and fails.
bool Matches(const std::string& key, const json& want, const json& got) {
  if (key == "entry_time_min_ms") return got.get<double>() >= want.get<double>();
  if (key == "entry_time_max_ms") return got.get<double>() <= want.get<double>();
  if (key.ends_with(".data") && key.starts_with("call.") && got.is_string()) {
    return HexDigits(want.get<std::string>()) == HexDigits(got.get<std::string>());
  }
  return want == got;
}

}  // namespace

std::vector<Expectation> ReadExpectations(const std::string& file, const toml::table& table,
                                          const std::string& prefix) {
  std::vector<Expectation> out;
  // The empty key prefix marks the top level, where keys get no dot in front. The first bad key
  // throws, so the caller gets a complete list or none.
  Read(file, table, prefix, "", out);
  // The parser keeps keys sorted; mismatches read best in the file's order.
  std::stable_sort(out.begin(), out.end(), [](const Expectation& a, const Expectation& b) { return a.line < b.line; });
  return out;
}

std::vector<std::string> CheckExpectations(const std::vector<Expectation>& expectations, const BootReport& report,
                                           size_t boots) {
  std::vector<std::string> failures;
  if (expectations.empty()) return failures;
  // Built once for all expectations of the boot, and not at all when there are none.
  const json boot = BootJson(report, ReportOptions{});  // the log included
  for (const Expectation& e : expectations) {
    // The wanted value was stored as JSON text by Read and is parsed back here. The entry time is
    // in nanoseconds in the report and is divided by 1e6, so 1500000 compares as 1.5 ms.
    const json want = json::parse(e.want);
    json got =
        e.key.starts_with("entry_time_") ? json(boot["entry_time_ns"].get<double>() / 1e6) : Got(e.key, want, boot);
    if (Matches(e.key, want, got)) continue;
    // The line keys tell what they lack in words.
    const bool line_key = e.key == "trace" || e.key == "trace_in_order" || e.key == "log";
    std::string line = e.where + ": " + e.name + ": want " + Show(want) + ", got " +
                       (line_key && got.is_string() ? got.get<std::string>() : Show(got));
    if (boots > 1) line += " (boot " + std::to_string(boot["index"].get<int>()) + ")";
    failures.push_back(std::move(line));
  }
  return failures;
}

// These are the keys for which Got reads boot["log"], and the same three as `line_key` in
// CheckExpectations. A new key that reads the log must be added here too, or a quiet run may not
// keep the log it needs.
bool NeedsLog(const Scenario& scenario) {
  for (const auto& boot : scenario.expectations) {
    for (const Expectation& e : boot) {
      if (e.key == "trace" || e.key == "trace_in_order" || e.key == "log") return true;
    }
  }
  return false;
}

}  // namespace zulesim
