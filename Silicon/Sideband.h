// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Chipset series, sideband private registers through the fixed window, and
  the HPET configuration byte of the P2SB function.

  The series cache is the only state; it holds TrelSeriesUnrecognised until a
  lookup recognises the chipset. The P2SB function is revealed only for the
  one access that needs it and hidden again if it was hidden before.
**/
#ifndef SILICON_SIDEBAND_H_
#define SILICON_SIDEBAND_H_

#include "KitTypes.h"

typedef UINT32 TREL_SERIES;
#define TrelSeries1            ((TREL_SERIES)1)
#define TrelSeries2            ((TREL_SERIES)2)
#define TrelSeriesUnrecognised ((TREL_SERIES)3)

//
// LPC function 0:31:0: the device identifier names the chipset series.
//
#define LPC_DEVICE        31u
#define LPC_FUNCTION      0u
#define LPC_DEVICE_ID_REG 0x02u

//
// Private-register window: Pid in bits 16-23, offset in bits 0-15.
//
#define TREL_PCR_BASE           0xFD000000u
#define TREL_PCR_COMPLETION_PID 0xC7u
#define TREL_PCR_COMPLETION_REG 0x3418u

//
// P2SB function 0:31:1.
//
#define P2SB_DEVICE        31u
#define P2SB_FUNCTION      1u
#define P2SB_VENDOR_ID_REG 0x00u
#define P2SB_HPET_CONFIG   0x60u
#define P2SB_HIDE          0xE1u
#define P2SB_HIDE_REVEAL   0x00u
#define P2SB_HIDE_HIDDEN   0x01u

#define HPET_CONFIG_DECODE_ENABLE BIT7
#define HPET_CONFIG_SELECT_MASK   0x03u
#define HPET_BLOCK_BASE           0xFED00000u
#define HPET_BLOCK_STRIDE         0x1000u

/** Series named by an LPC device identifier. */
constexpr TREL_SERIES TrelSeriesOf (UINT16 LpcDeviceId) {
  if ((LpcDeviceId >= 0xA140) && (LpcDeviceId <= 0xA151) && (LpcDeviceId != 0xA14C)) {
    return TrelSeries1;
  }
  switch (LpcDeviceId) {
  case 0x9D40:
  case 0x9D41:
  case 0x9D42:
  case 0x9D43:
  case 0x9D46:
  case 0x9D48:
    return TrelSeries2;
  default:
    return TrelSeriesUnrecognised;
  }
}

static_assert (TrelSeriesOf (0xA140) == TrelSeries1 && TrelSeriesOf (0xA151) == TrelSeries1, "series 1 range");
static_assert (TrelSeriesOf (0xA14C) == TrelSeriesUnrecognised, "0xA14C is not series 1");
static_assert (TrelSeriesOf (0x9D48) == TrelSeries2 && TrelSeriesOf (0x9D44) == TrelSeriesUnrecognised,
               "series 2 list");

/** MMIO location of private register Offset of sideband port Pid. */
constexpr UINTN TrelPcrAddressOf (UINT8 Pid, UINT16 Offset) {
  return TREL_PCR_BASE + ((UINTN)Pid << 16) + Offset;
}

static_assert (TrelPcrAddressOf (0xBA, 0x61C) == 0xFDBA061C, "Pid 0xBA window");
static_assert (TrelPcrAddressOf (TREL_PCR_COMPLETION_PID, TREL_PCR_COMPLETION_REG) == 0xFDC73418, "completion read");

/**
  Registers the window must not write: they are reachable only through the
  sideband message interface, and a window write there would be lost or
  harmful. Port 0x90 is refused whole, on every series; of ports 0xAC to
  0xAF a range of dwords, by series.
**/
#define TREL_PCR_REFUSED_PID      0x90u
#define TREL_PCR_RANGED_PID_FIRST 0xACu
#define TREL_PCR_RANGED_PID_LAST  0xAFu

struct TREL_PCR_REFUSED_RANGE {
  UINT8 First; ///< first refused dword offset
  UINT8 Last;  ///< last refused dword offset, inclusive
};

/** By series (1, 2), then by port from TREL_PCR_RANGED_PID_FIRST. */
constexpr TREL_PCR_REFUSED_RANGE TREL_PCR_REFUSED_RANGES[2][4] = {
  //    0xAC          0xAD          0xAE          0xAF
  { { 0x90, 0x94 }, { 0x90, 0x94 }, { 0x90, 0xBC }, { 0x90, 0x9C } }, // series 1
  { { 0xA0, 0xAC }, { 0xA0, 0xA4 }, { 0xA0, 0xB4 }, { 0xA0, 0xAC } }, // series 2
};

