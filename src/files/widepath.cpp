// Paths on Windows as the wide file API takes them (widepath.h).
#ifdef _WIN32

#include "files/widepath.h"

#include <windows.h>

#include <cstdint>

namespace veska::platform {

namespace {

// Converts names between UTF-8, the ANSI code page and UTF-16, and completes UTF-16 paths into
// extended form. The two UTF-8 directions go code point by code point through the Append helpers
// and are built as a pair: a lone surrogate leaves as three bytes and returns as the same code
// unit. Where a system call fails, the result is empty, except in FoldedCase, which falls back to
// ASCII letters. No state is kept between calls.
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::wstring &out, char32_t c) {
    // A lone surrogate also passes here unchanged, which the round trip of names relies on.
    if (c < 0x10000) {
        out += static_cast<wchar_t>(c);
    } else {
        // U+1F600 leaves 0xF600: its top ten bits (0x3D) give D83D, its low ten (0x200) give DE00.
        c -= 0x10000;
        out += static_cast<wchar_t>(0xD800 | (c >> 10));
        out += static_cast<wchar_t>(0xDC00 | (c & 0x3FF));
    }
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::wstring WideFromUtf8(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        int extra = 0;
        char32_t c = 0;
        // The smallest code point that needs this many bytes; E0 80 80 decodes to 0, below 0x800,
        // and is refused as overlong.
        char32_t least = 0;
        if (lead < 0x80) {
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, c = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, c = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, c = lead & 0x07, least = 0x10000;
        } else {
            out += static_cast<wchar_t>(kReplacement);
            ++i;
            continue;
        }
        std::size_t n = 1;
        for (; n <= static_cast<std::size_t>(extra); ++n) {
            if (i + n >= utf8.size()) break;
            const auto next = static_cast<unsigned char>(utf8[i + n]);
            if ((next & 0xC0) != 0x80) break;
            c = (c << 6) | (next & 0x3F);
        }
        if (n <= static_cast<std::size_t>(extra) || c < least || c > 0x10FFFF) {
            // A sequence cut short or overlong: one replacement for its lead.
            out += static_cast<wchar_t>(kReplacement);
            // Only the lead is passed, so the bytes after it are read afresh: E2 82 41 gives two
            // replacements and then the letter A.
            ++i;
            continue;
        }
        // A surrogate's three-byte form stands for that code unit itself.
        AppendUtf16(out, c);
        i += n;
    }
    return out;
}

std::string Utf8FromWide(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = static_cast<char16_t>(wide[i]);
        // Only a high unit directly followed by a low one is joined (D83D DE00 to U+1F600); any
        // other surrogate goes on alone.
        if (IsHighSurrogate(c) && i + 1 < wide.size() && IsLowSurrogate(static_cast<char16_t>(wide[i + 1]))) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(wide[i + 1]) - 0xDC00);
            ++i;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::wstring WideFromAnsi(const char *ansi) {
    if (ansi == nullptr || *ansi == '\0') return {};
    // With length -1 the count includes the terminating zero.
    const int count = MultiByteToWideChar(CP_ACP, 0, ansi, -1, nullptr, 0);
    if (count <= 0) return {};
    std::wstring out(static_cast<std::size_t>(count), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, ansi, -1, out.data(), count) <= 0) return {};
    out.resize(static_cast<std::size_t>(count - 1));  // without its zero
    return out;
}

std::wstring ExtendedPath(std::wstring_view path) {
    if (path.empty()) return {};
    const std::wstring given(path);
    if (given.rfind(L"\\\\?\\", 0) == 0 || given.rfind(L"\\\\.\\", 0) == 0) return given;
    DWORD capacity = MAX_PATH;
    std::wstring full;
    for (;;) {
        full.assign(capacity, L'\0');
        const DWORD length = GetFullPathNameW(given.c_str(), capacity, full.data(), nullptr);
        if (length == 0) return {};
        // On success the length excludes the zero; when the buffer is too small it is the size
        // needed. The loop asks again because the current folder may change between calls.
        if (length < capacity) {
            full.resize(length);
            break;
        }
        capacity = length;  // the size it needs, with its zero
    }
    // Completion can itself yield a device path, as NUL becomes \\.\NUL, which must not get a
    // second prefix.
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring FoldedCase(std::wstring_view name) {
    std::wstring upper(name.size(), L'\0');
    // LCMapStringW refuses a zero length, so an empty name returns before the call.
    if (name.empty() ||
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()), upper.data(),
                     static_cast<int>(upper.size())) == static_cast<int>(upper.size()))
        return upper;
    for (std::size_t i = 0; i < name.size(); ++i)
        upper[i] = name[i] >= L'a' && name[i] <= L'z' ? static_cast<wchar_t>(name[i] - L'a' + L'A') : name[i];
    return upper;
}

}  // namespace veska::platform

#endif  // _WIN32
