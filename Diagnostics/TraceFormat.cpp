// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The trace channel's own formatter.

  It is deliberately small and not a general printf: one optional '0' flag, a
  width, an optional 'l', and the conversions s a S c g G r d i x X p. Every
  argument occupies one 64-bit slot of the Microsoft x64 list and is narrowed
  here, so callers pass 64-bit values. Output never goes past BufferSize - 1
  characters plus the terminating zero; a character that does not fit ends the
  output. It must not allocate and keeps its digits in a fixed stack buffer.
**/
#include "Diagnostics/DebugLib.h"
#include "Diagnostics/Trace.h"

//
// 2^64 - 1 has 20 decimal digits; the sign is written separately.
//
#define TRACE_DIGITS_MAX 20

#define TRACE_ALL_ONES (~(UINTN)0)

typedef struct {
  CHAR8 *Cursor;
  UINTN  Free; // bytes still free, the terminator's byte included
} TRACE_OUTPUT;

/**
  Writes one character if it fits in front of the terminator.

  @retval TRUE   The character was written.
  @retval FALSE  The buffer is full; the caller stops its conversion.
**/
static BOOLEAN PutChar (IN OUT TRACE_OUTPUT *Out, IN CHAR8 Char) {
  if (Out->Free <= 1) {
    return FALSE;
  }
  *Out->Cursor++ = Char;
  Out->Free--;
  return TRUE;
}

/**
  Accounts for Written characters that a nested TraceSPrint put at the cursor.
  The nested call got the free count as its BufferSize, so Written < Free.
**/
static VOID Advance (IN OUT TRACE_OUTPUT *Out, IN UINTN Written) {
  Out->Cursor += Written;
  Out->Free -= Written;
}

/**
  Reads a decimal width at *Format and moves *Format past it.

  Blanks and tabs are skipped, then an optional '-' and an optional '+'. The
  value saturates at the signed 32-bit bounds; the caller uses the result as
  an unsigned count, so a negative width asks for more fill than any buffer
  holds.
**/
static UINT32 ParseWidth (IN OUT CONST CHAR8 **Format) {
  CONST CHAR8 *Text     = *Format;
  BOOLEAN      Negative = FALSE;
  UINT64       Value    = 0;

  while (*Text == ' ' || *Text == '\t') {
    Text++;
  }
  if (*Text == '-') {
    Negative = TRUE;
    Text++;
  }
  if (*Text == '+') {
    Text++;
  }
  for (; *Text >= '0' && *Text <= '9'; Text++) {
    // Stop accumulating once past the largest bound; the digits are still
    // consumed so they do not leak into the text.
    if (Value <= 0x80000000ULL) {
      Value = Value * 10 + (UINT64)(*Text - '0');
    }
  }
  *Format = Text;
  if (Negative) {
    return (Value >= 0x80000000ULL) ? 0x80000000u : (UINT32)(0 - (UINT32)Value);
  }
  return (Value > 0x7FFFFFFFULL) ? 0x7FFFFFFFu : (UINT32)Value;
}

