# Cross-build for 64-bit Windows with MinGW-w64 (posix thread model).
# Test programs run under Wine (wine-run gives them a 64-bit prefix).
set(VESKA_MINGW_TRIPLE x86_64-w64-mingw32)
set(VESKA_MINGW_THREADS posix)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-cross.cmake)
