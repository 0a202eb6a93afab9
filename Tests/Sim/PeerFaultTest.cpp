// SPDX-License-Identifier: BSD-2-Clause-Patent
// Each fault knob of the firmware peer, producing what a host would see on
// the wire: ready and reset bits that misbehave, inconsistent pointers, and
// replies that are missing, short, long, slow or cut in the middle.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PeerHost.h"

namespace peer_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks what a polling host reads from a simulated firmware peer once named faults have altered
// its configuration. WithFaults turns fault names into a config, and a PeerFixture built from it
// joins clock, peer and host. Register cases inspect that fixture directly, before any handshake.
// Reply cases go through Exchange, which handshakes, sends one request and records loads and ready
// changes in a Capture for the case's check. Waits and gaps are measured on the fixture's virtual
// clock, which register accesses and Advance calls move forward.
sim::PeerConfig WithFaults(const std::vector<std::string_view>& faults) {
  sim::PeerConfig config;
  for (std::string_view fault : faults) EXPECT_TRUE(sim::ApplyFault(config, fault)) << fault;
  return config;
}

TEST(PeerFaultPresets, EveryNameSetsSomeKnobAndUnknownNamesAreRefused) {
  std::set<std::string_view> names;
  for (const sim::PeerFaultInfo& fault : sim::PeerFaults()) {
    SCOPED_TRACE(std::string(fault.name));
    // The second member of the insert result is false when the name is already in the set, which
    // catches a duplicate list entry.
    EXPECT_TRUE(names.insert(fault.name).second) << "listed twice";
    EXPECT_FALSE(fault.description.empty());
    // A fresh config for each name, so a difference from the default can only come from this one
    // fault.
    sim::PeerConfig config;
    EXPECT_TRUE(sim::ApplyFault(config, fault.name));
    EXPECT_NE(config, sim::PeerConfig{});
  }
  // Names that scenario files rely on.
  for (std::string_view name :
       {"never_ready", "no_reply", "slow_words", "overflowed_pointers", "reset_raised", "drop_ready_mid_packet"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  sim::PeerConfig config;
  EXPECT_FALSE(sim::ApplyFault(config, "no_such_fault"));
  // A refused name must leave the config exactly as it was, not half changed.
  EXPECT_EQ(config, sim::PeerConfig{});
}

struct StateCase {
  const char* fault;
  std::function<void(PeerFixture&)> check;
};

TEST(PeerFaults, ReadyResetAndPointerFaultsShowInTheControlRegisters) {
  const StateCase kCases[] = {
      {"never_ready",
       [](PeerFixture& f) {
         EXPECT_FALSE(f.host.OrvoReady());
         EXPECT_FALSE(f.host.Handshake());
         // Handshake has already waited its default 2 s; ten more seconds tell a bit that stays
         // clear from one that is merely late.
         f.clock.Advance(10 * kSecond);
         EXPECT_FALSE(f.host.OrvoReady());
       }},
      {"not_ready_at_power_on",
       [](PeerFixture& f) {
         EXPECT_FALSE(f.host.OrvoReady());
         // WaitFor samples in steps of kPoll, so the limit is one step longer than the latency in
         // case ready appears between two samples.
         EXPECT_TRUE(f.host.WaitFor([&] { return f.host.OrvoReady(); }, f.peer.config().ready_latency + kPoll));
       }},
      {"late_ready",
       [](PeerFixture& f) {
         EXPECT_FALSE(f.host.Handshake(2 * kSecond)) << "a 2 s wait misses it";
         // This wait starts where the failed 2 s handshake ended, so ready has to arrive between
         // about 2 s and 3.5 s after the reset request.
         EXPECT_TRUE(f.host.WaitFor([&] { return f.host.OrvoReady(); }, 1500 * kMillisecond));
       }},
      {"ready_needs_reset",
       [](PeerFixture& f) {
         // Idle time alone must not raise ready; the reset request that Handshake writes is what
         // does.
         f.clock.Advance(5 * kSecond);
         EXPECT_FALSE(f.host.OrvoReady());
         EXPECT_TRUE(f.host.Handshake());
       }},
      {"reset_unanswered",
       [](PeerFixture& f) {
         EXPECT_TRUE(f.host.OrvoReady());
         EXPECT_FALSE(f.host.Handshake());
         f.clock.Advance(10 * kSecond);
         EXPECT_FALSE(f.host.OrvoReady());
         // Handshake clears the request only after it has seen ORVO_RDY. Here it gave up while
         // waiting, so its first write still stands.
         EXPECT_TRUE(f.host.HostCtl() & kReset) << "the request stays as the host left it";
       }},
      {"host_ready_stuck",
       [](PeerFixture& f) {
         // The failure comes from the last step of Handshake: ORVO_RDY was seen, but the host
         // ready bit it wrote does not read back as set.
         EXPECT_FALSE(f.host.Handshake());
         EXPECT_TRUE(f.host.OrvoReady());
         EXPECT_EQ(f.host.HostCtl() & kReady, 0u);
       }},
      {"reset_raised",
       [](PeerFixture& f) {
         // Depth 0x80 with both pointers at 0, and 0x18 is kReady | kReset. After the handshake
         // only kReady, 0x08, remains in the low byte.
         EXPECT_EQ(f.host.OrvoCtl(), 0x80000018u);
         EXPECT_TRUE(f.host.Handshake());
         EXPECT_EQ(f.host.OrvoCtl(), 0x80000008u);
       }},
      {"overflowed_pointers",
       [](PeerFixture& f) {
         const uint32_t control = f.host.OrvoCtl();
         // Filled subtracts 8-bit pointers modulo 256, so inconsistent pointers can yield a count
         // above the depth, which real buffer contents never could.
         EXPECT_GT(Filled(control), Depth(control));
         EXPECT_TRUE(f.host.Handshake());
         EXPECT_EQ(f.host.OrvoCtl(), 0x80000008u);
       }},
      {"overflowed_host_pointers",
       [](PeerFixture& f) {
         const uint32_t control = f.host.HostCtl();
         EXPECT_GT(Filled(control), Depth(control));
         EXPECT_TRUE(f.host.Handshake());
         // The handshake must also bring the host buffer's pointers level, or SendPacket would
         // never find room.
         EXPECT_EQ(Filled(f.host.HostCtl()), 0);
       }},
  };
  for (const StateCase& c : kCases) {
    SCOPED_TRACE(c.fault);
    // Each case gets its own fixture, so the time spent and registers written by one case do not
    // reach the next.
    PeerFixture f(WithFaults({c.fault}));
    c.check(f);
  }
}

// What a host polling every millisecond saw after sending one request:
// each word it loaded, and ORVO_RDY whenever it changed.
struct Capture {
  // Clock time once the request has been stored and signalled; the polling window counts from
  // here.
  Nanoseconds sent_at = 0;
  std::vector<std::pair<Nanoseconds, uint32_t>> loads;
  // The first entry is the state at the first poll and later ones are changes, so a size of 1
  // means the bit never moved during the window.
  std::vector<std::pair<Nanoseconds, bool>> ready;
  std::vector<uint32_t> Words() const {
    std::vector<uint32_t> words;
    for (const auto& load : loads) words.push_back(load.second);
    return words;
  }
};

Capture Exchange(PeerFixture& f, uint8_t client, const std::vector<uint8_t>& request,
                 Nanoseconds window = 12 * kSecond) {
  Capture capture;
  // ASSERT_TRUE needs a void function, so a failure here is recorded and polling still runs; the
  // case's check then sees whatever was captured.
  EXPECT_TRUE(f.host.Handshake());
  EXPECT_TRUE(f.host.SendMessage(client, 0, request));
  capture.sent_at = f.clock.Now();
  // The window runs to its end even after a full reply, so surplus or late words are captured too
  // and make an exact word list fail.
  while (f.clock.Now() < capture.sent_at + window) {
    const uint32_t control = f.host.OrvoCtl();
    const bool ready = (control & kReady) != 0;
    if (capture.ready.empty() || capture.ready.back().second != ready) capture.ready.push_back({f.clock.Now(), ready});
    // The count comes from the same register load as the ready bit. Words that arrive during the
    // loop below are left for the next poll.
    const uint8_t filled = Filled(control);
    // Braced initialisers are evaluated left to right, so the time is taken before Load adds its
    // own 400 ns.
    for (uint8_t i = 0; i < filled; ++i) capture.loads.push_back({f.clock.Now(), f.host.Load(kOrvoRead)});
    // Signals only when words were taken, with the same two bits that Host::ReadPacket writes
    // after a packet.
    if (filled > 0) f.host.UpdateHostCtl(kSignal | (1u << 1));
    f.clock.Advance(kMillisecond);
  }
  return capture;
}

// The interface-version reply of a default peer: {01, 1, 2, 0, 0, 0, 0}.
constexpr uint32_t kInterfaceReply[] = {0x80070020, 0x00020101, 0x00000000};

// One request to a faulted peer and what the wire showed; a case names what
// differs from an interface-version request to a peer with the fault `name`.
struct ExchangeCase {
  const char* name;
  std::vector<std::string_view> faults = {};             // none: the fault `name`
  std::function<void(sim::PeerConfig&)> tune = nullptr;  // further settings
  uint8_t client = 0x20;
  std::vector<uint8_t> request = kInterfaceRequest;
  std::function<void(const Capture&, PeerFixture&)> check;
};

TEST(PeerFaults, ReplyFaultsShowOnTheWire) {
  const auto full_reply = ElementsAre(kInterfaceReply[0], kInterfaceReply[1], kInterfaceReply[2]);
  const ExchangeCase kCases[] = {
      {.name = "no_reply",
       .check =
           [](const Capture& c, PeerFixture& f) {
             EXPECT_THAT(c.loads, IsEmpty());
             EXPECT_EQ(f.peer.received().size(), 1u) << "the request was still taken";
           }},
      {.name = "no_consume",
       .check =
           [](const Capture& c, PeerFixture& f) {
             EXPECT_THAT(c.loads, IsEmpty());
             EXPECT_THAT(f.peer.received(), IsEmpty());
             EXPECT_EQ(Filled(f.host.HostCtl()), 2);
           }},
      {.name = "empty_reply",
       .check = [](const Capture& c, PeerFixture&) { EXPECT_THAT(c.Words(), ElementsAre(0x80000020u)); }},
      {.name = "leading_empty_packet",
       .check =
           [](const Capture& c, PeerFixture&) {
             EXPECT_THAT(c.Words(), ElementsAre(0x00000020u, kInterfaceReply[0], kInterfaceReply[1], 0u));
           }},
      {.name = "no_complete_bit",
       .check = [](const Capture& c,
                   PeerFixture&) { EXPECT_THAT(c.Words(), ElementsAre(0x00070020u, kInterfaceReply[1], 0u)); }},
      {.name = "reply_header_only",
       .check = [](const Capture& c, PeerFixture&) { EXPECT_THAT(c.Words(), ElementsAre(0x80070020u)); }},
      {.name = "reply_length_long",
       .check = [](const Capture& c,
                   PeerFixture&) { EXPECT_THAT(c.Words(), ElementsAre(0x800B0020u, kInterfaceReply[1], 0u)); }},
      {.name = "reply_length_short",
       .check = [](const Capture& c,
                   PeerFixture&) { EXPECT_THAT(c.Words(), ElementsAre(0x80030020u, kInterfaceReply[1], 0u)); }},
      {.name = "reply_length_impossible",
       .check = [](const Capture& c,
                   PeerFixture&) { EXPECT_THAT(c.Words(), ElementsAre(0x81FF0020u, kInterfaceReply[1], 0u)); }},
      {.name = "oversized_reply",
       .check =
           [](const Capture& c, PeerFixture&) {
             const std::vector<uint32_t> words = c.Words();
             ASSERT_EQ(words.size(), 11u);
             EXPECT_EQ(words[0], 0x80270020u);  // 7 + 32 bytes
             EXPECT_EQ(words[2], 0xA5000000u);  // body bytes 4..7: the true reply ends at byte 6
             EXPECT_EQ(words[3], 0xA5A5A5A5u);
             EXPECT_EQ(words[10], 0x00A5A5A5u);
           }},
      {.name = "slow_words",
       .check =
           [full_reply](const Capture& c, PeerFixture&) {
             EXPECT_THAT(c.Words(), full_reply);
             ASSERT_EQ(c.loads.size(), 3u);
             for (size_t i = 1; i < 3; ++i) {
               const Nanoseconds gap = c.loads[i].first - c.loads[i - 1].first;
               EXPECT_GE(gap, kSecond - kMillisecond);
               EXPECT_LE(gap, kSecond + kMillisecond);
             }
           }},
      {.name = "slow_packets",
       .client = 0x7E,
       .request = Iota(1200),
       .check =
           [](const Capture& c, PeerFixture&) {
             ASSERT_EQ(c.loads.size(), 3u + 300u);
             EXPECT_EQ(c.loads[128].second, Header(0x7E, 0, 508, false));
             EXPECT_EQ(c.loads[256].second, Header(0x7E, 0, 184, true));
             // Measured between the host's polls, which sample every millisecond.
             EXPECT_GE(c.loads[128].first - c.loads[0].first, 2 * kSecond - kMillisecond);
             EXPECT_GE(c.loads[256].first - c.loads[128].first, 2 * kSecond - kMillisecond);
           }},
      {.name = "drop_ready_mid_packet",
       .check =
           [](const Capture& c, PeerFixture&) {
             EXPECT_THAT(c.Words(), ElementsAre(kInterfaceReply[0]));
             ASSERT_EQ(c.ready.size(), 2u);
             EXPECT_FALSE(c.ready[1].second);
             EXPECT_LE(c.ready[1].first - c.loads[0].first, kMillisecond);
           }},
      {.name = "drop_ready_mid_packet, back after 1 s",
       .faults = {"drop_ready_mid_packet"},
       .tune = [](sim::PeerConfig& config) { config.ready_returns_after = kSecond; },
       .check =
           [full_reply](const Capture& c, PeerFixture&) {
             EXPECT_THAT(c.Words(), full_reply);
             ASSERT_EQ(c.loads.size(), 3u);
             EXPECT_GE(c.loads[1].first - c.loads[0].first, kSecond - kMillisecond);
             EXPECT_EQ(c.ready.size(), 3u);
           }},
      {.name = "drop_ready_after_request",
       .check =
           [](const Capture& c, PeerFixture& f) {
             ASSERT_FALSE(c.ready.empty());
             EXPECT_FALSE(c.ready[0].second) << "already clear when the host looks after its packet";
             EXPECT_EQ(c.ready.size(), 1u);
             EXPECT_THAT(c.loads, IsEmpty());
             EXPECT_THAT(f.peer.received(), IsEmpty()) << "a firmware that is not ready takes nothing";
           }},
      {.name = "drop_ready_after_request, back after 1 ms",
       .faults = {"drop_ready_after_request"},
       .tune = [](sim::PeerConfig& config) { config.ready_returns_after = kMillisecond; },
       .check = [full_reply](const Capture& c, PeerFixture&) { EXPECT_THAT(c.Words(), full_reply); }},
      {.name = "drop_ready_after_reply",
       .check =
           [full_reply](const Capture& c, PeerFixture&) {
             EXPECT_THAT(c.Words(), full_reply);
             ASSERT_EQ(c.ready.size(), 2u);
             EXPECT_FALSE(c.ready[1].second);
             EXPECT_GT(c.ready[1].first, c.loads.back().first);
           }},
  };
  for (const ExchangeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    sim::PeerConfig config = WithFaults(c.faults.empty() ? std::vector<std::string_view>{c.name} : c.faults);
    if (c.tune) c.tune(config);
    PeerFixture f(config);
    Capture capture = Exchange(f, c.client, c.request);
    c.check(capture, f);
  }
}

TEST(PeerFaults, FaultClientAndLimitChooseWhichRepliesAreFaulted) {
  {
    SCOPED_TRACE("only the interface-version client is silent");
    sim::PeerConfig config = WithFaults({"no_reply"});
    config.fault_client = 0x20;
    PeerFixture f(config);
    ASSERT_TRUE(f.host.Handshake());
    ASSERT_TRUE(f.host.SendPacket(Header(0x20, 0, 1, true), kInterfaceRequest));
    EXPECT_FALSE(f.host.ReadPacket(kSecond));
    ASSERT_TRUE(f.host.SendPacket(Header(0x07, 0, 4, true), kFirmwareRequest));
    std::optional<Packet> reply = f.host.ReadPacket();
    ASSERT_TRUE(reply);
    // 0x801C0007 is a complete packet of 0x1C = 28 body bytes for client 0x07, so the fault left
    // this client alone.
    EXPECT_EQ(reply->header, 0x801C0007u);
  }
  {
    SCOPED_TRACE("the first two replies are withheld, the third comes");
    sim::PeerConfig config = WithFaults({"no_reply"});
    // Counts faulted replies: attempts 1 and 2 use up the limit and time out, and attempt 3 is
    // answered.
    config.reply_fault_limit = 2;
    PeerFixture f(config);
    ASSERT_TRUE(f.host.Handshake());
    for (int attempt = 1; attempt <= 3; ++attempt) {
      SCOPED_TRACE(attempt);
      ASSERT_TRUE(f.host.SendPacket(Header(0x20, 0, 1, true), kInterfaceRequest));
      EXPECT_EQ(f.host.ReadPacket(kSecond).has_value(), attempt == 3);
    }
  }
}

TEST(PeerHooks, RawRegistersReadyAndQueuedWordsAct) {
  PeerFixture f;
  ASSERT_TRUE(f.host.Handshake());

  // A reply held while ORVO_RDY is clear comes once it is set again.
  ASSERT_TRUE(f.host.SendPacket(Header(0x20, 0, 1, true), kInterfaceRequest));
  f.clock.Advance(50 * kMicrosecond);  // taken
  // The request has to be taken before ready goes down, because a peer that is not ready takes
  // nothing and there would be no held reply to test.
  f.peer.SetReady(false);
  f.clock.Advance(10 * kMillisecond);
  EXPECT_EQ(Filled(f.host.OrvoCtl()), 0);
  f.peer.SetReady(true);
  std::optional<Packet> reply = f.host.ReadPacket();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header, kInterfaceReply[0]);

  // Messages and raw words of the test's own, as they stand.
  f.peer.QueueReply(0x31, 0x02, Iota(6));
  f.peer.QueueRawWords({0xCAFEF00D});
  std::optional<Packet> queued = f.host.ReadPacket();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->header, Header(0x31, 0x02, 6, true));
  EXPECT_EQ(queued->body, Iota(6));
  // ReadPacket took the header and the two words its 6 bytes need, so the raw word is next. It has
  // no header of its own and is therefore read with a plain Load.
  EXPECT_EQ(f.host.Load(kOrvoRead), 0xCAFEF00Du);

  f.peer.SetHostControlRaw(0x10F0F10B);
  f.peer.SetOrvoControlRaw(0x20101010);
  // Whole registers are compared, so a raw value must read back bit for bit, with nothing masked
  // or recomputed.
  EXPECT_EQ(f.host.HostCtl(), 0x10F0F10Bu);
  EXPECT_EQ(f.host.OrvoCtl(), 0x20101010u);
  // Registers set through the test hooks must not be counted as protocol errors of the host.
  EXPECT_THAT(f.peer.protocol_errors(), IsEmpty());
}

}  // namespace
}  // namespace peer_test
