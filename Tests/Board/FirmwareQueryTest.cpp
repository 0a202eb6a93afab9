// SPDX-License-Identifier: BSD-2-Clause-Patent
// The two start-up queries, seen from outside a whole boot: what the
// firmware answers (or fails to), the trace lines and status codes, and the
// Setup fields written back with every other byte of the record untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "BoardFixture.h"

namespace {

using ::testing::Contains;
using ::testing::Not;

// Setup fields, written out here from the record's published layout.
constexpr size_t kMajor = 66, kMinor = 67, kFirmwareVersion = 68, kInterfaceInfo = 84;
constexpr size_t kDriverFieldsFirst = 65, kDriverFieldsEnd = 86;

constexpr uint32_t kMismatchType = 0x80000002;
constexpr uint32_t kMismatchValue = 0x01000005;

const std::string kRequestFailed = "Get ORVO-BIOS Interface version request status = EFI_DEVICE_ERROR\n";
const std::string kMismatch = "MORIX: Version are not match\n";

class FirmwareQueryTest : public BoardTest {
 protected:
  FirmwareQueryTest() {
    // A record whose every byte is recognisable, so that a stray write shows.
    std::vector<uint8_t>& setup = InitialSetup();
    for (size_t i = 0; i < setup.size(); ++i) setup[i] = static_cast<uint8_t>(0x5A ^ i);
    setup[kSetupOrvoEnableOffset] = 1;
    initial_ = setup;
  }

  // Boots and returns the Setup record written back.
  std::vector<uint8_t> BootAndReadSetup() {
    const sim::BootResult& boot = StartDriver();
    EXPECT_EQ(boot.entry_status, EFI_SUCCESS);
    EXPECT_NE(Protocol(), nullptr) << "no query outcome keeps the protocol from being installed";
    std::optional<std::vector<uint8_t>> setup = SetupNow();
    if (!setup) {
      ADD_FAILURE() << "Setup was not written back";
      return {};
    }
    EXPECT_EQ(setup->size(), initial_.size());
    for (size_t i = 0; i < std::min(setup->size(), initial_.size()); ++i) {
      if (i >= kDriverFieldsFirst && i < kDriverFieldsEnd) continue;
      EXPECT_EQ((*setup)[i], initial_[i]) << "Setup byte " << i << " changed";
    }
    return *setup;
  }
  static uint16_t Le16(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
  }
  size_t MismatchReports() {
    size_t count = 0;
    for (const auto& report : Uefi().StatusCodes()) {
      if (report.type == kMismatchType && report.value == kMismatchValue) ++count;
    }
    return count;
  }

