// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware side of one device-22 message function: the far end of its
// two circular buffers, as the management firmware sees them.
//
// It is an event-driven model on the board's virtual clock, not a thread.
// The host's accesses arrive through the ZuleWindowModel interface; the
// firmware's own work (answering a reset, taking signalled packets, writing
// reply packets) runs as clock events after its latencies. Its view of the
// registers is written here from the firmware's side and shares nothing with
// the driver, so a wrong offset or bit in either shows up as a failure.
//
// Window registers (32-bit, offsets from the window base):
//   0x000 HostWriteWindow  host store appends one word to the host buffer
//   0x004 HostControl      7:0 host bits (bit 1 interrupt status, set by
//                          the firmware with each word it writes, write 1
//                          to clear; 2 signal, 3 H_RDY, 4 reset
//                          request), 15:8 read pointer (the firmware's),
//                          23:16 write pointer (host stores), 31:24 depth
//   0x008 OrvoReadWindow   host load removes one word from the firmware buffer
//   0x00C OrvoControl      bit 3 ORVO_RDY, bit 4 firmware reset, pointers,
//                          depth; read-only to the host
//   0x800 D0i3Control      bit 2 D0i3: while set the function sleeps, the
//                          firmware keeps ORVO_RDY clear and moves nothing,
//                          and a buffer access is a protocol error; clearing
//                          it starts the interface again after the ready
//                          latency. Other bits are storage.
//
// Bit 2 of HostControl is a doorbell: a write with it set interrupts the
// firmware, which latches the signal at once, so the bit always reads 0. The
// signal is also how the firmware learns that the host has taken words out
// of the firmware buffer: room the host frees there counts only from its
// next signal, and a host that goes on to the next reply packet without
// signalling the one it took breaks the protocol.
//
// Everything the host does against the rules (a store into a full buffer, a
// load from an empty one, a packet whose header disagrees with the words
// written, a message to an unknown client, a write to a firmware register)
// is recorded in protocol_errors(); a test on a healthy exchange expects it
// empty.
#ifndef SIM_PEER_FIRMWARE_PEER_H_
#define SIM_PEER_FIRMWARE_PEER_H_

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Board/ZuleWindow.h"
#include "Clock.h"
#include "Peer/PeerConfig.h"

namespace sim {

// A message as it crossed the interface, in either direction.
struct PeerMessage {
  uint8_t orvo_address = 0;  // firmware-side client
  uint8_t host_address = 0;
  std::vector<uint8_t> body;
  std::vector<uint32_t> headers;  // header word of each packet, in order
  Nanoseconds at = 0;             // received: last packet taken; reply: queued
};

// One flow-control message: body bytes 1 and 2.
struct FlowControlRecord {
  uint8_t client_address = 0;
  uint8_t host_address = 0;
  Nanoseconds at = 0;
};

struct PeerEvent {
  Nanoseconds at = 0;
  std::string text;
};

class FirmwarePeer final : public ZuleWindowModel {
 public:
  static constexpr uint8_t kFlowControlClient = 0x00;
  static constexpr uint8_t kFirmwareVersionClient = 0x07;
  static constexpr uint8_t kInterfaceVersionClient = 0x20;

  // D0i3Control bit 2.
  static constexpr uint32_t kD0i3Bit = 1u << 2;

  // What a load from an empty firmware buffer returns.
  static constexpr uint32_t kEmptyReadValue = 0xFFFFFFFF;
  // Largest packet body the firmware writes: 127 words, the most a 9-bit
  // length can carry in whole words.
  static constexpr uint32_t kMaxPacketBody = 508;

  FirmwarePeer(Clock& clock, PeerConfig config = {}, std::string name = "peer");
  ~FirmwarePeer() override = default;
  FirmwarePeer(const FirmwarePeer&) = delete;
  FirmwarePeer& operator=(const FirmwarePeer&) = delete;

  // ZuleWindowModel.
  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  // Back to the configured power-on state. Observations (messages, errors,
  // events) are kept across it; ClearObservations drops them.
  void PowerOnReset() override;
  const char* Name() const override { return name_.c_str(); }
  std::optional<uint32_t> Peek(uint32_t offset) const override;

  const PeerConfig& config() const { return config_; }
  // Knobs are read when they are needed, so a change applies from the next
  // decision on; depths and the power-on state from the next PowerOnReset.
  PeerConfig& mutable_config() { return config_; }

  // --- Observation (no side effects) -----------------------------------------
  uint32_t host_control() const;
  uint32_t orvo_control() const;
  uint32_t d0i3_control() const { return d0i3_; }
  bool orvo_ready() const { return orvo_ready_; }
  bool in_d0i3() const { return InD0i3(); }
  const std::vector<PeerMessage>& received() const { return received_; }
  const std::vector<PeerMessage>& replies() const { return replies_; }
  const std::vector<std::string>& protocol_errors() const { return protocol_errors_; }
  const std::vector<FlowControlRecord>& flow_control_messages() const { return flow_control_; }
  size_t flow_control_count() const { return flow_control_.size(); }
  uint64_t doorbells() const { return doorbells_; }
  uint64_t host_resets() const { return host_resets_; }
  // Time-stamped log of what the firmware did, for boot logs.
  const std::vector<PeerEvent>& events() const { return events_; }
  void ClearObservations();

