// The file calls on POSIX descriptors, for hosts other than Windows
// (posix_calls.h).
#ifndef _WIN32

#include "files/posix_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace veska::platform::posix {
namespace {

FileKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Folder;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::Device;
    if (S_ISSOCK(mode)) return FileKind::Socket;
    return FileKind::Other;
}

std::int64_t Nanoseconds(const struct timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct timespec Timespec(std::int64_t ns) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000);
    t.tv_nsec = static_cast<long>(ns - static_cast<std::int64_t>(t.tv_sec) * 1000000000);
    return t;
}

void Fill(const struct stat &st, FileStatus &out) {
    out.kind = KindOf(st.st_mode);
    out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    out.owner = static_cast<std::uint32_t>(st.st_uid);
    out.group = static_cast<std::uint32_t>(st.st_gid);
    out.attributes = 0;
    out.links = static_cast<std::uint32_t>(st.st_nlink);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.index = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::int64_t>(st.st_size);
    out.allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
    out.accessed = Nanoseconds(st.st_atim);
    out.modified = Nanoseconds(st.st_mtim);
    out.changed = Nanoseconds(st.st_ctim);
}

int OpenRetrying(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool SameAsName(int fd, const char *path) {
    struct stat byFd, byName;
    return ::fstat(fd, &byFd) == 0 && ::lstat(path, &byName) == 0 && byFd.st_dev == byName.st_dev &&
           byFd.st_ino == byName.st_ino;
}

}  // namespace

bool status(const char *path, FileStatus &out) {
    struct stat st;
    if (::stat(path, &st) != 0) {
        out = FileStatus{};
        return false;
    }
    Fill(st, out);
    return true;
}

bool fileStatus(int fd, FileStatus &out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    Fill(st, out);
    return true;
}

std::string finalPath(const std::string &path) {
    std::string p = path;
    // As many links as the system itself follows before it reports a loop.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
            if (n < 0) return p;  // gone meanwhile: the name as it stands
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (target.empty()) return {};
        if (target[0] == '/') {
            p = target;
        } else {
            const std::size_t slash = p.rfind('/');
            p = slash == std::string::npos ? target : p.substr(0, slash + 1) + target;
        }
    }
    return {};
}

