// The test program started again as a child process, for tests that end a
// process from outside (kills), run two processes at once (concurrent hosts)
// or need a process of their own. The child finds its task in an environment
// variable, which a static initializer of the test file reads before main.
#pragma once

#include <optional>
#include <string>

namespace veska::test {

class ChildProcess {
public:
    // This program again, with `variable` set to `value` in its environment.
    // Under an emulator (VESKA_TEST_EMULATOR, a cross build's qemu-user) the
    // child is started through it too. Nothing when it cannot be started.
    static std::optional<ChildProcess> Start(const std::string &variable, const std::string &value);
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&) = delete;
    ~ChildProcess();  // a child still running is killed and waited for

    // Ends the child at once, as a power switch or the task manager would
    // (SIGKILL; TerminateProcess on Windows).
    void Kill();
    // Waits for the child's end: its exit status, or -1 when it did not exit
    // by itself (killed, or the wait failed).
    int Wait();

private:
    ChildProcess() = default;
#ifdef _WIN32
    void *process_ = nullptr;  // HANDLE
#else
    int pid_ = -1;
#endif
    bool done_ = false;
};

// Runs the child to its end: its exit status, or -1.
int RunChildProcess(const std::string &variable, const std::string &value);
// The same, as the kill-point tests call it.
int RunSelfAsChild(const char *variable, const std::string &task);

}  // namespace veska::test
