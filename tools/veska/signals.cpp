// Interruption: SIGINT and SIGTERM (on Windows the console's Ctrl-C and
// Ctrl-Break), and a closed standard output, set one flag. Nothing else
// happens in the handler: the commands look at the flag before they start a
// file and before an output takes its name, so that every output present is
// whole and no new file of the tool's stays behind.
#include <atomic>

#include "system.h"

namespace veska::tool {
namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
std::atomic<int> waitingForInput{0};

// Whether the process ends at once: a read of standard input that waits
// (Windows) cannot be cut short any other way, and nothing is written yet.
bool OnInterrupt() {
    interrupted.store(true);
    return waitingForInput.load() > 0;
}

}  // namespace

void CatchInterruptions() {
    os::InstallInterruptHandler(OnInterrupt);
    os::KeepRunningOnClosedPipe();
}

void NoteInterruption() { interrupted.store(true); }
bool WasInterrupted() { return interrupted.load(); }

WaitingForInput::WaitingForInput() { ++waitingForInput; }
WaitingForInput::~WaitingForInput() { --waitingForInput; }

void StopIfInterrupted() {
    if (interrupted.load()) throw Interrupted{};
}

}  // namespace veska::tool
