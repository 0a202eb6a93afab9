// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware peer on its own, driven as a host would drive it: the reset
// handshake, each client's answer, multi-packet traffic at several depths,
// and the checks the firmware makes on what it receives.
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PeerHost.h"

namespace peer_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives a simulated firmware peer through its registers and compares register values, received
// messages and recorded protocol errors with fixed expectations. A typical test builds a fixture,
// performs the reset handshake, stores a header and body words into the host buffer and signals;
// the peer takes them after a consume latency and queues its answer in the firmware buffer. Host,
// peer and clock share virtual time, so nothing scheduled happens until a test advances the clock
// or a host helper waits. Buffer fill is counted in 4-byte words, header included, while header
// lengths count body bytes.
TEST(PeerHandshake, ResetEmptiesBothBuffersAndRaisesReadyAfterTheLatency) {
  sim::PeerConfig config;
  config.ready_latency = 300 * kMicrosecond;
  PeerFixture f(config);
  Host& host = f.host;
  EXPECT_EQ(host.HostCtl(), 0x80000000u);  // depth 128, nothing set
  EXPECT_EQ(host.OrvoCtl(), 0x80000008u);  // depth 128, ORVO_RDY

  // Leave words in both directions, then ask for a reset.
  host.Store(kHostWrite, Header(0x7E, 0, 4, true));
  host.Store(kHostWrite, 0x11223344);
  f.peer.QueueRawWords({1, 2, 3});
  // Header plus one body word makes 2. No signal was given, so the peer leaves them in place for
  // the reset to discard.
  ASSERT_EQ(Filled(host.HostCtl()), 2);
  ASSERT_EQ(Filled(host.OrvoCtl()), 3);

  // The first argument names bits to set and the optional second one bits to clear; the remaining
  // host bits keep their value.
  host.UpdateHostCtl(kReset | kSignal);
  const Nanoseconds asked = f.clock.Now();
  EXPECT_EQ(host.OrvoCtl(), 0x80000000u) << "ORVO_RDY clear and pointers zero at once";
  EXPECT_EQ(host.HostCtl(), 0x80000000u | kReset) << "pointers zero, the signal bit reads back 0";

  // The ready bit comes from a clock event, so the wait has to advance virtual time. It looks once
  // per poll step, which is why the upper bound below allows two steps beyond the latency.
  ASSERT_TRUE(host.WaitFor([&] { return host.OrvoReady(); }, kSecond));
  EXPECT_GE(f.clock.Now() - asked, config.ready_latency);
  EXPECT_LT(f.clock.Now() - asked, config.ready_latency + 2 * kPoll);

  // The host completes the handshake by dropping its reset request and raising its own ready bit
  // in one signalled write.
  host.UpdateHostCtl(kSignal | kReady, kReset);
  EXPECT_EQ(host.HostCtl(), 0x80000000u | kReady);
  EXPECT_EQ(f.peer.host_resets(), 1u);
  EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());
  // The words from before the reset never reach a client.
  f.clock.Advance(10 * kMillisecond);
  EXPECT_THAT(f.peer.received(), IsEmpty());
}

TEST(PeerHandshake, RepeatedRequestDoesNotRestartASlowReset) {
  // A host whose 2 s wait ran out signals again with the request still set;
  // the firmware keeps resetting and comes back 3 s after the first request.
  sim::PeerConfig config;
  // Longer than one 2 s wait but shorter than two, so the first wait must fail and the second must
  // succeed.
  config.ready_latency = 3 * kSecond;
  PeerFixture f(config);
  Host& host = f.host;
  host.UpdateHostCtl(kReset | kSignal);
  const Nanoseconds asked = f.clock.Now();
  ASSERT_FALSE(host.WaitFor([&] { return host.OrvoReady(); }, 2 * kSecond));
  // Sent about 2 s into the reset. If it restarted the 3 s latency, ready would come near 5 s and
  // the second wait would run out near 4 s.
  host.UpdateHostCtl(kReset | kSignal);
  ASSERT_TRUE(host.WaitFor([&] { return host.OrvoReady(); }, 2 * kSecond));
  EXPECT_LT(f.clock.Now() - asked, 3 * kSecond + kMillisecond);
  EXPECT_EQ(f.peer.host_resets(), 1u);

  // Once it is back, a new request is a new reset.
  host.UpdateHostCtl(kReset | kSignal);
  EXPECT_FALSE(host.OrvoReady());
  EXPECT_EQ(f.peer.host_resets(), 2u);
}

