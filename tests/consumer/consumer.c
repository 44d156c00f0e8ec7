/*
 * A host built against an installed VESKA32 (through find_package or
 * pkg-config): converts a marker-shifted file, writes the JPEG stream it
 * gets, and builds a small presenter description.
 *
 *   consumer IN.vok OUT.jpg
 *
 * Exits 0 when every call gave what it must; the caller decodes OUT.jpg.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "veska32.h"

/* Counted and not acted on at once, so a single run reports every check that fails. */
static int failures;

/* Returns either way, so callers must test a pointer themselves before they use it. */
static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "consumer: FAILED: %s\n", what);
        failures++;
    }
}

/* The caller frees the result. NULL covers every failure, an empty file included, and `*size`
   means something only when the result is not NULL. */
static unsigned char *read_file(const char *path, long *size) {
    FILE *f = fopen(path, "rb");
    unsigned char *data = NULL;
    if (f == NULL) return NULL;
    /* Seeking to the end gives the length and the second seek goes back for the read. `> 0` turns
       away both an empty file and the -1 of a failed ftell. */
    if (fseek(f, 0, SEEK_END) == 0 && (*size = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0) {
        data = malloc((size_t)*size);
        /* A short read counts as a failure, so no partly filled buffer gets out. */
        if (data != NULL && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
            free(data);
            data = NULL;
        }
    }
    fclose(f);
    return data;
}

static void convert(const char *in, const char *out) {
    long length = 0;
    unsigned char *file = read_file(in, &length);
    /* Start values that no successful conversion leaves, so the checks below show that both were
       written. */
    int size = -1, flags = -1;
    VESKA_HGLOBAL block;
    const unsigned char *jpeg;
    FILE *f;

    check(file != NULL, "reading the input");
    if (file == NULL) return;
    check(IsKnownJpegImage(file, (int)length) == 1, "IsKnownJpegImage");
    check(IsVOKImage(file, (int)length) == 1, "IsVOKImage");
    check(IsPICImage(file, (int)length) == 0, "IsPICImage of a marker-shifted file");

    block = ConvertKnownJpegImage(file, (int)length, &size, &flags, 0);
    check(block != NULL, "ConvertKnownJpegImage");
    if (block == NULL) {
        free(file);
        return;
    }
    check(flags == 16, "image flags 16");
    /* The block may be larger than the stream, so `size` and not GlobalSize marks where the stream
       ends. */
    check(size > 4 && GlobalSize(block) >= (size_t)size, "block size");
    jpeg = GlobalLock(block);
    check(jpeg != NULL, "GlobalLock");
    if (jpeg != NULL) {
        check(jpeg[0] == 0xFF && jpeg[1] == 0xD8, "stream starts with SOI");
        check(jpeg[size - 2] == 0xFF && jpeg[size - 1] == 0xD9, "stream ends with EOI");
        f = fopen(out, "wb");
        check(f != NULL && fwrite(jpeg, 1, (size_t)size, f) == (size_t)size, "writing the output");
        /* Buffered bytes may reach the disk only on closing, so a failure here also means a bad
           output file. */
        if (f != NULL) check(fclose(f) == 0, "closing the output");
        GlobalUnlock(block);
    }
    /* GlobalFree returns NULL on success and the handle on failure. */
    check(GlobalFree(block) == NULL, "GlobalFree");
    free(file);

    /* 13 is the text without its terminator. Both variables still hold the first conversion's
       values, so zeros prove they were reset. */
    check(ConvertKnownJpegImage("not a picture", 13, &size, &flags, 0) == NULL && size == 0 &&
              flags == 0,
          "ConvertKnownJpegImage of other bytes");
}

static void presenter(void) {
    static const char expected[] =
        "PRESENTER\r\n{\r\n}\r\n\r\nMEDIA\r\n{\r\nFILE=harbour.jpg\r\ndelay=5\r\n}\r\n";
    /* The terminator is not part of the description: 59 bytes of text in an array of 60. */
    const int want = (int)(sizeof expected - 1);
    char text[sizeof expected];
    int size = 0;
    VESKA_HGLOBAL p = CreatePresenterFile();
    MediaEntry *media;

    check(p != NULL, "CreatePresenterFile");
    if (p == NULL) return;
    media = AddMediaToPresenterFile(p, "harbour.jpg");
    check(media != NULL, "AddMediaToPresenterFile");
    check(AddKeyToMedia(p, media, "delay", "5") == 1, "AddKeyToMedia");
    check(GetPresenterFileSize(p) == want, "GetPresenterFileSize");
    /* The order matters: the bytes are compared only once the call has succeeded and the length
       matches. */
    check(GetPresenterFileAsBuffer(p, text, &size) == 1 && size == want &&
              memcmp(text, expected, (size_t)want) == 0,
          "GetPresenterFileAsBuffer");
    /* Comes last, since `media` was made within this description and is used with it. */
    check(ClosePresenterFile(p) == 1, "ClosePresenterFile");
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: consumer IN.vok OUT.jpg\n");
        /* 2 is kept for wrong usage, apart from the 1 of a failed check. */
        return 2;
    }
    check(_WEP(0) == 1, "_WEP");
    convert(argv[1], argv[2]);
    presenter();
    if (failures == 0) printf("consumer: ok\n");
    return failures == 0 ? 0 : 1;
}
