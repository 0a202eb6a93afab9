// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Which management functions of device 22 stay visible, and the register work
  that carries the decision out: D0i3 for a ZULE function before it is hidden,
  the function-disable bits, and ZULE-2's window with the firmware's SCI event.

  None of these returns an error to its caller: the start-up code applies the
  policy and goes on whatever the hardware did; problems show on the debug
  channel only.
**/
#ifndef ZULE_DXE_FUNCTION_POLICY_H_
#define ZULE_DXE_FUNCTION_POLICY_H_

#include "KitTypes.h"

/** Fixed MMIO window of ZULE-2, programmed when the firmware is in its normal state. */
#define ZULE2_FIXED_WINDOW 0xFEDC0000u

//
// The firmware event's status and enable registers; bit 6 is the ZULE event.
//
#define ORVO_EVENT_STATUS_PORT 0x188Cu
#define ORVO_EVENT_ENABLE_PORT 0x189Cu
#define ORVO_EVENT_BIT         BIT6

/** Sideband port of the function-disable registers and the disable bit in them. */
#define FUNCTION_DISABLE_PID      0xBAu
#define FUNCTION_DISABLE_REGISTER 0x1Cu
#define FUNCTION_DISABLE_BIT      BIT8

/**
  Hides one management function of device 22, putting a ZULE function into
  D0i3 first.

  @param[in] Function  PCI function 0 to 4 (ZULE1_FUNCTION ... ZULE3_FUNCTION);
                       any other number is ignored after the series lookup.
**/
VOID DisableManagementFunction (IN INT32 Function);

/**
  Sets the D0i3 bit in a ZULE function's MMIO window, opening memory decoding
  for the access and closing it afterwards. A function that does not answer,
  or whose BAR is zero or all ones, gets no D0i3 write.

  @param[in] Function  PCI function 0, 1 or 4.
**/
VOID SetZuleD0i3 (IN UINT32 Function);

/**
  Gives ZULE-2 its fixed window, arms the firmware's SCI event, and clears
  ZULE-2's host side unless it is already ready.
**/
VOID EnableZule2AndSci (VOID);

/** Clears the windows of ZULE-1 and ZULE-2 and hides all five management functions. */
VOID DisableAllManagementFunctions (VOID);

#endif
