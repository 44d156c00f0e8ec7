// Marker scanning beside memchr over the same 256 MiB buffer, which holds no
// hit. The scans must find two bytes at any offset; memchr finds one, so it
// is the floor. Each scan row carries the counter "vs_memchr": its time over
// memchr's on the same buffer (best of several runs each; goal at most 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "markers/scan.h"

#include "timing.h"

namespace {

constexpr std::size_t kSize = std::size_t{256} << 20;

// Two fillings without the byte 0xD8, so that neither memchr for it nor a
// scan for FF D8 ever stops: zeros (no candidate first byte at all), and
// entropy-like random bytes, which hold a 0xFF about every 256 bytes.
const std::vector<std::uint8_t> &Buffer(int kind) {
    static std::vector<std::uint8_t> zeros(kSize, 0);
    static std::vector<std::uint8_t> noisy = [] {
        std::vector<std::uint8_t> b(kSize);
        std::mt19937_64 rng(7);
        for (std::size_t i = 0; i < kSize; i += 8) {
            std::uint64_t r = rng();
            std::memcpy(&b[i], &r, 8);
        }
        std::replace(b.begin(), b.end(), std::uint8_t{0xD8}, std::uint8_t{0x00});
        return b;
    }();
    return kind == 0 ? zeros : noisy;
}

using veska::bench::BestSeconds;

double MemchrSeconds(const std::vector<std::uint8_t> &b) {
    return BestSeconds([&] { benchmark::DoNotOptimize(std::memchr(b.data(), 0xD8, b.size())); });
}

void BM_Memchr(benchmark::State &state) {
    const auto &b = Buffer(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(std::memchr(b.data(), 0xD8, b.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

template <std::int32_t (*Scan)(std::span<const std::uint8_t>, std::uint32_t)>
void BM_Scan(benchmark::State &state) {
    const auto &b = Buffer(static_cast<int>(state.range(0)));
    std::int32_t r = 0;
    for (auto _ : state) {
        r = Scan(b, 0xD8FF);
        benchmark::DoNotOptimize(r);
    }
    if (r != -1) state.SkipWithError("unexpected hit");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
    const double scan = BestSeconds([&] { benchmark::DoNotOptimize(Scan(b, 0xD8FF)); });
    state.counters["vs_memchr"] = scan / MemchrSeconds(b);
}

}  // namespace

BENCHMARK(BM_Memchr)->ArgName("noisy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Scan, veska::markers::FindMarkerCode)
    ->Name("FindMarkerCode")->ArgName("noisy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Scan, veska::markers::FindTaggedSegment)
    ->Name("FindTaggedSegment")->ArgName("noisy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
