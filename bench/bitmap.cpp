// The quarter turn beside its floors. For 24-bit and 8-bit pictures of
// several sizes, three rows each:
//   Memcpy/B/W/H      memcpy of the same byte count (the source's pixels),
//   ColumnWalk/B/W/H  the plain column-by-column walk, one pixel per step,
//   Turn/B/W/H        the tiled turn (veska::bitmap::TurnPixels),
// all into a target already touched. The Turn row carries the counters
// "vs_memcpy" and "vs_column_walk": its time over theirs on the same
// picture (best of several runs each; goal for 24 bits at 8000x6000: at
// most 3 times memcpy). RotateRight/B/W/H times the whole export, which
// also allocates and first touches its block, with "vs_fresh_memcpy": over
// a memcpy into a new block of the same size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bitmap/geometry.h"
#include "veska32.h"

#include "timing.h"

namespace {

using veska::bitmap::RoundToStride;

struct Picture {
    std::uint32_t bytesPerPixel, width, height;
    std::size_t sourceStride, targetStride;
    std::vector<std::uint8_t> bitmap;  // header, table, pixels
    std::vector<std::uint8_t> target;  // turned pixels
    std::size_t pixelOffset;
    std::size_t pixelBytes() const { return sourceStride * height; }
    const std::uint8_t *pixels() const { return bitmap.data() + pixelOffset; }
};

Picture MakePicture(std::uint32_t b, std::uint32_t w, std::uint32_t h) {
    Picture p{b, w, h, RoundToStride(std::uint64_t{w} * b), RoundToStride(std::uint64_t{h} * b),
              {}, {}, b == 1 ? 1064u : 40u};
    p.bitmap.resize(p.pixelOffset + p.pixelBytes());
    std::mt19937_64 rng(w * 31 + h);
    for (std::size_t i = 0; i + 8 <= p.bitmap.size(); i += 8) {
        std::uint64_t r = rng();
        std::memcpy(&p.bitmap[i], &r, 8);
    }
    VESKA_BITMAPINFOHEADER hdr{};
    hdr.biSize = 40;
    hdr.biWidth = static_cast<std::int32_t>(w);
    hdr.biHeight = static_cast<std::int32_t>(h);
    hdr.biPlanes = 1;
    hdr.biBitCount = static_cast<std::uint16_t>(8 * b);
    std::memcpy(p.bitmap.data(), &hdr, sizeof hdr);
    p.target.assign(p.targetStride * w, 1);
    return p;
}

// The plain walk: each target row is a source column, one pixel per step.
void ColumnWalk(const Picture &p, std::uint8_t *target) {
    const std::size_t rowBytes = std::size_t{p.height} * p.bytesPerPixel;
    for (std::uint32_t r = 0; r < p.width; ++r) {
        std::uint8_t *t = target + r * p.targetStride;
        const std::uint8_t *s = p.pixels() + std::size_t{p.width - 1 - r} * p.bytesPerPixel;
        for (std::uint32_t c = 0; c < p.height; ++c) {
            std::memcpy(t, s, p.bytesPerPixel);
            t += p.bytesPerPixel;
            s += p.sourceStride;
        }
        std::memset(target + r * p.targetStride + rowBytes, 0, p.targetStride - rowBytes);
    }
}

void Turn(const Picture &p, std::uint8_t *target) {
    veska::bitmap::TurnPixels(p.pixels(), p.sourceStride, target, p.targetStride, p.width, p.height,
                              p.bytesPerPixel);
}

void Copy(const Picture &p, std::uint8_t *target) {
    std::memcpy(target, p.pixels(), std::min(p.pixelBytes(), p.target.size()));
}

using veska::bench::BestSeconds;

Picture &Get(const benchmark::State &state) {
    static std::vector<Picture> cache;
    const auto b = static_cast<std::uint32_t>(state.range(0));
    const auto w = static_cast<std::uint32_t>(state.range(1));
    const auto h = static_cast<std::uint32_t>(state.range(2));
    for (Picture &p : cache)
        if (p.bytesPerPixel == b && p.width == w && p.height == h) return p;
    cache.clear();  // one picture at a time keeps the memory small
    cache.push_back(MakePicture(b, w, h));
    return cache.back();
}

template <void (*Run)(const Picture &, std::uint8_t *)>
void BM_Pixels(benchmark::State &state) {
    Picture &p = Get(state);
    for (auto _ : state) {
        Run(p, p.target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.pixelBytes()));
}

void BM_Turn(benchmark::State &state) {
    Picture &p = Get(state);
    for (auto _ : state) {
        Turn(p, p.target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.pixelBytes()));
    std::vector<std::uint8_t> walked(p.target.size());
    ColumnWalk(p, walked.data());
    if (walked != p.target) state.SkipWithError("turn differs from the column walk");
    const double turn = BestSeconds([&] { Turn(p, p.target.data()); });
    const double copy = BestSeconds([&] { Copy(p, p.target.data()); });
    const double walk = BestSeconds([&] { ColumnWalk(p, walked.data()); });
    state.counters["vs_memcpy"] = turn / copy;
    state.counters["vs_column_walk"] = turn / walk;
}

void BM_RotateRight(benchmark::State &state) {
    Picture &p = Get(state);
    VESKA_HGLOBAL source = GlobalAlloc(VESKA_GMEM_MOVEABLE, p.bitmap.size());
    std::memcpy(GlobalLock(source), p.bitmap.data(), p.bitmap.size());
    GlobalUnlock(source);
    for (auto _ : state) {
        VESKA_HGLOBAL turned = rotateright(source);
        if (turned == nullptr) state.SkipWithError("rotateright failed");
        GlobalFree(turned);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.pixelBytes()));
    const std::size_t size = p.pixelOffset + p.target.size();
    const double turn = BestSeconds([&] { GlobalFree(rotateright(source)); });
    const double fresh = BestSeconds([&] {
        VESKA_HGLOBAL block = GlobalAlloc(VESKA_GMEM_MOVEABLE, size);
        std::memcpy(GlobalLock(block), p.bitmap.data(), std::min(size, p.bitmap.size()));
        GlobalUnlock(block);
        GlobalFree(block);
    });
    state.counters["vs_fresh_memcpy"] = turn / fresh;
    GlobalFree(source);
}

void Sizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"B", "W", "H"});
    for (int bpp : {3, 1})
        for (auto [w, h] : {std::pair{8000, 6000}, {4000, 3000}, {1920, 1080}, {4001, 2999}})
            b->Args({bpp, w, h});
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Pixels, Copy)->Name("Memcpy")->Apply(Sizes);
BENCHMARK_TEMPLATE(BM_Pixels, ColumnWalk)->Name("ColumnWalk")->Apply(Sizes);
BENCHMARK(BM_Turn)->Name("Turn")->Apply(Sizes);
BENCHMARK(BM_RotateRight)->Name("RotateRight")->Apply(Sizes);

BENCHMARK_MAIN();
