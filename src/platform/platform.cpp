// The platform calls the library makes, in one place: kernel32 and the C
// run-time on Windows, the project's own implementations elsewhere. Every
// call first consults the fault switch, which only test builds contain.
#include "platform/platform.h"

#include "platform/faults.h"
#include "platform/replace.h"

#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include "platform/memory_posix.h"
#include "platform/posix_files.h"
#endif

namespace veska::platform {

using faults::Change;
using faults::Changing;
using faults::Fault;
using faults::Fire;

// The size is checked before the fault switch, so a refused size does not use up an armed fault.
BlockHandle AllocBlock(std::uint64_t size) {
    if (size == 0 || size > kMaxBlockSize) return nullptr;
    if (Fire(Fault::Alloc)) return nullptr;
    BlockHandle block = GlobalAlloc(0x0002 /* GMEM_MOVEABLE */, static_cast<std::size_t>(size));
    if (block != nullptr) faults::Track(Fault::Alloc, +1);
    return block;
}

// A null handle returns before Fire is evaluated and leaves an armed Lock fault for the next real
// lock.
void *LockBlock(BlockHandle block) {
    if (block == nullptr || Fire(Fault::Lock)) return nullptr;
    return GlobalLock(block);
}

void UnlockBlock(BlockHandle block) { GlobalUnlock(block); }

// The balance drops whatever GlobalFree answers, so a handle must be passed here once only or
// LiveBlocks no longer matches.
void FreeBlock(BlockHandle block) {
    if (block == nullptr) return;
    GlobalFree(block);
    faults::Track(Fault::Alloc, -1);
}

std::uint64_t BlockSize(BlockHandle block) { return block == nullptr ? 0 : GlobalSize(block); }

void *AllocHeap(std::uint64_t size) {
    // The SIZE_MAX test matters where size_t has 32 bits: without it the cast below would cut the
    // size and allocate too little.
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

// Changing is told of the step before the fault check, so a step that is then made to fail has
// been announced as well. The other calls that change files keep this order.
File Create(const char *path) {
    Changing(Change::Create);
    if (Fire(Fault::Create)) return kBadFile;
    return _lcreat(path, 0);
}

// The offset is narrowed to a 32-bit LONG, so callers must stay within that range.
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
    Changing(Change::Write);
    // A torn write puts only TornLength(count) bytes into the file before EndNow is called.
    if (faults::Tearing()) {
        _hwrite(file, static_cast<const char *>(buffer), static_cast<long>(faults::TornLength(count)));
        faults::EndNow();
    }
    // Halving rounds down: 7 bytes become 3, and 1 becomes 0. An empty write does not spend the
    // fault, since `count > 0` is tested first.
    if (count > 0 && Fire(Fault::ShortWrite)) count /= 2;
    long r = _hwrite(file, static_cast<const char *>(buffer), static_cast<long>(count));
    return r == HFILE_ERROR ? -1 : r;
}

// The file is closed before the fault is consulted, so a simulated failure leaks no handle, and
// the caller must not close again.
bool Close(File file) {
    bool ok = _lclose(file) != HFILE_ERROR;
    return !Fire(Fault::Close) && ok;
}

namespace {
// An HFILE is a Win32 handle held in an int; going through INT_PTR widens it to pointer size with
// its sign kept.
HANDLE HandleOf(File file) { return reinterpret_cast<HANDLE>(static_cast<INT_PTR>(file)); }
}  // namespace

bool Flush(File file) {
    Changing(Change::Flush);
    if (Fire(Fault::Flush)) return false;
    return FlushFileBuffers(HandleOf(file)) != 0;
}

// This gives a C run-time descriptor, not an HFILE, so it belongs with SetLength, WriteDescriptor
// and CloseDescriptor and not with Write or Close. Binary mode keeps newlines untranslated.
int OpenForUpdate(const char *path) {
    if (Fire(Fault::Open)) return -1;
    return _sopen(path, _O_RDWR | _O_BINARY | _O_APPEND, _SH_DENYNO);
}

bool SetLength(int fd, std::int64_t length) {
    Changing(Change::SetLength);
    // The bounds are checked before the length is narrowed to the long that _chsize takes.
    if (length < 0 || length > static_cast<std::int64_t>(kMaxBlockSize) || Fire(Fault::SetLength)) return false;
    return _chsize(fd, static_cast<long>(length)) == 0;
}

std::int64_t SeekDescriptor(int fd, std::int64_t offset, int origin) {
    long r = _lseek(fd, static_cast<long>(offset), origin);
    return r < 0 ? -1 : r;
}

std::int64_t WriteDescriptor(int fd, const void *buffer, std::int64_t count) {
    Changing(Change::Write);
    if (faults::Tearing()) {
        _write(fd, buffer, static_cast<unsigned>(faults::TornLength(count)));
        faults::EndNow();
    }
    if (count > 0 && Fire(Fault::ShortWrite)) count /= 2;
    const auto *p = static_cast<const char *>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        int n = _write(fd, p + done, static_cast<unsigned>(count - done));
        // As in posix::_hwrite, earlier progress is reported as a short count, and -1 only when
        // nothing was written.
        if (n <= 0) return done > 0 ? done : -1;
        done += n;
    }
    return done;
}

