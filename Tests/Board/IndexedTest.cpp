// SPDX-License-Identifier: BSD-2-Clause-Patent
// The indexed transport against the firmware peers of ZULE-1, -2 and -3:
// messages cut into packets by the host buffer's depth, multi-packet replies,
// the hex dumps, and every failure with its status, Length and messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "TransportFixture.h"
#include "ZuleDxe/Transport/Indexed.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr uint8_t kHost = 0x05;

constexpr uint32_t Header(uint8_t orvo, uint8_t host, uint32_t length, bool complete) {
  return (complete ? 0x80000000u : 0u) | (length << 16) | (uint32_t{host} << 8) | orvo;
}

// Headers of a message cut into packets of these lengths, the last complete.
std::vector<uint32_t> Headers(uint8_t orvo, std::vector<uint32_t> lengths) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < lengths.size(); ++i) out.push_back(Header(orvo, kHost, lengths[i], i + 1 == lengths.size()));
  return out;
}

std::string Display(unsigned fn) { return std::to_string(fn < 2 ? fn + 1 : 3); }

class IndexedTest : public TransportTest {
 protected:
  // SendwAck of `request` to the echo client; the reply lands in buffer_.
  EFI_STATUS Echo(unsigned fn, const std::vector<uint8_t>& request, UINT32 room) {
    buffer_ = WordBuffer(request, room);
    length_ = room;
    EFI_STATUS status = EFI_SUCCESS;
    In([&] { status = SendwAck(fn, buffer_.data(), static_cast<UINT32>(request.size()), &length_, kHost, kEcho); });
    return status;
  }
  EFI_STATUS Send(unsigned fn, const std::vector<uint8_t>& body, uint8_t orvo = kEcho) {
    std::vector<UINT32> words = WordBuffer(body, body.size());
    EFI_STATUS status = EFI_SUCCESS;
    In([&] { status = SendMsg(fn, words.data(), static_cast<UINT32>(body.size()), kHost, orvo); });
    return status;
  }
  EFI_STATUS Read(unsigned fn, UINT32 blocking, UINT32 room) {
    buffer_ = std::vector<UINT32>(room / 4 + 2, 0xEEEEEEEE);
    length_ = room;
    EFI_STATUS status = EFI_SUCCESS;
    In([&] { status = ReadMsg(fn, blocking, buffer_.data(), &length_); });
    return status;
  }
  // Headers of what the peer on `fn` received last.
  std::vector<uint32_t> LastRequestHeaders(unsigned fn) {
    if (Peer(fn).received().empty()) return {};
    return Peer(fn).received().back().headers;
  }
  std::string LastDebugLine(std::optional<uint64_t> level = std::nullopt) {
    std::vector<std::string> lines = level ? DebugLinesAt(*level) : DebugLines();
    return lines.empty() ? std::string("(none)") : lines.back();
  }
  bool Logged(const std::string& line) {
    for (const auto& text : DebugLines()) {
      if (text == line) return true;
    }
    return false;
  }

  // Words the host has stored into `fn`'s host buffer since power-on, modulo
  // 256: its write pointer as the firmware shows it.
  uint32_t HostWords(unsigned fn) { return (Peer(fn).host_control() >> 16) & 0xFF; }

  std::vector<UINT32> buffer_;
  UINT32 length_ = 0;
};

// --- Healthy exchanges ------------------------------------------------------------

struct EchoCase {
  unsigned fn;
  uint8_t host_depth, orvo_depth;
  uint32_t length;
  std::vector<uint32_t> packets;  // request packet lengths
};
void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << "ZULE" << Display(c.fn) << ", depth " << +c.host_depth << ", " << c.length << " bytes";
}

class IndexedEchoTest : public IndexedTest, public ::testing::WithParamInterface<EchoCase> {
 protected:
  IndexedEchoTest() {
    InitialPeer(GetParam().fn).host_depth = GetParam().host_depth;
    InitialPeer(GetParam().fn).orvo_depth = GetParam().orvo_depth;
  }
};

