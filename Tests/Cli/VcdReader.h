// SPDX-License-Identifier: BSD-2-Clause-Patent
// A small reader of value-change dumps, for checking zulesim's waveforms:
// the header's scopes and variables, then every change with its time. It
// knows the subset zulesim writes (wires, events and strings; scalar,
// binary-vector and string values) and reports anything else as an error.
#ifndef TESTS_CLI_VCD_READER_H_
#define TESTS_CLI_VCD_READER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vcd {

struct Variable {
  std::string type;  // wire, event, string
  unsigned width = 0;
  std::string id;
  std::string name;  // "zule1.host_ready"
};

struct Change {
  uint64_t t;
  uint64_t value;    // wires and events
  std::string text;  // strings
};

struct Dump {
  std::string timescale;
  std::map<std::string, Variable> by_id;
  std::map<std::string, std::string> id_of;            // name -> id
  std::map<std::string, std::vector<Change>> changes;  // by name
  std::vector<uint64_t> times;                         // every #time, in file order
  std::string error;                                   // empty when the whole file read

  const std::vector<Change>& Of(const std::string& name) const {
    static const std::vector<Change> kNone;
    auto it = changes.find(name);
    return it == changes.end() ? kNone : it->second;
  }
  // The value `name` held at time t (the last change at or before t).
  std::optional<uint64_t> At(const std::string& name, uint64_t t) const {
    std::optional<uint64_t> value;
    for (const Change& c : Of(name)) {
      if (c.t > t) break;
      value = c.value;
    }
    return value;
  }
};

inline Dump Read(const std::string& text) {
  Dump dump;
  std::istringstream in(text);
  std::string word;
  std::vector<std::string> scopes;
  auto fail = [&](const std::string& why) {
    if (dump.error.empty()) dump.error = why;
  };
  // Header: keyword sections up to $enddefinitions.
  while (in >> word) {
    if (word == "$enddefinitions") {
      in >> word;
      break;
    }
    if (word == "$timescale") {
      in >> dump.timescale >> word;
      if (word != "$end") fail("timescale not closed");
    } else if (word == "$scope") {
      std::string kind, name;
      in >> kind >> name >> word;
      scopes.push_back(name);
    } else if (word == "$upscope") {
      in >> word;
      if (scopes.empty())
        fail("$upscope without a scope");
      else
        scopes.pop_back();
    } else if (word == "$var") {
      Variable v;
      in >> v.type >> v.width >> v.id >> v.name >> word;
      if (word != "$end") in >> word;  // a bit range
      for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) v.name = *it + "." + v.name;
      if (dump.by_id.count(v.id)) fail("id " + v.id + " declared twice");
      dump.id_of[v.name] = v.id;
      dump.by_id[v.id] = v;
    } else if (word == "$comment") {
      while (in >> word && word != "$end") {
      }
    } else {
      fail("unexpected header word " + word);
    }
  }
  if (!scopes.empty()) fail("scope left open");
  uint64_t now = 0;
  bool timed = false;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string id, value;
    if (line[0] == '#') {
      uint64_t t = std::stoull(line.substr(1));
      if (timed && t <= now) fail("time " + line + " does not move forward");
      now = t;
      timed = true;
      dump.times.push_back(t);
      continue;
    }
    if (!timed) fail("a change before the first time");
    Change c{now, 0, {}};
    if (line[0] == 'b' || line[0] == 's') {
      auto space = line.find(' ');
      if (space == std::string::npos) {
        fail("no id in " + line);
        continue;
      }
      value = line.substr(1, space - 1);
      id = line.substr(space + 1);
      if (line[0] == 'b') {
        if (value.empty() || value.find_first_not_of("01") != std::string::npos) fail("bad vector " + line);
        for (char ch : value) c.value = c.value << 1 | (ch == '1');
      } else {
        c.text = value;
      }
    } else if (line[0] == '0' || line[0] == '1') {
      c.value = line[0] == '1';
      id = line.substr(1);
    } else {
      fail("unknown change " + line);
      continue;
    }
    auto v = dump.by_id.find(id);
    if (v == dump.by_id.end()) {
      fail("undeclared id " + id);
      continue;
    }
    if (line[0] == 'b' && value.size() > v->second.width) fail("value wider than " + v->second.name);
    if ((line[0] == 's') != (v->second.type == "string")) fail("value of the wrong kind for " + v->second.name);
    dump.changes[v->second.name].push_back(c);
  }
  return dump;
}

}  // namespace vcd

#endif
