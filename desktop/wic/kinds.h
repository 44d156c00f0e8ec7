// The two picture kinds the imaging decoder reads, each a decoder class of
// its own: the registration writes this table into the registry, and the
// decoder answers from it (its container format, the variant it accepts).
#pragma once

#include <windows.h>

#include <cstddef>

#include "veska32.h"

namespace veska::wic {

// What identifies a kind's files by content, as WIC's pattern entries hold
// it: the bytes at `position` masked with `mask` must equal `pattern`.
struct Pattern {
    DWORD position;
    DWORD length;
    const BYTE *pattern;
    const BYTE *mask;
};

struct Kind {
    CLSID decoder;
    GUID container;
    int variant;                  // VESKA32_VARIANT_* the conversion reports for it
    const wchar_t *name;          // the friendly name hosts list
    const wchar_t *extensions;    // comma-separated, with dots
    const wchar_t *mimeTypes;     // the types the desktop MIME package defines
    bool multiframe;              // a marker-shifted file may hold a second picture
    Pattern pattern;
};

// "VOK94A" at 0.
inline constexpr BYTE VokPattern[] = {'V', 'O', 'K', '9', '4', 'A'};
inline constexpr BYTE VokMask[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// "BM" at 0 and, in the bitmap header's compression field at 30, the four
// letters "JPEG"; the 28 bytes between are anything.
inline constexpr BYTE PicPattern[34] = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'J', 'P', 'E', 'G'};
inline constexpr BYTE PicMask[34] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
static_assert(sizeof VokPattern == sizeof VokMask && sizeof PicPattern == sizeof PicMask);

// The decoders' class identifiers begin with 0: Wine's imaging component
// asks the registered decoders in the order of their registry keys, and its
// BMP decoder (6B462062-...) takes a bitmap-wrapped file for an empty
// bitmap, so ours must come first.
inline constexpr Kind Kinds[] = {
    {{0x0B57066E, 0xAC53, 0x42A0, {0x98, 0x0A, 0xFB, 0x62, 0xDB, 0x1F, 0xFF, 0xB8}},
     {0x595AAB62, 0x25C9, 0x4EE9, {0x84, 0xE2, 0xA7, 0xE3, 0xFD, 0xE5, 0x60, 0x15}},
     VESKA32_VARIANT_VOK,
     L"VESKA32 marker-shifted JPEG decoder",
     L".vok",
     L"image/x-veska-vok",
     true,
     {0, sizeof VokPattern, VokPattern, VokMask}},
    {{0x04943968, 0xF95E, 0x4AEB, {0xAD, 0xC5, 0x63, 0x64, 0x09, 0xEE, 0xC5, 0x91}},
     {0x87ACE84C, 0xC782, 0x4510, {0x99, 0x49, 0x39, 0xB3, 0xCC, 0xE2, 0x6B, 0xDE}},
     VESKA32_VARIANT_PIC,
     L"VESKA32 bitmap-wrapped JPEG decoder",
     L".pic",
     L"image/x-veska-pic",
     false,
     {0, sizeof PicPattern, PicPattern, PicMask}},
};

// The vendor both decoders name.
inline constexpr GUID Vendor = {0xDD28F226, 0x4972, 0x4751, {0xB3, 0x8E, 0x45, 0xFC, 0x83, 0xB9, 0x0D, 0x5A}};

// The kind a class identifier names, or null.
inline const Kind *KindOf(REFCLSID clsid) {
    for (const Kind &kind : Kinds)
        if (IsEqualGUID(clsid, kind.decoder)) return &kind;
    return nullptr;
}

}  // namespace veska::wic
