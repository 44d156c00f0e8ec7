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
    Count
};

#ifdef VESKA_FAULTS
// Makes the call of this kind after `skip` successful ones fail.
void Arm(Fault fault, int skip = 0);
// Disarms every fault.
void Reset();
// Called by the platform layer: true when this call must fail.
bool Fire(Fault fault);
#else
constexpr bool Fire(Fault) { return false; }
#endif

}  // namespace veska::platform::faults
