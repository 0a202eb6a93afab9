// SPDX-License-Identifier: BSD-2-Clause-Patent
// A small fixture for the board's own tests: builds a board from a config and
// reaches it the way a guest does, through the seam interface, with
// addresses written out here rather than taken from the board.
#ifndef TESTS_SIM_BOARD_FIXTURE_H_
#define TESTS_SIM_BOARD_FIXTURE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "Board/Board.h"

namespace sim::testing {

constexpr uint64_t kEcam = 0xE0000000;

constexpr uint64_t EcamAddress(unsigned bus, unsigned dev, unsigned fn, uint32_t reg) {
  return kEcam + (uint64_t{bus} << 20) + (uint64_t{dev} << 15) + (uint64_t{fn} << 12) + reg;
}
constexpr uint32_t Cf8Address(unsigned bus, unsigned dev, unsigned fn, uint32_t reg) {
  return 0x80000000u | (bus << 16) | (dev << 11) | (fn << 8) | (reg & 0xFC);
}

class SimBoardTest : public ::testing::Test {
 protected:
  SimBoardTest() { Build({}); }

  void Build(BoardConfig config) { board_ = std::make_unique<Board>(std::move(config)); }
  Board& board() { return *board_; }
  // Through the interface the driver's seam uses.
  kit_host::HardwareBackend& bus() { return *board_; }

  uint32_t EcamRead(unsigned bus_no, unsigned dev, unsigned fn, uint32_t reg, unsigned width = 4) {
    return bus().MmioRead(EcamAddress(bus_no, dev, fn, reg), width);
  }
  void EcamWrite(unsigned bus_no, unsigned dev, unsigned fn, uint32_t reg, unsigned width, uint32_t value) {
    bus().MmioWrite(EcamAddress(bus_no, dev, fn, reg), width, value);
  }
  uint32_t PortConfigRead(unsigned bus_no, unsigned dev, unsigned fn, uint32_t reg) {
    bus().PortWrite32(0xCF8, Cf8Address(bus_no, dev, fn, reg));
    return bus().PortRead32(0xCFC);
  }
  void PortConfigWrite(unsigned bus_no, unsigned dev, unsigned fn, uint32_t reg, uint32_t value) {
    bus().PortWrite32(0xCF8, Cf8Address(bus_no, dev, fn, reg));
    bus().PortWrite32(0xCFC, value);
  }
  // Revealing the P2SB the way firmware does: a byte write of 0 to 0xE1.
  void RevealP2sb() { EcamWrite(0, 31, 1, 0xE1, 1, 0x00); }

  // A test that provokes guest errors on purpose says so; every other test
  // must leave none.
  void ExpectGuestErrors() { guest_errors_expected_ = true; }
  void TearDown() override {
    if (!guest_errors_expected_) {
      EXPECT_THAT(board_->GuestErrors(), ::testing::IsEmpty());
    }
  }

 private:
  std::unique_ptr<Board> board_;
  bool guest_errors_expected_ = false;
};

}  // namespace sim::testing

#endif
