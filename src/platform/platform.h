// The library's only view of the operating system: movable memory blocks and
// files. On Windows every call passes straight through to kernel32 (and the C
// run-time's descriptor calls); elsewhere the project's own implementations in
// this folder stand in for them. Test builds (VESKA_FAULTS) route every call
// through the fault switch in faults.h first.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "veska32.h"

namespace veska::platform {

// ---- Memory blocks -------------------------------------------------------

// The largest block any export allocates: sizes are 32-bit signed values at
// the interface, so nothing larger can be described to a caller.
inline constexpr std::uint64_t kMaxBlockSize = 0x7FFFFFFF;

// A new movable block of exactly `size` bytes (contents unspecified), or null
// when size is 0, above kMaxBlockSize, or memory is exhausted.
HGLOBAL AllocBlock(std::uint64_t size);
// The block's bytes until the matching UnlockBlock, or null.
void *LockBlock(HGLOBAL block);
void UnlockBlock(HGLOBAL block);
void FreeBlock(HGLOBAL block);
// The block's size in bytes; 0 for a block that is not live.
std::uint64_t BlockSize(HGLOBAL block);

// Locks a block for the lifetime of the object.
class BlockLock {
public:
    explicit BlockLock(HGLOBAL block) : block_(block), data_(LockBlock(block)) {}
    ~BlockLock() {
        if (data_ != nullptr) UnlockBlock(block_);
    }
    BlockLock(const BlockLock &) = delete;
    BlockLock &operator=(const BlockLock &) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    std::uint8_t *bytes() const { return static_cast<std::uint8_t *>(data_); }

private:
    HGLOBAL block_;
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
template <typename Fill>
HGLOBAL FilledBlock(std::uint64_t size, Fill &&fill) {
    HGLOBAL block = AllocBlock(size);
    if (block == nullptr) return nullptr;
    {
        BlockLock lock(block);
        if (lock) {
            const std::span<std::uint8_t> bytes(lock.bytes(), static_cast<std::size_t>(size));
            if constexpr (std::is_same_v<decltype(fill(bytes)), bool>) {
                if (fill(bytes)) return block;
            } else {
                fill(bytes);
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
// Creates a file that must not exist yet (for a new file beside an old one).
File CreateNew(const char *path);
// origin: 0 start, 1 current, 2 end. The new position, or -1.
std::int64_t Seek(File file, std::int64_t offset, int origin);
// Number of bytes transferred (short only at the end of the file), or -1.
std::int64_t Read(File file, void *buffer, std::int64_t count);
std::int64_t Write(File file, const void *buffer, std::int64_t count);
bool Close(File file);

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

// ---- Whole files by name ---------------------------------------------------

// Puts the file `from` in the place of `to`, replacing it in one step.
bool ReplaceFile(const char *from, const char *to);
bool RemoveFile(const char *path);

}  // namespace veska::platform