  std::vector<uint8_t> initial_;
};

// --- Interface version --------------------------------------------------------

struct InterfaceCase {
  const char* name;
  void (*peer)(sim::PeerConfig&);
  uint8_t major, minor;
  uint16_t info;
  bool request_failed;
  bool mismatch;
};
void PrintTo(const InterfaceCase& c, std::ostream* os) { *os << c.name; }

class InterfaceVersionTest : public FirmwareQueryTest, public ::testing::WithParamInterface<InterfaceCase> {
 protected:
  InterfaceVersionTest() {
    InitialPeer(0).interface_info = 0x1234;
    InitialPeer(0).fault_client = 0x20;
    GetParam().peer(InitialPeer(0));
  }
};

TEST_P(InterfaceVersionTest, RecordsTheReplyOrTheExpectedVersion) {
  const InterfaceCase& c = GetParam();
  const std::vector<uint8_t> setup = BootAndReadSetup();
  ASSERT_FALSE(setup.empty());
  EXPECT_EQ(setup[kMajor], c.major);
  EXPECT_EQ(setup[kMinor], c.minor);
  EXPECT_EQ(Le16(setup, kInterfaceInfo), c.info);

  const std::vector<std::string> lines = TraceLines();
  char firmware_line[96];
  std::snprintf(firmware_line, sizeof firmware_line, "MORIX: Major Ver = %x; Minor Ver = %x in ORVO firmware\n",
                c.major, c.minor);
  auto at = std::find(lines.begin(), lines.end(), firmware_line);
  ASSERT_NE(at, lines.end()) << firmware_line;
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "MORIX: Major Ver = 1; Minor Ver = 2 in QUARNE\n");
  if (c.request_failed) {
    ASSERT_NE(at, lines.begin());
    EXPECT_EQ(*(at - 1), kRequestFailed);
  } else {
    EXPECT_THAT(lines, Not(Contains(kRequestFailed)));
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kMismatch), c.mismatch ? 1 : 0);
  EXPECT_EQ(MismatchReports(), c.mismatch ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, InterfaceVersionTest,
    ::testing::Values(
        InterfaceCase{"Matching", [](sim::PeerConfig&) {}, 1, 2, 0x1234, false, false},
        InterfaceCase{"MinorDiffers", [](sim::PeerConfig& p) { p.interface_minor = 3; }, 1, 3, 0x1234, false, true},
        InterfaceCase{"MajorDiffers", [](sim::PeerConfig& p) { p.interface_major = 2; }, 2, 2, 0x1234, false, true},
        InterfaceCase{"NoReply", [](sim::PeerConfig& p) { p.no_reply = true; }, 1, 2, 0, true, false},
        // The header of an empty reply is all there is: the receive waits for
        // a body word until it gives up.
        InterfaceCase{"EmptyReply", [](sim::PeerConfig& p) { p.empty_reply = true; }, 1, 2, 0, true, false},
        // An empty packet ahead of the reply is received with success and no
        // bytes: that counts as failure too.
        InterfaceCase{"EmptyPacketFirst", [](sim::PeerConfig& p) { p.leading_empty_packet = true; }, 1, 2, 0, true,
                      false},
        // 12 bytes do not fit the 11-byte room.
        InterfaceCase{"ReplyTooLong", [](sim::PeerConfig& p) { p.reply_extra_bytes = 5; }, 1, 2, 0, true, false},
        InterfaceCase{"FirmwareNeverAnswersTheHandshake", [](sim::PeerConfig& p) { p.host_ready_stuck_clear = true; },
                      1, 2, 0, true, false},
        // A 4-byte reply fills bytes 4 to 7 only: the high byte of the
        // information word reads as the cleared buffer's zero.
        InterfaceCase{"ShortReply",
                      [](sim::PeerConfig& p) {
                        p.reply_length_override = 4;
                        p.interface_info = 0xBEEF;
                      },
                      1, 2, 0x00EF, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Firmware version --------------------------------------------------------------

struct FirmwareCase {
  const char* name;
  void (*peer)(sim::PeerConfig&);
  std::array<uint16_t, 4> fields;
  const char* message;  // the plausibility message, or null
};
void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.name; }

class FirmwareVersionTest : public FirmwareQueryTest, public ::testing::WithParamInterface<FirmwareCase> {
 protected:
  FirmwareVersionTest() {
    InitialPeer(0).fault_client = 0x07;
    GetParam().peer(InitialPeer(0));
  }
};

TEST_P(FirmwareVersionTest, RecordsTheFirstFourWordsAndFlagsAZeroVersion) {
  const FirmwareCase& c = GetParam();
  const std::vector<uint8_t> setup = BootAndReadSetup();
  ASSERT_FALSE(setup.empty());
  for (size_t word = 0; word < 4; ++word) {
    EXPECT_EQ(Le16(setup, kFirmwareVersion + 2 * word), c.fields[word]) << "version word " << word;
  }
  const std::vector<std::string> lines = TraceLines();
  size_t plausibility = 0;
  for (const auto& line : lines) {
    if (line.rfind("MORIX: Error! The reported version of MORIX FW is wrong.", 0) == 0) {
      ++plausibility;
      ASSERT_NE(c.message, nullptr) << line;
      EXPECT_EQ(line, c.message);
    }
  }
  EXPECT_EQ(plausibility, c.message ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FirmwareVersionTest,
    ::testing::Values(FirmwareCase{"Plausible",
                                   [](sim::PeerConfig& p) {
                                     p.firmware_version = {4, 1, 0x2A, 3};
                                   },
                                   {4, 1, 0x2A, 3},
                                   nullptr},
                      FirmwareCase{"ZeroMajorAndMinor",
                                   [](sim::PeerConfig& p) {
                                     p.firmware_version = {0, 0, 7, 9};
                                   },
                                   {0, 0, 7, 9},
                                   "MORIX: Error! The reported version of MORIX FW is wrong.(0.0.9.7)\n"},
                      FirmwareCase{"OnlyOneWordZero",
                                   [](sim::PeerConfig& p) {
                                     p.firmware_version = {0, 5, 0, 0};
                                   },
                                   {0, 5, 0, 0},
                                   nullptr},
                      // The returned length is not examined: words the reply did not
                      // reach read as zero.
                      FirmwareCase{"ShortReply",
                                   [](sim::PeerConfig& p) {
                                     p.firmware_version = {12, 1, 40, 3};
                                     p.reply_length_override = 8;
                                   },
                                   {12, 1, 0, 0},
                                   nullptr},
                      FirmwareCase{"NoReply",
                                   [](sim::PeerConfig& p) { p.no_reply = true; },
                                   {0, 0, 0, 0},
                                   "MORIX: Error! The reported version of MORIX FW is wrong.(0.0.0.0)\n"},
                      FirmwareCase{"ReplyTooLong",
                                   [](sim::PeerConfig& p) { p.reply_extra_bytes = 8; },
                                   {0, 0, 0, 0},
                                   "MORIX: Error! The reported version of MORIX FW is wrong.(0.0.0.0)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The two queries go out once each, in order, to their clients on ZULE-1.
TEST_F(FirmwareQueryTest, EachQueryIsSentOnceInOrder) {
  BootAndReadSetup();
  const auto& received = Peer(0).received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].orvo_address, 0x20);
  EXPECT_EQ(received[0].body, std::vector<uint8_t>{0x01});
  EXPECT_EQ(received[1].orvo_address, 0x07);
  EXPECT_EQ(received[1].body, (std::vector<uint8_t>{0xFF, 0x02, 0x00, 0x00}));
  EXPECT_EQ(received[0].host_address, 0);
  EXPECT_EQ(received[1].host_address, 0);
}

}  // namespace
