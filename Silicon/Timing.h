// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Deadlines on the HPET main counter (24 ticks per microsecond) and short
  stalls on the ACPI PM timer. Every wait in the driver is a busy poll on
  these; nothing here keeps state.

  A deadline is a Start and an End reading of the low 32 bits of the HPET main
  counter plus the HPET block address; the caller keeps all three. Deadlines
  must stay below 2^32 ticks (178,956,970 us), or they wrap and end early.
**/
#ifndef SILICON_TIMING_H_
#define SILICON_TIMING_H_

#include "KitTypes.h"

//
// The board's HPET counts at 24 MHz; the driver keeps that rate even where a
// platform's HPET runs faster, since its waits are sized for this board.
//
#define HPET_TICKS_PER_US 24u

#define HPET_GENERAL_CONFIG_REG        0x10u
#define HPET_MAIN_COUNTER_REG          0xF0u
// What a counter read returns when no HPET decodes at the block address.
#define HPET_COUNTER_ABSENT            0xFFFFFFFFu
#define HPET_GENERAL_CONFIG_ENABLE_CNF BIT0

#define PM_TIMER_PORT        0x1808u
#define PM_TIMER_MASK        0x00FFFFFFu
//
// Readings in a row without a change after which PmTimerStall gives up on a
// timer that does not run (about 65 ms at 1 us per port read).
//
#define PM_TIMER_STUCK_READS 0x10000u
#define PM_TIMER_BITS        24u

/** End of a deadline: (Start + 24 x Microseconds) modulo 2^32. */
constexpr UINT32 DeadlineEnd (UINT32 Start, UINT32 Microseconds) {
  return Start + HPET_TICKS_PER_US * Microseconds;
}

static_assert (DeadlineEnd (0xFFFFFF00, 100) == 0x860, "deadline wraps past 2^32");
static_assert (DeadlineEnd (0, 15000000) == 360000000, "longest deadline in use");

/**
  Whether Now lies past the deadline from Start to End. Start = End is
  expired. A wrapping deadline (Start > End) still runs at Now = End.
**/
constexpr BOOLEAN DeadlinePassed (UINT32 Start, UINT32 End, UINT32 Now) {
  return (Start < End)   ? (BOOLEAN)(Now >= End || Now < Start)
         : (Start > End) ? (BOOLEAN)(Now > End && Now < Start)
                         : TRUE;
}

static_assert (!DeadlinePassed (0x1000, 0x2000, 0x1FFF) && DeadlinePassed (0x1000, 0x2000, 0x2000),
               "plain deadline ends at End");
static_assert (!DeadlinePassed (0xFFFFFF00, 0x860, 0x860) && DeadlinePassed (0xFFFFFF00, 0x860, 0x861),
               "wrapping deadline runs through End");
static_assert (DeadlinePassed (5, 5, 5), "empty deadline is expired at once");

/**
  Where a PM-timer stall stops: Target, a 24-bit timer value, to be reached
  after the timer has wrapped Wraps times.
**/
typedef struct {
  UINT32 Target;
  UINT64 Wraps;
} PM_TIMER_TARGET;

/** PM-timer ticks of a stall: 3.58 ticks per microsecond, truncated. */
constexpr UINT64 PmTimerTicks (UINT64 Microseconds) {
  return (Microseconds * 358) / 100;
}

/**
  Target of a stall of Microseconds starting at timer value T0. One tick more
  than the stall's length, so that a stall of 0 still waits for the timer to
  move.
**/
constexpr PM_TIMER_TARGET PmTimerTargetOf (UINT32 T0, UINT64 Microseconds) {
  UINT64 Target = (UINT64)(T0 & PM_TIMER_MASK) + PmTimerTicks (Microseconds) + 1;
  return PM_TIMER_TARGET{ (UINT32)(Target & PM_TIMER_MASK), Target >> PM_TIMER_BITS };
}

static_assert (PmTimerTicks (1000) == 3580, "1 ms is 3,580 ticks");
static_assert (PmTimerTargetOf (0x100, 1000).Target == 0x100 + 3581 && PmTimerTargetOf (0x100, 1000).Wraps == 0,
               "target is one tick past the length");
static_assert (PmTimerTargetOf (0xFFFF00, 1000).Target == 0xCFD && PmTimerTargetOf (0xFFFF00, 1000).Wraps == 1,
               "target past 2^24 wraps");

/**
  Starts a deadline of Microseconds on the HPET, enabling its main counter.

  @param Start         Receives the counter reading the deadline starts at.
  @param End           Receives (Start + 24 x Microseconds) modulo 2^32.
  @param Microseconds  Length of the deadline; at most 178,956,970.

  @return The HPET block address, to be passed to TimeoutExpired.
**/
UINTN StartTimeout (OUT UINT32 *Start, OUT UINT32 *End, IN UINT32 Microseconds);

/**
  StartTimeout, after having the chipset decode the HPET range.

  @param Start         Receives the counter reading the deadline starts at.
  @param End           Receives (Start + 24 x Microseconds) modulo 2^32.
  @param Microseconds  Length of the deadline; at most 178,956,970.

  @return The HPET block address, to be passed to TimeoutExpired.
**/
UINTN StartTimeoutEnablingHpet (OUT UINT32 *Start, OUT UINT32 *End, IN UINT32 Microseconds);

/**
  Tests a deadline against one reading of the HPET main counter.

  @param Start     Start of the deadline, from StartTimeout.
  @param End       End of the deadline, from StartTimeout.
  @param HpetBase  HPET block address, from StartTimeout.

  @retval EFI_TIMEOUT  The deadline has passed.
  @retval EFI_SUCCESS  The deadline is still running.
**/
EFI_STATUS TimeoutExpired (IN UINT32 Start, IN UINT32 End, IN UINTN HpetBase);

/**
  Busy-waits on the HPET until a fresh deadline of Microseconds has passed.

  @param Microseconds  Length of the pause; at most 178,956,970.

  @retval EFI_TIMEOUT  Always: the pause is over. The status stays because the
                       timing routines keep the signatures platforms know;
                       no caller examines it.
**/
EFI_STATUS HpetStall (IN UINT32 Microseconds);

/**
  Busy-waits on the ACPI PM timer for at least Microseconds.

  @param Microseconds  Length of the pause.

  @return Microseconds.
**/
UINT64 PmTimerStall (IN UINT64 Microseconds);

#endif
