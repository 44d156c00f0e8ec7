// The file calls (files.h): the wide kernel32 calls on Windows, the project's
// own POSIX ones elsewhere (files_posix.cpp). Every call that can fail first
// consults the fault switch, and every call that changes what is on disk
// reports itself to it (faults.h), which only test builds contain.
#include "files/files.h"

#include "faults/faults.h"

#ifdef _WIN32
#include <windows.h>

#include "files/widepath.h"
#else
#include <cerrno>

#include "files/posix_calls.h"
#endif

namespace veska::platform {

using faults::Change;
using faults::Changing;
using faults::Fault;
using faults::Fire;

#ifdef _WIN32
namespace {
constexpr const wchar_t *kSeparators = L"\\/";
}  // namespace
#else
namespace {
constexpr const char *kSeparators = "/";
}  // namespace
#endif

Path FolderOf(const Path &path) {
    const std::size_t cut = path.find_last_of(kSeparators);
    return cut == Path::npos ? Path{} : path.substr(0, cut + 1);
}

Path LeafOf(const Path &path) { return path.substr(FolderOf(path).size()); }

Path LockFileLeaf(const Path &target) {
#ifdef _WIN32
    // Named after the file's own name, its letters folded as the file
    // system folds them: the lock file lies in the file's folder, so every
    // spelling of that folder (another drive letter, a UNC path, another
    // machine's mapping of the share) and of the name meets the same lock.
    std::uint32_t hash = 2166136261u;
    for (wchar_t c : FoldedCase(LeafOf(target))) hash = (hash ^ static_cast<std::uint16_t>(c)) * 16777619u;
    wchar_t digits[9];
    for (int i = 7; i >= 0; --i, hash >>= 4) digits[i] = L"0123456789abcdef"[hash & 15];
    digits[8] = 0;
    return Path(L"~vsk") + digits + L".lck";
#else
    (void)target;
    return {};
#endif
}

bool ChangeLock::Take(const Path &target, File file) {
    Release();
    if (Fire(Fault::FileLock)) return false;
#ifdef _WIN32
    (void)file;
    const Path name = FolderOf(target) + LockFileLeaf(target);
    // Refusals of a lock file that is not there, in a row: a folder that
    // takes no new file gives one each time, a lock file that its holder
    // has just closed (and that refuses openers until it is gone) only for
    // a moment.
    int refusals = 0;
    for (;;) {
        const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            lock_ = reinterpret_cast<File>(h);
            return true;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
            (error == ERROR_ACCESS_DENIED && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES)) {
            refusals = 0;  // held by another change: its turn first
            Sleep(1);
            continue;
        }
        if ((error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) && ++refusals < 100) {
            Sleep(1);
            continue;
        }
        // A folder that takes no new file takes no replacement either: the
        // only change it allows, an append, needs no lock.
        if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) return true;
        SetLastError(error);
        return false;
    }
#else
    (void)target;
    return posix::lock(static_cast<int>(file));
#endif
}

void ChangeLock::Release() {
    if (lock_ == kBadFile) return;
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(lock_));
#endif
    lock_ = kBadFile;
}

ChangeTarget::Result ChangeTarget::Open(const Path &target, bool writable) {
    Release();
    path_ = target;
    // However often other processes put a new file under the name while this
    // one waits for the lock, each of them is done once this one holds it:
    // they took it in turn.
    for (;;) {
        if (!StatusOf(target, status_)) return Result::Missing;
        if (status_.kind != FileKind::Regular) return Result::NotRegular;
        if (writable && !IsWritable(status_)) return Result::ReadOnly;
#ifdef _WIN32
        // The lock first: every replacement of the name takes it, so what
        // the name holds once it is taken stays.
        if (!lock_.Take(target, kBadFile)) return Result::LockFailed;
#endif
        file_ = OpenExisting(target, writable, status_);
        if (file_ == kBadFile) {
            if (status_.kind == FileKind::Missing) return Result::Missing;
            return status_.kind == FileKind::Regular ? Result::Refused : Result::NotRegular;
        }
        if (writable && !IsWritable(status_)) {
            Release();
            return Result::ReadOnly;
        }
#ifdef _WIN32
        return Result::Opened;
#else
        if (!lock_.Take(target, file_)) {
            const int error = LastError();
            Release();
            errno = error;
            return Result::LockFailed;
        }
        // What the name holds now: the file this one locked, or a new one
        // that another process's replacement put there meanwhile.
        FileStatus now;
        if (StatusOf(target, now) && SameFile(now, status_)) {
            StatusOfFile(file_, status_);  // its size after the wait
            return Result::Opened;
        }
        Release();
#endif
    }
}

