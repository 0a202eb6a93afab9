# UEFI build: ZuleDxe.efi (and the UEFI test application). Filled in by the
# image work; kept minimal until then.
set(ZULE_UEFI_OUT ${CMAKE_SOURCE_DIR}/build/uefi)
file(MAKE_DIRECTORY ${ZULE_UEFI_OUT})
