/* A host that defines a GlobalAlloc of its own, as a program ported from
 * Windows or one with its own memory layer may: the program's calls reach
 * its function, and the library's own allocations still reach the
 * library's, so a conversion gives a block that the library's GlobalLock
 * opens. (If the library called GlobalAlloc through the dynamic linker, the
 * host's function would answer it here and every conversion would fail.)
 *
 *   own_globalalloc FILE.vok
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "veska32.h"

static int own_calls;

/* The host's GlobalAlloc: it hands out nothing the library could use. */
VESKA_HGLOBAL GlobalAlloc(unsigned int flags, size_t bytes) {
    (void)flags;
    (void)bytes;
    own_calls++;
    return NULL;
}

int main(int argc, char **argv) {
    static unsigned char file[1 << 20];
    size_t length;
    int size = 0, flags = 0, failures = 0;
    const unsigned char *jpeg;
    VESKA_HGLOBAL block;
    FILE *f;

    if (argc != 2 || (f = fopen(argv[1], "rb")) == NULL) {
        printf("usage: own_globalalloc FILE.vok\n");
        return 2;
    }
    length = fread(file, 1, sizeof file, f);
    fclose(f);

    block = ConvertKnownJpegImage(file, (int)length, &size, &flags, 0);
    jpeg = block != NULL ? (const unsigned char *)GlobalLock(block) : NULL;
    if (jpeg == NULL || size < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || GlobalSize(block) < (size_t)size) {
        printf("FAILED: the conversion (block %p, size %d)\n", block, size);
        failures++;
    }
    if (block != NULL) {
        GlobalUnlock(block);
        if (GlobalFree(block) != NULL) failures++;
    }
    if (own_calls != 0) {
        printf("FAILED: the library called the host's GlobalAlloc %d times\n", own_calls);
        failures++;
    }
    if (GlobalAlloc(VESKA_GMEM_MOVEABLE, 16) != NULL || own_calls != 1) {
        printf("FAILED: the host's own call did not reach its GlobalAlloc\n");
        failures++;
    }
    if (failures == 0) printf("own GlobalAlloc: ok\n");
    return failures != 0;
}
