// The rewrite of a 64 MiB file that holds a tagged segment in the middle,
// beside plain copies of the same file (the floor: any rewrite must read the
// file once and write it once). Files live on tmpfs (/dev/shm) when there is
// one, so that device write-back does not blur the figures.
//   BM_StreamCopy:    read and write through one reused 1 MiB buffer, then
//                     rename over the target (what a copy tool does).
//   BM_WholeFileCopy: read the whole file into a fresh movable block, write it
//                     to a new file, rename (the rewrite's shape, without the
//                     search and the cut).
//   BM_Rewrite:       UpdateJPEGFile with the old segment in the middle (only
//                     the bytes around it and the last 512 KiB are planned in
//                     memory; the rest goes through a 1 MiB buffer).
//   BM_RewriteAtEnd:  UpdateJPEGFile with the old segment at the end (only the
//                     last 512 KiB are planned; the rest is streamed through
//                     a 1 MiB buffer).
//   BM_RemoveTornBytes: the torn bytes' removal on the hardest 32 KB tail
//                     (in memory; about 0.2 s, where a search per cut of
//                     every head took 85 s).
// BM_Rewrite and BM_RewriteAtEnd carry "vs_stream_copy" and "vs_whole_copy":
// the time over each copy's (best of several runs each;
// goal at most 1.2 against the stream copy, a plain read and write).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "veska32.h"
#include "memory/blocks.h"
#include "taggedsegment/segment.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSize = std::size_t{64} << 20;
constexpr std::uint16_t kCode = 0xEBFF;
constexpr int kOffset = static_cast<int>(kSize / 2);
constexpr int kOldData = 4000;

// The same bytes, with the segment at the end instead.
constexpr int kAtEnd = static_cast<int>(kSize) - (kOldData + 8);

// Entropy-like bytes (a 0xFF about every 256 bytes) with one segment of the
// code at the middle (and, for the update at the end, one at the end).
const std::vector<std::uint8_t> &Original() {
    static std::vector<std::uint8_t> image = [] {
        std::vector<std::uint8_t> b(kSize);
        std::mt19937_64 rng(3);
        for (std::size_t i = 0; i < kSize; i += 8) {
            std::uint64_t r = rng();
            std::memcpy(&b[i], &r, 8);
        }
        const std::uint8_t head[8] = {0xFF, 0xEB, static_cast<std::uint8_t>((kOldData + 6) & 0xFF),
                                      static_cast<std::uint8_t>((kOldData + 6) >> 8), 0xAB, 0x94, 0x28, 0x47};
        std::memcpy(&b[kOffset], head, 8);
        std::memcpy(&b[kAtEnd], head, 8);
        return b;
    }();
    return image;
}

const std::vector<std::uint8_t> &NewData() {
    static std::vector<std::uint8_t> data(1000, 0x42);
    return data;
}

const fs::path &Folder() {
    static fs::path dir = [] {
        std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
        std::string templ = base + "/veska-bench-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        return fs::path(templ);
    }();
    return dir;
}

struct FolderCleanup {
    ~FolderCleanup() {
        std::error_code ec;
        fs::remove_all(Folder(), ec);
    }
};

bool WriteAll(int fd, const std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void PutOriginal(const fs::path &path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || !WriteAll(fd, Original().data(), Original().size())) std::abort();
    ::close(fd);
}

bool StreamCopy(const fs::path &from, const fs::path &to) {
    static std::vector<std::uint8_t> buffer(1 << 20);
    const fs::path tmp = to.string() + ".new";
    int in = ::open(from.c_str(), O_RDONLY);
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t n; ok && (n = ::read(in, buffer.data(), buffer.size())) > 0;)
        ok = WriteAll(out, buffer.data(), static_cast<std::size_t>(n));
    ::close(in);
    ok = ::close(out) == 0 && ok;
    return ok && std::rename(tmp.c_str(), to.c_str()) == 0;
}

bool WholeFileCopy(const fs::path &from, const fs::path &to) {
    const fs::path tmp = to.string() + ".new";
    int in = ::open(from.c_str(), O_RDONLY);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0) return false;
    VESKA_HGLOBAL block = veska::platform::AllocBlock(static_cast<std::uint64_t>(st.st_size));
    auto *p = static_cast<std::uint8_t *>(veska::platform::LockBlock(block));
    bool ok = p != nullptr;
    for (off_t done = 0; ok && done < st.st_size;) {
        ssize_t n = ::read(in, p + done, static_cast<std::size_t>(st.st_size - done));
        ok = n > 0;
        done += n;
    }
    ::close(in);
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ok = ok && out >= 0 && WriteAll(out, p, static_cast<std::size_t>(st.st_size));
    ok = ::close(out) == 0 && ok;
    veska::platform::UnlockBlock(block);
    veska::platform::FreeBlock(block);
    return ok && std::rename(tmp.c_str(), to.c_str()) == 0;
}

