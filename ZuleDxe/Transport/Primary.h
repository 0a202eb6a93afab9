/** @file
  The primary transport: one-packet messages on ZULE-1 at its fixed
  configuration addresses, with the reset handshake, fixed retries and the
  flow-control reply. It prints nothing and keeps no state.
**/
#ifndef ZULE_TRANSPORT_PRIMARY_H_
#define ZULE_TRANSPORT_PRIMARY_H_

#include "Protocol/ZuleProtocol.h"

EFI_STATUS PrimaryMmioBase (OUT UINT64 *Base, IN UINT32 BarLow);
EFI_STATUS PrimaryResetInterface (VOID);

EFI_STATUS EFIAPI PrimaryInitialize (VOID);
EFI_STATUS EFIAPI PrimaryWaitOrvoReady (VOID);
EFI_STATUS EFIAPI PrimarySendwAck (IN ZULE_PROTOCOL *This, IN OUT UINT32 *Message, IN OUT UINT32 *Length);
EFI_STATUS EFIAPI PrimarySendMsg (IN ZULE_PROTOCOL *This, IN UINT32 *Message);
EFI_STATUS EFIAPI PrimaryReadMsg (IN ZULE_PROTOCOL *This, OUT UINT32 *Message, IN OUT UINT32 *Length);

#endif
