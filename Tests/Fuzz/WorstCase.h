// SPDX-License-Identifier: BSD-2-Clause-Patent
// The longest virtual time each protocol operation may take, derived from
// its algorithm: every deadline it polls, every fixed pause, and every reset
// handshake it may run inside its retries, composed the way the operation
// composes them. A fuzz target that sees an operation take longer has found
// a wait without an end (or one longer than the design allows).
//
// Each deadline loop checks its deadline once per pass, so it may overrun by
// one pass; kPollOverrun allows for that pass (the 1 ms pause of the indexed
// transport plus the register accesses around it) at every deadline. The
// board's fast-forward may land the timer read that ends a wait later by up
// to 1/2048 of the time the wait's passes have repeated, at most the wait's
// own length: each deadline allows for that share too. A fixed pause ends
// on the first timer read at or past its length, so it overruns by that
// share and at most one read.
// Accesses(n) is the time of n register accesses outside any deadline loop
// (words moved, buffers drained) at the dearest access of the fuzz board
// (FuzzCosts in FuzzBoard.h), and kStraightLine a thousand of them for the
// rest of an operation. The figures are microseconds.
#ifndef TESTS_FUZZ_WORST_CASE_H_
#define TESTS_FUZZ_WORST_CASE_H_

#include <algorithm>
#include <cstdint>

namespace fuzz::worst {

constexpr uint64_t kSecond = 1'000'000;
// The dearest access of the fuzz board: a port cycle.
constexpr uint64_t kMaxAccessUs = 1000;
// One pass of any polling loop at the fuzz board's costs (a window lookup of
// up to two configuration cycles through the port pair, a control register,
// the timer, and a 1 ms pause of up to three PM timer reads: under 10 ms),
// with room to spare.
constexpr uint64_t kPollOverrun = 20'000;
constexpr uint64_t Accesses(uint64_t count) { return count * kMaxAccessUs; }
constexpr uint64_t kStraightLine = Accesses(1000);
// The fuzz board's fast-forward share (FuzzCosts; Sim/Board/FastForward.h):
// eight times the default's, so a wait polls far fewer times and overshoots
// by at most 0.4 %.
constexpr uint64_t kFastForwardShare = 256;

constexpr uint64_t Deadline(uint64_t us) { return us + us / kFastForwardShare + kPollOverrun; }
constexpr uint64_t Pause(uint64_t us) { return us + us / kFastForwardShare + kMaxAccessUs; }

// --- Primary transport -------------------------------------------------------
// Reset handshake: 2 s for ORVO_RDY, then 2 s for H_RDY to read back.
constexpr uint64_t kReset = 2 * Deadline(2 * kSecond);
constexpr uint64_t kWaitOrvoReady = Deadline(1 * kSecond);
// A reset when the firmware asks for one, the 1 s ready wait, and the
// repairing reset afterwards.
constexpr uint64_t kInitialize = kReset + kWaitOrvoReady + kReset;
// The 5 s wait for the packet may end in a pass that repairs the interface
// (a reset) and then either finds an overflow (a second reset, then out) or
// goes on to the 5 s wait for the body.
constexpr uint64_t kPacketRead = Deadline(5 * kSecond) + kReset + std::max(kReset, Deadline(5 * kSecond));
// One send pass: a repairing reset, the drain, the 1 s ready wait, then the
// tries: four that count (each may repair readiness, repair an overflow and
// pause 500 ms for room) and a fifth look that only repairs readiness before
// it sees no tries left; then the 20.48 ms pass pause. Each pass may drain
// up to 256 words and each try write the 129 words of a packet.
constexpr uint64_t kSendPass =
    kReset + kWaitOrvoReady + 5 * kReset + 4 * (kReset + Pause(500'000)) + Pause(20'480) + Accesses(256 + 4 * 129);
constexpr uint64_t kSendMsg = 4 * kSendPass + kStraightLine;
// The 2 s wait for a packet, whose last pass may wait 1 s for ORVO_RDY and
// reset, and then reset for an overflow; or the packet read followed by the
// flow-control answer, which is a whole send.
constexpr uint64_t kReadMsg =
    Deadline(2 * kSecond) + kWaitOrvoReady + kReset + std::max(kReset, kPacketRead + kSendMsg) + kStraightLine;
// The initialisation, then three attempts of send, receive and a 500 ms pause.
constexpr uint64_t kSendwAck = kInitialize + 3 * (kSendMsg + kReadMsg + Pause(500'000)) + kStraightLine;

// --- Indexed transport --------------------------------------------------------
constexpr uint64_t kWaitForOrvoReady = Deadline(15 * kSecond);
constexpr uint64_t kInitializeZule = kWaitForOrvoReady;
// 5 s for a header, then 5 s for its body.
constexpr uint64_t kZulePacketRead = 2 * Deadline(5 * kSecond);
// Initialisation and the 15 s ready wait, then packets until the 5 s message
// deadline: the last packet read may start just before it. Up to 1024 words
// (a capacity of 4 KiB) are read.
constexpr uint64_t IndexedReadMsg(uint64_t capacity) {
  return kInitializeZule + kWaitForOrvoReady + Deadline(5 * kSecond) + kZulePacketRead + Accesses(capacity / 4 + 1) +
         kStraightLine;
}
// Initialisation and a ready wait, then per packet a ready wait and 5 s for
// room. A packet carries at least 4 bytes (the driver refuses a host buffer
// shallower than 2 words), so a message of L bytes has at most (L + 3) / 4,
// each with a window check and a few control accesses around its words.
constexpr uint64_t IndexedSendMsg(uint64_t length) {
  const uint64_t packets = (length + 3) / 4;
  return kInitializeZule + kWaitForOrvoReady + packets * (kWaitForOrvoReady + Deadline(5 * kSecond) + Accesses(30)) +
         Accesses(packets) + kStraightLine;
}
constexpr uint64_t IndexedSendwAck(uint64_t length, uint64_t capacity) {
  return 3 * (IndexedSendMsg(length) + IndexedReadMsg(capacity)) + kStraightLine;
}

// --- Start-up -------------------------------------------------------------------
// The 15 s wait for HfSts1 bit 9 and the two firmware queries over the
// primary transport; everything else in a boot is straight-line work.
constexpr uint64_t kBoot = Deadline(15 * kSecond) + 2 * kSendwAck + 4 * kStraightLine;

}  // namespace fuzz::worst

#endif
