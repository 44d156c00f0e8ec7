// Movable memory blocks and the module's heap (files are in files/files.h).
// On Windows every call passes straight through to kernel32 and the C
// run-time; elsewhere the project's own blocks (blocks_posix.h) stand in for
// kernel32's. Test builds (VESKA_FAULTS) route every call through the fault
// switch (faults/faults.h) first.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "frame/limits.h"
#include "frame/types.h"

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

}  // namespace veska::platform
