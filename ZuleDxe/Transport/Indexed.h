/** @file
  The indexed transport: messages of any length on ZULE-1, -2 or -3, split
  into packets by the host buffer's depth, with hex dumps on the debug
  channel. It finds every window afresh from the BAR and keeps no state.
**/
#ifndef ZULE_TRANSPORT_INDEXED_H_
#define ZULE_TRANSPORT_INDEXED_H_

#include "Protocol/ZuleProtocol.h"

UINT64     CheckAndFixZuleForAccess (IN UINT32 ZuleFunction);
EFI_STATUS WaitForORVOReady (IN UINT32 ZuleFunction);
EFI_STATUS InitializeZule (IN UINT32 ZuleFunction);
EFI_STATUS ZulePacketRead (IN UINT32 ZuleFunction, IN UINT32 Blocking, OUT UINT32 *Header,
                           OUT UINT32 *Buffer, IN OUT UINT32 *Length, OUT BOOLEAN *Stored);
VOID       DumpMessage (IN CONST UINT8 *Data, IN UINT32 Length);

EFI_STATUS EFIAPI SendwAck (IN UINT32 ZuleFunction, IN OUT UINT32 *Message, IN UINT32 SendLength,
                            IN OUT UINT32 *ReceiveLength, IN UINT8 HostAddress, IN UINT8 OrvoAddress);
EFI_STATUS EFIAPI ReadMsg (IN UINT32 ZuleFunction, IN UINT32 Blocking, OUT UINT32 *Message, IN OUT UINT32 *Length);
EFI_STATUS EFIAPI SendMsg (IN UINT32 ZuleFunction, IN UINT32 *Message, IN UINT32 Length,
                           IN UINT8 HostAddress, IN UINT8 OrvoAddress);
EFI_STATUS EFIAPI GetOrvoMode (OUT UINT32 *Mode);

#endif
