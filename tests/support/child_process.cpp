/*
 * Starts the running test program a second time and hands it a task through one environment
 * variable. Start puts the variable into this process's own environment, lets the child inherit it
 * and removes it again. The object then owns the process handle or pid until Wait collects the
 * child, and done_ records that nothing is left to kill or collect.
 */
#include "support/child_process.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace veska::test {

std::optional<ChildProcess> ChildProcess::Start(const std::string &variable, const std::string &value) {
    ChildProcess child;
#ifdef _WIN32
    wchar_t exe[32768];
    const DWORD length = GetModuleFileNameW(nullptr, exe, 32768);
    if (length == 0 || length >= 32768) return std::nullopt;
    // The quotes keep a path with spaces together as the child's first argument.
    std::wstring command = std::wstring(L"\"") + exe + L"\"";
    SetEnvironmentVariableA(variable.c_str(), value.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA(variable.c_str(), nullptr);
    if (!started) return std::nullopt;
    CloseHandle(pi.hThread);
    child.process_ = pi.hProcess;
#else
    std::vector<std::string> words;
    if (const char *emulator = std::getenv("VESKA_TEST_EMULATOR")) {
        std::istringstream in(emulator);
        for (std::string word; in >> word;) words.push_back(word);
    }
    char self[4096];
    // readlink writes no terminating zero, so one byte is kept back for it.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return std::nullopt;
    self[length] = 0;
    words.emplace_back(self);
    // These pointers lead into the strings of words, so the list must be complete first; adding to
    // it later could move them.
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    setenv(variable.c_str(), value.c_str(), 1);
    pid_t pid = 0;
    // The search along PATH lets the emulator be given by bare name.
    const int spawned = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    unsetenv(variable.c_str());
    if (spawned != 0) return std::nullopt;
    child.pid_ = pid;
#endif
    return child;
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept {
#ifdef _WIN32
    process_ = other.process_;
    other.process_ = nullptr;
#else
    pid_ = other.pid_;
    other.pid_ = -1;
#endif
    done_ = other.done_;
    // Marks the source as finished, so its destructor leaves the moved child alone.
    other.done_ = true;
}

ChildProcess::~ChildProcess() {
    if (done_) return;
    Kill();
    Wait();
}

// Leaves done_ unset: a killed child must still be collected by Wait.
void ChildProcess::Kill() {
    if (done_) return;
#ifdef _WIN32
    TerminateProcess(process_, 9);
#else
    ::kill(pid_, SIGKILL);
#endif
}

int ChildProcess::Wait() {
    if (done_) return -1;
    // Set before waiting, so a second Wait returns -1 and a later Kill cannot hit a reused pid.
    done_ = true;
#ifdef _WIN32
    WaitForSingleObject(process_, INFINITE);
    DWORD status = 0;
    const BOOL got = GetExitCodeProcess(process_, &status);
    CloseHandle(process_);
    process_ = nullptr;
    // TerminateProcess above gives 9; nothing of the child's own ends so.
    return got && status != 9 ? static_cast<int>(status) : -1;
#else
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
#endif
}

// A result of -1 also covers a child that could not be started.
int RunChildProcess(const std::string &variable, const std::string &value) {
    auto child = ChildProcess::Start(variable, value);
    return child ? child->Wait() : -1;
}

int RunSelfAsChild(const char *variable, const std::string &task) { return RunChildProcess(variable, task); }

}  // namespace veska::test
