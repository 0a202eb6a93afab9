// SPDX-License-Identifier: BSD-2-Clause-Patent
// The trace formatter byte for byte, and the status names behind its %r.
//
// Arguments reach the formatter as a Microsoft x64 list, so every case goes
// through the EFIAPI variadic TraceSPrint, each argument one 64-bit value.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Diagnostics/Trace.h"
#include "ImageState.h"

namespace {

constexpr UINTN kAllOnes = ~static_cast<UINTN>(0);
constexpr char kUntouched = '\x7f';

UINT64 P(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }
UINT64 N(int64_t value) { return static_cast<UINT64>(value); }

// {D2B2B828-0826-48A7-B3DF-983C006024F0}
const EFI_GUID kGuid = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
const char kGuidText[] = "d2b2b828-0826-48a7-b3df-983c006024f0";

// The same GUID at an odd address, as a byte string inside a larger record.
struct OddGuid {
  std::array<uint8_t, 17> bytes{};
  OddGuid() { std::memcpy(bytes.data() + 1, &kGuid, sizeof(kGuid)); }
  const void* Get() const { return bytes.data() + 1; }
};
const OddGuid kOddGuid;

struct FormatCase {
  const char* format;
  std::vector<UINT64> args;
  std::string want;
  size_t size = 64;
  std::optional<UINTN> count = std::nullopt;  // want.size() unless given
  bool null_buffer = false;
};

const FormatCase kFormatCases[] = {
    // Text, "%%", and a '%' that ends the format (with or without flag/width).
    {"plain text", {}, "plain text"},
    {"", {}, ""},
    {"100%%", {}, "100%"},
    {"ab%", {}, "ab"},
    {"ab%05", {}, "ab"},
    // Not conversions: the character stands, flag and width go, no argument is taken.
    {"%u|%d", {7}, "u|7"},
    {"%05q%lu|%5%", {}, "qu|%"},
    // Strings: 8-bit, 16-bit (low byte of each unit), null pointers, no padding.
    {"%s-%a", {P("one"), P("two")}, "one-two"},
    {"%S", {P(u"w\u0169de")}, "wide"},
    {"[%s][%a][%S]", {0, 0, 0}, "[][][]"},
    {"%5s|%05a", {P("ab"), P("cd")}, "ab|cd"},
    // Characters: the low byte.
    {"%c%c", {'h', 0x169}, "hi"},
    // Decimal: low 32 bits sign-extended unless 'l'.
    {"%d %d %i", {N(-1), 0, 42}, "-1 0 42"},
    {"%d|%d", {0x1FFFFFFFFull, 0x80000000ull}, "-1|-2147483648"},
    {"%ld|%ld", {0x8000000000000000ull, 0xFFFFFFFFull}, "-9223372036854775808|4294967295"},
    // Hexadecimal: negative 32-bit values as their low 32 bits; 'p' is 64-bit upper case.
    {"%x|%lx", {N(-1), N(-1)}, "ffffffff|ffffffffffffffff"},
    {"%X|%x|%x", {0xab, 0x123456789ull, 0}, "AB|23456789|0"},
    {"%lX", {0xFEDCBA9876543210ull}, "FEDCBA9876543210"},
    {"%p|%p", {0x1234, 0xDEADBEEFCAFEF00Dull}, "1234|DEADBEEFCAFEF00D"},
    // Widths and fill; zero fill goes before the minus sign.
    {"%08x", {0x1a}, "0000001a"},
    {"%*d", {4, 7}, "   7"},
    {"%0*x", {0x100000004ull, 0xf}, "000f"},
    {"%05d|%5d", {N(-5), N(-5)}, "000-5|   -5"},
    {"%2d", {12345}, "12345"},
    {"% \t3d|%+3d", {7, 7}, "  7|  7"},
    // Negative widths count as huge unsigned ones: blanks until the buffer is full.
    {"%-3d", {7}, std::string(9, ' '), 10},
    {"%*d", {N(-3), 7}, std::string(7, ' '), 8},
    // Out-of-range widths clamp instead of wrapping (the wrap would give 3).
    {"%4294967299d", {7}, std::string(11, ' '), 12},
    {"%-4294967293d", {7}, std::string(11, ' '), 12},
    // 2^64 + 7 digits: a width that wrapped would be 7.
    {"%18446744073709551623d", {7}, std::string(11, ' '), 12},
    // GUIDs; upper case touches only the GUID's own text.
    {"%g", {P(&kGuid)}, kGuidText},
    {"ab%Gcd", {P(&kGuid)}, "abD2B2B828-0826-48A7-B3DF-983C006024F0cd"},
    {"%g", {P(kOddGuid.Get())}, kGuidText},
    {"[%g]", {0}, "[]"},
    // Status values by name, or "Status Code" and the low 32 bits.
    {"%r|%r", {0x8000000000000012ull, 0}, "EFI_TIMEOUT|EFI_SUCCESS"},
    {"%r|%r", {0x8000000000000021ull, 0x2000000000000000ull}, "Status Code(21)|Status Code(0)"},
    {"%r|%r", {0x8000000000000000ull, 0x90000000DEADBEEFull}, "Status Code(0)|Status Code(DEADBEEF)"},
    // The buffer end cuts every kind of output, characters included.
    {"abcdef", {}, "abc", 4},
    {"%d", {12345}, "12", 3},
    {"%d", {N(-5)}, "-", 2},
    {"%3d", {N(-5)}, " ", 2},
    {"%c%c%c", {'a', 'b', 'c'}, "ab", 3},
    {"x%s", {P("hello")}, "xhe", 4},
    {"x%S", {P(u"hello")}, "xhe", 4},
    {"%08x", {0x1a}, "0000", 5},
    {"%g", {P(&kGuid)}, "d2b2b828-", 10},
    {"%G", {P(&kGuid)}, "D2B2B", 6},
    {"%r", {0x8000000000000012ull}, "EFI_", 5},
    {"%r", {0x8000000000000021ull}, "Status Code(2", 14},
    {"%r%d", {0x8000000000000012ull, 5}, "EFI_TIMEOUT", 12},
    // Degenerate buffers and formats.
    {"abc", {}, "", 1},
    {"abc", {}, "", 0, 0},
    {"abc", {}, "", 64, kAllOnes, true},
    {nullptr, {}, "", 64, kAllOnes},
};

TEST(TraceFormat, WritesExactlyTheExpectedBytes) {
  // The null-GUID row asserts; with no debug output the assertion returns.
  sim::ImageState::Process().Restore();
  for (const auto& c : kFormatCases) {
    std::array<char, 256> buffer;
    buffer.fill(kUntouched);
    std::array<UINT64, 8> a{};
    std::copy(c.args.begin(), c.args.end(), a.begin());
    const UINTN got = TraceSPrint(c.null_buffer ? nullptr : buffer.data(), c.size, c.format, a[0], a[1], a[2], a[3],
                                  a[4], a[5], a[6], a[7]);
    const std::string where =
        std::string("format \"") + (c.format ? c.format : "(null)") + "\" size " + std::to_string(c.size);
    EXPECT_EQ(got, c.count.value_or(c.want.size())) << where;
    const bool writes = !c.null_buffer && c.size > 0 && got != kAllOnes;
    const size_t written = writes ? c.want.size() + 1 : 0;
    if (writes) {
      EXPECT_EQ(std::string(buffer.data(), c.want.size()), c.want) << where;
      EXPECT_EQ(buffer[c.want.size()], '\0') << where;
    }
    for (size_t i = written; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], kUntouched) << where << ": byte " << i << " written";
    }
  }
}

