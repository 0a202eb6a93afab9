// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "Board/AccessDecode.h"
#include "CallText.h"
#include "Uefi/StatusText.h"

namespace zulesim {
namespace {

using json = nlohmann::ordered_json;

// Five letters and a 32-bit level fill this exactly: "debug" is 5 characters and " 0x80000000" is
// 11.
constexpr int kChannelWidth = 16;
// A run of this many identical lines or more shows as its first line and a
// count, so that a long wait reads as one event.
constexpr size_t kCollapseRun = 3;

// Fields of the Setup record that the driver reads and fills in.
struct SetupField {
  // Two names for one field: the summary prints the first, while SetupJson writes the second,
  // which scenario keys such as "setup.orvo_enable" must match.
  const char* name;       // as the record names it
  const char* json_name;  // as the JSON document names it
  uint32_t offset;
  unsigned width;  // bytes; 8 = four 16-bit words
};
// The fields follow one another without gaps from byte 64. The last ends at 86, so a variable of
// 86 bytes or more has them all, and a shorter one loses them from the end.
constexpr SetupField kSetupFields[] = {
    {"OrvoEnable", "orvo_enable", 64, 1},
    {"EopConditionAfterReset", "eop_condition_after_reset", 65, 1},
    {"InterfaceMajorVersion", "interface_major", 66, 1},
    {"InterfaceMinorVersion", "interface_minor", 67, 1},
    {"FirmwareVersion", "firmware_version", 68, 8},
    {"OrvoStatus", "orvo_status", 76, 4},
    {"Zule2Status", "zule2_status", 80, 4},
    {"InterfaceInfo", "interface_info", 84, 2},
};

// Indexed by window number, so there can be no more windows than names.
const char* const kZuleNames[3] = {"ZULE-1", "ZULE-2", "ZULE-3"};

// The arguments go straight to snprintf, so they must be plain values that fit the format, not
// std::string. Text beyond 127 characters is cut to fit the buffer.
std::string Format(const char* format, auto... args) {
  char text[128];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Eight digits is the least it prints; a larger value takes as many as it needs.
std::string Hex32(uint64_t value) { return Format("0x%08llX", static_cast<unsigned long long>(value)); }

// Whole milliseconds and the remainder are printed separately, which keeps every nanosecond:
// 1500000 becomes "1.500000 ms". Six digits fit the remainder because a millisecond has a million
// nanoseconds.
std::string Ms(sim::Nanoseconds t) {
  return Format("%llu.%06llu ms", static_cast<unsigned long long>(t / sim::kMillisecond),
                static_cast<unsigned long long>(t % sim::kMillisecond));
}

// Reads the lowest byte first: the bytes 05 02 give 0x0205. Nothing here checks the range, so
// callers must test Has beforehand. `width` can be 8 at most.
uint64_t Little(const std::vector<uint8_t>& data, uint32_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned b = 0; b < width; ++b) value |= uint64_t{data[offset + b]} << (8 * b);
  return value;
}

// A field counts only when all its bytes are present. With 70 bytes of data, FirmwareVersion at 68
// is missing, since it needs 76.
bool Has(const std::vector<uint8_t>& data, const SetupField& field) {
  return data.size() >= size_t{field.offset} + field.width;
}

std::string Channel(const LogLine& line) {
  std::string channel = line.channel;
  if (line.level) channel += Format(" 0x%08llX", static_cast<unsigned long long>(*line.level));
  // Short names are padded so the texts line up. A longer one is left whole and pushes its text to
  // the right.
  if (channel.size() < kChannelWidth) channel.resize(kChannelWidth, ' ');
  return channel;
}

// Times and repeat counts are left out on purpose, as PrintLog adds those up itself.
bool SameLine(const LogLine& a, const LogLine& b) {
  return a.channel == b.channel && a.level == b.level && a.text == b.text;
}

// `last_t` has a meaning only when the line was repeated.
sim::Nanoseconds LastTime(const LogLine& line) { return line.repeats != 0 ? line.last_t : line.t; }

void PrintLog(std::ostream& out, const std::vector<LogLine>& log) {
  for (size_t i = 0; i < log.size();) {
    // Lines in a row that say the same, each perhaps repeated already.
    size_t lines = 1;
    uint64_t times = 1 + log[i].repeats;
    // A line with a gap before it starts a new run, even when its text is equal. Otherwise the
    // note about dropped entries would be swallowed by the fold.
    while (i + lines < log.size() && SameLine(log[i], log[i + lines]) && !log[i + lines].gap_before) {
      times += 1 + log[i + lines].repeats;
      ++lines;
    }
    const LogLine& line = log[i];
    const sim::Nanoseconds last = LastTime(log[i + lines - 1]);
    if (line.gap_before) {
      // The 18 spaces match the width of a timestamp and the space after it, so the note starts in
      // the channel column.
      out << "                  ... (entries dropped here: the platform kept the first and the latest)\n";
    }
    out << Timestamp(line.t) << ' ' << Channel(line) << ' ' << EscapeText(line.text) << '\n';
    if (times >= kCollapseRun) {
      // The first occurrence is already printed, hence the minus 1.
      out << Timestamp(last) << ' ' << Channel(line) << " ... the same line " << times - 1
          << " more times, the last at this time\n";
    } else if (times == 2) {
      // Two occurrences are shown in full, because a count would take as much room and say less.
      out << Timestamp(last) << ' ' << Channel(line) << ' ' << EscapeText(line.text) << '\n';
    }
    // Moves past the whole run, which always holds at least one entry.
    i += lines;
  }
}

// "1,234,567".
std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so an insertion never shifts the positions still to come: 1234567
  // becomes 1234,567 and then 1,234,567.
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

// `period` is the length of the cycle that repeated and `times` how often it ran again: 4 and 1200
// give "these 4 accesses 1,200 more times". Call it only for an entry whose period is not zero.
std::string RepeatText(const sim::TimelineEntry& entry) {
  std::string what = entry.period == 1 ? "this access" : "these " + std::to_string(entry.period) + " accesses";
  return "... " + what + " " + Grouped(entry.times) + (entry.times == 1 ? " more time" : " more times") +
         ", the last at this time";
}

// "read  0:22.0 HfSts1 = 0x00000205 (state 5, error 0, mode 0, ready) [mem 0xE00B0040]".
std::string AccessText(const sim::Access& a, sim::ChipsetSeries series) {
  const bool io = a.space == sim::Space::kIo;
  std::string where = io ? Format("io 0x%04llX", static_cast<unsigned long long>(a.address))
                         : Format("mem 0x%08llX", static_cast<unsigned long long>(a.address));
  // Four bytes is the usual width and goes unmentioned; any other is spelled out.
  if (a.width != 4) where += Format(", %u byte%s", a.width, a.width == 1 ? "" : "s");
  if (!a.interrupts_enabled) where += ", interrupts off";
  return std::string(a.write ? "write " : "read  ") + sim::Decode(a, series).Text(a) + " [" + where + "]";
}

// The boot's log with its accesses put in, in time order; an access and a
// line at the same time show the access first, since the driver logs what
// it has just read.
std::vector<LogLine> Timeline(const BootReport& boot) {
  std::vector<LogLine> out;
  out.reserve(boot.log.size() + boot.accesses.size());
  // The next access to place. It only moves forward, so each access is shown once, and both lists
  // must already be in time order.
  size_t a = 0;
  auto accesses_until = [&](sim::Nanoseconds t) {
    for (; a < boot.accesses.size() && boot.accesses[a].access.t <= t; ++a) {
      const sim::TimelineEntry& e = boot.accesses[a];
      // A period of zero marks a plain access; any other value marks a fold, which gets its repeat
      // text instead.
      out.push_back(
          {e.access.t, "access", std::nullopt, e.period == 0 ? AccessText(e.access, boot.series) : RepeatText(e)});
    }
  };
  for (const LogLine& line : boot.log) {
    accesses_until(line.t);
    const sim::Nanoseconds last = LastTime(line);
    // The line can stay whole when nothing has to be put between its first and last occurrence. It
    // then keeps its repeat count, and PrintLog does the folding.
    if (line.repeats == 0 || a == boot.accesses.size() || boot.accesses[a].access.t >= last) {
      out.push_back(line);
      continue;
    }
    // Accesses came between the repeats: the line, the accesses, then the
    // count where the repeats ended.
    LogLine first = line;
    // Clearing the count stops PrintLog from reporting the repeats a second time. A line at 10
    // with 3 repeats up to 40 and an access at 20 becomes three entries, at 10, 20 and 40.
    first.repeats = 0;
    out.push_back(first);
    // The subtraction cannot wrap below zero, since an access earlier than `last` was found just
    // above.
    accesses_until(last - 1);
    out.push_back({last, line.channel, line.level,
                   "... the same line " + std::to_string(line.repeats) + " more times, the last at this time"});
  }
  // Accesses made after the final log line are still waiting here.
  accesses_until(UINT64_MAX);
  return out;
}

// Entries and accesses differ because one entry may stand for many folded accesses.
void PrintAccessHeading(std::ostream& out, const BootReport& boot) {
  out << "-- boot " << boot.index << " register accesses: " << boot.accesses.size() << " entries for "
      << boot.matched_accesses << " accesses";
  if (boot.dropped_accesses != 0) out << ", " << boot.dropped_accesses << " earlier ones not kept";
  out << " --\n";
}

void PrintState(std::ostream& out, const BootReport& boot) {
  out << "-- boot " << boot.index << " state at " << Timestamp(boot.virtual_time) << " --\n";
  // Each item is an access record, so it goes through the same decoder as the access log.
  for (const sim::Access& a : boot.state) out << "  " << sim::Decode(a, boot.series).Text(a) << '\n';
}

// The list form of the accesses, in fixed columns. It is used when they are not shown within the
// log.
void PrintAccesses(std::ostream& out, const BootReport& boot) {
  PrintAccessHeading(out, boot);
  for (const auto& e : boot.accesses) {
    // A fold has only its time and count to tell, so it skips the columns.
    if (e.period != 0) {
      out << Timestamp(e.access.t) << ' ' << RepeatText(e) << '\n';
      continue;
    }
    const sim::Access& a = e.access;
    const bool io = a.space == sim::Space::kIo;
    // The four spaces after a port address make up for its shorter form: "0x" and 4 digits against
    // 8. The value has two digits per byte and is then padded to the width of a 4-byte one. That
    // padding is 2 * (4 - width), so the width must not exceed 4.
    out << Timestamp(a.t) << ' ' << (io ? "io " : "mem") << ' ' << a.width << ' '
        << (io ? Format("0x%04llX    ", static_cast<unsigned long long>(a.address))
               : Format("0x%08llX", static_cast<unsigned long long>(a.address)))
        << ' ' << (a.write ? "write" : "read ") << ' ' << Format("0x%0*X", static_cast<int>(a.width * 2), a.value)
        << std::string(2 * (4 - a.width), ' ') << ' ' << a.device << (a.interrupts_enabled ? "" : " (interrupts off)")
        << "  " << sim::Decode(a, boot.series).Text(a) << '\n';
  }
}

// Width alone picks the form: one byte in decimal, two or four bytes in hex, eight bytes as four
// decimal words. A field the variable is too short for gets a remark instead of a value.
std::string SetupFieldText(const std::vector<uint8_t>& data, const SetupField& field) {
  if (!Has(data, field)) return "(beyond the variable's end)";
  if (field.width == 8) {
    return Format("%u %u %u %u (words 0-3)", unsigned(Little(data, field.offset, 2)),
                  unsigned(Little(data, field.offset + 2, 2)), unsigned(Little(data, field.offset + 4, 2)),
                  unsigned(Little(data, field.offset + 6, 2)));
  }
  uint64_t value = Little(data, field.offset, field.width);
  if (field.width == 4) return Hex32(value);
  if (field.width == 2) return Format("0x%04X", unsigned(value));
  return std::to_string(value);
}

std::string StatusCodeText(const sim::StatusCodeReport& code) {
  return Format("type 0x%08X value 0x%08X", code.type, code.value);
}

void Row(std::ostream& out, const char* name, const std::string& value) {
  // Values start in one column, 20 characters after the name begins. A name of 20 or more still
  // gets one space; the arithmetic is signed so that it cannot wrap.
  out << "  " << name << std::string(std::max<int>(1, 20 - static_cast<int>(std::string_view(name).size())), ' ')
      << value << '\n';
}

void PrintSummary(std::ostream& out, const BootReport& boot) {
  out << "-- boot " << boot.index << " summary --\n";
  Row(out, "entry status", boot.entry_status ? sim::StatusText(*boot.entry_status) : "(did not return)");
  Row(out, "protocol", boot.protocol_installed ? "installed on the image handle" : "not installed");
  Row(out, "event", boot.event_created ? "created" : "not created");
  // One ending is named even if several are recorded: a reset comes before a halt, and a halt
  // before a forbidden call.
  if (boot.reset) {
    Row(out, "ended by", ResetName(boot.reset->type) + " reset (" + sim::StatusText(boot.reset->status) + ")");
  } else if (boot.halt) {
    Row(out, "ended by",
        "halt: " + boot.halt->file + "(" + std::to_string(boot.halt->line) + "): " + boot.halt->description);
  } else if (boot.violation) {
    Row(out, "ended by", "forbidden call: " + *boot.violation);
  } else {
    Row(out, "ended by", "nothing (no reset, no halt)");
  }

  // Whether the variable was written and whether it exists now are separate facts, so the row
  // gives both. A write that failed also counts as written here, with its status beside it.
  std::string written = boot.setup_write_status ? "written back (" + sim::StatusText(*boot.setup_write_status) + ")"
                                                : std::string("not written");
  if (!boot.setup) {
    Row(out, "Setup", written + "; now absent");
  } else {
    Row(out, "Setup",
        written + "; " + std::to_string(boot.setup->data.size()) + " bytes, attributes " +
            Format("0x%X", boot.setup->attributes));
    // The padding is an unsigned subtraction, so a field name must not be longer than 24
    // characters.
    for (const auto& field : kSetupFields) {
      out << "    " << field.name << std::string(24 - std::string_view(field.name).size(), ' ')
          << SetupFieldText(boot.setup->data, field) << '\n';
    }
  }
  if (!boot.eop) {
    Row(out, "EOPStatus", "absent");
  } else {
    // Shows every byte of the variable, where BootJson gives only the first.
    Row(out, "EOPStatus", HexBytes(boot.eop->data) + " (attributes " + Format("0x%X", boot.eop->attributes) + ")");
  }

  std::string hidden;
  for (unsigned fn : boot.hidden_functions) hidden += (hidden.empty() ? "" : ", ") + std::to_string(fn);
  Row(out, "hidden functions", hidden.empty() ? "none" : hidden + " (of device 22)");
  std::string windows;
  for (size_t z = 0; z < boot.windows.size(); ++z) {
    windows += std::string(z ? ", " : "") + kZuleNames[z] + " " +
               (boot.windows[z] ? Hex32(*boot.windows[z]) : std::string("none"));
  }
  Row(out, "windows", windows);

  std::string codes;
  for (const auto& code : boot.status_codes) codes += (codes.empty() ? "" : "; ") + StatusCodeText(code);
  Row(out, "status codes", codes.empty() ? "none" : codes);

  size_t ran = 0;
  // `ran` is a flag, so adding it up counts the calls that were made.
  for (const auto& call : boot.calls) ran += call.ran;
  if (boot.calls.empty()) {
    Row(out, "calls", "none");
  } else {
    Row(out, "calls",
        std::to_string(ran) + " made" +
            (ran < boot.calls.size() ? ", " + std::to_string(boot.calls.size() - ran) + " not made (the boot had ended)"
                                     : std::string()));
    for (const auto& call : boot.calls) {
      // A call that did not run has no result to describe, so only its operation is named.
      out << "    " << (call.ran ? CallEndText(call) : call.request.op + ": not made") << '\n';
    }
  }
  Row(out, "virtual time", Ms(boot.virtual_time) + " (entry " + Ms(boot.entry_time) + ")");
  const auto& c = boot.counts;
  Row(out, "accesses",
      Format("port %llu reads, %llu writes; memory %llu reads, %llu writes; %llu unclaimed",
             (unsigned long long)c.io_reads, (unsigned long long)c.io_writes, (unsigned long long)c.mmio_reads,
             (unsigned long long)c.mmio_writes, (unsigned long long)c.unclaimed));
  Row(out, "peer",
      (boot.protocol_errors.empty() ? std::string("no protocol errors")
                                    : std::to_string(boot.protocol_errors.size()) + " protocol errors") +
          "; " + std::to_string(boot.flow_control_messages) + " flow-control messages");
  for (const auto& error : boot.protocol_errors) out << "    " << error << '\n';
  Row(out, "guest errors", boot.guest_errors.empty() ? "none" : std::to_string(boot.guest_errors.size()));
  for (const auto& error : boot.guest_errors) out << "    " << error << '\n';
  Row(out, "violations", boot.violations.empty() ? "none" : std::to_string(boot.violations.size()));
  for (const auto& violation : boot.violations) out << "    " << violation << '\n';
}

// Null stands for a variable that does not exist. When it does exist, every field is written, with
// null for one beyond the end, because Got in Expect.cpp looks fields up without testing that they
// are there.
json SetupJson(const std::optional<VariableImage>& setup) {
  if (!setup) return nullptr;
  json fields = json::object();
  for (const auto& field : kSetupFields) {
    if (!Has(setup->data, field)) {
      fields[field.json_name] = nullptr;
    } else if (field.width == 8) {
      json words = json::array();
      // Four 16-bit words in storage order, each two bytes further on. A scenario gives
      // firmware_version as the same array.
      for (unsigned w = 0; w < 4; ++w) words.push_back(Little(setup->data, field.offset + 2 * w, 2));
      fields[field.json_name] = words;
    } else {
      fields[field.json_name] = Little(setup->data, field.offset, field.width);
    }
  }
  fields["size"] = setup->data.size();
  fields["attributes"] = setup->attributes;
  return fields;
}

// The names and fields of an access, added to its JSON entry.
void AddDecoded(json& entry, const sim::Access& a, const sim::DecodedAccess& decoded) {
  entry["unit"] = decoded.unit;
  entry["register"] = decoded.reg;
  json fields = json::object();
  // Flags become true or false and other fields stay numbers.
  for (const auto& f : decoded.fields) fields[f.name] = f.flag ? json(f.value != 0) : json(f.value);
  entry["fields"] = std::move(fields);
  entry["text"] = decoded.Text(a);
}

json CallJson(const CallRecord& call) {
  json out = {{"op", call.request.op}, {"ran", call.ran}};
  // A status is given only for a call that ran; null tells a reader that the stored value means
  // nothing.
  out["status"] = call.ran ? json(sim::StatusText(call.status)) : json(nullptr);
  out["length"] = call.length ? json(*call.length) : json(nullptr);
  out["data"] = HexString(call.data);
  out["value"] = call.value ? json(*call.value) : json(nullptr);
  out["overrun"] = call.overrun;
  out["t_start_ns"] = call.start;
  out["t_end_ns"] = call.end;
  return out;
}

// Where a boot's JSON goes. TreeOut builds a document (for the
// expectations, which look things up in it); StreamOut writes each field and
// each entry of the long lists (log, calls, accesses) to the report as it
// comes, so a boot is never a document in memory. Both write what the one
// description below says, in its order.
class TreeOut {
 public:
  explicit TreeOut(json& node) : node_(node) {}
  void Field(const char* key, json value) { node_[key] = std::move(value); }
  template <class Items>
  void List(const char* key, Items&& items) {
    json list = json::array();
    items([&](json item) { list.push_back(std::move(item)); });
    node_[key] = std::move(list);
  }

