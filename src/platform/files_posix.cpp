// The compatibility file calls on POSIX descriptors, for hosts other than
// Windows. They keep the Windows contract the library relies on: HFILE_ERROR
// (-1) on failure, reads and writes that transfer the whole count unless the
// file ends or the device fails, binary data throughout.
#ifndef _WIN32

#include "platform/posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace veska::platform::posix {

// The low two bits of the mode choose the access: 1 writes, 2 does both, 0 and 3 only read. Higher
// bits, such as Windows share modes, have no effect.
int _lopen(const char *path, int mode) {
    int flags = (mode & 3) == 1 ? O_WRONLY : (mode & 3) == 2 ? O_RDWR : O_RDONLY;
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

int _lcreat(const char *path, int) {
    int fd;
    do fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

std::int64_t _llseek(int fd, std::int64_t offset, int origin) {
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

// Loops because read may deliver less than asked, from a pipe for instance; only a return of 0
// counts as the end of the file.
std::int64_t _hread(int fd, void *buffer, std::int64_t count) {
    auto *p = static_cast<char *>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, p + done, static_cast<std::size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already read are not reported here: the caller gets -1 although the file
            // position may have moved on.
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

std::int64_t _hwrite(int fd, const void *buffer, std::int64_t count) {
    const auto *p = static_cast<const char *>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, p + done, static_cast<std::size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // A failure after some progress gives the partial count, so a caller must compare the
            // result with `count`; -1 means that nothing was written.
            return done > 0 ? done : -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool _lclose(int fd) { return ::close(fd) == 0; }

int openForUpdate(const char *path) {
    int fd;
    do fd = ::open(path, O_RDWR | O_APPEND | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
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

// rename swaps the name in one step, but only within one file system; across two it fails and
// leaves both files as they were.
bool replaceFile(const char *from, const char *to) { return std::rename(from, to) == 0; }

bool removeFile(const char *path) { return ::unlink(path) == 0; }

bool status(const char *path, Status &out) {
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    // The mask drops the file type bits and keeps the permissions with set-user-ID, set-group-ID
    // and sticky.
    out = Status{static_cast<std::uint32_t>(st.st_mode & 07777), static_cast<std::uint32_t>(st.st_uid),
                 static_cast<std::uint32_t>(st.st_gid)};
    return true;
}

std::string finalPath(const char *path) {
    std::string p = path;
    // As many links as the system itself follows before it reports a loop.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        // A name that is missing or is no link ends the walk, so a dangling link yields the name
        // it points to.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        // Some links, those in /proc among them, report size 0, hence the guess of 255. The extra
        // byte lets a complete target come out shorter than the buffer.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
            if (n < 0) return p;  // gone meanwhile: the name as it stands
            // readlink cuts a long target without an error, so a completely filled buffer may hold
            // only a part; it is doubled and read again.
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
            // A relative target counts from the link's folder: "a/b/link" pointing to "../c"
            // becomes "a/b/../c". Without a slash in the name, the target stands alone.
            p = slash == std::string::npos ? target : p.substr(0, slash + 1) + target;
        }
    }
    return {};
}

// O_EXCL makes the existence check and the creation one step, and `taken` separates a name clash,
// where another name may help, from other failures.
int createExclusive(const char *path, std::uint32_t mode, bool &taken) {
    int fd;
    do fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    taken = fd < 0 && errno == EEXIST;
    return fd < 0 ? -1 : fd;
}

// The owner is set before the mode because a change of owner can clear the set-user-ID and
// set-group-ID bits. Where the owner may not be changed, the group alone is tried; the result
// reports only the mode.
bool setOwnerAndMode(int fd, const Status &like) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_uid != like.owner || st.st_gid != like.group) {
        if (::fchown(fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group)) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(like.group));
    }
    return ::fchmod(fd, static_cast<mode_t>(like.mode)) == 0;
}

bool flushFolder(const char *folder) {
    int fd;
    do fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // Some file systems cannot fsync a folder and answer EINVAL, which counts as success. errno is
    // examined before close can change it.
    const bool ok = flush(fd) || errno == EINVAL;
    ::close(fd);
    return ok;
}

}  // namespace veska::platform::posix

#endif  // !_WIN32
