# SPDX-License-Identifier: BSD-2-Clause-Patent
# Brings the UEFI build tree at BUILD_DIR up to date for the host's image and
# QEMU tests, configuring it first when it has never been configured (with the
# settings of the uefi preset, which a tree outside build/ cannot use), and
# its firmware images in FIRMWARE_DIR, where the host's tests look for them.
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DFIRMWARE_DIR=... -DGENERATOR=... -P BuildUefi.cmake
if(NOT EXISTS ${BUILD_DIR}/CMakeCache.txt)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
            --toolchain ${SOURCE_DIR}/cmake/UefiToolchain.cmake
            -DZULE_TARGET=uefi -DCMAKE_BUILD_TYPE=MinSizeRel -DZULE_FIRMWARE_OUT=${FIRMWARE_DIR}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring the UEFI build in ${BUILD_DIR} failed")
  endif()
else()
  # A tree configured before, by hand or for another host tree, may put the
  # firmware images elsewhere: point it where these tests read them.
  file(STRINGS ${BUILD_DIR}/CMakeCache.txt cached REGEX "^ZULE_FIRMWARE_OUT:")
  string(REGEX REPLACE "^[^=]*=" "" cached "${cached}")
  if(NOT cached STREQUAL FIRMWARE_DIR)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -DZULE_FIRMWARE_OUT=${FIRMWARE_DIR} RESULT_VARIABLE status
                    OUTPUT_QUIET)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "configuring the UEFI build in ${BUILD_DIR} for firmware images in ${FIRMWARE_DIR} failed")
    endif()
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the UEFI images in ${BUILD_DIR} failed")
endif()
