// SPDX-License-Identifier: BSD-2-Clause-Patent
// Support for the UEFI test application; see TestSupport.h.
#include "TestSupport.h"

#include "Kit/Hardware.h"
#include "KitStatusNames.h"

namespace uefi_test {

// Gives the test application what a C library would: formatting, console and debug-port output,
// byte helpers, PCI and memory-mapped register access, variable deletion and a jump out of a
// running call. KeepTables has to run first, because Print, the PCI accessors and DeleteVariable
// go through the globals it stores. FormatV does the formatting and sends its characters through a
// bounded Sink; Format, Print and DebugPortPrint wrap it and differ in where the text goes.
// SetJump saves registers and the stack pointer, and LongJump reloads them, so the function that
// called SetJump must still be active.
EFI_HANDLE g_image = nullptr;
EFI_SYSTEM_TABLE* g_st = nullptr;
EFI_BOOT_SERVICES* g_bs = nullptr;
EFI_RUNTIME_SERVICES* g_rt = nullptr;

void KeepTables(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
  g_image = image;
  g_st = system_table;
  g_bs = system_table->BootServices;
  g_rt = system_table->RuntimeServices;
}

const EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
const EFI_GUID kZuleProtocolGuid = {0x237B7CD6, 0xB690, 0x4046, {0x80, 0x14, 0xE9, 0xE5, 0x81, 0x21, 0x93, 0x13}};
// The names are not const because the variable services take them as plain CHAR16 pointers.
CHAR16 kSetupName[] = u"Setup";
CHAR16 kEopStatusName[] = u"EOPStatus";

// --- Memory --------------------------------------------------------------------

void Fill(void* buffer, UINTN length, UINT8 value) {
  UINT8* bytes = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < length; ++i) bytes[i] = value;
}

// Copies upwards byte by byte, so overlapping buffers come out right only when the destination
// lies below the source.
void Copy(void* destination, const void* source, UINTN length) {
  UINT8* to = static_cast<UINT8*>(destination);
  const UINT8* from = static_cast<const UINT8*>(source);
  for (UINTN i = 0; i < length; ++i) to[i] = from[i];
}

