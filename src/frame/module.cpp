// The module's entry points. Loading and unloading do nothing beyond the
// run-time library's own start-up and shut-down, so they cannot fail.
#include "veska32.h"

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

extern "C" VESKA_API int VESKA_WINAPI _WEP(int) noexcept { return 1; }
