// Tests that run once at every kernel level: the reference alone, up to
// SSE2, up to SSSE3, up to AVX2. Each run caps the level for its test, so a
// machine with AVX2 runs its SSE2 kernels in full too; a level the processor
// lacks is skipped (on other processors than x86, all but the reference).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cpu/simd.h"

namespace veska::test {

using platform::SimdLevel;

inline constexpr SimdLevel kSimdLevels[] = {SimdLevel::kReference, SimdLevel::kSse2,
                                            SimdLevel::kSsse3, SimdLevel::kAvx2};

class AtEachLevel : public ::testing::TestWithParam<SimdLevel> {
protected:
    void SetUp() override {
        if (GetParam() > platform::CpuSimdLevel())
            GTEST_SKIP() << "no " << platform::SimdLevelName(GetParam()) << " kernels on this processor";
        platform::CapSimdLevel(GetParam());
    }
    void TearDown() override { platform::CapSimdLevel(SimdLevel::kAvx2); }
};

inline std::string LevelName(const ::testing::TestParamInfo<SimdLevel> &info) {
    return platform::SimdLevelName(info.param);
}

}  // namespace veska::test

// Runs every TEST_P of `suite` (a class derived from AtEachLevel) at each level.
#define VESKA_AT_EACH_LEVEL(suite)                                                   \
    INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::ValuesIn(veska::test::kSimdLevels), \
                             veska::test::LevelName)
