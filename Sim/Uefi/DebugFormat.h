// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated debug-output protocol's formatter.
//
// It is the platform's, not the driver's: written separately so that a format
// string the driver gets wrong shows up as wrong text. Arguments are read as
// 8-byte slots of the Microsoft x64 list, the way a platform print routine
// reads them.
//
// Conversions: %d %i (signed), %u, %x %X (hex), %p (pointer, 16 upper-case
// digits), %c, %a (8-bit string), %s (16-bit UCS-2 string, this channel's
// convention), %r (status name), %%. Flags `-`, `0`, `+`, ` `; a width in
// digits or `*`; `l`, `ll` or `L` select 64 bits, otherwise an integer is the
// low 32 bits of its slot. Anything else after `%` is copied as written.
#ifndef SIM_UEFI_DEBUG_FORMAT_H_
#define SIM_UEFI_DEBUG_FORMAT_H_

#include <string>

#include "KitTypes.h"

namespace sim {

// Formats `format` with the arguments of `args` (consumed). A null format
// gives "(null)".
std::string FormatDebugMessage(const char* format, VA_LIST args);

// Text of a 16-bit string as UTF-8, stopping at the terminating zero or after
// `max_units` units. Null gives "(null)".
std::string Ucs2Text(const CHAR16* text, size_t max_units = 4096);
// The same appended to `out` (a non-null text).
void AppendUcs2Text(std::string& out, const CHAR16* text, size_t max_units);

}  // namespace sim

#endif
