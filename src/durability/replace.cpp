#include "durability/replace.h"

#include "faults/faults.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/posix_calls.h"
#endif

namespace veska::platform {

using faults::Change;
using faults::Changing;
using faults::Fault;
using faults::Fire;

namespace {

#ifdef _WIN32
#define VESKA_TEXT(s) L##s
#else
#define VESKA_TEXT(s) s
#endif

bool IsHexDigit(PathChar c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// prefix, then minDigits to maxDigits lower-case hex digits, then suffix.
bool Matches(const Path &leaf, const Path &prefix, std::size_t minDigits, std::size_t maxDigits,
             const Path &suffix) {
    if (leaf.size() < prefix.size() + minDigits + suffix.size() ||
        leaf.size() > prefix.size() + maxDigits + suffix.size())
        return false;
    if (leaf.compare(0, prefix.size(), prefix) != 0 ||
        leaf.compare(leaf.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < leaf.size() - suffix.size(); ++i)
        if (!IsHexDigit(leaf[i])) return false;
    return true;
}

// ---- The calls that differ ----------------------------------------------------

#ifdef _WIN32

HANDLE HandleOf(File file) { return reinterpret_cast<HANDLE>(file); }

// A new file held open without write sharing while it is written; shared
// for deleting, so that it can be renamed while it is held (a cleaner's
// open, which shares nothing, fails on it all the same).
File CreateNew(const Path &name, const FileStatus *like, bool &taken) {
    taken = false;
    Changing(Change::Create);
    if (Fire(Fault::Create)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return kBadFile;
    }
    // The old file's visible attributes from the start; read-only is not
    // among them (a read-only file is never replaced).
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD attributes = like != nullptr ? like->attributes & kKept : 0;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, attributes, nullptr);
    if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<File>(h);
    const DWORD error = GetLastError();
    // A folder under the name is refused as access denied, not as a clash.
    taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
            GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
    SetLastError(error);
    return kBadFile;
}

File ReopenNew(const Path &name) {
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kBadFile;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return kBadFile;
    }
    return reinterpret_cast<File>(h);
}

bool Duplicate(File file, File &copy) {
    HANDLE h = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), HandleOf(file), GetCurrentProcess(), &h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return false;
    copy = reinterpret_cast<File>(h);
    return true;
}

// The attributes were given at creation.
bool SetOwnerAndMode(File, const FileStatus &) {
    Changing(Change::OwnerAndMode);
    return true;
}

// The old file's security descriptor (its DACL, and its owner and group
// where this process may give them) and creation time.
bool CopyAttributes(const ChangeTarget *old, File to, const Path &toName, const FileStatus *) {
    Changing(Change::Attributes);
    if (Fire(Fault::Attributes)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (old == nullptr) return true;
    const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION;
    DWORD need = 0;
    GetFileSecurityW(old->path().c_str(), all, nullptr, 0, &need);
    if (need == 0) {
        // A file system that keeps no security (FAT) has none to carry.
        const DWORD error = GetLastError();
        if (error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) return false;
    } else {
        std::vector<std::uint8_t> descriptor(need);
        if (!GetFileSecurityW(old->path().c_str(), all, descriptor.data(), need, &need)) return false;
        if (!SetFileSecurityW(toName.c_str(), all, descriptor.data()) &&
            !SetFileSecurityW(toName.c_str(), DACL_SECURITY_INFORMATION, descriptor.data()))
            return false;
    }
    FILETIME created;
    if (GetFileTime(HandleOf(old->file()), &created, nullptr, nullptr))
        SetFileTime(HandleOf(to), &created, nullptr, nullptr);
    return true;
}

bool SetTimes(File file, const FileStatus &from) {
    Changing(Change::Times);
    FILETIME accessed, modified;
    accessed.dwLowDateTime = static_cast<DWORD>(from.accessed);
    accessed.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(from.accessed) >> 32);
    modified.dwLowDateTime = static_cast<DWORD>(from.modified);
    modified.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(from.modified) >> 32);
    return SetFileTime(HandleOf(file), nullptr, &accessed, &modified) != 0;
}

bool MoveIntoPlace(const Path &from, const Path &to, bool replace, bool &exists) {
    exists = false;
    Changing(Change::Replace);
    if (Fire(Fault::Replace)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // One rename: the name holds the old file until it holds the new one.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
    const DWORD error = GetLastError();
    exists = !replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS);
    return false;
}

bool RemoveFile(const Path &path) {
    Changing(Change::Remove);
    return DeleteFileW(path.c_str()) != 0;
}

