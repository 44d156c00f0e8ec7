#include "cpu/simd.h"

#include <atomic>

namespace veska::platform {
namespace {

// The processor's level, -1 until first asked. Threads that ask at once
// each find the same value, so a relaxed store is enough; a plain int-sized
// atomic needs no lock and no run-time support on any target.
std::atomic<int> gCpuLevel{-1};

#if defined(VESKA_FAULTS) || defined(VESKA_LEVEL_CAP)
std::atomic<int> gCap{static_cast<int>(SimdLevel::kAvx2)};
#endif

SimdLevel Detect() {
#ifdef VESKA_X86_KERNELS
    __builtin_cpu_init();
    // The compiler's processor model checks that the system saves the AVX
    // registers (XGETBV) before it reports AVX2.
    if (__builtin_cpu_supports("avx2")) return SimdLevel::kAvx2;
    if (__builtin_cpu_supports("ssse3")) return SimdLevel::kSsse3;
    if (__builtin_cpu_supports("sse2")) return SimdLevel::kSse2;
#endif
    return SimdLevel::kReference;
}

}  // namespace

SimdLevel CpuSimdLevel() {
    int level = gCpuLevel.load(std::memory_order_relaxed);
    if (level < 0) {
        level = static_cast<int>(Detect());
        gCpuLevel.store(level, std::memory_order_relaxed);
    }
    return static_cast<SimdLevel>(level);
}

SimdLevel KernelLevel() {
    const SimdLevel cpu = CpuSimdLevel();
#if defined(VESKA_FAULTS) || defined(VESKA_LEVEL_CAP)
    const int cap = gCap.load(std::memory_order_relaxed);
    if (static_cast<int>(cpu) > cap) return static_cast<SimdLevel>(cap);
#endif
    return cpu;
}

const char *SimdLevelName(SimdLevel level) {
    switch (level) {
        case SimdLevel::kReference: return "Reference";
        case SimdLevel::kSse2: return "Sse2";
        case SimdLevel::kSsse3: return "Ssse3";
        case SimdLevel::kAvx2: return "Avx2";
    }
    return "?";
}

#if defined(VESKA_FAULTS) || defined(VESKA_LEVEL_CAP)
void CapSimdLevel(SimdLevel cap) { gCap.store(static_cast<int>(cap), std::memory_order_relaxed); }
#endif

}  // namespace veska::platform
