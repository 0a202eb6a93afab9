// SPDX-License-Identifier: BSD-2-Clause-Patent
// The primary transport against the firmware peer on ZULE-1: healthy
// one-packet exchanges, the flow-control answer, the window lookup, and the
// failures the peer can be made to show, each with its status and Length.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "TransportFixture.h"
#include "ZuleDxe/Transport/Primary.h"
#include "ZuleDxe/ProtocolTable.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t Header(uint8_t orvo, uint8_t host, uint32_t length, bool complete = true) {
  return (complete ? 0x80000000u : 0u) | (length << 16) | (uint32_t{host} << 8) | orvo;
}

class PrimaryTest : public TransportTest {
 protected:
  // The driver's own table, as the start-up code calls through it.
  ZULE_PROTOCOL& Table() { return ZuleProtocol; }

  // One PrimarySendwAck of `body` to `orvo`; the reply lands in reply_.
  EFI_STATUS Exchange(uint8_t orvo, uint8_t host, const std::vector<uint8_t>& body, UINT32 room,
                      ZULE_PROTOCOL* table = nullptr) {
    reply_ = std::vector<UINT32>(1 + (std::max<size_t>(room, body.size()) + 3) / 4, 0xEEEEEEEE);
    reply_[0] = Header(orvo, host, static_cast<uint32_t>(body.size()));
    std::memcpy(&reply_[1], body.data(), body.size());
    length_ = room;
    EFI_STATUS status = EFI_SUCCESS;
    In([&] { status = PrimarySendwAck(table ? table : &Table(), reply_.data(), &length_); });
    return status;
  }

  // "R4 +0xc": direction, width and offset from `base` of one access.
  static std::string Describe(const sim::Access& access, uint64_t base) {
    char text[32];
    std::snprintf(text, sizeof text, "%c%u +0x%llx", access.write ? 'W' : 'R', access.width,
                  static_cast<unsigned long long>(access.address - base));
    return text;
  }
  // ZULE-1's configuration registers ("cfg ...") and window accesses in
  // order, a run of identical reads (a poll) shown once with a trailing '*'.
  std::vector<std::string> Zule1Sequence() {
    std::vector<std::string> out;
    std::string last;
    for (const auto& access : Board().AccessLog()) {
      if (access.space != sim::Space::kMemory) continue;
      std::string text;
      if (access.address >= 0xE00B0000 && access.address < 0xE00B1000) {
        text = "cfg " + Describe(access, 0xE00B0000);
      } else if (access.address >= kZule1Window && access.address < kZule1Window + 0x1000) {
        text = Describe(access, kZule1Window);
      } else {
        continue;
      }
      if (!access.write && text == last) {
        if (out.back().back() != '*') out.back() += '*';
        continue;
      }
      last = access.write ? std::string() : text;
      out.push_back(text);
    }
    return out;
  }

  std::vector<UINT32> reply_;
  UINT32 length_ = 0;
};

// --- Healthy exchanges ----------------------------------------------------------

struct BarLayout {
  const char* name;
  bool bar_64bit;
  uint32_t low, high;
  uint64_t window;
};
void PrintTo(const BarLayout& c, std::ostream* os) { *os << c.name; }

struct ExchangeCase {
  uint8_t orvo;
  std::vector<uint8_t> request;
  UINT32 room;
  std::vector<uint8_t> reply;  // empty: the echo of the request
};

class PrimaryBarTest : public PrimaryTest, public ::testing::WithParamInterface<BarLayout> {
 protected:
  PrimaryBarTest() {
    config_.board.functions[0].bar_64bit = GetParam().bar_64bit;
    config_.board.functions[0].bar_low = GetParam().low;
    config_.board.functions[0].bar_high = GetParam().high;
  }
};

