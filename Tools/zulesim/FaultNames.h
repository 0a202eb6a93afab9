// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware peer's named faults, as scenario files spell them.
#ifndef ZULESIM_FAULT_NAMES_H_
#define ZULESIM_FAULT_NAMES_H_

#include <string>

namespace zulesim {

// True when `name` is one of the peer's fault presets.
bool IsFaultName(const std::string& name);

}  // namespace zulesim

#endif