TEST(PeerRegisters, ControlFieldsReadByByteAndD0i3IsStorage) {
  PeerFixture f;
  // Raw values bypass the handshake and put a different byte in each lane, so a swapped or shifted
  // lane shows up.
  f.peer.SetHostControlRaw(0x80050308);
  f.peer.SetOrvoControlRaw(0x40FE0218);
  struct Lane {
    uint32_t offset;
    unsigned width;
    uint32_t want;
  };
  // Lanes are little-endian: 0x80050308 at offset 4 reads 0x08, 0x03, 0x05, 0x80 byte by byte, and
  // the two bytes from offset 6 read 0x8005.
  constexpr Lane kLanes[] = {
      {0x4, 1, 0x08}, {0x5, 1, 0x03}, {0x6, 1, 0x05}, {0x7, 1, 0x80}, {0x6, 2, 0x8005},     {0x4, 4, 0x80050308},
      {0xC, 1, 0x18}, {0xD, 1, 0x02}, {0xE, 1, 0xFE}, {0xF, 1, 0x40}, {0xC, 4, 0x40FE0218},
  };
  for (const Lane& lane : kLanes) {
    EXPECT_EQ(f.host.Load(lane.offset, lane.width), lane.want) << "offset " << lane.offset << " width " << lane.width;
  }
  f.host.Store(kD0i3, f.host.Load(kD0i3) | 0x4);
  // A byte store must merge into the register: 0xAB lands in bits 15:8 and the 0x4 stored before
  // stays, giving 0xAB04.
  f.host.Store(kD0i3 + 1, 0xAB, 1);
  EXPECT_EQ(f.host.Load(kD0i3), 0xAB04u);
  EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());
}

// Bit 1 of HostControl is the firmware's interrupt to the host: set when it
// writes into the firmware buffer, cleared only where the host writes 1.
TEST(PeerRegisters, InterruptStatusClearsOnWriteOne) {
  PeerFixture f;
  ASSERT_TRUE(f.host.Handshake());
  EXPECT_EQ(f.host.HostCtl() & 0x2, 0u);
  // An unrequested reply is written into the firmware buffer immediately, which raises the
  // interrupt bit without advancing the clock.
  f.peer.QueueReply(0x7E, 0x05, Iota(4));
  EXPECT_EQ(f.host.HostCtl() & 0x2, 0x2u);
  // Writes the register back with bit 1 as 0. A plain storage bit would be cleared by this; a
  // write-one-to-clear bit is not.
  f.host.UpdateHostCtl(0, 0x2);
  EXPECT_EQ(f.host.HostCtl() & 0x2, 0x2u) << "a 0 leaves it set";
  f.host.UpdateHostCtl(0x2);
  EXPECT_EQ(f.host.HostCtl() & 0x2, 0u);
  EXPECT_EQ(f.host.HostCtl() & kReady, kReady) << "the other host bits are kept";
}

