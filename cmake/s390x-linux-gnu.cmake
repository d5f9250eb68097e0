# Cross-compiles for IBM Z Linux, a big-endian processor, and runs the tests
# under qemu-s390x.
set(CROSS_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-qemu.cmake)
