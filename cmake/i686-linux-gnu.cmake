# 32-bit x86 Linux. The tests run under qemu-i386 as a Pentium given only
# CMOV, the one instruction group beyond it that i686 code (and the i686 C
# run-time) is built on: cpuid reports no vector unit, so every reference
# path runs, and any SSE or SSE2 instruction that slipped into plain code
# faults. (qemu does not fault on MMX; compilers emit none for plain code.)
set(VESKA_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VESKA_QEMU qemu-i386 -cpu pentium,+cmov)
# At run time the programs take the host's own 32-bit C and C++ run-time
# (libc6:i386, libstdc++6:i386) instead of the cross sysroot's: under this
# qemu, a thread or a fork() of the sysroot's older C library never starts.
set(VESKA_QEMU_ROOT /)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
