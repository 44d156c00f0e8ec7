// The two conversions on files of 1 MiB and 64 MiB, each beside its floors:
// memcpy of the output size into memory already touched (warm), and the same
// copy into a block freshly allocated the way the export allocates it. The
// exports pay for the fresh block; the cores (planning and writing into warm
// memory) do not. Counters: "vs_memcpy" and "vs_fresh", the row's time over
// the floor's on the same size (best of several runs each; goal: the cores
// at most 2 x memcpy).
//
// The files hold entropy-like scan data: random bytes in which every 0xFF is
// followed by a stuffed 0x00, as in a real stream (a 0xFF about every 256
// bytes), so the marker searches and the unshifting copy meet prefixes at the
// density they meet in pictures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "veska32.h"
#include "jpegvariants/convert.h"
#include "memory/blocks.h"

#include "timing.h"

namespace {

namespace jv = veska::jpegvariants;
using Bytes = std::vector<std::uint8_t>;

void EntropyData(Bytes &b, std::size_t size) {
    std::mt19937_64 rng(42);
    const std::size_t begin = b.size();
    b.resize(begin + size);
    for (std::size_t i = begin; i < b.size(); i += 8) {
        std::uint64_t r = rng();
        std::memcpy(&b[i], &r, std::min<std::size_t>(8, b.size() - i));
    }
    for (std::size_t i = begin; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF) b[++i] = 0x00;
    if (b.back() == 0xFF) b.back() = 0x00;
}

// Kind 0: marker-shifted; kind 1: bitmap-wrapped with a DHT and an APP1.
const Bytes &File(int kind, std::size_t size) {
    static std::map<std::pair<int, std::size_t>, Bytes> files;
    Bytes &b = files[{kind, size}];
    if (!b.empty()) return b;
    // The tables and the frame header a decoder reads: two quantization
    // tables, three components (shifted for the marker-shifted file).
    Bytes segments = {0xFF, static_cast<std::uint8_t>(kind == 0 ? 0xCB : 0xDB), 0x00, 0x84, 0x00};
    segments.insert(segments.end(), 64, 0x21);
    segments.push_back(0x01);
    segments.insert(segments.end(), 64, 0x21);
    segments.insert(segments.end(), {0xFF, static_cast<std::uint8_t>(kind == 0 ? 0xA0 : 0xC0), 0x00, 0x11, 0x08, 0x00,
                                     0x40, 0x00, 0x40, 0x03, 0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
    if (kind == 0) {
        b = {'V', 'O', 'K', '9', '4', 'A', 0, 0, 0, 0, 0xFF, 0xC8};
        b.insert(b.end(), 18, 0x10);
        b.insert(b.end(), segments.begin(), segments.end());
        b.insert(b.end(), {0xFF, 0xCA, 0x00, 0x0C, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0});
        EntropyData(b, size - b.size() - 2);
        b.insert(b.end(), {0xFF, 0xC9});
    } else {
        b.assign(54, 0);
        b[0] = 'B';
        b[1] = 'M';
        std::memcpy(&b[30], "JPEG", 4);
        b.insert(b.end(), {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, 2});
        b.insert(b.end(), segments.begin(), segments.end());
        b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
        b.insert(b.end(), 16, 0x00);
        b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0});
        EntropyData(b, size - b.size() - 2);
        b.insert(b.end(), {0xFF, 0xD9});
    }
    return b;
}

std::uint64_t OutSize(int kind, const Bytes &b) {
    return kind == 0 ? jv::PlanVokConversion(b, false)->outSize : jv::PlanPicConversion(b)->outSize;
}

double BestSeconds(const std::function<void()> &run) { return veska::bench::BestSeconds(run, 7); }

struct Floors {
    double memcpy;
    double fresh;
};

// The floors for copying n bytes from src.
Floors FloorsFor(const Bytes &src, std::uint64_t n) {
    Bytes dst(n, 1);
    const std::size_t copy = std::min<std::size_t>(src.size(), n);
    Floors f;
    f.memcpy = BestSeconds([&] {
        std::memcpy(dst.data(), src.data(), copy);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    });
    f.fresh = BestSeconds([&] {
        VESKA_HGLOBAL h = veska::platform::AllocBlock(n);
        void *p = veska::platform::LockBlock(h);
        std::memcpy(p, src.data(), copy);
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
        veska::platform::UnlockBlock(h);
        veska::platform::FreeBlock(h);
    });
    return f;
}

void Report(benchmark::State &state, std::size_t bytes, double seconds, const Floors &f) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["vs_memcpy"] = seconds / f.memcpy;
    state.counters["vs_fresh"] = seconds / f.fresh;
}

