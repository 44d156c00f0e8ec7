#include "faults/faults.h"

#ifdef VESKA_FAULTS

#include <array>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace veska::platform::faults {
namespace {

// Every piece of state is constant-initialized, so that code running before
// main (a test program started again as a child, say) finds it ready.

// -1: disarmed; otherwise the number of calls still to let through.
constinit std::array<int, static_cast<int>(Fault::Count)> g_remaining = [] {
    std::array<int, static_cast<int>(Fault::Count)> a{};
    a.fill(-1);
    return a;
}();

constinit std::array<int, static_cast<int>(Fault::Count)> g_error{};  // 0: the call's usual reason
constinit std::int64_t g_bytesRead = 0;

constinit long g_liveBlocks = 0;
constinit long g_liveHeap = 0;

constinit int g_changesToEnd = 0;  // 0: never; else the calls until the ending one
constinit int g_changesToTear = 0;  // likewise, for the call ended halfway through
constinit bool g_tearing = false;
constinit std::int64_t g_tornBytes = -1;  // -1: half of the write
constinit int g_changesToAct = 0;  // likewise, for the call ActBefore names
using Act = void (*)();
constinit Act g_act = nullptr;
constinit bool g_recording = false;
constinit std::vector<Change> g_recorded;

}  // namespace

void Arm(Fault fault, int skip, int error) {
    g_remaining[static_cast<int>(fault)] = skip < 0 ? 0 : skip;
    g_error[static_cast<int>(fault)] = error;
}

int ErrorOf(Fault fault, int usual) {
    const int error = g_error[static_cast<int>(fault)];
    return error != 0 ? error : usual;
}

void Reset() {
    g_remaining.fill(-1);
    g_error.fill(0);
    g_bytesRead = 0;
    g_changesToEnd = 0;
    g_changesToTear = 0;
    g_tearing = false;
    g_tornBytes = -1;
    g_changesToAct = 0;
    g_act = nullptr;
    g_recording = false;
    g_recorded.clear();
}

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

void EndBefore(int n) { g_changesToEnd = n < 0 ? 0 : n; }

void ActBefore(int n, void (*act)()) {
    g_changesToAct = n < 0 ? 0 : n;
    g_act = act;
}

void Record() {
    g_recording = true;
    g_recorded.clear();
}

std::vector<Change> Recorded() { return g_recorded; }

void EndHalfwayThrough(int n) {
    g_changesToTear = n < 0 ? 0 : n;
    g_tornBytes = -1;
}

void EndPartwayThrough(int n, std::int64_t bytes) {
    g_changesToTear = n < 0 ? 0 : n;
    g_tornBytes = bytes < 0 ? 0 : bytes;
}

std::int64_t TornLength(std::int64_t count) {
    if (g_tornBytes < 0) return count / 2;
    return g_tornBytes < count ? g_tornBytes : count;
}

void EndNow() {
#ifdef _WIN32
    ExitProcess(kEndedStatus);
#else
    _exit(kEndedStatus);
#endif
}

void Changing(Change change) {
    if (g_changesToEnd > 0 && --g_changesToEnd == 0) EndNow();
    if (g_changesToAct > 0 && --g_changesToAct == 0 && g_act != nullptr) g_act();
    if (g_changesToTear > 0 && --g_changesToTear == 0) {
        if (change != Change::Write) EndNow();
        g_tearing = true;
    }
    if (g_recording) g_recorded.push_back(change);
}

bool Tearing() { return g_tearing; }

long LiveBlocks() { return g_liveBlocks; }
long LiveHeap() { return g_liveHeap; }

std::int64_t BytesRead() { return g_bytesRead; }
void CountRead(std::int64_t count) { g_bytesRead += count; }

void Track(Fault kind, int delta) {
    if (kind == Fault::Alloc) g_liveBlocks += delta;
    if (kind == Fault::Heap) g_liveHeap += delta;
}

}  // namespace veska::platform::faults

#endif
