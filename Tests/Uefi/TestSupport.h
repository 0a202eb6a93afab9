// SPDX-License-Identifier: BSD-2-Clause-Patent
// Support for the UEFI test application: console output, a small formatter,
// memory helpers, port-based PCI configuration access, the variables the
// driver reads, and a jump buffer to leave a case that cannot return.
//
// This is test code that runs inside the firmware. It has no C library, so
// everything it needs is here, written against the kit's UEFI types only.
#ifndef TESTS_UEFI_TEST_SUPPORT_H_
#define TESTS_UEFI_TEST_SUPPORT_H_

#include "KitTables.h"

namespace uefi_test {

extern EFI_HANDLE g_image;
extern EFI_SYSTEM_TABLE* g_st;
extern EFI_BOOT_SERVICES* g_bs;
extern EFI_RUNTIME_SERVICES* g_rt;
// Sets the four above from an image's entry arguments.
void KeepTables(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

// --- Memory --------------------------------------------------------------------
void Fill(void* buffer, UINTN length, UINT8 value);
void Copy(void* destination, const void* source, UINTN length);
bool Equal(const void* a, const void* b, UINTN length);
UINTN Length(const CHAR8* text);
bool SameText(const CHAR8* a, const CHAR8* b);
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

// --- Formatting ------------------------------------------------------------------
// Formats into `buffer` (always zero-terminated, cut to size) and returns the
// length written. Conversions: %d %i %u %x %X %p %c, %a (8-bit text),
// %s (16-bit text, as on the debug-output channel), %r (a status, by name
// where known); flags `0` and `-`, a width (digits or `*`), and `l`/`ll`.
UINTN FormatV(CHAR8* buffer, UINTN size, const CHAR8* format, VA_LIST args);
UINTN EFIAPI Format(CHAR8* buffer, UINTN size, const CHAR8* format, ...);
const CHAR8* StatusText(EFI_STATUS status);

// --- Console -----------------------------------------------------------------------
// Prints to the firmware console, which the firmware mirrors to the serial
// port that the host-side runner reads. "\n" becomes "\r\n".
void EFIAPI Print(const CHAR8* format, ...);

// Prints to QEMU's debug console (port 0x402), whose output survives resets
// and needs no console driver; no "\n" conversion.
void EFIAPI DebugPortPrint(const CHAR8* format, ...);

// --- Status codes ------------------------------------------------------------------
extern const EFI_GUID kRscHandlerGuid;  // the status-code handler-registration protocol

using StatusCodeCallback = EFI_STATUS(EFIAPI*)(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                               EFI_GUID* caller, EFI_STATUS_CODE_DATA* data);

struct RscHandlerProtocol {
  EFI_STATUS(EFIAPI* register_callback)(StatusCodeCallback callback, EFI_TPL tpl);
  EFI_STATUS(EFIAPI* unregister_callback)(StatusCodeCallback callback);
};

// The 8-bit text a status code carries as string data, or null.
const CHAR8* StatusCodeText(const EFI_STATUS_CODE_DATA* data);

// --- PCI configuration through ports 0xCF8/0xCFC ---------------------------------
UINT32 PciRead32(UINT32 bus, UINT32 device, UINT32 function, UINT32 offset);
void PciWrite32(UINT32 bus, UINT32 device, UINT32 function, UINT32 offset, UINT32 value);
UINT16 MmioRead16(UINTN address);
UINT32 MmioRead32(UINTN address);
void MmioWrite32(UINTN address, UINT32 value);

// --- Variables ---------------------------------------------------------------------
extern const EFI_GUID kSetupGuid;
extern const EFI_GUID kZuleProtocolGuid;  // also the vendor of EOPStatus
extern CHAR16 kSetupName[];
extern CHAR16 kEopStatusName[];

constexpr UINT32 kVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Deletes a variable; a missing one is fine.
void DeleteVariable(CHAR16* name, const EFI_GUID& vendor);

// --- Jump buffer -------------------------------------------------------------------
// Callee-saved state of the Microsoft x64 convention, including xmm6-xmm15.
struct JumpBuffer {
  UINT64 rbx, rsp, rbp, rdi, rsi, r12, r13, r14, r15, rip;
  UINT8 xmm[10][16];
};
static_assert(__builtin_offsetof(JumpBuffer, xmm) == 80 && sizeof(JumpBuffer) == 240,
              "SetJump and LongJump in TestSupport.cpp use this layout");

}  // namespace uefi_test

// Returns 0 when called, and `value` (never 0) when resumed by LongJump.
extern "C" __attribute__((returns_twice)) UINTN SetJump(uefi_test::JumpBuffer* buffer);
extern "C" [[noreturn]] void LongJump(uefi_test::JumpBuffer* buffer, UINTN value);

#endif
