// Paths on Windows as the wide file API takes them. The library's ANSI
// exports receive names in the process's ANSI code page and its wide ones
// UTF-16; the tool holds every name as UTF-8. Each is turned into UTF-16 at
// the system call, in its extended form (\\?\C:\..., \\?\UNC\server\...), so
// that a name of any length and any character reaches the file system as
// it is, on Windows XP and later.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace veska::platform {

// UTF-8 to UTF-16. A name Windows holds may contain a lone surrogate, which
// UTF-8 cannot carry; such a code unit travels as its three-byte form
// (ED A0 80 to ED BF BF), so that Utf8FromWide and WideFromUtf8 give back
// every name exactly. A byte that starts no valid sequence becomes U+FFFD.
// May throw std::bad_alloc.
std::wstring WideFromUtf8(std::string_view utf8);
// UTF-16 to UTF-8, lone surrogates in their three-byte form (above).
std::string Utf8FromWide(std::wstring_view wide);
// A zero-terminated name in the ANSI code page, as the system reads the
// names given to its ...A functions. Empty for a null pointer.
std::wstring WideFromAnsi(const char *ansi);
// The full, extended form of a path for the wide file calls: relative and
// drive-relative names (C:x.jpg) are completed as Windows completes them
// (the current folder, the drive's current folder), "." and ".." resolved,
// '/' taken as '\', then \\?\ put in front (\\?\UNC\ for \\server\share).
// A name already in extended form stays as it is, and so do device names
// (\\.\...). Empty when the path cannot be completed.
std::wstring ExtendedPath(std::wstring_view path);
// The name with its letters in upper case, as the file system matches names
// whatever their case (ASCII letters alone where the system cannot map it):
// one spelling for every case variant of a name.
std::wstring FoldedCase(std::wstring_view name);

}  // namespace veska::platform

#endif  // _WIN32