// In D0i3 the function sleeps: the firmware drops ORVO_RDY, takes no
// packet, answers no reset request, and the buffers are not the host's to
// use; out of D0i3 it starts the interface again.
TEST(PeerRegisters, D0i3IdlesTheInterfaceUntilCleared) {
  PeerFixture f;
  ASSERT_TRUE(f.host.Handshake());
  ASSERT_TRUE(f.host.SendPacket(Header(0x20, 0x05, 1, true), kInterfaceRequest));
  // The consume latency has not yet passed, so the request is still in the host buffer when the
  // function goes to sleep.
  f.host.Store(kD0i3, 0x4);  // before the firmware took the request
  f.clock.Advance(10 * kMillisecond);
  EXPECT_FALSE(f.host.OrvoReady());
  EXPECT_TRUE(f.peer.received().empty());
  EXPECT_FALSE(f.host.Handshake(10 * kMillisecond)) << "no reset brings a sleeping firmware back";
  f.host.Store(kHostWrite, Header(0x20, 0x05, 0, true));
  f.host.Load(kOrvoRead);
  // Exactly two errors, in access order: the failed handshake above adds none, since it is the
  // buffer windows that are off limits in D0i3.
  EXPECT_THAT(f.peer.protocol_errors(), ElementsAre(HasSubstr("HostWriteWindow while the function is in D0i3"),
                                                    HasSubstr("OrvoReadWindow while the function is in D0i3")));

  f.host.Store(kD0i3, 0x0);
  EXPECT_FALSE(f.host.OrvoReady()) << "ready only after the ready latency";
  // The handshake waits out the ready latency and empties the buffers, so the request left from
  // before the sleep cannot be mistaken for the new one.
  ASSERT_TRUE(f.host.Handshake());
  ASSERT_TRUE(f.host.SendPacket(Header(0x20, 0x05, 1, true), kInterfaceRequest));
  EXPECT_TRUE(f.host.ReadMessage().has_value());
}

// One request and its exact answer. The reply header is a literal word rather than a Header()
// call, so an error in that helper cannot hide in both sides of the comparison.
struct ClientCase {
  const char* name;
  uint32_t header;
  std::vector<uint8_t> body;
  uint32_t reply_header;
  std::vector<uint8_t> reply;
};

TEST(PeerClients, EachClientAnswersASinglePacketRequest) {
  sim::PeerConfig config;
  config.interface_major = 1;
  config.interface_minor = 3;
  config.interface_info = 0x1234;
  // The version parts differ from one another, so exchanged fields would change the reply bytes.
  config.firmware_version = {4, 1, 0x2A, 3};
  // A 4-byte command header, then each version part as a 16-bit little-endian value: 4, 1, 0x2A,
  // 3.
  std::vector<uint8_t> firmware_reply = {0xFF, 0x02, 0x00, 0x00, 4, 0, 1, 0, 0x2A, 0, 3, 0};
  firmware_reply.insert(firmware_reply.end(), config.firmware_extra.begin(), config.firmware_extra.end());
  // Reply headers hold the client address in bits 7:0, the host address in 15:8, the body length
  // from bit 16 and the last-packet flag in bit 31. 0x80070320 is thus a final packet of 7 bytes
  // from client 0x20 to host 0x03; 0x801C0307 announces 28 bytes, the 12 above plus the configured
  // extra bytes.
  const ClientCase kCases[] = {
      {"interface version", Header(0x20, 0x03, 1, true), kInterfaceRequest, 0x80070320, {0x01, 1, 3, 0x34, 0x12, 0, 0}},
      {"firmware version", Header(0x07, 0x03, 4, true), kFirmwareRequest, 0x801C0307, firmware_reply},
      {"echo", Header(0x7E, 0x05, 5, true), {1, 2, 3, 4, 5}, 0x8005057E, {1, 2, 3, 4, 5}},
      {"echo of nothing", Header(0x7E, 0x05, 0, true), {}, 0x8000057E, {}},
  };
  for (const ClientCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case keeps the received list at one entry.
    PeerFixture f(config);
    ASSERT_TRUE(f.host.Handshake());
    ASSERT_TRUE(f.host.SendPacket(c.header, c.body));
    std::optional<Packet> reply = f.host.ReadPacket();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header, c.reply_header);
    EXPECT_THAT(reply->body, ElementsAreArray(c.reply));
    ASSERT_EQ(f.peer.received().size(), 1u);
    EXPECT_THAT(f.peer.received()[0].body, ElementsAreArray(c.body));
    EXPECT_THAT(f.peer.received()[0].headers, ElementsAre(c.header));
    EXPECT_EQ(Filled(f.host.OrvoCtl()), 0) << "nothing behind the reply";
    EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());
  }
}

