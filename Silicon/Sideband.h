/** @file
  Chipset series, sideband private registers through the fixed window, and
  the HPET configuration byte of the P2SB function.
**/
#ifndef SILICON_SIDEBAND_H_
#define SILICON_SIDEBAND_H_

#include "KitTypes.h"

typedef UINT32 TREL_SERIES;
#define TrelSeries1             ((TREL_SERIES)1)
#define TrelSeries2             ((TREL_SERIES)2)
#define TrelSeriesUnrecognised  ((TREL_SERIES)3)

/** Chipset series, cached once recognised; an unrecognised one is read again. */
TREL_SERIES GetTrelSeries (VOID);

EFI_STATUS TrelPcrRead (IN UINT8 Pid, IN UINT16 Offset, OUT UINT32 *Data);
EFI_STATUS TrelPcrWrite (IN UINT8 Pid, IN UINT16 Offset, IN UINT32 Data);
EFI_STATUS TrelPcrUpdate (IN UINT8 Pid, IN UINT16 Offset, IN UINT32 AndData, IN UINT32 OrData);
BOOLEAN    TrelPcrWriteAllowed (IN UINT8 Pid, IN UINT16 Offset);

EFI_STATUS ReadHpetConfig (OUT UINT8 *Value);
EFI_STATUS EnableHpetDecode (VOID);
EFI_STATUS TrelHpetBaseGet (OUT UINT32 *HpetBase);

#endif
