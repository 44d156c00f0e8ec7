// Text on standard output and standard error (the console). The tool's text is UTF-8. On
// Windows a console shows it through WriteConsoleW, so that a name in any
// script shows as it is whatever the console's code page; a file or a pipe
// gets the UTF-8 bytes, which is what --json promises.
#include <algorithm>
#include <cstdio>

#include "veska.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "files/widepath.h"
#else
#include <unistd.h>
#endif

namespace veska::tool {
namespace {

#ifdef _WIN32
HANDLE ConsoleOf(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) ? handle : nullptr;
}
#endif

void Write(std::FILE *stream, const std::string &text) {
#ifdef _WIN32
    static HANDLE const consoles[2] = {ConsoleOf(STD_OUTPUT_HANDLE), ConsoleOf(STD_ERROR_HANDLE)};
    HANDLE console = consoles[stream == stdout ? 0 : 1];
    if (console != nullptr) {
        std::fflush(stream);  // what the stream holds goes first
        const std::wstring wide = platform::WideFromUtf8(text);
        std::size_t done = 0;
        while (done < wide.size()) {
            // Consoles take a limited number of characters per call.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            DWORD written = 0;
            if (!WriteConsoleW(console, wide.data() + done, piece, &written, nullptr) || written == 0) break;
            done += written;
        }
        if (done != 0) return;
        // Not a console after all: the bytes, then.
    }
#endif
    std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

void Print(const std::string &text) { Write(stdout, text); }
void PrintError(const std::string &text) { Write(stderr, text); }

void FlushOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
}

void BinaryStandardOutput() {
#ifdef _WIN32
    std::fflush(stdout);
    _setmode(_fileno(stdout), O_BINARY);
#endif
}

bool StandardErrorIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

}  // namespace veska::tool
