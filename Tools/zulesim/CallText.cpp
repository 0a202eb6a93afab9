// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "CallText.h"

#include <cstdio>

#include "Simulation.h"
#include "Uefi/StatusText.h"

namespace zulesim {
namespace {

// The longest reply CallEndText prints in full; HexBytes cuts a longer one and adds its total
// size.
constexpr size_t kShownBytes = 64;

// `digits` is a minimum: a value that needs more is printed whole, not cut. The buffer has room
// for the widest case, 0x with 16 digits and the terminator, 19 characters.
std::string Hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string Bytes(size_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// The packet of a primary send: its header word, then what follows it.
std::string PacketText(const CallSettings& settings) {
  // A separate header counts as 4 bytes in front of the data; without one, the first 4 data bytes
  // are the header.
  size_t size = settings.data.size() + (settings.header ? 4 : 0);
  // Returning here keeps data[0] to data[3] and the size - 4 below within bounds.
  if (size < 4) return Bytes(size) + ", no whole header";
  uint32_t header = 0;
  if (settings.header) {
    header = *settings.header;
  } else {
    // Lowest byte first: data 20 00 01 80 gives 0x80010020.
    for (unsigned b = 0; b < 4; ++b) header |= uint32_t{settings.data[b]} << (8 * b);
  }
  return "header " + Hex(header, 8) + ", " + Bytes(size - 4) + " after it";
}

std::string Address(uint8_t value) { return Hex(value, 2); }

}  // namespace

std::string HexBytes(const std::vector<uint8_t>& bytes, size_t max_bytes) {
  std::string out;
  size_t shown = max_bytes == 0 ? bytes.size() : std::min(bytes.size(), max_bytes);
  for (size_t i = 0; i < shown; ++i) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", bytes[i]);
    if (i != 0) out += ' ';
    out += text;
  }
  // The count covers all the bytes, not just those left out: 100 bytes with a limit of 64 end in
  // "... (100 bytes)".
  if (shown < bytes.size()) out += " ... (" + Bytes(bytes.size()) + ")";
  return out;
}

// Two digits a byte with no separator and no limit, so the text is exactly twice as long as the
// input.
std::string HexString(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", b);
    out += text;
  }
  return out;
}

std::string CallStartText(const CallSettings& settings) {
  const std::string& op = settings.op;
  std::string args;
  if (op == "PrimarySendwAck") {
    args = PacketText(settings) + ", room " + std::to_string(settings.capacity);
  } else if (op == "PrimarySendMsg") {
    args = PacketText(settings);
  } else if (op == "PrimaryReadMsg") {
    args = "room " + std::to_string(settings.capacity);
  } else if (op == "SendwAck") {
    args = "function " + std::to_string(settings.function) + ", " + Bytes(settings.data.size()) + ", room " +
           std::to_string(settings.capacity) + ", host " + Address(settings.host_address) + ", orvo " +
           Address(settings.orvo_address);
  } else if (op == "ReadMsg") {
    args = "function " + std::to_string(settings.function) + ", blocking " + std::to_string(settings.blocking) +
           ", room " + std::to_string(settings.capacity);
  } else if (op == "SendMsg") {
    args = "function " + std::to_string(settings.function) + ", " + Bytes(settings.data.size()) + ", host " +
           Address(settings.host_address) + ", orvo " + Address(settings.orvo_address);
  }
  // An op that matches no branch still shows its name, with empty parentheses.
  std::string text = op + "(" + args + ")";
  if (settings.flow_control_address)
    text = "FlowControlAddress = " + Address(*settings.flow_control_address) + "; " + text;
  return text;
}

std::string CallEndText(const CallRecord& record) {
  std::string text = record.request.op + " = " + sim::StatusText(record.status);
  // Value and length are tested for being set, not for being nonzero, so a length of 0 is still
  // printed.
  if (record.value) text += ", " + Hex(*record.value, 8);
  if (record.length) text += ", length " + std::to_string(*record.length);
  if (!record.data.empty()) text += ": " + HexBytes(record.data, kShownBytes);
  if (record.overrun != 0) text += "; " + Bytes(record.overrun) + " written past the caller's buffer";
  return text;
}

}  // namespace zulesim
