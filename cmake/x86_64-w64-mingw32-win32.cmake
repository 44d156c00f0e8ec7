# The shipped 64-bit VESKA32.dll: x64 Windows with the win32 thread model of
# MinGW-w64, as the 32-bit DLL is built (i686-w64-mingw32-win32.cmake): its
# run-time libraries need no winpthreads, whose GetTickCount64 no Windows
# before Vista has, so the DLL loads on XP x64 and Server 2003 (Windows 5.2)
# as its PE header says. The win64 preset builds the DLL with this file as a
# build of its own (VESKA_DLL_TOOLCHAIN).
set(VESKA_MINGW_TRIPLE x86_64-w64-mingw32)
set(VESKA_MINGW_THREADS win32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-cross.cmake)