TEST_P(IndexedEchoTest, SendwAckCutsTheRequestAndReassemblesTheReply) {
  const EchoCase& c = GetParam();
  const std::vector<uint8_t> request = Pattern(c.length, static_cast<uint8_t>(c.fn));
  ASSERT_EQ(Echo(c.fn, request, c.length), EFI_SUCCESS);
  EXPECT_EQ(length_, c.length);
  EXPECT_EQ(Bytes(buffer_.data(), c.length), request);
  EXPECT_EQ(LastRequestHeaders(c.fn), Headers(kEcho, c.packets));
  ASSERT_EQ(Peer(c.fn).replies().size(), 1u);
  EXPECT_EQ(Peer(c.fn).replies()[0].body, request);
  EXPECT_EQ(Board().WindowBase(c.fn), WindowOf(c.fn));
  EXPECT_THAT(Board().UnclaimedAccesses(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Boundaries, IndexedEchoTest,
                         ::testing::Values(
                             // A 128-word buffer: 508-byte bodies; 509 to 512 bytes need a second packet.
                             EchoCase{0, 128, 128, 1, {1}}, EchoCase{0, 128, 128, 508, {508}},
                             EchoCase{0, 128, 128, 509, {508, 1}}, EchoCase{0, 128, 128, 512, {508, 4}},
                             EchoCase{0, 128, 128, 1200, {508, 508, 184}},
                             // Smaller buffers on both sides: 60-byte bodies, multi-packet replies.
                             EchoCase{1, 16, 16, 60, {60}}, EchoCase{1, 16, 16, 61, {60, 1}},
                             EchoCase{4, 16, 16, 1200, std::vector<uint32_t>(20, 60)},
                             EchoCase{4, 2, 128, 9, {4, 4, 1}},
                             // A buffer deeper than the 9-bit length allows still gets 508-byte bodies.
                             EchoCase{4, 200, 128, 1200, {508, 508, 184}}, EchoCase{1, 255, 128, 1016, {508, 508}}),
                         [](const auto& info) {
                           return "Zule" + Display(info.param.fn) + "Depth" + std::to_string(info.param.host_depth) +
                                  "Bytes" + std::to_string(info.param.length);
                         });

TEST_F(IndexedTest, WorkedExampleHeadersGoToTheDebugChannel) {
  ASSERT_EQ(Send(0, Pattern(1200)), EFI_SUCCESS);
  std::vector<std::string> headers;
  for (const auto& line : DebugLinesAt(kDebugInfo)) {
    if (line.rfind("ZULE1 Header: ", 0) == 0) headers.push_back(line);
  }
  EXPECT_THAT(headers, ElementsAre("ZULE1 Header: 01fc057e\n", "ZULE1 Header: 01fc057e\n", "ZULE1 Header: 80b8057e\n"));
  EXPECT_TRUE(Logged("ZULE1 SendMsg:\n"));
}

TEST_F(IndexedTest, EmptyMessagesTravelAsNothingOrOneEmptyPacket) {
  In([&] { ASSERT_EQ(InitializeZule(1), EFI_SUCCESS); });
  Board().ClearAccessLog();
  const size_t debug_before = DebugLines().size();
  EXPECT_EQ(Send(1, {}), EFI_SUCCESS);
  EXPECT_THAT(WordsWritten(1), IsEmpty());
  std::vector<std::string> lines = DebugLines();
  EXPECT_THAT(std::vector<std::string>(lines.begin() + debug_before, lines.end()), Contains("00: \n"));
  EXPECT_TRUE(Logged("ZULE2 SendMsg:\n"));
  // No buffer at all is fine for no bytes: nothing is read from it.
  EFI_STATUS status = EFI_DEVICE_ERROR;
  In([&] { status = SendMsg(1, nullptr, 0, kHost, kEcho); });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_THAT(WordsWritten(1), IsEmpty());

  // A message of one empty packet with the complete bit.
  Peer(1).mutable_config().empty_reply = true;
  ASSERT_EQ(Echo(1, Pattern(8), 64), EFI_SUCCESS);
  EXPECT_EQ(length_, 0u);
}

// --- Hex dumps ---------------------------------------------------------------------

struct DumpCase {
  uint32_t length;
  size_t count;
  std::vector<std::pair<size_t, std::string>> lines;  // by line index
};

TEST_F(IndexedTest, DumpPrintsSixteenBytesALineWithTheOffsetModulo256) {
  const std::string k16 = "00: 00 01 02 03 04 05 06 07 - 08 09 0a 0b 0c 0d 0e 0f \n";
  const std::string kF0 = "f0: f0 f1 f2 f3 f4 f5 f6 f7 - f8 f9 fa fb fc fd fe ff \n";
  const DumpCase kCases[] = {
      {0, 1, {{0, "00: \n"}}},
      {3, 1, {{0, "00: 00 01 02 \n"}}},
      {16, 1, {{0, k16}}},
      {17, 2, {{0, k16}, {1, "10: 10 \n"}}},
      // The partial line ends at its own last byte, not at the previous line's.
      {25, 2, {{0, k16}, {1, "10: 10 11 12 13 14 15 16 17 - 18 \n"}}},
      // The 257th byte starts again at offset 00, in a partial line and in full ones.
      {257, 17, {{0, k16}, {15, kF0}, {16, "00: 00 \n"}}},
      {300,
       19,
       {{15, kF0},
        {16, k16},
        {17, "10: 10 11 12 13 14 15 16 17 - 18 19 1a 1b 1c 1d 1e 1f \n"},
        {18, "20: 20 21 22 23 24 25 26 27 - 28 29 2a 2b \n"}}},
  };
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes");
    size_t before = 0;
    std::vector<std::string> lines;
    In([&] {
      before = DebugLinesAt(kDebugError).size();
      DumpMessage(data.data(), c.length);
      lines = DebugLinesAt(kDebugError);
    });
    lines.erase(lines.begin(), lines.begin() + before);
    ASSERT_EQ(lines.size(), c.count);
    for (const auto& [index, text] : c.lines) EXPECT_EQ(lines[index], text) << "line " << index;
  }
}

TEST_F(IndexedTest, ReceivedMessageIsDumpedAtErrorLevelUnderAnInfoHeading) {
  ASSERT_EQ(Echo(4, Pattern(3, 0xA0), 16), EFI_SUCCESS);
  std::vector<sim::DebugPrint> prints = Uefi().DebugPrints();
  auto heading = std::find_if(prints.begin(), prints.end(), [](const auto& p) { return p.text == "ZULE3 ReadMsg:\n"; });
  ASSERT_NE(heading, prints.end());
  EXPECT_EQ(heading->level, kDebugInfo);
  ASSERT_NE(heading + 1, prints.end());
  EXPECT_EQ((heading + 1)->level, kDebugError);
  EXPECT_EQ((heading + 1)->text, "00: a0 a7 ae \n");
}

// --- Access check and initialisation --------------------------------------------------

TEST_F(IndexedTest, AccessCheckReportsUnusableWindowsAndEnablesDecode) {
  config_.board.functions[1].bar_low = 0;
  config_.board.functions[1].bar_high = 0;
  config_.board.functions[4].present = false;
  config_.board.functions[0].bar_low = 0;  // 64-bit, low 0, high non-zero: a window above 4 GiB
  config_.board.functions[0].bar_high = 0x7;
  config_.board.functions[0].command = 0x0400;
  UINT64 windows[3] = {};
  Boot([&] {
    windows[0] = CheckAndFixZuleForAccess(0);
    windows[1] = CheckAndFixZuleForAccess(1);
    windows[2] = CheckAndFixZuleForAccess(4);
  });
  EXPECT_EQ(windows[0], 0x700000000u);
  EXPECT_EQ(Board().ConfigRead(0, 22, 0, 0x04, 2), 0x0406u) << "memory and bus master on, other bits kept";
  EXPECT_EQ(windows[1], 0u);
  EXPECT_EQ(windows[2], 0u);
  EXPECT_THAT(DebugLines(),
              ElementsAre("CheckAndFixZuleForAccess () -MMIO Bar for ZULE2 isn't programmed in this phase\n"));
  EXPECT_EQ(DebugLinesAt(kDebugError).size(), 1u);
}

TEST_F(IndexedTest, AccessCheckReportsABarThatReadsAllOnes) {
  // The function vanishes between the identification read and the BAR read.
  UINT64 window = 1;
  Boot([&] {
    Board().ScheduleForBoot(Now() + config_.board.cost.config_mmio + 1, [this] { Hide(1); });
    window = CheckAndFixZuleForAccess(1);
  });
  EXPECT_EQ(window, 0u);
  EXPECT_THAT(DebugLines(), ElementsAre("ZULE2 is not enabled in this phase\n"));
}

TEST_F(IndexedTest, HiddenFunctionFailsEveryOperationWithoutAMessage) {
  config_.board.functions[4].present = false;
  std::vector<UINT32> message(4, 0);
  UINT32 length = 16;
  std::vector<EFI_STATUS> statuses;
  Boot([&] {
    statuses.push_back(SendMsg(4, message.data(), 4, kHost, kEcho));
    statuses.push_back(ReadMsg(4, 1, message.data(), &length));
    statuses.push_back(SendwAck(4, message.data(), 4, &length, kHost, kEcho));
    statuses.push_back(InitializeZule(4));
  });
  EXPECT_THAT(statuses, ::testing::Each(EFI_DEVICE_ERROR));
  EXPECT_EQ(length, 16u);
  EXPECT_THAT(DebugLinesAt(kDebugError), IsEmpty());
  EXPECT_THAT(LowAccesses(), IsEmpty());
}

struct InitCase {
  uint32_t hfsts1;
  EFI_STATUS status;
};

TEST_F(IndexedTest, InitializeRefusesFirmwareStatesAndSkipsTheCheckOnceReady) {
  InitialPeer(1).never_ready = true;  // a refusal must come before the 15 s wait
  const InitCase kCases[] = {
      {0x00000000, EFI_DEVICE_ERROR}, {0xFFFFFFFF, EFI_DEVICE_ERROR}, {0x00000225, EFI_DEVICE_ERROR},
      {0x00001205, EFI_DEVICE_ERROR}, {0x0000F205, EFI_DEVICE_ERROR}, {0x00020205, EFI_UNSUPPORTED},
      {0x00040205, EFI_UNSUPPORTED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "HfSts1 0x" << std::hex << c.hfsts1);
    EFI_STATUS status = EFI_SUCCESS;
    sim::Nanoseconds start = 0;
    In([&] {
      Board().SetHfSts1(1, c.hfsts1);
      start = Now();
      status = InitializeZule(1);
    });
    EXPECT_EQ(status, c.status);
    EXPECT_LT(Now() - start, sim::kMillisecond);
    char line[64];
    std::snprintf(line, sizeof line, "ZULE2 HfSts1 = 0x%x \n", c.hfsts1);
    EXPECT_EQ(LastDebugLine(), line);
  }

  // An acceptable status, but the firmware never gets ready: H_RDY stays clear.
  {
    EFI_STATUS status = EFI_SUCCESS;
    sim::Nanoseconds start = 0;
    In([&] {
      Board().SetHfSts1(1, 0x00000245);
      start = Now();
      status = InitializeZule(1);
    });
    EXPECT_EQ(status, EFI_TIMEOUT);
    EXPECT_GE(Now() - start, 15 * sim::kSecond);
    EXPECT_EQ(Peer(1).host_control() & 0x08, 0u);
    EXPECT_EQ(LastDebugLine(kDebugError),
              "WaitForORVOReady: EFI_TIMEOUT due to ORVO_RDY bit not set after 15 seconds waiting");
  }

  // Healthy status: interrupt delivery bits 1:0 cleared, H_RDY set with bit 4 cleared.
  Peer(1).mutable_config().never_ready = false;
  Peer(1).SetReady(true);
  Board().ConfigWrite(0, 22, 1, 0xA0, 1, 0xF3);
  EFI_STATUS status = EFI_DEVICE_ERROR;
  In([&] {
    Board().SetHfSts1(1, 0x00000245);
    status = InitializeZule(1);
  });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(Board().ConfigRead(0, 22, 1, 0xA0, 1), 0xF0u);
  EXPECT_EQ(Peer(1).host_control() & 0x18, 0x08u);
  EXPECT_EQ(LastDebugLine(), "InitializeZule () -  Set H_RDY\n");

  // Once H_RDY is set the firmware state is not looked at.
  In([&] {
    Board().SetHfSts1(1, 0x0000F000);
    status = InitializeZule(1);
  });
  EXPECT_EQ(status, EFI_SUCCESS);
  const std::vector<std::string> lines = DebugLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
              ElementsAre("OrvoZuleInitialize () - Start\n", "InitializeZule () - H_RDY is already initialized\n"));
}