/**
  Writes a number for the d, i, x, X and p conversions, filled on the left.

  @param Value       The argument, already sign-extended from 32 bits unless Long.
  @param Conversion  The conversion character.
  @param Long        64-bit conversion ('l' given, or 'p').
  @param Fill        ' ' or '0'; it goes before the minus sign.
  @param Width       Minimum length of sign and digits together.
**/
static VOID PutNumber (IN OUT TRACE_OUTPUT *Out, IN UINT64 Value, IN CHAR8 Conversion, IN BOOLEAN Long, IN CHAR8 Fill,
                       IN UINT32 Width) {
  CHAR8   Digits[TRACE_DIGITS_MAX];
  UINTN   Length   = 0;
  UINT32  Radix    = 16;
  BOOLEAN Negative = FALSE;

  if (Conversion == 'd' || Conversion == 'i') {
    Radix = 10;
    if ((INT64)Value < 0) {
      Negative = TRUE;
      Value    = 0 - Value;
    }
  } else if (!Long) {
    Value = (UINT32)Value;
  }
  do {
    CHAR8 Digit = "0123456789ABCDEF"[Value % Radix];
    // Setting bit 5 lowers a letter and leaves a decimal digit as it is.
    Digits[Length++] = (Conversion == 'x') ? (CHAR8)(Digit | 0x20) : Digit;
    Value /= Radix;
  } while (Value != 0);

  for (UINT64 Filled = Length + (Negative ? 1 : 0); Filled < Width; Filled++) {
    if (!PutChar (Out, Fill)) {
      return;
    }
  }
  if (Negative && !PutChar (Out, '-')) {
    return;
  }
  while (Length > 0) {
    if (!PutChar (Out, Digits[--Length])) {
      return;
    }
  }
}

/**
  Writes a GUID in its registry form. The bytes are assembled one by one, so
  the GUID may sit at any address.
**/
static VOID PutGuid (IN OUT TRACE_OUTPUT *Out, IN CONST UINT8 *Guid, IN BOOLEAN Upper) {
  CHAR8 *Start = Out->Cursor;
  UINTN  Written;

  Written = TraceSPrint (Out->Cursor, Out->Free, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                         (UINTN)Guid[0] | ((UINTN)Guid[1] << 8) | ((UINTN)Guid[2] << 16) | ((UINTN)Guid[3] << 24),
                         (UINTN)Guid[4] | ((UINTN)Guid[5] << 8), (UINTN)Guid[6] | ((UINTN)Guid[7] << 8), (UINTN)Guid[8],
                         (UINTN)Guid[9], (UINTN)Guid[10], (UINTN)Guid[11], (UINTN)Guid[12], (UINTN)Guid[13],
                         (UINTN)Guid[14], (UINTN)Guid[15]);
  Advance (Out, Written);
  if (Upper) {
    for (CHAR8 *Char = Start; Char < Out->Cursor; Char++) {
      if (*Char >= 'a' && *Char <= 'z') {
        *Char = (CHAR8)(*Char - ('a' - 'A'));
      }
    }
  }
}

/** A conversion's flag, width and size, as written between '%' and its character. */
typedef struct {
  CHAR8   Fill;  ///< ' ', or '0' after the flag
  UINT32  Width; ///< from the digits or the '*' argument
  BOOLEAN Long;  ///< 'l' given
} TRACE_SPEC;

/** Whether a conversion character takes an argument; a character that names no conversion takes none. */
static BOOLEAN TakesArgument (IN CHAR8 Char) {
  switch (Char) {
  case 's':
  case 'a':
  case 'S':
  case 'c':
  case 'g':
  case 'G':
  case 'r':
  case 'p':
  case 'd':
  case 'i':
  case 'x':
  case 'X':
    return TRUE;
  default:
    return FALSE;
  }
}

/** Writes an ASCII string (nothing for NULL) as far as it fits. */
static VOID PutAscii (IN OUT TRACE_OUTPUT *Out, IN CONST CHAR8 *Text) {
  if (Text != NULL) {
    while (*Text != '\0' && PutChar (Out, *Text)) {
      Text++;
    }
  }
}

/** Writes a UCS-2 string, each character narrowed to its low byte (nothing for NULL), as far as it fits. */
static VOID PutUnicode (IN OUT TRACE_OUTPUT *Out, IN CONST CHAR16 *Text) {
  if (Text != NULL) {
    while (*Text != 0 && PutChar (Out, (CHAR8)*Text)) {
      Text++;
    }
  }
}

