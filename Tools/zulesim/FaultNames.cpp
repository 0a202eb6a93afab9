// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "FaultNames.h"

#include "Peer/PeerConfig.h"

namespace zulesim {

// Compares the whole name, case included, with each preset until one is equal.
bool IsFaultName(const std::string& name) {
  for (const auto& fault : sim::PeerFaults()) {
    if (fault.name == name) return true;
  }
  return false;
}

}  // namespace zulesim
