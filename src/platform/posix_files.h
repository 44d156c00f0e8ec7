// The project's own file calls for hosts other than Windows (files_posix.cpp).
#pragma once

#ifndef _WIN32
#include <cstdint>

namespace veska::platform::posix {

// mode 0 read, 1 write, 2 read and write.
int _lopen(const char *path, int mode);
// Create or empty, opened for reading and writing.
int _lcreat(const char *path, int attributes);
// Like lcreat, but fails when the file exists.
int lcreatNew(const char *path);
std::int64_t _llseek(int fd, std::int64_t offset, int origin);
std::int64_t _hread(int fd, void *buffer, std::int64_t count);
std::int64_t _hwrite(int fd, const void *buffer, std::int64_t count);
bool _lclose(int fd);

int openForUpdate(const char *path);
bool setLength(int fd, std::int64_t length);
bool replaceFile(const char *from, const char *to);
bool removeFile(const char *path);

}  // namespace veska::platform::posix
#endif
