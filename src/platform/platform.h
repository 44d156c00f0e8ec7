// The library's only view of the operating system: movable memory blocks and
// files. On Windows every call passes straight through to kernel32 (and the C
// run-time's descriptor calls); elsewhere the project's own implementations in
// this folder stand in for them. Test builds (VESKA_FAULTS) route every call
// through the fault switch in faults.h first.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "platform/limits.h"
#include "platform/types.h"

namespace veska::platform {

// ---- Memory blocks -------------------------------------------------------

// The largest block any export allocates.
using veska::kMaxBlockSize;

// A new movable block of exactly `size` bytes (contents unspecified), or null
// when size is 0, above kMaxBlockSize, or memory is exhausted.
BlockHandle AllocBlock(std::uint64_t size);
// The block's bytes until the matching UnlockBlock, or null.
void *LockBlock(BlockHandle block);
void UnlockBlock(BlockHandle block);
void FreeBlock(BlockHandle block);
// The block's size in bytes; 0 for a block that is not live.
std::uint64_t BlockSize(BlockHandle block);

// Locks a block for the lifetime of the object.
class BlockLock {
public:
    explicit BlockLock(BlockHandle block) : block_(block), data_(LockBlock(block)) {}
    ~BlockLock() {
        if (data_ != nullptr) UnlockBlock(block_);
    }
    BlockLock(const BlockLock &) = delete;
    BlockLock &operator=(const BlockLock &) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    std::uint8_t *bytes() const { return static_cast<std::uint8_t *>(data_); }

private:
    BlockHandle block_;
    void *data_;
};

// ---- The module's own heap ------------------------------------------------

// Ordinary general-purpose allocation from the module's heap (the records and
// strings that live inside presenter descriptions): `size` bytes, or null
// when size is 0, does not fit a size_t, or memory is exhausted.
void *AllocHeap(std::uint64_t size);
// Releases what AllocHeap returned; null is ignored.
void FreeHeap(void *memory);

// A new unlocked block of exactly `size` bytes, filled by `fill` (given the
// bytes as a span) while it is locked; null, with nothing left allocated,
// when it cannot be allocated or locked, or when `fill` returns false.
// `fill` must write every byte of its span. Should the system hand out a
// block larger than asked for, the bytes past `size` are zeroed: a block
// leaves the library holding nothing it did not write.
template <typename Fill>
BlockHandle FilledBlock(std::uint64_t size, Fill &&fill) {
    BlockHandle block = AllocBlock(size);
    if (block == nullptr) return nullptr;
    {
        BlockLock lock(block);
        if (lock) {
            const std::span<std::uint8_t> bytes(lock.bytes(), static_cast<std::size_t>(size));
            bool filled = true;
            if constexpr (std::is_same_v<decltype(fill(bytes)), bool>) {
                filled = fill(bytes);
            } else {
                fill(bytes);
            }
            if (filled) {
                const std::uint64_t held = BlockSize(block);
                if (held > size) std::memset(lock.bytes() + size, 0, static_cast<std::size_t>(held - size));
                return block;
            }
        }
    }
    FreeBlock(block);
    return nullptr;
}

// ---- Whole-file calls (the compatibility file functions) ------------------

using File = int;  // HFILE
inline constexpr File kBadFile = -1;

// Opens an existing file read-only.
File OpenRead(const char *path);
// Creates a file anew with normal attributes, emptying an existing one;
// opened for writing.
File Create(const char *path);
// origin: 0 start, 1 current, 2 end. The new position, or -1.
std::int64_t Seek(File file, std::int64_t offset, int origin);
// Number of bytes transferred (short only at the end of the file), or -1.
std::int64_t Read(File file, void *buffer, std::int64_t count);
std::int64_t Write(File file, const void *buffer, std::int64_t count);
bool Close(File file);
// Puts the file's data and size on the device (fsync; FlushFileBuffers).
bool Flush(File file);

// ---- Descriptor calls for updating a file in place -------------------------

// Opens an existing file for reading and writing, shared with other openers,
// in binary append mode (every write goes to the end). -1 on failure.
int OpenForUpdate(const char *path);
// Cuts the file to `length`, or extends it with zero bytes; the position
// stays where it was.
bool SetLength(int fd, std::int64_t length);
std::int64_t SeekDescriptor(int fd, std::int64_t offset, int origin);
// Bytes written, or -1.
std::int64_t WriteDescriptor(int fd, const void *buffer, std::int64_t count);
bool CloseDescriptor(int fd);
// Puts the file's data and size on the device (fsync; _commit).
bool FlushDescriptor(int fd);

// ---- Whole files by name ---------------------------------------------------

// What a new version of a file takes over from the old one.
struct FileStatus {
    std::uint32_t mode = 0;        // POSIX permission bits (07777)
    std::uint32_t owner = 0;       // POSIX user and group
    std::uint32_t group = 0;
    std::uint32_t attributes = 0;  // Windows file attributes
};

// True, with its status, when something exists under the path (links
// followed).
bool StatusOf(const char *path, FileStatus &status);
// The file that `path` finally names: every symbolic link along the last
// component followed, relative link targets taken from the link's folder.
// Where nothing exists under the last name, that name. Empty when the links
// go round in a loop or the path cannot be held. Windows XP knows no file
// links (folder junctions resolve by themselves), so there it is `path`
// made a full path.
// May throw std::bad_alloc.
std::string FinalPath(const char *path);
// Creates a file that must not exist yet, opened for writing, exclusively:
// a name that exists as anything (a file, a folder, a dangling link) is
// refused with *taken set. `like`, when given, is the status of the file
// the new one is to replace: it is created with that file's permissions (or
// attributes) rather than the defaults, so it is never more open than the
// old one was.
File CreateExclusive(const char *path, const FileStatus *like, bool &taken);
// Gives the file the owner and mode in `like` (POSIX; owner only where this
// process may set it). On Windows the attributes were given at creation and
// MoveIntoPlace keeps the old file's security: nothing to do.
bool SetOwnerAndMode(File file, const FileStatus &like);
// Puts the file `from` in the place of `to` in one step: rename on POSIX,
// ReplaceFileA on Windows (which keeps the replaced file's attributes and
// security; the old file is kept under a backup name beside it until the
// new one is in place, then removed), MoveFileExA where `to` does not exist
// yet. May throw std::bad_alloc (Windows).
bool MoveIntoPlace(const char *from, const char *to);
// Puts the folder's entries on the device (POSIX: fsync of the folder);
// nothing to do on Windows. `folder` empty means the current folder.
bool FlushFolder(const std::string &folder);
bool RemoveFile(const char *path);

}  // namespace veska::platform