TEST(PeerClients, ReplyComesAfterConsumeAndReplyLatencies) {
  sim::PeerConfig config;
  config.consume_latency = 50 * kMicrosecond;
  config.reply_latency = 400 * kMicrosecond;
  PeerFixture f(config);
  ASSERT_TRUE(f.host.Handshake());
  ASSERT_TRUE(f.host.SendPacket(Header(0x20, 0, 1, true), kInterfaceRequest));
  const Nanoseconds signalled = f.clock.Now();
  // The latencies add up: the request is taken 50 us after the signal and the reply appears 400 us
  // after that. The checks at 40 us and 60 us bracket the first step.
  f.clock.Advance(40 * kMicrosecond);
  EXPECT_EQ(Filled(f.host.HostCtl()), 2) << "not taken before the consume latency";
  f.clock.Advance(20 * kMicrosecond);
  EXPECT_EQ(Filled(f.host.HostCtl()), 0);
  ASSERT_TRUE(f.host.WaitFor([&] { return Filled(f.host.OrvoCtl()) > 0; }, kSecond));
  EXPECT_GE(f.clock.Now() - signalled, 450 * kMicrosecond);
  EXPECT_LT(f.clock.Now() - signalled, 450 * kMicrosecond + 2 * kPoll);
}

TEST(PeerClients, FlowControlMessagesAreCountedAndNeverAnswered) {
  PeerFixture f;
  ASSERT_TRUE(f.host.Handshake());
  for (uint8_t host_address : {0x05, 0x06}) {
    // Both addresses in the header are 0, which marks a flow-control message; the 8-byte body
    // carries 0x08, the client address and the host address.
    ASSERT_TRUE(f.host.SendPacket(0x80080000, {0x08, 0x20, host_address, 0, 0, 0, 0, 0}));
  }
  // Time for a wrong answer to show up before the buffer is checked.
  f.clock.Advance(100 * kMillisecond);
  ASSERT_EQ(f.peer.flow_control_count(), 2u);
  EXPECT_EQ(f.peer.flow_control_messages()[0].client_address, 0x20);
  EXPECT_EQ(f.peer.flow_control_messages()[0].host_address, 0x05);
  EXPECT_EQ(f.peer.flow_control_messages()[1].host_address, 0x06);
  EXPECT_EQ(Filled(f.host.OrvoCtl()), 0);
  EXPECT_THAT(f.peer.replies(), IsEmpty());
  EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());
}

// Depths are in words, length in bytes; reply_lengths lists the body bytes expected in each
// firmware packet.
struct EchoCase {
  uint8_t host_depth;
  uint8_t orvo_depth;
  size_t length;
  std::vector<uint32_t> reply_lengths;
};

TEST(PeerEcho, LongMessagesCrossBothBuffersInPacketsThatFit) {
  // A packet carries at most 4 * depth - 4 body bytes, one word going to the header, and never
  // more than 508. At firmware depth 5 that is 16 bytes, so 100 bytes come back as six packets of
  // 16 and one of 4.
  const EchoCase kCases[] = {
      {128, 128, 1200, {508, 508, 184}},
      {128, 128, 508, {508}},
      {128, 128, 509, {508, 1}},
      {8, 5, 100, {16, 16, 16, 16, 16, 16, 4}},
      {3, 2, 9, {4, 4, 1}},
      {200, 255, 1200, {508, 508, 184}},  // bodies stay at 508 above depth 128
      {255, 130, 600, {508, 92}},
  };
  for (const EchoCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "depths " << +c.host_depth << "/" << +c.orvo_depth << ", " << c.length
                                    << " bytes");
    sim::PeerConfig config;
    config.host_depth = c.host_depth;
    config.orvo_depth = c.orvo_depth;
    PeerFixture f(config);
    ASSERT_TRUE(f.host.Handshake());
    const std::vector<uint8_t> body = Iota(c.length, 3);
    ASSERT_TRUE(f.host.SendMessage(0x7E, 0x04, body));
    std::optional<Message> reply = f.host.ReadMessage();
    ASSERT_TRUE(reply);
    EXPECT_THAT(reply->body, ElementsAreArray(body));
    ASSERT_EQ(reply->headers.size(), c.reply_lengths.size());
    for (size_t i = 0; i < reply->headers.size(); ++i) {
      const bool last = i + 1 == reply->headers.size();
      EXPECT_EQ(reply->headers[i], Header(0x7E, 0x04, c.reply_lengths[i], last)) << "packet " << i;
    }
    // The fill level seen while reading must stay within the configured depth, even when the reply
    // takes many packets.
    EXPECT_LE(f.host.max_orvo_filled(), c.orvo_depth);
    ASSERT_EQ(f.peer.received().size(), 1u);
    // The same limit for the host's direction. The formula needs a depth of at least 1: at 0 the
    // int result -4 would convert to a huge size_t and the limit would come out as 508.
    const size_t host_most = std::min<size_t>(4 * c.host_depth - 4, 508);
    // Division rounded up: 9 bytes at host depth 3 travel 8 to a packet, and (9 + 7) / 8 gives 2
    // packets.
    EXPECT_EQ(f.peer.received()[0].headers.size(), (c.length + host_most - 1) / host_most);
    EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());
  }
}

