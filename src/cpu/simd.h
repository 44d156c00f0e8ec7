// The instruction sets the vector kernels may use. Each kernel is its own
// function, compiled for its instruction set alone (a target attribute),
// beside a plain reference function that computes exactly the same and that
// every platform builds; nothing else is compiled for more than the
// platform's baseline (plain i686 for the 32-bit DLL). Which kernel runs is
// decided per call from KernelLevel(), which asks the processor once.
#pragma once

namespace veska::platform {

// In increasing order: each level includes the ones below it.
enum class SimdLevel : int { kReference = 0, kSse2 = 1, kSsse3 = 2, kAvx2 = 3 };

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
// The x86 kernels are built (they run only where the processor has them).
#define VESKA_X86_KERNELS 1
#endif

// The best level the processor and the operating system support (AVX2 only
// where the system saves the vector registers); kReference where no kernels
// are built. Found on the first call and kept.
SimdLevel CpuSimdLevel();

// The level the kernels use: CpuSimdLevel(), or less in a test build that
// capped it.
SimdLevel KernelLevel();

const char *SimdLevelName(SimdLevel level);

#if defined(VESKA_FAULTS) || defined(VESKA_LEVEL_CAP)
// Test and fuzzing builds only (VESKA_LEVEL_CAP): from now on the kernels
// use at most `cap` (kAvx2 lifts the cap), so that every kernel the
// processor has can be held against the reference in one process.
void CapSimdLevel(SimdLevel cap);
#endif

}  // namespace veska::platform