/** Whether the window may write register (Pid, Offset) on a chipset of the given series. */
constexpr BOOLEAN TrelPcrWriteAllowedOn (TREL_SERIES Series, UINT8 Pid, UINT16 Offset) {
  if (Pid == TREL_PCR_REFUSED_PID) {
    return FALSE;
  }
  // The refused registers are all dwords; an unaligned offset names none of them.
  if ((Offset & 3) != 0 || (Series != TrelSeries1 && Series != TrelSeries2) || Pid < TREL_PCR_RANGED_PID_FIRST ||
      Pid > TREL_PCR_RANGED_PID_LAST) {
    return TRUE;
  }
  TREL_PCR_REFUSED_RANGE Range = TREL_PCR_REFUSED_RANGES[Series - TrelSeries1][Pid - TREL_PCR_RANGED_PID_FIRST];
  return (BOOLEAN)((Offset < Range.First) || (Offset > Range.Last));
}

static_assert (!TrelPcrWriteAllowedOn (TrelSeries1, 0xAE, 0xB8) && TrelPcrWriteAllowedOn (TrelSeries2, 0xAE, 0xB8),
               "Pid 0xAE offset 0xB8 differs by series");
static_assert (!TrelPcrWriteAllowedOn (TrelSeriesUnrecognised, 0x90, 0x00), "Pid 0x90 is never written");
static_assert (TrelPcrWriteAllowedOn (TrelSeries1, 0xBA, 0x61C), "Pid 0xBA is always written");

/** HPET block address selected by the HpetConfig byte; bit 7 plays no part. */
constexpr UINT32 HpetBlockAddressOf (UINT8 HpetConfig) {
  return HPET_BLOCK_BASE + HPET_BLOCK_STRIDE * (HpetConfig & HPET_CONFIG_SELECT_MASK);
}

static_assert (HpetBlockAddressOf (0x82) == 0xFED02000, "decode bit does not move the block");
static_assert (HpetBlockAddressOf (0xFF) == 0xFED03000, "absent P2SB selects the last block");

/**
  Chipset series from the LPC device identifier, cached once recognised. An
  unrecognised chipset is read again on every call, with a message and the
  assertion "((BOOLEAN)(0==1))" each time.

  @retval TrelSeries1             The chipset is of series 1.
  @retval TrelSeries2             The chipset is of series 2.
  @retval TrelSeriesUnrecognised  The device identifier is in neither list.
**/
TREL_SERIES GetTrelSeries (VOID);

/**
  Reads a 32-bit private register through the window.

  @param Pid     Sideband port identifier.
  @param Offset  Register offset; must be a multiple of 4.
  @param Data    Receives the register value.

  @retval EFI_SUCCESS            The register was read.
  @retval EFI_INVALID_PARAMETER  Offset is not a multiple of 4; nothing was read.
**/
EFI_STATUS TrelPcrRead (IN UINT8 Pid, IN UINT16 Offset, OUT UINT32 *Data);

/**
  Writes a 32-bit private register through the window, then reads the
  completion register 0xFDC73418 so that the write has landed on return.

  @param Pid     Sideband port identifier.
  @param Offset  Register offset; must be a multiple of 4.
  @param Data    Value to write.

  @retval EFI_SUCCESS            The register was written.
  @retval EFI_INVALID_PARAMETER  Offset is not a multiple of 4, or the register
                                 may not be written through the window; nothing
                                 was written.
**/
EFI_STATUS TrelPcrWrite (IN UINT8 Pid, IN UINT16 Offset, IN UINT32 Data);

/**
  Replaces a private register's value V by (V AND AndData) OR OrData.

  @param Pid      Sideband port identifier.
  @param Offset   Register offset; must be a multiple of 4.
  @param AndData  Bits to keep.
  @param OrData   Bits to set.

  @retval EFI_SUCCESS            The register was updated.
  @retval EFI_INVALID_PARAMETER  The read or the write was refused; a refused
                                 read writes nothing.
**/
EFI_STATUS TrelPcrUpdate (IN UINT8 Pid, IN UINT16 Offset, IN UINT32 AndData, IN UINT32 OrData);

/**
  Whether a private register may be written through the window on this
  chipset. Looks the series up first, for every Pid.

  @param Pid     Sideband port identifier.
  @param Offset  Register offset.

  @retval TRUE   The window may write the register.
  @retval FALSE  The register is reachable only through the sideband interface.
**/
BOOLEAN TrelPcrWriteAllowed (IN UINT8 Pid, IN UINT16 Offset);

/**
  Reads the HpetConfig byte of the P2SB function, revealing the function for
  the read when it is hidden.

  @param Value  Receives HpetConfig.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS ReadHpetConfig (OUT UINT8 *Value);

/**
  Sets the decode-enable bit of HpetConfig, revealing the P2SB function for
  the update when it is hidden.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS EnableHpetDecode (VOID);

/**
  The HPET block address selected by HpetConfig.

  @param HpetBase  Receives 0xFED00000, 0xFED01000, 0xFED02000 or 0xFED03000.

  @retval EFI_SUCCESS            The address was stored.
  @retval EFI_INVALID_PARAMETER  HpetBase is NULL.
**/
EFI_STATUS TrelHpetBaseGet (OUT UINT32 *HpetBase);

#endif
