/* A host linked by an MSVC-style linker (lld-link) against VESKA32.lib with
 * no C run-time at all: it proves that the import library MSVC hosts use
 * resolves the interface's names (stdcall-decorated on i686, plain on x64)
 * to the DLL's exports. Exit status 0 and a closing line when every call
 * answered as it must. */
#include "veska32.h"

void WINAPI HostEntry(void) {
    static const unsigned char zeros[64] = {0};
    static const char done[] = "msvc host: all calls answered\r\n";
    static VESKA_JPEG_FACTS facts;
    UINT failures = 0;
    DWORD written = 0;
    if (_WEP(7) != 1) failures |= 1;
    if (IsKnownJpegImage(zeros, (int)sizeof zeros) != 0) failures |= 2;
    if (IsPICImage(zeros, 10) != 0) failures |= 4;
    if (rotateright(NULL) != NULL) failures |= 8;
    /* The wide-path exports, added after the first 21. */
    if (UpdateJPEGFileW(NULL, -1, 0, NULL, 0, 0xEBFF) != 0) failures |= 16;
    if (WritePresenterFileW(NULL, NULL) != 0) failures |= 32;
    if (CheckKnownJpegImage(zeros, (int)sizeof zeros, 0) != VESKA32_CHECK_NOT_VARIANT) failures |= 64;
    /* The stream's facts and the status texts. */
    facts.structSize = (int)sizeof facts;
    facts.where = 7;
    if (ReadKnownJpegHeader(zeros, (int)sizeof zeros, 0, &facts) != VESKA32_CHECK_NOT_VARIANT ||
        facts.status != VESKA32_CHECK_NOT_VARIANT || facts.where != -1 || facts.text[0] == 0)
        failures |= 128;
    if (GetStatusText(VESKA32_CHECK_NO_STREAM) == NULL) failures |= 256;
    if (failures == 0)
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), done, sizeof done - 1, &written, NULL);
    ExitProcess(failures);
}
