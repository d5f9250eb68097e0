# Cross-compiles for Linux on another processor, CROSS_ARCH, with Debian's
# cross compiler for it (g++-CROSS_ARCH-linux-gnu), and runs the tests under
# qemu-user. Included by the toolchain file of each processor.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CROSS_ARCH})

set(CMAKE_C_COMPILER ${CROSS_ARCH}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_ARCH}-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_ARCH}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable carries its runtime, so that qemu needs no copy of the
# target's shared libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(QEMU qemu-${CROSS_ARCH})
if(QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU})
endif()
