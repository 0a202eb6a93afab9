// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the firmware-side targets share: the firmware of ZULE-1, -2 and -3 as
// the input sets it up (buffer depths, fault knobs, HfSts1), then a short
// sequence of protocol operations over both transports with receive
// capacities around the edges, called through a protocol table of the driver
// under test (the host build's, or the one the emulated image published);
// what is left of the input is a script of lies about the control registers
// and the read window (FuzzBoard.h). Each operation must return one of its
// documented statuses with a plausible length, write nothing past its
// buffer's bound, touch nothing outside the modelled devices, not halt, and
// end within its worst case (WorstCase.h).
#ifndef TESTS_FUZZ_FIRMWARE_SIDE_H_
#define TESTS_FUZZ_FIRMWARE_SIDE_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "FuzzBoard.h"
#include "FuzzSupport.h"
#include "Machine.h"
#include "Protocol/ZuleProtocol.h"
#include "WorstCase.h"

namespace fuzz {
namespace firmware_side {

constexpr std::array<unsigned, 3> kFunctions = {0, 1, 4};
constexpr uint32_t kCapacities[] = {0, 1, 3, 4, 5, 507, 508, 509, 2048};
constexpr uint32_t kSendLengths[] = {0, 1, 4, 5, 8, 127, 508, 509, 512, 1200, 2048};
constexpr uint32_t kDepths[] = {128, 0, 1, 2, 3, 4, 5, 127, 129, 255};
constexpr uint32_t kClients[] = {0x7E, 0x20, 0x07, 0x00};
// HfSts1 values: normal state with bit 9, then the refusals the indexed
// transport knows (bit 5, error field, modes 2, 4 and 5, all ones, zero).
constexpr uint32_t kHfSts1[] = {0x00000205, 0x00000225, 0x00003205, 0x00020205,
                                0x00040205, 0x00050205, 0xFFFFFFFF, 0x00000000};

inline bool Is(EFI_STATUS status, std::initializer_list<EFI_STATUS> allowed) {
  for (EFI_STATUS s : allowed) {
    if (s == status) return true;
  }
  return false;
}

inline void CheckStatus(EFI_STATUS status, std::initializer_list<EFI_STATUS> allowed, const char* what) {
  if (!Is(status, allowed)) Finding("%s: undocumented status 0x%llx", what, static_cast<unsigned long long>(status));
}

inline sim::PeerConfig PeerFrom(Input& in) {
  sim::PeerConfig peer;
  peer.host_depth = static_cast<uint8_t>(in.Pick(kDepths, 256));
  peer.orvo_depth = static_cast<uint8_t>(in.Pick(kDepths, 256));
  const uint32_t knobs = in.U16();
  peer.ready_at_power_on = (knobs & (1u << 0)) == 0;
  peer.never_ready = (knobs & (1u << 1)) != 0;
  peer.ready_needs_host_reset = (knobs & (1u << 2)) != 0;
  peer.answer_host_reset = (knobs & (1u << 3)) == 0;
  peer.host_ready_stuck_clear = (knobs & (1u << 4)) != 0;
  peer.reset_raised = (knobs & (1u << 5)) != 0;
  peer.overflowed_pointers = (knobs & (1u << 6)) != 0;
  peer.overflowed_host_pointers = (knobs & (1u << 7)) != 0;
  peer.no_consume = (knobs & (1u << 8)) != 0;
  peer.drop_ready_mid_packet = (knobs & (1u << 9)) != 0;
  peer.no_reply = (knobs & (1u << 10)) != 0;
  peer.empty_reply = (knobs & (1u << 11)) != 0;
  peer.leading_empty_packet = (knobs & (1u << 12)) != 0;
  peer.no_complete_bit = (knobs & (1u << 13)) != 0;
  peer.reply_header_only = (knobs & (1u << 14)) != 0;
  if ((knobs & (1u << 15)) != 0) {
    peer.reply_length_delta = static_cast<int8_t>(in.Byte());
    peer.reply_extra_bytes = in.Byte();
    peer.drop_ready_after_host_packets = in.Below(4);
    peer.ready_returns_after = in.Below(8) * 500 * sim::kMillisecond;
  }
  return peer;
}

inline sim::MachineConfig FuzzConfig() {
  sim::MachineConfig config;
  config.board.cost = FuzzCosts();
  return config;
}

// One input of a firmware-side target: the machine and its fuzzed firmware
// as the input sets them up, and the caller's operations it names.
class FirmwareSideRun {
 public:
  // `config` holds what the input does not choose: the access costs (the
  // fuzz board's by default), the platform's variables.
  FirmwareSideRun(Input& in, sim::Driver& driver, sim::MachineConfig config = FuzzConfig()) {
    config.peers.clear();
    auto& functions = config.board.functions;
    // ZULE-1 a 64-bit BAR below 4 GiB, ZULE-2 one above, ZULE-3 a 32-bit BAR.
    functions[0].bar_low = 0xFEDB0000;
    functions[1].bar_low = 0xFEDC0000;
    functions[1].bar_high = 0x1;
    functions[4].bar_64bit = false;
    functions[4].bar_low = 0xFEDD0000;
    std::array<sim::PeerConfig, 3> peers;
    for (size_t i = 0; i < kFunctions.size(); ++i) {
      peers[i] = PeerFrom(in);
      auto& function = functions[kFunctions[i]];
      function.hfsts1 = in.Pick(kHfSts1, 0);
      function.hfsts1_bit9_at.reset();
    }
    ops_ = in.Take(in.Byte() % 64 + 1);
    script_ = std::make_shared<LieScript>(in.Rest());
    machine_ = std::make_unique<sim::Machine>(driver, config);
    machine_->board().set_record_accesses(false);
    for (size_t i = 0; i < kFunctions.size(); ++i) {
      auto peer = std::make_unique<sim::FirmwarePeer>(machine_->clock(), peers[i], "peer:fn" + std::to_string(i));
      auto window = std::make_unique<FuzzedWindow>(std::move(peer), script_);
      windows_[i] = window.get();
      machine_->board().SetWindowModel(kFunctions[i], std::move(window));
    }
  }

