// SPDX-License-Identifier: BSD-2-Clause-Patent
// The tool's command line: the words the shell hands over, or the words of
// the loaded image's load options when no shell started the tool, and the
// parsing of its numbers and hex bytes. Everything is bounded by fixed
// buffers; a line that does not fit is refused, never cut.
#ifndef TOOLS_ZULETOOL_COMMAND_LINE_H_
#define TOOLS_ZULETOOL_COMMAND_LINE_H_

#include "KitApplication.h"

namespace zuletool {

struct Words {
  static constexpr UINTN kMaxWords = 64;
  static constexpr UINTN kMaxChars = 1024;  // of all words split from load options, with their terminators
  const CHAR16* word[kMaxWords];            // the command first; the program's name is not among them
  UINTN count = 0;
  CHAR16 storage[kMaxChars];
};

enum class WordsResult { kOk, kTooMany, kTooLong };

// The words after the program's name, from the shell-parameters protocol on
// `image`, or else from its loaded image's load options (UCS-2 text, split at
// spaces and tabs, with the first word dropped unless it is `command` for
// which IsCommand says yes).
WordsResult ReadWords(EFI_BOOT_SERVICES* boot_services, EFI_HANDLE image, bool (*is_command)(const CHAR16*),
                      Words* words);

// The words of a load-options text of `bytes` bytes; exposed for the tests
// of the splitting rules.
WordsResult SplitLoadOptions(const CHAR16* text, UINTN bytes, bool (*is_command)(const CHAR16*), Words* words);

bool SameWord(const CHAR16* word, const CHAR8* text);

// Decimal, or hex after 0x/0X; true when `text` is wholly a number no
// greater than `max`.
bool ParseNumber(const CHAR16* text, UINT64 max, UINT64* value);

// Appends the bytes of `text`, pairs of hex digits with an optional 0x in
// front, to data[*length...]; false when a digit is not hex, the count is
// odd, or the bytes would pass `capacity`.
bool ParseHexBytes(const CHAR16* text, UINT8* data, UINTN capacity, UINTN* length);

}  // namespace zuletool

#endif
