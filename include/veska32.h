/*
 * VESKA32: the exported interface.
 *
 * In the 32-bit DLL every export takes and returns 32-bit values and uses
 * the Windows API calling convention (stdcall on i686: the callee removes its
 * arguments).
 * Blocks returned by an export are movable memory blocks (HGLOBAL), handed
 * over unlocked; the caller owns them and releases them with GlobalFree.
 * Failures are reported by return values alone: 0, a null handle, or -1.
 *
 * On 64-bit Windows (x64) and 64-bit Linux the same prototypes hold, with
 * pointers and handles (HGLOBAL, the presenter handle, media entries) 64
 * bits wide; the exports' integers (lengths, offsets, sizes, codes, results)
 * stay 32 bits. x64 has a single calling convention, so WINAPI changes
 * nothing there, and the import libraries carry the names undecorated.
 * The 32-bit DLL loads on Windows XP SP3 and later, the 64-bit one on
 * Windows XP x64 and Server 2003 (Windows 5.2) and later.
 *
 * Usable from C (C89 on) and C++ (C++98 on). The interface's Windows types
 * and macros carry the prefix VESKA_ (VESKA_HGLOBAL, VESKA_RECT,
 * VESKA_BITMAPINFOHEADER, VESKA_WINAPI, VESKA_GMEM_MOVEABLE). On Windows it
 * includes <windows.h> and these are its types; elsewhere it declares them
 * itself, and the Windows spellings (HGLOBAL, RECT, ...) beside them, as
 * releases before 1.2 did; a host with names of its own among them defines
 * VESKA32_NO_WINDOWS_NAMES before including it, and the header leaves them
 * free. The memory-block functions that libveska32.so provides keep their
 * Windows names (GlobalAlloc, ...).
 *
 * Threads: the library keeps no state between calls but what lives in the
 * blocks and descriptions it hands out, and takes no lock of its own for
 * them. Each function below says what may run at once.
 */
#ifndef VESKA32_H
#define VESKA32_H

/* The version of this header and of the library it comes with. */
#define VESKA32_VERSION_MAJOR 1
#define VESKA32_VERSION_MINOR 2
#define VESKA32_VERSION_PATCH 0
#define VESKA32_VERSION_STRING "1.2.0"

#ifdef _WIN32
#include <windows.h>
#define VESKA_API
#define VESKA_WINAPI WINAPI
typedef HGLOBAL VESKA_HGLOBAL;
typedef RECT VESKA_RECT;
typedef BITMAPINFOHEADER VESKA_BITMAPINFOHEADER;
#define VESKA_GMEM_FIXED GMEM_FIXED
#define VESKA_GMEM_MOVEABLE GMEM_MOVEABLE
#define VESKA_GMEM_ZEROINIT GMEM_ZEROINIT
#else
#include <stddef.h>

#define VESKA_WINAPI
#if defined(__GNUC__)
#define VESKA_API __attribute__((visibility("default")))
#else
#define VESKA_API
#endif

typedef void *VESKA_HGLOBAL;

#define VESKA_GMEM_FIXED 0x0000
#define VESKA_GMEM_MOVEABLE 0x0002
#define VESKA_GMEM_ZEROINIT 0x0040

/* int is 32 bits and short 16 on every platform the library builds for;
 * plain types keep the header free of <stdint.h>, which C89 lacks. */
typedef struct VESKA_RECT {
    int left;
    int top;
    int right;
    int bottom;
} VESKA_RECT;

typedef struct VESKA_BITMAPINFOHEADER {
    unsigned int biSize;
    int biWidth;
    int biHeight;
    unsigned short biPlanes;
    unsigned short biBitCount;
    unsigned int biCompression;
    unsigned int biSizeImage;
    int biXPelsPerMeter;
    int biYPelsPerMeter;
    unsigned int biClrUsed;
    unsigned int biClrImportant;
} VESKA_BITMAPINFOHEADER;

/* The Windows spellings of these names, which hosts written for Windows
 * use (and which every release declared); a host with names of its own
 * among them defines VESKA32_NO_WINDOWS_NAMES. */
#ifndef VESKA32_NO_WINDOWS_NAMES
#define WINAPI VESKA_WINAPI
typedef VESKA_HGLOBAL HGLOBAL;
typedef VESKA_RECT RECT;
typedef VESKA_BITMAPINFOHEADER BITMAPINFOHEADER;
#define GMEM_FIXED VESKA_GMEM_FIXED
#define GMEM_MOVEABLE VESKA_GMEM_MOVEABLE
#define GMEM_ZEROINIT VESKA_GMEM_ZEROINIT
#endif
#endif

