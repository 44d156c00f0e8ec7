// Starting the running test program again as a child, as the kill-point
// tests do: the child finds its task in an environment variable, does it
// (in code run before main) and is ended by the fault switch.
#pragma once

#include <string>

namespace veska::test {

// Runs this program again with `variable` set to `task`, waits for it and
// gives its exit status, or -1 when it cannot be started or did not exit.
// A cross build's tests run under an emulator, which must start the child
// too: VESKA_TEST_EMULATOR holds its command, words separated by spaces.
int RunSelfAsChild(const char *variable, const std::string &task);

}  // namespace veska::test
