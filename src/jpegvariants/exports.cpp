// Placeholder export shells; the conversions replace them.
#include "frame/veska32.h"

namespace {
void clear(int *outSize, int *outFlags) {
    if (outSize) *outSize = 0;
    if (outFlags) *outFlags = 0;
}
}  // namespace

extern "C" {
VESKA_API int WINAPI IsVOKImage(const void *, int) { return 0; }
VESKA_API HGLOBAL WINAPI ConvertVOKImage(const void *, int, int *outSize, int *outFlags, int) {
    clear(outSize, outFlags);
    return nullptr;
}
VESKA_API int WINAPI IsPICImage(const void *, int) { return 0; }
VESKA_API HGLOBAL WINAPI ConvertPICImage(const void *, int, int *outSize, int *outFlags) {
    clear(outSize, outFlags);
    return nullptr;
}
VESKA_API int WINAPI IsKnownJpegImage(const void *, int) { return 0; }
VESKA_API HGLOBAL WINAPI ConvertKnownJpegImage(const void *, int, int *outSize, int *outFlags,
                                               int) {
    clear(outSize, outFlags);
    return nullptr;
}
}
