// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Every deadline, pause and attempt count of the driver's waits on the
  firmware, in one place: the start-up wait, the indexed transport and the
  primary transport. Values the modules share are defined once.
**/
#ifndef ZULE_TRANSPORT_ZULE_TIMEOUTS_H_
#define ZULE_TRANSPORT_ZULE_TIMEOUTS_H_

//
// Shared by several modules.
//
#define ORVO_READY_TIMEOUT_US 15000000u ///< start-up: HfSts1 bit 9; indexed: ORVO_RDY
#define PACKET_TIMEOUT_US     5000000u  ///< one packet, or its body, in either transport
#define SEND_W_ACK_ATTEMPTS   3u        ///< send-and-receive attempts of either transport

//
// The indexed transport.
//
#define POLL_PAUSE_US 1000u ///< between two looks of every indexed wait

//
// The primary transport.
//
#define RESET_STEP_TIMEOUT_US 2000000u ///< each ready wait of the reset handshake
#define RECEIVE_TIMEOUT_US    2000000u ///< until a reply packet begins
#define READY_TIMEOUT_US      1000000u ///< ORVO_RDY before a send or on initialisation
#define SEND_RETRY_PAUSE_US   500000u  ///< after a try without room, or a failed attempt
#define SEND_PASS_PAUSE_US    20480u   ///< between two send passes
#define SEND_PASSES           4u
#define SEND_TRIES            4u ///< per pass

#endif
