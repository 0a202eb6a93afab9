// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Deadlines on the HPET main counter and stalls on the ACPI PM timer.

  Both waits spin on single register reads: no events, no allocation and no
  UEFI service on their normal path, so they may run at any task priority
  level.
**/
#include "Silicon/Timing.h"

#include "Silicon/PciAccess.h"
#include "Silicon/Sideband.h"

/**
  Reads the counter, enables it and computes the deadline; the common tail of
  both start operations.

  @param HpetBase      HPET block address.
  @param Start         Receives the counter reading.
  @param End           Receives the end of the deadline.
  @param Microseconds  Length of the deadline.

  @return HpetBase.
**/
static UINTN StartDeadline (IN UINTN HpetBase, OUT UINT32 *Start, OUT UINT32 *End, IN UINT32 Microseconds) {
  UINT32 Now = MmioRead32 (HpetBase + HPET_MAIN_COUNTER_REG);
  //
  // Enable the counter on every start, after the reading: a counter that some
  // other code stopped would otherwise leave every later wait hanging. Every
  // other bit of the register, legacy routing included, is written as zero.
  //
  MmioWrite32 (HpetBase + HPET_GENERAL_CONFIG_REG, HPET_GENERAL_CONFIG_ENABLE_CNF);
  *Start = Now;
  *End   = DeadlineEnd (Now, Microseconds);
  //
  // All ones is what a read of an undecoded block returns (HPET decoding off,
  // or a block nobody answers at). Such a counter never moves, so the deadline
  // could never pass and every wait on it would hang: count it as expired at
  // once. A live counter reads all ones for one tick every 179 s, which at
  // worst ends one wait early.
  //
  if (Now == HPET_COUNTER_ABSENT) {
    *End = Now;
  }
  return HpetBase;
}

UINTN StartTimeout (OUT UINT32 *Start, OUT UINT32 *End, IN UINT32 Microseconds) {
  UINT32 HpetBase = 0;
  TrelHpetBaseGet (&HpetBase);
  return StartDeadline (HpetBase, Start, End, Microseconds);
}

UINTN StartTimeoutEnablingHpet (OUT UINT32 *Start, OUT UINT32 *End, IN UINT32 Microseconds) {
  UINT32 HpetBase = 0;
  TrelHpetBaseGet (&HpetBase);
  EnableHpetDecode ();
  return StartDeadline (HpetBase, Start, End, Microseconds);
}

EFI_STATUS TimeoutExpired (IN UINT32 Start, IN UINT32 End, IN UINTN HpetBase) {
  UINT32 Now = MmioRead32 (HpetBase + HPET_MAIN_COUNTER_REG);
  return DeadlinePassed (Start, End, Now) ? EFI_TIMEOUT : EFI_SUCCESS;
}

EFI_STATUS HpetStall (IN UINT32 Microseconds) {
  UINT32     Start    = 0;
  UINT32     End      = 0;
  UINTN      HpetBase = StartTimeout (&Start, &End, Microseconds);
  EFI_STATUS Status;
  do {
    Status = TimeoutExpired (Start, End, HpetBase);
  } while (Status != EFI_TIMEOUT);
  return Status;
}

UINT64 PmTimerStall (IN UINT64 Microseconds) {
  UINT32          T0        = PortRead32 (PM_TIMER_PORT) & PM_TIMER_MASK;
  PM_TIMER_TARGET Goal      = PmTimerTargetOf (T0, Microseconds);
  UINT64          Wraps     = Goal.Wraps;
  UINT32          Previous  = T0;
  UINT32          Unchanged = 0;
  while ((Wraps != 0) || (Previous < Goal.Target)) {
    UINT32 Now = PortRead32 (PM_TIMER_PORT) & PM_TIMER_MASK;
    //
    // A timer that is not clocked (or not at this port) never reaches Target.
    // A live one ticks every 0.28 us, far sooner than this many reads take.
    //
    if (Now == Previous) {
      if (++Unchanged >= PM_TIMER_STUCK_READS) {
        break;
      }
      continue;
    }
    Unchanged = 0;
    if (Now < Previous) {
      //
      // A wrap nobody expected means the timer passed Target between two
      // readings; waiting for it again would cost a full 4.7 s period.
      //
      if (Wraps == 0) {
        break;
      }
      Wraps--;
    }
    Previous = Now;
  }
  return Microseconds;
}
