# Cross-build for 32-bit Windows with MinGW-w64 (posix thread model: the
# test framework needs std::mutex). Test programs run under Wine.
set(VESKA_MINGW_TRIPLE i686-w64-mingw32)
set(VESKA_MINGW_THREADS posix)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-cross.cmake)
