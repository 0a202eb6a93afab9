// SPDX-License-Identifier: BSD-2-Clause-Patent
// board_tests: the host build of the driver, linked into the program.
#include "Build/DriverUnderTest.h"
#include "ZuleDxe/ImageEntry.h"

namespace board_test {

sim::Driver& DriverUnderTest() {
  static sim::LinkedDriver driver(&ZuleImageEntryPoint);
  return driver;
}

}  // namespace board_test
