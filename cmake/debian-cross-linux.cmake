# What the two ARM toolchain files share: Debian's cross g++ 12 for the
# triplet PELLMOOR_TRIPLET, whose C and C++ libraries lie under
# /usr/<triplet>, the root that user-mode qemu is given to find the loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PELLMOOR_TRIPLET}-gcc-12)
set(CMAKE_CXX_COMPILER ${PELLMOOR_TRIPLET}-g++-12)
set(PELLMOOR_TARGET_ROOT /usr/${PELLMOOR_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${PELLMOOR_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run on this machine under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLMOOR_QEMU} -L ${PELLMOOR_TARGET_ROOT})