  // --- Test hooks ---------------------------------------------------------------
  // Replace a control register's visible value (host bits, pointers, depth)
  // without any of the side effects of a host write.
  void SetHostControlRaw(uint32_t value);
  void SetOrvoControlRaw(uint32_t value);
  // Set or clear ORVO_RDY now; pending work resumes when it is set.
  void SetReady(bool ready);
  // Send a message of the firmware's own, split into packets that fit the
  // firmware buffer, without latency and without reply faults.
  void QueueReply(uint8_t orvo_address, uint8_t host_address, std::vector<uint8_t> body);
  // Put these words into the firmware buffer as room allows, as they stand.
  void QueueRawWords(std::vector<uint32_t> words);

 private:
  // One circular buffer: storage for every pointer value, so raw pointers
  // set by a test never index outside it.
  struct Ring {
    std::array<uint32_t, 256> words{};
    uint8_t read = 0;
    uint8_t write = 0;
    uint8_t depth = 0;
    uint8_t Filled() const { return static_cast<uint8_t>(write - read); }
    bool Overflowed() const { return Filled() > depth; }
    int Free() const { return int{depth} - int{Filled()}; }
  };
  struct OutPacket {
    std::vector<uint32_t> words;  // header first
    Nanoseconds not_before = 0;   // earliest time for the next word
    Nanoseconds gap_after = 0;    // pause before the next packet
    bool slow = false;            // one word per slow_word_gap
    bool drop_ready_after_header = false;
    bool counts_as_packet = true;  // false for raw words
    bool stuck_logged = false;
  };
  struct Assembly {
    std::vector<uint8_t> body;
    std::vector<uint32_t> headers;
  };
  using Action = void (FirmwarePeer::*)();

  // Host accesses.
  void WriteHostControl(uint32_t value);
  void WriteD0i3Control(uint32_t value);
  void StoreHostWord(uint32_t value);
  uint32_t LoadOrvoWord();

  // Firmware work.
  void HostReset();
  void Doorbell();
  void Consume();
  void HandlePacket(uint32_t header, std::vector<uint8_t> body);
  void Dispatch(const PeerMessage& message);
  // The clients' answers to a message for them.
  void AnswerFlowControl(const PeerMessage& message);
  void AnswerInterfaceVersion(const PeerMessage& message);
  void AnswerFirmwareVersion(const PeerMessage& message);
  void SendReply(uint8_t orvo_address, uint8_t host_address, std::vector<uint8_t> body);
  std::vector<OutPacket> Packetize(uint8_t orvo_address, uint8_t host_address, const std::vector<uint8_t>& body,
                                   bool& sendable) const;
  void RecordReply(uint8_t orvo_address, uint8_t host_address, std::vector<uint8_t> body,
                   const std::vector<OutPacket>& packets);
  void Pump();
  void PutOrvoWord(uint32_t word);
  void RaiseReady();
  void DropReady(const char* why);
  void Resume();

  // Events on the clock; each slot holds at most one pending event.
  void Arm(Clock::EventId& slot, Nanoseconds delay, Action action);
  void Disarm(Clock::EventId& slot);
  void DisarmAll();

  bool HostReady() const;
  bool InD0i3() const { return (d0i3_ & kD0i3Bit) != 0; }
  void Error(std::string text);
  void Log(std::string text);

  Clock& clock_;
  PeerConfig config_;
  const std::string name_;
  // Lets events left on the clock after this model is gone do nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  // Software-visible registers.
  Ring host_;
  Ring orvo_;
  uint8_t host_bits_ = 0;      // HostControl 7:0 as stored
  uint8_t orvo_low_bits_ = 0;  // OrvoControl 7:0 other than ready and reset
  bool orvo_ready_ = false;
  bool orvo_reset_ = false;
  uint32_t d0i3_ = 0;

  // Hidden firmware state: the transfers in flight, which both resets
  // start afresh (transfer_ = {}), ...
  struct Transfer {
    bool signal_pending = false;
    // Host write pointer at the last signal; read only while signal_pending.
    uint8_t signalled_write = 0;
    // Firmware read pointer at the host's last signal: what the firmware
    // counts as taken when it looks for room.
    uint8_t signalled_read = 0;
    // The host has loaded the last word of a reply packet since its last signal.
    bool taken_unsignalled = false;
    std::map<std::pair<uint8_t, uint8_t>, Assembly> assembly;  // by (host, orvo)
    std::deque<OutPacket> out;
    size_t out_word = 0;  // words of out.front() already written
    bool waiting_room = false;
    uint32_t host_packet_words_left = 0;  // of the packet being stored
    bool host_packet_open = false;
    // Firmware-buffer slots that hold the last word of a reply packet.
    std::array<bool, 256> packet_end{};
  };
  // ... and the counts and one-time faults since power-on, which only the
  // power-on reset starts afresh.
  struct SincePowerOn {
    uint64_t host_packets_stored = 0;
    uint64_t reply_packets_taken = 0;
    uint32_t faulted_replies = 0;
    bool drop_after_host_done = false;
    bool drop_after_reply_done = false;
    bool drop_mid_packet_done = false;
  };
  Transfer transfer_;
  SincePowerOn since_power_on_;
  bool host_reset_pending_ = false;  // ready_event_ answers a host reset
  Clock::EventId ready_event_ = 0;
  Clock::EventId consume_event_ = 0;
  Clock::EventId pump_event_ = 0;

  // Observations.
  std::vector<PeerMessage> received_;
  std::vector<PeerMessage> replies_;
  std::vector<std::string> protocol_errors_;
  std::vector<FlowControlRecord> flow_control_;
  std::vector<PeerEvent> events_;
  uint64_t doorbells_ = 0;
  uint64_t host_resets_ = 0;
};

}  // namespace sim

#endif
