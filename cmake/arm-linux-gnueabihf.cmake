# Cross-compiling for 32-bit ARM Linux with the hardware floating-point ABI
# (Debian's armhf: ARMv7, 32-bit size_t and pointers) with Debian's
# g++-arm-linux-gnueabihf; the tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(PELLMOOR_TRIPLET arm-linux-gnueabihf)
set(PELLMOOR_QEMU qemu-arm)
# Debian's name for it, the package's architecture.
set(PELLMOOR_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