bool Equal(const void* a, const void* b, UINTN length) {
  const UINT8* x = static_cast<const UINT8*>(a);
  const UINT8* y = static_cast<const UINT8*>(b);
  for (UINTN i = 0; i < length; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// A null text counts as length 0, so callers need no check of their own.
UINTN Length(const CHAR8* text) {
  UINTN n = 0;
  while (text != nullptr && text[n] != 0) ++n;
  return n;
}

bool SameText(const CHAR8* a, const CHAR8* b) {
  // Null equals only null; null and an empty text are different.
  if (a == nullptr || b == nullptr) return a == b;
  UINTN i = 0;
  // Stops at the first difference or at the end of a, so neither text is read past its terminator.
  // For "ab" and "abc" it stops at index 2, where 0 and 'c' differ.
  for (; a[i] != 0 && a[i] == b[i]; ++i) {
  }
  return a[i] == b[i];
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return Equal(&a, &b, sizeof(EFI_GUID)); }

// --- Formatting ------------------------------------------------------------------

namespace {

struct Sink {
  CHAR8* buffer;
  UINTN size;
  UINTN used;
  void Put(CHAR8 c) {
    // One byte stays free for the terminator and further characters are dropped silently: a size
    // of 4 takes three characters. FormatV therefore returns the cut length, not the length the
    // full text would have had.
    if (used + 1 < size) buffer[used++] = c;
  }
};

// Width is a minimum; a longer text is put out whole.
void PutPadded(Sink& out, const CHAR8* text, UINTN length, UINTN width, bool left, CHAR8 fill) {
  if (!left) {
    for (UINTN i = length; i < width; ++i) out.Put(fill);
  }
  for (UINTN i = 0; i < length; ++i) out.Put(text[i]);
  if (left) {
    // Padding on the right is made of spaces whatever the fill, since zeros there would change a
    // number's value.
    for (UINTN i = length; i < width; ++i) out.Put(' ');
  }
}

// Digits of `value` in `base`, with a leading '-' when `negative`.
UINTN Digits(CHAR8* text, UINT64 value, unsigned base, bool upper, bool negative) {
  CHAR8 reversed[24];
  UINTN n = 0;
  // Runs at least once, so 0 gives "0". Digits come out lowest first and are turned round below:
  // 0x1F in base 16 is stored as 'f', '1' and returned as "1f". The result has no terminator, only
  // a length.
  do {
    unsigned digit = static_cast<unsigned>(value % base);
    reversed[n++] = static_cast<CHAR8>(digit < 10 ? '0' + digit : (upper ? 'A' : 'a') + digit - 10);
    value /= base;
  } while (value != 0);
  UINTN length = 0;
  if (negative) text[length++] = '-';
  while (n > 0) text[length++] = reversed[--n];
  return length;
}

}  // namespace

const CHAR8* StatusText(EFI_STATUS status) { return KitStatusName(status); }

UINTN FormatV(CHAR8* buffer, UINTN size, const CHAR8* format, VA_LIST args) {
  // With size 0 there is no room even for the terminator, so the buffer is left untouched.
  if (buffer == nullptr || size == 0) return 0;
  Sink out{buffer, size, 0};
  for (const CHAR8* p = format; p != nullptr && *p != 0; ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    ++p;
    bool left = false;
    CHAR8 fill = ' ';
    // Flags are taken before the width, so in "%04x" the 0 sets the fill and the 4 is the width:
    // 0x2A prints as "002a".
    for (; *p == '-' || *p == '0'; ++p) {
      if (*p == '-') left = true;
      if (*p == '0') fill = '0';
    }
    UINTN width = 0;
    if (*p == '*') {
      width = static_cast<UINTN>(VA_ARG(args, int));
      ++p;
    } else {
      for (; *p >= '0' && *p <= '9'; ++p) width = width * 10 + static_cast<UINTN>(*p - '0');
    }
    bool wide = false;
    // One l is enough for a 64-bit argument, the same as ll. The argument passed must really have
    // that size.
    for (; *p == 'l'; ++p) wide = true;
    CHAR8 text[40];
    UINTN length = 0;
    switch (*p) {
      case 0:
        // Steps back so that the loop's own increment lands on the terminator again and ends
        // there, instead of running past it.
        --p;  // a lone '%' at the end prints nothing
        break;
      case '%': out.Put('%'); break;
      case 'c':
        // A character passed through variable arguments is promoted to int, so it is fetched as
        // one.
        text[0] = static_cast<CHAR8>(VA_ARG(args, int));
        PutPadded(out, text, 1, width, left, ' ');
        break;
      case 'a': {
        const CHAR8* s = VA_ARG(args, const CHAR8*);
        if (s == nullptr) s = "(null)";
        PutPadded(out, s, Length(s), width, left, ' ');
        break;
      }
      case 's': {
        const CHAR16* s = VA_ARG(args, const CHAR16*);
        // A null 16-bit text counts as empty and prints just its padding, unlike %a, which prints
        // "(null)".
        UINTN n = 0;
        while (s != nullptr && s[n] != 0) ++n;
        for (UINTN i = n; !left && i < width; ++i) out.Put(' ');
        // The output is 8-bit text, so characters from 0x80 up are shown as '?'.
        for (UINTN i = 0; i < n; ++i) out.Put(s[i] < 0x80 ? static_cast<CHAR8>(s[i]) : '?');
        for (UINTN i = n; left && i < width; ++i) out.Put(' ');
        break;
      }
      case 'r': {
        EFI_STATUS status = VA_ARG(args, EFI_STATUS);
        const CHAR8* name = StatusText(status);
        if (name != nullptr) {
          PutPadded(out, name, Length(name), width, left, ' ');
        } else {
          length = Digits(text, status, 16, true, false);
          PutPadded(out, text, length, width, left, '0');
        }
        break;
      }
      case 'd':
      case 'i': {
        INT64 value = wide ? VA_ARG(args, INT64) : VA_ARG(args, int);
        bool negative = value < 0;
        // Negated as unsigned, because the lowest INT64 has no positive counterpart and negating
        // it as signed would overflow; this way it gives 2 to the power 63.
        UINT64 magnitude = negative ? 0 - static_cast<UINT64>(value) : static_cast<UINT64>(value);
        length = Digits(text, magnitude, 10, false, negative);
        PutPadded(out, text, length, width, left, fill);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'p': {
        bool is_pointer = *p == 'p';
        // A pointer is read as 64 bits without needing an l. It prints in upper-case hexadecimal
        // with no prefix.
        UINT64 value = (wide || is_pointer) ? VA_ARG(args, UINT64) : VA_ARG(args, unsigned);
        length = Digits(text, value, *p == 'u' ? 10 : 16, *p != 'x', false);
        PutPadded(out, text, length, width, left, fill);
        break;
      }
      default:
        out.Put(*p);  // not a conversion: the character itself
        break;
    }
  }
  // Sink keeps used below size, so the terminator fits even when the text was cut.
  buffer[out.used] = 0;
  return out.used;
}

UINTN EFIAPI Format(CHAR8* buffer, UINTN size, const CHAR8* format, ...) {
  VA_LIST args;
  VA_START(args, format);
  UINTN length = FormatV(buffer, size, format, args);
  VA_END(args);
  return length;
}

// --- Console -----------------------------------------------------------------------

namespace {

struct TextOutput {
  // Holds the place of the protocol's first entry, so that output_string sits in the second, where
  // the firmware has it.
  void* reset;
  EFI_STATUS(EFIAPI* output_string)(TextOutput* self, CHAR16* text);
};

}  // namespace

void EFIAPI Print(const CHAR8* format, ...) {
  CHAR8 text[512];
  VA_LIST args;
  VA_START(args, format);
  // Text is cut to 511 characters here, before any carriage returns are added.
  UINTN length = FormatV(text, sizeof(text), format, args);
  VA_END(args);

  // Converted in chunks; every "\n" becomes "\r\n" for the serial terminal.
  CHAR16 wide[130];
  UINTN used = 0;
  TextOutput* console = static_cast<TextOutput*>(g_st->ConOut);
  // Runs one round past the last character, and that round sends the final partial chunk.
  for (UINTN i = 0; i <= length; ++i) {
    bool end = i == length;
    if (!end) {
      if (text[i] == '\n') wide[used++] = u'\r';
      // Goes through UINT8 so that a byte such as 0xE9 becomes 0x00E9 and is not sign-extended.
      wide[used++] = static_cast<CHAR16>(static_cast<UINT8>(text[i]));
    }
    // A round adds at most two characters to at most 125, so used peaks at 127 and the terminator
    // still fits in the 130 entries.
    if (end || used >= 126) {
      wide[used] = 0;
      if (used > 0) console->output_string(console, wide);
      used = 0;
    }
  }
}

void EFIAPI DebugPortPrint(const CHAR8* format, ...) {
  CHAR8 text[512];
  VA_LIST args;
  VA_START(args, format);
  UINTN length = FormatV(text, sizeof(text), format, args);
  VA_END(args);
  for (UINTN i = 0; i < length; ++i) {
    // Writes straight to the port without a firmware service, so this works even before
    // KeepTables. The port number does not fit an 8-bit immediate and so goes through dx.
    __asm__ __volatile__("outb %b0, %w1" : : "a"(text[i]), "Nd"(static_cast<UINT16>(0x402)));
  }
}

// --- Status codes ------------------------------------------------------------------

const EFI_GUID kRscHandlerGuid = {0x86212936, 0x0E76, 0x41C8, {0xA0, 0x3A, 0x2A, 0xF2, 0xFC, 0x1C, 0x39, 0xE2}};

const CHAR8* StatusCodeText(const EFI_STATUS_CODE_DATA* data) {
  static const EFI_GUID kStringDataGuid = {
      0x92D11080, 0x496F, 0x4D95, {0xBE, 0x7E, 0x03, 0x74, 0x88, 0x38, 0x2B, 0x0A}};
  // The type must be checked before the cast, because only string data has the fields read below.
  if (data == nullptr || !SameGuid(data->Type, kStringDataGuid)) return nullptr;
  auto* string = reinterpret_cast<const EFI_STATUS_CODE_STRING_DATA*>(data);
  // The pointer leads into the caller's record and is good only as long as that record is; text
  // that is not 8-bit yields null.
  return string->StringType == EfiStringAscii ? string->Ascii : nullptr;
}

// --- PCI configuration -------------------------------------------------------------

namespace {

UINT32 Cf8Address(UINT32 bus, UINT32 device, UINT32 function, UINT32 offset) {
  // Bit 31 enables the access. Device 31, function 0, offset 0 gives 0x8000F800. The low two
  // offset bits are dropped, so a 16-bit field at offset 2 is found in the upper half of the dword
  // at 0. Device must stay below 32 and function below 8, or they spill into the neighbouring
  // fields.
  return 0x80000000u | (bus << 16) | (device << 11) | (function << 8) | (offset & 0xFCu);
}

}  // namespace

UINT32 PciRead32(UINT32 bus, UINT32 device, UINT32 function, UINT32 offset) {
  // The address/data pair must not be split by the firmware's own timer work.
  EFI_TPL old = g_bs->RaiseTPL(TPL_HIGH_LEVEL);
  HwPortWrite32(0xCF8, Cf8Address(bus, device, function, offset));
  // With no device at the address this reads as all ones, which the entry point uses to choose the
  // case set.
  UINT32 value = HwPortRead32(0xCFC);
  g_bs->RestoreTPL(old);
  return value;
}

void PciWrite32(UINT32 bus, UINT32 device, UINT32 function, UINT32 offset, UINT32 value) {
  // Raised for the same reason as in PciRead32: another user of the address port in between would
  // redirect the write.
  EFI_TPL old = g_bs->RaiseTPL(TPL_HIGH_LEVEL);
  HwPortWrite32(0xCF8, Cf8Address(bus, device, function, offset));
  // Replaces the whole dword, so a caller changing one field must supply its neighbours too.
  HwPortWrite32(0xCFC, value);
  g_bs->RestoreTPL(old);
}

UINT16 MmioRead16(UINTN address) { return HwMmioRead16(address); }
UINT32 MmioRead32(UINTN address) { return HwMmioRead32(address); }
void MmioWrite32(UINTN address, UINT32 value) { HwMmioWrite32(address, value); }

// --- Variables ---------------------------------------------------------------------

void DeleteVariable(CHAR16* name, const EFI_GUID& vendor) {
  // A size of 0 is what deletes the variable. The status is dropped, so a variable that does not
  // exist passes silently.
  g_rt->SetVariable(name, const_cast<EFI_GUID*>(&vendor), kVariableAttributes, 0, nullptr);
}

}  // namespace uefi_test

// --- Jump buffer -------------------------------------------------------------------
// Microsoft x64: the buffer arrives in rcx, the resume value in rdx. The layout
// matches uefi_test::JumpBuffer: ten quadwords, then xmm6-xmm15 at 80.
__asm__(
    ".text\n"
    ".globl SetJump\n"
    ".p2align 4\n"
    "SetJump:\n"
    "  movq %rbx, 0(%rcx)\n"
    "  leaq 8(%rsp), %rax\n"
    "  movq %rax, 8(%rcx)\n"
    "  movq %rbp, 16(%rcx)\n"
    "  movq %rdi, 24(%rcx)\n"
    "  movq %rsi, 32(%rcx)\n"
    "  movq %r12, 40(%rcx)\n"
    "  movq %r13, 48(%rcx)\n"
    "  movq %r14, 56(%rcx)\n"
    "  movq %r15, 64(%rcx)\n"
    "  movq (%rsp), %rax\n"
    "  movq %rax, 72(%rcx)\n"
    "  movdqu %xmm6, 80(%rcx)\n"
    "  movdqu %xmm7, 96(%rcx)\n"
    "  movdqu %xmm8, 112(%rcx)\n"
    "  movdqu %xmm9, 128(%rcx)\n"
    "  movdqu %xmm10, 144(%rcx)\n"
    "  movdqu %xmm11, 160(%rcx)\n"
    "  movdqu %xmm12, 176(%rcx)\n"
    "  movdqu %xmm13, 192(%rcx)\n"
    "  movdqu %xmm14, 208(%rcx)\n"
    "  movdqu %xmm15, 224(%rcx)\n"
    "  xorl %eax, %eax\n"
    "  ret\n"
    ".globl LongJump\n"
    ".p2align 4\n"
    "LongJump:\n"
    "  movq 0(%rcx), %rbx\n"
    "  movq 16(%rcx), %rbp\n"
    "  movq 24(%rcx), %rdi\n"
    "  movq 32(%rcx), %rsi\n"
    "  movq 40(%rcx), %r12\n"
    "  movq 48(%rcx), %r13\n"
    "  movq 56(%rcx), %r14\n"
    "  movq 64(%rcx), %r15\n"
    "  movdqu 80(%rcx), %xmm6\n"
    "  movdqu 96(%rcx), %xmm7\n"
    "  movdqu 112(%rcx), %xmm8\n"
    "  movdqu 128(%rcx), %xmm9\n"
    "  movdqu 144(%rcx), %xmm10\n"
    "  movdqu 160(%rcx), %xmm11\n"
    "  movdqu 176(%rcx), %xmm12\n"
    "  movdqu 192(%rcx), %xmm13\n"
    "  movdqu 208(%rcx), %xmm14\n"
    "  movdqu 224(%rcx), %xmm15\n"
    "  movq %rdx, %rax\n"
    "  movq 8(%rcx), %rsp\n"
    "  jmpq *72(%rcx)\n");

// The compiler emits calls to these for zeroing and structure copies; this
// file is compiled freestanding, so the loops are not turned back into calls.
extern "C" void* memset(void* buffer, int value, UINTN length) {
  // Only the low byte of value is used, as the C library defines it.
  uefi_test::Fill(buffer, length, static_cast<UINT8>(value));
  return buffer;
}

extern "C" void* memcpy(void* destination, const void* source, UINTN length) {
  uefi_test::Copy(destination, source, length);
  return destination;
}