TEST_F(IndexedTest, OrvoModeIsMappedFromZule1AndPrintedRaw) {
  // What the firmware's raw modes mean to a caller: 2, 3 and 4 stand for
  // themselves, 5 is another form of 4 (the mode that refuses sends), 0 and
  // 15 report no mode, and every other value reads as 6.
  struct ModeGroup {
    const char* meaning;
    std::vector<uint32_t> raws;
    UINT32 mode;
  };
  const ModeGroup kGroups[] = {{"no mode", {0, 15}, 0},
                               {"itself", {2}, 2},
                               {"itself", {3}, 3},
                               {"the refusing mode", {4, 5}, 4},
                               {"any other", {1, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 6}};
  size_t covered = 0;
  for (const ModeGroup& group : kGroups) {
    for (uint32_t raw : group.raws) {
      SCOPED_TRACE(std::string(group.meaning) + ", raw " + std::to_string(raw));
      ++covered;
      UINT32 mode = 0xDEAD;
      EFI_STATUS status = EFI_DEVICE_ERROR;
      In([&] {
        Board().SetHfSts1(0, 0x205 | (raw << 16));
        Board().SetHfSts1(1, 0x245);  // another function's status must not count
        status = GetOrvoMode(&mode);
      });
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(mode, group.mode);
      char line[40];
      std::snprintf(line, sizeof line, "MORIX : ZULE1 OrvoMode %X\n", raw);
      EXPECT_EQ(LastDebugLine(), line);
    }
  }
  EXPECT_EQ(covered, 16u) << "every raw value has its meaning";
  EFI_STATUS status = EFI_SUCCESS;
  In([&] { status = GetOrvoMode(nullptr); });
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
}

TEST_F(IndexedTest, OrvoModeOfAnInaccessibleZule1IsNotWritten) {
  config_.board.functions[0].present = false;
  UINT32 mode = 0xDEAD;
  EFI_STATUS status = EFI_SUCCESS;
  Boot([&] { status = GetOrvoMode(&mode); });
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_EQ(mode, 0xDEADu);
}

TEST_F(IndexedTest, Mode4RefusesSendsOnEveryFunctionButNotReads) {
  for (uint32_t raw : {4u, 5u}) {
    for (unsigned fn : {0u, 1u, 4u}) {
      SCOPED_TRACE(::testing::Message() << "raw mode " << raw << " on ZULE" << Display(fn));
      In([&] { Board().SetHfSts1(0, 0x205 | (raw << 16)); });
      EXPECT_EQ(Send(fn, Pattern(8)), EFI_UNSUPPORTED);
      char line[40];
      std::snprintf(line, sizeof line, "MORIX : ZULE1 OrvoMode %X\n", raw);
      EXPECT_EQ(LastDebugLine(), line);
    }
  }
  // A reply already queued is still read.
  In([&] { ASSERT_EQ(InitializeZule(4), EFI_SUCCESS); });
  Peer(4).QueueReply(kEcho, kHost, Pattern(6));
  Advance(10);
  EXPECT_EQ(Read(4, 1, 16), EFI_SUCCESS);
  EXPECT_EQ(length_, 6u);
}

// A failed mode query makes the mode unknown, not 4: the send goes on.
TEST_F(IndexedTest, SendGoesOnWhenTheModeCannotBeRead) {
  config_.board.functions[0].present = false;
  ASSERT_EQ(Echo(1, Pattern(40), 40), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buffer_.data(), 40), Pattern(40));
}

// --- Failures of ReadMsg -----------------------------------------------------------------

struct ReadFailure {
  const char* name;
  void (*fault)(sim::PeerConfig&);
  UINT32 blocking;
  UINT32 room;
  EFI_STATUS status;
  UINT32 length_out;
  const char* message;  // a line that must have been printed, or null
};
void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.name; }

class IndexedReadFailureTest : public IndexedTest, public ::testing::WithParamInterface<ReadFailure> {
 protected:
  IndexedReadFailureTest() {
    InitialPeer(1).fault_client = kEcho;
    GetParam().fault(InitialPeer(1));
  }
};