  sim::Machine& machine() { return *machine_; }

  // Runs the operations against `table`, each in its own call into the
  // latest boot; the firmware's lies begin with the first.
  void Operate(ZULE_PROTOCOL* table) {
    table_ = table;
    script_->Arm();
    while (!ops_.Empty()) {
      if (!machine_->Call([&] { Step(); })) break;
    }
    CheckPlatform(*machine_, machine_->LastBoot(), what_.c_str());
  }

 private:
  sim::Nanoseconds Now() { return machine_->clock().Now(); }

  // Caller memory of the current call, which either driver can reach.
  auto Memory() {
    return [this](size_t bytes) { return machine_->CallerMemory(bytes, 8); };
  }
  // A buffer of `bound` bytes whose first `fill` bytes are a pattern.
  std::unique_ptr<GuardedBuffer> Buffer(size_t bound, size_t fill, uint8_t seed) {
    auto buffer = std::make_unique<GuardedBuffer>(bound, Memory());
    for (size_t i = 0; i < bound; ++i) buffer->Bytes()[i] = static_cast<uint8_t>(i < fill ? seed + i * 7 : 0xEE);
    return buffer;
  }
  UINT32* Value(UINT32 value) {
    auto* word = reinterpret_cast<UINT32*>(machine_->CallerMemory(sizeof(UINT32), alignof(UINT32)));
    *word = value;
    return word;
  }
  template <typename Slot, typename... Args>
  EFI_STATUS CallSlot(Slot slot, Args... args) {
    return machine_->CallSlot(slot, args...);
  }

  uint32_t Capacity() { return ops_.Pick(kCapacities, 4097); }
  uint32_t SendLength() { return ops_.Pick(kSendLengths, 2049); }
  uint8_t Client() { return static_cast<uint8_t>(ops_.Pick(kClients, 256)); }
  uint32_t Function() {
    const uint8_t choice = ops_.Byte();
    return kFunctions[choice % kFunctions.size()];
  }
  // A primary packet header: the client, a host address, a length of 0..511.
  uint32_t PrimaryHeader(uint32_t length) {
    return (ops_.Bool() ? 0x80000000u : 0u) | ((length & 0x1FF) << 16) | (uint32_t{ops_.Byte()} << 8) | Client();
  }

