# Cross-compiling for 64-bit Windows on Debian with MinGW-w64, the variant
# whose C++ threads are built on POSIX threads (g++-mingw-w64-x86-64-posix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PELLMOOR_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELLMOOR_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELLMOOR_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${PELLMOOR_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PELLMOOR_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run on this machine through Wine, by the same launcher, in
# the same prepared prefix, as the end-to-end tests' pellmoor.exe (it needs
# root).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/harness/wine-launch.sh)
