// Peak resident memory of converting a 1 GiB marker-shifted file cut short
// in its scan data (no EOI, so the output runs to the file's end): through
// the export in a process of its own, and through `veska convert`. Goal:
// at most the input plus the output plus a little. Each run is a child
// process whose high-water mark of resident memory (VmHWM, as wait4 reports
// it) is the figure. Counters: "peak_MiB", "input_MiB", "output_MiB" and
// "vs_in_plus_out", the peak over input plus output.
//
// The file (1 GiB, VESKA_BENCH_MIB to change it) is made once in the
// current folder and removed at the end. The tool is the one built beside
// this program, or VESKA_TOOL.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "veska32.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t InputBytes() {
    const char *mib = std::getenv("VESKA_BENCH_MIB");
    return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

// The output: JFIF header, the 600-byte tables segment, the Huffman tables,
// the scan from its header to the file's end.
struct BigFile {
    std::string path = "conversion-memory-input.vok";
    std::uint64_t size = 0;
    std::uint64_t outSize = 0;

    BigFile() {
        size = InputBytes();
        Bytes head = {'V', 'O', 'K', '9', '4', 'A', 0, 0, 0, 0, 0xFF, 0xC8};
        head.insert(head.end(), 18, 0x10);
        const std::size_t start = head.size();
        Bytes tables = {0xFF, 0xCB, 0x02, 0x56};  // a DQT (shifted) of 598 bytes
        tables.resize(600, 0x21);
        head.insert(head.end(), tables.begin(), tables.end());
        head.insert(head.end(), {0xFF, 0xCA, 0x00, 0x0C, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0});
        outSize = size - start + 20 + 420;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(head.data()), static_cast<std::streamsize>(head.size()));
        // Entropy-like data: random bytes, every 0xFF followed by a stuffed
        // zero, and no EOI: the stream is cut short.
        std::mt19937_64 rng(7);
        Bytes chunk(1 << 20);
        for (std::uint64_t left = size - head.size(); left > 0;) {
            for (std::size_t i = 0; i < chunk.size(); i += 8) {
                const std::uint64_t r = rng();
                std::memcpy(&chunk[i], &r, 8);
            }
            for (std::size_t i = 0; i + 1 < chunk.size(); ++i)
                if (chunk[i] == 0xFF) chunk[++i] = 0x00;
            chunk.back() = 0x00;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            out.write(reinterpret_cast<const char *>(chunk.data()), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    ~BigFile() {
        std::remove(path.c_str());
        std::remove("conversion-memory-output.jpg");
    }
};

BigFile &File() {
    static BigFile file;
    return file;
}

// Runs `child` in a process of its own; its peak resident bytes, or 0 when
// it failed.
template <typename Child>
std::uint64_t PeakOfChild(Child &&child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child() ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

void Report(benchmark::State &state, std::uint64_t peak) {
    const BigFile &f = File();
    if (peak == 0) state.SkipWithError("the conversion failed");
    const double mib = 1024.0 * 1024.0;
    state.counters["peak_MiB"] = static_cast<double>(peak) / mib;
    state.counters["input_MiB"] = static_cast<double>(f.size) / mib;
    state.counters["output_MiB"] = static_cast<double>(f.outSize) / mib;
    state.counters["vs_in_plus_out"] = static_cast<double>(peak) / static_cast<double>(f.size + f.outSize);
}

// The export alone: the file read into memory of its size, converted, the
// block freed.
void BM_ExportPeak(benchmark::State &state) {
    const BigFile &f = File();
    std::uint64_t peak = 0;
    for (auto _ : state) {
        peak = PeakOfChild([&] {
            std::FILE *in = std::fopen(f.path.c_str(), "rb");
            if (in == nullptr) return false;
            Bytes data(f.size);
            const bool read = std::fread(data.data(), 1, data.size(), in) == data.size();
            std::fclose(in);
            int size = 0, flags = 0;
            VESKA_HGLOBAL block =
                read ? ConvertKnownJpegImage(data.data(), static_cast<int>(data.size()), &size, &flags, 0) : nullptr;
            if (block == nullptr || static_cast<std::uint64_t>(size) != f.outSize) return false;
            // Touched as a host that writes it out would touch it.
            const auto *p = static_cast<const volatile std::uint8_t *>(GlobalLock(block));
            std::uint64_t sum = 0;
            for (std::uint64_t i = 0; i < f.outSize; i += 4096) sum += p[i];
            GlobalUnlock(block);
            GlobalFree(block);
            return sum != 1;
        });
    }
    Report(state, peak);
}

// The tool: `veska convert FILE -o OUT --force`.
void BM_ToolPeak(benchmark::State &state) {
    const BigFile &f = File();
    const char *env = std::getenv("VESKA_TOOL");
    const std::string tool = env != nullptr ? env : VESKA_TOOL;
    std::uint64_t peak = 0;
    for (auto _ : state) {
        peak = PeakOfChild([&] {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            execl(tool.c_str(), tool.c_str(), "convert", f.path.c_str(), "-o", "conversion-memory-output.jpg",
                  "--force", static_cast<char *>(nullptr));
            return false;
        });
    }
    Report(state, peak);
}

}  // namespace

BENCHMARK(BM_ExportPeak)->Name("ExportPeakMemory")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolPeak)->Name("ToolPeakMemory")->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