 private:
  json& node_;
};

// The layout is that of json::dump with an indent of 2, the object starting
// `indent` spaces in.
class StreamOut {
 public:
  StreamOut(std::ostream& out, size_t indent) : out_(out), indent_(indent) { out_ << '{'; }
  void Field(const char* key, const json& value) {
    Key(key);
    out_ << Indented(Dump(value), indent_ + 2);
  }
  template <class Items>
  void List(const char* key, Items&& items) {
    Key(key);
    size_t written = 0;
    items([&](const json& item) {
      out_ << (written++ == 0 ? "[\n" : ",\n") << Spaces(indent_ + 4) << Indented(Dump(item), indent_ + 4);
    });
    if (written == 0) {
      out_ << "[]";
    } else {
      out_ << '\n' << Spaces(indent_ + 2) << ']';
    }
  }
  void End() {
    if (fields_ != 0) out_ << '\n' << Spaces(indent_);
    out_ << '}';
  }

 private:
  static std::string Dump(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }
  static std::string Spaces(size_t n) { return std::string(n, ' '); }
  void Key(const char* key) { out_ << (fields_++ == 0 ? "\n" : ",\n") << Spaces(indent_ + 2) << '"' << key << "\": "; }

  std::ostream& out_;
  size_t indent_;
  size_t fields_ = 0;
};

json LogLineJson(const LogLine& line) {
  json entry = {{"t_ns", line.t}, {"channel", line.channel}};
  entry["level"] = line.level ? json(*line.level) : json(nullptr);
  entry["text"] = line.text;
  if (line.gap_before) entry["gap_before"] = true;
  if (line.repeats != 0) {
    entry["repeats"] = line.repeats;
    entry["t_last_ns"] = line.last_t;
  }
  return entry;
}

json AccessJson(const sim::TimelineEntry& e, sim::ChipsetSeries series) {
  const sim::Access& a = e.access;
  const sim::DecodedAccess decoded = sim::Decode(a, series);
  json entry = {{"t_ns", a.t},        {"space", a.space == sim::Space::kIo ? "io" : "memory"},
                {"width", a.width},   {"address", a.address},
                {"value", a.value},   {"write", a.write},
                {"device", a.device}, {"interrupts_enabled", a.interrupts_enabled}};
  AddDecoded(entry, a, decoded);
  entry["filter_name"] = sim::AccessTag(a);
  // A fold: the cycle of `period` entries before this one ran `times`
  // more times; the other fields describe the last access it folded.
  if (e.period != 0) entry["repeat"] = {{"period", e.period}, {"times", e.times}};
  return entry;
}

// A boot as JSON, field by field.
template <class Out>
void EmitBoot(Out& out, const BootReport& boot, const ReportOptions& options) {
  out.Field("index", boot.index);
  out.Field("entry_status", boot.entry_status ? json(sim::StatusText(*boot.entry_status)) : json(nullptr));
  out.Field("protocol_installed", boot.protocol_installed);
  out.Field("event_created", boot.event_created);
  out.Field("reset", boot.reset ? json(ResetName(boot.reset->type)) : json(nullptr));
  out.Field("halted",
            boot.halt
                ? json{{"file", boot.halt->file}, {"line", boot.halt->line}, {"description", boot.halt->description}}
                : json(nullptr));
  out.Field("violation", boot.violation ? json(*boot.violation) : json(nullptr));
  out.Field("setup_written", boot.setup_write_status.has_value());
  out.Field("setup_write_status",
            boot.setup_write_status ? json(sim::StatusText(*boot.setup_write_status)) : json(nullptr));
  out.Field("setup", SetupJson(boot.setup));
  out.Field("eop_status", boot.eop && !boot.eop->data.empty() ? json(boot.eop->data[0]) : json(nullptr));
  out.Field("hidden_functions", boot.hidden_functions);
  json windows;
  const char* const keys[3] = {"zule1", "zule2", "zule3"};
  for (size_t z = 0; z < boot.windows.size(); ++z) {
    windows[keys[z]] = boot.windows[z] ? json(*boot.windows[z]) : json(nullptr);
  }
  out.Field("windows", windows);
  out.List("log", [&](auto&& item) {
    if (options.quiet) return;
    for (const auto& line : boot.log) item(LogLineJson(line));
  });
  out.List("status_codes", [&](auto&& item) {
    for (const auto& code : boot.status_codes) {
      item({{"type", code.type}, {"value", code.value}, {"instance", code.instance}, {"t_ns", code.t}});
    }
  });
  out.List("calls", [&](auto&& item) {
    for (const auto& call : boot.calls) item(CallJson(call));
  });
  const auto& c = boot.counts;
  out.Field("accesses", {{"io_reads", c.io_reads},
                         {"io_writes", c.io_writes},
                         {"mmio_reads", c.mmio_reads},
                         {"mmio_writes", c.mmio_writes},
                         {"unclaimed", c.unclaimed}});
  if (options.accesses || options.access_block) {
    out.List("access_log", [&](auto&& item) {
      for (const auto& e : boot.accesses) item(AccessJson(e, boot.series));
    });
    out.Field("access_log_dropped", boot.dropped_accesses);
    out.Field("access_log_matched", boot.matched_accesses);
  }
  if (options.state) {
    out.List("state", [&](auto&& item) {
      for (const sim::Access& a : boot.state) {
        json entry = {{"value", a.value}};
        AddDecoded(entry, a, sim::Decode(a, boot.series));
        item(std::move(entry));
      }
    });
  }
  out.Field("peer", {{"protocol_errors", boot.protocol_errors}, {"flow_control_messages", boot.flow_control_messages}});
  out.Field("guest_errors", boot.guest_errors);
  out.Field("violations", boot.violations);
  out.Field("entry_time_ns", boot.entry_time);
  out.Field("virtual_time_ns", boot.virtual_time);
}

}  // namespace

json BootJson(const BootReport& boot, const ReportOptions& options) {
  json out;
  TreeOut tree(out);
  EmitBoot(tree, boot, options);
  return out;
}

// The four words are those a scenario may give for `reset`, so they must agree with KindError in
// Expect.cpp. The last return covers a number outside the enumeration.
std::string ResetName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold: return "cold";
    case EfiResetWarm: return "warm";
    case EfiResetShutdown: return "shutdown";
    case EfiResetPlatformSpecific: return "platform_specific";
  }
  return "unknown";
}

