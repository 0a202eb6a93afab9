// SPDX-License-Identifier: BSD-2-Clause-Patent
// The published protocol after a normal boot, called as another driver calls
// it: echo exchanges over both transports cut into the packets the buffers
// allow, replies against the caller's capacity with nothing stored past it,
// and the calls the driver refuses. The transports' own tests (PrimaryTest,
// IndexedTest) call the operations without the start-up in front; these run
// on both builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "BoardFixture.h"

namespace {

using ::testing::IsEmpty;

constexpr uint8_t kHost = 0x05;
constexpr uint8_t kEcho = 0x7E;            // the peer's echo client
constexpr uint8_t kFirmwareClient = 0x07;  // replies 28 bytes to {0xFF, 0x02, 0x00, 0x00}
constexpr UINT32 kGuard = 0xA5A5A5A5;
constexpr size_t kGuardWords = 4;

constexpr uint32_t Header(uint8_t orvo, uint8_t host, uint32_t length, bool complete) {
  return (complete ? 0x80000000u : 0u) | (length << 16) | (uint32_t{host} << 8) | orvo;
}

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// What one call left in the caller's buffer.
struct Outcome {
  EFI_STATUS status = EFI_NOT_STARTED;
  UINT32 length = 0;
  std::vector<uint8_t> bytes;  // the whole buffer, guards left out
  size_t guards_overwritten = 0;
};

class ProtocolTest : public BoardTest {
 protected:
  // Boots once, then calls `slot` through the published table inside one
  // call: `buffer` holds `content` in `bytes` (rounded up to words) followed
  // by guard words.
  template <typename Invoke>
  Outcome WithBuffer(const std::vector<uint8_t>& content, size_t bytes, Invoke invoke) {
    if (Machine().boots().empty()) {
      const sim::BootResult& boot = StartDriver();
      EXPECT_EQ(boot.entry_status, std::optional<EFI_STATUS>(EFI_SUCCESS));
    }
    ZULE_PROTOCOL* protocol = Protocol();
    Outcome out;
    if (protocol == nullptr) {
      ADD_FAILURE() << "no protocol published";
      return out;
    }
    const size_t words = (std::max(bytes, content.size()) + 3) / 4;
    EXPECT_TRUE(Call([&] {
      auto* buffer = reinterpret_cast<UINT32*>(Machine().CallerMemory((words + kGuardWords) * 4, 4));
      std::fill(buffer, buffer + words + kGuardWords, kGuard);
      if (!content.empty()) std::memcpy(buffer, content.data(), content.size());
      out.status = invoke(*protocol, buffer, out.length);
      const auto* stored = reinterpret_cast<const uint8_t*>(buffer);
      out.bytes.assign(stored, stored + words * 4);
      out.guards_overwritten = static_cast<size_t>(
          std::count_if(buffer + words, buffer + words + kGuardWords, [](UINT32 word) { return word != kGuard; }));
    })) << "the call ended the boot";
    return out;
  }

  // SendwAck of `request` on `fn` to `orvo` with a capacity of `room`.
  Outcome SendwAck(unsigned fn, const std::vector<uint8_t>& request, UINT32 room, uint8_t orvo = kEcho) {
    return WithBuffer(request, room, [&](ZULE_PROTOCOL& protocol, UINT32* buffer, UINT32& length) {
      UINT32* capacity = CallerBuffer<UINT32>({room});
      const EFI_STATUS status = CallSlot(protocol.SendwAck, static_cast<UINT32>(fn), buffer,
                                         static_cast<UINT32>(request.size()), capacity, kHost, orvo);
      length = *capacity;
      return status;
    });
  }