TEST(PeerEcho, MessagesOfDifferentAddressPairsAssembleApart) {
  sim::PeerConfig config;
  config.host_depth = 4;  // bodies of at most 12 bytes per packet
  PeerFixture f(config);
  ASSERT_TRUE(f.host.Handshake());
  // Interleave the packets of two messages from different host clients.
  ASSERT_TRUE(f.host.SendPacket(Header(0x7E, 0x01, 12, false), Iota(12, 0)));
  // Each 12-byte packet fills all 4 words, so this one needs the peer to have taken the previous
  // one. The peer must keep the first message open under its own address pair meanwhile.
  ASSERT_TRUE(f.host.SendPacket(Header(0x7E, 0x02, 12, false), Iota(12, 100)));
  ASSERT_TRUE(f.host.SendPacket(Header(0x7E, 0x01, 2, true), {0xA1, 0xA2}));
  ASSERT_TRUE(f.host.SendPacket(Header(0x7E, 0x02, 1, true), {0xB1}));
  f.clock.Advance(kMillisecond);
  // Messages are listed in order of completion: host address 0x01 finishes first, with 12 + 2
  // bytes, then 0x02 with 12 + 1.
  ASSERT_EQ(f.peer.received().size(), 2u);
  std::vector<uint8_t> first = Iota(12, 0);
  first.insert(first.end(), {0xA1, 0xA2});
  EXPECT_EQ(f.peer.received()[0].host_address, 0x01);
  EXPECT_THAT(f.peer.received()[0].body, ElementsAreArray(first));
  EXPECT_EQ(f.peer.received()[1].host_address, 0x02);
  EXPECT_EQ(f.peer.received()[1].body.size(), 13u);
  EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());
}

TEST(PeerBuffers, OnlyWordsWrittenBeforeTheSignalAreTaken) {
  // The host may already be storing its next packet when the firmware gets
  // round to the last signal; half a packet must not look like an error.
  sim::PeerConfig config;
  config.consume_latency = 50 * kMicrosecond;
  PeerFixture f(config);
  ASSERT_TRUE(f.host.Handshake());
  ASSERT_TRUE(f.host.SendPacket(Header(0x7E, 0, 8, false), Iota(8)));
  f.host.Store(kHostWrite, Header(0x7E, 0, 8, true));
  f.host.Store(kHostWrite, 0x01020304);
  // Runs past the 50 us consume latency of the first signal. The peer takes the 3 words it covered
  // and leaves the header and the single body word that followed.
  f.clock.Advance(100 * kMicrosecond);
  EXPECT_EQ(Filled(f.host.HostCtl()), 2) << "the unsignalled words wait";
  // The missing second word and a new signal complete the packet; both 8-byte parts then form one
  // 16-byte message.
  f.host.Store(kHostWrite, 0x05060708);
  f.host.UpdateHostCtl(kSignal);
  f.clock.Advance(100 * kMicrosecond);
  ASSERT_EQ(f.peer.received().size(), 1u);
  EXPECT_EQ(f.peer.received()[0].body.size(), 16u);
  EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());
}

