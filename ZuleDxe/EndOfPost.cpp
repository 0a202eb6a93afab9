// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  CheckEndOfPostStatus and the EOPStatus record.

  The record holds the single byte 1 while the driver has acted on the
  condition; it is deleted, never written as 0, once the condition has gone.
  Its status bits are read through the port-based configuration mechanism,
  the chipset bit directly through the two ports.
**/
#include "ZuleDxe/EndOfPost.h"

#include "Diagnostics/Trace.h"
#include "Kit/ServiceTables.h"
#include "Silicon/PciAccess.h"
#include "ZuleDxe/SetupRecord.h"
#include "ZuleDxe/Transport/ZuleRegs.h"
#include "ZuleDxe/ProtocolTable.h"

static_assert (EOP_CHIPSET_CF8_ADDRESS == Cf8AddressOf (PciPackedAddress (0, 31, 0, 0xAC)),
               "chipset register through CF8");

/**
  The EOPStatus flag: 0 without a record, 1 with one. A record that exists in
  some unreadable form (too long, store fault) counts as present: a reset
  forced now might never be recorded, and then every boot would reset again.
**/
static UINT8 ReadEopFlag (VOID) {
  UINT8      Flag     = 0;
  UINTN      DataSize = sizeof (Flag);
  EFI_STATUS Status =
      gRT->GetVariable ((CHAR16 *)EOP_STATUS_VARIABLE_NAME, (EFI_GUID *)&gZuleProtocolGuid, NULL, &DataSize, &Flag);
  if (Status == EFI_NOT_FOUND) {
    return 0;
  }
  return EFI_ERROR (Status) ? 1 : Flag;
}

/**
  The condition's first boot: sets the chipset bit, records the flag and
  resets the platform cold. Without a record the reset is skipped.
**/
static VOID ActOnNewCondition (VOID) {
  // The raw port pair, without Cf8ConfigRead32's interrupt masking and
  // 0xCF8 restore: nothing else uses the ports this early in start-up.
  PortWrite32 (PCI_CONFIG_ADDRESS_PORT, EOP_CHIPSET_CF8_ADDRESS);
  UINT32 Chipset = PortRead32 (PCI_CONFIG_DATA_PORT);
  if ((Chipset & EOP_CHIPSET_BIT) == 0) {
    PortWrite32 (PCI_CONFIG_ADDRESS_PORT, EOP_CHIPSET_CF8_ADDRESS);
    PortWrite32 (PCI_CONFIG_DATA_PORT, Chipset | EOP_CHIPSET_BIT);
  }

  UINT8      Flag   = 1;
  EFI_STATUS Status = gRT->SetVariable ((CHAR16 *)EOP_STATUS_VARIABLE_NAME, (EFI_GUID *)&gZuleProtocolGuid,
                                        EOP_STATUS_ATTRIBUTES, sizeof (Flag), &Flag);
  if (EFI_ERROR (Status)) {
    // Without the record the next boot would find no flag and reset again,
    // for as long as the condition lasts: the board would never boot.
    TraceMessage (-1, "EOPStatus not recorded (%r), cold reset skipped\n", Status);
    return;
  }

  gRT->ResetSystem (EfiResetCold, EFI_SUCCESS, 0, NULL);
  return; // GCOVR_EXCL_LINE: ResetSystem does not return
}

VOID CheckEndOfPostStatus (VOID) {
  ZULE_HFSTS1 HfSts1 =
      ZULE_HFSTS1{ Cf8ConfigRead32 (PciPackedAddress (0, ZULE_PCI_DEVICE, ZULE1_FUNCTION, ZULE_CFG_HFSTS1)) };
  ZULE_HFSTS2 HfSts2 =
      ZULE_HFSTS2{ Cf8ConfigRead32 (PciPackedAddress (0, ZULE_PCI_DEVICE, ZULE1_FUNCTION, ZULE_CFG_HFSTS2)) };
  UINT8   Flag      = ReadEopFlag ();
  BOOLEAN Condition = (BOOLEAN)(HfSts2.EndOfPost () && HfSts1.FirmwareReady ());

  if (Flag == 0) {
    if (Condition) {
      ActOnNewCondition ();
    }
    return;
  }

  if (Condition) {
    SetupSetEopCondition (TRUE);
    return;
  }

  SetupSetEopCondition (FALSE);
  // Deleted rather than written as 0, so a later return of the condition
  // finds no record and earns one more reset. A failed delete is harmless:
  // the next boot simply deletes again.
  gRT->SetVariable ((CHAR16 *)EOP_STATUS_VARIABLE_NAME, (EFI_GUID *)&gZuleProtocolGuid, EOP_STATUS_ATTRIBUTES, 0,
                    &Flag);
}
