// The system steps of a replacement (replace_steps.h) on POSIX, through the
// project's own calls (posix_calls.h).
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "durability/replace_steps.h"
#include "faults/faults.h"
#include "files/posix_calls.h"

namespace veska::platform::steps {

File CreateNew(const Path &name, const FileStatus *like, bool &taken) {
    taken = false;
    // Never more open than the old file was, even for a moment: its owner's
    // alone until it has the old file's ACL and mode (the group bits of an
    // ACL'd file's mode are the ACL's mask, which on a file without that ACL
    // would open it to the owning group).
    const int fd = posix::createExclusive(name.c_str(), like != nullptr ? 0600 : 0666, taken);
    if (fd < 0) return kBadFile;
    // Locked before it is written, and still the file under the name once
    // locked (a cleaner may have taken it for a stale one in between).
    int held;
    if (faults::Fire(faults::Fault::NewFileLock)) {
        errno = ENOLCK;
        held = -1;
    } else {
        held = posix::lockNew(fd);
    }
    if (held == 0 && faults::Fire(faults::Fault::NewFileLook)) {
        errno = EIO;
        held = -1;
    } else if (held == 0) {
        held = posix::stillNamed(fd, name.c_str());
    }
    if (held == 0) return fd;
    if (held > 0) {
        posix::close(fd);
        taken = true;
        return kBadFile;
    }
    // The lock or the look failed for a reason of the system's (ENOLCK: a
    // file system without locks): no other name will do better, and what
    // was made goes.
    const int error = errno;
    posix::discardNew(fd, name.c_str());
    errno = error;
    return kBadFile;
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
    return posix::setOwnerAndMode(static_cast<int>(file), like);
}

bool CopyAttributes(const ChangeTarget *old, File to, const Path &, const FileStatus *mode) {
    if (old == nullptr) return mode == nullptr || ::fchmod(static_cast<int>(to), mode->mode & 07777) == 0;
    return posix::copyAttributes(static_cast<int>(old->file()), static_cast<int>(to),
                                 (mode != nullptr ? mode->mode : old->status().mode) & 07777);
}

bool SetTimes(File file, const FileStatus &from) {
    return posix::setTimes(static_cast<int>(file), from.accessed, from.modified);
}

// POSIX renames over an open file.
void BeforeRename(ChangeTarget *) {}

bool MoveIntoPlace(const Path &from, const Path &to, bool replace, bool links, bool &exists) {
    exists = false;
    if (replace) return posix::replaceFile(from.c_str(), to.c_str());
    return posix::moveNoReplace(from.c_str(), to.c_str(), exists, links);
}

bool RemoveFile(const Path &path) { return posix::removeFile(path.c_str()); }

void ForEachEntry(const Path &folder, const std::function<void(const Path &leaf)> &each) {
    posix::forEachEntry(folder.empty() ? "." : folder.c_str(), [&](const char *name) { each(Path(name)); });
}

void RemoveUnheld(const Path &path) { posix::removeUnheld(path.c_str()); }

bool FlushFolder(const Path &folder) { return posix::flushFolder(folder.empty() ? "." : folder.c_str()); }

}  // namespace veska::platform::steps

#endif  // !_WIN32