bool CloseDescriptor(int fd) {
    bool ok = _close(fd) == 0;
    return !Fire(Fault::Close) && ok;
}

bool FlushDescriptor(int fd) {
    Changing(Change::Flush);
    if (Fire(Fault::Flush)) return false;
    return _commit(fd) == 0;
}

bool StatusOf(const char *path, FileStatus &status) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    status = FileStatus{};
    status.attributes = attributes;
    return true;
}

// The full path: a relative name is resolved against the current folder
// once, so that the new file and the replacement (which makes a backup name
// of its own in the file's folder) agree on where the file is.
std::string FinalPath(const char *path) {
    std::string full(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetFullPathNameA(path, static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return {};
        // On success the result excludes the terminator; when the buffer is too small it is the
        // size needed, terminator included. A path of 299 characters first returns 300, the buffer
        // grows to 300, and the next call returns 299, which fits.
        if (n < full.size()) {
            full.resize(n);
            return full;
        }
        full.resize(n);
    }
}

File CreateExclusive(const char *path, const FileStatus *like, bool &taken) {
    taken = false;
    Changing(Change::Create);
    if (Fire(Fault::Create)) return kBadFile;
    // The old file's visible attributes from the start; read-only is not
    // among them (the new file is still to be written), and ReplaceFileA
    // merges the rest.
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD attributes = like != nullptr ? like->attributes & kKept : 0;
    // Nothing may be left after the mask: an old file marked read-only alone gives 0 here and the
    // new one is created as normal.
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    // CREATE_NEW refuses an existing name in the same step that creates the file, and share mode 0
    // keeps other openers out until it is closed.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    if (h != INVALID_HANDLE_VALUE) return static_cast<File>(reinterpret_cast<INT_PTR>(h));
    // The error is saved first because the GetFileAttributesA call below can overwrite it.
    const DWORD error = GetLastError();
    // A folder under the name is refused as access denied, not as a clash.
    taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
            GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
    return kBadFile;
}

bool SetOwnerAndMode(File, const FileStatus &) {
    Changing(Change::OwnerAndMode);
    return true;
}

bool MoveIntoPlace(const char *from, const char *to) {
    Changing(Change::Replace);
    if (Fire(Fault::Replace)) return false;
    // ReplaceFileA needs an existing target, so a first version of a file is simply moved; the
    // write-through flag makes the call wait until the move is on the disk.
    if (GetFileAttributesA(to) == INVALID_FILE_ATTRIBUTES)
        return MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) != 0;
    // The old file goes to a backup name of its own until the new one has
    // its name. Without one, a ReplaceFileA that fails halfway can leave no
    // file under the old name at all (ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    // with one, it leaves both files under their own names, or the old one
    // under the backup name (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2), from where
    // it is put back.
    std::string backup;
    // Tries further attempt numbers until a name has nothing under it, so that no existing file is
    // taken for the backup.
    for (std::uint64_t attempt = 0;; ++attempt) {
        backup = TemporaryNameBeside(to, attempt);
        if (GetFileAttributesA(backup.c_str()) == INVALID_FILE_ATTRIBUTES) break;
    }
    if (ReplaceFileA(to, from, backup.c_str(), 0, nullptr, nullptr) == 0) {
        // Only this error means that the old file now sits under the backup name. The call still
        // reports failure after the old file is put back.
        if (GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) MoveFileExA(backup.c_str(), to, 0);
        return false;
    }
    // The new file already has its name, so a backup that cannot be deleted does not turn the
    // success into a failure.
    RemoveFile(backup.c_str());
    return true;
}

bool FlushFolder(const std::string &) {
    // NTFS journals the rename itself; Windows has no call to flush a
    // folder's entries.
    Changing(Change::FlushFolder);
    return true;
}

bool RemoveFile(const char *path) {
    Changing(Change::Remove);
    return DeleteFileA(path) != 0;
}