int openExisting(const char *path, bool write, FileStatus &out) {
    // Looked at before it is opened: opening a FIFO or a device can wake its
    // other end or move a tape, so only a regular file is opened at all.
    if (!status(path, out)) return -1;
    if (out.kind != FileKind::Regular) {
        errno = out.kind == FileKind::Folder ? EISDIR : ENOTSUP;
        return -1;
    }
    // Non-blocking and never a link in its place, in case the name holds
    // something else by now.
    const int fd = OpenRetrying(path, (write ? O_RDWR | O_APPEND : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return -1;
    if (!fileStatus(fd, out) || out.kind != FileKind::Regular) {
        ::close(fd);
        errno = out.kind == FileKind::Folder ? EISDIR : ENOTSUP;
        return -1;
    }
    return fd;
}

bool readAt(int fd, std::int64_t from, void *buffer, std::int64_t count) {
    auto *p = static_cast<char *>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, p + done, static_cast<std::size_t>(count - done), static_cast<off_t>(from + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;  // the file is shorter
        done += n;
    }
    return true;
}

std::int64_t append(int fd, const void *buffer, std::int64_t count) {
    const auto *p = static_cast<const char *>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, p + done, static_cast<std::size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? done : -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

std::int64_t seek(int fd, std::int64_t offset, int origin) {
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    const off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

std::int64_t seekData(int fd, std::int64_t from, bool hole, std::int64_t size) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    const off_t r = ::lseek(fd, static_cast<off_t>(from), hole ? SEEK_HOLE : SEEK_DATA);
    if (r >= 0) return std::min<std::int64_t>(static_cast<std::int64_t>(r), size);
    if (errno == ENXIO) return size;  // no data after `from`: a hole to the end
#endif
    return hole ? size : from;  // not known: all data
}

bool setLength(int fd, std::int64_t length) {
    if (length < 0) return false;
    int r;
    do r = ::ftruncate(fd, static_cast<off_t>(length));
    while (r < 0 && errno == EINTR);
    return r == 0;
}

bool flush(int fd) {
    int r;
    do r = ::fsync(fd);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

// Linux closes the descriptor whatever close() reports; EINTR is no error.
bool close(int fd) { return ::close(fd) == 0 || errno == EINTR; }

bool lock(int fd) {
    int r;
    do r = ::flock(fd, LOCK_EX);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

bool tryLock(int fd) {
    int r;
    do r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

int createExclusive(const char *path, std::uint32_t mode, bool &taken) {
    taken = false;
    const int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) taken = errno == EEXIST;
    return fd;
}

int lockNew(int fd) {
    int r;
    do r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r < 0 && errno == EINTR);
    // Held by another: a cleaner (removeUnheld) that took it for a stale
    // one, and removes it.
    if (r != 0) return errno == EWOULDBLOCK ? 1 : -1;
    return 0;
}

int stillNamed(int fd, const char *path) {
    // Locked, it must still be the file under the name: a cleaner may have
    // removed it between the making and the lock (and another maker put a
    // new one there since).
    struct stat byFd, byName;
    if (::fstat(fd, &byFd) != 0) return -1;
    if (::lstat(path, &byName) != 0) return errno == ENOENT ? 1 : -1;
    return byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino ? 0 : 1;
}

void discardNew(int fd, const char *path) {
    const int error = errno;
    if (SameAsName(fd, path)) ::unlink(path);
    ::close(fd);
    errno = error;
}

namespace {

// Whether the user is a member of the group: as its primary group or as a
// listed member.
bool InGroup(uid_t user, gid_t group) {
    std::vector<char> buffer(16384);
    struct passwd entry, *found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (entry.pw_gid == group) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
    }
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<std::size_t>(i)] == group) return true;
    return false;
}

}  // namespace

bool setOwnerAndMode(int fd, const FileStatus &like) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_uid != like.owner || st.st_gid != like.group) {
        if (::fchown(fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group)) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(like.group));
        if (::fstat(fd, &st) != 0) return false;
    }
    // What the new file's owner and group cannot keep of the old file's
    // must not change who may do what with it. The owning group's members
    // lose access when the group changes and its bits grant more than
    // everyone's; the old owner loses its file when the owner changes, and
    // keeps its access only where the bits that then apply to it (the
    // group's, as a member of the new file's group, else everyone's) give
    // every permission its own did.
    const std::uint32_t ownerBits = (like.mode >> 6) & 7, groupBits = (like.mode >> 3) & 7, otherBits = like.mode & 7;
    const bool groupKept = st.st_gid == like.group || (groupBits & ~otherBits) == 0;
    bool ownerKept = st.st_uid == like.owner;
    if (!ownerKept) {
        const std::uint32_t left = InGroup(static_cast<uid_t>(like.owner), st.st_gid) ? groupBits : otherBits;
        ownerKept = (ownerBits & ~left) == 0;
    }
    if (!groupKept || !ownerKept) {
        errno = EPERM;
        return false;
    }
    // The old mode itself comes last, after the ACL (copyAttributes); until
    // then the owner's bits alone.
    return ::fchmod(fd, static_cast<mode_t>(like.mode & 0700)) == 0;
}

namespace {
bool NotSupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }
}  // namespace

#if defined(__linux__)
namespace {

constexpr const char *kAccessAcl = "system.posix_acl_access";

// The names of the file's attributes, each with its zero.
bool Names(int fd, std::vector<char> &names) {
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            if (NotSupported(errno)) {
                names.clear();
                return true;
            }
            return false;
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;  // grown meanwhile: again
    }
}

