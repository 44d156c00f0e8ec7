/* A host with names of its own that Windows also uses (RECT, HGLOBAL,
 * BITMAPINFOHEADER, WINAPI, GMEM_MOVEABLE), defined before and after the
 * header, as a program with its own geometry or memory types has them: the
 * header must leave them alone when asked to (VESKA32_NO_WINDOWS_NAMES). It then cuts a picture with the prefixed
 * types, to show that they are the ones the library takes. Exit status 0
 * when every check holds. */
#include <stdio.h>
#include <string.h>

typedef struct RECT {
    double x, y, width, height;
} RECT;
typedef unsigned long HGLOBAL;
#define WINAPI "not a calling convention"

#define VESKA32_NO_WINDOWS_NAMES
#include "veska32.h"

typedef struct BITMAPINFOHEADER {
    char name[3];
} BITMAPINFOHEADER;
#define GMEM_MOVEABLE 0.5

int main(void) {
    static unsigned char bitmap[40 + 2 * 8];
    RECT mine;
    HGLOBAL handle = 7;
    BITMAPINFOHEADER other;
    VESKA_RECT rect;
    VESKA_HGLOBAL block;
    const unsigned char *cut_bytes;
    int failures = 0;

    mine.width = 1.5;
    other.name[0] = 'x';
    bitmap[0] = 40;
    bitmap[4] = 2;  /* 2 x 2 pixels, 24 bits: rows of 8 bytes */
    bitmap[8] = 2;
    bitmap[12] = 1;
    bitmap[14] = 24;
    memcpy(bitmap + 40, "ABCDEF\0\0GHIJKL\0\0", 16);
    rect.left = 1;
    rect.right = 2;
    rect.bottom = 1;
    rect.top = 2;
    block = cut((const VESKA_BITMAPINFOHEADER *)bitmap, &rect);
    cut_bytes = block != NULL ? (const unsigned char *)GlobalLock(block) : NULL;
    if (cut_bytes == NULL || memcmp(cut_bytes + 40, "JKL", 3) != 0) {
        printf("FAILED: cut through the prefixed types\n");
        failures++;
    }
    if (block != NULL) {
        GlobalUnlock(block);
        GlobalFree(block);
    }
    if (mine.width != 1.5 || handle != 7 || other.name[0] != 'x' || GMEM_MOVEABLE != 0.5 ||
        strcmp(WINAPI, "not a calling convention") != 0) {
        printf("FAILED: the host's own names\n");
        failures++;
    }
    if (failures == 0) printf("own names: ok\n");
    return failures != 0;
}
