# Cross-compiles for 64-bit ARM Linux, and runs the tests under qemu-aarch64.
set(CROSS_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-qemu.cmake)
