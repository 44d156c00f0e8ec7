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
#include <unordered_map>

#include "veska32.h"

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

}  // namespace

extern "C" {

VESKA_API HGLOBAL GlobalAlloc(unsigned int flags, size_t bytes) {
    bool mapped = false;
    void *data = allocate(bytes, (flags & GMEM_ZEROINIT) != 0, mapped);
    if (data == nullptr) return nullptr;
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    std::uintptr_t id = t.next;
    t.next += 16;
    t.blocks.emplace(id, Block{data, bytes, 0, mapped});
    return reinterpret_cast<HGLOBAL>(id);
}

VESKA_API void *GlobalLock(HGLOBAL block) {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = t.blocks.find(reinterpret_cast<std::uintptr_t>(block));
    if (it == t.blocks.end()) return nullptr;
    ++it->second.locks;
    return it->second.data;
}

VESKA_API int GlobalUnlock(HGLOBAL block) {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = t.blocks.find(reinterpret_cast<std::uintptr_t>(block));
    if (it == t.blocks.end() || it->second.locks == 0) return 0;
    return --it->second.locks != 0;
}

VESKA_API HGLOBAL GlobalFree(HGLOBAL block) {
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
}

VESKA_API size_t GlobalSize(HGLOBAL block) {
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = t.blocks.find(reinterpret_cast<std::uintptr_t>(block));
    return it == t.blocks.end() ? 0 : it->second.size;
}

}  // extern "C"

#endif  // !_WIN32
