// The movable memory blocks of hosts other than Windows (memory_posix.cpp),
// under their Windows names and with C linkage: libveska32.so exports them,
// so that a native host handles the blocks it is given as a Windows one
// does. None of them throws.
#pragma once

#ifndef _WIN32
#include <cstddef>

#define VESKA_MEMORY_API extern "C" __attribute__((visibility("default")))

VESKA_MEMORY_API void *GlobalAlloc(unsigned int flags, std::size_t bytes) noexcept;
VESKA_MEMORY_API void *GlobalLock(void *block) noexcept;
VESKA_MEMORY_API int GlobalUnlock(void *block) noexcept;
VESKA_MEMORY_API void *GlobalFree(void *block) noexcept;
VESKA_MEMORY_API std::size_t GlobalSize(void *block) noexcept;

#ifdef VESKA_FAULTS
#include <cstdint>
namespace veska::platform {
// Test builds only: the handle the next GlobalAlloc tries first (so that a
// test can walk across the end of the handle space without 2^28 real
// allocations), and the largest handle there is.
void StartBlockHandlesAt(std::uintptr_t next);
std::uintptr_t LastBlockHandle();
}  // namespace veska::platform
#endif
#endif
