// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Base types of the UEFI environment, defined from compiler builtins only.

  The driver includes no standard-library header, so every width, the calling
  convention and the variable-argument list come from here. The header is valid
  C as well as C++ so that other drivers can include the published protocol
  header, which builds on it.
**/
#ifndef KIT_TYPES_H_
#define KIT_TYPES_H_

typedef unsigned char      UINT8;
typedef signed char        INT8;
typedef unsigned short     UINT16;
typedef signed short       INT16;
typedef unsigned int       UINT32;
typedef signed int         INT32;
typedef unsigned long long UINT64;
typedef signed long long   INT64;
typedef UINT64             UINTN;
typedef INT64              INTN;
typedef UINT8              BOOLEAN;
typedef char               CHAR8;
#ifdef __cplusplus
typedef char16_t CHAR16;
#else
typedef unsigned short       CHAR16;
#endif
typedef void VOID;

#define TRUE  ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const

#define BIT0  0x00000001u
#define BIT1  0x00000002u
#define BIT2  0x00000004u
#define BIT3  0x00000008u
#define BIT4  0x00000010u
#define BIT5  0x00000020u
#define BIT6  0x00000040u
#define BIT7  0x00000080u
#define BIT8  0x00000100u
#define BIT9  0x00000200u
#define BIT11 0x00000800u
#define BIT20 0x00100000u
#define BIT31 0x80000000u

//
// Every protocol slot and service call uses the UEFI (Microsoft x64) calling
// convention, in the host build too, so a slot called from the simulator and
// from a real firmware image behaves the same.
//
#define EFIAPI __attribute__ ((ms_abi))

//
// The variable-argument list is the Microsoft x64 list of 8-byte slots. On the
// UEFI target that is the native list; on a Linux host it is the ms_abi one.
//
#if defined(_WIN32) || defined(__MINGW32__) || defined(ZULE_UEFI_TARGET)
typedef __builtin_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_va_start (Marker, Parameter)
#define VA_ARG(Marker, TYPE)        __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker)              __builtin_va_end (Marker)
#define VA_COPY(Dest, Start)        __builtin_va_copy (Dest, Start)
#else
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_ms_va_start (Marker, Parameter)
#define VA_ARG(Marker, TYPE)        __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker)              __builtin_ms_va_end (Marker)
#define VA_COPY(Dest, Start)        __builtin_ms_va_copy (Dest, Start)
#endif

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8  Data4[8];
} EFI_GUID;

#define MAX_BIT                    0x8000000000000000ULL
#define ENCODE_ERROR(StatusCode)   ((EFI_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((EFI_STATUS)(StatusCode))
#define EFI_ERROR(StatusCode)      (((INTN)(EFI_STATUS)(StatusCode)) < 0)

#define EFI_SUCCESS              ((EFI_STATUS)0)
#define EFI_LOAD_ERROR           ENCODE_ERROR (1)
#define EFI_INVALID_PARAMETER    ENCODE_ERROR (2)
#define EFI_UNSUPPORTED          ENCODE_ERROR (3)
#define EFI_BAD_BUFFER_SIZE      ENCODE_ERROR (4)
#define EFI_BUFFER_TOO_SMALL     ENCODE_ERROR (5)
#define EFI_NOT_READY            ENCODE_ERROR (6)
#define EFI_DEVICE_ERROR         ENCODE_ERROR (7)
#define EFI_WRITE_PROTECTED      ENCODE_ERROR (8)
#define EFI_OUT_OF_RESOURCES     ENCODE_ERROR (9)
#define EFI_VOLUME_CORRUPTED     ENCODE_ERROR (10)
#define EFI_VOLUME_FULL          ENCODE_ERROR (11)
#define EFI_NO_MEDIA             ENCODE_ERROR (12)
#define EFI_MEDIA_CHANGED        ENCODE_ERROR (13)
#define EFI_NOT_FOUND            ENCODE_ERROR (14)
#define EFI_ACCESS_DENIED        ENCODE_ERROR (15)
#define EFI_NO_RESPONSE          ENCODE_ERROR (16)
#define EFI_NO_MAPPING           ENCODE_ERROR (17)
#define EFI_TIMEOUT              ENCODE_ERROR (18)
#define EFI_NOT_STARTED          ENCODE_ERROR (19)
#define EFI_ALREADY_STARTED      ENCODE_ERROR (20)
#define EFI_ABORTED              ENCODE_ERROR (21)
#define EFI_ICMP_ERROR           ENCODE_ERROR (22)
#define EFI_TFTP_ERROR           ENCODE_ERROR (23)
#define EFI_PROTOCOL_ERROR       ENCODE_ERROR (24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR (25)
#define EFI_SECURITY_VIOLATION   ENCODE_ERROR (26)
#define EFI_CRC_ERROR            ENCODE_ERROR (27)
#define EFI_END_OF_MEDIA         ENCODE_ERROR (28)
#define EFI_END_OF_FILE          ENCODE_ERROR (31)
#define EFI_INVALID_LANGUAGE     ENCODE_ERROR (32)
#define EFI_COMPROMISED_DATA     ENCODE_ERROR (33)

#define EFI_WARN_UNKNOWN_GLYPH    ENCODE_WARNING (1)
#define EFI_WARN_DELETE_FAILURE   ENCODE_WARNING (2)
#define EFI_WARN_WRITE_FAILURE    ENCODE_WARNING (3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING (4)
#define EFI_WARN_STALE_DATA       ENCODE_WARNING (5)

#define TPL_APPLICATION 4
#define TPL_CALLBACK    8
#define TPL_NOTIFY      16
#define TPL_HIGH_LEVEL  31

#ifdef __cplusplus
static_assert (sizeof (EFI_GUID) == 16, "EFI_GUID is 16 bytes");
static_assert (sizeof (CHAR16) == 2, "CHAR16 is a UCS-2 unit");
static_assert (sizeof (UINTN) == sizeof (void *), "UINTN is pointer-sized");
#endif

#endif
