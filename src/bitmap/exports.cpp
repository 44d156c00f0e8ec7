// Placeholder export shells; the bitmap operations replace them.
#include "frame/veska32.h"

extern "C" {
VESKA_API HGLOBAL WINAPI cut(const BITMAPINFOHEADER *, const RECT *) { return nullptr; }
VESKA_API HGLOBAL WINAPI rotateright(HGLOBAL) { return nullptr; }
}
