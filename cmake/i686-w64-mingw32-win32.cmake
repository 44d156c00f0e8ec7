# The shipped VESKA32.dll: 32-bit Windows with the win32 thread model of
# MinGW-w64. Its run-time libraries lock with kernel32's own critical
# sections instead of winpthreads, so the DLL imports only what Windows XP
# SP3 has. The test programs cannot use these compilers (the test framework
# needs std::mutex), so the win32 preset builds the DLL with this file as a
# build of its own inside its build folder (VESKA_DLL_TOOLCHAIN).
set(VESKA_MINGW_TRIPLE i686-w64-mingw32)
set(VESKA_MINGW_THREADS win32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-cross.cmake)
