/*
 * Keeps one countdown per fault kind, which Arm sets and Fire consumes, beside two running
 * balances that Track adjusts. All of it is plain shared state without locking.
 */
#include "platform/faults.h"

#ifdef VESKA_FAULTS

#include <array>

namespace veska::platform::faults {
namespace {

// -1: disarmed; otherwise the number of calls still to let through.
std::array<int, static_cast<int>(Fault::Count)> g_remaining = [] {
    std::array<int, static_cast<int>(Fault::Count)> a{};
    a.fill(-1);
    return a;
}();

long g_liveBlocks = 0;
long g_liveHeap = 0;

}  // namespace

void Arm(Fault fault, int skip) { g_remaining[static_cast<int>(fault)] = skip < 0 ? 0 : skip; }

void Reset() { g_remaining.fill(-1); }

// After Arm(f, 2) two calls pass (2 to 1, 1 to 0), the third fails and sets -1, so later ones
// pass.
bool Fire(Fault fault) {
    int &remaining = g_remaining[static_cast<int>(fault)];
    if (remaining < 0) return false;
    if (remaining > 0) {
        --remaining;
        return false;
    }
    remaining = -1;
    return true;
}

long LiveBlocks() { return g_liveBlocks; }
long LiveHeap() { return g_liveHeap; }

void Track(Fault kind, int delta) {
    if (kind == Fault::Alloc) g_liveBlocks += delta;
    if (kind == Fault::Heap) g_liveHeap += delta;
}

}  // namespace veska::platform::faults

#endif
