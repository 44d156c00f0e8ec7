/* A host linked by an MSVC-style linker (lld-link) against VESKA32.lib with
 * no C run-time at all: it proves that the import library MSVC hosts use
 * resolves the stdcall-decorated names to the DLL's exports. Exit status 0
 * when every call answered as it must. */
#include "veska32.h"

void __stdcall HostEntry(void) {
    static const unsigned char zeros[64] = {0};
    UINT failures = 0;
    if (_WEP(7) != 1) failures |= 1;
    if (IsKnownJpegImage(zeros, (int)sizeof zeros) != 0) failures |= 2;
    if (IsPICImage(zeros, 10) != 0) failures |= 4;
    if (rotateright(NULL) != NULL) failures |= 8;
    ExitProcess(failures);
}
