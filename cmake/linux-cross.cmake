# Shared part of the Linux cross toolchains: the including file sets
# VESKA_CROSS_TRIPLE, CMAKE_SYSTEM_PROCESSOR and VESKA_QEMU (the qemu-user
# program and its options). Programs of the build, the tests among them, run
# on the host through qemu-user with the cross sysroot as their root.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VESKA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VESKA_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VESKA_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The including file may name another root for the programs' run-time
# libraries (VESKA_QEMU_ROOT).
if(NOT DEFINED VESKA_QEMU_ROOT)
  set(VESKA_QEMU_ROOT /usr/${VESKA_CROSS_TRIPLE})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VESKA_QEMU} -L ${VESKA_QEMU_ROOT})
