// SPDX-License-Identifier: BSD-2-Clause-Patent
// board_tests_emulated: the shipped image in the emulated processor, read
// from the UEFI build tree (ZULE_BOARD_IMAGE, set by the build) or from the
// file the environment variable ZULE_IMAGE names.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "Build/DriverUnderTest.h"
#include "Cpu/EmulatedDriver.h"
#include "Cpu/PeImage.h"

namespace board_test {

sim::Driver& DriverUnderTest() {
  static std::unique_ptr<sim::EmulatedDriver> driver = [] {
    const char* chosen = std::getenv("ZULE_IMAGE");
    const std::string path = chosen != nullptr && *chosen != '\0' ? chosen : ZULE_BOARD_IMAGE;
    try {
      return std::make_unique<sim::EmulatedDriver>(sim::PeImage::Read(path), path);
    } catch (const sim::ImageError& error) {
      throw std::runtime_error(path + ": " + error.what());
    }
  }();
  return *driver;
}

}  // namespace board_test