std::string Timestamp(sim::Nanoseconds t) {
  // Whole milliseconds are padded to five places, so times line up until 99999 ms: 1500000 gives
  // "[    1.500000 ms]".
  return Format("[%5llu.%06llu ms]", static_cast<unsigned long long>(t / sim::kMillisecond),
                static_cast<unsigned long long>(t % sim::kMillisecond));
}

std::string EscapeText(const std::string& text) {
  std::string_view body(text);
  // Log lines normally end with a newline that the report adds itself. Only one is dropped; any
  // other shows as \n.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::string out;
  for (char ch : body) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Doubling the backslash keeps a real one apart from the escapes added here.
      case '\\': out += "\\\\"; break;
      default:
        // Everything outside printable ASCII is shown byte by byte, so a UTF-8 character becomes
        // several escapes. The unsigned copy is needed because a plain char may be negative.
        if (c < 0x20 || c >= 0x7F) {
          out += Format("\\x%02X", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// Keeps a reference to the stream, which must outlive the writer. Call Begin once, Boot for each
// boot, then End.
ReportWriter::ReportWriter(std::ostream& out, ReportOptions options, Format format)
    : out_(out), options_(options), format_(format) {}

void ReportWriter::Begin(const std::string& source, size_t boots, const sim::DriverFacts& driver) {
  boots_ = boots;
  if (format_ == Format::kText) {
    out_ << "zulesim: " << source << ", " << boots << (boots == 1 ? " boot" : " boots") << ", " << DriverText(driver)
         << '\n';
  } else {
    // The document is written as the boots end; its shape is that of one
    // dump with an indent of 2.
    out_ << "{\n  \"scenario\": " << json(source).dump(-1, ' ', false, json::error_handler_t::replace)
         << ",\n  \"boots\": [";
  }
  Check();
}

void ReportWriter::Boot(const BootReport& boot) {
  if (format_ == Format::kText) {
    out_ << "\n== boot " << boot.index << " of " << boots_ << " ==\n";
    // Without a boot log to put them in, the accesses get their block.
    const bool inline_accesses = options_.accesses && !options_.quiet && !options_.access_block;
    if (inline_accesses) PrintAccessHeading(out_, boot);
    if (!options_.quiet) PrintLog(out_, inline_accesses ? Timeline(boot) : boot.log);
    if (options_.access_block || (options_.accesses && !inline_accesses)) PrintAccesses(out_, boot);
    if (options_.state) PrintState(out_, boot);
    PrintSummary(out_, boot);
  } else {
    out_ << (written_ == 0 ? "\n    " : ",\n    ");
    StreamOut stream(out_, 4);
    EmitBoot(stream, boot, options_);
    stream.End();
  }
  ++written_;
  Check();
}

void ReportWriter::Apps(const json& apps) {
  if (format_ == Format::kText) {
    out_ << "\n== applications ==\n";
    for (const auto& app : apps) {
      const std::string args = app["args"];
      out_ << "  " << std::string(app["path"]) << (args.empty() ? "" : " " + args) << ": "
           << (app["status"].is_null() ? "(did not return)" : std::string(app["status"])) << '\n';
    }
    Check();
  } else {
    apps_ = apps;
  }
}

void ReportWriter::End(const sim::DriverFacts& driver) {
  if (format_ == Format::kJson) {
    out_ << (written_ == 0 ? "]" : "\n  ]")
         << ",\n  \"driver\": " << Indented(DriverJson(driver).dump(2, ' ', false, json::error_handler_t::replace), 2);
    if (apps_) {
      const json last = apps_->empty() ? json(nullptr) : apps_->back()["status"];
      out_ << ",\n  \"apps\": " << Indented(apps_->dump(2, ' ', false, json::error_handler_t::replace), 2)
           << ",\n  \"app_status\": " << last.dump();
    }
    out_ << "\n}\n";
  }
  Check();
}

void ReportWriter::Check() {
  // Flushing first brings a write error to light now, while the caller can still report it,
  // instead of at exit.
  out_.flush();
  if (!out_) throw ReportWriteError(errno != 0 ? std::strerror(errno) : "write failed");
}

void PrintText(std::ostream& out, const RunReport& run, const ReportOptions& options) {
  ReportWriter writer(out, options, ReportWriter::Format::kText);
  writer.Begin(run.source, run.boots.size(), run.driver);
  for (const auto& boot : run.boots) writer.Boot(boot);
  writer.End(run.driver);
}

json ToJson(const RunReport& run, const ReportOptions& options) {
  json boots = json::array();
  for (const auto& boot : run.boots) boots.push_back(BootJson(boot, options));
  return {{"scenario", run.source}, {"boots", std::move(boots)}, {"driver", DriverJson(run.driver)}};
}

std::string DriverText(const sim::DriverFacts& driver) {
  if (driver.build != "image") return "host build";
  return "image " + driver.path + " (sha256 " + driver.sha256.substr(0, 16) + "..., emulated, loaded at " +
         Hex32(driver.load_address) + ")";
}

json DriverJson(const sim::DriverFacts& driver) {
  if (driver.build != "image") return {{"build", driver.build}};
  return {{"build", driver.build},
          {"path", driver.path},
          {"sha256", driver.sha256},
          {"load_address", driver.load_address},
          {"stack_bytes", driver.stack_bytes}};
}

std::string Indented(const std::string& text, size_t spaces) {
  // A JSON dump holds no raw newline inside a string, so every newline is
  // one between lines.
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    // The first line is left alone, as the caller has already placed it: "{" and "}" on two lines
    // with 4 spaces move only the "}".
    if (c == '\n') out.append(spaces, ' ');
  }
  return out;
}

}  // namespace zulesim