void BM_Memcpy(benchmark::State &state) {
    const Bytes &b = File(static_cast<int>(state.range(1)), std::size_t(state.range(0)) << 20);
    Bytes dst(b.size(), 1);
    for (auto _ : state) {
        std::memcpy(dst.data(), b.data(), b.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

void BM_FreshCopy(benchmark::State &state) {
    const Bytes &b = File(static_cast<int>(state.range(1)), std::size_t(state.range(0)) << 20);
    for (auto _ : state) {
        VESKA_HGLOBAL h = veska::platform::AllocBlock(b.size());
        void *p = veska::platform::LockBlock(h);
        std::memcpy(p, b.data(), b.size());
        benchmark::DoNotOptimize(p);
        veska::platform::UnlockBlock(h);
        veska::platform::FreeBlock(h);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

// The export: plan, fresh block, write, flags.
void BM_Export(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(1));
    const Bytes &b = File(kind, std::size_t(state.range(0)) << 20);
    const int n = static_cast<int>(b.size());
    auto run = [&] {
        int size = 0, flags = 0;
        VESKA_HGLOBAL h = kind == 0 ? ConvertVOKImage(b.data(), n, &size, &flags, 0)
                              : ConvertPICImage(b.data(), n, &size, &flags);
        benchmark::DoNotOptimize(h);
        if (h == nullptr || flags != (kind == 0 ? 16 : 17)) state.SkipWithError("not converted");
        GlobalFree(h);
    };
    for (auto _ : state) run();
    Report(state, b.size(), BestSeconds(run), FloorsFor(b, OutSize(kind, b)));
}

// The core alone: plan and write into warm memory (and, for the wrapped
// format, the flags search over the output).
void BM_Core(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(1));
    const Bytes &b = File(kind, std::size_t(state.range(0)) << 20);
    Bytes out(OutSize(kind, b));
    auto run = [&] {
        if (kind == 0) {
            const auto plan = jv::PlanVokConversion(b, false);
            jv::WriteVokConversion(b, *plan, out);
        } else {
            const auto plan = jv::PlanPicConversion(b);
            jv::WritePicConversion(b, *plan, out);
            benchmark::DoNotOptimize(jv::PicImageFlags(out));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state) run();
    Report(state, b.size(), BestSeconds(run), FloorsFor(b, out.size()));
}

// Bytes per second, and "vs_memchr": the best time of `run` over memchr's
// through as many bytes that hold no hit.
void ReportVsMemchr(benchmark::State &state, std::size_t size, const std::function<void()> &run) {
    const Bytes none(size, 0);
    const double floor = BestSeconds([&] {
        benchmark::DoNotOptimize(std::memchr(none.data(), 1, none.size()));
        benchmark::ClobberMemory();
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["vs_memchr"] = BestSeconds(run) / floor;
}

// Locating the stream alone: the walk from marker to marker, whose long part
// is the entropy-coded data, beside memchr over as many bytes that hold no
// hit (counter "vs_memchr").
void BM_Locate(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(1));
    const Bytes &b = File(kind, std::size_t(state.range(0)) << 20);
    const std::int64_t from = kind == 0 ? 30 : 56;  // past the SOI (and the header)
    if (jv::WalkStream(b, from, kind == 0 ? jv::StreamView::Unshifted : jv::StreamView::Plain).how != jv::WalkEnd::Eoi)
        state.SkipWithError("the stream cannot be walked");
    auto run = [&] {
        if (kind == 0) {
            benchmark::DoNotOptimize(jv::LocateVokStream(b, false));
        } else {
            benchmark::DoNotOptimize(jv::LocatePicStream(b));
        }
    };
    for (auto _ : state) run();
    ReportVsMemchr(state, b.size(), run);
}

// A marker-shifted file built to make the stream hard to find: a chain of
// shifted SOIs, each among the header bytes behind the one before (so each
// starts the stream instead of it), then a tail of markers without a
// length, which a walk steps through two bytes at a time. Finding the
// stream walks the tail once, not once per SOI: the time grows with the
// file's size, not with its square (32 MiB in about 18 times the time of 1).
void BM_LocateChainedSois(benchmark::State &state) {
    const std::size_t size = std::size_t(state.range(0)) << 20;
    Bytes b = {'V', 'O', 'K', '9', '4', 'A'};
    b.resize(16, 0);
    while (b.size() < size / 2) {
        const std::uint8_t block[16] = {0xFF, 0xC8, 0x00, 0x00, 0xFF, 0xD0, 0xFF, 0xFE};
        b.insert(b.end(), block, block + 16);
    }
    while (b.size() < size) b.insert(b.end(), {0xFF, 0x01});
    for (auto _ : state) benchmark::DoNotOptimize(jv::LocateVokStream(b, false));
    ReportVsMemchr(state, b.size(), [&] { benchmark::DoNotOptimize(jv::LocateVokStream(b, false)); });
}

// A file of nothing but SOI markers back to back (FF D8 in a bitmap-wrapped
// file, FF C8 in a marker-shifted one), as a damaged card can hold: finding
// that it holds no stream is one pass at the walk's usual speed (goal: 100
// MB/s and more), not a walk per SOI. "vs_memchr" as above.
void BM_SoiChain(benchmark::State &state) {
    const bool wrapped = state.range(1) != 0;
    const std::size_t size = std::size_t(state.range(0)) << 20;
    Bytes b(wrapped ? 54 : 16, 0);
    if (wrapped) {
        b[0] = 'B';
        b[1] = 'M';
        std::memcpy(&b[30], "JPEG", 4);
    } else {
        std::memcpy(b.data(), "VOK94A", 6);
    }
    while (b.size() + 2 <= size) b.insert(b.end(), {0xFF, static_cast<std::uint8_t>(wrapped ? 0xD8 : 0xC8)});
    auto run = [&] {
        jv::Status status = jv::Status::Whole;
        if (wrapped) {
            jv::PlanPicConversion(b, &status);
        } else {
            jv::PlanVokConversion(b, false, &status);
        }
        if (status != jv::Status::CutInMetadata) state.SkipWithError("not the answer for a chain of SOIs");
        benchmark::DoNotOptimize(status);
    };
    for (auto _ : state) run();
    ReportVsMemchr(state, b.size(), run);
}

void Sizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"MiB", "wrapped"});
    for (int kind : {0, 1})
        for (int mib : {1, 64}) b->Args({mib, kind});
    b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Apply(Sizes);
BENCHMARK(BM_FreshCopy)->Apply(Sizes);
BENCHMARK(BM_Locate)->Name("Locate")->Apply(Sizes);
BENCHMARK(BM_LocateChainedSois)->Name("LocateChainedSois")->ArgName("MiB")->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoiChain)->Name("SoiChain")->ArgNames({"MiB", "wrapped"})->Args({1, 0})->Args({48, 0})->Args({1, 1})->Args({48, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core)->Name("Core")->Apply(Sizes);
BENCHMARK(BM_Export)->Name("ConvertExport")->Apply(Sizes);

BENCHMARK_MAIN();
