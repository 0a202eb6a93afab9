/** @file
  Deadlines on the HPET main counter (24 ticks per microsecond) and short
  stalls on the ACPI PM timer. Every wait in the driver is a busy poll on
  these; nothing here keeps state.
**/
#ifndef SILICON_TIMING_H_
#define SILICON_TIMING_H_

#include "KitTypes.h"

#define HPET_TICKS_PER_US  24u

/** End of a deadline: (Start + 24 x Microseconds) modulo 2^32. */
constexpr UINT32 DeadlineEnd (UINT32 Start, UINT32 Microseconds) {
  return Start + HPET_TICKS_PER_US * Microseconds;
}

/** Whether Now lies past the deadline [Start, End). Start = End is expired. */
constexpr BOOLEAN DeadlinePassed (UINT32 Start, UINT32 End, UINT32 Now) {
  return (Start < End) ? (BOOLEAN)(Now >= End || Now < Start)
       : (Start > End) ? (BOOLEAN)(Now > End && Now < Start)
       : TRUE;
}

UINTN StartTimeout (OUT UINT32 *Start, OUT UINT32 *End, IN UINT32 Microseconds);
UINTN StartTimeoutEnablingHpet (OUT UINT32 *Start, OUT UINT32 *End, IN UINT32 Microseconds);

/** @retval EFI_TIMEOUT  the deadline has passed. @retval EFI_SUCCESS  still running. */
EFI_STATUS TimeoutExpired (IN UINT32 Start, IN UINT32 End, IN UINTN HpetBase);

EFI_STATUS HpetStall (IN UINT32 Microseconds);
UINT64     PmTimerStall (IN UINT64 Microseconds);

#endif
