// The project's own file calls for hosts other than Windows (files_posix.cpp
// and the durability steps build on them),
// on POSIX descriptors. Each returns -1 or false on failure with errno set,
// retries what a signal interrupts, and never waits on a FIFO or a device.
#pragma once

#ifndef _WIN32
#include <cstdint>
#include <functional>
#include <string>

#include "files/files.h"

namespace veska::platform::posix {

bool status(const char *path, FileStatus &out);   // stat: links followed
bool fileStatus(int fd, FileStatus &out);         // fstat
// See platform::FinalPath.
std::string finalPath(const std::string &path);

// An existing regular file, opened without blocking (O_NONBLOCK, no
// controlling terminal, the last component no link): read-only, or for
// reading and appending. -1 with errno EISDIR for a folder, ENOTSUP for
// anything else that is no regular file (and `out` telling the kind).
int openExisting(const char *path, bool write, FileStatus &out);
bool readAt(int fd, std::int64_t from, void *buffer, std::int64_t count);
std::int64_t append(int fd, const void *buffer, std::int64_t count);
std::int64_t seek(int fd, std::int64_t offset, int origin);
// SEEK_DATA (or with `hole` SEEK_HOLE) from `from`, within `size`: see
// platform::NextData and NextHole.
std::int64_t seekData(int fd, std::int64_t from, bool hole, std::int64_t size);
bool setLength(int fd, std::int64_t length);
// fsync.
bool flush(int fd);
bool close(int fd);

// Waits for the exclusive advisory lock (flock) of the open file.
bool lock(int fd);
// Takes it only when nobody holds it.
bool tryLock(int fd);

// O_CREAT | O_EXCL with `mode`; *taken when the name exists as anything.
int createExclusive(const char *path, std::uint32_t mode, bool &taken);
// Locks the file just made before it is written: 0 when it is held; 1 when
// a cleaner holds it (it is no longer this maker's); -1 with errno when the
// lock fails for a reason of the system's (ENOLCK).
int lockNew(int fd);
// Then whether it is still the file under `path`: 0 when it is; 1 when a
// cleaner took it away; -1 with errno when the look fails.
int stillNamed(int fd, const char *path);
// Removes the file just made under `path`, when it is still the file there,
// and closes it; errno stays as it was.
void discardNew(int fd, const char *path);
// fchown to the owner and group where permitted (else the group alone, else
// neither), then fchmod to the owner's bits: a change of owner clears
// set-id bits. False with EPERM where what could not be kept would take
// access from someone who had it (replace_steps.h, SetOwnerAndMode).
bool setOwnerAndMode(int fd, const FileStatus &like);
// Copies every extended attribute of `from` that this process may set onto
// `to` (user.*, the ACL's system.posix_acl_access, security.* and trusted.*
// where permitted), removes an access ACL `to` has and `from` has not (one
// inherited from the folder), then gives `to` the mode `mode`: an ACL's mask
// and the group bits of the mode are one thing, so the mode comes last and
// is the old file's exactly. False when an attribute this process may set
// cannot be carried over.
bool copyAttributes(int from, int to, std::uint32_t mode);
// The access and modification times, in nanoseconds since 1970.
bool setTimes(int fd, std::int64_t accessed, std::int64_t modified);

// rename(): `to` is replaced in one step.
bool replaceFile(const char *from, const char *to);
// Puts `from` under the name `to` only when nothing is there: one step
// (renameat2 RENAME_NOREPLACE) where the file system has it, else link() and
// unlink(), else (no hard links, or not `links`) a look and a rename.
// *exists when the name was taken.
bool moveNoReplace(const char *from, const char *to, bool &exists, bool links = true);
bool removeFile(const char *path);
// Opens the folder and fsyncs it. A file system that cannot flush folders
// (EINVAL, ENOTSUP) counts as flushed.
bool flushFolder(const char *folder);
// Calls `each` with the name of every entry of the folder but . and ..;
// false when the folder cannot be read.
bool forEachEntry(const char *folder, const std::function<void(const char *name)> &each);
// Removes the file under the name when nobody holds its lock and it is a
// regular file; false when it was left.
bool removeUnheld(const char *path);

}  // namespace veska::platform::posix
#endif