/* Nothing an export does throws a C++ exception to its caller: noexcept
 * from C++11 on, throw() before, nothing in C. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1900))
#define VESKA_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define VESKA_NOEXCEPT throw()
#else
#define VESKA_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef _WIN32
/* Movable memory blocks, as kernel32 provides them on Windows. A null, freed
 * or foreign handle makes GlobalLock return null and GlobalSize return 0.
 * Threads: any of these may run on any thread at once (the table of blocks
 * has a lock of its own), but a block must not be freed while another
 * thread still works on it. */
VESKA_API VESKA_HGLOBAL GlobalAlloc(unsigned int flags, size_t bytes) VESKA_NOEXCEPT;
VESKA_API void *GlobalLock(VESKA_HGLOBAL block) VESKA_NOEXCEPT;
/* Ends one lock; nonzero while the block is still locked afterwards. */
VESKA_API int GlobalUnlock(VESKA_HGLOBAL block) VESKA_NOEXCEPT;
/* Null on success, the handle itself when it is not a live block. */
VESKA_API VESKA_HGLOBAL GlobalFree(VESKA_HGLOBAL block) VESKA_NOEXCEPT;
VESKA_API size_t GlobalSize(VESKA_HGLOBAL block) VESKA_NOEXCEPT;
#endif

/* A media entry of a presenter description; owned by the description. */
typedef struct VESKA_MEDIA_ENTRY VESKA_MEDIA_ENTRY;
#ifndef VESKA32_NO_WINDOWS_NAMES
/* The name releases before 1.2 gave it (left free with the Windows names). */
typedef VESKA_MEDIA_ENTRY MediaEntry;
#endif

/* ---- Frame ---------------------------------------------------------- */

/* Windows exit procedure: ignores its argument and always returns 1; safe
 * on any thread at any time. */
VESKA_API int VESKA_WINAPI _WEP(int reserved) VESKA_NOEXCEPT;

/* ---- JPEG variant conversion ---------------------------------------- */

/* 1 when the buffer starts with "VOK94A" (marker-shifted file), else 0.
 * It only reads the buffer: any number of threads may call it at once, on
 * one buffer too, while nobody writes that buffer. */
VESKA_API int VESKA_WINAPI IsVOKImage(const void *buffer, int length) VESKA_NOEXCEPT;

/* Converts a marker-shifted file into a JPEG stream with a JFIF header.
 * Returns a new block the caller frees, with its exact size in *outSize and
 * 16 in *outFlags (either pointer may be null); null with both outputs 0 on
 * failure. The buffer is only read. secondImage nonzero picks the file's
 * second stream when it has one. Calls may run on several threads at once,
 * on one buffer too, while nobody writes that buffer. */
VESKA_API VESKA_HGLOBAL VESKA_WINAPI ConvertVOKImage(const void *buffer, int length, int *outSize,
                                         int *outFlags, int secondImage) VESKA_NOEXCEPT;

/* 1 when the buffer starts with "BM" and holds "JPEG" at bytes 30 to 33.
 * Only reads the buffer; safe on several threads at once. */
VESKA_API int VESKA_WINAPI IsPICImage(const void *buffer, int length) VESKA_NOEXCEPT;

/* Converts a bitmap-wrapped file into a JPEG stream. Returns a new block the
 * caller frees, with its exact size in *outSize and the image-flags value in
 * *outFlags; null with both outputs 0 on failure. The buffer is only read:
 * calls may run on several threads at once, on one buffer too, while nobody
 * writes that buffer. */
VESKA_API VESKA_HGLOBAL VESKA_WINAPI ConvertPICImage(const void *buffer, int length, int *outSize,
                                         int *outFlags) VESKA_NOEXCEPT;

/* 1 when either variant recognises the buffer, else 0. Only reads the
 * buffer; safe on several threads at once. */
VESKA_API int VESKA_WINAPI IsKnownJpegImage(const void *buffer, int length) VESKA_NOEXCEPT;

/* The block of the first variant whose conversion succeeds (marker-shifted,
 * then bitmap-wrapped), owned by the caller; null with outputs 0 if none.
 * Only reads the buffer; safe on several threads at once, as above. */
