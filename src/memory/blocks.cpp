// Memory blocks and the module's heap: kernel32 and the C run-time on
// Windows, the project's own blocks elsewhere. Every call first consults the
// fault switch, which only test builds contain.
#include "memory/blocks.h"

#include "faults/faults.h"

#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include "memory/blocks_posix.h"
#endif

namespace veska::platform {

using faults::Fault;
using faults::Fire;

BlockHandle AllocBlock(std::uint64_t size) {
    if (size == 0 || size > kMaxBlockSize) return nullptr;
    if (Fire(Fault::Alloc)) return nullptr;
    BlockHandle block = GlobalAlloc(0x0002 /* GMEM_MOVEABLE */, static_cast<std::size_t>(size));
    if (block != nullptr) faults::Track(Fault::Alloc, +1);
    return block;
}

void *LockBlock(BlockHandle block) {
    if (block == nullptr || Fire(Fault::Lock)) return nullptr;
    return GlobalLock(block);
}

void UnlockBlock(BlockHandle block) { GlobalUnlock(block); }

void FreeBlock(BlockHandle block) {
    if (block == nullptr) return;
    GlobalFree(block);
    faults::Track(Fault::Alloc, -1);
}

std::uint64_t BlockSize(BlockHandle block) { return block == nullptr ? 0 : GlobalSize(block); }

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

}  // namespace veska::platform
