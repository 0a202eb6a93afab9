// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The UEFI system table, the boot- and runtime-service tables in UEFI order,
  the configuration table, and the PI status-code and SMM Base2 protocols, as
  far as this driver and its test harnesses reach them.

  Entries the driver never calls are typed as plain pointers: the layout must
  be exact, their signatures do not matter here.
**/
#ifndef KIT_TABLES_H_
#define KIT_TABLES_H_

#include "KitTypes.h"

// Declares the binary interface between the driver and UEFI firmware. Firmware passes an
// EFI_SYSTEM_TABLE to the image's entry point; its BootServices and RuntimeServices members lead
// to arrays of function pointers, and a call is an indirect jump through the slot at a fixed
// offset. The status-code and SMM Base2 structures are protocol interfaces, obtained through a
// boot service such as LocateProtocol rather than from a table member. Each of the three service
// tables opens with this 24-byte header, so the first slot sits at offset 24. The assertions at
// the end pin the offsets in C++ builds.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

// The number itself is what ResetSystem receives, so the order is part of the interface:
// EfiResetCold is 0 and EfiResetShutdown is 2.
typedef enum { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific } EFI_RESET_TYPE;

// Numbered from 0 as in UEFI; MaxAllocateType is only the upper bound and not a valid request.
typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;

// These are bits to be combined: a timer event with a notify function is EVT_TIMER |
// EVT_NOTIFY_SIGNAL, or 0x80000200.
#define EVT_TIMER                         0x80000000u
#define EVT_RUNTIME                       0x40000000u
#define EVT_NOTIFY_WAIT                   0x00000100u
#define EVT_NOTIFY_SIGNAL                 0x00000200u
// Contains EVT_NOTIFY_SIGNAL (0x200) plus a low bit, so test it by comparing the whole value; a
// test of the 0x200 bit alone also matches ordinary signal events.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES     0x00000201u
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

// Attributes are combined too. UEFI accepts runtime access only together with boot-service access,
// so a persistent variable visible to the operating system uses 1 | 2 | 4 = 7.
#define EFI_VARIABLE_NON_VOLATILE       0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
#define EFI_VARIABLE_RUNTIME_ACCESS     0x00000004u

// The text reads backwards in the constant because x64 is little-endian: the lowest byte, 0x49, is
// the 'I' that comes first in memory.
#define EFI_SYSTEM_TABLE_SIGNATURE     0x5453595320494249ULL /* "IBI SYST" */
#define EFI_BOOT_SERVICES_SIGNATURE    0x56524553544f4f42ULL /* "BOOTSERV" */
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL /* "RUNTSERV" */

typedef VOID (EFIAPI *EFI_EVENT_NOTIFY) (IN EFI_EVENT Event, IN VOID *Context);

// Returns the previous level, which the caller must hand back to RestoreTPL. NewTpl must not be
// below the current level, so raise and restore calls have to nest.
typedef EFI_TPL (EFIAPI *EFI_RAISE_TPL) (IN EFI_TPL NewTpl);
typedef VOID (EFIAPI *EFI_RESTORE_TPL) (IN EFI_TPL OldTpl);
typedef EFI_STATUS (EFIAPI *EFI_HANDLE_PROTOCOL) (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface);
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_PROTOCOL) (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL,
                                                  OUT VOID **Interface);
// After Handle come pairs of GUID pointer and interface pointer, ended by a NULL; without that
// terminator the service reads past the arguments. EFIAPI matters here as well, since the callee
// walks the list as Microsoft x64 8-byte slots. A *Handle of NULL asks for a new handle.
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES) (IN OUT EFI_HANDLE *Handle, ...);
// Adds EventGroup to CreateEvent: signalling one event of a group signals the others in it. With a
// NULL group it behaves like CreateEvent.
typedef EFI_STATUS (EFIAPI *EFI_CREATE_EVENT_EX) (IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                                  IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                                  IN CONST VOID *NotifyContext       OPTIONAL,
                                                  IN CONST EFI_GUID *EventGroup OPTIONAL, OUT EFI_EVENT *Event);
