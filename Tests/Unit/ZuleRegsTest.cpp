// SPDX-License-Identifier: BSD-2-Clause-Patent
// Register model and message header: the field accessors and buffer
// arithmetic on rows read off the hardware's description, including the
// corners where the two free-word variants and an all-ones read mislead.
#include <gtest/gtest.h>

#include <cstdint>

#include "ZuleDxe/Transport/ZuleRegs.h"

extern "C" uint32_t ZuleRegsCHeaderMake(uint8_t orvo, uint8_t host, uint32_t length, int complete);

namespace {

struct ControlCase {
  uint32_t raw;
  bool ready, reset;
  uint8_t read_pointer, write_pointer, depth;
  uint8_t filled;
  bool empty, overflowed;
  uint8_t free8;
  uint32_t free32;
};

constexpr ControlCase kControlCases[] = {
    // raw         rdy    reset  rp    wp    depth filled empty  ovf    free8 free32
    {0x80050308, true, false, 0x03, 0x05, 128, 2, false, false, 126, 126},
    {0x1002FE00, false, false, 0xFE, 0x02, 16, 4, false, false, 12, 12},            // pointers wrap
    {0x10200000, false, false, 0x00, 0x20, 16, 32, false, true, 240, 0xFFFFFFF0u},  // overflow
    {0x10100000, false, false, 0x00, 0x10, 16, 16, false, false, 0, 0},             // exactly full
    {0xFFFFFFFF, true, true, 0xFF, 0xFF, 255, 0, true, false, 255, 255},            // absent function
    {0x00000010, false, true, 0x00, 0x00, 0, 0, true, false, 0, 0},                 // reset only
    {0x00000000, false, false, 0x00, 0x00, 0, 0, true, false, 0, 0},
};

TEST(ZuleControl, FieldsAndArithmeticMatchTable) {
  for (const auto& c : kControlCases) {
    ZULE_CONTROL v{c.raw};
    SCOPED_TRACE(::testing::Message() << "control 0x" << std::hex << c.raw);
    EXPECT_EQ(v.Ready() != 0, c.ready);
    EXPECT_EQ(v.Reset() != 0, c.reset);
    EXPECT_EQ(v.ReadPointer(), c.read_pointer);
    EXPECT_EQ(v.WritePointer(), c.write_pointer);
    EXPECT_EQ(v.Depth(), c.depth);
    EXPECT_EQ(v.Filled(), c.filled);
    EXPECT_EQ(v.Empty() != 0, c.empty);
    EXPECT_EQ(v.Overflowed() != 0, c.overflowed);
    EXPECT_EQ(ZuleFreeWords8(v.ReadPointer(), v.WritePointer(), v.Depth()), c.free8);
    EXPECT_EQ(v.FreeWords32(), c.free32);
  }
}

// The two free-word variants must agree on every consistent buffer state and
// may part only after an overflow.
TEST(ZuleControl, FreeWordVariantsAgreeUnlessOverflowed) {
  for (unsigned depth = 0; depth < 256; depth += 5) {
    for (unsigned rp = 0; rp < 256; rp += 7) {
      for (unsigned filled = 0; filled < 256; filled += 3) {
        uint8_t wp = static_cast<uint8_t>(rp + filled);
        bool overflowed = ZuleBufferOverflowed(rp, wp, depth);
        ASSERT_EQ(overflowed, filled > depth);
        if (!overflowed) {
          ASSERT_EQ(ZuleFreeWords8(rp, wp, depth), ZuleFreeWords32(rp, wp, depth))
              << "depth " << depth << " rp " << rp << " filled " << filled;
        }
      }
    }
  }
}

// The host's three ways of writing HostControl, on values with foreign bits
// set: each changes exactly the bits its masks name.
TEST(ZuleControl, SettersChangeOnlyTheirBits) {
  // Raising H_RDY (reset handshake, InitializeZule): AND NOT 0x10, OR 0x0C.
  EXPECT_EQ(ZULE_CONTROL{0x80FF12F1}.WithReadyRaised().Raw, 0x80FF12EDu);
  // PrimaryInitialize: AND NOT 0x11, OR 0x0E.
  EXPECT_EQ(ZULE_CONTROL{0x80FF12F1}.WithReadyRaised().WithTaken(TRUE).WithSpare(FALSE).Raw, 0x80FF12EEu);
  // Arming ZULE-2: AND 0xFFFFFFE2, OR 0x2.
  EXPECT_EQ(
      ZULE_CONTROL{0x80FF12FF}.WithSpare(FALSE).WithSignal(FALSE).WithReady(FALSE).WithReset(FALSE).WithTaken(TRUE).Raw,
      0x80FF12E2u);
  // A packet taken out, and the doorbell alone.
  EXPECT_EQ(ZULE_CONTROL{0x80FF1200}.WithTaken(TRUE).WithSignal(TRUE).Raw, 0x80FF1206u);
  EXPECT_EQ(ZULE_CONTROL{0x80FF12FB}.WithSignal(TRUE).Raw, 0x80FF12FFu);
}

struct HeaderCase {
  uint32_t raw;
  uint8_t orvo, host;
  uint32_t length;
  bool complete;
  uint32_t body_words;
};

constexpr HeaderCase kHeaderCases[] = {
    {0x80010020, 0x20, 0x00, 1, true, 1},      {0x80040007, 0x07, 0x00, 4, true, 1},
    {0x80080000, 0x00, 0x00, 8, true, 2},  // flow control
    {0x01FC0020, 0x20, 0x00, 508, false, 127}, {0x80B80020, 0x20, 0x00, 184, true, 46},
    {0x00000512, 0x12, 0x05, 0, false, 0},     {0x01FF3412, 0x12, 0x34, 511, false, 128},
    {0x7E050000, 0x00, 0x00, 5, false, 2},  // reserved bits do not leak
};

TEST(ZuleMessageHeader, FieldsMatchTable) {
  for (const auto& c : kHeaderCases) {
    ZULE_MESSAGE_HEADER h{c.raw};
    SCOPED_TRACE(::testing::Message() << "header 0x" << std::hex << c.raw);
    EXPECT_EQ(h.OrvoAddress(), c.orvo);
    EXPECT_EQ(h.HostAddress(), c.host);
    EXPECT_EQ(h.Length(), c.length);
    EXPECT_EQ(h.MessageComplete() != 0, c.complete);
    EXPECT_EQ(h.BodyWords(), c.body_words);
    EXPECT_EQ(h.WordsNeeded(), c.body_words + 1);
    if ((c.raw & ZULE_HEADER_RESERVED_MASK) == 0) {
      EXPECT_EQ(ZULE_HEADER_MAKE(c.orvo, c.host, c.length, c.complete), c.raw);
    }
  }
}

// Every length survives the round trip through the 9-bit field, its body
// words hold it exactly, and the C macros build the same word as C++.
TEST(ZuleMessageHeader, EveryLengthRoundTripsInCAndCpp) {
  for (uint32_t length = 0; length <= ZULE_HEADER_MAX_LENGTH; ++length) {
    ZULE_MESSAGE_HEADER h{ZULE_HEADER_MAKE(0xA5, 0x5A, length, length & 1)};
    ASSERT_EQ(h.Length(), length);
    ASSERT_GE(h.BodyWords() * 4, length);
    ASSERT_LT(h.BodyWords() * 4, length + 4);
    ASSERT_EQ(h.OrvoAddress(), 0xA5);
    ASSERT_EQ(h.HostAddress(), 0x5A);
    ASSERT_EQ(h.Raw & ZULE_HEADER_RESERVED_MASK, 0u);
    ASSERT_EQ(ZuleRegsCHeaderMake(0xA5, 0x5A, length, length & 1), h.Raw) << "length " << length;
  }
  // A length beyond the field is cut to its 9 bits, never spilled into the
  // reserved or complete bits.
  EXPECT_EQ(ZULE_HEADER_MAKE(0, 0, 0x3FF, FALSE), 0x01FF0000u);
}

struct BarCase {
  uint32_t low, high;
  uint64_t base;
};

constexpr BarCase kBarCases[] = {
    {0xFEDB0000, 0xDEADBEEF, 0xFEDB0000},   // 32-bit: high dword ignored
    {0xFEDB0008, 0xDEADBEEF, 0xFEDB0000},   // 32-bit prefetchable
    {0xFEDB0004, 0x00000001, 0x1FEDB0000},  // 64-bit
    {0x0000000C, 0x00000002, 0x200000000},  // 64-bit, low part 0
    {0x00000004, 0x00000000, 0},            // unprogrammed 64-bit BAR
    {0x00000006, 0x00000001, 0},            // type 3 is not 64-bit
};

TEST(ZuleWindowBase, MatchesTable) {
  for (const auto& c : kBarCases) {
    EXPECT_EQ(ZuleWindowBase(c.low, c.high), c.base) << std::hex << "low 0x" << c.low << " high 0x" << c.high;
  }
}

}  // namespace
