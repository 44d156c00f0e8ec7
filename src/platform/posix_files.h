// The project's own file calls for hosts other than Windows (files_posix.cpp).
#pragma once

#ifndef _WIN32
#include <cstdint>
#include <string>

namespace veska::platform::posix {

// mode 0 read, 1 write, 2 read and write.
int _lopen(const char *path, int mode);
// Create or empty, opened for reading and writing.
int _lcreat(const char *path, int attributes);
std::int64_t _llseek(int fd, std::int64_t offset, int origin);
std::int64_t _hread(int fd, void *buffer, std::int64_t count);
std::int64_t _hwrite(int fd, const void *buffer, std::int64_t count);
bool _lclose(int fd);

int openForUpdate(const char *path);
bool setLength(int fd, std::int64_t length);
// fsync, retried on EINTR.
bool flush(int fd);
bool replaceFile(const char *from, const char *to);
bool removeFile(const char *path);

struct Status {
    std::uint32_t mode;  // permission bits, 07777
    std::uint32_t owner;
    std::uint32_t group;
};
// stat of the path (links followed).
bool status(const char *path, Status &out);
// See platform::FinalPath.
std::string finalPath(const char *path);
// O_CREAT | O_EXCL with `mode`; *taken when the name exists as anything.
int createExclusive(const char *path, std::uint32_t mode, bool &taken);
// fchown to the owner and group where permitted (else the group alone, else
// neither), then fchmod: a change of owner clears set-id bits.
bool setOwnerAndMode(int fd, const Status &like);
// Opens the folder and fsyncs it. A file system that cannot flush folders
// (EINVAL) counts as flushed.
bool flushFolder(const char *folder);

}  // namespace veska::platform::posix
#endif