/**
  Writes one conversion.

  @param Char      The conversion character.
  @param Spec      Its flag, width and size.
  @param Argument  The 64-bit slot it took; 0 when TakesArgument (Char) is FALSE.
**/
static VOID PutConversion (IN OUT TRACE_OUTPUT *Out, IN CHAR8 Char, IN TRACE_SPEC Spec, IN UINT64 Argument) {
  switch (Char) {
  case 's':
  case 'a':
    PutAscii (Out, (CONST CHAR8 *)(UINTN)Argument);
    break;
  case 'S':
    PutUnicode (Out, (CONST CHAR16 *)(UINTN)Argument);
    break;
  case 'c':
    PutChar (Out, (CHAR8)Argument);
    break;
  case 'g':
  case 'G': {
    CONST UINT8 *Guid = (CONST UINT8 *)(UINTN)Argument;
    ASSERT_TEXT (Guid != NULL, "Guid != ((void *) 0)");
    // The assertion returns when no debug output is published; then the
    // conversion writes nothing rather than read through the pointer.
    if (Guid != NULL) {
      PutGuid (Out, Guid, (BOOLEAN)(Char == 'G'));
    }
    break;
  }
  case 'r': {
    EFI_STATUS   Status = (EFI_STATUS)Argument;
    CONST CHAR8 *Name   = StatusName (Status);
    Advance (Out, TraceSPrint (Out->Cursor, Out->Free, (Name != NULL) ? "%s" : "%s(%X)",
                               (Name != NULL) ? Name : "Status Code", (UINTN)Status));
    break;
  }
  case 'p':
  case 'd':
  case 'i':
  case 'x':
  case 'X': {
    BOOLEAN Long  = (BOOLEAN)(Spec.Long || Char == 'p');
    UINT64  Value = Long ? Argument : (UINT64)(INT64)(INT32)(UINT32)Argument;
    PutNumber (Out, Value, Char, Long, Spec.Fill, Spec.Width);
    break;
  }
  default:
    // Not a conversion: the '%', flag and width are dropped and the
    // character stands as text.
    PutChar (Out, Char);
    break;
  }
}

UINTN TraceVSPrint (OUT CHAR8 *Buffer, IN UINTN BufferSize, IN CONST CHAR8 *Format, IN VA_LIST Marker) {
  TRACE_OUTPUT Out;

  if (Buffer == NULL || Format == NULL) {
    return TRACE_ALL_ONES;
  }
  if (BufferSize == 0) {
    return 0;
  }
  Out.Cursor = Buffer;
  Out.Free   = BufferSize;

  while (Out.Free != 1) {
    CHAR8 Char = *Format++;
    if (Char == '\0') {
      break;
    }
    if (Char != '%') {
      PutChar (&Out, Char);
      continue;
    }
    if (*Format == '%') {
      Format++;
      PutChar (&Out, '%');
      continue;
    }

    TRACE_SPEC Spec = { ' ', 0, FALSE };
    if (*Format == '0') {
      Spec.Fill = '0';
      Format++;
    }
    if (*Format == '*') {
      Format++;
      Spec.Width = (UINT32)VA_ARG (Marker, UINT64);
    } else {
      Spec.Width = ParseWidth (&Format);
    }
    if (*Format == 'l') {
      Spec.Long = TRUE;
      Format++;
    }
    Char = *Format;
    if (Char == '\0') {
      // A '%' that ends the format writes nothing, nor do its flag and width.
      break;
    }
    Format++;
    UINT64 Argument = TakesArgument (Char) ? VA_ARG (Marker, UINT64) : 0;
    PutConversion (&Out, Char, Spec, Argument);
  }

  *Out.Cursor = '\0';
  return (UINTN)(Out.Cursor - Buffer);
}

UINTN EFIAPI TraceSPrint (OUT CHAR8 *Buffer, IN UINTN BufferSize, IN CONST CHAR8 *Format, ...) {
  VA_LIST Marker;
  UINTN   Written;

  VA_START (Marker, Format);
  Written = TraceVSPrint (Buffer, BufferSize, Format, Marker);
  VA_END (Marker);
  return Written;
}