struct NameCase {
  EFI_STATUS status;
  const char* want;  // nullptr: no name
};

const NameCase kNameCases[] = {
    {0x0000000000000000ull, "EFI_SUCCESS"},
    {0x0000000000000001ull, "EFI_WARN_UNKNOWN_GLYPH"},
    {0x0000000000000004ull, "EFI_WARN_BUFFER_TOO_SMALL"},
    {0x0000000000000005ull, nullptr},
    {0x2000000000000000ull, nullptr},  // bit-61 warnings keep the fallback form
    {0x2000000000000001ull, nullptr},
    {0x4000000000000001ull, nullptr},
    {0xA000000000000000ull, "EFI_INTERRUPT_PENDING"},
    {0xA000000000000001ull, "EFI_REQUEST_UNLOAD_IMAGE"},
    {0xA000000000000002ull, "EFI_NOT_AVAILABLE_YET"},
    {0xA000000000000003ull, nullptr},
    {0xC000000000000000ull, nullptr},
    {0xC000000000000001ull, "EFI_DBE_EOF"},
    {0xC000000000000002ull, "EFI_DBE_BOF"},
    {0xC000000000000003ull, nullptr},
    {0x8000000000000000ull, nullptr},
    {0x800000000000001Dull, "EFI_UNDEFINED_29"},
    {0x800000000000001Eull, "EFI_UNDEFINED_30"},
    {0x800000000000001Full, nullptr},  // end of file and above have no name
    {0x8000000000000021ull, nullptr},
    {0x9000000000000001ull, nullptr},  // code above the table despite a small low word
};