typedef EFI_STATUS (EFIAPI *EFI_CREATE_EVENT) (IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                               IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                               IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event);
typedef EFI_STATUS (EFIAPI *EFI_SIGNAL_EVENT) (IN EFI_EVENT Event);
typedef EFI_STATUS (EFIAPI *EFI_CLOSE_EVENT) (IN EFI_EVENT Event);
typedef EFI_STATUS (EFIAPI *EFI_STALL) (IN UINTN Microseconds);
// Timeout is in seconds, unlike the microseconds of Stall, and 0 turns the watchdog off.
typedef EFI_STATUS (EFIAPI *EFI_SET_WATCHDOG_TIMER) (IN UINTN Timeout, IN UINT64 WatchdogCode, IN UINTN DataSize,
                                                     IN CHAR16 *WatchdogData OPTIONAL);
// With a NULL SourceBuffer the image is loaded from DevicePath instead. Loading does not run it;
// that takes a StartImage call with the returned handle.
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_LOAD) (IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle,
                                             IN VOID *DevicePath OPTIONAL, IN VOID *SourceBuffer OPTIONAL,
                                             IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle);
// Any ExitData returned is pool memory that the caller must release with FreePool.
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_START) (IN EFI_HANDLE ImageHandle, OUT UINTN *ExitDataSize,
                                              OUT CHAR16 **ExitData OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_UNLOAD) (IN EFI_HANDLE ImageHandle);
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_POOL) (IN UINTN PoolType, IN UINTN Size, OUT VOID **Buffer);
typedef EFI_STATUS (EFIAPI *EFI_FREE_POOL) (IN VOID *Buffer);
// Yields an array of pointers to GUIDs, hence the three stars. The caller frees the array with
// FreePool, but not the GUIDs it points to.
typedef EFI_STATUS (EFIAPI *EFI_PROTOCOLS_PER_HANDLE) (IN EFI_HANDLE Handle, OUT EFI_GUID ***ProtocolBuffer,
                                                       OUT UINTN *ProtocolBufferCount);
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE) (IN OUT EFI_HANDLE *Handle, IN EFI_GUID *Protocol,
                                                             IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface);
typedef EFI_STATUS (EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE) (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                                               IN VOID *Interface);

// Every member after the header is one 8-byte pointer, so slot n, counted from 0, is at 24 + 8n:
// HandleProtocol is slot 16, at 152 or 0x98. Adding, dropping or reordering a member shifts the
// later ones and sends calls to the wrong service.
typedef struct {
  EFI_TABLE_HEADER                         Hdr;
  EFI_RAISE_TPL                            RaiseTPL;
  EFI_RESTORE_TPL                          RestoreTPL;
  VOID                                    *AllocatePages;
  VOID                                    *FreePages;
  VOID                                    *GetMemoryMap;
  EFI_ALLOCATE_POOL                        AllocatePool;
  EFI_FREE_POOL                            FreePool;
  EFI_CREATE_EVENT                         CreateEvent;
  VOID                                    *SetTimer;
  VOID                                    *WaitForEvent;
  EFI_SIGNAL_EVENT                         SignalEvent;
  EFI_CLOSE_EVENT                          CloseEvent;
  VOID                                    *CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE           InstallProtocolInterface;
  VOID                                    *ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE         UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL                      HandleProtocol;
  // Takes up a slot even though it has no function; removing it would move LocateProtocol from
  // 0x140 to 0x138.
  VOID                                    *Reserved;
  VOID                                    *RegisterProtocolNotify;
  VOID                                    *LocateHandle;
  VOID                                    *LocateDevicePath;
  VOID                                    *InstallConfigurationTable;
  EFI_IMAGE_LOAD                           LoadImage;
  EFI_IMAGE_START                          StartImage;
  VOID                                    *Exit;
  EFI_IMAGE_UNLOAD                         UnloadImage;
  VOID                                    *ExitBootServices;
  VOID                                    *GetNextMonotonicCount;
  EFI_STALL                                Stall;
  EFI_SET_WATCHDOG_TIMER                   SetWatchdogTimer;
  VOID                                    *ConnectController;
  VOID                                    *DisconnectController;
  VOID                                    *OpenProtocol;
  VOID                                    *CloseProtocol;
  VOID                                    *OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE                 ProtocolsPerHandle;
  VOID                                    *LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL                      LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  VOID                                    *UninstallMultipleProtocolInterfaces;
  VOID                                    *CalculateCrc32;
  VOID                                    *CopyMem;
  VOID                                    *SetMem;
  EFI_CREATE_EVENT_EX                      CreateEventEx;
} EFI_BOOT_SERVICES;

