// Names of files and folders: what a name is, folders made and removed,
// path pieces, and the system's reasons. The tool holds every path as UTF-8;
// on Windows each is turned into the extended UTF-16 form at the system call
// (files/widepath.h), so that a name in any script and of any length,
// drive-relative (C:x.jpg) and UNC names (\\server\share\x) among them,
// reaches the file system as it is.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "veska.h"

#ifdef _WIN32
#include <windows.h>

#include "files/widepath.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veska::tool {

#ifdef _WIN32

namespace {

// The C library's words for the system's most common errors, so that a
// message reads the same on every platform.
int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CURRENT_DIRECTORY: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        default: return 0;
    }
}

}  // namespace

std::string SystemReason(const char *what) {
    const DWORD error = GetLastError();
    const int number = ErrnoOf(error);
    if (number != 0) return std::string(what) + ": " + std::strerror(number);
    return std::string(what) + ": Windows error " + std::to_string(error);
}

std::wstring SystemPath(const std::string &name) {
    return platform::ExtendedPath(platform::WideFromUtf8(name));
}

Entry Examine(const std::string &name, bool followLinks) {
    Entry entry;
    const std::wstring path = SystemPath(name);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = path.empty() ? ERROR_INVALID_NAME : GetLastError();
        if (ErrnoOf(error) == ENOENT) return entry;
        SetLastError(error);
        entry.kind = EntryKind::Unreadable;
        entry.reason = SystemReason("cannot examine it");
        return entry;
    }
    if (!followLinks && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        entry.kind = EntryKind::Link;
        return entry;
    }
    entry.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder : EntryKind::File;
    return entry;
}

namespace {
bool MakeOneFolder(const std::string &path) {
    const std::wstring wide = SystemPath(path);
    return !wide.empty() && CreateDirectoryW(wide.c_str(), nullptr) != 0;
}
bool RemoveOneFolder(const std::string &path) {
    const std::wstring wide = SystemPath(path);
    return !wide.empty() && RemoveDirectoryW(wide.c_str()) != 0;
}
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
}  // namespace

bool HasWildcard(const std::string &argument) {
    // The '?' of an extended (\\?\C:\...) or device (\\.\) prefix is none.
    std::string_view name = argument;
    if (name.size() >= 4 && IsSeparator(name[0]) && IsSeparator(name[1]) && (name[2] == '?' || name[2] == '.') &&
        IsSeparator(name[3]))
        name.remove_prefix(4);
    return name.find_first_of("*?") != std::string_view::npos;
}

std::vector<std::string> ExpandPattern(const std::string &pattern) {
    std::vector<std::string> matches;
    const std::wstring wide = SystemPath(pattern);
    if (wide.empty()) return matches;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return matches;
    // Each match keeps the folder part as it was typed.
    const std::string folder = FolderOf(pattern);
    do {
        const std::wstring leaf = found.cFileName;
        if (leaf == L"." || leaf == L"..") continue;
        matches.push_back(folder + platform::Utf8FromWide(leaf));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(matches.begin(), matches.end());
    return matches;
}

std::string OutputKey(const std::string &name) {
    const std::wstring full = SystemPath(name);
    return full.empty() ? name : platform::Utf8FromWide(platform::FoldedCase(full));
}

std::optional<FileId> IdOf(const std::string &name) {
    const std::wstring path = SystemPath(name);
    if (path.empty()) return std::nullopt;
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!ok) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

#else

std::string SystemReason(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

Entry Examine(const std::string &name, bool followLinks) {
    Entry entry;
    struct stat info;
    if ((followLinks ? stat(name.c_str(), &info) : lstat(name.c_str(), &info)) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return entry;
        entry.kind = EntryKind::Unreadable;
        entry.reason = SystemReason("cannot examine it");
        return entry;
    }
    if (S_ISREG(info.st_mode)) {
        entry.kind = EntryKind::File;
    } else if (S_ISDIR(info.st_mode)) {
        entry.kind = EntryKind::Folder;
    } else if (S_ISLNK(info.st_mode)) {
        entry.kind = EntryKind::Link;
    } else {
        entry.kind = EntryKind::Special;
        entry.special = S_ISFIFO(info.st_mode)                             ? "a FIFO"
                        : S_ISSOCK(info.st_mode)                           ? "a socket"
                        : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                                                                           : "a special file";
    }
    return entry;
}

namespace {
bool MakeOneFolder(const std::string &path) { return mkdir(path.c_str(), 0777) == 0; }
bool RemoveOneFolder(const std::string &path) { return rmdir(path.c_str()) == 0; }
bool IsSeparator(char c) { return c == '/'; }
}  // namespace

// The shell expands patterns before the tool sees them.
bool HasWildcard(const std::string &) { return false; }
std::vector<std::string> ExpandPattern(const std::string &) { return {}; }

std::string OutputKey(const std::string &name) {
    // The deepest folder on the way that exists, resolved; the rest as written.
    std::string rest = LeafName(name), folder = FolderOf(name);
    for (;;) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        char *real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
        if (real != nullptr) {
            std::string key = JoinPath(real, rest);
            std::free(real);
            return key;
        }
        if (folder.empty() || folder == "/") return name;
        rest = LeafName(folder) + "/" + rest;
        folder = FolderOf(folder);
    }
}

std::optional<FileId> IdOf(const std::string &name) {
    struct stat info;
    if (stat(name.c_str(), &info) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

#endif

bool SameFile(const std::string &a, const std::string &b) {
    const auto x = IdOf(a), y = IdOf(b);
    return x && y && *x == *y;
}

bool Exists(const std::string &name) {
    const EntryKind kind = Examine(name).kind;
    return kind != EntryKind::Missing && kind != EntryKind::Unreadable;
}

bool IsDirectory(const std::string &name) { return Examine(name).kind == EntryKind::Folder; }

void MakeDirectories(const std::string &name, std::vector<std::string> *made) {
    std::string path = name;
    // "a/b/" is the folder "a/b"; "/", "C:\" and "C:" stay as they are.
    while (path.size() > 1 && IsSeparator(path.back()) && path[path.size() - 2] != ':') path.pop_back();
    if (path.empty() || IsDirectory(path)) return;
    const std::string parent = FolderOf(path);
    if (!parent.empty() && parent != path) MakeDirectories(parent, made);
    if (MakeOneFolder(path)) {
        if (made != nullptr) made->push_back(path);
        return;
    }
    const std::string reason = SystemReason("cannot make the folder");
    // Another job or program may make the same folder at the same time.
    if (!IsDirectory(path)) throw FileError(name, reason);
}

void RemoveEmptyFolders(const std::vector<std::string> &made) {
    // A folder that holds anything stays: removing an empty one fails.
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) RemoveOneFolder(*folder);
}

std::string FolderOf(const std::string &path) {
    return path.substr(0, path.size() - LeafName(path).size());
}

std::string LeafName(const std::string &path) {
#ifdef _WIN32
    const auto slash = path.find_last_of("/\\:");
#else
    const auto slash = path.find_last_of('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithExtension(const std::string &leaf, std::string_view extension) {
    const auto dot = leaf.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? leaf : leaf.substr(0, dot);
    return stem + std::string(extension);
}

std::string JoinPath(const std::string &dir, const std::string &leaf) {
    if (dir.empty()) return leaf;
    const char last = dir.back();
#ifdef _WIN32
    if (last == '/' || last == '\\' || last == ':') return dir + leaf;
#else
    if (last == '/') return dir + leaf;
#endif
    return dir + "/" + leaf;
}

}  // namespace veska::tool
