// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  What a UEFI shell application reaches beyond the system table: the console
  output protocol, the loaded-image protocol on its own image handle, and
  the shell's parameters protocol. Layouts from the UEFI and shell
  documentation; only the members an application of this project calls are
  typed, the rest are plain pointers that keep the layout.
**/
#ifndef KIT_APPLICATION_H_
#define KIT_APPLICATION_H_

#include "KitTables.h"

// clang-format off
#define KIT_LOADED_IMAGE_PROTOCOL_GUID \
  { 0x5B1B31A1, 0x9562, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }
#define KIT_SHELL_PARAMETERS_PROTOCOL_GUID \
  { 0x752F3136, 0x4E16, 0x4FDC, { 0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA } }
// clang-format on

typedef struct KIT_SIMPLE_TEXT_OUTPUT_ KIT_SIMPLE_TEXT_OUTPUT;
typedef EFI_STATUS (EFIAPI *KIT_TEXT_STRING) (IN KIT_SIMPLE_TEXT_OUTPUT *This, IN CHAR16 *String);

/** The system table's ConOut: Reset, then OutputString. */
struct KIT_SIMPLE_TEXT_OUTPUT_ {
  VOID           *Reset;
  KIT_TEXT_STRING OutputString;
  VOID           *TestString;
  VOID           *QueryMode;
  VOID           *SetMode;
  VOID           *SetAttribute;
  VOID           *ClearScreen;
  VOID           *SetCursorPosition;
  VOID           *EnableCursor;
  VOID           *Mode;
};

typedef struct {
  UINT32            Revision;
  EFI_HANDLE        ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE        DeviceHandle;
  VOID             *FilePath;
  VOID             *Reserved;
  UINT32            LoadOptionsSize; ///< bytes
  VOID             *LoadOptions;     ///< for a shell command line: UCS-2 text, not always terminated
  VOID             *ImageBase;
  UINT64            ImageSize;
  UINT32            ImageCodeType;
  UINT32            ImageDataType;
  VOID             *Unload;
} KIT_LOADED_IMAGE_PROTOCOL;

/** Installed by the shell on the image handle of every application it starts. */
typedef struct {
  CHAR16 **Argv; ///< Argv[0] is the application's name
  UINTN    Argc;
  VOID    *StdIn;
  VOID    *StdOut;
  VOID    *StdErr;
} KIT_SHELL_PARAMETERS_PROTOCOL;

#ifdef __cplusplus
static_assert (sizeof (KIT_SIMPLE_TEXT_OUTPUT) == 80, "simple text output");
static_assert (__builtin_offsetof(KIT_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48, "loaded image");
static_assert (__builtin_offsetof(KIT_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56, "loaded image");
static_assert (sizeof (KIT_LOADED_IMAGE_PROTOCOL) == 96, "loaded image");
static_assert (sizeof (KIT_SHELL_PARAMETERS_PROTOCOL) == 40, "shell parameters");
#endif

#endif
