// The vector level a run of a harness uses, chosen by its input: the low two
// bits of the input's last byte cap the kernels at the reference, SSE2, SSSE3
// or AVX2, so that the fuzzer explores every level the processor has (the
// harnesses link the build of the cores that can be capped), not only its
// best one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/simd.h"

namespace veska::fuzz {

inline void CapLevelFromInput(const std::uint8_t *data, std::size_t size) {
    const int level = size == 0 ? static_cast<int>(platform::SimdLevel::kAvx2) : (data[size - 1] & 3);
    platform::CapSimdLevel(static_cast<platform::SimdLevel>(level));
}

}  // namespace veska::fuzz
