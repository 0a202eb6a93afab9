// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated debug-output formatter, fed through a real Microsoft x64
// variable-argument list as the driver's forwarder builds it.
#include <gtest/gtest.h>

#include <string>

#include "Uefi/DebugFormat.h"

namespace sim {
namespace {

// Every argument goes as a full 8-byte slot, like the driver's UINTN and
// pointer arguments; the "%x of a 32-bit value" rows put junk in the upper
// half to show that only the low 32 bits count.
void EFIAPI FormatInto(std::string* out, const char* format, ...) {
  VA_LIST args;
  VA_START(args, format);
  *out = FormatDebugMessage(format, args);
  VA_END(args);
}

UINT64 Ptr(const void* p) { return reinterpret_cast<UINT64>(p); }

struct FormatCase {
  const char* format;
  UINT64 args[6];
  const char* want;
};

const FormatCase kCases[] = {
    {"%d", {5}, "5"},
    {"%d", {0xFFFFFFFFull}, "-1"},
    {"%i", {0xDEAD0000FFFFFFFEull}, "-2"},
    {"%ld", {0xFFFFFFFFull}, "4294967295"},
    {"%lld", {~0ull}, "-1"},
    {"%u", {0xFFFFFFFFull}, "4294967295"},
    {"%x", {0xDEAD00000000001Aull}, "1a"},
    {"%X", {0xab}, "AB"},
    {"%x", {~0ull}, "ffffffff"},
    {"%lx", {~0ull}, "ffffffffffffffff"},
    {"%LX", {0x123456789ABCDEFull}, "123456789ABCDEF"},
    {"%02x", {5}, "05"},
    {"%04x", {0xA141}, "a141"},
    {"%08x", {0x1a}, "0000001a"},
    {"%08X", {0x123456789ull}, "23456789"},
    {"%5d|%-5d|", {42, 42}, "   42|42   |"},
    {"%05d", {static_cast<UINT64>(-42)}, "-0042"},
    {"%*d", {4, 7}, "   7"},
    {"%c%c", {'o', 'k'}, "ok"},
    {"[%a]", {Ptr("8-bit")}, "[8-bit]"},
    {"[%s]", {Ptr(u"16-bit")}, "[16-bit]"},
    {"%s %a", {0, 0}, "(null) (null)"},
    {"%02x: %s\n", {0x10, Ptr(u"01 02 03")}, "10: 01 02 03\n"},
    {"%r", {0}, "EFI_SUCCESS"},
    {"%r", {0x8000000000000012ull}, "EFI_TIMEOUT"},
    {"%r", {0x800000000000000Eull}, "EFI_NOT_FOUND"},
    {"%r", {0x8000000000000005ull}, "EFI_BUFFER_TOO_SMALL"},
    {"%r", {4}, "EFI_WARN_BUFFER_TOO_SMALL"},
    {"%r", {0x8000000000000040ull}, "Status Code(0x8000000000000040)"},
    {"%p", {0x1234}, "0000000000001234"},
    {"100%%", {}, "100%"},
    {"%q stays", {}, "%q stays"},
    {"cut %", {}, "cut %"},
    {"%d %d %d %d %d %d", {1, 2, 3, 4, 5, 6}, "1 2 3 4 5 6"},
};

TEST(UefiDebugFormat, FormatsTheConversionsTheDriverUses) {
  for (const auto& c : kCases) {
    std::string got;
    FormatInto(&got, c.format, c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]);
    EXPECT_EQ(got, c.want) << "format \"" << c.format << "\"";
  }
}

TEST(UefiDebugFormat, Ucs2TextStopsAtTheBound) {
  const char16_t kUnterminated[] = {u'a', u'b', u'c', u'd'};
  EXPECT_EQ(Ucs2Text(kUnterminated, 3), "abc");
  EXPECT_EQ(Ucs2Text(u"\u00e9"), "\xc3\xa9");
}

}  // namespace
}  // namespace sim