// The firmware learns that the host took a packet only from its signal: a
// reply packet waiting for room follows the signal, not the loads, and a
// host that moves on to the next packet without signalling is told off.
TEST(PeerBuffers, TakenPacketsCountFromTheHostsSignal) {
  sim::PeerConfig config;
  config.orvo_depth = 16;  // a 60-byte packet fills the buffer with its header
  PeerFixture f(config);
  ASSERT_TRUE(f.host.Handshake());
  f.peer.QueueReply(0x7E, 0x05, Iota(100));  // packets of 60 and 40 bytes
  ASSERT_EQ(Filled(f.host.OrvoCtl()), 16);
  // Empties the buffer without telling the firmware.
  for (int i = 0; i < 16; ++i) f.host.Load(kOrvoRead);
  f.clock.Advance(kMillisecond);
  EXPECT_EQ(Filled(f.host.OrvoCtl()), 0) << "room freed by loads alone is not refilled";
  f.host.UpdateHostCtl(kSignal);
  f.clock.Advance(f.peer.config().refill_latency);
  // One header word and 40 body bytes, 10 words, make 11.
  EXPECT_EQ(Filled(f.host.OrvoCtl()), 11) << "the second packet follows the signal";
  EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());

  // Two messages that fit at once: taking the second without signalling the
  // first is a protocol error.
  for (int i = 0; i < 11; ++i) f.host.Load(kOrvoRead);
  // Acknowledges this packet, so the two messages below start with nothing outstanding.
  f.host.UpdateHostCtl(kSignal);
  f.peer.QueueReply(0x7E, 0x05, Iota(8));
  f.peer.QueueReply(0x7E, 0x05, Iota(8));
  // Each message takes a header and two body words, so both are in the buffer together.
  ASSERT_EQ(Filled(f.host.OrvoCtl()), 6);
  // The first three loads finish one message; the fourth starts the next with no signal in between
  // and causes the error. The two loads after it must not report it again.
  for (int i = 0; i < 6; ++i) f.host.Load(kOrvoRead);
  EXPECT_THAT(f.peer.protocol_errors(),
              ElementsAre(HasSubstr("before the host signalled that it had taken the previous packet")));
}

// A reply longer than the firmware buffer crosses it only as fast as the
// host signals what it took: a host that forgets the signal never sees the
// rest, however long it waits.
TEST(PeerBuffers, AHostThatForgetsToSignalGetsNoMoreOfTheReply) {
  for (const bool signals : {true, false}) {
    SCOPED_TRACE(signals ? "signalling host" : "host that forgets to signal");
    sim::PeerConfig config;
    config.orvo_depth = 16;  // the 100-byte echo comes in packets of 60 and 40 bytes
    PeerFixture f(config);
    ASSERT_TRUE(f.host.Handshake());
    ASSERT_TRUE(f.host.SendMessage(0x7E, 0x04, Iota(100)));
    const std::optional<Message> reply = f.host.ReadMessage(kSecond, signals);
    if (signals) {
      ASSERT_TRUE(reply);
      EXPECT_THAT(reply->body, ElementsAreArray(Iota(100)));
    } else {
      EXPECT_FALSE(reply) << "the second packet came without the signal";
      EXPECT_EQ(Filled(f.host.OrvoCtl()), 0);
    }
    EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());
  }
}