  void Step() {
    const uint8_t op = ops_.Byte();
    const sim::Nanoseconds start = Now();
    uint64_t worst = 0;
    switch (op % 16) {
      case 0:
        what_ = "PrimaryInitialize";
        CheckStatus(CallSlot(table_->PrimaryInitialize), {EFI_SUCCESS, EFI_TIMEOUT, EFI_OUT_OF_RESOURCES},
                    "PrimaryInitialize");
        worst = worst::kInitialize + worst::kStraightLine;
        break;
      case 1: {
        what_ = "GetOrvoStatus";
        GuardedBuffer out(4, Memory());
        CheckStatus(CallSlot(table_->GetOrvoStatus, out.Words()), {EFI_SUCCESS, EFI_DEVICE_ERROR}, "GetOrvoStatus");
        out.Check("GetOrvoStatus");
        worst = worst::kStraightLine;
        break;
      }
      case 2:
        what_ = "PrimaryWaitOrvoReady";
        CheckStatus(CallSlot(table_->PrimaryWaitOrvoReady), {EFI_SUCCESS, EFI_TIMEOUT, EFI_OUT_OF_RESOURCES},
                    "PrimaryWaitOrvoReady");
        worst = worst::kWaitOrvoReady + worst::kStraightLine;
        break;
      case 3: {
        what_ = "PrimarySendwAck";
        const uint32_t length = ops_.Pick(kSendLengths, 512) & 0x1FF;
        const uint32_t header = PrimaryHeader(length);
        const uint32_t capacity = Capacity();
        // Word 0 and the body words of the request or of the reply, whichever is larger.
        auto buffer = Buffer(4 + std::max(WholeWords(length), WholeWords(capacity)), 4 + length, op);
        buffer->Words()[0] = header;
        UINT32* room = Value(capacity);
        const EFI_STATUS status = CallSlot(table_->PrimarySendwAck, table_, buffer->Words(), room);
        buffer->Check("PrimarySendwAck");
        CheckStatus(status,
                    {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_NOT_READY, EFI_TIMEOUT, EFI_NO_RESPONSE,
                     EFI_BAD_BUFFER_SIZE, EFI_OUT_OF_RESOURCES},
                    "PrimarySendwAck");
        CheckPrimaryLength(status, *room, capacity, "PrimarySendwAck");
        worst = worst::kSendwAck;
        break;
      }
      case 4: {
        what_ = "SendwAck";
        const uint32_t fn = Function();
        const uint32_t length = SendLength();
        const uint32_t capacity = Capacity();
        const uint8_t host = ops_.Byte();
        const uint8_t orvo = Client();
        auto buffer = Buffer(std::max(WholeWords(length), WholeWords(capacity)), length, op);
        UINT32* room = Value(capacity);
        const EFI_STATUS status = CallSlot(table_->SendwAck, fn, buffer->Words(), length, room, host, orvo);
        buffer->Check("SendwAck");
        CheckStatus(
            status,
            {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_TIMEOUT, EFI_NO_RESPONSE, EFI_BUFFER_TOO_SMALL},
            "SendwAck");
        if (status == EFI_SUCCESS && *room > capacity)
          Finding("SendwAck: length %u above capacity %u", *room, capacity);
        worst = worst::IndexedSendwAck(length, capacity);
        break;
      }
      case 5:
        what_ = "NotSupported";
        CheckStatus(CallSlot(table_->NotSupported), {EFI_UNSUPPORTED}, "NotSupported");
        worst = 0;
        break;
      case 6: {
        what_ = "PrimarySendMsg";
        const uint32_t length = ops_.Pick(kSendLengths, 512) & 0x1FF;
        auto buffer = Buffer(4 + WholeWords(length), 4 + length, op);
        buffer->Words()[0] = PrimaryHeader(length);
        const EFI_STATUS status = CallSlot(table_->PrimarySendMsg, table_, buffer->Words());
        buffer->Check("PrimarySendMsg");
        CheckStatus(status, {EFI_SUCCESS, EFI_NOT_READY, EFI_TIMEOUT, EFI_OUT_OF_RESOURCES}, "PrimarySendMsg");
        worst = worst::kSendMsg;
        break;
      }
      case 7: {
        what_ = "PrimaryReadMsg";
        // A copy of the table with the caller's own flow-control client.
        auto* table = reinterpret_cast<ZULE_PROTOCOL*>(machine_->CallerMemory(sizeof(ZULE_PROTOCOL)));
        *table = *table_;
        table->FlowControlAddress = Client();
        const uint32_t capacity = Capacity();
        auto buffer = Buffer(4 + WholeWords(capacity), 0, op);
        UINT32* room = Value(capacity);
        const EFI_STATUS status = CallSlot(table_->PrimaryReadMsg, table, buffer->Words(), room);
        buffer->Check("PrimaryReadMsg");
        CheckStatus(status,
                    {EFI_SUCCESS, EFI_NO_RESPONSE, EFI_NOT_READY, EFI_BUFFER_TOO_SMALL, EFI_BAD_BUFFER_SIZE,
                     EFI_TIMEOUT, EFI_OUT_OF_RESOURCES},
                    "PrimaryReadMsg");
        CheckPrimaryLength(status, *room, capacity, "PrimaryReadMsg");
        worst = worst::kReadMsg;
        break;
      }
      case 8: {
        what_ = "ReadMsg";
        const uint32_t fn = Function();
        const uint32_t blocking = ops_.Below(4) == 3 ? ops_.U32() : ops_.Below(3);
        const uint32_t capacity = Capacity();
        auto buffer = Buffer(WholeWords(capacity), 0, op);
        UINT32* room = Value(capacity);
        const EFI_STATUS status = CallSlot(table_->ReadMsg, fn, blocking, buffer->Words(), room);
        buffer->Check("ReadMsg");
        CheckStatus(status, {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_TIMEOUT, EFI_NO_RESPONSE, EFI_BUFFER_TOO_SMALL},
                    "ReadMsg");
        if (status == EFI_SUCCESS ? *room > capacity : (*room != 0 && *room != capacity)) {
          Finding("ReadMsg: length %u after status 0x%llx with capacity %u", *room,
                  static_cast<unsigned long long>(status), capacity);
        }
        worst = worst::IndexedReadMsg(capacity);
        break;
      }
      case 9: {
        what_ = "SendMsg";
        const uint32_t fn = Function();
        const uint32_t length = SendLength();
        auto buffer = Buffer(WholeWords(length), length, op);
        const uint8_t host = ops_.Byte();
        const EFI_STATUS status = CallSlot(table_->SendMsg, fn, buffer->Words(), length, host, Client());
        buffer->Check("SendMsg");
        CheckStatus(status, {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_TIMEOUT}, "SendMsg");
        worst = worst::IndexedSendMsg(length);
        break;
      }
      case 10: {
        what_ = "GetOrvoMode";
        GuardedBuffer out(4, Memory());
        const EFI_STATUS status = CallSlot(table_->GetOrvoMode, out.Words());
        out.Check("GetOrvoMode");
        CheckStatus(status, {EFI_SUCCESS, EFI_DEVICE_ERROR}, "GetOrvoMode");
        const uint32_t mode = out.Words()[0];
        if (status == EFI_SUCCESS && !(mode == 0 || mode == 2 || mode == 3 || mode == 4 || mode == 6)) {
          Finding("GetOrvoMode: mode %u", mode);
        }
        worst = worst::kStraightLine;
        break;
      }
      case 11: {
        // The firmware sends a message of its own to a host client.
        what_ = "firmware message";
        const unsigned index = ops_.Below(3);
        const uint32_t length = ops_.Pick(kSendLengths, 2049);
        std::vector<uint8_t> body(length);
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(op + i);
        windows_[index]->peer().QueueReply(Client(), ops_.Byte(), std::move(body));
        break;
      }
      case 12: {
        // Raw words in the firmware buffer: headers that lie about what follows.
        what_ = "raw firmware words";
        const unsigned index = ops_.Below(3);
        std::vector<uint32_t> words(ops_.Below(8) + 1);
        for (auto& word : words) word = ops_.U32();
        windows_[index]->peer().QueueRawWords(std::move(words));
        break;
      }
      case 13:
        what_ = "firmware ready flips";
        windows_[ops_.Below(3)]->peer().SetReady(ops_.Bool());
        break;
      default:
        // Time passes between two callers.
        what_ = "time passes";
        machine_->Advance(ops_.Below(16) * 100 * sim::kMillisecond);
        return;
    }
    CheckTime(start, Now(), worst, what_.c_str());
    if (!machine_->board().UnclaimedAccesses().empty() || !machine_->board().GuestErrors().empty()) {
      CheckPlatform(*machine_, machine_->LastBoot(), what_.c_str());
    }
  }

  static void CheckPrimaryLength(EFI_STATUS status, uint32_t length, uint32_t capacity, const char* what) {
    if (status == EFI_SUCCESS && length > capacity) Finding("%s: length %u above capacity %u", what, length, capacity);
    if (status == EFI_BUFFER_TOO_SMALL && (length <= capacity || length > 511)) {
      Finding("%s: too small with required length %u for capacity %u", what, length, capacity);
    }
  }

  Input ops_{nullptr, 0};
  std::shared_ptr<LieScript> script_;
  std::unique_ptr<sim::Machine> machine_;
  ZULE_PROTOCOL* table_ = nullptr;
  std::array<FuzzedWindow*, 3> windows_{};
  std::string what_ = "set-up";
};

}  // namespace firmware_side
}  // namespace fuzz

#endif
