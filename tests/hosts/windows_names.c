/* A host written for Windows, built elsewhere: it asks for the Windows
 * spellings (VESKA32_WINDOWS_NAMES: declared by default since 1.2, asked
 * for by name as before) and uses them as a Windows program
 * does (HGLOBAL, RECT, BITMAPINFOHEADER, WINAPI, GMEM_MOVEABLE). Exit
 * status 0 when the calls answer as they must. */
#define VESKA32_WINDOWS_NAMES
#include <stdio.h>
#include <string.h>

#include "veska32.h"

/* The calling convention macro a Windows host puts on its own callbacks. */
static int WINAPI twice(int n) { return 2 * n; }

int main(void) {
    BITMAPINFOHEADER *header;
    RECT rect;
    HGLOBAL source, turned, piece;
    unsigned char *bytes;
    int failures = 0;

    /* A 24-bit picture of 2 x 1 pixels, in a movable block. */
    source = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40 + 8);
    header = (BITMAPINFOHEADER *)GlobalLock(source);
    if (header == NULL) {
        printf("FAILED: GlobalAlloc and GlobalLock\n");
        return 1;
    }
    /* The header's fields are little-endian bytes on every host: size 40,
     * width 2, height 1, one plane, 24 bits. */
    memset(header, 0, sizeof *header);
    ((unsigned char *)header)[0] = 40;
    ((unsigned char *)header)[4] = 2;
    ((unsigned char *)header)[8] = 1;
    ((unsigned char *)header)[12] = 1;
    ((unsigned char *)header)[14] = 24;
    memcpy((unsigned char *)header + 40, "abcdef", 6);
    rect.left = 1;
    rect.right = 2;
    rect.bottom = 0;
    rect.top = 1;
    piece = cut(header, &rect);
    GlobalUnlock(source);

    turned = rotateright(source);
    bytes = turned != NULL ? (unsigned char *)GlobalLock(turned) : NULL;
    /* 1 x 2 now: rows of 4 bytes, the right-hand pixel first. */
    if (bytes == NULL || bytes[4] != 1 || bytes[8] != 2 || memcmp(bytes + 40, "def", 3) != 0 ||
        memcmp(bytes + 44, "abc", 3) != 0) {
        printf("FAILED: rotateright\n");
        failures++;
    }
    if (turned != NULL) {
        GlobalUnlock(turned);
        GlobalFree(turned);
    }
    bytes = piece != NULL ? (unsigned char *)GlobalLock(piece) : NULL;
    if (bytes == NULL || memcmp(bytes + 40, "def", 3) != 0) {
        printf("FAILED: cut\n");
        failures++;
    }
    if (piece != NULL) {
        GlobalUnlock(piece);
        GlobalFree(piece);
    }
    if (GlobalFree(source) != NULL || twice(2) != 4 || sizeof(RECT) != 16 || sizeof(BITMAPINFOHEADER) != 40) {
        printf("FAILED: GlobalFree and the Windows names\n");
        failures++;
    }
    if (failures == 0) printf("windows names: ok\n");
    return failures != 0;
}
