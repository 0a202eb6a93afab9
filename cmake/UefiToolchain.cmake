# SPDX-License-Identifier: BSD-2-Clause-Patent
# clang for the x86-64 UEFI target (PE32+, Microsoft x64 ABI), linked with
# lld-link by cmake/Uefi.cmake.
#
# Nothing here can be linked by CMake's own rules: there is no C library, no
# start-up object and no default library for this target. CMake is therefore
# used to compile objects only; its checks compile a static library instead of
# linking a program, and the images are linked by explicit lld-link commands.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(ZULE_CLANG NAMES clang clang-14 REQUIRED)
find_program(ZULE_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${ZULE_CLANG})
set(CMAKE_CXX_COMPILER ${ZULE_CLANGXX})
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# With a Generic system CMake does not always pass the target on to every
# compile line, so it goes into the initial flags as well.
set(CMAKE_C_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows")

# Never look for host libraries or headers for this target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# CMake takes the dependency-file flags of a clang that simulates MSVC from
# its Windows platform files, which a Generic system never loads; without them
# Ninja records no header dependencies and a header edit leaves every object,
# and so the image, stale. The driver of clang used here writes gcc-style files.
foreach(lang C CXX)
  set(CMAKE_DEPFILE_FLAGS_${lang} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
  set(CMAKE_${lang}_DEPFILE_FORMAT gcc)
  set(CMAKE_${lang}_DEPENDS_USE_COMPILER TRUE)
endforeach()
