// Movable memory blocks for hosts other than Windows, with the behaviour the
// library and its callers rely on from kernel32: a block is reached through an
// opaque handle, locks nest, and a null, freed or foreign handle is refused
// (GlobalLock gives null) instead of being dereferenced. Handles are numbers
// from a counter, looked up in a table; the table is the only shared state
// and a mutex guards it, since hosts may call from any thread.
//
// The handles are the multiples of 16 from 0x10000 up to the largest one a
// pointer holds, handed out in turn; after the largest the counter starts
// again at 0x10000 (never 0), passing over every handle of a live block. So
// no handle of a live block is ever handed out a second time, and a freed
// handle is refused until the counter has come all the way round to it again:
// on a 32-bit host after some 2^28 further allocations, on a 64-bit one never
// in practice. Only a table holding every handle at once gives null.
#ifndef _WIN32

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "faults/faults.h"
#include "memory/blocks_posix.h"

namespace {

struct Block {
    void *data;
    std::size_t size;
    unsigned locks;
    bool mapped;
};

// Blocks from this size on come straight from mmap, with transparent huge
// pages requested: a conversion or a turned picture is written once, front to
// back, and first-touch faults on 4 KiB pages would dominate that copy.
constexpr std::size_t kMapThreshold = std::size_t{2} << 20;

constexpr std::uintptr_t kFirstHandle = 0x10000;
constexpr std::uintptr_t kHandleStep = 16;
constexpr std::uintptr_t kLastHandle = UINTPTR_MAX & ~(kHandleStep - 1);

struct Table {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, Block> blocks;
    std::uintptr_t next = kFirstHandle;

    // The next handle that no live block holds, or 0 when every one does.
    std::uintptr_t Take() {
        for (std::size_t passed = 0; passed <= blocks.size(); ++passed) {
            const std::uintptr_t id = next;
            next = id >= kLastHandle ? kFirstHandle : id + kHandleStep;
            if (blocks.find(id) == blocks.end()) return id;
        }
        return 0;
    }
};

Table &table() {
    static Table t;
    return t;
}

void *allocate(std::size_t size, bool zero, bool &mapped) {
    mapped = false;
    if (size >= kMapThreshold) {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
        madvise(p, size, MADV_HUGEPAGE);
#endif
        mapped = true;
        return p;  // already zero
    }
    // malloc(0) may return null; every block has at least one byte behind it.
    void *p = zero ? std::calloc(size ? size : 1, 1) : std::malloc(size ? size : 1);
    return p;
}

void release(const Block &b) {
    if (b.mapped)
        munmap(b.data, b.size);
    else
        std::free(b.data);
}

constexpr unsigned kZeroInit = 0x0040;  // GMEM_ZEROINIT

}  // namespace

void *GlobalAlloc(unsigned int flags, size_t bytes) noexcept {
    bool mapped = false;
    void *data = allocate(bytes, (flags & kZeroInit) != 0, mapped);
    if (data == nullptr) return nullptr;
    const Block block{data, bytes, 0, mapped};
    try {
        Table &t = table();
        std::lock_guard<std::mutex> guard(t.mutex);
        if (veska::platform::faults::Fire(veska::platform::faults::Fault::Table)) throw std::bad_alloc();
        const std::uintptr_t id = t.Take();
        if (id == 0) throw std::bad_alloc();
        t.blocks.emplace(id, block);  // may throw: the table cannot grow
        return reinterpret_cast<void *>(id);
    } catch (...) {
        release(block);
        return nullptr;
    }
}

// The lookups below cannot throw but for a failing mutex, which std::mutex
// reports by an exception; that is answered as for a foreign handle.

void *GlobalLock(void *block) noexcept try {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = t.blocks.find(reinterpret_cast<std::uintptr_t>(block));
    if (it == t.blocks.end()) return nullptr;
    ++it->second.locks;
    return it->second.data;
} catch (...) {
    return nullptr;
}

int GlobalUnlock(void *block) noexcept try {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = t.blocks.find(reinterpret_cast<std::uintptr_t>(block));
    if (it == t.blocks.end() || it->second.locks == 0) return 0;
    return --it->second.locks != 0;
} catch (...) {
    return 0;
}

void *GlobalFree(void *block) noexcept try {
    Block b;
    {
        Table &t = table();
        std::lock_guard<std::mutex> guard(t.mutex);
        auto it = t.blocks.find(reinterpret_cast<std::uintptr_t>(block));
        if (it == t.blocks.end()) return block;
        b = it->second;
        t.blocks.erase(it);
    }
    release(b);
    return nullptr;
} catch (...) {
    return block;
}

#ifdef VESKA_FAULTS
namespace veska::platform {
void StartBlockHandlesAt(std::uintptr_t next) {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    t.next = next < kFirstHandle ? kFirstHandle : next & ~(kHandleStep - 1);
}
std::uintptr_t LastBlockHandle() { return kLastHandle; }
}  // namespace veska::platform
#endif

size_t GlobalSize(void *block) noexcept try {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = t.blocks.find(reinterpret_cast<std::uintptr_t>(block));
    return it == t.blocks.end() ? 0 : it->second.size;
} catch (...) {
    return 0;
}

#endif  // !_WIN32