void RemoveStale(const Path &folder, const Path &keep, const Path &lock) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((folder + L"*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        const Path leaf = entry.cFileName;
        if (!IsTemporaryLeaf(leaf) || leaf == keep || leaf == lock) continue;
        Changing(Change::Remove);
        if (Fire(Fault::RemoveStale)) continue;
        // Opened sharing nothing, which fails while anyone holds it, and
        // removed as it is closed.
        const HANDLE h = CreateFileW((folder + leaf).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

#else

File CreateNew(const Path &name, const FileStatus *like, bool &taken) {
    taken = false;
    Changing(Change::Create);
    if (Fire(Fault::Create)) {
        errno = EACCES;
        return kBadFile;
    }
    // Never more open than the old file was, even for a moment: its owner's
    // alone until it has the old file's ACL and mode (the group bits of an
    // ACL'd file's mode are the ACL's mask, which on a file without that ACL
    // would open it to the owning group).
    const int fd = posix::createExclusive(name.c_str(), like != nullptr ? 0600 : 0666, taken);
    return fd < 0 ? kBadFile : fd;
}

File ReopenNew(const Path &name) {
    FileStatus status;
    const int fd = posix::openExisting(name.c_str(), true, status);
    if (fd < 0) return kBadFile;
    if (!posix::tryLock(fd)) {
        posix::close(fd);
        return kBadFile;
    }
    FileStatus now;
    if (!posix::status(name.c_str(), now) || !SameFile(now, status)) {
        posix::close(fd);
        return kBadFile;
    }
    return fd;
}

bool Duplicate(File file, File &copy) {
    const int fd = ::fcntl(static_cast<int>(file), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    copy = fd;
    return true;
}

bool SetOwnerAndMode(File file, const FileStatus &like) {
    Changing(Change::OwnerAndMode);
    return posix::setOwnerAndMode(static_cast<int>(file), like);
}

bool CopyAttributes(const ChangeTarget *old, File to, const Path &, const FileStatus *mode) {
    Changing(Change::Attributes);
    if (Fire(Fault::Attributes)) {
        errno = EIO;
        return false;
    }
    if (old == nullptr) return mode == nullptr || ::fchmod(static_cast<int>(to), mode->mode & 07777) == 0;
    return posix::copyAttributes(static_cast<int>(old->file()), static_cast<int>(to),
                                 (mode != nullptr ? mode->mode : old->status().mode) & 07777);
}

bool SetTimes(File file, const FileStatus &from) {
    Changing(Change::Times);
    return posix::setTimes(static_cast<int>(file), from.accessed, from.modified);
}

bool MoveIntoPlace(const Path &from, const Path &to, bool replace, bool &exists) {
    exists = false;
    Changing(Change::Replace);
    if (Fire(Fault::Replace)) {
        errno = EIO;
        return false;
    }
    if (replace) return posix::replaceFile(from.c_str(), to.c_str());
    return posix::moveNoReplace(from.c_str(), to.c_str(), exists, !Fire(Fault::NoLinks));
}

bool RemoveFile(const Path &path) {
    Changing(Change::Remove);
    return posix::removeFile(path.c_str());
}

void RemoveStale(const Path &folder, const Path &keep, const Path &) {
    posix::forEachEntry(folder.empty() ? "." : folder.c_str(), [&](const char *name) {
        const Path leaf = name;
        if (!IsTemporaryLeaf(leaf) || leaf == keep) return;
        Changing(Change::Remove);
        if (Fire(Fault::RemoveStale)) return;
        posix::removeUnheld((folder + leaf).c_str());
    });
}

#endif

}  // namespace

// ---- Names ---------------------------------------------------------------------

Path TemporaryNameBeside(const Path &target, std::uint64_t attempt) {
    const Path folder = FolderOf(target);
    std::uint32_t hash = 2166136261u;  // FNV-1a of the file's own name
    for (std::size_t i = folder.size(); i < target.size(); ++i)
        hash = (hash ^ static_cast<std::uint32_t>(target[i])) * 16777619u;
    std::uint64_t number = (hash & 0xFFFF) + attempt;
    Path digits;
    do {
        digits.insert(digits.begin(), static_cast<PathChar>("0123456789abcdef"[number & 15]));
        number >>= 4;
    } while (number != 0 || digits.size() < 4);
    return folder + VESKA_TEXT("~vsk") + digits + VESKA_TEXT(".tmp");
}

bool IsToolTemporaryLeaf(const Path &leaf) { return Matches(leaf, VESKA_TEXT(".veska-"), 8, 8, VESKA_TEXT(".tmp")); }

bool IsTemporaryLeaf(const Path &leaf) {
    return Matches(leaf, VESKA_TEXT("~vsk"), 4, 16, VESKA_TEXT(".tmp")) ||
           Matches(leaf, VESKA_TEXT("~vsk"), 8, 8, VESKA_TEXT(".lck")) || IsToolTemporaryLeaf(leaf);
}

// ---- The replacement -------------------------------------------------------------

Replacement::~Replacement() {
    // Removed while it is still held, so that the name is surely this one's.
    if (!name_.empty() && !committed_) RemoveFile(name_);
    if (file_ != kBadFile) Close(file_);
}

Replacement::Result Replacement::Fail(Result result) {
    if (error_ == 0) error_ = LastError();
    return result;
}

Replacement::Result Replacement::Begin(const Path &path, const ReplaceRules &rules, ChangeTarget *old) {
    rules_ = rules;
    if (rules_.nameFor == nullptr) rules_.nameFor = TemporaryNameBeside;
    if (old != nullptr) {
        old_ = old;
        target_ = old->path();
    } else {
        target_ = FinalPath(path);
        if (target_.empty()) return Fail(Result::BadPath);
        FileStatus status;
        if (StatusOf(target_, status)) {
            if (status.kind != FileKind::Regular) return Fail(Result::NotRegular);
            if (!rules_.mayReplace) return Fail(Result::Exists);
            switch (own_.Open(target_, true)) {
            case ChangeTarget::Result::Opened: old_ = &own_; break;
            case ChangeTarget::Result::Missing: break;  // gone meanwhile: made anew
            case ChangeTarget::Result::NotRegular: return Fail(Result::NotRegular);
            case ChangeTarget::Result::ReadOnly: return Fail(Result::ReadOnly);
            case ChangeTarget::Result::Refused: return Fail(Result::Refused);
            case ChangeTarget::Result::LockFailed: return Fail(Result::LockFailed);
            }
        }
    }
    if (rules_.mustExist && old_ == nullptr) return Fail(Result::Missing);
    folder_ = FolderOf(target_);
    // Not the target itself, whatever its name, nor its own lock file.
    if (rules_.removeStale) RemoveStale(folder_, LeafOf(target_), LockFileLeaf(target_));
    // No fixed number of tries: every existing name is passed over, and
    // only a refusal that is no name clash (a folder that takes no new file,
    // a full disk) ends the search.
    for (std::uint64_t attempt = 0;; ++attempt) {
        Path name = rules_.nameFor(target_, attempt);
        bool taken = false;
        file_ = CreateNew(name, old_ != nullptr ? &old_->status() : nullptr, taken);
        if (file_ != kBadFile) {
            name_ = std::move(name);
            return Result::Done;
        }
        if (!taken) return Fail(Result::NoNewFile);
    }
}

bool Replacement::Write(const void *bytes, std::int64_t count) {
    return count == 0 || (file_ != kBadFile && Append(file_, bytes, count) == count);
}

void Replacement::KeepTimesOf(const FileStatus &from, bool alsoMode) {
    timesFrom_ = from;
    keepTimes_ = true;
    keepMode_ = alsoMode;
}

void Replacement::ReleaseNewFile() {
    if (file_ != kBadFile) Close(file_);
    file_ = kBadFile;
}

bool Replacement::RetakeNewFile() {
    if (file_ != kBadFile) return true;
    if (name_.empty()) return false;
    file_ = ReopenNew(name_);
    return file_ != kBadFile;
}

Replacement::Result Replacement::Commit(bool (*flushFolder)(const Path &folder)) {
    if (file_ == kBadFile || committed_) return Fail(Result::Failed);
    // Owner first (a change of owner clears set-id bits), then the
    // attributes, then the mode (an ACL's mask is the group bits).
    if (old_ != nullptr && !SetOwnerAndMode(file_, old_->status())) return Fail(Result::Failed);
    if ((old_ != nullptr || keepMode_) && !CopyAttributes(old_, file_, name_, keepMode_ ? &timesFrom_ : nullptr))
        return Fail(Result::Failed);
    if (keepTimes_ && !SetTimes(file_, timesFrom_)) return Fail(Result::Failed);
    // The data on the device before the name points at it: a power cut
    // after the rename must not find an empty or partly written file.
    if (!Flush(file_)) return Fail(Result::Failed);
    // Closed, with what the close reports, yet still held through a second
    // handle until it has the name: no cleaner takes it in between.
    File held = kBadFile;
    if (!Duplicate(file_, held)) return Fail(Result::Failed);
    const bool closed = Close(file_);
    file_ = held;
    if (!closed) return Fail(Result::Failed);
#ifdef _WIN32
    // Windows replaces no file that is open, even by this process.
    if (old_ != nullptr) old_->CloseFile();
#endif
    bool exists = false;
    if (!MoveIntoPlace(name_, target_, rules_.mayReplace, exists)) return Fail(exists ? Result::Exists : Result::Failed);
    committed_ = true;
    Close(file_);
    file_ = kBadFile;
    if (old_ == &own_) own_.Release();
    // The rename on the device. It has happened whatever this reports: the
    // old contents are gone, and a folder that cannot be flushed leaves the
    // new name on the device only when the system writes it back by itself.
    const bool flushed = flushFolder != nullptr ? flushFolder(folder_) : FlushFolder(folder_);
    return flushed ? Result::Done : Fail(Result::NotFlushed);
}

bool FlushFolder(const Path &folder) {
    Changing(Change::FlushFolder);
    if (Fire(Fault::FlushFolder)) {
#ifndef _WIN32
        errno = EIO;
#endif
        return false;
    }
#ifdef _WIN32
    // Windows has no call to flush a folder's entries; the rename was made
    // write-through.
    (void)folder;
    return true;
#else
    return posix::flushFolder(folder.empty() ? "." : folder.c_str());
#endif
}

}  // namespace veska::platform