VESKA_API VESKA_HGLOBAL VESKA_WINAPI ConvertKnownJpegImage(const void *buffer, int length, int *outSize,
                                               int *outFlags, int secondImage) VESKA_NOEXCEPT;

/* What ConvertKnownJpegImage (with the same buffer, length and secondImage)
 * makes of a buffer, without converting: VESKA32_CHECK_WHOLE,
 * VESKA32_CHECK_CUT_SHORT or a damaged kind (2 and up) when it returns a
 * block (memory permitting), else the negative VESKA32_CHECK_ value that says
 * why it returns null. Nothing is
 * allocated; the buffer is only read: safe on several threads at once. */
VESKA_API int VESKA_WINAPI CheckKnownJpegImage(const void *buffer, int length, int secondImage) VESKA_NOEXCEPT;

/* Converts; the stream ends with its end-of-image marker. */
#define VESKA32_CHECK_WHOLE 0
/* Converts; the stream is cut short: it, and the output, have no end-of-image marker
 * (the output ends with the stream's last whole segment or scan data, without
 * the fill bytes an erased card leaves behind it). */
#define VESKA32_CHECK_CUT_SHORT 1
/* The damaged kinds (2 and up): the conversion hands back what a decoder can
 * show, and the host should warn. Each may also lack its end-of-image marker. */
/* The scan data holds a 0xFF followed by a code no marker has (a bit error in
 * FF 00, say): the scan runs on past it, and decoders show part of the
 * picture wrong (djpeg ends with "Unsupported marker type"). */
#define VESKA32_CHECK_DAMAGED_SCAN 2
/* Bytes that are no marker between the stream's segments are stepped over
 * and kept (decoders warn of extraneous bytes); a second start-of-image
 * marker right after the first is stepped over and left out of the output. */
#define VESKA32_CHECK_DAMAGED_HEADERS 3
/* A damaged metadata segment (an EXIF segment whose length or marker broke,
 * with its thumbnail) is left out: the output goes on with the picture's own
 * tables found past it, never with the thumbnail. */
#define VESKA32_CHECK_DAMAGED_METADATA 4
/* A table or scan header after the first scan that no decoder can read: the
 * output ends in front of it (later scans or rows come out gray). */
#define VESKA32_CHECK_DAMAGED_TAIL 5
/* Neither a marker-shifted nor a bitmap-wrapped file (or a null buffer). */
#define VESKA32_CHECK_NOT_VARIANT (-1)
/* A variant file without a JPEG stream: no start-of-image marker. */
#define VESKA32_CHECK_NO_STREAM (-2)
/* The stream ends before any scan (bitmap-wrapped: nor Huffman table): no picture. */
#define VESKA32_CHECK_NO_PICTURE (-3)
/* The file is cut short inside the stream's metadata, before its first scan. */
#define VESKA32_CHECK_CUT_IN_METADATA (-4)
/* A segment's length runs past the end of the file, or over the stream's tables. */
#define VESKA32_CHECK_BAD_LENGTH (-5)
/* The converted stream would be too large for a block (2 GiB or more). */
#define VESKA32_CHECK_TOO_LARGE (-6)
/* A table, frame header or scan header in front of the first scan's data that
 * no decoder can read: its length is not what its fields need (a DQT of
 * 2 + 65n or 2 + 129n bytes, a frame header of 8 + 3 per component, a scan
 * header of 6 + 2 per component), it names a table or component there is
 * none of, a second frame header, or a marker code no decoder knows. */
#define VESKA32_CHECK_BAD_SEGMENT (-7)
/* The first scan comes before the frame header (marker-shifted: or before any
 * quantization table). */
#define VESKA32_CHECK_MISSING_HEADER (-8)

/* The file's variant, as ReadKnownJpegHeader reports it. */
#define VESKA32_VARIANT_NONE 0
#define VESKA32_VARIANT_VOK 1 /* marker-shifted */
#define VESKA32_VARIANT_PIC 2 /* bitmap-wrapped */

/* What ConvertKnownJpegImage (with the same buffer, length and secondImage)
 * takes from a buffer, as a decoder's header read gives it. Offsets are
 * from the start of the buffer; -1 stands for absent. */
