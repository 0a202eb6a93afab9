// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Board/BoardConfig.h"

namespace sim {

std::array<MgmtFunctionConfig, 5> DefaultMgmtFunctions() {
  std::array<MgmtFunctionConfig, 5> functions;
  const uint16_t device_ids[5] = {0xA13A, 0xA13B, 0xA13C, 0xA13D, 0xA13E};
  for (unsigned fn = 0; fn < functions.size(); ++fn) functions[fn].device_id = device_ids[fn];
  // ZULE-1: normal state (5); its ready bit 9 sets a moment after power-on.
  functions[0].hfsts1 = 0x00000205;
  functions[0].hfsts1_bit9_at = 2 * kMillisecond;
  // ZULE-2 and ZULE-3 report the normal state too, each with a value of its
  // own so that a read of the wrong function shows.
  functions[1].hfsts1 = 0x00000245;
  functions[4].hfsts1 = 0x00000285;
  return functions;
}

}  // namespace sim
