# Cross-compiling for 64-bit ARM Linux (Debian's arm64) with Debian's
# g++-aarch64-linux-gnu; the tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PELLMOOR_TRIPLET aarch64-linux-gnu)
set(PELLMOOR_QEMU qemu-aarch64)
# Debian's name for it, the package's architecture.
set(PELLMOOR_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
