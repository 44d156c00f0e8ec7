// Placeholder export shells; the presenter descriptions replace them.
#include "frame/veska32.h"

extern "C" {
VESKA_API HGLOBAL WINAPI CreatePresenterFile(void) { return nullptr; }
VESKA_API int WINAPI AddKeyToPresenterFile(HGLOBAL, const char *, const char *) { return 0; }
VESKA_API MediaEntry *WINAPI AddMediaToPresenterFile(HGLOBAL, const char *) { return nullptr; }
VESKA_API int WINAPI AddKeyToMedia(HGLOBAL, MediaEntry *, const char *, const char *) { return 0; }
VESKA_API int WINAPI ClosePresenterFile(HGLOBAL) { return 0; }
VESKA_API int WINAPI GetPresenterFileAsHGlobal(HGLOBAL, HGLOBAL *) { return -1; }
VESKA_API int WINAPI GetPresenterFileAsBuffer(HGLOBAL, void *, int *) { return 0; }
VESKA_API int WINAPI GetPresenterFileSize(HGLOBAL) { return -1; }
VESKA_API int WINAPI WritePresenterFile(HGLOBAL, const char *) { return 0; }
}
