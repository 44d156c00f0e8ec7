/*
 * Maps whole pages of zeroed, writable memory with an inaccessible page on either side and hands
 * out spans that end exactly at the rear one. The destructor gives the whole mapping back, so a
 * span must not outlive its buffer.
 */
#include "support/page_edge.h"

#include <cstring>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace veska::test {

namespace {

std::size_t PageSize() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace

PageEdgeBuffer::PageEdgeBuffer(std::size_t capacity) : capacity_(capacity) {
    const std::size_t page = PageSize();
    // Rounds up to whole pages: with 4096-byte pages a capacity of 5000 gives (5000 + 4095) / 4096
    // = 2 data pages, a mapping of 16384 bytes and an end at offset 12288.
    const std::size_t pages = (capacity + page - 1) / page;
    // guard, data pages, guard
    mappingSize_ = (pages + 2) * page;
#ifdef _WIN32
    mapping_ = static_cast<std::uint8_t *>(
        VirtualAlloc(nullptr, mappingSize_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (mapping_ == nullptr) throw std::bad_alloc();
    DWORD old;
    VirtualProtect(mapping_, page, PAGE_NOACCESS, &old);
    VirtualProtect(mapping_ + (pages + 1) * page, page, PAGE_NOACCESS, &old);
#else
    void *m = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    mapping_ = static_cast<std::uint8_t *>(m);
    mprotect(mapping_, page, PROT_NONE);
    mprotect(mapping_ + (pages + 1) * page, page, PROT_NONE);
#endif
    end_ = mapping_ + (pages + 1) * page;
}

PageEdgeBuffer::~PageEdgeBuffer() {
#ifdef _WIN32
    VirtualFree(mapping_, 0, MEM_RELEASE);
#else
    munmap(mapping_, mappingSize_);
#endif
}

std::span<std::uint8_t> PageEdgeBuffer::TailWith(const Bytes &bytes) const {
    const std::span<std::uint8_t> tail = Tail(bytes.size());
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty()) std::memcpy(tail.data(), bytes.data(), bytes.size());
    return tail;
}

}  // namespace veska::test