// An attribute of a namespace that only some processes may set: one this
// process may not set is left out, as a copy by any other program would.
bool MayBeLeftOut(const std::string &name, int error) {
    const bool restricted = name.rfind("security.", 0) == 0 || name.rfind("trusted.", 0) == 0 ||
                            (name.rfind("system.", 0) == 0 && name != kAccessAcl);
    return restricted && (error == EPERM || error == EACCES || NotSupported(error));
}

}  // namespace

bool copyAttributes(int from, int to, std::uint32_t mode) {
    std::vector<char> names;
    if (!Names(from, names)) return false;
    std::set<std::string> had;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (name.empty()) continue;
        had.insert(name);
        // A folder's default ACL; a file has none to carry.
        if (name == "system.posix_acl_default") continue;
        ssize_t size;
        for (;;) {
            size = ::fgetxattr(from, name.c_str(), nullptr, 0);
            if (size < 0) break;
            value.resize(static_cast<std::size_t>(size));
            size = size == 0 ? 0 : ::fgetxattr(from, name.c_str(), value.data(), value.size());
            if (size >= 0 || errno != ERANGE) break;
        }
        if (size < 0) {
            if (errno == ENODATA || MayBeLeftOut(name, errno)) continue;  // gone meanwhile, or not ours to read
            return false;
        }
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0) != 0 &&
            !MayBeLeftOut(name, errno))
            return false;
    }
    // An access ACL the new file took from its folder's default ACL, which
    // the old file has not.
    if (had.count(kAccessAcl) == 0 && ::fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA &&
        !NotSupported(errno))
        return false;
    // Last, so that the mode is the old one's exactly, group bits (the ACL's
    // mask) and set-id bits included.
    return ::fchmod(to, static_cast<mode_t>(mode)) == 0;
}
#else
bool copyAttributes(int, int to, std::uint32_t mode) { return ::fchmod(to, static_cast<mode_t>(mode)) == 0; }
#endif

bool setTimes(int fd, std::int64_t accessed, std::int64_t modified) {
    const struct timespec times[2] = {Timespec(accessed), Timespec(modified)};
    return ::futimens(fd, times) == 0;
}

bool replaceFile(const char *from, const char *to) { return std::rename(from, to) == 0; }

bool moveNoReplace(const char *from, const char *to, bool &exists, bool links) {
    exists = false;
    if (links) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
        if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
        if (errno == EEXIST) {
            exists = true;
            return false;
        }
        if (errno != EINVAL && errno != ENOSYS) return false;
#endif
        // A new name made by link() never replaces one.
        if (::link(from, to) == 0) {
            ::unlink(from);
            return true;
        }
        if (errno == EEXIST) {
            exists = true;
            return false;
        }
    }
    // A file system without hard links: the look and the rename are two steps.
    struct stat st;
    if (::lstat(to, &st) == 0) {
        exists = true;
        errno = EEXIST;
        return false;
    }
    return std::rename(from, to) == 0;
}

bool removeFile(const char *path) { return ::unlink(path) == 0; }

bool flushFolder(const char *folder) {
    const int fd = OpenRetrying(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    const bool ok = flush(fd) || errno == EINVAL || NotSupported(errno);
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

bool forEachEntry(const char *folder, const std::function<void(const char *name)> &each) {
    DIR *dir = ::opendir(folder);
    if (dir == nullptr) return false;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        each(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

bool removeUnheld(const char *path) {
    struct stat st;
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fd = OpenRetrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return false;
    // Held: a live process is still writing it. Locked here, nobody can
    // take it up again (a maker locks what it made before it writes), and
    // it must still be the file under the name.
    const bool removed = tryLock(fd) && SameAsName(fd, path) && ::unlink(path) == 0;
    ::close(fd);
    return removed;
}

}  // namespace veska::platform::posix

#endif  // !_WIN32
