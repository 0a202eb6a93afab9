// SPDX-License-Identifier: BSD-2-Clause-Patent
// How the firmware side of one message function behaves: buffer depths,
// latencies, what its clients answer, and every fault it can be told to show.
//
// A default-constructed config is a healthy firmware: ready at power-on,
// buffers of 128 words, interface version 1.2, a plausible firmware version,
// replies a hundred microseconds after a request. Each fault is a knob here;
// the named presets (ApplyFault) set one or a few of them for scenario files.
#ifndef SIM_PEER_PEER_CONFIG_H_
#define SIM_PEER_PEER_CONFIG_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "Clock.h"

namespace sim {

struct PeerConfig {
  // --- Buffers -------------------------------------------------------------
  // Depth in 32-bit words of the host-to-firmware and the firmware-to-host
  // buffer, as the depth fields of the two control registers show it. Any
  // value 0..255 is accepted: 0 is a buffer that can hold nothing, 1 one that
  // holds only a header, above 128 the firmware still caps its own packet
  // bodies at 508 bytes because the header's length field has 9 bits.
  uint8_t host_depth = 128;
  uint8_t orvo_depth = 128;

  // --- Latencies -------------------------------------------------------------
  // From the host's reset request (or from power-on when the firmware is not
  // ready at power-on) to ORVO_RDY.
  Nanoseconds ready_latency = 200 * kMicrosecond;
  // From the host's signal to the firmware taking the signalled packets.
  Nanoseconds consume_latency = 20 * kMicrosecond;
  // From a complete request to the first packet of its reply.
  Nanoseconds reply_latency = 100 * kMicrosecond;
  // From the host's signal after it took words out of a full firmware
  // buffer to the firmware writing a reply packet that was waiting for room.
  Nanoseconds refill_latency = 5 * kMicrosecond;

  // --- Clients ---------------------------------------------------------------
  // Interface-version client (0x20): reply body {0x01, major, minor, info
  // low, info high, 0, 0}.
  uint8_t interface_major = 1;
  uint8_t interface_minor = 2;
  uint16_t interface_info = 0;
  // Firmware-version client (0x07): reply body = the request word, the four
  // version words, then `firmware_extra` (28 bytes).
  std::array<uint16_t, 4> firmware_version = {12, 1, 40, 3};
  std::array<uint8_t, 16> firmware_extra = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                            0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
  // Address of the echo client, which answers any message with its own
  // bytes. The fixed clients (0x00, 0x07, 0x20) take precedence over it.
  uint8_t echo_address = 0x7E;

  // --- Power-on state ----------------------------------------------------------
  // ORVO_RDY set at power-on. When false the firmware raises it
  // `ready_latency` after power-on (unless a ready fault below says otherwise).
  bool ready_at_power_on = true;

  // --- Ready and reset faults --------------------------------------------------
  // ORVO_RDY never rises: not at power-on, not after a host reset request.
  bool never_ready = false;
  // ORVO_RDY is clear at power-on and rises only in answer to a host reset.
  bool ready_needs_host_reset = false;
  // false: a host reset request clears ORVO_RDY, which then never rises again.
  bool answer_host_reset = true;
  // H_RDY reads back 0 whatever the host writes (the firmware sees it clear too).
  bool host_ready_stuck_clear = false;
  // OrvoControl's reset bit is set at power-on; the host's reset clears it.
  bool reset_raised = false;
  // The firmware buffer's pointers show one word more filled than its depth
  // (impossible for depth 255) until the host's reset clears them.
  bool overflowed_pointers = false;
  // The same for the host buffer's pointers.
  bool overflowed_host_pointers = false;
  // The firmware never takes packets out of the host buffer.
  bool no_consume = false;
  // The firmware writes into room the host's loads free at once, without
  // waiting for the host's signal: a buffer the host drains never empties.
  bool refill_without_signal = false;
  // ORVO_RDY drops as soon as the host has stored the last word of its N-th
  // packet since power-on (once per power-on).
  std::optional<uint32_t> drop_ready_after_host_packets;
  // ORVO_RDY drops as soon as the host has loaded the last word of the N-th
  // reply packet since power-on (once per power-on).
  std::optional<uint32_t> drop_ready_after_reply_packets;
  // The first faulted reply packet shows its header, then ORVO_RDY drops and
  // the body is held back until ready returns (once per power-on).
  bool drop_ready_mid_packet = false;
  // After one of the drops above, ORVO_RDY returns by itself this long
  // later; unset: only a host reset brings it back.
  std::optional<Nanoseconds> ready_returns_after;

  // --- Reply faults -------------------------------------------------------------
  // They apply to replies of `fault_client` only (unset: every client), and
  // to the first `reply_fault_limit` such replies since power-on (unset: all).
  std::optional<uint8_t> fault_client;
  std::optional<uint32_t> reply_fault_limit;
  // The request is taken and recorded, but no reply is written.
  bool no_reply = false;
  // The reply is a single packet of Length 0 with the complete bit.
  bool empty_reply = false;
  // An empty packet without the complete bit goes ahead of the reply.
  bool leading_empty_packet = false;
  // No reply packet carries the complete bit.
  bool no_complete_bit = false;
  // The reply's first packet shows its header only; its body and any later
  // packets are never written.
  bool reply_header_only = false;
  // The header of the reply's first packet claims this Length (9 bits) while
  // the body words written stay those of the true length.
  std::optional<uint16_t> reply_length_override;
  // Likewise, the claimed Length = true length + delta (clamped to 0..511).
  int reply_length_delta = 0;
  // The reply carries this many extra bytes (0xA5) behind its true body.
  uint16_t reply_extra_bytes = 0;
  // Reply words appear one at a time, `slow_word_gap` apart (packets too).
  bool slow_words = false;
  Nanoseconds slow_word_gap = 1 * kSecond;
  // Pause between two packets of one reply.
  Nanoseconds reply_packet_gap = 0;

  bool operator==(const PeerConfig&) const = default;
};

// A named fault preset for scenario files.
struct PeerFaultInfo {
  std::string_view name;
  std::string_view description;
  void (*apply)(PeerConfig&);
};

// Every preset ApplyFault knows, in a stable order.
std::span<const PeerFaultInfo> PeerFaults();

// Sets the knobs of the preset `name` in `config`, leaving the rest alone.
// Returns false (config unchanged) for an unknown name.
bool ApplyFault(PeerConfig& config, std::string_view name);

}  // namespace sim

#endif