// A healthy request to the echo client on ZULE-2 (80 bytes), then one ReadMsg
// of its reply, spoilt by one knob.
TEST_P(IndexedReadFailureTest, ReturnsItsStatusLengthAndMessage) {
  const ReadFailure& c = GetParam();
  ASSERT_EQ(Send(1, Pattern(80)), EFI_SUCCESS);
  EXPECT_EQ(Read(1, c.blocking, c.room), c.status);
  EXPECT_EQ(length_, c.length_out);
  if (c.message != nullptr) {
    EXPECT_THAT(DebugLinesAt(kDebugError), Contains(std::string(c.message)));
  }
  if (c.status != EFI_SUCCESS) {
    EXPECT_THAT(DebugLines(), Not(Contains("ZULE2 ReadMsg:\n")));
  }
}

constexpr const char* kTimeout1 =
    "ZulePacketRead: (1) EFI_TIMEOUT due to circular buffer not filled with full message after 5 seconds waiting\n";
constexpr const char* kTimeout2 =
    "ZulePacketRead: (2) EFI_TIMEOUT due to circular buffer not filled with full message after 5 seconds waiting";

INSTANTIATE_TEST_SUITE_P(
    Faults, IndexedReadFailureTest,
    ::testing::Values(
        ReadFailure{"Healthy", [](sim::PeerConfig&) {}, 1, 80, EFI_SUCCESS, 80, nullptr},
        ReadFailure{"ExactlyTheRoomBlocking2", [](sim::PeerConfig&) {}, 2, 80, EFI_SUCCESS, 80, nullptr},
        ReadFailure{"NoReplyBlocking", [](sim::PeerConfig& p) { p.no_reply = true; }, 1, 80, EFI_TIMEOUT, 0, kTimeout1},
        ReadFailure{"NoReplyNonBlocking", [](sim::PeerConfig& p) { p.no_reply = true; }, 0, 80, EFI_NO_RESPONSE, 0,
                    nullptr},
        ReadFailure{"FirmwareBufferOverflowed", [](sim::PeerConfig& p) { p.overflowed_pointers = true; }, 1, 80,
                    EFI_DEVICE_ERROR, 0, nullptr},
        ReadFailure{"PacketLongerThanTheBuffer", [](sim::PeerConfig& p) { p.reply_length_override = 511; }, 1, 600,
                    EFI_DEVICE_ERROR, 0, nullptr},
        ReadFailure{"PacketLongerThanTheRoom", [](sim::PeerConfig&) {}, 1, 79, EFI_BUFFER_TOO_SMALL, 0,
                    "ZulePacketRead: EFI_BUFFER_TOO_SMALL "},
        ReadFailure{"BodyTooSlow", [](sim::PeerConfig& p) { p.slow_words = true; }, 1, 80, EFI_TIMEOUT, 0, kTimeout2},
        ReadFailure{"ReadyLostAfterTheBody", [](sim::PeerConfig& p) { p.drop_ready_after_reply_packets = 1; }, 1, 80,
                    EFI_DEVICE_ERROR, 0, nullptr},
        ReadFailure{"EmptyPacketFirstButIncomplete", [](sim::PeerConfig& p) { p.leading_empty_packet = true; }, 1, 80,
                    EFI_DEVICE_ERROR, 0, nullptr},
        ReadFailure{"EmptyMessage", [](sim::PeerConfig& p) { p.empty_reply = true; }, 1, 80, EFI_SUCCESS, 0, nullptr},
        ReadFailure{"RoomUsedUpBeforeTheCompleteBit", [](sim::PeerConfig& p) { p.no_complete_bit = true; }, 1, 80,
                    EFI_BUFFER_TOO_SMALL, 0, nullptr},
        ReadFailure{"NoRoom", [](sim::PeerConfig&) {}, 1, 0, EFI_BUFFER_TOO_SMALL, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IndexedTest, ReadMsgStopsAtTheMessageDeadlineBetweenPackets) {
  // 200 bytes in 60-byte packets three seconds apart: the fourth would come
  // after the 5 s message deadline.
  InitialPeer(1).orvo_depth = 16;
  InitialPeer(1).reply_packet_gap = 3 * sim::kSecond;
  ASSERT_EQ(Send(1, Pattern(200)), EFI_SUCCESS);
  EXPECT_EQ(Read(1, 1, 200), EFI_TIMEOUT);
  EXPECT_EQ(length_, 200u) << "Length keeps its entry value";
  const std::vector<uint8_t> sent = Pattern(200);
  EXPECT_EQ(Bytes(buffer_.data(), 180), std::vector<uint8_t>(sent.begin(), sent.begin() + 180))
      << "the packets read so far stay in Message";
}

TEST_F(IndexedTest, ReadMsgReadinessFailuresLeaveLengthAlone) {
  // Not ready and non-blocking: no initialisation.
  EXPECT_EQ(Read(1, 0, 40), EFI_DEVICE_ERROR);
  EXPECT_EQ(length_, 40u);
  EXPECT_THAT(DebugLines(), Not(Contains("OrvoZuleInitialize () - Start\n")));

  // Blocking, and the initialisation refuses the firmware state.
  In([&] { Board().SetHfSts1(1, 0x00001245); });
  EXPECT_EQ(Read(1, 1, 40), EFI_DEVICE_ERROR);
  EXPECT_EQ(length_, 40u);

  // Host side up, firmware not ready: the blocking wait runs its 15 s.
  In([&] {
    Board().SetHfSts1(1, 0x00000245);
    ASSERT_EQ(InitializeZule(1), EFI_SUCCESS);
  });
  Peer(1).mutable_config().never_ready = true;
  Peer(1).SetReady(false);
  const sim::Nanoseconds start = Now();
  EXPECT_EQ(Read(1, 1, 40), EFI_TIMEOUT);
  EXPECT_GE(Now() - start, 15 * sim::kSecond);
  EXPECT_EQ(length_, 40u);
  EXPECT_EQ(LastDebugLine(kDebugError),
            "WaitForORVOReady: EFI_TIMEOUT due to ORVO_RDY bit not set after 15 seconds waiting");
}

// --- Failures of SendMsg -----------------------------------------------------------------

TEST_F(IndexedTest, SendFailsWhenTheHostBufferNeverEmpties) {
  InitialPeer(0).no_consume = true;
  const sim::Nanoseconds start = Now();
  EXPECT_EQ(Send(0, Pattern(600)), EFI_TIMEOUT);
  EXPECT_GE(Now() - start, 5 * sim::kSecond);
  EXPECT_EQ(LastDebugLine(kDebugError),
            "ZulePacketWrite: EFI_TIMEOUT due to circular buffer never emptied after 5 seconds waiting");
  EXPECT_EQ(HostWords(0), 128u) << "the first packet went, the second found no room";
}

TEST_F(IndexedTest, SendFailsWhenReadyDropsAfterAPacket) {
  InitialPeer(4).drop_ready_after_host_packets = 1;
  EXPECT_EQ(Send(4, Pattern(600)), EFI_DEVICE_ERROR);
  EXPECT_EQ(HostWords(4), 128u) << "only the first packet was written";
}

TEST_F(IndexedTest, SendFailuresBeforeTheFirstPacket) {
  config_.board.functions[4].bar_low = 0;
  EXPECT_EQ(Send(4, Pattern(8)), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Logged("CheckAndFixZuleForAccess () -MMIO Bar for ZULE3 isn't programmed in this phase\n"));

  // The initialisation fails: its own status does not show.
  In([&] { Board().SetHfSts1(1, 0x00040245); });
  EXPECT_EQ(Send(1, Pattern(8)), EFI_DEVICE_ERROR);

  // Host side up, firmware not ready within 15 s.
  In([&] {
    Board().SetHfSts1(1, 0x00000245);
    ASSERT_EQ(InitializeZule(1), EFI_SUCCESS);
  });
  Peer(1).mutable_config().never_ready = true;
  Peer(1).SetReady(false);
  EXPECT_EQ(Send(1, Pattern(8)), EFI_TIMEOUT);
  EXPECT_EQ(HostWords(1), 0u);
}

// A host buffer shallower than two words has no room for a header and a body
// word: the send refuses before writing anything.
TEST_F(IndexedTest, SendRefusesAHostBufferTooShallowForAPacket) {
  for (uint8_t depth : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "depth " << +depth);
    Peer(4).mutable_config().host_depth = depth;
    Board().PowerOnReset();
    Board().ClearAccessLog();
    EXPECT_EQ(Send(4, Pattern(8)), EFI_DEVICE_ERROR);
    EXPECT_THAT(WordsWritten(4), IsEmpty());
    EXPECT_EQ(Send(4, {}), EFI_SUCCESS) << "an empty message needs no room";
  }
}

// --- Send with acknowledge -------------------------------------------------------------------

TEST_F(IndexedTest, SendwAckReturnsAFailedSendAtOnce) {
  config_.board.functions[1].bar_low = 0;
  config_.board.functions[1].bar_high = 0;
  EXPECT_EQ(Echo(1, Pattern(8), 32), EFI_DEVICE_ERROR);
  EXPECT_EQ(length_, 32u);
  for (const auto& line : DebugLines()) EXPECT_EQ(line.find("Retrying"), std::string::npos) << line;
}

TEST_F(IndexedTest, SendwAckRetriesAReceiveThatStoredNothing) {
  InitialPeer(0).no_reply = true;
  InitialPeer(0).reply_fault_limit = 2;
  ASSERT_EQ(Echo(0, Pattern(24), 24), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buffer_.data(), 24), Pattern(24));
  ASSERT_EQ(Peer(0).received().size(), 3u);
  for (const auto& request : Peer(0).received()) EXPECT_EQ(request.body, Pattern(24));
  EXPECT_THAT(DebugLinesAt(kDebugError),
              testing::IsSupersetOf({"ZULE1 SendwAck: Retrying after 1 failed attempt - Status = EFI_TIMEOUT\n",
                                     "ZULE1 SendwAck: Retrying after 2 failed attempt - Status = EFI_TIMEOUT\n"}));
}