TEST(PeerBuffers, DepthsZeroAndOne) {
  {
    SCOPED_TRACE("host depth 0 holds nothing");
    sim::PeerConfig config;
    config.host_depth = 0;
    PeerFixture f(config);
    ASSERT_TRUE(f.host.Handshake());
    // With no room at all, even a lone header is refused.
    f.host.Store(kHostWrite, Header(0x7E, 0, 0, true));
    f.host.UpdateHostCtl(kSignal);
    f.clock.Advance(kMillisecond);
    EXPECT_EQ(f.host.HostCtl() & 0x00FFFF00, 0u) << "pointers unmoved";
    EXPECT_THAT(f.peer.received(), IsEmpty());
    // One error for the store; the signal after it, with nothing in the buffer, adds none.
    ASSERT_EQ(f.peer.protocol_errors().size(), 1u);
    EXPECT_THAT(f.peer.protocol_errors()[0], HasSubstr("full host buffer"));
  }
  {
    SCOPED_TRACE("depth 1 both ways carries headers only");
    sim::PeerConfig config;
    config.host_depth = 1;
    config.orvo_depth = 1;
    PeerFixture f(config);
    ASSERT_TRUE(f.host.Handshake());
    // At depth 1 the body limit is 4 * 1 - 4 = 0 bytes, so a bare header is the largest packet.
    ASSERT_TRUE(f.host.SendPacket(Header(0x7E, 0, 0, true), {}));
    std::optional<Packet> reply = f.host.ReadPacket();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header, Header(0x7E, 0, 0, true));
    // A reply with a body cannot travel through one word: it never appears.
    f.peer.QueueReply(0x7E, 0, {1});
    EXPECT_FALSE(f.host.ReadPacket(100 * kMillisecond));
    EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());
  }
  {
    SCOPED_TRACE("firmware depth 0 sends nothing, not even an empty reply");
    sim::PeerConfig config;
    config.orvo_depth = 0;
    PeerFixture f(config);
    ASSERT_TRUE(f.host.Handshake());
    ASSERT_TRUE(f.host.SendPacket(Header(0x7E, 0, 0, true), {}));
    ASSERT_TRUE(f.host.SendPacket(Header(0x20, 0, 1, true), kInterfaceRequest));
    f.clock.Advance(100 * kMillisecond);
    // Depth byte 0, pointers 0 and the ready bit still set: the handshake works without a usable
    // buffer.
    EXPECT_EQ(f.host.OrvoCtl(), 0x00000008u);
    // Requests are still taken and recorded when their replies have nowhere to go.
    EXPECT_EQ(f.peer.received().size(), 2u);
    EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());
  }
}

// One breach of the rules: the depth it needs, the host actions, and a part of the error text
// expected.
struct MisuseCase {
  const char* name;
  uint8_t host_depth;
  std::function<void(Host&)> act;
  const char* error;
};

TEST(PeerChecks, RecordsWhatTheHostDoesAgainstTheRules) {
  const MisuseCase kCases[] = {
      {"store into a full buffer", 2,
       [](Host& h) {
         // Two words fill the buffer, so the third store is the faulty one.
         for (uint32_t w : {1u, 2u, 3u}) h.Store(kHostWrite, w);
       },
       "full host buffer"},
      {"header longer than the words written", 128,
       [](Host& h) {
         h.Store(kHostWrite, Header(0x7E, 0, 8, true));
         h.Store(kHostWrite, 0);
         h.UpdateHostCtl(kSignal);
       },
       "announces 8 body bytes (2 words) but 1 words"},
      {"packet larger than the buffer", 4,
       [](Host& h) {
         // 20 body bytes need 5 words plus the header, 6 in all. Such a packet could never fit in
         // 4 words, so it has to be reported rather than waited for.
         for (uint32_t w : {Header(0x7E, 0, 20, true), 1u, 2u, 3u}) h.Store(kHostWrite, w);
         h.UpdateHostCtl(kSignal);
       },
       "more than the host buffer depth 4"},
      {"unknown client", 128, [](Host& h) { h.SendPacket(Header(0x55, 0, 0, true), {}); }, "unknown client 0x55"},
      {"reserved header bits", 128, [](Host& h) { h.SendPacket(Header(0x7E, 0, 0, true) | (1u << 25), {}); },
       "reserved bits"},
      {"malformed flow control", 128,
       [](Host& h) {
         // The body has 4 bytes, where the accepted flow-control messages in the test above have
         // 8.
         h.SendPacket(Header(0x00, 0, 4, true), {0x08, 0, 0, 0});
       },
       "malformed flow-control"},
      {"unknown interface command", 128, [](Host& h) { h.SendPacket(Header(0x20, 0, 1, true), {0x02}); },
       "interface-version client"},
      {"firmware request of the wrong command", 128,
       [](Host& h) {
         // The second byte is 0x03, while the request that gets an answer is echoed with 0x02.
         h.SendPacket(Header(0x07, 0, 4, true), {0xFF, 0x03, 0, 0});
       },
       "firmware-version client"},
      {"load from an empty firmware buffer", 128,
       [](Host& h) { EXPECT_EQ(h.Load(kOrvoRead), sim::FirmwarePeer::kEmptyReadValue); }, "empty"},
      {"store to OrvoControl", 128,
       [](Host& h) {
         h.Store(kOrvoCtl, 0);
         // The store is recorded as an error and must also leave the register unchanged.
         EXPECT_EQ(h.OrvoCtl(), 0x80000008u);
       },
       "read-only"},
      {"byte store to HostWriteWindow", 128, [](Host& h) { h.Store(kHostWrite, 0x12, 1); }, "whole words"},
      {"packet signalled without H_RDY", 128,
       [](Host& h) {
         // The handshake has set the host's ready bit, so it is taken away again before sending.
         h.UpdateHostCtl(0, kReady);
         h.SendPacket(Header(0x7E, 0, 0, true), {});
       },
       "H_RDY is clear"},
  };
  for (const MisuseCase& c : kCases) {
    SCOPED_TRACE(c.name);
    sim::PeerConfig config;
    config.host_depth = c.host_depth;
    PeerFixture f(config);
    ASSERT_TRUE(f.host.Handshake());
    c.act(f.host);
    // Packet checks run when the peer takes the words, after the consume latency, so time must
    // pass before the errors are read.
    f.clock.Advance(kMillisecond);
    // Looks for the expected text among the recorded errors, without requiring it to be the sole
    // one.
    EXPECT_THAT(f.peer.protocol_errors(), testing::Contains(HasSubstr(c.error)));
  }
}

