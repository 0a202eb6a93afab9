// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated machine as the fuzz targets use it, and the checks every
// target makes after each step.
//
// Access costs are raised far above the defaults and the status-code console
// is free, so a whole fuzz input runs in milliseconds: every access costs a
// millisecond, as long as the indexed transport's 1 ms poll pause, so that
// pause takes two or three timer reads, and a tight poll of a 2 s deadline
// takes under 2,000 accesses, not millions. Polling the firmware's long
// timeouts is most of what an input does, so the dearer the access, the more
// inputs a second. The board's idle fast-forward stays on, with a coarse
// share: the tight polls repeat exactly and skip ahead, and the start-up's
// 15 s ready wait, which traces every poll, takes a few hundred of them
// rather than thousands. WorstCase.h allows for one polling pass at these
// costs and for the fast-forward's overshoot.
// Platform-owned registers (BARs, ids, command, timers) keep their healthy
// models; what the firmware shows is the fuzzer's.
#ifndef TESTS_FUZZ_FUZZ_BOARD_H_
#define TESTS_FUZZ_FUZZ_BOARD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "FuzzSupport.h"
#include "Machine.h"
#include "Peer/FirmwarePeer.h"
#include "WorstCase.h"

namespace fuzz {

inline sim::CostModel FuzzCosts() {
  sim::CostModel cost;
  cost.port_io = 1000 * sim::kMicrosecond;
  cost.config_mmio = 1000 * sim::kMicrosecond;
  cost.mmio = 1000 * sim::kMicrosecond;
  cost.hpet_read = 1000 * sim::kMicrosecond;
  cost.serial_baud = 0;
  cost.fast_forward_share = worst::kFastForwardShare;
  return cost;
}

// The fuzzer's script of lies about the firmware's registers, shared by the
// windows of all message functions: a list of (skip, action) pairs that lets
// `skip` window reads through untouched and then changes the next one. A
// changed read of a control register flips a bit (the ready and reset bits
// flap this way), replaces a pointer or the depth, or replaces the whole
// value; a changed read of the read window returns a word of the script, with
// or without taking the firmware's word out. When the script ends, the
// firmware answers alone.
class LieScript {
 public:
  explicit LieScript(Input input) : input_(input) { NextSkip(); }

  // Lies start only once the operations do, so that set-up sees the truth.
  void Arm() { armed_ = true; }

  uint32_t Read(sim::FirmwarePeer& peer, uint32_t offset, unsigned width) {
    if (!armed_ || input_.Empty() || skip_ > 0) {
      if (armed_ && skip_ > 0) --skip_;
      return peer.Read(offset, width);
    }
    const uint8_t action = input_.Byte();
    uint32_t value = 0;
    if ((offset & ~3u) == sim::ZuleWindowModel::kOrvoReadWindow && (action & 0x80) != 0) {
      // A word the firmware never put there; with bit 6 its own stays queued.
      if ((action & 0x40) == 0) (void)peer.Read(offset, width);
      value = input_.U32();
    } else {
      value = peer.Read(offset, width);
      const unsigned shift = 8 * (offset & 3);
      uint32_t dword = value << shift;
      switch (action & 3) {
        case 0: dword ^= 1u << ((action >> 2) & 31); break;            // any one bit
        case 1: dword ^= (action & 4) ? (1u << 3) : (1u << 4); break;  // ready or reset
        case 2: {                                                      // a pointer or the depth
          const unsigned byte = 1 + ((action >> 2) % 3);
          dword = (dword & ~(0xFFu << (8 * byte))) | (uint32_t{input_.Byte()} << (8 * byte));
          break;
        }
        default: dword = input_.U32(); break;
      }
      value = dword >> shift;
    }
    NextSkip();
    return width == 4 ? value : value & ((1u << (8 * width)) - 1);
  }

 private:
  void NextSkip() {
    const uint8_t code = input_.Byte();
    skip_ = code < 0x80 ? code : (code - 0x80u) * 64u;
  }

  Input input_;
  uint32_t skip_ = 0;
  bool armed_ = false;
};

// The window model of one message function: the firmware peer behind it,
// the lie script in front. Writes always reach the peer.
class FuzzedWindow final : public sim::ZuleWindowModel {
 public:
  FuzzedWindow(std::unique_ptr<sim::FirmwarePeer> peer, std::shared_ptr<LieScript> script)
      : peer_(std::move(peer)), script_(std::move(script)) {}

  uint32_t Read(uint32_t offset, unsigned width) override { return script_->Read(*peer_, offset, width); }
  void Write(uint32_t offset, unsigned width, uint32_t value) override { peer_->Write(offset, width, value); }
  void PowerOnReset() override { peer_->PowerOnReset(); }
  const char* Name() const override { return peer_->Name(); }

  sim::FirmwarePeer& peer() { return *peer_; }

 private:
  std::unique_ptr<sim::FirmwarePeer> peer_;
  std::shared_ptr<LieScript> script_;
};

// Fails the target on anything the platform saw go wrong in `boot` other
// than what the target allows: a service violation, a halt, an access no
// model claims, a rule of the board's own models broken.
inline void CheckPlatform(sim::Machine& machine, const sim::BootResult& boot, const char* what,
                          bool halt_allowed = false) {
  for (const auto& violation : boot.uefi->Violations()) Finding("%s: service violation: %s", what, violation.c_str());
  if (boot.violation) Finding("%s: boot ended by a forbidden call: %s", what, boot.violation->c_str());
  if (boot.halt && !halt_allowed) {
    Finding("%s: halted on ASSERT %s(%llu): %s", what, boot.halt->file.c_str(),
            static_cast<unsigned long long>(boot.halt->line), boot.halt->description.c_str());
  }
  for (const auto& access : machine.board().UnclaimedAccesses()) {
    Finding("%s: unclaimed %s %s of %u bytes at 0x%llx", what, access.space == sim::Space::kIo ? "port" : "memory",
            access.write ? "write" : "read", access.width, static_cast<unsigned long long>(access.address));
  }
  for (const auto& error : machine.board().GuestErrors()) Finding("%s: guest error: %s", what, error.c_str());
}

// Fails the target when a step took longer than its worst case.
inline void CheckTime(sim::Nanoseconds start, sim::Nanoseconds end, uint64_t worst_us, const char* what) {
  const uint64_t took_us = (end - start) / sim::kMicrosecond;
  if (took_us > worst_us) {
    Finding("%s: took %llu us of virtual time, worst case %llu us", what, static_cast<unsigned long long>(took_us),
            static_cast<unsigned long long>(worst_us));
  }
}

}  // namespace fuzz

#endif