TEST_P(PrimaryBarTest, OnePacketExchangesSucceed) {
  InitialPeer(0).interface_info = 0x1234;
  const std::vector<uint8_t> kInterfaceReply = {0x01, 0x01, 0x02, 0x34, 0x12, 0x00, 0x00};
  std::vector<uint8_t> firmware_reply = {0xFF, 0x02, 0x00, 0x00, 12, 0, 1, 0, 40, 0, 3, 0};
  for (uint8_t b = 0x10; b < 0x20; ++b) firmware_reply.push_back(b);
  const ExchangeCase kCases[] = {
      {0x20, {0x01}, 11, kInterfaceReply},
      {0x07, {0xFF, 0x02, 0x00, 0x00}, 32, firmware_reply},
      {kEcho, {0x5A}, 4, {}},
      {kEcho, Pattern(5), 5, {}},
      {kEcho, Pattern(123), 500, {}},
      {kEcho, Pattern(508), 508, {}},  // the largest packet a 128-word buffer takes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "client 0x" << std::hex << +c.orvo << std::dec << ", " << c.request.size()
                                      << " bytes");
    const std::vector<uint8_t>& want = c.reply.empty() ? c.request : c.reply;
    ASSERT_EQ(Exchange(c.orvo, 0x05, c.request, c.room), EFI_SUCCESS);
    EXPECT_EQ(length_, want.size());
    EXPECT_EQ(reply_[0], Header(c.orvo, 0x05, static_cast<uint32_t>(want.size())));
    EXPECT_EQ(Bytes(&reply_[1], want.size()), want);
    ASSERT_FALSE(Peer(0).received().empty());
    EXPECT_EQ(Peer(0).received().back().body, c.request);
    EXPECT_EQ(Peer(0).received().back().orvo_address, c.orvo);
  }
  EXPECT_EQ(Board().WindowBase(0), GetParam().window);
  EXPECT_THAT(Board().UnclaimedAccesses(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, PrimaryBarTest,
                         ::testing::Values(BarLayout{"Bar64Below4G", true, 0xFEDB0000, 0, 0xFEDB0000},
                                           BarLayout{"Bar64Above4G", true, 0xFEDB0000, 0x2, 0x2FEDB0000},
                                           BarLayout{"Bar32", false, 0xFEDB0000, 0, 0xFEDB0000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrimaryTest, LastBodyWordCarriesOnlyTheBodyBytes) {
  // Length 5: the header, body bytes 0-3, then byte 4 with three zero bytes,
  // whatever the caller's buffer holds past the length.
  std::vector<UINT32> message = {Header(kEcho, 0, 5), 0x44332211, 0xEEEEEE55};
  EFI_STATUS status = EFI_SUCCESS;
  In([&] {
    PrimaryInitialize();
    Board().ClearAccessLog();
    status = PrimarySendMsg(&Table(), message.data());
  });
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_THAT(WordsWritten(0), ElementsAre(Header(kEcho, 0, 5), 0x44332211u, 0x00000055u));
}

// The firmware may already have moved its pointers between two 8-bit loads,
// so the packet loops read single fields byte-wise; everything else is 32-bit.
TEST_F(PrimaryTest, PacketLoopsReadFieldsWithByteLoadsAndWriteWholeWords) {
  In([&] { PrimaryInitialize(); });
  Board().ClearAccessLog();
  ASSERT_EQ(Exchange(kEcho, 0, Pattern(9), 16), EFI_SUCCESS);
  bool saw_byte_load = false;
  for (const auto& access : WindowAccesses(0)) {
    const uint32_t offset = static_cast<uint32_t>(access.address - kZule1Window);
    if (access.write) {
      EXPECT_EQ(access.width, 4u) << "write at +0x" << std::hex << offset;
    } else if (access.width == 1) {
      saw_byte_load = true;
      EXPECT_TRUE((offset & ~3u) == kHostControl || (offset & ~3u) == kOrvoControl)
          << "byte load at +0x" << std::hex << offset;
    } else {
      EXPECT_EQ(access.width, 4u);
    }
  }
  EXPECT_TRUE(saw_byte_load);
}

// --- Flow control ----------------------------------------------------------------

struct FlowCase {
  uint8_t flow_address;  // the table's FlowControlAddress
  uint8_t client;        // who replies
  bool answered;
};

TEST_F(PrimaryTest, FlowControlAnswersOnlyTheNamedClient) {
  constexpr FlowCase kCases[] = {
      {0x00, 0x07, false},
      {0x07, 0x07, true},
      {0x07, 0x20, false},
      {kEcho, kEcho, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "flow address 0x" << std::hex << +c.flow_address << " client 0x" << +c.client);
    ZULE_PROTOCOL table = ZuleProtocol;
    table.FlowControlAddress = c.flow_address;
    const size_t before = Peer(0).flow_control_count();
    const std::vector<uint8_t> request = c.client == 0x20   ? std::vector<uint8_t>{0x01}
                                         : c.client == 0x07 ? std::vector<uint8_t>{0xFF, 0x02, 0, 0}
                                                            : Pattern(12);
    ASSERT_EQ(Exchange(c.client, 0x05, request, 64, &table), EFI_SUCCESS);
    Advance(100);  // the firmware takes the answer after its consume latency
    const auto& records = Peer(0).flow_control_messages();
    ASSERT_EQ(records.size() - before, c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(records.back().client_address, c.client);
      EXPECT_EQ(records.back().host_address, 0x05);
    }
  }
}

TEST_F(PrimaryTest, FlowControlGoesOutEvenWhenTheReadFails) {
  // FlowControlAddress 0 and a packet from client 0 to host 5 that does not
  // fit: the read fails, the answer still carries 08 00 05 00 00 00 00 00.
  std::vector<UINT32> message(4, 0);
  UINT32 length = 8;
  EFI_STATUS status = EFI_SUCCESS;
  In([&] { PrimaryInitialize(); });
  Peer(0).QueueReply(0x00, 0x05, Pattern(20));
  Advance(100);
  Board().ClearAccessLog();
  In([&] { status = PrimaryReadMsg(&Table(), message.data(), &length); });
  EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(message[0], Header(0x00, 0x05, 20));
  EXPECT_THAT(WordsWritten(0), ElementsAre(0x80080000u, 0x00050008u, 0x00000000u));
  Advance(100);
  ASSERT_EQ(Peer(0).flow_control_count(), 1u);
  EXPECT_EQ(Peer(0).flow_control_messages()[0].host_address, 0x05);
}

// One packet per read: a firmware message larger than its buffer comes
// packet by packet, each after the host has signalled taking the last one.
TEST_F(PrimaryTest, ConsecutiveReadsTakeAMessageLargerThanTheFirmwareBuffer) {
  InitialPeer(0).orvo_depth = 16;  // 60-byte packets
  In([&] { PrimaryInitialize(); });
  const std::vector<uint8_t> body = Pattern(100);
  Peer(0).QueueReply(kEcho, 0x05, body);
  Advance(10);
  std::vector<uint8_t> received;
  std::vector<uint32_t> headers;
  for (int packet = 0; packet < 2; ++packet) {
    std::vector<UINT32> message(1 + 64 / 4, 0);
    UINT32 length = 64;
    EFI_STATUS status = EFI_DEVICE_ERROR;
    In([&] { status = PrimaryReadMsg(&Table(), message.data(), &length); });
    ASSERT_EQ(status, EFI_SUCCESS) << "packet " << packet;
    headers.push_back(message[0]);
    const std::vector<uint8_t> part = Bytes(&message[1], length);
    received.insert(received.end(), part.begin(), part.end());
  }
  EXPECT_THAT(headers, ElementsAre(Header(kEcho, 0x05, 60, false), Header(kEcho, 0x05, 40)));
  EXPECT_EQ(received, body);
}

// --- Receive capacities ------------------------------------------------------------

// The caller's buffer holds the header word and the capacity rounded up to
// whole words, not a byte more.
struct CapacityCase {
  UINT32 capacity;
  uint32_t reply;
  EFI_STATUS status;
};
void PrintTo(const CapacityCase& c, std::ostream* os) { *os << "capacity " << c.capacity << ", reply " << c.reply; }

class PrimaryCapacityTest : public PrimaryTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(PrimaryCapacityTest, ReplyFitsTheRoundedUpBufferOrIsRefused) {
  const CapacityCase& c = GetParam();
  const std::vector<uint8_t> reply = Pattern(c.reply, 0x31);
  const size_t words = 1 + (c.capacity + 3) / 4;
  std::vector<UINT32> buffer = GuardedBuffer(words);
  UINT32 length = c.capacity;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  In([&] { PrimaryInitialize(); });
  Peer(0).QueueReply(kEcho, 0x05, reply);
  Advance(10);
  In([&] { status = PrimaryReadMsg(&Table(), buffer.data(), &length); });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(GuardsOverwritten(buffer, words), 0u) << "stored past the capacity rounded up to 4 bytes";
  EXPECT_EQ(buffer[0], Header(kEcho, 0x05, c.reply));
  EXPECT_EQ(length, c.reply) << "the body length, or the length it would need";
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(Bytes(&buffer[1], c.reply), reply);
  }
}

INSTANTIATE_TEST_SUITE_P(
    NotWholeWords, PrimaryCapacityTest,
    ::testing::Values(CapacityCase{1, 1, EFI_SUCCESS}, CapacityCase{3, 3, EFI_SUCCESS}, CapacityCase{5, 4, EFI_SUCCESS},
                      CapacityCase{5, 5, EFI_SUCCESS}, CapacityCase{7, 7, EFI_SUCCESS},
                      CapacityCase{505, 505, EFI_SUCCESS}, CapacityCase{0, 1, EFI_BUFFER_TOO_SMALL},
                      CapacityCase{3, 4, EFI_BUFFER_TOO_SMALL}, CapacityCase{4, 5, EFI_BUFFER_TOO_SMALL},
                      CapacityCase{4, 7, EFI_BUFFER_TOO_SMALL}, CapacityCase{5, 8, EFI_BUFFER_TOO_SMALL},
                      CapacityCase{505, 508, EFI_BUFFER_TOO_SMALL}),
    [](const auto& info) {
      return "Capacity" + std::to_string(info.param.capacity) + "Reply" + std::to_string(info.param.reply);
    });

// --- Window lookup -------------------------------------------------------------------

struct UnusableBar {
  const char* name;
  bool present, bar_64bit;
  uint32_t low;
};
void PrintTo(const UnusableBar& c, std::ostream* os) { *os << c.name; }

class PrimaryUnusableBarTest : public PrimaryTest, public ::testing::WithParamInterface<UnusableBar> {
 protected:
  PrimaryUnusableBarTest() {
    config_.board.functions[0].present = GetParam().present;
    config_.board.functions[0].bar_64bit = GetParam().bar_64bit;
    config_.board.functions[0].bar_low = GetParam().low;
    config_.board.functions[0].bar_high = 0;
  }
};

TEST_P(PrimaryUnusableBarTest, FailsEveryOperationWithoutTouchingAWindow) {
  std::vector<UINT32> message = {Header(0x20, 0, 1), 1, 0, 0};
  UINT32 length = 11;
  std::vector<EFI_STATUS> statuses;
  Boot([&] {
    statuses.push_back(PrimaryInitialize());
    statuses.push_back(PrimaryWaitOrvoReady());
    statuses.push_back(PrimarySendMsg(&Table(), message.data()));
    statuses.push_back(PrimaryReadMsg(&Table(), message.data(), &length));
    statuses.push_back(PrimarySendwAck(&Table(), message.data(), &length));
    statuses.push_back(PrimaryResetInterface());
  });
  EXPECT_THAT(statuses, ::testing::Each(EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(length, 11u);
  EXPECT_THAT(LowAccesses(), IsEmpty());
  EXPECT_THAT(WindowAccesses(0), IsEmpty());
  EXPECT_THAT(Board().UnclaimedAccesses(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Bars, PrimaryUnusableBarTest,
                         ::testing::Values(UnusableBar{"Bar32Zero", true, false, 0},
                                           // Reads back only its type bits, 0x00000004: the window would be 0.
                                           UnusableBar{"Bar64Unprogrammed", true, true, 0},
                                           UnusableBar{"FunctionAbsentReadsAllOnes", false, true, 0xFEDB0000}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MmioBaseCase {
  const char* name;
  bool bar_64bit;
  uint32_t high;
  uint16_t command;
  bool reads_high;
  std::optional<uint16_t> command_written;
  uint64_t base;
};
void PrintTo(const MmioBaseCase& c, std::ostream* os) { *os << c.name; }

class PrimaryMmioBaseTest : public PrimaryTest, public ::testing::WithParamInterface<MmioBaseCase> {
 protected:
  PrimaryMmioBaseTest() {
    config_.board.functions[0].bar_64bit = GetParam().bar_64bit;
    config_.board.functions[0].bar_high = GetParam().high;
    config_.board.functions[0].command = GetParam().command;
  }
};

TEST_P(PrimaryMmioBaseTest, FormsTheWindowAndEnablesDecodeOnlyWhenBothBitsAreOff) {
  const MmioBaseCase& c = GetParam();
  UINT64 base = 0;
  Boot([&] {
    Board().ClearAccessLog();
    base = PrimaryMmioBase(Board().ConfigRead(0, 22, 0, 0x10));
  });
  EXPECT_EQ(base, c.base);
  bool read_high = false;
  std::vector<uint32_t> command_writes;
  for (const auto& access : Board().AccessLog()) {
    if (!access.write && access.address == 0xE00B0014) read_high = true;
    if (access.write && access.address == 0xE00B0004) {
      EXPECT_EQ(access.width, 2u);
      command_writes.push_back(access.value);
    }
  }
  EXPECT_EQ(read_high, c.reads_high);
  if (c.command_written) {
    EXPECT_THAT(command_writes, ElementsAre(*c.command_written));
  } else {
    EXPECT_THAT(command_writes, IsEmpty());
  }
  // The value written back is a fresh read, not the one that was tested.
  std::vector<std::string> command_accesses;
  for (const auto& access : Board().AccessLog()) {
    if (access.address == 0xE00B0004) command_accesses.push_back(Describe(access, 0xE00B0000));
  }
  if (c.command_written) {
    EXPECT_THAT(command_accesses, ElementsAre("R2 +0x4", "R2 +0x4", "W2 +0x4"));
  } else {
    EXPECT_THAT(command_accesses, ElementsAre("R2 +0x4"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrimaryMmioBaseTest,
    ::testing::Values(MmioBaseCase{"Bar64AboveFourGiB", true, 0x3, 0x0000, true, 0x0006, 0x3FEDB0000},
                      MmioBaseCase{"Bar32IgnoresHighDword", false, 0x3, 0x0000, false, 0x0006, 0xFEDB0000},
                      MmioBaseCase{"MemoryDecodeOnIsLeftAlone", true, 0, 0x0402, true, std::nullopt, 0xFEDB0000},
                      MmioBaseCase{"BusMasterOnIsLeftAlone", true, 0, 0x0004, true, std::nullopt, 0xFEDB0000},
                      MmioBaseCase{"OtherCommandBitsAreKept", false, 0, 0x0400, false, 0x0406, 0xFEDB0000}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Failures ---------------------------------------------------------------------------

TEST_F(PrimaryTest, ResetHandshakeGivesUpAfterTwoSecondsWithoutASecondWrite) {
  InitialPeer(0).never_ready = true;
  EFI_STATUS status = EFI_SUCCESS;
  sim::Nanoseconds start = 0;
  Boot([&] {
    start = Now();
    status = PrimaryResetInterface();
  });
  EXPECT_EQ(status, EFI_TIMEOUT);
  EXPECT_GE(Now() - start, 2 * sim::kSecond);
  EXPECT_LT(Now() - start, 2 * sim::kSecond + 10 * sim::kMillisecond);
  // No second write: the reset request stays as the first left it, H_RDY
  // was never raised.
  EXPECT_EQ(Peer(0).host_control() & 0x18, 0x10u);
}

TEST_F(PrimaryTest, ResetHandshakeMakesItsAccessesInOrder) {
  // Request with bits 4 and 2, one discarded read back, wait for ORVO_RDY,
  // then end the request with H_RDY and wait for it to read back.
  EFI_STATUS status = EFI_DEVICE_ERROR;
  Boot([&] {
    PrimaryInitialize();
    Board().ClearAccessLog();
    status = PrimaryResetInterface();
  });
  ASSERT_EQ(status, EFI_SUCCESS);
  const std::vector<std::string> sequence = Zule1Sequence();
  std::vector<std::string> shape = sequence;
  for (auto& step : shape) {
    if (!step.empty() && step.back() == '*') step.pop_back();
  }
  EXPECT_THAT(shape, ElementsAre("cfg R4 +0x10", "cfg R4 +0x14", "cfg R2 +0x4", "R4 +0x4", "W4 +0x4", "R4 +0x4",
                                 "R4 +0xc", "R4 +0x4", "W4 +0x4", "R4 +0x4"))
      << ::testing::PrintToString(sequence);
  std::vector<sim::Access> host;
  for (const auto& access : WindowAccesses(0)) {
    if (access.address == kZule1Window + kHostControl) host.push_back(access);
  }
  ASSERT_GE(host.size(), 6u);
  EXPECT_EQ(host[1].value, host[0].value | 0x14u);
  EXPECT_EQ(host[4].value, (host[3].value & ~0x10u) | 0x0Cu);
}

TEST_F(PrimaryTest, InitializeEndsAResetRequestAnEarlierHandshakeLeftBehind) {
  InitialPeer(0).never_ready = true;
  EFI_STATUS status = EFI_SUCCESS;
  Boot([&] { status = PrimaryResetInterface(); });
  ASSERT_EQ(status, EFI_TIMEOUT);
  ASSERT_EQ(Peer(0).host_control() & 0x10, 0x10u);

  Peer(0).mutable_config().never_ready = false;
  Peer(0).SetReady(true);
  In([&] { status = PrimaryInitialize(); });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(Peer(0).host_control() & 0x19, 0x08u) << "H_RDY set, reset request and bit 0 cleared";
  EXPECT_EQ(Peer(0).host_resets(), 1u) << "raising H_RDY must not repeat the reset request";
}

// A peer knob for a parameterised case.
struct PeerFault {
  const char* name;
  void (*apply)(sim::PeerConfig&);
};

struct InitCase {
  PeerFault fault;
  EFI_STATUS status;
  uint64_t host_resets;
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.fault.name; }

class PrimaryInitTest : public PrimaryTest, public ::testing::WithParamInterface<InitCase> {
 protected:
  PrimaryInitTest() { GetParam().fault.apply(InitialPeer(0)); }
};

TEST_P(PrimaryInitTest, RepairsWhatTheFirmwareAsksForAndReportsWhatItCannot) {
  EFI_STATUS status = EFI_SUCCESS;
  Boot([&] { status = PrimaryInitialize(); });
  EXPECT_EQ(status, GetParam().status);
  EXPECT_EQ(Peer(0).host_resets(), GetParam().host_resets);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PrimaryInitTest,
    ::testing::Values(
        InitCase{{"Healthy", [](sim::PeerConfig&) {}}, EFI_SUCCESS, 0},
        InitCase{{"FirmwareResetRaised", [](sim::PeerConfig& p) { p.reset_raised = true; }}, EFI_SUCCESS, 1},
        InitCase{
            {"FirmwareBufferOverflowed", [](sim::PeerConfig& p) { p.overflowed_pointers = true; }}, EFI_SUCCESS, 1},
        InitCase{
            {"HostBufferOverflowed", [](sim::PeerConfig& p) { p.overflowed_host_pointers = true; }}, EFI_SUCCESS, 1},
        InitCase{
            {"ReadyOnlyAfterHostReset", [](sim::PeerConfig& p) { p.ready_needs_host_reset = true; }}, EFI_SUCCESS, 1},
        InitCase{{"NeverReady", [](sim::PeerConfig& p) { p.never_ready = true; }}, EFI_TIMEOUT, 1},
        InitCase{{"HostReadyStuckClear", [](sim::PeerConfig& p) { p.host_ready_stuck_clear = true; }}, EFI_TIMEOUT, 1}),
    [](const auto& info) { return std::string(info.param.fault.name); });

struct ReadFailure {
  PeerFault fault;
  UINT32 room;
  EFI_STATUS status;
  UINT32 length_out;
  sim::Nanoseconds min_time;
};
void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.fault.name; }

class PrimaryReadFailureTest : public PrimaryTest, public ::testing::WithParamInterface<ReadFailure> {
 protected:
  PrimaryReadFailureTest() { GetParam().fault.apply(InitialPeer(0)); }
};

// One request to the firmware-version client (a 28-byte reply), then one
// PrimaryReadMsg, with the reply spoilt by one knob.
TEST_P(PrimaryReadFailureTest, ReturnsItsStatusAndLength) {
  const ReadFailure& c = GetParam();
  std::vector<UINT32> message(12, 0);
  message[0] = Header(0x07, 0, 4);
  message[1] = 0x000002FF;
  UINT32 length = c.room;
  EFI_STATUS status = EFI_SUCCESS;
  sim::Nanoseconds start = 0;
  Boot([&] {
    PrimaryInitialize();
    ASSERT_EQ(PrimarySendMsg(&Table(), message.data()), EFI_SUCCESS);
    start = Now();
    status = PrimaryReadMsg(&Table(), message.data(), &length);
  });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(length, c.length_out);
  EXPECT_GE(Now() - start, c.min_time);
  if (c.status == EFI_BUFFER_TOO_SMALL) {
    EXPECT_EQ(message[0], Header(0x07, 0, 28)) << "the header is in Message[0]";
    const uint32_t orvo = Peer(0).orvo_control();
    EXPECT_EQ(((orvo >> 16) - (orvo >> 8)) & 0xFF, 7u) << "the body stays queued";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PrimaryReadFailureTest,
    ::testing::Values(
        ReadFailure{
            {"NoReply", [](sim::PeerConfig& p) { p.no_reply = true; }}, 32, EFI_NO_RESPONSE, 0, 2 * sim::kSecond},
        // The header is taken and nothing follows it: the body wait runs out.
        ReadFailure{
            {"EmptyReply", [](sim::PeerConfig& p) { p.empty_reply = true; }}, 32, EFI_NO_RESPONSE, 0, 5 * sim::kSecond},
        ReadFailure{{"ReplyLongerThanRoom", [](sim::PeerConfig&) {}}, 27, EFI_BUFFER_TOO_SMALL, 28, 0},
        ReadFailure{{"BodyWordsTooSlow", [](sim::PeerConfig& p) { p.slow_words = true; }},
                    32,
                    EFI_BAD_BUFFER_SIZE,
                    0,
                    5 * sim::kSecond},
        ReadFailure{{"ReadyLostAfterBody", [](sim::PeerConfig& p) { p.drop_ready_after_reply_packets = 1; }},
                    32,
                    EFI_NOT_READY,
                    0,
                    0},
        // An empty packet is whole once its header is taken, and ORVO_RDY drops
        // with it; the repairing handshake is never answered, and its status
        // is the read's.
        ReadFailure{{"ReadyLostWithTheHeaderAndNotRepaired",
                     [](sim::PeerConfig& p) {
                       p.empty_reply = true;
                       p.drop_ready_after_reply_packets = 1;
                       p.answer_host_reset = false;
                     }},
                    32,
                    EFI_TIMEOUT,
                    32,
                    2 * sim::kSecond}),
    [](const auto& info) { return std::string(info.param.fault.name); });

TEST_F(PrimaryTest, OverflowBeforeTheReadIsRepairedAndReportsNothingReceived) {
  // A repaired overflow is still a failed receive: success here would make
  // PrimarySendwAck hand the caller its own request as the reply.
  InitialPeer(0).overflowed_pointers = true;
  std::vector<UINT32> message(4, 0x12345678);
  UINT32 length = 11;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  Boot([&] { status = PrimaryReadMsg(&Table(), message.data(), &length); });
  EXPECT_EQ(status, EFI_NOT_READY);
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(message[0], 0x12345678u);
  EXPECT_EQ(Peer(0).host_resets(), 1u);
}

TEST_F(PrimaryTest, OverflowWhileWaitingForTheBodyIsRepairedAndReportsNotReady) {
  // The reply is an empty packet: its header is taken, and the wait for a
  // body word finds the firmware buffer's pointers one word past full.
  InitialPeer(0).empty_reply = true;
  std::vector<UINT32> message(12, 0);
  message[0] = Header(0x07, 0, 4);
  message[1] = 0x000002FF;
  UINT32 length = 32;
  EFI_STATUS status = EFI_SUCCESS;
  sim::Nanoseconds start = 0;
  Boot([&] {
    ASSERT_EQ(PrimaryInitialize(), EFI_SUCCESS);
    ASSERT_EQ(PrimarySendMsg(&Table(), message.data()), EFI_SUCCESS);
    Advance(1000);
    start = Now();
    Board().ScheduleForBoot(Now() + 10 * sim::kMillisecond, [this] {
      const uint32_t orvo = Peer(0).orvo_control();
      const uint32_t read = (orvo >> 8) & 0xFF;
      Peer(0).SetOrvoControlRaw((orvo & 0xFF0000FFu) | (read << 8) | (((read + (orvo >> 24) + 1) & 0xFF) << 16));
    });
    status = PrimaryReadMsg(&Table(), message.data(), &length);
  });
  EXPECT_EQ(status, EFI_NOT_READY);
  EXPECT_EQ(length, 32u) << "nothing received, nothing to report";
  EXPECT_EQ(message[0], Header(0x07, 0, 0)) << "the empty packet's header was taken";
  EXPECT_EQ(Peer(0).host_resets(), 1u);
  EXPECT_LT(Now() - start, 50 * sim::kMillisecond) << "the 5 s body wait ended at the overflow";
}

TEST_F(PrimaryTest, PacketThatNeverFitsFailsAfterFourPassesOfFourPauses) {
  // 511 bytes need 129 words; a 128-word buffer never has them free.
  std::vector<UINT32> message(129, 0);
  message[0] = Header(kEcho, 0, 511);
  EFI_STATUS status = EFI_SUCCESS;
  sim::Nanoseconds start = 0;
  Boot([&] {
    PrimaryInitialize();
    start = Now();
    status = PrimarySendMsg(&Table(), message.data());
  });
  EXPECT_EQ(status, EFI_NOT_READY);
  const sim::Nanoseconds pauses = 4 * (4 * 500 * sim::kMillisecond + 20480 * sim::kMicrosecond);
  EXPECT_GE(Now() - start, pauses);
  EXPECT_LT(Now() - start, pauses + 50 * sim::kMillisecond);
  EXPECT_THAT(WordsWritten(0), IsEmpty());
}

TEST_F(PrimaryTest, SendWriteThatLosesReadyIsRetriedWhole) {
  // ORVO_RDY drops as the first packet lands and comes back: the try counts
  // as failed and the next try writes the whole packet again.
  InitialPeer(0).drop_ready_after_host_packets = 1;
  InitialPeer(0).ready_returns_after = 10 * sim::kMicrosecond;
  std::vector<UINT32> message = {Header(kEcho, 0, 4), 0xCAFEF00D};
  EFI_STATUS status = EFI_DEVICE_ERROR;
  Boot([&] {
    PrimaryInitialize();
    Board().ClearAccessLog();
    status = PrimarySendMsg(&Table(), message.data());
  });
  EXPECT_EQ(status, EFI_SUCCESS);
  const std::vector<uint32_t> packet = {Header(kEcho, 0, 4), 0xCAFEF00D};
  std::vector<uint32_t> written = WordsWritten(0);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(std::vector<uint32_t>(written.begin(), written.begin() + 2), packet);
  EXPECT_EQ(std::vector<uint32_t>(written.begin() + 2, written.end()), packet);
}

// A firmware that leaves in the middle of a send and never comes back from a
// reset: the send stops at the step that finds it gone, with that step's
// status, and writes nothing it should not.
struct SendFailure {
  const char* name;
  void (*peer)(sim::PeerConfig&);
  void (*before)(sim::FirmwarePeer&);  // after the initialisation, right before the send
  EFI_STATUS status;
  size_t words_written;
  uint64_t host_resets;
  sim::Nanoseconds waits;  // the deadlines and pauses the send runs through
};
void PrintTo(const SendFailure& c, std::ostream* os) { *os << c.name; }

class PrimarySendFailureTest : public PrimaryTest, public ::testing::WithParamInterface<SendFailure> {
 protected:
  PrimarySendFailureTest() {
    InitialPeer(0).answer_host_reset = false;
    GetParam().peer(InitialPeer(0));
  }
};

// Counts the words stored into ZULE-1's HostWriteWindow as they happen: a
// send that polls for seconds makes more accesses than the board's log keeps.
class WordCounter : public sim::AccessObserver {
 public:
  explicit WordCounter(uint64_t address) : address_(address) {}
  void OnAccess(const sim::Access& access) override {
    if (access.write && access.space == sim::Space::kMemory && access.address == address_) ++words_;
  }
  size_t words() const { return words_; }

 private:
  const uint64_t address_;
  size_t words_ = 0;
};

TEST_P(PrimarySendFailureTest, StopsWhereTheFirmwareIsFoundGone) {
  const SendFailure& c = GetParam();
  std::vector<UINT32> message = {Header(kEcho, 0, 4), 0xCAFEF00D};
  EFI_STATUS status = EFI_SUCCESS;
  sim::Nanoseconds start = 0;
  WordCounter written(WindowOf(0) + kHostWriteWindow);
  Boot([&] {
    ASSERT_EQ(PrimaryInitialize(), EFI_SUCCESS);
    c.before(Peer(0));
    Advance(10);
    Board().set_access_observer(&written);
    start = Now();
    status = PrimarySendMsg(&Table(), message.data());
    Board().set_access_observer(nullptr);
  });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(written.words(), c.words_written);
  EXPECT_EQ(Peer(0).host_resets(), c.host_resets);
  EXPECT_GE(Now() - start, c.waits);
  EXPECT_LT(Now() - start, c.waits + 10 * sim::kMillisecond);
}

constexpr sim::Nanoseconds kHandshake = 2 * sim::kSecond;  // ORVO_RDY never returns
constexpr sim::Nanoseconds kPassPause = 20480 * sim::kMicrosecond;

INSTANTIATE_TEST_SUITE_P(
    Steps, PrimarySendFailureTest,
    ::testing::Values(
        // Both sides ready, the host buffer's pointers one word past full:
        // nothing goes into the broken buffer; the repair fails, and so does
        // the next pass's.
        SendFailure{"OverflowRepairFails", [](sim::PeerConfig&) {},
                    [](sim::FirmwarePeer& peer) {
                      const uint32_t host = peer.host_control();
                      const uint32_t read = (host >> 8) & 0xFF;
                      const uint32_t depth = host >> 24;
                      peer.SetHostControlRaw((host & 0xFF0000FFu) | (read << 8) | (((read + depth + 1) & 0xFF) << 16));
                    },
                    EFI_NOT_READY, 0, 2, 2 * kHandshake + kPassPause},
        // ORVO_RDY drops as the packet lands: the next try's readiness repair
        // fails, then the next pass's.
        SendFailure{"ReadinessRepairFailsAfterAWrite", [](sim::PeerConfig& p) { p.drop_ready_after_host_packets = 1; },
                    [](sim::FirmwarePeer&) {}, EFI_NOT_READY, 2, 2, 2 * kHandshake + kPassPause},
        // ORVO_RDY drops as the drain takes a stale reply: the pass's 1 s
        // ready wait runs out before anything is written.
        SendFailure{"ReadyLostWhileDraining", [](sim::PeerConfig& p) { p.drop_ready_after_reply_packets = 1; },
                    [](sim::FirmwarePeer& peer) {
                      peer.QueueReply(0x20, 0, {1, 2, 3, 4});
                    },
                    EFI_TIMEOUT, 0, 0, 1 * sim::kSecond}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrimaryTest, SendFailsWhenZule1IsHiddenWithinAPass) {
  // Hidden right after the pass's readiness check: the pass's own window
  // lookup reads the BAR as all ones and the send ends there.
  std::vector<UINT32> message = {Header(kEcho, 0, 4), 0xCAFEF00D};
  const auto readiness = [](const sim::Access& access) {
    return access.unit == sim::Unit::kWindow && access.function == 0 && access.offset == kHostControl &&
           access.width == 1 && !access.write;
  };
  EFI_STATUS status = EFI_SUCCESS;
  Boot([&] {
    ASSERT_EQ(PrimaryInitialize(), EFI_SUCCESS);
    Board().ClearAccessLog();
    HideAfter(0, readiness);
    status = PrimarySendMsg(&Table(), message.data());
  });
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  const std::vector<std::string> sequence = Zule1Sequence();
  EXPECT_THAT(sequence,
              ElementsAre("cfg R4 +0x10", "cfg R4 +0x14", "cfg R2 +0x4", "R1 +0xc", "R1 +0x4", "cfg R4 +0x10"))
      << "the lookup after the hide stops at the BAR";
  const std::vector<sim::Access> log = Board().AccessLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value, 0xFFFFFFFFu);
  EXPECT_EQ(Peer(0).host_resets(), 0u);
  EXPECT_THAT(LowAccesses(), IsEmpty());
}

// --- Send with acknowledge ---------------------------------------------------------------

TEST_F(PrimaryTest, SendwAckRestoresTheCapacityBeforeEachRetry) {
  // Two receives time out (Length 0 each); the third attempt still offers
  // the full room and gets the reply.
  InitialPeer(0).no_reply = true;
  InitialPeer(0).reply_fault_limit = 2;
  ASSERT_EQ(Exchange(0x20, 0, {0x01}, 11), EFI_SUCCESS);
  EXPECT_EQ(length_, 7u);
  EXPECT_EQ(Peer(0).received().size(), 3u);
}

TEST_F(PrimaryTest, SendwAckResendsTheRequestNotTheHeaderAFailedReceiveLeft) {
  // The first reply shows its header only: the receive takes it into
  // Message[0] and fails. The retry must send the original request again.
  InitialPeer(0).reply_header_only = true;
  InitialPeer(0).reply_fault_limit = 1;
  InitialPeer(0).fault_client = 0x20;
  ASSERT_EQ(Exchange(0x20, 0, {0x01}, 11), EFI_SUCCESS);
  ASSERT_EQ(Peer(0).received().size(), 2u);
  for (const auto& request : Peer(0).received()) {
    EXPECT_EQ(request.orvo_address, 0x20);
    EXPECT_EQ(request.body, std::vector<uint8_t>{0x01});
    EXPECT_THAT(request.headers, ElementsAre(0x80010020u));
  }
  EXPECT_EQ(length_, 7u);
  EXPECT_EQ(Bytes(&reply_[1], 3), (std::vector<uint8_t>{0x01, 0x01, 0x02}));
}

TEST_F(PrimaryTest, SendwAckReturnsAtOnceOnAReplyTooLong) {
  ASSERT_EQ(Exchange(0x07, 0, {0xFF, 0x02, 0, 0}, 16), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length_, 28u);
  EXPECT_EQ(Peer(0).received().size(), 1u);
  // The body left queued is drained by the next send, which then succeeds.
  ASSERT_EQ(Exchange(0x20, 0, {0x01}, 11), EFI_SUCCESS);
  EXPECT_EQ(reply_[0], Header(0x20, 0, 7));
}

TEST_F(PrimaryTest, DrainOfAFirmwareBufferThatNeverEmptiesStopsAfter256Words) {
  InitialPeer(0).refill_without_signal = true;
  In([&] { PrimaryInitialize(); });
  Peer(0).QueueRawWords(std::vector<uint32_t>(4000, 0x0BADF00D));
  Advance(1000);
  Board().ClearAccessLog();
  std::vector<UINT32> message = {Header(kEcho, 0, 4), 0x11223344};
  EFI_STATUS status = EFI_DEVICE_ERROR;
  In([&] { status = PrimarySendMsg(&Table(), message.data()); });
  EXPECT_EQ(status, EFI_SUCCESS);
  int drained = 0;
  for (const auto& access : WindowAccesses(0)) {
    if (!access.write && access.address == kZule1Window + kOrvoReadWindow) ++drained;
  }
  EXPECT_EQ(drained, 256);
  EXPECT_THAT(WordsWritten(0), ElementsAre(Header(kEcho, 0, 4), 0x11223344u));
  AllowPeerErrors();  // the raw words are no packets the firmware could account for
}

TEST_F(PrimaryTest, NullPointersAreRefusedBeforeAnyAccess) {
  std::vector<UINT32> message = {Header(0x20, 0, 1), 1, 0, 0};
  UINT32 length = 11;
  std::vector<EFI_STATUS> statuses;
  uint64_t accesses = 0;
  Boot([&] {
    const uint64_t before = Board().Counts().mmio_reads + Board().Counts().mmio_writes;
    statuses.push_back(PrimarySendwAck(nullptr, message.data(), &length));
    statuses.push_back(PrimarySendwAck(&Table(), nullptr, &length));
    statuses.push_back(PrimarySendwAck(&Table(), message.data(), nullptr));
    statuses.push_back(PrimaryReadMsg(nullptr, message.data(), &length));
    statuses.push_back(PrimaryReadMsg(&Table(), nullptr, &length));
    statuses.push_back(PrimaryReadMsg(&Table(), message.data(), nullptr));
    statuses.push_back(PrimarySendMsg(&Table(), nullptr));
    accesses = Board().Counts().mmio_reads + Board().Counts().mmio_writes - before;
  });
  EXPECT_THAT(statuses, ::testing::Each(EFI_INVALID_PARAMETER));
  EXPECT_EQ(accesses, 0u);
  EXPECT_EQ(length, 11u);
}

}  // namespace
