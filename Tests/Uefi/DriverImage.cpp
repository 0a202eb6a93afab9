// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver image under test, embedded byte for byte: the app loads it from
// this buffer, as the firmware would load it from a flash volume.
//
// ZULE_DXE_IMAGE is the path of build/uefi/ZuleDxe.efi, set by the build,
// which also makes this object depend on that file.
#ifndef ZULE_DXE_IMAGE
#error "ZULE_DXE_IMAGE must name the driver image"
#endif

__asm__(
    ".section .rdata,\"dr\"\n"
    ".globl gZuleDxeImage\n"
    ".globl gZuleDxeImageEnd\n"
    ".p2align 4\n"
    "gZuleDxeImage:\n"
    ".incbin \"" ZULE_DXE_IMAGE
    "\"\n"
    "gZuleDxeImageEnd:\n"
    ".text\n");
