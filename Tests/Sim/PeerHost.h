// SPDX-License-Identifier: BSD-2-Clause-Patent
// A minimal host for driving the firmware peer in tests: raw loads and stores
// on window offsets, each costing bus time on the virtual clock, and a plain
// packet protocol written from the message format alone (nothing of the
// driver is used or mirrored).
#ifndef TESTS_SIM_PEER_HOST_H_
#define TESTS_SIM_PEER_HOST_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "Clock.h"
#include "Peer/FirmwarePeer.h"

namespace peer_test {

using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kSecond;
using sim::Nanoseconds;

inline constexpr uint32_t kHostWrite = 0x0;
inline constexpr uint32_t kHostCtl = 0x4;
inline constexpr uint32_t kOrvoRead = 0x8;
inline constexpr uint32_t kOrvoCtl = 0xC;
inline constexpr uint32_t kD0i3 = 0x800;

inline constexpr uint32_t kSignal = 1u << 2;
inline constexpr uint32_t kReady = 1u << 3;
inline constexpr uint32_t kReset = 1u << 4;
inline constexpr uint32_t kComplete = 1u << 31;

inline constexpr Nanoseconds kAccess = 400;  // one MMIO access
inline constexpr Nanoseconds kPoll = 10 * kMicrosecond;

constexpr uint8_t ReadPtr(uint32_t control) { return static_cast<uint8_t>(control >> 8); }
constexpr uint8_t WritePtr(uint32_t control) { return static_cast<uint8_t>(control >> 16); }
constexpr uint8_t Depth(uint32_t control) { return static_cast<uint8_t>(control >> 24); }
constexpr uint8_t Filled(uint32_t control) { return static_cast<uint8_t>(WritePtr(control) - ReadPtr(control)); }
constexpr uint32_t Length(uint32_t header) { return (header >> 16) & 0x1FF; }
constexpr uint32_t Header(uint8_t orvo, uint8_t host, uint32_t length, bool complete) {
  return orvo | (uint32_t{host} << 8) | (length << 16) | (complete ? kComplete : 0);
}

inline std::vector<uint32_t> PackWords(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
  for (size_t i = 0; i < bytes.size(); ++i) words[i / 4] |= uint32_t{bytes[i]} << (8 * (i % 4));
  return words;
}

inline std::vector<uint8_t> Iota(size_t count, uint8_t first = 0) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
  return bytes;
}

struct Packet {
  uint32_t header = 0;
  std::vector<uint8_t> body;
};

struct Message {
  std::vector<uint32_t> headers;
  std::vector<uint8_t> body;
};

class Host {
 public:
  Host(sim::Clock& clock, sim::FirmwarePeer& peer) : clock_(clock), peer_(peer) {}

  uint32_t Load(uint32_t offset, unsigned width = 4) {
    clock_.Advance(kAccess);
    const uint32_t value = peer_.Read(offset, width);
    if (offset == kOrvoCtl && width == 4) max_orvo_filled_ = std::max(max_orvo_filled_, Filled(value));
    return value;
  }
  void Store(uint32_t offset, uint32_t value, unsigned width = 4) {
    clock_.Advance(kAccess);
    peer_.Write(offset, width, value);
  }
  uint32_t HostCtl() { return Load(kHostCtl); }
  uint32_t OrvoCtl() { return Load(kOrvoCtl); }
  bool OrvoReady() { return (OrvoCtl() & kReady) != 0; }
  // Read-modify-write of HostControl.
  void UpdateHostCtl(uint32_t set, uint32_t clear = 0) { Store(kHostCtl, (HostCtl() & ~clear) | set); }

  // Polls `done` every kPoll until it holds; false once `limit` has passed.
  template <typename Done>
  bool WaitFor(Done done, Nanoseconds limit) {
    const Nanoseconds end = clock_.Now() + limit;
    while (!done()) {
      if (clock_.Now() >= end) return false;
      clock_.Advance(kPoll);
    }
    return true;
  }