#define STATUS_ROW(Status) \
  NameCase { Status, #Status }
const NameCase kErrorNameCases[] = {
    STATUS_ROW(EFI_LOAD_ERROR),           STATUS_ROW(EFI_INVALID_PARAMETER),   STATUS_ROW(EFI_UNSUPPORTED),
    STATUS_ROW(EFI_BAD_BUFFER_SIZE),      STATUS_ROW(EFI_BUFFER_TOO_SMALL),    STATUS_ROW(EFI_NOT_READY),
    STATUS_ROW(EFI_DEVICE_ERROR),         STATUS_ROW(EFI_WRITE_PROTECTED),     STATUS_ROW(EFI_OUT_OF_RESOURCES),
    STATUS_ROW(EFI_VOLUME_CORRUPTED),     STATUS_ROW(EFI_VOLUME_FULL),         STATUS_ROW(EFI_NO_MEDIA),
    STATUS_ROW(EFI_MEDIA_CHANGED),        STATUS_ROW(EFI_NOT_FOUND),           STATUS_ROW(EFI_ACCESS_DENIED),
    STATUS_ROW(EFI_NO_RESPONSE),          STATUS_ROW(EFI_NO_MAPPING),          STATUS_ROW(EFI_TIMEOUT),
    STATUS_ROW(EFI_NOT_STARTED),          STATUS_ROW(EFI_ALREADY_STARTED),     STATUS_ROW(EFI_ABORTED),
    STATUS_ROW(EFI_ICMP_ERROR),           STATUS_ROW(EFI_TFTP_ERROR),          STATUS_ROW(EFI_PROTOCOL_ERROR),
    STATUS_ROW(EFI_INCOMPATIBLE_VERSION), STATUS_ROW(EFI_SECURITY_VIOLATION),  STATUS_ROW(EFI_CRC_ERROR),
    STATUS_ROW(EFI_END_OF_MEDIA),         STATUS_ROW(EFI_WARN_DELETE_FAILURE), STATUS_ROW(EFI_WARN_WRITE_FAILURE),
};
#undef STATUS_ROW

TEST(TraceStatusName, FollowsTheRangesAndTheirBounds) {
  auto check = [](const NameCase& c) {
    const CHAR8* got = StatusName(c.status);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << std::hex << c.status << " gave " << got;
    } else {
      ASSERT_NE(got, nullptr) << std::hex << c.status;
      EXPECT_STREQ(got, c.want) << std::hex << c.status;
    }
  };
  for (const auto& c : kNameCases) check(c);
  // Every named error code against the kit's own numbering.
  for (const auto& c : kErrorNameCases) check(c);
}

}  // namespace