typedef struct VESKA_JPEG_FACTS {
    int structSize;   /* in: sizeof(VESKA_JPEG_FACTS); the library fills no more than that */
    int status;       /* what CheckKnownJpegImage returns for the same arguments (VESKA32_CHECK_*) */
    int variant;      /* VESKA32_VARIANT_NONE, _VOK or _PIC */
    int pictures;     /* pictures the file holds: 0, 1, or 2 (a marker-shifted file with a second one) */
    int width;        /* from the stream's frame header; 0 when it has none */
    int height;
    int components;
    int progressive;  /* 1 for a progressive frame */
    int frameCode;    /* the frame header's marker code byte (0xC0..0xCF), or 0 */
    int outputSize;   /* bytes of the stream the conversion returns; 0 when refused */
    int streamStart;  /* offset in the file of the stream's start-of-image marker, or -1 */
    int streamEnd;    /* offset in the file just past the last byte of the stream taken, or -1 */
    int where;        /* offset in the file of what the status speaks of (a bad segment), or -1 */
    int whereCode;    /* the marker code byte of the segment there (as the stream reads), or 0 */
    char text[256];   /* the status's text from GetStatusText, with where it is; UTF-8, zero-ended */
} VESKA_JPEG_FACTS;

/* Fills *facts for the buffer without converting, from the same walk the
 * conversion makes, and returns facts->status (also when facts is null, or
 * its structSize too small: then only the fields that fit are filled). A
 * standard JPEG stream (a buffer that begins FF D8 FF) is no variant: its
 * status is VESKA32_CHECK_NOT_VARIANT, its variant VESKA32_VARIANT_NONE,
 * and its frame facts and stream bounds are filled all the same.
 * Nothing is allocated and nothing is kept; the buffer is only read: safe on
 * several threads at once. */
VESKA_API int VESKA_WINAPI ReadKnownJpegHeader(const void *buffer, int length, int secondImage,
                                               VESKA_JPEG_FACTS *facts) VESKA_NOEXCEPT;

/* The one text of a VESKA32_CHECK_ status, a clause that can follow
 * "cannot be converted: ": a static string the caller neither frees nor
 * changes, never null ("unknown status" for a value that is none). Safe on
 * any thread. */
VESKA_API const char *VESKA_WINAPI GetStatusText(int status) VESKA_NOEXCEPT;

/* ---- Tagged segments ------------------------------------------------- */

/* Offset of the first tagged segment with the code (low 16 bits) in a file
 * image, with its at-end indicator and data length; -1 and the outputs
 * untouched when there is none, or when a pointer is null. A segment lies
 * whole in the image and no other whole segment head begins inside it, so
 * what is reported never holds bytes of another segment. Only reads the
 * image: calls may run on several threads at once. */
VESKA_API int VESKA_WINAPI FindMarkerPosition(const void *buffer, int length, int code, int *outAtEnd,
                                        short *outDataLength) VESKA_NOEXCEPT;

/* Copies the data of the segment at an offset FindMarkerPosition returned
 * for the same image into destination and returns 1. Returns 0, with the
 * destination and *outDataLength untouched, for a null pointer, a negative
 * offset, or an offset where no segment head stands (the tag at offset + 4
 * and a length field of 6 to 32767). Threads may call it at once as long
 * as no two of them write the same destination. */
VESKA_API int VESKA_WINAPI GetMarker(int offset, const void *buffer, void *destination,
                               short *outDataLength) VESKA_NOEXCEPT;