  // Reset request, wait for ORVO_RDY, then H_RDY with the request cleared.
  bool Handshake(Nanoseconds limit = 2 * kSecond) {
    UpdateHostCtl(kReset | kSignal);
    if (!WaitFor([&] { return OrvoReady(); }, limit)) return false;
    UpdateHostCtl(kSignal | kReady, kReset);
    return (HostCtl() & kReady) != 0;
  }

  // Stores the header and body words once the host buffer has room for them
  // all, then signals.
  bool SendPacket(uint32_t header, const std::vector<uint8_t>& body, Nanoseconds limit = kSecond) {
    const std::vector<uint32_t> words = PackWords(body);
    const int need = 1 + static_cast<int>(words.size());
    auto room = [&] {
      const uint32_t control = HostCtl();
      return int{Depth(control)} - int{Filled(control)} >= need;
    };
    if (!WaitFor(room, limit)) return false;
    Store(kHostWrite, header);
    for (uint32_t word : words) Store(kHostWrite, word);
    UpdateHostCtl(kSignal);
    return true;
  }

  // One message, in packets of at most 4 * depth - 4 and 508 bytes.
  bool SendMessage(uint8_t orvo, uint8_t host, const std::vector<uint8_t>& body, Nanoseconds limit = kSecond) {
    const size_t most = std::min<size_t>(4 * size_t{Depth(HostCtl())} - 4, 508);
    size_t offset = 0;
    do {
      const size_t chunk = std::min(most, body.size() - offset);
      const bool last = offset + chunk == body.size();
      std::vector<uint8_t> part(body.begin() + offset, body.begin() + offset + chunk);
      if (!SendPacket(Header(orvo, host, static_cast<uint32_t>(chunk), last), part, limit)) return false;
      offset += chunk;
    } while (offset < body.size());
    return true;
  }

  // Waits for a header, then for all its body words, takes them and signals
  // (unless `signal` is false: a host that forgets to).
  std::optional<Packet> ReadPacket(Nanoseconds limit = kSecond, bool signal = true) {
    if (!WaitFor([&] { return Filled(OrvoCtl()) > 0; }, limit)) return std::nullopt;
    Packet packet;
    packet.header = Load(kOrvoRead);
    const uint32_t length = Length(packet.header);
    const uint8_t words = static_cast<uint8_t>((length + 3) / 4);
    if (!WaitFor([&] { return Filled(OrvoCtl()) >= words; }, limit)) return std::nullopt;
    for (uint8_t i = 0; i < words; ++i) {
      const uint32_t word = Load(kOrvoRead);
      for (uint32_t k = 0; k < 4 && packet.body.size() < length; ++k) {
        packet.body.push_back(static_cast<uint8_t>(word >> (8 * k)));
      }
    }
    if (signal) UpdateHostCtl(kSignal | (1u << 1));
    return packet;
  }

  std::optional<Message> ReadMessage(Nanoseconds limit = kSecond, bool signal = true) {
    Message message;
    while (true) {
      std::optional<Packet> packet = ReadPacket(limit, signal);
      if (!packet) return std::nullopt;
      message.headers.push_back(packet->header);
      message.body.insert(message.body.end(), packet->body.begin(), packet->body.end());
      if (packet->header & kComplete) return message;
    }
  }

  // Largest filled count any 32-bit OrvoControl load has shown.
  uint8_t max_orvo_filled() const { return max_orvo_filled_; }

 private:
  sim::Clock& clock_;
  sim::FirmwarePeer& peer_;
  uint8_t max_orvo_filled_ = 0;
};

// A clock, one peer on it, and a host in front of it.
struct PeerFixture {
  explicit PeerFixture(sim::PeerConfig config = {}) : peer(clock, std::move(config)), host(clock, peer) {}
  sim::Clock clock;
  sim::FirmwarePeer peer;
  Host host;
};

inline const std::vector<uint8_t> kInterfaceRequest = {0x01};
inline const std::vector<uint8_t> kFirmwareRequest = {0xFF, 0x02, 0x00, 0x00};

}  // namespace peer_test

#endif
