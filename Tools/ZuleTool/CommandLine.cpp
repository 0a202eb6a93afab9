// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "CommandLine.h"

namespace zuletool {

namespace {

constexpr EFI_GUID kShellParametersGuid = KIT_SHELL_PARAMETERS_PROTOCOL_GUID;
constexpr EFI_GUID kLoadedImageGuid = KIT_LOADED_IMAGE_PROTOCOL_GUID;

bool IsBlank(CHAR16 c) { return c == u' ' || c == u'\t'; }

int HexDigit(CHAR16 c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool HasHexPrefix(const CHAR16* text) { return text[0] == u'0' && (text[1] == u'x' || text[1] == u'X'); }

}  // namespace

bool SameWord(const CHAR16* word, const CHAR8* text) {
  while (*word != 0 && *word == static_cast<UINT8>(*text)) {
    ++word;
    ++text;
  }
  return *word == 0 && *text == 0;
}

WordsResult SplitLoadOptions(const CHAR16* text, UINTN bytes, bool (*is_command)(const CHAR16*), Words* words) {
  words->count = 0;
  UINTN used = 0;
  UINTN chars = text == nullptr ? 0 : bytes / sizeof(CHAR16);
  UINTN at = 0;
  while (true) {
    while (at < chars && IsBlank(text[at])) ++at;
    if (at == chars || text[at] == 0) break;
    if (words->count == Words::kMaxWords) return WordsResult::kTooMany;
    CHAR16* word = &words->storage[used];
    while (at < chars && text[at] != 0 && !IsBlank(text[at])) {
      // One place stays for the terminator.
      if (used + 1 >= Words::kMaxChars) return WordsResult::kTooLong;
      words->storage[used++] = text[at++];
    }
    words->storage[used++] = 0;
    words->word[words->count++] = word;
  }
  // A shell's command line starts with the program's name, a boot option's
  // data with the command itself.
  if (words->count > 0 && !is_command(words->word[0])) {
    for (UINTN i = 1; i < words->count; ++i) words->word[i - 1] = words->word[i];
    --words->count;
  }
  return WordsResult::kOk;
}

WordsResult ReadWords(EFI_BOOT_SERVICES* boot_services, EFI_HANDLE image, bool (*is_command)(const CHAR16*),
                      Words* words) {
  words->count = 0;
  EFI_GUID guid = kShellParametersGuid;
  void* interface = nullptr;
  if (!EFI_ERROR(boot_services->HandleProtocol(image, &guid, &interface)) && interface != nullptr) {
    auto* shell = static_cast<KIT_SHELL_PARAMETERS_PROTOCOL*>(interface);
    if (shell->Argc > Words::kMaxWords + 1) return WordsResult::kTooMany;
    for (UINTN i = 1; i < shell->Argc; ++i) {
      const CHAR16* word = shell->Argv[i];
      UINTN length = 0;
      while (word != nullptr && word[length] != 0) {
        if (++length >= Words::kMaxChars) return WordsResult::kTooLong;
      }
      words->word[words->count++] = word == nullptr ? u"" : word;
    }
    return WordsResult::kOk;
  }
  guid = kLoadedImageGuid;
  interface = nullptr;
  if (EFI_ERROR(boot_services->HandleProtocol(image, &guid, &interface)) || interface == nullptr) {
    return WordsResult::kOk;
  }
  auto* loaded = static_cast<KIT_LOADED_IMAGE_PROTOCOL*>(interface);
  return SplitLoadOptions(static_cast<const CHAR16*>(loaded->LoadOptions), loaded->LoadOptionsSize, is_command, words);
}

bool ParseNumber(const CHAR16* text, UINT64 max, UINT64* value) {
  UINT64 base = 10;
  if (HasHexPrefix(text)) {
    base = 16;
    text += 2;
  }
  if (*text == 0) return false;
  UINT64 result = 0;
  for (; *text != 0; ++text) {
    int digit = HexDigit(*text);
    if (digit < 0 || static_cast<UINT64>(digit) >= base) return false;
    // Checked before it can wrap: result * base + digit <= max.
    if (result > (max - static_cast<UINT64>(digit)) / base) return false;
    result = result * base + static_cast<UINT64>(digit);
  }
  *value = result;
  return true;
}

bool ParseHexBytes(const CHAR16* text, UINT8* data, UINTN capacity, UINTN* length) {
  if (HasHexPrefix(text)) text += 2;
  if (*text == 0) return false;
  while (*text != 0) {
    int high = HexDigit(text[0]);
    int low = high < 0 ? -1 : HexDigit(text[1]);
    if (low < 0 || *length == capacity) return false;
    data[(*length)++] = static_cast<UINT8>(high << 4 | low);
    text += 2;
  }
  return true;
}

}  // namespace zuletool
