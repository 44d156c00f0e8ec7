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

int lcreatNew(const char *path) {
    int fd;
    do fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

std::int64_t _llseek(int fd, std::int64_t offset, int origin) {
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

std::int64_t _hread(int fd, void *buffer, std::int64_t count) {
    auto *p = static_cast<char *>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, p + done, static_cast<std::size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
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

bool replaceFile(const char *from, const char *to) { return std::rename(from, to) == 0; }

bool removeFile(const char *path) { return ::unlink(path) == 0; }

}  // namespace veska::platform::posix

#endif  // !_WIN32
