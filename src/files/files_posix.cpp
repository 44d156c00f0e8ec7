// The file calls (files.h) on the project's own POSIX calls (posix_calls.h),
// for every system but Windows. Every call that can fail first consults the
// fault switch, and every call that changes what is on disk reports itself
// to it (faults.h), which only test builds contain.
#ifndef _WIN32

#include <cerrno>

#include "faults/faults.h"
#include "files/files.h"
#include "files/posix_calls.h"

namespace veska::platform {

using faults::Change;
using faults::Changing;
using faults::Fault;
using faults::Fire;

Path PathFromHost(const char *path) { return path == nullptr ? Path{} : Path(path); }

Path FinalPath(const Path &path) { return posix::finalPath(path); }

int LastError() { return errno; }

int ErrnoOf(int error) { return error; }

Refusal OwnRefusal(int error) { return {error, error}; }

void Report(const Refusal &refusal) { errno = refusal.error; }

Refusal NameRefusal(const Path &) { return {}; }

Path LockFileLeaf(const Path &) { return {}; }

// The name is guarded by the lock of the file it holds.
bool ChangeLock::TakeForName(const Path &) { return true; }

bool ChangeLock::TakeForFile(File file) { return posix::lock(static_cast<int>(file)); }

void ChangeLock::Release() {}

bool NameHoldsFile(const Path &target, const FileStatus &status) {
    FileStatus now;
    return StatusOf(target, now) && SameFile(now, status);
}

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
    faults::CountRead(count);
    if (Fire(Fault::Read)) {
        errno = EIO;
        return false;
    }
    return posix::readAt(static_cast<int>(file), from, buffer, count);
}

std::int64_t Append(File file, const void *buffer, std::int64_t count) {
    Changing(Change::Write);
    if (faults::Tearing()) {
        posix::append(static_cast<int>(file), buffer, faults::TornLength(count));
        faults::EndNow();
    }
    if (count > 0 && Fire(Fault::ShortWrite)) {
        // What a full device leaves: part of the bytes written, and why not all.
        const std::int64_t written = posix::append(static_cast<int>(file), buffer, count / 2);
        errno = ENOSPC;
        return written;
    }
    return posix::append(static_cast<int>(file), buffer, count);
}

bool SetLength(File file, std::int64_t length) {
    Changing(Change::SetLength);
    if (Fire(Fault::SetLength)) {
        errno = EIO;
        return false;
    }
    return posix::setLength(static_cast<int>(file), length);
}

std::int64_t NextData(File file, std::int64_t from, std::int64_t size) {
    return posix::seekData(static_cast<int>(file), from, false, size);
}

std::int64_t NextHole(File file, std::int64_t from, std::int64_t size) {
    return posix::seekData(static_cast<int>(file), from, true, size);
}

bool Skip(File file, std::int64_t count) { return posix::seek(static_cast<int>(file), count, 1) >= 0; }

bool Flush(File file) {
    Changing(Change::Flush);
    if (Fire(Fault::Flush)) {
        errno = EIO;
        return false;
    }
    return posix::flush(static_cast<int>(file));
}

bool Close(File file) {
    const bool ok = posix::close(static_cast<int>(file));
    if (Fire(Fault::Close)) {
        errno = EIO;
        return false;
    }
    return ok;
}

}  // namespace veska::platform

#endif  // !_WIN32
