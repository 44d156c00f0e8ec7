// rotateright as a 32-bit Windows host sees it, beside the floor every
// export that returns a new block pays: GlobalAlloc of the result's size,
// a memcpy into it (which first touches its pages) and GlobalFree. A warm
// memcpy of the same size, into memory already touched, is shown too.
//
// Each figure is the best of several rounds, so that a stray slow run on a
// busy machine weighs on neither side. Goals at 8000x6000: the 24-bit turn
// at most 1.3 times the fresh-block floor, the 8-bit turn at most 1.15.
//
// Usage: bench_turn_host [ROUNDS]   (default 9)
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "veska32.h"

namespace {

double Now() {
    static const double tick = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * tick;
}

template <class Run>
double Time(Run run) {
    const double t0 = Now();
    run();
    return Now() - t0;
}

void Put32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t Stride(std::uint64_t bytes) { return (bytes + 3) & ~std::uint64_t{3}; }

// A packed bottom-up bitmap of random pixels in a movable block.
VESKA_HGLOBAL MakeBitmap(unsigned bytesPerPixel, unsigned width, unsigned height, std::size_t &outSize) {
    const std::size_t table = bytesPerPixel == 1 ? 1024 : 0;
    const std::size_t pixels = static_cast<std::size_t>(Stride(std::uint64_t{width} * bytesPerPixel) * height);
    const std::size_t size = 40 + table + pixels;
    VESKA_HGLOBAL block = GlobalAlloc(VESKA_GMEM_MOVEABLE, size);
    if (block == nullptr) return nullptr;
    auto *p = static_cast<std::uint8_t *>(GlobalLock(block));
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < size; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::memcpy(p + i, &x, size - i < 4 ? size - i : 4);
    }
    std::memset(p, 0, 40);
    Put32(p, 40);
    Put32(p + 4, width);
    Put32(p + 8, height);
    p[12] = 1;
    p[14] = static_cast<std::uint8_t>(8 * bytesPerPixel);
    Put32(p + 20, static_cast<std::uint32_t>(pixels));
    GlobalUnlock(block);
    outSize = size;
    return block;
}

bool Measure(unsigned bytesPerPixel, unsigned width, unsigned height, int rounds) {
    std::size_t sourceSize = 0;
    VESKA_HGLOBAL source = MakeBitmap(bytesPerPixel, width, height, sourceSize);
    if (source == nullptr) {
        std::printf("%u-bit %ux%u: no memory for the source\n", 8 * bytesPerPixel, width, height);
        return false;
    }
    VESKA_HGLOBAL probe = rotateright(source);
    if (probe == nullptr) {
        std::printf("%u-bit %ux%u: rotateright failed\n", 8 * bytesPerPixel, width, height);
        GlobalFree(source);
        return false;
    }
    const std::size_t size = GlobalSize(probe);
    GlobalFree(probe);

    const void *from = GlobalLock(source);
    const std::size_t copied = size < sourceSize ? size : sourceSize;
    std::vector<std::uint8_t> warm(size, 1);
    // The three are timed in turn within each round, so that a busy spell
    // of the machine falls on all of them alike.
    double turn = 1e9, fresh = 1e9, copy = 1e9;
    for (int i = 0; i < rounds; ++i) {
        turn = std::min(turn, Time([&] { GlobalFree(rotateright(source)); }));
        fresh = std::min(fresh, Time([&] {
            VESKA_HGLOBAL block = GlobalAlloc(VESKA_GMEM_MOVEABLE, size);
            std::memcpy(GlobalLock(block), from, copied);
            GlobalUnlock(block);
            GlobalFree(block);
        }));
        copy = std::min(copy, Time([&] {
            std::memcpy(warm.data(), from, copied);
            // Keeps the copy from being dropped as unused.
            volatile std::uint8_t sink = warm[copied / 2];
            (void)sink;
        }));
    }
    GlobalUnlock(source);
    GlobalFree(source);
    std::printf("%2u-bit %5ux%-5u turn %8.2f ms  fresh block %8.2f ms  warm memcpy %8.2f ms"
                "  turn/fresh %.3f  turn/memcpy %.2f\n",
                8 * bytesPerPixel, width, height, turn * 1e3, fresh * 1e3, copy * 1e3, turn / fresh,
                turn / copy);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    static const unsigned sizes[][2] = {{8000, 6000}, {4000, 3000}, {1920, 1080}, {4001, 2999}};
    bool ok = true;
    for (unsigned b : {3u, 1u})
        for (const auto &wh : sizes) ok = Measure(b, wh[0], wh[1], rounds > 0 ? rounds : 1) && ok;
    return ok ? 0 : 1;
}
