// The fault switch of test builds. A test arms a fault and the platform call
// of that kind which it names fails: the next one, or the one after `skip`
// successful calls. Armed faults fire once. Production builds do not contain
// this switch; Armed() is then a constant false that the compiler removes.
#pragma once

namespace veska::platform::faults {

enum class Fault {
    Alloc,      // AllocBlock returns null
    Lock,       // LockBlock returns null
    Open,       // OpenRead / OpenForUpdate fail
    Create,     // Create / CreateNew fail
    Read,       // Read returns -1
    ShortWrite, // Write / WriteDescriptor transfer half the bytes (at least one less)
    SetLength,  // SetLength fails
    Replace,    // ReplaceFile fails
    Close,      // Close / CloseDescriptor report failure (the file is closed)
    Heap,       // AllocHeap returns null
    Count
};

#ifdef VESKA_FAULTS
// Makes the call of this kind after `skip` successful ones fail.
void Arm(Fault fault, int skip = 0);
// Disarms every fault.
void Reset();
// Called by the platform layer: true when this call must fail.
bool Fire(Fault fault);

// What the platform layer has handed out and not yet taken back: movable
// blocks (AllocBlock minus FreeBlock) and heap allocations (AllocHeap minus
// FreeHeap). Tests compare them before and after a call to show that a
// failure path releases everything it allocated.
long LiveBlocks();
long LiveHeap();
void Track(Fault kind, int delta);  // Alloc: blocks, Heap: heap allocations
#else
constexpr bool Fire(Fault) { return false; }
constexpr void Track(Fault, int) {}
#endif

}  // namespace veska::platform::faults
