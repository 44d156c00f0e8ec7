/* Compiled (not run) as every C and C++ dialect the header promises: C89
 * (also -ansi), C99, C11, C++98 and later, each with -pedantic-errors and
 * -Werror. It uses every declaration once, so that a construct one dialect
 * lacks shows up, and checks the version macros and the no-throw marking
 * (noexcept, throw()) where the dialect can. */
#include "veska32.h"

#if !defined(VESKA32_VERSION_MAJOR) || !defined(VESKA32_VERSION_MINOR) || !defined(VESKA32_VERSION_PATCH)
#error "veska32.h has no version macros"
#endif
#if VESKA32_VERSION_MAJOR < 1
#error "VESKA32_VERSION_MAJOR is not a number of 1 or more"
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(noexcept(IsVOKImage(0, 0)), "the exports are noexcept in C++11 on");
#endif
#if defined(__cplusplus) && __cplusplus >= 201103L && !defined(_WIN32)
static_assert(noexcept(GlobalSize(0)), "the library's memory-block functions are noexcept in C++11 on");
#endif

/* One of each type, and every function as a pointer: void (*)(void) is the
 * generic function pointer that no compiler warns about casting to. */
typedef void (*any_function)(void);
extern const any_function every_function[];
const any_function every_function[] = {
    (any_function)GlobalAlloc, (any_function)GlobalLock, (any_function)GlobalUnlock,
    (any_function)GlobalFree, (any_function)GlobalSize, (any_function)_WEP,
    (any_function)IsVOKImage, (any_function)ConvertVOKImage, (any_function)IsPICImage,
    (any_function)ConvertPICImage, (any_function)IsKnownJpegImage, (any_function)ConvertKnownJpegImage,
    (any_function)CheckKnownJpegImage, (any_function)ReadKnownJpegHeader, (any_function)GetStatusText,
    (any_function)FindMarkerPosition, (any_function)GetMarker, (any_function)UpdateJPEGFile,
    (any_function)CreatePresenterFile, (any_function)AddKeyToPresenterFile,
    (any_function)AddMediaToPresenterFile, (any_function)AddKeyToMedia, (any_function)ClosePresenterFile,
    (any_function)GetPresenterFileAsHGlobal, (any_function)GetPresenterFileAsBuffer,
    (any_function)GetPresenterFileSize, (any_function)WritePresenterFile, (any_function)cut,
    (any_function)rotateright};

struct every_name {
    VESKA_HGLOBAL block;
    VESKA_RECT rect;
    VESKA_BITMAPINFOHEADER header;
    VESKA_JPEG_FACTS facts;
    MediaEntry *media;
    const char *version;
};

int header_modes_use(void);
int header_modes_use(void) {
    struct every_name names;
    unsigned int flags = VESKA_GMEM_MOVEABLE | VESKA_GMEM_ZEROINIT | VESKA_GMEM_FIXED;
    int checks = VESKA32_CHECK_NOT_VARIANT + VESKA32_VARIANT_NONE + VESKA32_VARIANT_VOK + VESKA32_VARIANT_PIC;
    names.block = 0;
    names.media = 0;
    names.version = VESKA32_VERSION_STRING;
    names.rect.left = names.rect.top = names.rect.right = names.rect.bottom = 0;
    names.header.biSize = 40;
    names.facts.structSize = (int)sizeof names.facts;
    return (int)sizeof names.header + (int)flags + (names.version[0] != 0) +
           (every_function[0] != 0) + (names.block == 0) + (names.media == 0) + checks;
}
