// The file calls (files.h) on Windows: the wide kernel32 calls on extended
// paths (widepath.h). Every call that can fail first consults the fault
// switch, and every call that changes what is on disk reports itself to it
// (faults.h), which only test builds contain.
#ifdef _WIN32

#include <windows.h>

#include <cerrno>

#include "faults/faults.h"
#include "files/files.h"
#include "files/widepath.h"

namespace veska::platform {

using faults::Change;
using faults::Changing;
using faults::Fault;
using faults::Fire;

namespace {

HANDLE HandleOf(File file) { return reinterpret_cast<HANDLE>(file); }

std::int64_t FileTimeValue(const FILETIME &t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// The byte range a change of a file locks where no lock file can be made
// beside it: one byte far past any data a file holds, so that the lock
// stands in no reader's or writer's way (Windows locks ranges for every
// opener), and every host of the library locks the same one.
constexpr DWORD kLockedByteHigh = 0x40000000u;

// "An operation is not supported on a directory" (newer headers name it).
constexpr DWORD kErrorDirectoryNotSupported = 336;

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

namespace {

// errno's values and the system's codes for them, each way: a code to its
// errno (the first row of the code), an errno of the library's own refusal
// to its code (the first row of the errno).
struct ErrorPair {
    DWORD system;
    int error;
};
constexpr ErrorPair kErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},       {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},         {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_INVALID_PARAMETER, EINVAL},    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_WRITE_PROTECT, EROFS},         {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_BUSY, EBUSY},                  {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},        {ERROR_NOT_LOCKED, ENOLCK},
    {ERROR_FILE_EXISTS, EEXIST},          {ERROR_ALREADY_EXISTS, EEXIST},
    {kErrorDirectoryNotSupported, EISDIR}, {ERROR_NOT_SUPPORTED, ENOTSUP},
    {ERROR_FILE_TOO_LARGE, EFBIG},        {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},     {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},    {ERROR_OUTOFMEMORY, ENOMEM},
};

}  // namespace

int ErrnoOf(int error) {
    for (const ErrorPair &pair : kErrors)
        if (pair.system == static_cast<DWORD>(error)) return pair.error;
    return EIO;
}

Refusal OwnRefusal(int error) {
    for (const ErrorPair &pair : kErrors)
        if (pair.error == error) return {error, static_cast<int>(pair.system)};
    return {error, static_cast<int>(ERROR_GEN_FAILURE)};
}

void Report(const Refusal &refusal) {
    errno = refusal.error;
    SetLastError(static_cast<DWORD>(refusal.system));
}

Refusal NameRefusal(const Path &path) {
    // A colon in the file's own name names a stream of it (the folders are
    // reached as they are: under Wine a Unix folder may hold one).
    const Path leaf = LeafOf(path);
    const bool drive = leaf.size() == 2 && leaf[1] == L':';  // "C:" alone
    if (!drive && leaf.find(L':') != Path::npos) return OwnRefusal(EINVAL);
    // A device's name, with any extension and trailing spaces, names the
    // device wherever it stands in a plain path.
    Path base = FoldedCase(leaf);
    base = base.substr(0, base.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    static constexpr const wchar_t *kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t *device : kDevices)
        if (base == device) return OwnRefusal(ENOTSUP);
    if (base.size() == 4 && (base.rfind(L"COM", 0) == 0 || base.rfind(L"LPT", 0) == 0) && base[3] >= L'1' &&
        base[3] <= L'9')
        return OwnRefusal(ENOTSUP);
    return {};
}

Path LockFileLeaf(const Path &target) {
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
}

bool ChangeLock::TakeForName(const Path &target) {
    Release();
    const Path name = FolderOf(target) + LockFileLeaf(target);
    // Refusals of a lock file that is not there, in a row: a folder that
    // takes no new file gives one each time, a lock file that its holder
    // has just closed (and that refuses openers until it is gone) only for
    // a moment. Taking such a moment for a closed folder costs nothing but
    // that change's waiting on the file's own lock alone, which every change
    // takes as well.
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
        if ((error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) && ++refusals < 10) {
            Sleep(1);
            continue;
        }
        // A folder that takes no new file takes no replacement either: the
        // changes of the file take turns by the lock of the file itself.
        if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) return true;
        SetLastError(error);
        return false;
    }
}

bool ChangeLock::TakeForFile(File file) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockedByteHigh;
    // Waits as long as another change holds it; the close of the file (a
    // killed process's too) lets it go.
    return LockFileEx(HandleOf(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

void ChangeLock::Release() {
    if (lock_ == kBadFile) return;
    CloseHandle(reinterpret_cast<HANDLE>(lock_));
    lock_ = kBadFile;
}

// What guards the name is the lock file, or the folder's taking no new file:
// nobody puts another file under the name meanwhile.
bool NameHoldsFile(const Path &, const FileStatus &) { return true; }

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
    status.changed = status.modified;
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
    status.changed = status.modified;
    return true;
}

File OpenExisting(const Path &path, bool write, FileStatus &status) {
    if (Fire(Fault::Open)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return kBadFile;
    }
    if (!StatusOf(path, status)) return kBadFile;
    if (status.kind != FileKind::Regular) {
        SetLastError(kErrorDirectoryNotSupported);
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
        SetLastError(ERROR_NOT_SUPPORTED);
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
    faults::CountRead(count);
    if (Fire(Fault::Read)) {
        SetLastError(ERROR_READ_FAULT);
        return false;
    }
    if (Seek(file, from, 0) != from) return false;
    auto *p = static_cast<char *>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const DWORD piece = static_cast<DWORD>(count - done > (1 << 30) ? (1 << 30) : count - done);
        DWORD n = 0;
        if (!ReadFile(HandleOf(file), p + done, piece, &n, nullptr)) return false;
        if (n == 0) {
            SetLastError(ERROR_HANDLE_EOF);  // the file is shorter
            return false;
        }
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
    if (count > 0 && Fire(Fault::ShortWrite)) {
        // What a full device leaves: part of the bytes written, and why not all.
        const std::int64_t written = WriteAll(file, buffer, count / 2);
        SetLastError(ERROR_DISK_FULL);
        return written;
    }
    return WriteAll(file, buffer, count);
}

bool SetLength(File file, std::int64_t length) {
    Changing(Change::SetLength);
    if (length < 0 || Fire(Fault::SetLength)) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return Seek(file, length, 0) == length && SetEndOfFile(HandleOf(file)) != 0;
}

std::int64_t NextData(File, std::int64_t from, std::int64_t) { return from; }

std::int64_t NextHole(File, std::int64_t, std::int64_t size) { return size; }

bool Skip(File file, std::int64_t count) {
    // A file's position past its end reads as zeros, but Append writes at
    // the end: the zeros are written.
    static const char zeros[4096] = {};
    for (std::int64_t left = count; left > 0;) {
        const std::int64_t n = left < 4096 ? left : 4096;
        if (WriteAll(file, zeros, n) != n) return false;
        left -= n;
    }
    return true;
}

bool Flush(File file) {
    Changing(Change::Flush);
    if (Fire(Fault::Flush)) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return FlushFileBuffers(HandleOf(file)) != 0;
}

bool Close(File file) {
    const bool ok = CloseHandle(HandleOf(file)) != 0;
    if (Fire(Fault::Close)) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return ok;
}

}  // namespace veska::platform

#endif  // _WIN32
