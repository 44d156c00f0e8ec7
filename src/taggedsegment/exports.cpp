// Placeholder export shells; the tagged segment functions replace them.
#include "frame/veska32.h"

extern "C" {
VESKA_API int WINAPI FindMarkerPosition(const void *, int, int, int *, short *) { return -1; }
VESKA_API int WINAPI GetMarker(int, const void *, void *, short *) { return 1; }
VESKA_API int WINAPI UpdateJPEGFile(const char *, int, int, const void *, int, int) { return 0; }
}