/* Replaces the tagged segment of a file on disk: the old one (at offset, or
 * none when offset is negative) goes, the new one is appended. offset must
 * be that of a whole segment of the code, as FindMarkerPosition reported it,
 * and truncate the at-end value it reported: it is honoured only where that
 * segment ends within four bytes of the end of the file. Before the append,
 * the bytes interrupted appends left at the end of the file go (README,
 * "Tagged segments"). Only a regular file that may be written is changed (a
 * file without any write permission, or with the read-only attribute, is
 * refused, whoever calls); symbolic links are followed. Returns 1 when the
 * new segment is in the file and on the device.
 *
 * What a kill or a power cut at any moment leaves, by path:
 *  - an old segment (offset >= 0), a file with other hard links, or torn
 *    bytes at the end: the file is rewritten into a new file beside it,
 *    which takes its name in one step: the old file or the new one, never
 *    anything between. Other hard links keep their old bytes.
 *  - no old segment (offset < 0): the segment is appended in place, in one
 *    write, then flushed. A kill halfway through that write leaves the old
 *    bytes followed by torn ones, which no lookup reports and the next
 *    update removes. Where the folder takes no new file (EACCES, EROFS or
 *    EPERM for the new file), torn bytes at the file's very end are first
 *    cut in place, and put back should the append then fail; a kill after
 *    the cut, or a failure of that putting back, leaves the file without
 *    them, which no lookup tells from the old one. Any other failure to
 *    make the new file (ENOSPC, ENOLCK, EIO) returns 0 with the file as it
 *    was.
 *
 * Returns 0 on failure with the file as it was (but for two cases: when the
 * flush of the folder after the rename fails, the new contents have the
 * name already, the old ones are gone, and may not survive a power cut; and
 * the torn bytes cut in place that could not be put back, above), and
 * sets errno (on Windows also the last error, to the system's code) to why:
 * ENOENT no such file (or folder on its path); EISDIR a folder; ENOTSUP a
 * FIFO, device or socket, or on Windows a device's name (CON, NUL, COM1.jpg);
 * EINVAL a null path or data, a data length over 32761, an offset where no
 * segment of the code stands, or with truncate one further from the end of
 * the file than a segment at its end can reach (stale: the file changed
 * since the lookup; refused before the file is read), or on Windows a
 * stream's name (x.jpg:stream); EACCES a file that may not be
 * written, or a folder that takes no new file where one is needed, or on
 * Windows a file to be replaced that another program holds open; EROFS a
 * read-only file system; ENOSPC a full disk; EFBIG the removal of a segment
 * from the middle of a file of 2 GiB or more (which is planned whole, in
 * memory; every other rewrite streams the file, whatever its size); EPERM
 * a rewrite that would take access from someone (the caller cannot keep the
 * old owner, who would then lose permissions it had, or the group, whose
 * members would; a set-group-ID bit is the one part of the mode that can be
 * lost, where the caller is no member of the file's group and the system
 * clears it on the new file); EBUSY a file another writer changed
 * during the rewrite (it is not replaced, and keeps every byte), or on
 * Windows one another program holds open without letting others write;
 * ENOLCK a file system without
 * locks; ENOMEM memory exhausted; EIO any other failure of the device.
 *
 * Updates of different files may run on several threads at once; updates
 * of one file, from threads or processes, take turns (a lookup made stale
 * meanwhile gives 0, and none undoes another's change). A writer that takes
 * no lock and writes to the file just between the rewrite's last look at it
 * and its rename, or that keeps the file open and writes after, writes into
 * the old file, which then has no name; and where the file system keeps
 * coarse times (whole seconds; two on FAT), such a writer that leaves the
 * size as it was within that span of the rewrite's first look goes unseen
 * too. */
VESKA_API int VESKA_WINAPI UpdateJPEGFile(const char *path, int offset, int truncate, const void *data,
                                    int dataLength, int code) VESKA_NOEXCEPT;

#ifdef _WIN32
/* UpdateJPEGFile for a path in UTF-16: any name, of any length. (The path
 * of UpdateJPEGFile is in the ANSI code page.) */
VESKA_API int VESKA_WINAPI UpdateJPEGFileW(const wchar_t *path, int offset, int truncate, const void *data,
                                     int dataLength, int code) VESKA_NOEXCEPT;
#endif

/* ---- Presenter descriptions ------------------------------------------ */

/* A new empty description (a movable block the caller closes with
 * ClosePresenterFile); null when memory is exhausted. Safe on any thread;
 * each description is then used by one thread at a time (the functions
 * below take no lock on it), and different descriptions are independent. */
VESKA_API VESKA_HGLOBAL VESKA_WINAPI CreatePresenterFile(void) VESKA_NOEXCEPT;

/* Adds a presenter-level pair (kept, never written); 1, or 0 on failure.
 * Never at once with another call on the same description. */
VESKA_API int VESKA_WINAPI AddKeyToPresenterFile(VESKA_HGLOBAL presenter, const char *key,
                                           const char *value) VESKA_NOEXCEPT;

/* Appends a media entry; the entry, owned by the description, or null.
 * Never at once with another call on the same description. */
VESKA_API VESKA_MEDIA_ENTRY *VESKA_WINAPI AddMediaToPresenterFile(VESKA_HGLOBAL presenter, const char *fileName) VESKA_NOEXCEPT;

/* Adds a pair in front of a media entry's pairs; 1, or 0 (null media or no
 * memory). The presenter handle is not used. Never at once with another
 * call on the description that holds the entry. */