TEST_F(IndexedTest, SendwAckGivesUpAfterThreeFailedReceives) {
  InitialPeer(4).no_reply = true;
  EXPECT_EQ(Echo(4, Pattern(24), 24), EFI_TIMEOUT);
  EXPECT_EQ(length_, 0u) << "what the last receive left";
  std::vector<std::string> retries;
  for (const auto& line : DebugLinesAt(kDebugError)) {
    if (line.find("Retrying") != std::string::npos) retries.push_back(line);
  }
  EXPECT_THAT(retries, ElementsAre("ZULE3 SendwAck: Retrying after 1 failed attempt - Status = EFI_TIMEOUT\n",
                                   "ZULE3 SendwAck: Retrying after 2 failed attempt - Status = EFI_TIMEOUT\n",
                                   "ZULE3 SendwAck: Retrying after 3 failed attempt - Status = EFI_TIMEOUT\n"));
  EXPECT_EQ(Peer(4).received().size(), 3u);
}

struct StoredCase {
  const char* name;
  void (*fault)(sim::PeerConfig&);
  UINT32 room;
  EFI_STATUS status;
};
void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class IndexedStoredReplyTest : public IndexedTest, public ::testing::WithParamInterface<StoredCase> {
 protected:
  IndexedStoredReplyTest() { GetParam().fault(InitialPeer(0)); }
};

