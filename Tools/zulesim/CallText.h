// SPDX-License-Identifier: BSD-2-Clause-Patent
// Readable forms of zulesim's protocol calls, shared by the boot log and the
// summary.
#ifndef ZULESIM_CALL_TEXT_H_
#define ZULESIM_CALL_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "Scenario.h"

namespace zulesim {

struct CallRecord;

// "01 02 0a"; past `max_bytes` the rest is counted, not shown. 0: no limit.
std::string HexBytes(const std::vector<uint8_t>& bytes, size_t max_bytes = 0);
// "0102030a", for JSON.
std::string HexString(const std::vector<uint8_t>& bytes);

// "SendwAck(function 1, 8 bytes, room 64, host 0x01, orvo 0x7E)".
std::string CallStartText(const CallSettings& settings);
// "SendwAck = EFI_SUCCESS, length 8: 01 02 ...".
std::string CallEndText(const CallRecord& record);

}  // namespace zulesim

#endif
