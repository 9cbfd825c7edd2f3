# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain. Test binaries run
# through qemu-aarch64 (user mode) against the cross C library in /usr/aarch64-linux-gnu, so
# ctest and the GoogleTest discovery step work on an x86_64 machine.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TOVLS_CROSS_TRIPLE aarch64-linux-gnu)
set(TOVLS_CROSS_SYSROOT /usr/${TOVLS_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${TOVLS_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TOVLS_CROSS_TRIPLE}-g++)
# ar, ranlib, nm, strip and readelf are found by the compiler's prefix (CMAKE_NM and so on).

# Libraries and headers come from the cross tree only; programs (nm, the emulator) from the host.
set(CMAKE_FIND_ROOT_PATH ${TOVLS_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user from Debian ships qemu-aarch64; qemu-user-static ships qemu-aarch64-static. Either
# runs a dynamically linked aarch64 program once -L names the tree holding its loader. -E sets
# TOVLS_EMULATED=1 inside the emulated program only, so a test that user-mode emulation cannot
# carry can tell and skip with its reason.
find_program(TOVLS_QEMU NAMES qemu-aarch64 qemu-aarch64-static)
if(TOVLS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVLS_QEMU} -L ${TOVLS_CROSS_SYSROOT} -E TOVLS_EMULATED=1)
endif()
