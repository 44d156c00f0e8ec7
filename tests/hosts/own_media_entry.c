/* A C host with a struct MediaEntry of its own: the library's media entry
 * is VESKA_MEDIA_ENTRY, another type, so the host's struct is never taken
 * for it. Built with VESKA_MIX_UP, the host hands its own struct to
 * AddKeyToMedia, which must not compile (a test expects the compiler to
 * refuse it); without, it runs and exits 0. */
#include <stdio.h>

struct MediaEntry {
    double x;
};

#include "veska32.h"

int main(void) {
    struct MediaEntry mine = {1.5};
    VESKA_HGLOBAL show = CreatePresenterFile();
    VESKA_MEDIA_ENTRY *media = AddMediaToPresenterFile(show, "a.jpg");
    MediaEntry *same = media; /* the name of releases before 1.2 */
    int ok;
#ifdef VESKA_MIX_UP
    ok = AddKeyToMedia(show, &mine, "key", "value");
#else
    ok = AddKeyToMedia(show, same, "key", "value") && mine.x == 1.5;
#endif
    ClosePresenterFile(show);
    if (!ok) printf("own media entry host: a call failed\n");
    return !ok;
}