TEST(PeerLifecycle, PowerOnResetDropsPendingWorkAndRestoresTheConfiguredState) {
  sim::PeerConfig config;
  config.host_depth = 16;
  config.orvo_depth = 32;
  // Long enough that the reply is still pending when the reset comes 1 ms after the request.
  config.reply_latency = 5 * kMillisecond;
  PeerFixture f(config);
  ASSERT_TRUE(f.host.Handshake());
  ASSERT_TRUE(f.host.SendPacket(Header(0x20, 0, 1, true), kInterfaceRequest));
  f.clock.Advance(kMillisecond);  // request taken, reply still pending
  ASSERT_EQ(f.peer.received().size(), 1u);
  // Leaves a non-zero value behind, so the zero read after the reset proves the register was
  // restored.
  f.host.Store(kD0i3, 0x4);

  f.peer.PowerOnReset();
  // Depth 16 in the top byte and all else 0: the host's ready bit from the handshake is gone too.
  EXPECT_EQ(f.host.HostCtl(), 0x10000000u);
  // Depth 32 with the ready bit set at once; unlike a host reset, power-on does not wait for the
  // ready latency.
  EXPECT_EQ(f.host.OrvoCtl(), 0x20000008u);
  EXPECT_EQ(f.host.Load(kD0i3), 0u);
  // Well past the 5 ms at which the dropped reply would have been due.
  f.clock.Advance(20 * kMillisecond);
  EXPECT_EQ(Filled(f.host.OrvoCtl()), 0) << "the reply died with the reset";
  EXPECT_EQ(f.peer.received().size(), 1u) << "observations are kept";
}

TEST(PeerLifecycle, EventsLeftOnTheClockOutliveThePeer) {
  sim::Clock clock;
  // Held by pointer so that the peer can be destroyed while the clock lives on.
  auto peer = std::make_unique<sim::FirmwarePeer>(clock);
  Host host(clock, *peer);
  ASSERT_TRUE(host.Handshake());
  ASSERT_TRUE(host.SendPacket(Header(0x20, 0, 1, true), kInterfaceRequest));
  // UINT64_MAX would mean an empty schedule, and the rest of the test would then prove nothing.
  ASSERT_LT(clock.NextEventTime(), UINT64_MAX);
  // The host was built on this peer and must not be used from here on.
  peer.reset();
  clock.Advance(kSecond);  // the consume and reply events find the peer gone
}

}  // namespace
}  // namespace peer_test
