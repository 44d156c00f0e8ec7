// Presenter descriptions of 10, 1,000 and 100,000 media entries with three
// pairs each: building them through the exports, and producing their text.
// Both costs must grow with the number of entries and nothing more, so every
// row carries "ns_per_entry", which must stay flat across the three sizes.
//
// Floors beside them:
// - Build: "vs_heap" is the build over the bare heap work any such model must
//   do: one allocation and copy per entry and per string (eleven per entry).
// - Text: "vs_memcpy" is the time over a warm memcpy of the same number of
//   bytes; "vs_fresh" over a copy into a newly allocated block of the same
//   size, which is what GetPresenterFileAsHGlobal cannot do better than;
//   "vs_walk" over a bare walk of the description's records and strings.
// All figures are the best of several runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "veska32.h"
#include "presenter/model.h"

#include "timing.h"

namespace {

using veska::bench::BestSeconds;

// What a host adds for each picture of a show.
struct Entry {
    std::string file, caption;
};

std::vector<Entry> Entries(int n) {
    std::vector<Entry> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        const std::string number = std::to_string(1000000 + i).substr(1);
        out.push_back({"C:\\Shows\\Holiday\\picture-" + number + ".jpg", "Picture " + number});
    }
    return out;
}

VESKA_HGLOBAL Build(const std::vector<Entry> &entries) {
    VESKA_HGLOBAL h = CreatePresenterFile();
    for (const Entry &e : entries) {
        MediaEntry *m = AddMediaToPresenterFile(h, e.file.c_str());
        AddKeyToMedia(h, m, "duration", "5000");
        AddKeyToMedia(h, m, "effect", "dissolve");
        AddKeyToMedia(h, m, "caption", e.caption.c_str());
    }
    return h;
}

// The bare heap work of the same build: every record and string allocated
// and copied, nothing linked.
void HeapFloor(const std::vector<Entry> &entries, std::vector<void *> &keep) {
    const auto copy = [&](const char *s) {
        const std::size_t n = std::strlen(s) + 1;
        void *p = std::malloc(n);
        std::memcpy(p, s, n);
        keep.push_back(p);
    };
    for (const Entry &e : entries) {
        keep.push_back(std::malloc(3 * sizeof(void *)));
        copy(e.file.c_str());
        for (const char *k : {"duration", "effect", "caption"}) {
            keep.push_back(std::malloc(3 * sizeof(void *)));
            copy(k);
        }
        copy("5000");
        copy("dissolve");
        copy(e.caption.c_str());
    }
}

void BM_Build(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const auto entries = Entries(n);
    for (auto _ : state) {
        VESKA_HGLOBAL h = Build(entries);
        state.PauseTiming();
        ClosePresenterFile(h);
        state.ResumeTiming();
    }
    const int rounds = n >= 100000 ? 5 : n >= 1000 ? 50 : 2000;
    double build = 1e9, floor = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        VESKA_HGLOBAL h = Build(entries);
        auto t1 = std::chrono::steady_clock::now();
        ClosePresenterFile(h);
        build = std::min(build, std::chrono::duration<double>(t1 - t0).count());

        std::vector<void *> keep;
        keep.reserve(static_cast<std::size_t>(n) * 11);
        t0 = std::chrono::steady_clock::now();
        HeapFloor(entries, keep);
        t1 = std::chrono::steady_clock::now();
        for (void *p : keep) std::free(p);
        floor = std::min(floor, std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["ns_per_entry"] = build * 1e9 / n;
    state.counters["vs_heap"] = build / floor;
}

void BM_Text(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    VESKA_HGLOBAL h = Build(Entries(n));
    const int size = GetPresenterFileSize(h);
    const auto text = [&] {
        VESKA_HGLOBAL block = nullptr;
        benchmark::DoNotOptimize(GetPresenterFileAsHGlobal(h, &block));
        GlobalFree(block);
    };
    for (auto _ : state) text();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);

    std::vector<char> from(size, 'x'), to(size);
    const int rounds = n >= 100000 ? 10 : n >= 1000 ? 200 : 5000;
    const double produce = BestSeconds(text, rounds);
    const double warm = BestSeconds([&] {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
    }, rounds);
    const double fresh = BestSeconds([&] {
        VESKA_HGLOBAL block = GlobalAlloc(VESKA_GMEM_MOVEABLE, std::max(size + 1, 8000));
        void *p = GlobalLock(block);
        std::memcpy(p, from.data(), size);
        benchmark::DoNotOptimize(p);
        GlobalUnlock(block);
        GlobalFree(block);
    }, rounds);
    state.counters["ns_per_entry"] = produce * 1e9 / n;
    state.counters["bytes"] = size;
    state.counters["vs_memcpy"] = produce / warm;
    state.counters["vs_fresh"] = produce / fresh;
    ClosePresenterFile(h);
}

// Touches every record of the description and the first byte of every string
// in text order, copying nothing: the memory floor of any walk that writes
// the text, which for 100,000 entries no longer fits the caches.
unsigned WalkRecords(VESKA_HGLOBAL h) {
    using veska::presenter::KeyEntry;
    unsigned sum = 0;
    const auto *record = static_cast<const veska::presenter::PresenterRecord *>(GlobalLock(h));
    for (const MediaEntry *m = record->media; m != nullptr; m = m->next) {
        sum += static_cast<unsigned char>(m->fileName[0]);
        for (const KeyEntry *p = m->keys; p != nullptr; p = p->next)
            sum += static_cast<unsigned char>(p->key[0]) + static_cast<unsigned char>(p->value[0]);
    }
    GlobalUnlock(h);
    return sum;
}

// The text into a caller's buffer that is already warm: the walk over the
// description and the copying of its strings, without any allocation.
void BM_TextToBuffer(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    VESKA_HGLOBAL h = Build(Entries(n));
    const int size = GetPresenterFileSize(h);
    std::vector<char> buffer(size), from(size, 'x');
    int out = 0;
    const auto text = [&] { benchmark::DoNotOptimize(GetPresenterFileAsBuffer(h, buffer.data(), &out)); };
    for (auto _ : state) text();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    const int rounds = n >= 100000 ? 10 : n >= 1000 ? 200 : 5000;
    const double produce = BestSeconds(text, rounds);
    const double warm = BestSeconds([&] {
        std::memcpy(buffer.data(), from.data(), size);
        benchmark::DoNotOptimize(buffer.data());
    }, rounds);
    const double walk = BestSeconds([&] { benchmark::DoNotOptimize(WalkRecords(h)); }, rounds);
    state.counters["ns_per_entry"] = produce * 1e9 / n;
    state.counters["vs_memcpy"] = produce / warm;
    state.counters["vs_walk"] = produce / walk;
    ClosePresenterFile(h);
}

}  // namespace

BENCHMARK(BM_Build)->ArgName("entries")->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Text)->ArgName("entries")->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextToBuffer)->ArgName("entries")->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
