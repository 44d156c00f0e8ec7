// The platform calls the library makes, in one place: kernel32 and the C
// run-time on Windows, the project's own implementations elsewhere. Every
// call first consults the fault switch, which only test builds contain.
#include "platform/platform.h"

#include "platform/faults.h"

#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include "platform/posix_files.h"
#endif

namespace veska::platform {

using faults::Fault;
using faults::Fire;

HGLOBAL AllocBlock(std::uint64_t size) {
    if (size == 0 || size > kMaxBlockSize) return nullptr;
    if (Fire(Fault::Alloc)) return nullptr;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, static_cast<std::size_t>(size));
    if (block != nullptr) faults::Track(Fault::Alloc, +1);
    return block;
}

void *LockBlock(HGLOBAL block) {
    if (block == nullptr || Fire(Fault::Lock)) return nullptr;
    return GlobalLock(block);
}

void UnlockBlock(HGLOBAL block) { GlobalUnlock(block); }

void FreeBlock(HGLOBAL block) {
    if (block == nullptr) return;
    GlobalFree(block);
    faults::Track(Fault::Alloc, -1);
}

std::uint64_t BlockSize(HGLOBAL block) { return block == nullptr ? 0 : GlobalSize(block); }

void *AllocHeap(std::uint64_t size) {
    if (size == 0 || size > SIZE_MAX) return nullptr;
    if (Fire(Fault::Heap)) return nullptr;
    void *memory = std::malloc(static_cast<std::size_t>(size));
    if (memory != nullptr) faults::Track(Fault::Heap, +1);
    return memory;
}

void FreeHeap(void *memory) {
    if (memory == nullptr) return;
    std::free(memory);
    faults::Track(Fault::Heap, -1);
}

#ifdef _WIN32

File OpenRead(const char *path) {
    if (Fire(Fault::Open)) return kBadFile;
    return _lopen(path, OF_READ | OF_SHARE_DENY_NONE);
}

File Create(const char *path) {
    if (Fire(Fault::Create)) return kBadFile;
    return _lcreat(path, 0);
}

File CreateNew(const char *path) {
    if (Fire(Fault::Create)) return kBadFile;
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? kBadFile : static_cast<File>(reinterpret_cast<INT_PTR>(h));
}

std::int64_t Seek(File file, std::int64_t offset, int origin) {
    LONG r = _llseek(file, static_cast<LONG>(offset), origin);
    return r == HFILE_ERROR ? -1 : r;
}

std::int64_t Read(File file, void *buffer, std::int64_t count) {
    if (Fire(Fault::Read)) return -1;
    long r = _hread(file, buffer, static_cast<long>(count));
    return r == HFILE_ERROR ? -1 : r;
}

std::int64_t Write(File file, const void *buffer, std::int64_t count) {
    if (count > 0 && Fire(Fault::ShortWrite)) count /= 2;
    long r = _hwrite(file, static_cast<const char *>(buffer), static_cast<long>(count));
    return r == HFILE_ERROR ? -1 : r;
}

bool Close(File file) {
    bool ok = _lclose(file) != HFILE_ERROR;
    return !Fire(Fault::Close) && ok;
}

int OpenForUpdate(const char *path) {
    if (Fire(Fault::Open)) return -1;
    return _sopen(path, _O_RDWR | _O_BINARY | _O_APPEND, _SH_DENYNO);
}

bool SetLength(int fd, std::int64_t length) {
    if (length < 0 || length > 0x7FFFFFFF || Fire(Fault::SetLength)) return false;
    return _chsize(fd, static_cast<long>(length)) == 0;
}

std::int64_t SeekDescriptor(int fd, std::int64_t offset, int origin) {
    long r = _lseek(fd, static_cast<long>(offset), origin);
    return r < 0 ? -1 : r;
}

std::int64_t WriteDescriptor(int fd, const void *buffer, std::int64_t count) {
    if (count > 0 && Fire(Fault::ShortWrite)) count /= 2;
    const auto *p = static_cast<const char *>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        int n = _write(fd, p + done, static_cast<unsigned>(count - done));
        if (n <= 0) return done > 0 ? done : -1;
        done += n;
    }
    return done;
}

bool CloseDescriptor(int fd) {
    bool ok = _close(fd) == 0;
    return !Fire(Fault::Close) && ok;
}

bool ReplaceFile(const char *from, const char *to) {
    if (Fire(Fault::Replace)) return false;
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool RemoveFile(const char *path) { return DeleteFileA(path) != 0; }

#else  // the project's own calls

File OpenRead(const char *path) {
    if (Fire(Fault::Open)) return kBadFile;
    return posix::_lopen(path, 0);
}

File Create(const char *path) {
    if (Fire(Fault::Create)) return kBadFile;
    return posix::_lcreat(path, 0);
}

File CreateNew(const char *path) {
    if (Fire(Fault::Create)) return kBadFile;
    return posix::lcreatNew(path);
}

std::int64_t Seek(File file, std::int64_t offset, int origin) {
    return posix::_llseek(file, offset, origin);
}

std::int64_t Read(File file, void *buffer, std::int64_t count) {
    if (Fire(Fault::Read)) return -1;
    return posix::_hread(file, buffer, count);
}

std::int64_t Write(File file, const void *buffer, std::int64_t count) {
    if (count > 0 && Fire(Fault::ShortWrite)) count /= 2;
    return posix::_hwrite(file, buffer, count);
}

bool Close(File file) {
    bool ok = posix::_lclose(file);
    return !Fire(Fault::Close) && ok;
}

int OpenForUpdate(const char *path) {
    if (Fire(Fault::Open)) return -1;
    return posix::openForUpdate(path);
}

bool SetLength(int fd, std::int64_t length) {
    if (Fire(Fault::SetLength)) return false;
    return posix::setLength(fd, length);
}

std::int64_t SeekDescriptor(int fd, std::int64_t offset, int origin) {
    return posix::_llseek(fd, offset, origin);
}

std::int64_t WriteDescriptor(int fd, const void *buffer, std::int64_t count) {
    if (count > 0 && Fire(Fault::ShortWrite)) count /= 2;
    return posix::_hwrite(fd, buffer, count);
}

bool CloseDescriptor(int fd) {
    bool ok = posix::_lclose(fd);
    return !Fire(Fault::Close) && ok;
}

bool ReplaceFile(const char *from, const char *to) {
    if (Fire(Fault::Replace)) return false;
    return posix::replaceFile(from, to);
}

bool RemoveFile(const char *path) { return posix::removeFile(path); }

#endif

}  // namespace veska::platform