// Once a failed receive has put reply words where the request was, sending
// "the request" again would send those words: SendwAck stops there.
TEST_P(IndexedStoredReplyTest, SendwAckDoesNotResendOverwrittenRequests) {
  const StoredCase& c = GetParam();
  EXPECT_EQ(Echo(0, Pattern(600), c.room), c.status);
  EXPECT_EQ(Peer(0).received().size(), 1u);
  std::vector<std::string> retries;
  for (const auto& line : DebugLinesAt(kDebugError)) {
    if (line.find("Retrying") != std::string::npos) retries.push_back(line);
  }
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0], std::string("ZULE1 SendwAck: Retrying after 1 failed attempt - Status = ") +
                            (c.status == EFI_DEVICE_ERROR ? "EFI_DEVICE_ERROR\n" : "EFI_BUFFER_TOO_SMALL\n"));
  EXPECT_EQ(length_, 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, IndexedStoredReplyTest,
                         ::testing::Values(StoredCase{"ReadyLostAfterTheFirstPacket",
                                                      [](sim::PeerConfig& p) { p.drop_ready_after_reply_packets = 1; },
                                                      600, EFI_DEVICE_ERROR},
                                           StoredCase{"SecondPacketLongerThanTheRoomLeft", [](sim::PeerConfig&) {}, 520,
                                                      EFI_BUFFER_TOO_SMALL}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Receive capacities ------------------------------------------------------------------------

// The caller's buffer holds the capacity rounded up to whole words and not a
// byte more; replies up to the capacity fill it, longer ones are refused
// without a store past it.
struct CapacityCase {
  UINT32 capacity;
  uint32_t reply;
  EFI_STATUS status;
};
void PrintTo(const CapacityCase& c, std::ostream* os) { *os << "capacity " << c.capacity << ", reply " << c.reply; }

class IndexedCapacityTest : public IndexedTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(IndexedCapacityTest, ReplyFitsTheRoundedUpBufferOrIsRefused) {
  const CapacityCase& c = GetParam();
  const std::vector<uint8_t> reply = Pattern(c.reply, 0x31);
  const size_t words = (c.capacity + 3) / 4;
  std::vector<UINT32> buffer = GuardedBuffer(words);
  UINT32 length = c.capacity;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  In([&] { ASSERT_EQ(InitializeZule(1), EFI_SUCCESS); });
  Peer(1).QueueReply(kEcho, kHost, reply);
  Advance(10);
  In([&] { status = ReadMsg(1, 1, buffer.data(), &length); });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(GuardsOverwritten(buffer, words), 0u) << "stored past the capacity rounded up to 4 bytes";
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(length, c.reply);
    EXPECT_EQ(Bytes(buffer.data(), c.reply), reply);
  } else {
    EXPECT_EQ(length, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    NotWholeWords, IndexedCapacityTest,
    ::testing::Values(CapacityCase{1, 1, EFI_SUCCESS}, CapacityCase{3, 3, EFI_SUCCESS}, CapacityCase{5, 4, EFI_SUCCESS},
                      CapacityCase{5, 5, EFI_SUCCESS}, CapacityCase{6, 6, EFI_SUCCESS}, CapacityCase{7, 7, EFI_SUCCESS},
                      CapacityCase{0, 0, EFI_BUFFER_TOO_SMALL}, CapacityCase{3, 4, EFI_BUFFER_TOO_SMALL},
                      CapacityCase{4, 5, EFI_BUFFER_TOO_SMALL}, CapacityCase{4, 7, EFI_BUFFER_TOO_SMALL},
                      CapacityCase{5, 6, EFI_BUFFER_TOO_SMALL}, CapacityCase{5, 8, EFI_BUFFER_TOO_SMALL},
                      // Two packets (508 + the rest): the second is stored at byte 508.
                      CapacityCase{510, 510, EFI_SUCCESS}, CapacityCase{513, 513, EFI_SUCCESS},
                      CapacityCase{510, 511, EFI_BUFFER_TOO_SMALL}, CapacityCase{513, 516, EFI_BUFFER_TOO_SMALL}),
    [](const auto& info) {
      return "Capacity" + std::to_string(info.param.capacity) + "Reply" + std::to_string(info.param.reply);
    });

// --- Misaligned packets ------------------------------------------------------------------------

TEST_F(IndexedTest, PacketAfterABodyOfOddLengthIsAProtocolError) {
  In([&] { ASSERT_EQ(InitializeZule(1), EFI_SUCCESS); });
  // Whole-word bodies before the last packet are fine.
  Peer(1).QueueRawWords(
      {Header(kEcho, kHost, 8, false), 0x44332211, 0x88776655, Header(kEcho, kHost, 3, true), 0x00CCBBAA});
  Advance(10);
  EXPECT_EQ(Read(1, 1, 64), EFI_SUCCESS);
  EXPECT_EQ(length_, 11u);
  EXPECT_EQ(Bytes(buffer_.data(), 11),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xAA, 0xBB, 0xCC}));

  // 5 bytes without the complete bit, then 4 more: the second packet would
  // land at byte 4 and overwrite byte 4 of the first.
  Peer(1).QueueRawWords(
      {Header(kEcho, kHost, 5, false), 0x44332211, 0x00000055, Header(kEcho, kHost, 4, true), 0xDDCCBBAA});
  Advance(10);
  EXPECT_EQ(Read(1, 1, 64), EFI_DEVICE_ERROR);
  EXPECT_EQ(length_, 0u);
  EXPECT_EQ(Bytes(buffer_.data(), 5), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55}));
}

// An empty packet is a whole message or nothing: after a body it would end a
// message the firmware never completed.
TEST_F(IndexedTest, EmptyPacketAfterABodyIsAProtocolError) {
  In([&] { ASSERT_EQ(InitializeZule(4), EFI_SUCCESS); });
  Peer(4).QueueRawWords({Header(kEcho, kHost, 8, false), 0x44332211, 0x88776655, Header(kEcho, kHost, 0, true)});
  Advance(10);
  EXPECT_EQ(Read(4, 1, 64), EFI_DEVICE_ERROR);
  EXPECT_EQ(length_, 0u);
  EXPECT_EQ((Peer(4).orvo_control() >> 8) & 0xFF, (Peer(4).orvo_control() >> 16) & 0xFF) << "all four words taken";
  EXPECT_THAT(DebugLines(), Not(Contains("ZULE3 ReadMsg:\n")));
}

// --- Windows that disappear ---------------------------------------------------------------------

TEST_F(IndexedTest, FunctionHiddenBetweenPacketsFailsTheNextStep) {
  // Hidden once the firmware has taken the first of three packets.
  // The first doorbell is the initialisation's, the second the first packet's.
  When([this] { return Peer(0).doorbells() >= 2; }, [this] { Hide(0); });
  EXPECT_EQ(Send(0, Pattern(1200)), EFI_DEVICE_ERROR);
  EXPECT_EQ(WordsWritten(0).size(), 128u) << "the second packet's access check failed";
  EXPECT_THAT(LowAccesses(), IsEmpty());
}

// The bare wait, and a blocking read waiting in it with the host side up:
// the read must pass the lost window on, not call it a timeout.
TEST_F(IndexedTest, FunctionHiddenDuringTheReadyWaitEndsIt) {
  In([&] { ASSERT_EQ(InitializeZule(4), EFI_SUCCESS); });
  Peer(4).mutable_config().never_ready = true;
  std::vector<UINT32> message(4, 0xEEEEEEEE);
  UINT32 length = 16;
  const struct {
    const char* name;
    std::function<EFI_STATUS()> op;
  } kWaits[] = {
      {"WaitForORVOReady", [] { return WaitForORVOReady(4); }},
      {"blocking ReadMsg", [&] { return ReadMsg(4, 1, message.data(), &length); }},
  };
  for (const auto& wait : kWaits) {
    SCOPED_TRACE(wait.name);
    Board().SidebandWrite(sim::SidebandModel::kFunctionDisablePid, sim::FunctionDisableOffset(Board().Series(), 4), 0);
    Peer(4).SetReady(false);
    EFI_STATUS status = EFI_SUCCESS;
    sim::Nanoseconds start = 0;
    In([&] {
      start = Now();
      Board().ScheduleForBoot(Now() + 100 * sim::kMillisecond, [this] { Hide(4); });
      status = wait.op();
    });
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_LT(Now() - start, 200 * sim::kMillisecond);
  }
  EXPECT_EQ(length, 16u) << "the read's readiness steps leave Length alone";
  EXPECT_THAT(LowAccesses(), IsEmpty());
}

TEST_F(IndexedTest, FunctionHiddenBeforeAPacketReadFailsIt) {
  UINT32 header = 0;
  std::vector<UINT32> buffer(4, 0);
  UINT32 length = 16;
  EFI_STATUS status = EFI_SUCCESS;
  Boot([&] {
    Hide(1);
    BOOLEAN stored = FALSE;
    status = ZulePacketRead(1, 1, &header, buffer.data(), &length, &stored);
  });
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_EQ(length, 0u);
  EXPECT_THAT(LowAccesses(), IsEmpty());
  EXPECT_THAT(Board().UnclaimedAccesses(), IsEmpty());
}

