// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Peer/FirmwarePeer.h"

#include <algorithm>
#include <cstdio>

#include "Board/Lanes.h"

namespace sim {
namespace {

// Message header: 7:0 firmware client, 15:8 host client, 24:16 body length
// in bytes, 30:25 reserved, 31 message complete.
constexpr uint32_t kLengthShift = 16;
constexpr uint32_t kLengthMask = 0x1FF;
constexpr uint32_t kReservedMask = 0x7E000000;
constexpr uint32_t kCompleteBit = 0x80000000;
constexpr uint8_t kExtraReplyByte = 0xA5;
// Contents a buffer shows behind pointers that overflowed.
constexpr uint32_t kGarbageWord = 0xDEAD0000;

constexpr uint32_t HeaderLength(uint32_t header) { return (header >> kLengthShift) & kLengthMask; }
// Rounds up to whole words: 5 bytes take 2 words, 0 bytes take none.
constexpr uint32_t BodyWords(uint32_t length) { return (length + 3) / 4; }
// The length is cut to its 9 bits, so 512 would be stored as 0; callers keep their packets below
// that.
constexpr uint32_t MakeHeader(uint8_t orvo, uint8_t host, uint32_t length, bool complete) {
  return orvo | (uint32_t{host} << 8) | ((length & kLengthMask) << kLengthShift) | (complete ? kCompleteBit : 0);
}
static_assert(MakeHeader(0x20, 0, 1, true) == 0x80010020);
static_assert(MakeHeader(0x00, 0, 8, true) == 0x80080000);

template <typename... Args>
std::string Format(const char* format, Args... args) {
  // Longer text is cut at 255 characters; snprintf terminates it either way.
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

void AppendLe16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

}  // namespace

FirmwarePeer::FirmwarePeer(Clock& clock, PeerConfig config, std::string name)
    : clock_(clock), config_(std::move(config)), name_(std::move(name)) {
  // Runs once config_ and clock_ are set, because it takes the ring depths from the one and may
  // arm an event on the other.
  PowerOnReset();
}

// --- Registers ------------------------------------------------------------------

uint32_t FirmwarePeer::host_control() const {
  // Low bits in 7:0, read pointer in 15:8, write pointer in 23:16, depth in 31:24: with no bits
  // set, read 2, write 5 and depth 32 give 0x20050200. A ready bit stuck clear is hidden only in
  // this view; host_bits_ keeps what the host wrote.
  uint8_t bits = host_bits_;
  if (config_.host_ready_stuck_clear) bits &= static_cast<uint8_t>(~kReadyBit);
  return bits | (uint32_t{host_.read} << 8) | (uint32_t{host_.write} << 16) | (uint32_t{host_.depth} << 24);
}

// Same layout as host_control(), but ready and reset live in fields of their own because the
// firmware side changes them.
uint32_t FirmwarePeer::orvo_control() const {
  return orvo_low_bits_ | (orvo_ready_ ? kReadyBit : 0u) | (orvo_reset_ ? kResetBit : 0u) |
         (uint32_t{orvo_.read} << 8) | (uint32_t{orvo_.write} << 16) | (uint32_t{orvo_.depth} << 24);
}

bool FirmwarePeer::HostReady() const { return (host_bits_ & kReadyBit) != 0 && !config_.host_ready_stuck_clear; }

// Looks at a register without side effects or error reports. The two data windows give nothing
// here, since a load from OrvoReadWindow would take a word out.
std::optional<uint32_t> FirmwarePeer::Peek(uint32_t offset) const {
  switch (offset) {
    case kHostControl: return host_control();
    case kOrvoControl: return orvo_control();
    case kD0i3Control: return d0i3_;
    default: return std::nullopt;
  }
}

uint32_t FirmwarePeer::Read(uint32_t offset, unsigned width) {
  const uint32_t reg = offset & ~3u;
  const unsigned lane = offset & 3u;
  // An access must stay inside one register: offset 0x6 with width 2 is lane 2 and ends at 4,
  // which fits, while width 4 there would end at 6.
  if ((width != 1 && width != 2 && width != 4) || lane + width > 4) {
    Error(Format("%u-byte load at window offset 0x%X does not fit one register", width, offset));
    return 0xFFFFFFFF;
  }
  switch (reg) {
    case kHostWriteWindow: Error("load from HostWriteWindow, which the host only stores to"); return 0;
    case kHostControl: return ExtractLanes(host_control(), lane, width);
    case kOrvoReadWindow:
      if (width != 4) {
        // A narrow load would lose the rest of the word it takes out.
        Error(Format("%u-byte load from OrvoReadWindow; it takes whole words", width));
        // The read pointer has not moved, so the word is still there for a proper load.
        return WidthMask(width);
      }
      return LoadOrvoWord();
    case kOrvoControl: return ExtractLanes(orvo_control(), lane, width);
    case kD0i3Control: return ExtractLanes(d0i3_, lane, width);
    default: Error(Format("load from unimplemented window offset 0x%X", offset)); return 0;
  }
}

void FirmwarePeer::Write(uint32_t offset, unsigned width, uint32_t value) {
  const uint32_t reg = offset & ~3u;
  const unsigned lane = offset & 3u;
  if ((width != 1 && width != 2 && width != 4) || lane + width > 4) {
    Error(Format("%u-byte store at window offset 0x%X does not fit one register", width, offset));
    return;
  }
  switch (reg) {
    case kHostWriteWindow:
      if (width != 4) {
        Error(Format("%u-byte store of 0x%X to HostWriteWindow dropped; it takes whole words", width, value));
        return;
      }
      StoreHostWord(value);
      return;
    case kHostControl:
      if (width != 4) Error(Format("%u-byte store of 0x%X to HostControl; it takes whole words", width, value));
      // Unlike a narrow store to HostWriteWindow, this one is reported but still carried out, with
      // the missing bytes filled from the register's current value.
      WriteHostControl(MergeLanes(host_control(), value, lane, width));
      return;
    case kOrvoReadWindow:
      Error(Format("store of 0x%08X to OrvoReadWindow, which the host only loads from", value));
      return;
    case kOrvoControl: Error(Format("store of 0x%08X to OrvoControl, which is read-only to the host", value)); return;
    case kD0i3Control: WriteD0i3Control(MergeLanes(d0i3_, value, lane, width)); return;
    default: Error(Format("store of 0x%X to unimplemented window offset 0x%X", value, offset)); return;
  }
}

void FirmwarePeer::WriteHostControl(uint32_t value) {
  const uint8_t old_bits = host_bits_;
  const uint8_t bits = static_cast<uint8_t>(value);
  // Pointers and depth are not the host's to write; bit 2 is taken as a
  // signal and not stored; the interrupt status clears where written 1.
  const uint8_t stored = static_cast<uint8_t>(~(kSignalBit | kInterruptStatusBit));
  // A pending interrupt status survives a 0 written to it, and a 1 written while it is clear does
  // not set it.
  host_bits_ = static_cast<uint8_t>((bits & stored) | (old_bits & kInterruptStatusBit & ~bits));
  // A reset request takes precedence over the signal: a write with both bits set never rings the
  // doorbell. Writing the reset bit again without the signal does nothing.
  const bool reset = (bits & kResetBit) != 0;
  const bool signal = (bits & kSignalBit) != 0;
  // A reset request is the bit rising, or the host signalling again with it
  // still set (a second handshake after one that timed out). A repeat while
  // the firmware is still resetting does not start it over, so a host that
  // retries catches a slow firmware when it comes back.
  if (reset && !(old_bits & kResetBit)) {
    HostReset();
  } else if (reset && signal) {
    if (host_reset_pending_) {
      Log("host reset request repeated while the firmware is still resetting");
    } else {
      HostReset();
    }
  } else if (signal) {
    Doorbell();
  }
}

void FirmwarePeer::WriteD0i3Control(uint32_t value) {
  const bool was = InD0i3();
  d0i3_ = value;
  // Only entering or leaving the state has effects; a write that changes other bits is just
  // stored.
  if (InD0i3() == was) return;
  if (InD0i3()) {
    // The function sleeps: the firmware leaves the interface alone, and the
    // packets it holds stay where they are.
    Disarm(ready_event_);
    // The event that would have cleared this was just cancelled. Left set, it would make a reset
    // request repeated after the sleep be logged and ignored.
    host_reset_pending_ = false;
    orvo_ready_ = false;
    Log("D0i3 entered: ORVO_RDY cleared, the interface idles");
    return;
  }
  Log("D0i3 left: the firmware starts the interface again");
  // The rings and transfer_ were not touched, so once ready is raised, Resume goes on with the
  // packets and signals left from before the sleep.
  if (!config_.never_ready) Arm(ready_event_, config_.ready_latency, &FirmwarePeer::RaiseReady);
}

void FirmwarePeer::StoreHostWord(uint32_t value) {
  if (InD0i3()) {
    Error(Format("store of 0x%08X into HostWriteWindow while the function is in D0i3", value));
    return;
  }
  if (host_.Overflowed() || host_.Filled() >= host_.depth) {
    Error(Format("store of 0x%08X into a full host buffer (depth %u) dropped", value, host_.depth));
    return;
  }
  // The 8-bit pointer indexes the storage directly and wraps from 255 to 0, not at the depth. The
  // depth only limits how many unread words there may be.
  host_.words[host_.write++] = value;
  // Follow the packets as they are stored, so a ready drop can be timed to
  // the last word of one.
  bool packet_done;
  // With no packet open, this word is a header: a length of 5 means two more words to come, while
  // a length of 0 ends the packet at once.
  if (!transfer_.host_packet_open) {
    transfer_.host_packet_words_left = BodyWords(HeaderLength(value));
    packet_done = transfer_.host_packet_words_left == 0;
  } else {
    packet_done = --transfer_.host_packet_words_left == 0;
  }
  transfer_.host_packet_open = !packet_done;
  if (!packet_done) return;
  ++since_power_on_.host_packets_stored;
  // Happens once per power-on: both the count and the done flag live in since_power_on_, which a
  // host reset leaves alone.
  if (config_.drop_ready_after_host_packets && !since_power_on_.drop_after_host_done &&
      since_power_on_.host_packets_stored >= *config_.drop_ready_after_host_packets) {
    since_power_on_.drop_after_host_done = true;
    DropReady("after a host packet was stored");
  }
}

uint32_t FirmwarePeer::LoadOrvoWord() {
  if (InD0i3()) {
    Error("load from OrvoReadWindow while the function is in D0i3");
    return kEmptyReadValue;
  }
  if (orvo_.Filled() == 0) {
    Error("load from OrvoReadWindow while the firmware buffer is empty");
    return kEmptyReadValue;
  }
  // The slot is remembered because packet_end is looked up by it further down, after the pointer
  // has moved on.
  const uint8_t slot = orvo_.read++;
  const uint32_t word = orvo_.words[slot];
  if (transfer_.taken_unsignalled) {
    transfer_.taken_unsignalled = false;  // one report per missing signal
    Error(
        Format("load of 0x%08X, the next reply packet's first word, before the host signalled that it had "
               "taken the previous packet",
               word));
  }
  if (config_.refill_without_signal) {
    // In this mode each load frees its room at once, as a signal would. The pump is armed only if
    // a packet was waiting for room and no pump event is pending.
    transfer_.signalled_read = orvo_.read;
    if (transfer_.waiting_room && pump_event_ == 0 && orvo_ready_) {
      Arm(pump_event_, config_.refill_latency, &FirmwarePeer::Pump);
    }
  }
  if (transfer_.packet_end[slot]) {
    transfer_.packet_end[slot] = false;
    // Stays set until the host signals, so that loading one more word before then is reported by
    // the check above.
    transfer_.taken_unsignalled = true;
    ++since_power_on_.reply_packets_taken;
    if (config_.drop_ready_after_reply_packets && !since_power_on_.drop_after_reply_done &&
        since_power_on_.reply_packets_taken >= *config_.drop_ready_after_reply_packets) {
      since_power_on_.drop_after_reply_done = true;
      DropReady("after the host took a reply packet");
    }
  }
  return word;
}

// --- Firmware work ---------------------------------------------------------------

void FirmwarePeer::PowerOnReset() {
  // Events armed before the reset must go first, or they would act on the fresh state. What tests
  // observe, such as received_ and host_resets_, is kept.
  DisarmAll();
  host_ = Ring{};
  host_.depth = config_.host_depth;
  orvo_ = Ring{};
  orvo_.depth = config_.orvo_depth;
  host_bits_ = 0;
  orvo_low_bits_ = 0;
  d0i3_ = 0;
  orvo_reset_ = config_.reset_raised;
  if (config_.overflowed_pointers) {
    for (uint32_t i = 0; i < orvo_.words.size(); ++i) orvo_.words[i] = kGarbageWord | i;
    // With the read pointer at 0, this claims one unread word more than the ring can hold, for
    // example 33 in a ring of 32.
    orvo_.write = static_cast<uint8_t>(orvo_.depth + 1);
  }
  if (config_.overflowed_host_pointers) host_.write = static_cast<uint8_t>(host_.depth + 1);
  transfer_ = {};
  since_power_on_ = {};

  orvo_ready_ = false;
  // No event is armed in either case. With ready_needs_host_reset the first host reset arms it;
  // with never_ready nothing does.
  if (config_.never_ready || config_.ready_needs_host_reset) {
    Log("power-on, ORVO_RDY clear");
  } else if (config_.ready_at_power_on) {
    orvo_ready_ = true;
    Log("power-on, ORVO_RDY set");
  } else {
    Log("power-on, ORVO_RDY clear until the firmware has started");
    Arm(ready_event_, config_.ready_latency, &FirmwarePeer::RaiseReady);
  }
}

void FirmwarePeer::HostReset() {
  ++host_resets_;
  DisarmAll();
  orvo_ready_ = false;
  orvo_reset_ = false;
  // Equal pointers make the ring empty and also end an overflow. The depths stay as they are.
  host_.read = host_.write = 0;
  orvo_.read = orvo_.write = 0;
  // Drops unsent reply packets, half-assembled messages and a signal not yet acted on.
  // since_power_on_ survives, so faults limited per power-on do not start over.
  transfer_ = {};
  if (config_.never_ready || !config_.answer_host_reset) {
    Log("host reset request: ORVO_RDY cleared, buffers emptied; the firmware does not come back");
    return;
  }
  Log("host reset request: ORVO_RDY cleared, buffers emptied");
  Arm(ready_event_, config_.ready_latency, &FirmwarePeer::RaiseReady);
  // Must follow DisarmAll, which clears it. On the early return above it stays false, so a
  // repeated request there counts as a new reset.
  host_reset_pending_ = true;
}

void FirmwarePeer::Doorbell() {
  ++doorbells_;
  // Only what the host had written when it signalled is taken: it may
  // already be storing its next packet when the firmware gets to work.
  transfer_.signal_pending = true;
  transfer_.signalled_write = host_.write;
  // If the firmware is not ready, the signal stays pending and Resume arms the event later. If the
  // event is already armed, it will use the newer signalled_write.
  if (orvo_ready_ && !config_.no_consume && consume_event_ == 0) {
    Arm(consume_event_, config_.consume_latency, &FirmwarePeer::Consume);
  }
  // What the host has taken out of the firmware buffer so far is free for
  // the next reply packets from now on.
  transfer_.signalled_read = orvo_.read;
  transfer_.taken_unsignalled = false;
  if (transfer_.waiting_room && pump_event_ == 0 && orvo_ready_) {
    Arm(pump_event_, config_.refill_latency, &FirmwarePeer::Pump);
  }
}

void FirmwarePeer::Consume() {
  // Ready may have dropped since the event was armed. The pending signal is then left set, so that
  // Resume can arm this again.
  if (!orvo_ready_ || config_.no_consume || !transfer_.signal_pending) return;
  // Inconsistent pointers: nothing in the buffer can be trusted before the
  // host resets the interface.
  if (host_.Overflowed()) return;
  transfer_.signal_pending = false;
  // The 8-bit difference is right across the wrap: signalled at 3 with the read pointer at 250
  // gives 9 words. Words stored after the signal are not counted.
  uint8_t region = std::min(static_cast<uint8_t>(transfer_.signalled_write - host_.read), host_.Filled());
  // Reported only; the packets are still processed.
  if (region > 0 && !HostReady()) Error(Format("host signalled %u words while H_RDY is clear", region));
  while (region > 0) {
    const uint32_t header = host_.words[host_.read];
    const uint32_t length = HeaderLength(header);
    const uint32_t need = 1 + BodyWords(length);
    if (need > host_.depth) {
      Error(Format("host packet header 0x%08X needs %u words, more than the host buffer depth %u", header, need,
                   host_.depth));
      // With a wrong length there is no telling where the next header is, so everything signalled
      // is skipped.
      host_.read = static_cast<uint8_t>(host_.read + region);
      break;
    }
    // A header announcing 8 bytes needs 3 words. If only 2 were signalled, the rest is not waited
    // for, and those 2 are dropped.
    if (need > region) {
      Error(
          Format("host packet header 0x%08X announces %u body bytes (%u words) but %u words were written "
                 "before the signal",
                 header, length, need - 1, region - 1u));
      host_.read = static_cast<uint8_t>(host_.read + region);
      break;
    }
    std::vector<uint8_t> body(length);
    for (uint32_t i = 0; i < length; ++i) {
      // Bytes are taken from the low end of each word: byte 5 is bits 15:8 of the second body
      // word. The index wraps at 8 bits like the pointers.
      body[i] = static_cast<uint8_t>(host_.words[static_cast<uint8_t>(host_.read + 1 + i / 4)] >> (8 * (i % 4)));
    }
    // The packet leaves the ring before it is handled, so its room is already free when the answer
    // goes out.
    host_.read = static_cast<uint8_t>(host_.read + need);
    region = static_cast<uint8_t>(region - need);
    HandlePacket(header, std::move(body));
  }
}

void FirmwarePeer::HandlePacket(uint32_t header, std::vector<uint8_t> body) {
  const uint8_t orvo = static_cast<uint8_t>(header);
  const uint8_t host = static_cast<uint8_t>(header >> 8);
  if (header & kReservedMask) Error(Format("host packet header 0x%08X has reserved bits 30:25 set", header));
  // Each pair of host and client has its own assembly, so packets of different conversations may
  // interleave.
  const auto key = std::make_pair(host, orvo);
  Assembly& assembly = transfer_.assembly[key];
  assembly.headers.push_back(header);
  assembly.body.insert(assembly.body.end(), body.begin(), body.end());
  // An unfinished message waits in the map for its next packet; only a reset throws it away.
  if (!(header & kCompleteBit)) return;
  PeerMessage message{orvo, host, std::move(assembly.body), std::move(assembly.headers), clock_.Now()};
  // `assembly` refers into the map, so its contents had to be moved out before this and it must
  // not be used after.
  transfer_.assembly.erase(key);
  Log(Format("received %zu bytes for client 0x%02X from host 0x%02X in %zu packet(s)", message.body.size(), orvo, host,
             message.headers.size()));
  received_.push_back(std::move(message));
  // The message is recorded first, so one that no client accepts is still found in received_.
  Dispatch(received_.back());
}

void FirmwarePeer::Dispatch(const PeerMessage& message) {
  // The firmware's clients by address; the echo client's address is a setting
  // and yields to them.
  struct Client {
    uint8_t address;
    void (FirmwarePeer::*answer)(const PeerMessage&);
  };
  static constexpr Client kClients[] = {
      {kFlowControlClient, &FirmwarePeer::AnswerFlowControl},
      {kInterfaceVersionClient, &FirmwarePeer::AnswerInterfaceVersion},
      {kFirmwareVersionClient, &FirmwarePeer::AnswerFirmwareVersion},
  };
  for (const Client& client : kClients) {
    if (client.address == message.orvo_address) {
      (this->*client.answer)(message);
      return;
    }
  }
  if (message.orvo_address == config_.echo_address) {
    SendReply(message.orvo_address, message.host_address, message.body);
    return;
  }
  Error(Format("message of %zu bytes for unknown client 0x%02X from host 0x%02X", message.body.size(),
               message.orvo_address, message.host_address));
}

void FirmwarePeer::AnswerFlowControl(const PeerMessage& message) {
  const std::vector<uint8_t>& body = message.body;
  // The size is checked first, so the byte accesses after it stay in range. Bytes 1 and 2 carry
  // the two addresses, and bytes 3 to 7 must be zero. The message is recorded and gets no reply.
  const bool well_formed = body.size() == 8 && body[0] == 0x08 &&
                           std::all_of(body.begin() + 3, body.end(), [](uint8_t b) { return b == 0; });
  if (!well_formed) {
    Error(Format("malformed flow-control message of %zu bytes from host 0x%02X", body.size(), message.host_address));
    return;
  }
  flow_control_.push_back({body[1], body[2], clock_.Now()});
  Log(Format("flow-control message for client 0x%02X, host 0x%02X", body[1], body[2]));
}

void FirmwarePeer::AnswerInterfaceVersion(const PeerMessage& message) {
  const std::vector<uint8_t>& body = message.body;
  if (body.size() != 1 || body[0] != 0x01) {
    Error(Format("interface-version client: unknown request of %zu bytes", body.size()));
    return;
  }
  // The reply is 7 bytes: 0x01, major, minor, the info word low byte first, and two zeros.
  std::vector<uint8_t> reply = {0x01, config_.interface_major, config_.interface_minor};
  AppendLe16(reply, config_.interface_info);
  reply.insert(reply.end(), {0, 0});
  SendReply(message.orvo_address, message.host_address, std::move(reply));
}

void FirmwarePeer::AnswerFirmwareVersion(const PeerMessage& message) {
  const std::vector<uint8_t>& body = message.body;
  uint32_t word = 0;
  // The bytes FF 02 00 00 make 0x000002FF, which passes the test below. For any other size the
  // word stays 0 and is logged so.
  if (body.size() == 4) word = body[0] | (body[1] << 8) | (body[2] << 16) | (uint32_t{body[3]} << 24);
  // Request word: 7:0 group 0xFF, 14:8 command 2 (get version).
  if (body.size() != 4 || (word & 0xFF) != 0xFF || ((word >> 8) & 0x7F) != 2) {
    Error(Format("firmware-version client: unknown request of %zu bytes (word 0x%08X)", body.size(), word));
    return;
  }
  // The request's four bytes open the reply, followed by the version words, low byte first, and
  // any configured extra bytes.
  std::vector<uint8_t> reply(body);
  for (uint16_t version : config_.firmware_version) AppendLe16(reply, version);
  reply.insert(reply.end(), config_.firmware_extra.begin(), config_.firmware_extra.end());
  SendReply(message.orvo_address, message.host_address, std::move(reply));
}

// Splits a body into packets that each fit an empty firmware buffer, with the complete bit on the
// last one only. An empty body still makes one packet, a lone header.
std::vector<FirmwarePeer::OutPacket> FirmwarePeer::Packetize(uint8_t orvo_address, uint8_t host_address,
                                                             const std::vector<uint8_t>& body, bool& sendable) const {
  sendable = true;
  std::vector<OutPacket> packets;
  if (body.empty()) {
    packets.push_back(OutPacket{{MakeHeader(orvo_address, host_address, 0, true)}});
    return packets;
  }
  // The header and the body must fit the buffer together.
  const int max_body = std::min(4 * int{orvo_.depth} - 4, int{kMaxPacketBody});
  // A depth of 1 leaves 0 bytes beside the header and a depth of 0 gives -4, hence the signed
  // type. With depth 4 the limit is 12 bytes unless kMaxPacketBody is lower, so 30 bytes go as 12,
  // 12 and 6.
  if (max_body <= 0) {
    sendable = false;
    return packets;
  }
  for (size_t offset = 0; offset < body.size();) {
    const size_t chunk = std::min(static_cast<size_t>(max_body), body.size() - offset);
    const bool last = offset + chunk == body.size();
    OutPacket packet;
    packet.words.push_back(MakeHeader(orvo_address, host_address, static_cast<uint32_t>(chunk), last));
    for (size_t w = 0; w < BodyWords(static_cast<uint32_t>(chunk)); ++w) {
      uint32_t word = 0;
      for (size_t k = 0; k < 4; ++k) {
        const size_t index = 4 * w + k;
        // Bytes past the end of the chunk stay zero in its last word.
        if (index < chunk) word |= uint32_t{body[offset + index]} << (8 * k);
      }
      packet.words.push_back(word);
    }
    packets.push_back(std::move(packet));
    offset += chunk;
  }
  return packets;
}

void FirmwarePeer::SendReply(uint8_t orvo_address, uint8_t host_address, std::vector<uint8_t> body) {
  // Without fault_client the faults hit the replies of all clients, and without a limit they never
  // stop.
  const bool faulted = (!config_.fault_client || *config_.fault_client == orvo_address) &&
                       (!config_.reply_fault_limit || since_power_on_.faulted_replies < *config_.reply_fault_limit);
  // Counted before the early returns, so a withheld reply uses up the limit too.
  if (faulted) ++since_power_on_.faulted_replies;
  if (faulted && config_.no_reply) {
    Log(Format("reply of %zu bytes from client 0x%02X withheld", body.size(), orvo_address));
    return;
  }
  if (faulted && config_.reply_extra_bytes > 0) body.insert(body.end(), config_.reply_extra_bytes, kExtraReplyByte);
  // Follows the extra bytes, so empty_reply wins when both are set; Packetize then makes a lone
  // header.
  if (faulted && config_.empty_reply) body.clear();
  bool sendable = true;
  std::vector<OutPacket> packets = Packetize(orvo_address, host_address, body, sendable);
  if (!sendable) {
    Log(Format("reply of %zu bytes from client 0x%02X cannot be sent: a firmware buffer of depth %u holds no body",
               body.size(), orvo_address, orvo_.depth));
    return;
  }
  if (faulted) {
    size_t first = 0;
    if (config_.leading_empty_packet) {
      // This packet is not marked complete, so the reply goes on after it. `first` then keeps the
      // length changes below on the first real packet.
      packets.insert(packets.begin(), OutPacket{{MakeHeader(orvo_address, host_address, 0, false)}});
      first = 1;
    }
    if (config_.no_complete_bit) {
      for (OutPacket& packet : packets) packet.words[0] &= ~kCompleteBit;
    }
    uint32_t& header = packets[first].words[0];
    uint32_t claimed = HeaderLength(header);
    if (config_.reply_length_override) {
      claimed = *config_.reply_length_override & kLengthMask;
    } else if (config_.reply_length_delta != 0) {
      // Only the length the header claims changes, not the words sent. It is held to 0..511, so a
      // delta of -5 on a length of 3 gives 0. An override takes precedence over the delta.
      claimed = static_cast<uint32_t>(std::clamp(int(claimed) + config_.reply_length_delta, 0, int{kLengthMask}));
    }
    header = (header & ~(kLengthMask << kLengthShift)) | (claimed << kLengthShift);
    if (config_.reply_header_only) {
      // Removes the first real packet's body and the packets after it, while its header may still
      // announce a body.
      packets[first].words.resize(1);
      packets.resize(first + 1);
    }
    const Nanoseconds gap = std::max(config_.reply_packet_gap, config_.slow_words ? config_.slow_word_gap : 0);
    for (size_t i = 0; i < packets.size(); ++i) {
      packets[i].slow = config_.slow_words;
      if (i + 1 < packets.size()) packets[i].gap_after = gap;
    }
    if (config_.drop_ready_mid_packet && !since_power_on_.drop_mid_packet_done) {
      // Set when the reply is queued, so only one reply per power-on is interrupted.
      since_power_on_.drop_mid_packet_done = true;
      packets[0].drop_ready_after_header = true;
    }
  }
  // Only the first packet needs the latency, because Pump sends strictly from the front and the
  // others wait behind it.
  packets[0].not_before = clock_.Now() + config_.reply_latency;
  // Must come before the packets are moved away, as it reads their headers. It records the body
  // and headers with the faults already applied.
  RecordReply(orvo_address, host_address, std::move(body), packets);
  for (OutPacket& packet : packets) transfer_.out.push_back(std::move(packet));
  Pump();
}

void FirmwarePeer::RecordReply(uint8_t orvo_address, uint8_t host_address, std::vector<uint8_t> body,
                               const std::vector<OutPacket>& packets) {
  PeerMessage reply{orvo_address, host_address, std::move(body), {}, clock_.Now()};
  for (const OutPacket& packet : packets) reply.headers.push_back(packet.words[0]);
  Log(Format("reply of %zu bytes from client 0x%02X to host 0x%02X in %zu packet(s)", reply.body.size(), orvo_address,
             host_address, packets.size()));
  replies_.push_back(std::move(reply));
}

void FirmwarePeer::Pump() {
  // Worked out afresh on each run: it is set again below if the front packet still finds no room.
  transfer_.waiting_room = false;
  while (!transfer_.out.empty()) {
    if (!orvo_ready_) return;  // Resume picks the work up again
    OutPacket& packet = transfer_.out.front();
    const Nanoseconds now = clock_.Now();
    if (packet.not_before > now) {
      // Arm cancels any pump event already pending, so a direct call from SendReply or Resume
      // leaves no second one behind.
      Arm(pump_event_, packet.not_before - now, &FirmwarePeer::Pump);
      return;
    }
    if (transfer_.out_word == 0) {
      // A packet goes in whole or not at all: the host may take its header
      // as soon as it sees one word.
      if (packet.words.size() > orvo_.depth) {
        // The packet stays at the front and holds up all behind it, so each later run comes here
        // again; the flag keeps that to one log entry.
        if (!packet.stuck_logged) {
          packet.stuck_logged = true;
          Log(Format("a packet of %zu words can never fit the firmware buffer of depth %u", packet.words.size(),
                     orvo_.depth));
        }
        return;
      }
      // Room counts from what the host had taken when it last signalled.
      const int room = int{orvo_.depth} - int{static_cast<uint8_t>(orvo_.write - transfer_.signalled_read)};
      // With depth 32, write pointer 40 and 20 words taken at the last signal, 20 are in use and
      // 12 are free, so a packet of 13 words waits.
      if (orvo_.Overflowed() || room < static_cast<int>(packet.words.size())) {
        transfer_.waiting_room = true;  // the host's next signal re-arms the pump
        return;
      }
    }
    // Slow packets go word by word, and a drop after the header needs a stop between the header
    // and the body.
    const bool one_word = packet.slow || (packet.drop_ready_after_header && transfer_.out_word == 0);
    const size_t burst = one_word ? 1 : packet.words.size() - transfer_.out_word;
    for (size_t i = 0; i < burst; ++i) PutOrvoWord(packet.words[transfer_.out_word++]);
    // Marks the slot of the last word, by which LoadOrvoWord knows that the host has finished a
    // packet. Raw test words are not marked.
    if (transfer_.out_word == packet.words.size() && packet.counts_as_packet) {
      transfer_.packet_end[static_cast<uint8_t>(orvo_.write - 1)] = true;
    }
    if (packet.drop_ready_after_header) {
      // Cleared first, so the rest of the packet does not drop ready again. The loop then returns
      // because ready is gone, and out_word keeps the place for Resume.
      packet.drop_ready_after_header = false;
      DropReady("in the middle of a reply packet");
    }
    if (transfer_.out_word < packet.words.size()) {
      if (packet.slow) packet.not_before = now + config_.slow_word_gap;
      continue;
    }
    const Nanoseconds gap = packet.gap_after;
    transfer_.out.pop_front();
    transfer_.out_word = 0;
    // The gap can only delay the next packet: a later not_before of its own is kept.
    if (gap > 0 && !transfer_.out.empty())
      transfer_.out.front().not_before = std::max(transfer_.out.front().not_before, now + gap);
  }
}

void FirmwarePeer::PutOrvoWord(uint32_t word) {
  orvo_.words[orvo_.write++] = word;
  // Each word raises the interrupt status, which stays until the host writes a 1 to it or the peer
  // is powered on again.
  host_bits_ |= kInterruptStatusBit;
}

void FirmwarePeer::RaiseReady() {
  // Cleared before the early return, because the pending reset is over either way.
  host_reset_pending_ = false;
  if (config_.never_ready || InD0i3()) return;
  orvo_ready_ = true;
  Log("ORVO_RDY set");
  Resume();
}

// Unless ready_returns_after is set, ready then stays down until something else raises it, such as
// a host reset. The rings and queued packets are kept.
void FirmwarePeer::DropReady(const char* why) {
  if (!orvo_ready_) return;
  orvo_ready_ = false;
  Log(Format("ORVO_RDY dropped %s", why));
  if (config_.ready_returns_after) Arm(ready_event_, *config_.ready_returns_after, &FirmwarePeer::RaiseReady);
}

void FirmwarePeer::Resume() {
  if (!orvo_ready_) return;
  // Takes up a signal that came while ready was clear, or whose event found it clear; Pump then
  // goes on with unsent packets.
  if (transfer_.signal_pending && !config_.no_consume && consume_event_ == 0) {
    Arm(consume_event_, config_.consume_latency, &FirmwarePeer::Consume);
  }
  Pump();
}

// --- Test hooks and observation ------------------------------------------------------

void FirmwarePeer::SetHostControlRaw(uint32_t value) {
  host_bits_ = static_cast<uint8_t>(value);
  host_.read = static_cast<uint8_t>(value >> 8);
  host_.write = static_cast<uint8_t>(value >> 16);
  host_.depth = static_cast<uint8_t>(value >> 24);
  // The words before the new pointers say nothing about packet borders any more, so the next
  // stored word is taken as a header.
  transfer_.signal_pending = false;
  transfer_.host_packet_open = false;
  transfer_.host_packet_words_left = 0;
}

void FirmwarePeer::SetOrvoControlRaw(uint32_t value) {
  // The ready and reset bits are masked out because they are kept in fields of their own.
  orvo_low_bits_ = static_cast<uint8_t>(value) & static_cast<uint8_t>(~(kReadyBit | kResetBit));
  orvo_reset_ = (value & kResetBit) != 0;
  orvo_.read = static_cast<uint8_t>(value >> 8);
  orvo_.write = static_cast<uint8_t>(value >> 16);
  orvo_.depth = static_cast<uint8_t>(value >> 24);
  // Marks left from the old pointers would make later loads count packets that are not there. The
  // new read pointer also counts as signalled, so room is worked out from it.
  transfer_.packet_end.fill(false);
  transfer_.signalled_read = orvo_.read;
  transfer_.taken_unsignalled = false;
  Disarm(ready_event_);
  host_reset_pending_ = false;
  orvo_ready_ = (value & kReadyBit) != 0;
  Resume();
}

void FirmwarePeer::SetReady(bool ready) {
  // Done even when nothing changes, so that a ready event armed earlier cannot undo what the test
  // asked for.
  Disarm(ready_event_);
  host_reset_pending_ = false;
  if (ready == orvo_ready_) return;
  orvo_ready_ = ready;
  Log(ready ? "ORVO_RDY set by test" : "ORVO_RDY cleared by test");
  Resume();
}

void FirmwarePeer::QueueReply(uint8_t orvo_address, uint8_t host_address, std::vector<uint8_t> body) {
  bool sendable = true;
  std::vector<OutPacket> packets = Packetize(orvo_address, host_address, body, sendable);
  if (!sendable) {
    Log(Format("queued message of %zu bytes cannot be sent: a firmware buffer of depth %u holds no body", body.size(),
               orvo_.depth));
    return;
  }
  // Goes out without the configured faults or the reply latency: with ready set, an empty queue
  // and enough room, it is in the buffer when this returns.
  RecordReply(orvo_address, host_address, std::move(body), packets);
  for (OutPacket& packet : packets) transfer_.out.push_back(std::move(packet));
  Pump();
}

void FirmwarePeer::QueueRawWords(std::vector<uint32_t> words) {
  for (uint32_t word : words) {
    // Each word is queued as a packet of its own, so words enter as room allows. They are not
    // recorded in replies_, and taking them calls for no signal.
    OutPacket packet{{word}};
    packet.counts_as_packet = false;
    transfer_.out.push_back(std::move(packet));
  }
  Pump();
}

// Clears only what tests look at. Rings, queued packets and the per-power-on counts go on, so
// configured faults keep their progress.
void FirmwarePeer::ClearObservations() {
  received_.clear();
  replies_.clear();
  protocol_errors_.clear();
  flow_control_.clear();
  events_.clear();
  doorbells_ = 0;
  host_resets_ = 0;
}

void FirmwarePeer::Error(std::string text) {
  // Logged first, because the next line moves the text away. Each error is thus also found in
  // order among the events.
  Log("protocol error: " + text);
  protocol_errors_.push_back(std::move(text));
}

void FirmwarePeer::Log(std::string text) { events_.push_back({clock_.Now(), std::move(text)}); }

// --- Clock events ----------------------------------------------------------------------

void FirmwarePeer::Arm(Clock::EventId& slot, Nanoseconds delay, Action action) {
  Disarm(slot);
  // The clock may still hold the event when the peer is gone. life_ expires with the peer, and the
  // callback then returns before touching `this` or the slot.
  std::weak_ptr<int> alive = life_;
  Clock::EventId* target = &slot;
  // When it fires, the callback zeroes the slot before the action runs, so the action can arm the
  // same slot again, as Pump does.
  slot = clock_.ScheduleIn(delay, [this, alive, target, action] {
    if (alive.expired()) return;
    *target = 0;
    (this->*action)();
  });
}

void FirmwarePeer::Disarm(Clock::EventId& slot) {
  // A slot of 0 means that no event is pending, so disarming twice does no harm.
  if (slot != 0) clock_.Cancel(slot);
  slot = 0;
}

void FirmwarePeer::DisarmAll() {
  Disarm(ready_event_);
  // Goes with the ready event, which would have cleared it.
  host_reset_pending_ = false;
  Disarm(consume_event_);
  Disarm(pump_event_);
}

}  // namespace sim