VESKA_API int VESKA_WINAPI AddKeyToMedia(VESKA_HGLOBAL presenter, VESKA_MEDIA_ENTRY *media, const char *key,
                                   const char *value) VESKA_NOEXCEPT;

/* Releases the description and everything in it; 1, or 0 when the handle
 * is not a live description (then nothing is released). Nothing else may
 * use the description, or its entries, during or after the call. */
VESKA_API int VESKA_WINAPI ClosePresenterFile(VESKA_HGLOBAL presenter) VESKA_NOEXCEPT;

/* The text form in a new block the caller frees (stored in *outBlock),
 * followed by zeros to the end of the block: 8000 bytes, or the text's size
 * plus one when it does not fit there. Returns the text's size, or -1 on
 * failure (*outBlock untouched when the handle is not a live description).
 * Never at once with another call on the same description. */
VESKA_API int VESKA_WINAPI GetPresenterFileAsHGlobal(VESKA_HGLOBAL presenter, VESKA_HGLOBAL *outBlock) VESKA_NOEXCEPT;

/* Copies the text form, without a terminating zero, into destination and
 * its size into *outSize; 1, or 0 with nothing copied. Never at once with
 * another call on the same description. */
VESKA_API int VESKA_WINAPI GetPresenterFileAsBuffer(VESKA_HGLOBAL presenter, void *destination,
                                              int *outSize) VESKA_NOEXCEPT;

/* The size of the text form in bytes, or -1 on failure. Never at once with
 * another call on the same description. */
VESKA_API int VESKA_WINAPI GetPresenterFileSize(VESKA_HGLOBAL presenter) VESKA_NOEXCEPT;

/* Writes the text form to a new file beside path, flushed, which then takes
 * the place of the file there (symbolic links followed; only a regular file
 * that may be written is replaced, as UpdateJPEGFile does). A kill or a
 * power cut at any moment leaves the old file or the new one (or no file,
 * where there was none). Returns 1 when it is in place and on the device; 0
 * on failure with an existing file as it was and no new file, but in one
 * case: when the flush of the folder after the rename fails, the new file
 * has the name already but may not survive a power cut. On 0 errno (on
 * Windows also the last error) says why: EINVAL a null path or a handle that
 * is no live description, or on Windows a stream's name; ENOENT a folder on
 * the path that does not exist; EISDIR, ENOTSUP, EACCES, EROFS, ENOSPC,
 * EPERM, EBUSY, ENOLCK, ENOMEM, EIO as for UpdateJPEGFile. Never at once
 * with another call on the same description; writes to one existing file
 * take turns. */
VESKA_API int VESKA_WINAPI WritePresenterFile(VESKA_HGLOBAL presenter, const char *path) VESKA_NOEXCEPT;

#ifdef _WIN32
/* WritePresenterFile for a path in UTF-16: any name, of any length. */
VESKA_API int VESKA_WINAPI WritePresenterFileW(VESKA_HGLOBAL presenter, const wchar_t *path) VESKA_NOEXCEPT;
#endif

/* ---- Bitmap geometry ------------------------------------------------- */

/* A packed bitmap is laid out as in a BMP file: the header's fields, the
 * colour table and the pixels are little-endian bytes on every host, so a
 * big-endian host passes the header in the file's little-endian order (not
 * a VESKA_BITMAPINFOHEADER filled in with its own stores) and reads the header of a
 * returned block the same way. The VESKA_RECT of cut is a plain argument in the
 * host's own order. */

/* Cuts a rectangle out of a 24-bit packed bitmap (pixels follow the header);
 * a new block the caller frees, or null (also for a header claiming a pixel
 * area over 2 GiB - 1). The source is only read: calls may run on several
 * threads at once, on one source too, while nobody writes it. */
VESKA_API VESKA_HGLOBAL VESKA_WINAPI cut(const VESKA_BITMAPINFOHEADER *header, const VESKA_RECT *rect) VESKA_NOEXCEPT;

/* Turns the packed bitmap in block a quarter turn clockwise; a new block the
 * caller frees, or null. The source block is only read (and locked for
 * the call): turns may run on several threads at once, on one block too,
 * while nobody writes or frees it. */
VESKA_API VESKA_HGLOBAL VESKA_WINAPI rotateright(VESKA_HGLOBAL block) VESKA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VESKA32_H */