// Hidden between two lookups of one call, right after the first one ended:
// the next lookup reads the device id as absent and the call fails there,
// before the function's window or the firmware sees anything.
struct HiddenMidCall {
  const char* name;
  unsigned fn;
  unsigned trigger_fn;  // whose configuration access the hide follows
  uint32_t trigger_offset;
  bool trigger_write;
  bool send;  // SendMsg, else a blocking ReadMsg
};
void PrintTo(const HiddenMidCall& c, std::ostream* os) { *os << c.name; }

class IndexedHiddenMidCallTest : public IndexedTest, public ::testing::WithParamInterface<HiddenMidCall> {};

TEST_P(IndexedHiddenMidCallTest, FailsTheCallAtTheNextLookup) {
  const HiddenMidCall& c = GetParam();
  const auto trigger = ConfigAccess(c.trigger_fn, c.trigger_offset, c.trigger_write);
  std::vector<UINT32> message = WordBuffer(Pattern(8), 16);
  UINT32 length = 16;
  EFI_STATUS status = EFI_SUCCESS;
  Boot([&] {
    Board().ClearAccessLog();
    HideAfter(c.fn, trigger);
    status = c.send ? SendMsg(c.fn, message.data(), 8, kHost, kEcho) : ReadMsg(c.fn, 1, message.data(), &length);
  });
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_EQ(length, 16u);

  // After the trigger, one access to the function: the device id, absent.
  const std::vector<sim::Access> log = Board().AccessLog();
  auto at = std::find_if(log.begin(), log.end(), trigger);
  ASSERT_NE(at, log.end());
  std::vector<std::string> after;
  for (++at; at != log.end(); ++at) {
    if (at->unit == sim::Unit::kConfig && at->device_number == 22 && at->function == c.fn) {
      char text[48];
      std::snprintf(text, sizeof text, "%s 0x%x = 0x%x", at->write ? "W" : "R", at->offset, at->value);
      after.push_back(text);
    }
  }
  EXPECT_THAT(after, ElementsAre("R 0x2 = 0xffff"));
  EXPECT_THAT(WindowAccesses(c.fn), IsEmpty());
  EXPECT_EQ(Peer(c.fn).doorbells(), 0u);
  EXPECT_THAT(LowAccesses(), IsEmpty());
  EXPECT_THAT(DebugLines(), Not(Contains(HasSubstr("Msg:")))) << "nothing was dumped";
}

INSTANTIATE_TEST_SUITE_P(Steps, IndexedHiddenMidCallTest,
                         ::testing::Values(
                             // ReadMsg's opening access check enabled decode; its window lookup follows.
                             HiddenMidCall{"ReadMsgAfterTheAccessCheck", 1, 1, 0x04, true, false},
                             // The send's mode query reads ZULE-1's HfSts1; the send's own lookup follows.
                             HiddenMidCall{"SendMsgOnZule3AfterTheModeQuery", 4, 0, 0x40, false, true},
                             HiddenMidCall{"SendMsgOnZule1AfterTheModeQuery", 0, 0, 0x40, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Register sequences ----------------------------------------------------------------------

// The bus accesses of one operation as tokens: "cfg4 R16 02" for a 16-bit read
// of ZULE-3's configuration offset 0x02, "HostControl W" for a store to a
// window register, "hpet" for a read of the HPET main counter (a deadline
// started or tested), "stall" for a run of PM-timer reads. Enabling the HPET
// range is left out: it is the timing code's business.
class IndexedSequenceTest : public IndexedTest {
 protected:
  std::vector<std::string> Tokens(const std::vector<sim::Access>& log, std::vector<sim::Access>* window = nullptr) {
    static const char* const kRegister[] = {"HostWriteWindow", "HostControl", "OrvoReadWindow", "OrvoControl"};
    const uint64_t zule_config = sim::Board::kEcamBase + (uint64_t{22} << 15);
    std::vector<std::string> out;
    for (const auto& a : log) {
      const char rw = a.write ? 'W' : 'R';
      char text[64];
      if (a.space == sim::Space::kIo && a.address == 0x1808) {
        if (out.empty() || out.back() != "stall") out.push_back("stall");
        continue;
      }
      if (a.space != sim::Space::kMemory) {
        std::snprintf(text, sizeof text, "io %c%u %llx", rw, a.width * 8, static_cast<unsigned long long>(a.address));
      } else if (a.address >= zule_config && a.address < zule_config + 0x8000) {
        std::snprintf(text, sizeof text, "cfg%u %c%u %02x", static_cast<unsigned>((a.address >> 12) & 7), rw,
                      a.width * 8, static_cast<unsigned>(a.address & 0xFFF));
      } else if (a.address >= 0xFED00000 && a.address < 0xFED00400) {
        if (a.address != 0xFED000F0 || a.write) continue;
        std::snprintf(text, sizeof text, "hpet");
      } else if (a.address >= sim::Board::kEcamBase && a.address < sim::Board::kEcamBase + sim::Board::kEcamSize &&
                 ((a.address >> 15) & 0x1F) == 31) {
        continue;  // the sideband window the HPET is enabled through
      } else {
        bool named = false;
        for (unsigned fn : {0u, 1u, 4u}) {
          const uint64_t base = WindowOf(fn);
          if (a.address >= base && a.address < base + 0x10 && (a.address & 3) == 0 && a.width == 4) {
            std::snprintf(text, sizeof text, "%s %c", kRegister[(a.address - base) / 4], rw);
            if (window != nullptr) window->push_back(a);
            named = true;
          }
        }
        if (!named) {
          std::snprintf(text, sizeof text, "mem %c%u %llx", rw, a.width * 8,
                        static_cast<unsigned long long>(a.address));
        }
      }
      out.push_back(text);
    }
    return out;
  }

  // The tokens of `op`, run on a board on which ZULE-3's host side is up.
  std::vector<std::string> Sequence(const std::function<void()>& setup, const std::function<void()>& op,
                                    std::vector<sim::Access>* window = nullptr) {
    In([&] { ASSERT_EQ(InitializeZule(4), EFI_SUCCESS); });
    setup();
    Advance(10);
    std::vector<sim::Access> log;
    In([&] {
      Board().ClearAccessLog();
      op();
      log = Board().AccessLog();
    });
    return Tokens(log, window);
  }

  static std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  }

  // The access check of ZULE-1 (64-bit BAR) and ZULE-3 (32-bit BAR): the
  // command register's low byte is read and written back, never wider.
  const std::vector<std::string> kCheck1 = {"cfg0 R16 02", "cfg0 R32 10", "cfg0 R32 14", "cfg0 R8 04", "cfg0 W8 04"};
  const std::vector<std::string> kCheck3 = {"cfg4 R16 02", "cfg4 R32 10", "cfg4 R8 04", "cfg4 W8 04"};
};

TEST_F(IndexedSequenceTest, AccessCheckAndInitialisation) {
  std::vector<std::string> tokens;
  In([&] {
    Board().ClearAccessLog();
    CheckAndFixZuleForAccess(0);
    tokens = Tokens(Board().AccessLog());
  });
  EXPECT_THAT(tokens, ::testing::ElementsAreArray(kCheck1));

  // InterruptDelivery is a byte read-modify-write between the HfSts1 check
  // and the ready wait; H_RDY goes up on a fresh HostControl.
  In([&] {
    Board().ClearAccessLog();
    ASSERT_EQ(InitializeZule(4), EFI_SUCCESS);
    tokens = Tokens(Board().AccessLog());
  });
  EXPECT_TRUE(ContainsInOrder(tokens, {"HostControl R", "cfg4 R32 40", "cfg4 R8 a0", "cfg4 W8 a0", "hpet",
                                       "OrvoControl R", "HostControl R", "HostControl W"}));
  EXPECT_THAT(tokens, Not(Contains(::testing::AnyOf("cfg4 R16 a0", "cfg4 R32 a0", "cfg4 W16 a0", "cfg4 W32 a0"))));
  // Once up, nothing but the access check and one look at H_RDY.
  In([&] {
    Board().ClearAccessLog();
    ASSERT_EQ(InitializeZule(4), EFI_SUCCESS);
    tokens = Tokens(Board().AccessLog());
  });
  EXPECT_THAT(tokens, ::testing::ElementsAreArray(Join({kCheck3, {"HostControl R"}})));
}

TEST_F(IndexedSequenceTest, PacketReads) {
  UINT32 header = 0;
  UINT32 body[4] = {};
  UINT32 length = 16;
  BOOLEAN stored = FALSE;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  std::vector<sim::Access> window;

  // HostControl kept from the start, then the header; the body only once the
  // body deadline runs; the pause after the packet; and last, bit 2 set on a
  // fresh HostControl.
  std::vector<std::string> tokens = Sequence(
      [&] {
        Peer(4).QueueRawWords({Header(kEcho, kHost, 3, true), 0x00CCBBAA});
      },
      [&] { status = ZulePacketRead(4, 1, &header, body, &length, &stored); }, &window);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(length, 3u);
  EXPECT_TRUE(ContainsInOrder(tokens, {"HostControl R", "OrvoReadWindow R", "hpet", "OrvoControl R", "OrvoReadWindow R",
                                       "stall", "OrvoControl R", "HostControl R", "HostControl W"}));
  EXPECT_EQ(tokens.back(), "HostControl W");
  ASSERT_GE(window.size(), 2u);
  EXPECT_EQ(window.back().value, window[window.size() - 2].value | 0x4) << "bit 2 set on the value just read";

  // An empty packet: HostControl as read at the start, with bits 1 and 2.
  window.clear();
  length = 16;
  tokens = Sequence([&] { Peer(4).QueueRawWords({Header(kEcho, kHost, 0, true)}); },
                    [&] { status = ZulePacketRead(4, 1, &header, body, &length, &stored); }, &window);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(ContainsInOrder(tokens, {"HostControl R", "OrvoReadWindow R", "HostControl W"}));
  EXPECT_EQ(tokens.back(), "HostControl W");
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "HostControl R"), 1) << "no fresh read for the signal";
  ASSERT_GE(window.size(), 2u);
  EXPECT_EQ(window.back().value, window[0].value | 0x6);
}