bool ChangeTarget::CloseFile() {
    if (file_ == kBadFile) return true;
    const bool ok = Close(file_);
    file_ = kBadFile;
    return ok;
}

void ChangeTarget::Release() {
    CloseFile();
    lock_.Release();
}

#ifdef _WIN32

namespace {

HANDLE HandleOf(File file) { return reinterpret_cast<HANDLE>(file); }

std::int64_t FileTimeValue(const FILETIME &t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

Path PathFromHost(const char *path) {
    if (path == nullptr) return {};
    return ExtendedPath(WideFromAnsi(path));
}

Path PathFromWide(const wchar_t *path) {
    if (path == nullptr) return {};
    return ExtendedPath(path);
}

Path FinalPath(const Path &path) {
    // Windows from Vista on has file links, and a link opens as the file it
    // leads to: the name an open handle has is that file's. XP has no
    // GetFinalPathNameByHandleW and no file links (its folder junctions
    // resolve by themselves); nor does anything that cannot be opened,
    // which is changed (or made) under the name as given.
    using FinalName = DWORD(WINAPI *)(HANDLE, LPWSTR, DWORD, DWORD);
    static const auto finalName = reinterpret_cast<FinalName>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFinalPathNameByHandleW")));
    if (finalName == nullptr || path.empty()) return path;
    const HANDLE handle =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return path;
    Path name(MAX_PATH, L'\0');
    DWORD length = finalName(handle, name.data(), static_cast<DWORD>(name.size()), 0 /* VOLUME_NAME_DOS */);
    if (length >= name.size()) {
        name.resize(length + 1);
        length = finalName(handle, name.data(), static_cast<DWORD>(name.size()), 0);
    }
    CloseHandle(handle);
    if (length == 0 || length >= name.size()) return path;
    name.resize(length);
    // A plain file's own name comes back as it is, in the extended form the
    // library uses everywhere; only a link changes what is named.
    return ExtendedPath(name);
}

int LastError() { return static_cast<int>(GetLastError()); }

int ErrnoOf(int error) {
    switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
    }
}

bool IsWritable(const FileStatus &status) { return (status.attributes & FILE_ATTRIBUTE_READONLY) == 0; }

bool StatusOf(const Path &path, FileStatus &status) {
    status = FileStatus{};
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    status.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Folder : FileKind::Regular;
    status.attributes = data.dwFileAttributes;
    status.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    status.accessed = FileTimeValue(data.ftLastAccessTime);
    status.modified = FileTimeValue(data.ftLastWriteTime);
    return true;
}

bool StatusOfFile(File file, FileStatus &status) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(HandleOf(file), &info)) return false;
    status.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Folder : FileKind::Regular;
    status.attributes = info.dwFileAttributes;
    status.links = info.nNumberOfLinks;
    status.device = info.dwVolumeSerialNumber;
    status.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    status.accessed = FileTimeValue(info.ftLastAccessTime);
    status.modified = FileTimeValue(info.ftLastWriteTime);
    return true;
}

File OpenExisting(const Path &path, bool write, FileStatus &status) {
    if (Fire(Fault::Open)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return kBadFile;
    }
    if (!StatusOf(path, status)) return kBadFile;
    if (status.kind != FileKind::Regular) {
        SetLastError(ERROR_ACCESS_DENIED);
        return kBadFile;
    }
    // Shared for reading and writing, as the compatibility calls open it;
    // not for deleting, so that nobody moves it away during the change.
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) return kBadFile;
    // A device or a pipe under a file's name (NUL, COM1, \\.\pipe\...).
    if (GetFileType(h) != FILE_TYPE_DISK || !StatusOfFile(reinterpret_cast<File>(h), status) ||
        status.kind != FileKind::Regular) {
        status.kind = FileKind::Device;
        CloseHandle(h);
        SetLastError(ERROR_ACCESS_DENIED);
        return kBadFile;
    }
    return reinterpret_cast<File>(h);
}