  // PrimarySendwAck of `body` to `orvo` (word 0 the header) with a capacity of `room`.
  Outcome PrimarySendwAck(const std::vector<uint8_t>& body, UINT32 room, uint8_t orvo = kEcho) {
    std::vector<uint8_t> message(4 + body.size());
    const uint32_t header = Header(orvo, kHost, static_cast<uint32_t>(body.size()), true);
    std::memcpy(message.data(), &header, 4);
    std::copy(body.begin(), body.end(), message.begin() + 4);
    return WithBuffer(message, 4 + room, [&](ZULE_PROTOCOL& protocol, UINT32* buffer, UINT32& length) {
      UINT32* capacity = CallerBuffer<UINT32>({room});
      const EFI_STATUS status = CallSlot(protocol.PrimarySendwAck, &protocol, buffer, capacity);
      length = *capacity;
      return status;
    });
  }
};

// --- Echo exchanges over the indexed transport ---------------------------------------

struct EchoCase {
  unsigned fn;
  uint8_t host_depth;
  uint32_t length;
  std::vector<uint32_t> packets;  // request packet lengths
};
void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << "function " << c.fn << ", depth " << +c.host_depth << ", " << c.length << " bytes";
}

class ProtocolEchoTest : public ProtocolTest, public ::testing::WithParamInterface<EchoCase> {
 protected:
  ProtocolEchoTest() { InitialPeer(GetParam().fn).host_depth = GetParam().host_depth; }
};

