// Movable memory blocks for hosts other than Windows, with the behaviour the
// library and its callers rely on from kernel32: a block is reached through an
// opaque handle, locks nest, and a null, freed or foreign handle is refused
// (GlobalLock gives null) instead of being dereferenced. Handles are numbers
// from a counter, never reused, looked up in a table; the table is the only
// shared state and a mutex guards it, since hosts may call from any thread.
#ifndef _WIN32

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/faults.h"
#include "platform/memory_posix.h"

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

struct Table {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, Block> blocks;
    std::uintptr_t next = 0x10000;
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
        std::uintptr_t id = t.next;
        if (veska::platform::faults::Fire(veska::platform::faults::Fault::Table)) throw std::bad_alloc();
        t.blocks.emplace(id, block);  // may throw: the table cannot grow
        t.next += 16;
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

size_t GlobalSize(void *block) noexcept try {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = t.blocks.find(reinterpret_cast<std::uintptr_t>(block));
    return it == t.blocks.end() ? 0 : it->second.size;
} catch (...) {
    return 0;
}

#endif  // !_WIN32