std::int64_t Seek(File file, std::int64_t offset, int origin) {
    LARGE_INTEGER to, at;
    to.QuadPart = offset;
    const DWORD method = origin == 1 ? FILE_CURRENT : origin == 2 ? FILE_END : FILE_BEGIN;
    if (!SetFilePointerEx(HandleOf(file), to, &at, method)) return -1;
    return at.QuadPart;
}

bool ReadAt(File file, std::int64_t from, void *buffer, std::int64_t count) {
    if (Fire(Fault::Read)) return false;
    if (Seek(file, from, 0) != from) return false;
    auto *p = static_cast<char *>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const DWORD piece = static_cast<DWORD>(count - done > (1 << 30) ? (1 << 30) : count - done);
        DWORD n = 0;
        if (!ReadFile(HandleOf(file), p + done, piece, &n, nullptr) || n == 0) return false;
        done += n;
    }
    return true;
}

namespace {

std::int64_t WriteAll(File file, const void *buffer, std::int64_t count) {
    const auto *p = static_cast<const char *>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const DWORD piece = static_cast<DWORD>(count - done > (1 << 30) ? (1 << 30) : count - done);
        DWORD n = 0;
        if (!WriteFile(HandleOf(file), p + done, piece, &n, nullptr) || n == 0) return done > 0 ? done : -1;
        done += n;
    }
    return done;
}

}  // namespace

std::int64_t Append(File file, const void *buffer, std::int64_t count) {
    Changing(Change::Write);
    if (Seek(file, 0, 2) < 0) return -1;
    if (faults::Tearing()) {
        WriteAll(file, buffer, faults::TornLength(count));
        faults::EndNow();
    }
    if (count > 0 && Fire(Fault::ShortWrite)) count /= 2;
    return WriteAll(file, buffer, count);
}

bool SetLength(File file, std::int64_t length) {
    Changing(Change::SetLength);
    if (length < 0 || Fire(Fault::SetLength)) return false;
    return Seek(file, length, 0) == length && SetEndOfFile(HandleOf(file)) != 0;
}

bool Flush(File file) {
    Changing(Change::Flush);
    if (Fire(Fault::Flush)) return false;
    return FlushFileBuffers(HandleOf(file)) != 0;
}

bool Close(File file) {
    const bool ok = CloseHandle(HandleOf(file)) != 0;
    return !Fire(Fault::Close) && ok;
}

#else  // the project's own calls

Path PathFromHost(const char *path) { return path == nullptr ? Path{} : Path(path); }

Path FinalPath(const Path &path) { return posix::finalPath(path); }

int LastError() { return errno; }

int ErrnoOf(int error) { return error; }

bool IsWritable(const FileStatus &status) { return (status.mode & 0222) != 0; }

bool StatusOf(const Path &path, FileStatus &status) { return posix::status(path.c_str(), status); }

bool StatusOfFile(File file, FileStatus &status) { return posix::fileStatus(static_cast<int>(file), status); }

File OpenExisting(const Path &path, bool write, FileStatus &status) {
    if (Fire(Fault::Open)) {
        posix::status(path.c_str(), status);
        errno = EACCES;
        return kBadFile;
    }
    const int fd = posix::openExisting(path.c_str(), write, status);
    return fd < 0 ? kBadFile : fd;
}

std::int64_t Seek(File file, std::int64_t offset, int origin) {
    return posix::seek(static_cast<int>(file), offset, origin);
}

bool ReadAt(File file, std::int64_t from, void *buffer, std::int64_t count) {
    if (Fire(Fault::Read)) return false;
    return posix::readAt(static_cast<int>(file), from, buffer, count);
}

std::int64_t Append(File file, const void *buffer, std::int64_t count) {
    Changing(Change::Write);
    if (faults::Tearing()) {
        posix::append(static_cast<int>(file), buffer, faults::TornLength(count));
        faults::EndNow();
    }
    if (count > 0 && Fire(Fault::ShortWrite)) count /= 2;
    return posix::append(static_cast<int>(file), buffer, count);
}

bool SetLength(File file, std::int64_t length) {
    Changing(Change::SetLength);
    if (Fire(Fault::SetLength)) return false;
    return posix::setLength(static_cast<int>(file), length);
}

bool Flush(File file) {
    Changing(Change::Flush);
    if (Fire(Fault::Flush)) return false;
    return posix::flush(static_cast<int>(file));
}

bool Close(File file) {
    const bool ok = posix::close(static_cast<int>(file));
    return !Fire(Fault::Close) && ok;
}

#endif

}  // namespace veska::platform