TEST_P(ProtocolEchoTest, SendwAckCutsTheRequestAndReassemblesTheReply) {
  const EchoCase& c = GetParam();
  const std::vector<uint8_t> request = Pattern(c.length, static_cast<uint8_t>(c.fn + 1));
  const Outcome out = SendwAck(c.fn, request, c.length);
  ASSERT_EQ(out.status, EFI_SUCCESS);
  ASSERT_EQ(out.length, c.length);
  EXPECT_EQ(std::vector<uint8_t>(out.bytes.begin(), out.bytes.begin() + c.length), request);
  EXPECT_EQ(out.guards_overwritten, 0u);
  ASSERT_FALSE(Peer(c.fn).received().empty());
  std::vector<uint32_t> headers;
  for (size_t i = 0; i < c.packets.size(); ++i) {
    headers.push_back(Header(kEcho, kHost, c.packets[i], i + 1 == c.packets.size()));
  }
  EXPECT_EQ(Peer(c.fn).received().back().headers, headers);
  EXPECT_THAT(Board().UnclaimedAccesses(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Boundaries, ProtocolEchoTest,
                         ::testing::Values(
                             // A 128-word buffer: 508-byte bodies; 509 bytes need a second packet.
                             EchoCase{0, 128, 1, {1}}, EchoCase{0, 128, 508, {508}}, EchoCase{0, 128, 509, {508, 1}},
                             EchoCase{1, 128, 1200, {508, 508, 184}},
                             // A 16-word buffer: 60-byte bodies.
                             EchoCase{1, 16, 61, {60, 1}}, EchoCase{1, 16, 300, {60, 60, 60, 60, 60}}),
                         [](const auto& info) {
                           return "Function" + std::to_string(info.param.fn) + "Depth" +
                                  std::to_string(info.param.host_depth) + "Bytes" + std::to_string(info.param.length);
                         });

// --- Echo exchanges over the primary transport ---------------------------------------

TEST_F(ProtocolTest, PrimarySendwAckBringsTheEchoInOnePacket) {
  for (uint32_t length : {1u, 5u, 123u, 508u}) {
    SCOPED_TRACE(std::to_string(length) + " bytes");
    const std::vector<uint8_t> body = Pattern(length, 0x40);
    const Outcome out = PrimarySendwAck(body, length);
    ASSERT_EQ(out.status, EFI_SUCCESS);
    ASSERT_EQ(out.length, length);
    uint32_t header = 0;
    std::memcpy(&header, out.bytes.data(), 4);
    EXPECT_EQ(header, Header(kEcho, kHost, length, true));
    EXPECT_EQ(std::vector<uint8_t>(out.bytes.begin() + 4, out.bytes.begin() + 4 + length), body);
    EXPECT_EQ(out.guards_overwritten, 0u);
    EXPECT_EQ(Peer(0).received().back().body, body);
  }
}

// --- Replies against the caller's capacity -----------------------------------------------

struct CapacityCase {
  UINT32 capacity;
  EFI_STATUS status;
};
void PrintTo(const CapacityCase& c, std::ostream* os) { *os << "capacity " << c.capacity; }

class ProtocolCapacityTest : public ProtocolTest, public ::testing::WithParamInterface<CapacityCase> {};

// The firmware-version client's reply is 28 bytes.
TEST_P(ProtocolCapacityTest, ReplyLongerThanTheCapacityIsRefusedWithoutAStorePastIt) {
  const CapacityCase& c = GetParam();
  const Outcome out = SendwAck(0, {0xFF, 0x02, 0x00, 0x00}, c.capacity, kFirmwareClient);
  EXPECT_EQ(out.status, c.status);
  EXPECT_EQ(out.length, c.status == EFI_SUCCESS ? 28u : 0u);
  EXPECT_EQ(out.guards_overwritten, 0u) << "stored past the capacity rounded up to 4 bytes";
}

INSTANTIATE_TEST_SUITE_P(FirmwareVersionReply, ProtocolCapacityTest,
                         ::testing::Values(CapacityCase{28, EFI_SUCCESS}, CapacityCase{40, EFI_SUCCESS},
                                           CapacityCase{1, EFI_BUFFER_TOO_SMALL}),
                         [](const auto& info) { return "Capacity" + std::to_string(info.param.capacity); });

// --- Calls the driver refuses ---------------------------------------------------------------

TEST_F(ProtocolTest, RefusesBadArgumentsAndTheFunctionsStartUpHid) {
  StartDriver();
  ZULE_PROTOCOL* protocol = Protocol();
  ASSERT_NE(protocol, nullptr);
  EFI_STATUS no_such_function = EFI_SUCCESS;
  EFI_STATUS no_message = EFI_SUCCESS;
  EFI_STATUS no_length = EFI_SUCCESS;
  EFI_STATUS hidden_send = EFI_SUCCESS;
  EFI_STATUS hidden_read = EFI_SUCCESS;
  EFI_STATUS no_status = EFI_SUCCESS;
  EFI_STATUS no_mode = EFI_SUCCESS;
  UINT32* length = nullptr;
  ASSERT_TRUE(Call([&] {
    UINT32* message = CallerBuffer<UINT32>({0x44332211, 0, 0, 0});
    length = CallerBuffer<UINT32>({16});
    no_such_function = CallSlot(protocol->SendwAck, 2u, message, 4u, length, kHost, kEcho);
    no_message = CallSlot(protocol->SendwAck, 1u, static_cast<UINT32*>(nullptr), 4u, length, kHost, kEcho);
    no_length = CallSlot(protocol->ReadMsg, 1u, 1u, message, static_cast<UINT32*>(nullptr));
    // A normal boot hides ZULE-3 (function 4).
    hidden_send = CallSlot(protocol->SendMsg, 4u, message, 4u, kHost, kEcho);
    hidden_read = CallSlot(protocol->ReadMsg, 4u, 1u, message, length);
    no_status = CallSlot(protocol->GetOrvoStatus, static_cast<UINT32*>(nullptr));
    no_mode = CallSlot(protocol->GetOrvoMode, static_cast<UINT32*>(nullptr));
  }));
  EXPECT_EQ(no_such_function, EFI_INVALID_PARAMETER);
  EXPECT_EQ(no_message, EFI_INVALID_PARAMETER);
  EXPECT_EQ(no_length, EFI_INVALID_PARAMETER);
  EXPECT_EQ(hidden_send, EFI_DEVICE_ERROR);
  EXPECT_EQ(hidden_read, EFI_DEVICE_ERROR);
  EXPECT_EQ(no_status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(no_mode, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Peer(4).received().empty());
}

}  // namespace