bool Rewrite(const fs::path &path) {
    return UpdateJPEGFile(path.c_str(), kOffset, 0, NewData().data(), static_cast<int>(NewData().size()), kCode) ==
           1;
}

bool RewriteAtEnd(const fs::path &path) {
    return UpdateJPEGFile(path.c_str(), kAtEnd, 1, NewData().data(), static_cast<int>(NewData().size()), kCode) ==
           1;
}

// Best of several timed runs of `run`, each after an untimed `prepare`.
double BestSeconds(const std::function<void()> &prepare, const std::function<bool()> &run) {
    double best = 1e9;
    for (int i = 0; i < 7; ++i) {
        prepare();
        auto t0 = std::chrono::steady_clock::now();
        if (!run()) std::abort();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

const fs::path kSource = "source.jpg";
const fs::path kTarget = "target.jpg";

void PrepareBoth() {
    PutOriginal(Folder() / kSource);
    PutOriginal(Folder() / kTarget);
}

double StreamCopySeconds() {
    return BestSeconds(PrepareBoth, [] { return StreamCopy(Folder() / kSource, Folder() / kTarget); });
}
double WholeCopySeconds() {
    return BestSeconds(PrepareBoth, [] { return WholeFileCopy(Folder() / kSource, Folder() / kTarget); });
}

template <bool (*Copy)(const fs::path &, const fs::path &)>
void BM_Copy(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        PrepareBoth();
        state.ResumeTiming();
        if (!Copy(Folder() / kSource, Folder() / kTarget)) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// One rewrite, timed against the copies. `removed`: the old segments that
// go (the one in the middle takes the one at the end with it: the same code).
template <bool (*Update)(const fs::path &), int removed>
void BM_Update(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        PrepareBoth();
        state.ResumeTiming();
        if (!Update(Folder() / kTarget)) state.SkipWithError("rewrite failed");
    }
    const auto size = fs::file_size(Folder() / kTarget);
    if (size != kSize - removed * (kOldData + 8) + NewData().size() + 8) state.SkipWithError("unexpected result size");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
    const double rewrite = BestSeconds(PrepareBoth, [] { return Update(Folder() / kTarget); });
    state.counters["vs_stream_copy"] = rewrite / StreamCopySeconds();
    state.counters["vs_whole_copy"] = rewrite / WholeCopySeconds();
}

// The torn bytes' removal before an append, on the hardest tail a file can
// have: a whole segment whose data holds 2040 heads with the longest length
// field (its own data: they stay), behind it 1024 torn heads, each followed
// by an empty whole segment (each goes). 32,816 bytes in all. The heads in
// the segment's data are known as its data from the start, so no cut
// searches them again.
void BM_RemoveTornBytes(benchmark::State &state) {
    const auto head = [](std::uint16_t code, std::int16_t length) {
        const auto h = veska::taggedsegment::SegmentHead(code, length - 6);
        return std::vector<std::uint8_t>(h.begin(), h.end());
    };
    std::vector<std::uint8_t> image = {0xFF, 0xD8};
    image.resize(102, 0);
    image.insert(image.end(), {0xFF, 0xD9});
    std::vector<std::uint8_t> inside;
    for (int i = 0; i < 2040; ++i) {
        const auto h = head(0x0000, 0x7FFF);
        inside.insert(inside.end(), h.begin(), h.end());
    }
    const auto outer = head(0xE2FF, static_cast<std::int16_t>(6 + inside.size()));
    image.insert(image.end(), outer.begin(), outer.end());
    image.insert(image.end(), inside.begin(), inside.end());
    for (int i = 0; i < 1024; ++i) {
        for (const auto &h : {head(0x1111, 0x7FFF), head(0x2222, 6)}) image.insert(image.end(), h.begin(), h.end());
    }
    std::uint64_t left = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> work = image;
        left = veska::taggedsegment::RemoveTornBytes(work, kCode);
        benchmark::DoNotOptimize(work.data());
    }
    // Every torn head goes; the segment and the empty ones stay.
    if (left != image.size() - 1024 * 8) state.SkipWithError("unexpected size after the removal");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

FolderCleanup g_cleanup;

}  // namespace

BENCHMARK_TEMPLATE(BM_Copy, StreamCopy)->Name("BM_StreamCopy")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Copy, WholeFileCopy)->Name("BM_WholeFileCopy")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Update, Rewrite, 2)->Name("BM_Rewrite")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Update, RewriteAtEnd, 1)->Name("BM_RewriteAtEnd")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveTornBytes)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