// DataSize is the buffer size going in and the data size coming out. When the buffer is too small
// the call returns EFI_BUFFER_TOO_SMALL with the needed size there, so a caller can allocate and
// retry.
typedef EFI_STATUS (EFIAPI *EFI_GET_VARIABLE) (IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid,
                                               OUT UINT32 *Attributes OPTIONAL, IN OUT UINTN *DataSize,
                                               OUT VOID *Data OPTIONAL);
// A DataSize of 0 without an append request deletes the variable.
typedef EFI_STATUS (EFIAPI *EFI_SET_VARIABLE) (IN CHAR16 *VariableName, IN EFI_GUID *VendorGuid, IN UINT32 Attributes,
                                               IN UINTN DataSize, IN VOID *Data);
typedef VOID (EFIAPI *EFI_RESET_SYSTEM) (IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                                         IN VOID *ResetData OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_QUERY_VARIABLE_INFO) (IN UINT32 Attributes, OUT UINT64 *MaximumVariableStorageSize,
                                                      OUT UINT64 *RemainingVariableStorageSize,
                                                      OUT UINT64 *MaximumVariableSize);

// Follows the same rule as the boot table: fourteen slots after the header give 24 + 14 * 8 = 136
// bytes.
typedef struct {
  EFI_TABLE_HEADER        Hdr;
  VOID                   *GetTime;
  VOID                   *SetTime;
  VOID                   *GetWakeupTime;
  VOID                   *SetWakeupTime;
  VOID                   *SetVirtualAddressMap;
  VOID                   *ConvertPointer;
  EFI_GET_VARIABLE        GetVariable;
  VOID                   *GetNextVariableName;
  EFI_SET_VARIABLE        SetVariable;
  VOID                   *GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM        ResetSystem;
  VOID                   *UpdateCapsule;
  VOID                   *QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

typedef struct {
  EFI_GUID VendorGuid;
  VOID    *VendorTable;
} EFI_CONFIGURATION_TABLE;

typedef struct {
  EFI_TABLE_HEADER         Hdr;
  CHAR16                  *FirmwareVendor;
  // Four bytes of padding follow, because the next member is a pointer: 32 + 4 + 4 puts
  // ConsoleInHandle at 40.
  UINT32                   FirmwareRevision;
  EFI_HANDLE               ConsoleInHandle;
  VOID                    *ConIn;
  EFI_HANDLE               ConsoleOutHandle;
  VOID                    *ConOut;
  EFI_HANDLE               StandardErrorHandle;
  VOID                    *StdErr;
  EFI_RUNTIME_SERVICES    *RuntimeServices;
  EFI_BOOT_SERVICES       *BootServices;
  // Bounds any walk of ConfigurationTable, which has no terminating entry.
  UINTN                    NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;

typedef EFI_STATUS (EFIAPI *EFI_IMAGE_ENTRY_POINT) (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

//
// PI status codes.
//
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// The kind is a number in the low byte, not a set of flags: EFI_DEBUG_CODE (3) shares a bit with
// both others, so mask and compare for equality. Severity is added on top, as in EFI_ERROR_CODE |
// EFI_ERROR_MAJOR = 0x80000002.
#define EFI_PROGRESS_CODE 0x00000001u
#define EFI_ERROR_CODE    0x00000002u
#define EFI_DEBUG_CODE    0x00000003u
#define EFI_ERROR_MINOR   0x40000000u
#define EFI_ERROR_MAJOR   0x80000000u

typedef struct {
  UINT16   HeaderSize;
  // Counts only the bytes after this 20-byte header; for the string record below that is 32 - 20 =
  // 12.
  UINT16   Size;
  EFI_GUID Type;
} EFI_STATUS_CODE_DATA;

typedef enum { EfiStringAscii, EfiStringUnicode, EfiStringToken } EFI_STRING_TYPE;

//
// The string record: the data header, the string type, then a pointer to the
// text (a union of the three string kinds in the PI layout; all are pointers).
//
typedef struct {
  EFI_STATUS_CODE_DATA DataHeader;
  // The enum takes 4 bytes at offset 20, which brings the pointer to 24 with no padding.
  EFI_STRING_TYPE      StringType;
  CHAR8               *Ascii;
} EFI_STATUS_CODE_STRING_DATA;

typedef EFI_STATUS (EFIAPI *EFI_REPORT_STATUS_CODE) (IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                                     IN UINT32 Instance, IN EFI_GUID *CallerId OPTIONAL,
                                                     IN EFI_STATUS_CODE_DATA *Data OPTIONAL);

typedef struct {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
} EFI_STATUS_CODE_PROTOCOL;

//
// SMM Base2: only InSmm is used, and only its answer's existence matters.
//
typedef struct EFI_SMM_BASE2_PROTOCOL_ EFI_SMM_BASE2_PROTOCOL;
typedef EFI_STATUS (EFIAPI *EFI_SMM_INSIDE_OUT2) (IN CONST EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram);
// Named and declared ahead because InSmm takes a pointer to the structure that contains it.
struct EFI_SMM_BASE2_PROTOCOL_ {
  EFI_SMM_INSIDE_OUT2 InSmm;
  VOID               *GetSmstLocation;
};

#ifdef __cplusplus
// Uses the compiler builtin, so no standard header is needed for offsetof.
#define KIT_OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)
static_assert (sizeof (EFI_TABLE_HEADER) == 24, "table header");
static_assert (KIT_OFFSET_OF (EFI_SYSTEM_TABLE, RuntimeServices) == 88, "system table");
static_assert (KIT_OFFSET_OF (EFI_SYSTEM_TABLE, BootServices) == 96, "system table");
static_assert (KIT_OFFSET_OF (EFI_SYSTEM_TABLE, ConfigurationTable) == 112, "system table");
static_assert (sizeof (EFI_SYSTEM_TABLE) == 120, "system table");
static_assert (KIT_OFFSET_OF (EFI_BOOT_SERVICES, HandleProtocol) == 0x98, "boot services");
static_assert (KIT_OFFSET_OF (EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "boot services");
static_assert (KIT_OFFSET_OF (EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148, "boot services");
static_assert (KIT_OFFSET_OF (EFI_BOOT_SERVICES, CreateEventEx) == 0x170, "boot services");
static_assert (sizeof (EFI_BOOT_SERVICES) == 376, "boot services");
static_assert (KIT_OFFSET_OF (EFI_RUNTIME_SERVICES, GetVariable) == 0x48, "runtime services");
static_assert (KIT_OFFSET_OF (EFI_RUNTIME_SERVICES, SetVariable) == 0x58, "runtime services");
static_assert (KIT_OFFSET_OF (EFI_RUNTIME_SERVICES, ResetSystem) == 0x68, "runtime services");
static_assert (sizeof (EFI_RUNTIME_SERVICES) == 136, "runtime services");
static_assert (sizeof (EFI_CONFIGURATION_TABLE) == 24, "configuration table");
static_assert (sizeof (EFI_STATUS_CODE_STRING_DATA) == 32, "string record");
static_assert (KIT_OFFSET_OF (EFI_STATUS_CODE_STRING_DATA, Ascii) == 24, "string record");
#endif

#endif
