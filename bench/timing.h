// The figures beside the benchmarks' floors: each ratio compares the best of
// several runs of the operation with the best of several runs of its floor,
// so that a stray slow run on a busy machine weighs on neither.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace veska::bench {

inline double BestSeconds(const std::function<void()> &run, int rounds = 5) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace veska::bench
