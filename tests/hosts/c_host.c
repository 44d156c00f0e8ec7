/* A host written in C: includes the interface, links the library the way a
 * real host does (import library on Windows, -lveska32 elsewhere) and calls
 * a few exports of every family. Exit status 0 when all answered as they
 * must. */
#include <stdio.h>
#include <string.h>

#include "veska32.h"

static int failures = 0;

/* Counts a failure and returns, so one run reports every call that answered wrongly rather than
   stopping at the first. */
static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        failures++;
    }
}

int main(void) {
    static const unsigned char vok[] = "VOK94A";
    static const unsigned char junk[64] = {0};
    /* Both start at -1 so that the zeros checked after the refused conversion can only have been
       written by the call. */
    int size = -1, flags = -1;
    VESKA_HGLOBAL block;
    VESKA_JPEG_FACTS facts;

    check(_WEP(0) == 1, "_WEP returns 1");
    check(IsVOKImage(junk, (int)sizeof junk) == 0, "IsVOKImage refuses zeros");
    (void)vok;
    block = ConvertKnownJpegImage(junk, (int)sizeof junk, &size, &flags, 0);
    check(block == NULL && size == 0 && flags == 0, "ConvertKnownJpegImage refuses zeros");
    check(CheckKnownJpegImage(junk, (int)sizeof junk, 0) == VESKA32_CHECK_NOT_VARIANT,
          "CheckKnownJpegImage says why");
    /* The fill leaves nonzero garbage in every field, so the values compared below must come from
       the call. structSize is set after it, or it would hold 0x55555555. */
    memset(&facts, 0x55, sizeof facts);
    facts.structSize = (int)sizeof facts;
    /* && runs left to right, so the call has filled facts before its fields are read. */
    check(ReadKnownJpegHeader(junk, (int)sizeof junk, 0, &facts) == VESKA32_CHECK_NOT_VARIANT &&
              facts.status == VESKA32_CHECK_NOT_VARIANT && facts.variant == VESKA32_VARIANT_NONE &&
              facts.streamStart == -1 && strcmp(facts.text, GetStatusText(VESKA32_CHECK_NOT_VARIANT)) == 0,
          "ReadKnownJpegHeader says why");
    check(FindMarkerPosition(junk, (int)sizeof junk, 0xE2FF, NULL, NULL) == -1,
          "FindMarkerPosition finds nothing");
    check(rotateright(NULL) == NULL, "rotateright refuses a null block");
    check(GetPresenterFileSize(NULL) == -1, "GetPresenterFileSize refuses a null handle");
#ifdef _WIN32
    /* These two names exist only in the Windows DLLs; without the guard the host would not build
       elsewhere. */
    check(UpdateJPEGFileW(NULL, -1, 0, NULL, 0, 0xEBFF) == 0, "UpdateJPEGFileW refuses a null path");
    check(WritePresenterFileW(NULL, NULL) == 0, "WritePresenterFileW refuses a null path");
#endif
    block = GlobalAlloc(VESKA_GMEM_MOVEABLE, 16);
    check(block != NULL && GlobalLock(block) != NULL, "memory blocks work");
    GlobalUnlock(block);
    GlobalFree(block);
    if (failures == 0) printf("c host: all calls answered\n");
    /* The count is reduced to 0 or 1 because POSIX keeps only the low 8 bits of an exit status:
       256 failures would read as success. */
    return failures == 0 ? 0 : 1;
}