TEST_F(IndexedSequenceTest, NonBlockingReadLooksOnceAtTheFirmware) {
  EFI_STATUS status = EFI_DEVICE_ERROR;
  UINT32 body[4] = {};
  UINT32 length = 16;
  const std::vector<std::string> tokens = Sequence([&] { Peer(4).QueueRawWords({Header(kEcho, kHost, 0, true)}); },
                                                   [&] { status = ReadMsg(4, 0, body, &length); });
  EXPECT_EQ(status, EFI_SUCCESS);
  // Readiness through a fresh window, one look at ORVO_RDY instead of the
  // ready wait, the message deadline, then the packet.
  EXPECT_TRUE(ContainsInOrder(tokens, Join({kCheck3,
                                            kCheck3,
                                            {"HostControl R", "OrvoControl R", "OrvoControl R", "hpet",
                                             "OrvoReadWindow R", "HostControl W"}})));
  EXPECT_THAT(tokens, Not(Contains("stall"))) << "no pause: nothing waited";
}

TEST_F(IndexedSequenceTest, OnePacketSend) {
  EFI_STATUS status = EFI_DEVICE_ERROR;
  std::vector<UINT32> words = {0x44332211, 0x00000055};
  const std::vector<std::string> tokens = Sequence([] {}, [&] { status = SendMsg(4, words.data(), 5, kHost, kEcho); });
  EXPECT_EQ(status, EFI_SUCCESS);
  // ZULE-1's mode and the readiness before anything else; then the depth,
  // the room under its deadline, the header and body words, bit 2, and a
  // last look at ORVO_RDY.
  EXPECT_TRUE(ContainsInOrder(tokens, {"cfg0 R32 40", "OrvoControl R", "HostControl R", "HostControl R", "hpet",
                                       "HostControl R", "HostWriteWindow W", "HostWriteWindow W", "HostWriteWindow W",
                                       "HostControl R", "HostControl W", "OrvoControl R"}));
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "HostWriteWindow W"), 3);
  EXPECT_EQ(tokens.back(), "OrvoControl R");
}

// --- Caller errors -------------------------------------------------------------------------------

TEST_F(IndexedTest, BadFunctionNumbersAndNullPointersAreRefusedBeforeAnyAccess) {
  std::vector<UINT32> message(8, 0);
  UINT32 length = 16;
  std::vector<EFI_STATUS> statuses;
  uint64_t accesses = 0;
  Boot([&] {
    const auto& counts = Board().Counts();
    const uint64_t before = counts.mmio_reads + counts.mmio_writes + counts.io_reads + counts.io_writes;
    for (UINT32 fn : {2u, 3u, 5u, 7u, 8u, 0xFFFFFFFFu}) {
      statuses.push_back(SendwAck(fn, message.data(), 4, &length, kHost, kEcho));
      statuses.push_back(ReadMsg(fn, 1, message.data(), &length));
      statuses.push_back(SendMsg(fn, message.data(), 4, kHost, kEcho));
    }
    statuses.push_back(SendwAck(0, nullptr, 4, &length, kHost, kEcho));
    statuses.push_back(SendwAck(0, message.data(), 4, nullptr, kHost, kEcho));
    statuses.push_back(ReadMsg(0, 1, nullptr, &length));
    statuses.push_back(ReadMsg(0, 1, message.data(), nullptr));
    statuses.push_back(SendMsg(0, nullptr, 4, kHost, kEcho));
    statuses.push_back(GetOrvoMode(nullptr));
    accesses = counts.mmio_reads + counts.mmio_writes + counts.io_reads + counts.io_writes - before;
  });
  EXPECT_THAT(statuses, ::testing::Each(EFI_INVALID_PARAMETER));
  EXPECT_EQ(accesses, 0u);
  EXPECT_EQ(length, 16u);
  EXPECT_THAT(DebugLines(), IsEmpty());
}

}  // namespace
