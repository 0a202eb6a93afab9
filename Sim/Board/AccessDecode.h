// SPDX-License-Identifier: BSD-2-Clause-Patent
// Names for bus accesses in the board's own terms: which function or block
// an access reached, which of its registers, and what the value's fields say.
//
// Everything here comes from the board's models (their named offsets and
// field positions), never from the driver, so a log that reads "ZULE-1
// HostControl" names what the hardware saw, whatever the driver meant.
// Decoding runs only when a log is printed or filtered; the board itself
// records raw accesses.
#ifndef SIM_BOARD_ACCESS_DECODE_H_
#define SIM_BOARD_ACCESS_DECODE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Board/Board.h"

namespace sim {

// One field of a register value.
struct AccessField {
  const char* name;
  uint64_t value;
  bool flag;  // a one-bit field: shown by name when set
  bool hex;   // an address or an id: shown in hex
};

struct DecodedAccess {
  std::string unit;  // "0:22.0", "ZULE-1", "HPET", "PM timer", "sideband 0xBA", "port 0xCF8", "unclaimed"
  std::string reg;   // "HfSts1", "BAR0 low", "HostControl [15:8]"; empty when unknown to the model
  std::vector<AccessField> fields;
  // Shown instead of the fields when set: what a CONFIG_ADDRESS value selects.
  std::string note;
  // "0:22.0 HfSts1 = 0x00000205 (state 5, error 0, mode 0, ready)".
  std::string Text(const Access& access) const;
  // "state 5, error 0, mode 0, ready"; empty without fields.
  std::string FieldText() const;
};

DecodedAccess Decode(const Access& access, ChipsetSeries series);

// The device an access belongs to, for filters: zule1, zule2, zule3,
// mgmt2, mgmt3, lpc, p2sb, pci (other configuration space), hpet, pmtimer,
// sideband, events, unclaimed. A 0xCF8 access belongs to the function it
// addresses. Cheap: no strings are built.
const char* AccessTag(const Access& access);
// Every name AccessTag returns.
const std::vector<std::string_view>& AccessTags();

// Every register the models name, as a 32-bit read would find it now,
// taken through the back doors (no time passes, nothing is recorded, no
// read window gives up a word): the board's state for a report.
std::vector<Access> RegisterSnapshot(Board& board);

// A register whose value moves by itself (the HPET main counter, the PM
// timer): two reads of it with different values are still the same poll.
bool IsFreeRunning(const Access& access);

}  // namespace sim

#endif
