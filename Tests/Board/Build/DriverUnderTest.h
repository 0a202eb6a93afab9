// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver the board tests run on their machines. board_tests links
// Host.cpp (the host build of the driver, linked into the program);
// board_tests_emulated links Emulated.cpp (the shipped image in the emulated
// processor) and no driver code at all, so a test in it can reach the driver
// only through the image's entry point and its protocol.
#ifndef TESTS_BOARD_BUILD_DRIVER_UNDER_TEST_H_
#define TESTS_BOARD_BUILD_DRIVER_UNDER_TEST_H_

#include "Driver.h"

namespace board_test {

// One for the whole program, serving every machine in turn. Throws
// std::runtime_error when the image cannot be loaded.
sim::Driver& DriverUnderTest();

}  // namespace board_test

#endif
