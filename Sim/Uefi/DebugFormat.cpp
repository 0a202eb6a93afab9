// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Uefi/DebugFormat.h"

#include <cstdint>

#include "Uefi/StatusText.h"

namespace sim {
namespace {

// Longest 8-bit string a conversion copies; a missing terminator in guest
// memory then costs a truncated line, not a runaway read.
constexpr size_t kMaxStringBytes = 4096;

// What stands between a `%` and its conversion letter. FormatDebugMessage starts each conversion
// with a fresh one, so no flag or width carries over to the next.
struct Field {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  uint64_t width = 0;
  bool wide = false;  // l, ll or L
};

// The width is a minimum, counted in bytes of `body`: a longer body is appended whole, never cut.
// As in C, `-` wins over `0`, and text conversions pass `numeric` false so that they are filled
// with spaces even when `0` is given.
void Pad(std::string& out, const std::string& body, const Field& field, bool numeric) {
  if (body.size() >= field.width) {
    out += body;
    return;
  }
  size_t fill = field.width - body.size();
  if (field.left) {
    out += body;
    out.append(fill, ' ');
  } else if (field.zero && numeric) {
    // Zeros go between the sign and the digits, as in C.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // "-42" in width 6 has a fill of 3 and a sign of 1, which gives "-00042".
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Digits(uint64_t value, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  // The loop body runs at least once, so 0 gives "0" and not an empty string. Digits come out
  // lowest first, hence the insertion at the front.
  do {
    text.insert(text.begin(), digits[value % base]);
    value /= base;
  } while (value != 0);
  return text;
}

// Callers pass single 16-bit units, so three bytes are enough for the largest value.
void AppendUtf8(std::string& out, uint32_t unit) {
  if (unit < 0x80) {
    out += static_cast<char>(unit);
  } else if (unit < 0x800) {
    out += static_cast<char>(0xC0 | (unit >> 6));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  }
}

std::string AsciiText(const char* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  for (size_t i = 0; i < kMaxStringBytes && text[i] != '\0'; ++i) out += text[i];
  return out;
}

}  // namespace

void AppendUcs2Text(std::string& out, const CHAR16* text, size_t max_units) {
  // The limit is tested before the unit is read, so text[max_units] is never touched.
  for (size_t i = 0; i < max_units && text[i] != 0; ++i) AppendUtf8(out, text[i]);
}

std::string Ucs2Text(const CHAR16* text, size_t max_units) {
  if (text == nullptr) return "(null)";
  std::string out;
  AppendUcs2Text(out, text, max_units);
  return out;
}

namespace {

// Reads the flags at `p` into `field` and returns what follows them.
const char* ParseFlags(const char* p, Field& field) {
  // Flags may come in any order and may repeat. A leading zero is taken here and not as part of
  // the width: "%08X" sets `zero` and leaves "8" for the caller.
  for (;; ++p) {
    if (*p == '-')
      field.left = true;
    else if (*p == '0')
      field.zero = true;
    else if (*p == '+')
      field.plus = true;
    else if (*p == ' ')
      field.space = true;
    else
      return p;
  }
}

// The conversions that take an argument slot.
bool TakesArgument(char conversion) {
  // Keep this list in step with the cases of Convert. A letter only listed here would use up an
  // argument and print nothing; one only handled there would be copied as text, and later
  // conversions would read the wrong slots.
  switch (conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
    case 'c':
    case 'a':
    case 's':
    case 'r': return true;
    default: return false;
  }
}

// Appends one conversion that takes an argument, from its 64-bit slot.
void Convert(std::string& out, char conversion, const Field& field, UINT64 slot) {
  switch (conversion) {
    case 'd':
    case 'i': {
      // Without `l` only the low 32 bits count and carry the sign: a slot of 0xFFFFFFFF prints -1
      // with %d but 4294967295 with %ld.
      int64_t value = field.wide ? static_cast<int64_t>(slot) : static_cast<int32_t>(slot);
      // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude 2^63
      // does not fit the signed type.
      uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      // `+` takes precedence over the space flag, and a minus sign over both.
      std::string body = value < 0 ? "-" : field.plus ? "+" : field.space ? " " : "";
      body += Digits(magnitude, 10, false);
      Pad(out, body, field, true);
      break;
    }
    case 'u':
    case 'x':
    case 'X': {
      uint64_t value = field.wide ? slot : static_cast<uint32_t>(slot);
      Pad(out, Digits(value, conversion == 'u' ? 10 : 16, conversion == 'X'), field, true);
      break;
    }
    case 'p': {
      std::string body = Digits(slot, 16, true);
      // A 64-bit value has at most 16 hex digits, so the subtraction cannot wrap.
      body.insert(0, 16 - body.size(), '0');
      Pad(out, body, field, true);
      break;
    }
    case 'c': {
      std::string body;
      AppendUtf8(body, static_cast<uint16_t>(slot));
      Pad(out, body, field, false);
      break;
    }
    case 'a': Pad(out, AsciiText(reinterpret_cast<const char*>(slot)), field, false); break;
    case 's': Pad(out, Ucs2Text(reinterpret_cast<const CHAR16*>(slot)), field, false); break;
    case 'r': Pad(out, StatusText(slot), field, false); break;
    default: break;
  }
}

}  // namespace

std::string FormatDebugMessage(const char* format, VA_LIST args) {
  if (format == nullptr) return "(null)";
  std::string out;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    // Kept so that a conversion that is unknown or cut off can be copied with its flags and width.
    const char* start = p++;
    Field field;
    p = ParseFlags(p, field);
    if (*p == '*') {
      // A `*` width uses an argument slot of its own, which must be read before the value's slot.
      auto width = static_cast<int32_t>(VA_ARG(args, UINT64));
      if (width < 0) {
        // As in C, a negative width asks for left alignment: -8 pads on the right to 8.
        field.left = true;
        width = -width;
      }
      field.width = static_cast<uint64_t>(width);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') field.width = field.width * 10 + static_cast<uint64_t>(*p++ - '0');
    }
    if (*p == 'l' || *p == 'L') {
      field.wide = true;
      ++p;
      if (*p == 'l') ++p;
    }
    const char conversion = *p;
    if (conversion == '\0') {
      out.append(start, p);  // a conversion cut off by the end of the format
      break;
    }
    ++p;
    // An unknown letter takes no value slot, though a `*` before it has already used one.
    if (TakesArgument(conversion)) {
      Convert(out, conversion, field, VA_ARG(args, UINT64));
    } else if (conversion == '%') {
      // Flags and width are dropped here, so "%5%" gives a bare "%".
      out += '%';
    } else {
      // Not a conversion this platform knows: show it as written.
      out.append(start, p);
    }
  }
  return out;
}

}  // namespace sim
