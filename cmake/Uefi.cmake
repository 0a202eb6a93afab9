# SPDX-License-Identifier: BSD-2-Clause-Patent
# UEFI build: ZuleDxe.efi, the PE32+ boot-service driver, ZuleTool.efi, the
# bring-up shell application (Tools/ZuleTool), and the UEFI test application
# that embeds the driver (Tests/Uefi), all at the top of the build tree
# (build/uefi with the preset).
#
# CMake compiles the objects; the images are linked by explicit lld-link
# commands, because this target has no C library, no start-up object and no
# default library that CMake's own link rules could rely on.
#
# Next to the driver image the build leaves its linker map, which the
# host-side image checks (Tests/Image) use to split the linked code into
# functions, and the list of the same sources compiled to LLVM IR, which
# gives them the function types behind indirect calls.
set(ZULE_UEFI_OUT ${CMAKE_BINARY_DIR})
find_program(ZULE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

# Shared by every object of both images. Unwind tables are left out: nothing
# in the firmware unwinds through these images, and they would double .rdata.
# Vectorising byte loops costs more code than the short buffers here repay.
set(ZULE_UEFI_BASE_OPTIONS
  --target=x86_64-unknown-windows
  -ffreestanding -fno-exceptions -fno-rtti -fshort-wchar
  -mno-red-zone -fno-stack-protector -mno-stack-arg-probe
  -fno-threadsafe-statics -fno-asynchronous-unwind-tables
  -nostdinc++ -nostdlibinc
  -ffunction-sections -fdata-sections
  -fno-vectorize -fno-slp-vectorize)
# The test application only has to fit in memory.
set(ZULE_UEFI_COMPILE_OPTIONS ${ZULE_UEFI_BASE_OPTIONS} -Os
  -Wall -Wextra -Werror=return-type -Wno-unused-parameter)
# The driver is built for size (the aim is 16 KiB): -Oz marks every function
# minsize in the bitcode, and link-time optimisation then inlines and drops
# code across files, about 2 KiB less than -Oz alone.
set(ZULE_DXE_OPT_OPTIONS -Oz)
set(ZULE_DXE_COMPILE_OPTIONS ${ZULE_UEFI_BASE_OPTIONS} ${ZULE_DRIVER_WARNINGS} ${ZULE_DXE_OPT_OPTIONS} -flto)

# Section and file alignment of 32 bytes keep a small image small; the
# firmware loads and relocates such images. lld-link warns about /align
# without /driver; /driver changes nothing else in these images (the output is
# byte for byte the same), so it is given to keep the build quiet.
set(ZULE_UEFI_LINK_OPTIONS
  /nodefaultlib /filealign:32 /align:32 /driver /merge:.rdata=.text
  /opt:ref /opt:icf /Brepro /debug:none)

# Link-time code generation of the driver. Levels 2 and 3 give the same image,
# 0 and 1 one about 2 KiB larger. -fno-vectorize and -fno-slp-vectorize stay
# in the compile step and do not reach the link, where the vectorisers run
# again, so they are repeated here.
set(ZULE_DXE_LTO_OPTIONS
  /opt:lldlto=2 /mllvm:-vectorize-loops=false /mllvm:-vectorize-slp=false)

# Every EFI image is linked the same way: an object library's objects, given
# to lld-link with the common options above.
#   zule_efi_image(<out.efi> <object library> <subsystem> <entry>
#                  [MAP <out.map>] [OPTIONS <extra lld-link options>...])
# <subsystem> is efi_boot_service_driver or efi_application. The command
# creates the directory of <out.efi>; a target that depends on <out.efi>
# builds it.
function(zule_efi_image out objects subsystem entry)
  cmake_parse_arguments(arg "" "MAP" "OPTIONS" ${ARGN})
  get_filename_component(dir ${out} DIRECTORY)
  get_filename_component(name ${out} NAME)
  set(outputs ${out})
  set(map_option)
  if(arg_MAP)
    list(APPEND outputs ${arg_MAP})
    set(map_option /map:${arg_MAP})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${ZULE_LLD_LINK} /subsystem:${subsystem} /entry:${entry} ${ZULE_UEFI_LINK_OPTIONS} ${arg_OPTIONS}
            ${map_option} /out:${out} $<TARGET_OBJECTS:${objects}>
    DEPENDS ${objects} $<TARGET_OBJECTS:${objects}>
    COMMENT "Linking ${name}"
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()

# --- ZuleDxe.efi ---------------------------------------------------------------
add_library(zule_dxe_objects OBJECT ${ZULE_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/Kit/X64/Hardware.cpp)
target_include_directories(zule_dxe_objects PRIVATE ${ZULE_DRIVER_INCLUDES})
target_compile_definitions(zule_dxe_objects PRIVATE ZULE_UEFI_TARGET)
# With -flto these objects are LLVM bitcode; lld-link generates the code.
target_compile_options(zule_dxe_objects PRIVATE ${ZULE_DXE_COMPILE_OPTIONS})

set(ZULE_DXE_EFI ${ZULE_UEFI_OUT}/ZuleDxe.efi)
zule_efi_image(${ZULE_DXE_EFI} zule_dxe_objects efi_boot_service_driver ZuleImageEntryPoint
               MAP ${ZULE_UEFI_OUT}/ZuleDxe.map OPTIONS ${ZULE_DXE_LTO_OPTIONS})
add_custom_target(ZuleDxe ALL DEPENDS ${ZULE_DXE_EFI})

# The same sources optimised per file, without link-time optimisation, as LLVM
# IR (text, despite the object suffix). The linked code has lost the function
# types of its indirect calls; the stack check takes them from here.
add_library(zule_dxe_ir OBJECT ${ZULE_DRIVER_SOURCES} ${CMAKE_SOURCE_DIR}/Kit/X64/Hardware.cpp)
target_include_directories(zule_dxe_ir PRIVATE ${ZULE_DRIVER_INCLUDES})
target_compile_definitions(zule_dxe_ir PRIVATE ZULE_UEFI_TARGET)
target_compile_options(zule_dxe_ir PRIVATE ${ZULE_UEFI_BASE_OPTIONS} ${ZULE_DRIVER_WARNINGS} ${ZULE_DXE_OPT_OPTIONS} -S -emit-llvm)
add_dependencies(ZuleDxe zule_dxe_ir)
file(GENERATE OUTPUT ${ZULE_UEFI_OUT}/ZuleDxe.ir
  CONTENT "$<JOIN:$<TARGET_OBJECTS:zule_dxe_ir>,\n>\n")

# --- ZuleTool.efi, the bring-up shell application ------------------------------
add_subdirectory(${CMAKE_SOURCE_DIR}/Tools/ZuleTool ${CMAKE_BINARY_DIR}/Tools/ZuleTool)

# --- The firmware file and the firmware image ------------------------------------
# ZuleDxe.depex and ZuleDxe.ffs beside the image, the file a platform puts
# into its DXE volume, and OVMF_CODE.fd and OVMF_VARS.fd in ZULE_FIRMWARE_OUT,
# Debian's 4 MB OVMF with that file added (Tools/firmware/zulefw.py). Not part of `all`:
# `make firmware` builds them.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZULE_FIRMWARE_TOOL ${CMAKE_SOURCE_DIR}/Tools/firmware/zulefw.py)
set(ZULE_FIRMWARE_OUT ${CMAKE_BINARY_DIR}/firmware CACHE PATH "Where the firmware images go (build/firmware with the preset)")
set(ZULE_OVMF_CODE /usr/share/OVMF/OVMF_CODE_4M.fd CACHE FILEPATH "OVMF code image the firmware image starts from")
set(ZULE_OVMF_VARS /usr/share/OVMF/OVMF_VARS_4M.fd CACHE FILEPATH "OVMF variables template copied beside it")
# The module's identity in every firmware volume: never change it.
set(ZULE_DXE_FILE_GUID 87922E26-00D3-47B3-8781-BF922CA3461D)
# The variable read and variable write architectural protocols.
set(ZULE_DXE_DEPEX_GUIDS 1E5668E2-8481-11D4-BCF1-0080C73C8881 6441F818-6362-4E44-B570-7DBA31DD2453)

# A DRIVER file from a boot-service driver image: `ffs` names the file,
# `image` the PE32+ image, `guid` the file GUID, and the rest are the GUIDs
# that must be installed before the DXE core dispatches it.
function(zule_firmware_file ffs image guid)
  get_filename_component(name ${image} NAME_WE)
  get_filename_component(dir ${ffs} DIRECTORY)
  set(depex ${dir}/${name}.depex)
  add_custom_command(
    OUTPUT ${depex}
    COMMAND ${Python3_EXECUTABLE} ${ZULE_FIRMWARE_TOOL} depex --out ${depex} ${ARGN}
    DEPENDS ${ZULE_FIRMWARE_TOOL}
    COMMENT "Writing ${name}.depex" VERBATIM)
  add_custom_command(
    OUTPUT ${ffs}
    COMMAND ${Python3_EXECUTABLE} ${ZULE_FIRMWARE_TOOL} ffs --pe ${image} --depex ${depex} --guid ${guid}
            --name ${name} --out ${ffs}
    DEPENDS ${ZULE_FIRMWARE_TOOL} ${image} ${depex}
    COMMENT "Writing ${name}.ffs" VERBATIM)
endfunction()

# OVMF_CODE.fd and OVMF_VARS.fd in `dir`, with the given firmware files added
# to the DXE volume in order.
function(zule_firmware_image target dir)
  set(files)
  foreach(ffs ${ARGN})
    list(APPEND files --ffs ${ffs})
  endforeach()
  add_custom_command(
    OUTPUT ${dir}/OVMF_CODE.fd ${dir}/OVMF_VARS.fd
    COMMAND ${Python3_EXECUTABLE} ${ZULE_FIRMWARE_TOOL} image --code ${ZULE_OVMF_CODE} --vars ${ZULE_OVMF_VARS}
            ${files}
            --out-code ${dir}/OVMF_CODE.fd --out-vars ${dir}/OVMF_VARS.fd
    DEPENDS ${ZULE_FIRMWARE_TOOL} ${ZULE_OVMF_CODE} ${ZULE_OVMF_VARS} ${ARGN}
    COMMENT "Building ${dir}/OVMF_CODE.fd" COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${target} DEPENDS ${dir}/OVMF_CODE.fd ${dir}/OVMF_VARS.fd)
endfunction()

zule_firmware_file(${ZULE_UEFI_OUT}/ZuleDxe.ffs ${ZULE_DXE_EFI} ${ZULE_DXE_FILE_GUID} ${ZULE_DXE_DEPEX_GUIDS})
zule_firmware_image(firmware ${ZULE_FIRMWARE_OUT} ${ZULE_UEFI_OUT}/ZuleDxe.ffs)

# --- The UEFI test applications and the test firmware image ---------------------
add_subdirectory(${CMAKE_SOURCE_DIR}/Tests/Uefi ${CMAKE_BINARY_DIR}/Tests/Uefi)
add_subdirectory(${CMAKE_SOURCE_DIR}/Tests/Firmware ${CMAKE_BINARY_DIR}/Tests/Firmware)
add_subdirectory(${CMAKE_SOURCE_DIR}/Tests/SecureBoot ${CMAKE_BINARY_DIR}/Tests/SecureBoot)
