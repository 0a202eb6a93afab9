// SPDX-License-Identifier: BSD-2-Clause-Patent
// The console output protocol of an application: lines into the boot's log
// at the serial console's cost, the text kept, and its bounds.
#include "Uefi/ConsoleOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Uefi/UefiServices.h"

namespace sim {
namespace {

struct Platform {
  Clock clock;
  VariableStore vars;
  UefiServices uefi{clock, vars, {}, 115200};
  // The caller's memory: only this buffer may be read.
  std::u16string memory;
  ConsoleOutput console{uefi, [this](const void* at, size_t bytes) {
                          auto* begin = reinterpret_cast<const char*>(memory.data());
                          auto* p = static_cast<const char*>(at);
                          return p >= begin && p + bytes <= begin + memory.size() * sizeof(char16_t);
                        }};

  EFI_STATUS Print(std::u16string text, bool terminated = true) {
    memory = std::move(text);
    if (terminated) memory.push_back(0);
    KIT_SIMPLE_TEXT_OUTPUT* out = console.Interface();
    return out->OutputString(out, memory.data());
  }
  std::vector<std::string> Lines(const char* channel) const {
    std::vector<std::string> lines;
    for (const auto& entry : uefi.Log()) {
      if (entry.channel == channel) lines.push_back(entry.text);
    }
    return lines;
  }
};

TEST(ConsoleOutput, EachLineGoesToTheLogAtTheSerialConsolesCost) {
  Platform p;
  EXPECT_EQ(p.Print(u"result: "), EFI_SUCCESS);
  EXPECT_TRUE(p.Lines("console").empty());  // the line is still open
  EXPECT_EQ(p.Print(u"EFI_SUCCESS\r\nnext \u00e9\u4e2d\r\n"), EFI_SUCCESS);
  EXPECT_EQ(p.Lines("console"), (std::vector<std::string>{"result: EFI_SUCCESS", "next \xc3\xa9\xe4\xb8\xad"}));
  // 19 + 2 and 10 + 2 bytes (the line as it is kept, in UTF-8) of 10 bit
  // times each at 115,200 baud.
  EXPECT_EQ(p.clock.Now(), 21 * 10 * kSecond / 115200 + 12 * 10 * kSecond / 115200);
  p.Print(u"open");
  p.console.Flush();
  p.console.Flush();  // nothing open: no empty line
  EXPECT_EQ(p.console.Text(), "result: EFI_SUCCESS\nnext \xc3\xa9\xe4\xb8\xad\nopen\n");
  EXPECT_TRUE(p.uefi.Violations().empty());
}

TEST(ConsoleOutput, AStringWithoutItsEndIsAViolationNotAnOverread) {
  Platform p;
  EXPECT_EQ(p.Print(u"abc", /*terminated=*/false), EFI_DEVICE_ERROR);
  ASSERT_EQ(p.uefi.Violations().size(), 1u);
  EXPECT_NE(p.uefi.Violations()[0].find("runs out of the caller's memory"), std::string::npos);
  EXPECT_EQ(p.console.Text(), "abc");
  EXPECT_EQ(p.console.Interface()->OutputString(p.console.Interface(), nullptr), EFI_INVALID_PARAMETER);
}

TEST(ConsoleOutput, OutputPastTheBoundIsDroppedWithOneNote) {
  Platform p;
  const std::u16string line(99, u'x');
  for (size_t i = 0; i < 2 * ConsoleOutput::kMaxBytes / 100; ++i) p.Print(line + u"\n");
  EXPECT_LE(p.console.Text().size(), ConsoleOutput::kMaxBytes);
  EXPECT_GE(p.console.Text().size(), ConsoleOutput::kMaxBytes - 100);
  const std::vector<std::string> lines = p.Lines("console");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "(output cut after 65536 bytes)");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.back()), 1);
}

}  // namespace
}  // namespace sim
