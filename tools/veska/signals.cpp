// Interruption: SIGINT and SIGTERM, and on Windows the console's Ctrl-C and
// Ctrl-Break, set one flag. Nothing else happens in the handler: the
// commands look at the flag before they start a file and before an output
// takes its name, so that every output present is whole and no new file of
// the tool's stays behind.
#include <atomic>

#include "veska.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace veska::tool {
namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
std::atomic<int> waitingForInput{0};

#ifdef _WIN32
// Runs on a thread of its own that the console starts; returning TRUE keeps
// the process alive so that it can clean up and exit with 130 itself.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interrupted.store(true);
    if (waitingForInput.load() > 0) {
        static const char kMessage[] = "veska: interrupted\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), kMessage, sizeof kMessage - 1, &written, nullptr);
        ExitProcess(kInterrupted);
    }
    return TRUE;
}
#else
void OnSignal(int) { interrupted.store(true); }
#endif

}  // namespace

void CatchInterruptions() {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read of standard input or a pipe comes back at once
    // instead of waiting on after the signal.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

bool WasInterrupted() { return interrupted.load(); }

WaitingForInput::WaitingForInput() { ++waitingForInput; }
WaitingForInput::~WaitingForInput() { --waitingForInput; }

void StopIfInterrupted() {
    if (interrupted.load()) throw Interrupted{};
}

}  // namespace veska::tool
