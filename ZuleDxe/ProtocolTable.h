// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The module's single ZULE_PROTOCOL instance and the two operations of the
  table that belong to neither transport.

  The instance is complete at load: the start-up code calls through it before
  it is installed, and after installation other drivers hold a pointer to it
  and may change FlowControlAddress. The driver itself never writes it.
**/
#ifndef ZULE_DXE_ZULE_PROTOCOL_H_
#define ZULE_DXE_ZULE_PROTOCOL_H_

#include "Protocol/ZuleProtocol.h"

extern ZULE_PROTOCOL  ZuleProtocol;
extern CONST EFI_GUID gZuleProtocolGuid;

/**
  Reports ZULE-1's firmware status register HfSts1, read through the
  port-based configuration mechanism so that it works before any window is
  programmed.

  @param[out] Status  Receives HfSts1; untouched on failure.

  @retval EFI_SUCCESS       Status holds the register.
  @retval EFI_DEVICE_ERROR  ZULE-1 does not answer in configuration space.
  @retval EFI_INVALID_PARAMETER  Status is NULL; nothing is read.
**/
EFI_STATUS
EFIAPI
GetOrvoStatus (OUT UINT32 *Status);

/**
  The reserved slot.

  @retval EFI_UNSUPPORTED  Always.
**/
EFI_STATUS
EFIAPI
NotSupported (VOID);

#endif