#else  // the project's own calls

File OpenRead(const char *path) {
    if (Fire(Fault::Open)) return kBadFile;
    return posix::_lopen(path, 0);
}

File Create(const char *path) {
    Changing(Change::Create);
    if (Fire(Fault::Create)) return kBadFile;
    return posix::_lcreat(path, 0);
}

std::int64_t Seek(File file, std::int64_t offset, int origin) {
    return posix::_llseek(file, offset, origin);
}

std::int64_t Read(File file, void *buffer, std::int64_t count) {
    if (Fire(Fault::Read)) return -1;
    return posix::_hread(file, buffer, count);
}

// Same order as on Windows: announce, tear, then shorten. The posix call retries interrupted
// writes itself, so a short count comes from the fault, a device that stops, or an error after
// partial progress.
std::int64_t Write(File file, const void *buffer, std::int64_t count) {
    Changing(Change::Write);
    if (faults::Tearing()) {
        posix::_hwrite(file, buffer, faults::TornLength(count));
        faults::EndNow();
    }
    if (count > 0 && Fire(Fault::ShortWrite)) count /= 2;
    return posix::_hwrite(file, buffer, count);
}

// Closes for real first, as on Windows, so the descriptor is gone even when the Close fault
// reports failure.
bool Close(File file) {
    bool ok = posix::_lclose(file);
    return !Fire(Fault::Close) && ok;
}

bool Flush(File file) {
    Changing(Change::Flush);
    if (Fire(Fault::Flush)) return false;
    return posix::flush(file);
}

int OpenForUpdate(const char *path) {
    if (Fire(Fault::Open)) return -1;
    return posix::openForUpdate(path);
}

bool SetLength(int fd, std::int64_t length) {
    Changing(Change::SetLength);
    // Unlike the Windows branch, the fault is consulted before the length is judged;
    // posix::setLength refuses a negative one.
    if (Fire(Fault::SetLength)) return false;
    return posix::setLength(fd, length);
}

std::int64_t SeekDescriptor(int fd, std::int64_t offset, int origin) {
    return posix::_llseek(fd, offset, origin);
}

std::int64_t WriteDescriptor(int fd, const void *buffer, std::int64_t count) {
    Changing(Change::Write);
    if (faults::Tearing()) {
        posix::_hwrite(fd, buffer, faults::TornLength(count));
        faults::EndNow();
    }
    if (count > 0 && Fire(Fault::ShortWrite)) count /= 2;
    return posix::_hwrite(fd, buffer, count);
}

bool CloseDescriptor(int fd) {
    bool ok = posix::_lclose(fd);
    return !Fire(Fault::Close) && ok;
}

bool FlushDescriptor(int fd) {
    Changing(Change::Flush);
    if (Fire(Fault::Flush)) return false;
    return posix::flush(fd);
}

bool StatusOf(const char *path, FileStatus &status) {
    posix::Status s;
    if (!posix::status(path, s)) return false;
    // The last member, the Windows attributes, stays 0 here.
    status = FileStatus{s.mode, s.owner, s.group, 0};
    return true;
}

std::string FinalPath(const char *path) { return posix::finalPath(path); }

File CreateExclusive(const char *path, const FileStatus *like, bool &taken) {
    taken = false;
    Changing(Change::Create);
    if (Fire(Fault::Create)) return kBadFile;
    // Only the plain permission bits are given at creation: an old mode of 04755 starts as 0755,
    // which the process umask may narrow further. SetOwnerAndMode later applies the full mode,
    // once the owner is settled.
    return posix::createExclusive(path, like != nullptr ? (like->mode & 0777) : 0666, taken);
}

bool SetOwnerAndMode(File file, const FileStatus &like) {
    Changing(Change::OwnerAndMode);
    return posix::setOwnerAndMode(file, posix::Status{like.mode, like.owner, like.group});
}

// rename handles an existing and an absent target alike, so no backup name or second path is
// needed here.
bool MoveIntoPlace(const char *from, const char *to) {
    Changing(Change::Replace);
    if (Fire(Fault::Replace)) return false;
    return posix::replaceFile(from, to);
}

bool FlushFolder(const std::string &folder) {
    Changing(Change::FlushFolder);
    // A file name without a slash has an empty folder part, and open would refuse an empty path,
    // so "." stands for the current folder.
    return posix::flushFolder(folder.empty() ? "." : folder.c_str());
}

bool RemoveFile(const char *path) {
    Changing(Change::Remove);
    return posix::removeFile(path);
}

#endif

}  // namespace veska::platform
