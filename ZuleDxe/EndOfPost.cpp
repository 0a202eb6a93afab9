/** @file
  CheckEndOfPostStatus and the EOPStatus record.

  The record holds the single byte 1 while the driver has acted on the
  condition; it is deleted, never written as 0, once the condition has gone.
  Its status bits are read through the port-based configuration mechanism,
  the chipset bit directly through the two ports.
**/
#include "ZuleDxe/EndOfPost.h"

#include "Diagnostics/Trace.h"
#include "Guid/ZuleSetupFields.h"
#include "Silicon/PciAccess.h"
#include "ZuleDxe/FirmwareQuery.h"
#include "ZuleDxe/StartupTables.h"
#include "ZuleDxe/Transport/ZuleRegs.h"

#define PCI_CONFIG_ADDRESS_PORT  0xCF8u
#define PCI_CONFIG_DATA_PORT     0xCFCu

/** HfSts2 bit that, with HfSts1 bit 9, makes up the condition. */
#define HFSTS2_EOP_BIT  BIT11

VOID
CheckEndOfPostStatus (
  VOID
  )
{
  UINT32      HfSts1;
  UINT32      HfSts2;
  EFI_STATUS  Status;
  UINTN       DataSize;
  UINT8       Flag;
  BOOLEAN     Condition;
  UINT32      Chipset;

  HfSts1 = Cf8ConfigRead32 (PciPackedAddress (0, ZULE_PCI_DEVICE, 0, ZULE_CFG_HFSTS1));
  HfSts2 = Cf8ConfigRead32 (PciPackedAddress (0, ZULE_PCI_DEVICE, 0, ZULE_CFG_HFSTS2));

  Flag     = 0;
  DataSize = sizeof (Flag);
  Status   = mZuleRuntimeServices->GetVariable (
                                     (CHAR16 *)EOP_STATUS_VARIABLE_NAME,
                                     (EFI_GUID *)&gZuleProtocolGuid,
                                     NULL,
                                     &DataSize,
                                     &Flag
                                     );
  if (Status == EFI_NOT_FOUND) {
    Flag = 0;
  } else if (EFI_ERROR (Status)) {
    // The record exists in some unreadable form (too long, store fault). A
    // reset forced now might never be recorded, and then every boot would
    // reset again; treat the record as present instead.
    Flag = 1;
  }

  Condition = (BOOLEAN)(((HfSts2 & HFSTS2_EOP_BIT) != 0) && ((HfSts1 & BIT9) != 0));

  if (Flag == 0) {
    if (!Condition) {
      return;
    }

    // The raw port pair, without Cf8ConfigRead32's interrupt masking and
    // 0xCF8 restore: nothing else uses the ports this early in start-up.
    PortWrite32 (PCI_CONFIG_ADDRESS_PORT, EOP_CHIPSET_CF8_ADDRESS);
    Chipset = PortRead32 (PCI_CONFIG_DATA_PORT);
    if ((Chipset & EOP_CHIPSET_BIT) == 0) {
      PortWrite32 (PCI_CONFIG_ADDRESS_PORT, EOP_CHIPSET_CF8_ADDRESS);
      PortWrite32 (PCI_CONFIG_DATA_PORT, Chipset | EOP_CHIPSET_BIT);
    }

    Flag   = 1;
    Status = mZuleRuntimeServices->SetVariable (
                                     (CHAR16 *)EOP_STATUS_VARIABLE_NAME,
                                     (EFI_GUID *)&gZuleProtocolGuid,
                                     EOP_STATUS_ATTRIBUTES,
                                     sizeof (Flag),
                                     &Flag
                                     );
    if (EFI_ERROR (Status)) {
      // Without the record the next boot would find no flag and reset again,
      // for as long as the condition lasts: the board would never boot.
      TraceMessage (-1, "EOPStatus not recorded (%r), cold reset skipped\n", Status);
      return;
    }

    mZuleRuntimeServices->ResetSystem (EfiResetCold, EFI_SUCCESS, 0, NULL);
    return;  // GCOVR_EXCL_LINE: ResetSystem does not return
  }

  if (Condition) {
    ZuleSetupBuffer ()[ZULE_SETUP_EOP_CONDITION_OFFSET] = 1;
    return;
  }

  ZuleSetupBuffer ()[ZULE_SETUP_EOP_CONDITION_OFFSET] = 0;
  // Deleted rather than written as 0, so a later return of the condition
  // finds no record and earns one more reset. A failed delete is harmless:
  // the next boot simply deletes again.
  mZuleRuntimeServices->SetVariable (
                          (CHAR16 *)EOP_STATUS_VARIABLE_NAME,
                          (EFI_GUID *)&gZuleProtocolGuid,
                          EOP_STATUS_ATTRIBUTES,
                          0,
                          &Flag
                          );
}
