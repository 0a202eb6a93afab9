// SPDX-License-Identifier: BSD-2-Clause-Patent
// Named fault presets of the firmware peer, for scenario files and the
// simulator's documentation. Each preset only sets knobs of PeerConfig, so a
// scenario may combine several and fine-tune the knobs they leave alone.
#include <algorithm>

#include "Peer/PeerConfig.h"

namespace sim {
namespace {

// Maps fault names to small functions that each set knobs of a PeerConfig. PeerFaults hands out
// the whole table for listing, and ApplyFault looks a name up in it and runs the matching function
// on the caller's config. The table is constant and shared by both, so a new row is at once listed
// and selectable. Nothing is reset between presets: each function writes its own knobs and leaves
// the rest as it found them, so when two presets write the same knob the one applied last wins.
constexpr PeerFaultInfo kFaults[] = {
    {"never_ready", "ORVO_RDY never rises, neither at power-on nor after a host reset request",
     [](PeerConfig& c) { c.never_ready = true; }},
    {"not_ready_at_power_on", "ORVO_RDY is clear at power-on and rises 200 us later",
     [](PeerConfig& c) { c.ready_at_power_on = false; }},
    {"late_ready", "ORVO_RDY is clear at power-on and rises 3 s after power-on and after each host reset",
     [](PeerConfig& c) {
       // This preset writes two knobs, so it also replaces a ready_latency the scenario set
       // earlier. not_ready_at_power_on writes only the first of them and therefore keeps whatever
       // latency the config already holds.
       c.ready_at_power_on = false;
       c.ready_latency = 3 * kSecond;
     }},
    {"ready_needs_reset", "ORVO_RDY is clear at power-on and rises only in answer to a host reset request",
     [](PeerConfig& c) { c.ready_needs_host_reset = true; }},
    {"reset_unanswered", "a host reset request clears ORVO_RDY, which then never rises again",
     [](PeerConfig& c) { c.answer_host_reset = false; }},
    {"host_ready_stuck", "H_RDY reads back 0 whatever the host writes",
     [](PeerConfig& c) { c.host_ready_stuck_clear = true; }},
    {"reset_raised", "the firmware's reset bit (OrvoControl bit 4) is set at power-on until a host reset",
     [](PeerConfig& c) { c.reset_raised = true; }},
    {"overflowed_pointers", "the firmware buffer shows more words filled than its depth until a host reset",
     [](PeerConfig& c) { c.overflowed_pointers = true; }},
    {"overflowed_host_pointers", "the host buffer shows more words filled than its depth until a host reset",
     [](PeerConfig& c) { c.overflowed_host_pointers = true; }},
    {"no_consume", "the firmware never takes packets out of the host buffer, so it stays full",
     [](PeerConfig& c) { c.no_consume = true; }},
    {"drop_ready_after_request", "ORVO_RDY drops once the host has stored its first packet",
     [](PeerConfig& c) { c.drop_ready_after_host_packets = 1; }},
    {"drop_ready_after_reply", "ORVO_RDY drops once the host has taken the first reply packet out",
     [](PeerConfig& c) { c.drop_ready_after_reply_packets = 1; }},
    {"drop_ready_mid_packet", "the first reply packet shows its header, then ORVO_RDY drops and the body is held back",
     [](PeerConfig& c) { c.drop_ready_mid_packet = true; }},
    {"no_reply", "requests are taken but never answered", [](PeerConfig& c) { c.no_reply = true; }},
    {"empty_reply", "every reply is one packet of Length 0 with the complete bit",
     [](PeerConfig& c) { c.empty_reply = true; }},
    {"leading_empty_packet", "an empty packet without the complete bit goes ahead of every reply",
     [](PeerConfig& c) { c.leading_empty_packet = true; }},
    {"no_complete_bit", "no reply packet carries the message-complete bit",
     [](PeerConfig& c) { c.no_complete_bit = true; }},
    {"reply_header_only", "the reply's first header is written, its body never",
     [](PeerConfig& c) { c.reply_header_only = true; }},
    {"reply_length_long", "the reply's first header claims 4 bytes more than the body written",
     [](PeerConfig& c) { c.reply_length_delta = 4; }},
    {"reply_length_short", "the reply's first header claims 4 bytes less than the body written",
     [](PeerConfig& c) { c.reply_length_delta = -4; }},
    {"reply_length_impossible", "the reply's first header claims 511 bytes, more than the buffer can carry",
     [](PeerConfig& c) { c.reply_length_override = 511; }},
    {"oversized_reply", "every reply carries 32 bytes more than its client's answer",
     [](PeerConfig& c) { c.reply_extra_bytes = 32; }},
    {"slow_words", "reply words appear one at a time, 1 s apart", [](PeerConfig& c) { c.slow_words = true; }},
    {"slow_packets", "the packets of one reply appear 2 s apart",
     [](PeerConfig& c) { c.reply_packet_gap = 2 * kSecond; }},
};

}  // namespace

// The span points into the static table, so it and the entries stay valid for the whole run and
// the caller frees nothing.
std::span<const PeerFaultInfo> PeerFaults() { return kFaults; }

// Returns false for an unknown name and leaves the config as it was. Applying "reply_length_long"
// and then "reply_length_short" leaves reply_length_delta at -4, not at 0, because presets assign
// and do not add up.
bool ApplyFault(PeerConfig& config, std::string_view name) {
  // The names must match exactly, including case. The search stops at the first hit, so a second
  // row with the same name would never be reached.
  const auto* it =
      std::find_if(std::begin(kFaults), std::end(kFaults), [name](const PeerFaultInfo& f) { return f.name == name; });
  // This test has to come before the call below, since the end position is no entry.
  if (it == std::end(kFaults)) return false;
  it->apply(config);
  return true;
}

}  // namespace sim
