// The process's entry on Windows: the arguments from the wide command line
// (-municode), so that a name in any script arrives whole; inside the tool
// they are UTF-8.
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "files/widepath.h"
#include "system.h"

namespace {

// The command line split as the C run-time splits it (backslashes before a
// quote halve, "" inside quotes is a quote), noting which arguments held
// quotes: those are never expanded as patterns.
std::vector<std::pair<std::wstring, bool>> SplitCommandLine(const wchar_t *p) {
    std::vector<std::pair<std::wstring, bool>> out;
    if (p == nullptr) return out;
    // The program's name: quotes group, nothing is escaped.
    std::wstring program;
    bool inQuote = false;
    for (; *p != 0 && (inQuote || (*p != L' ' && *p != L'\t')); ++p) {
        if (*p == L'"') {
            inQuote = !inQuote;
        } else {
            program += *p;
        }
    }
    out.emplace_back(program, false);
    for (;;) {
        while (*p == L' ' || *p == L'\t') ++p;
        if (*p == 0) break;
        std::wstring arg;
        bool quoted = false;
        inQuote = false;
        for (;;) {
            std::size_t backslashes = 0;
            while (*p == L'\\') ++p, ++backslashes;
            if (*p == L'"') {
                arg.append(backslashes / 2, L'\\');
                if (backslashes % 2 != 0) {
                    arg += L'"';
                } else if (inQuote && p[1] == L'"') {
                    arg += L'"';
                    ++p;
                } else {
                    inQuote = !inQuote;
                    quoted = true;
                }
                ++p;
                continue;
            }
            arg.append(backslashes, L'\\');
            if (*p == 0 || (!inQuote && (*p == L' ' || *p == L'\t'))) break;
            arg += *p++;
        }
        out.emplace_back(std::move(arg), quoted);
    }
    return out;
}

}  // namespace

// The C run-time expands no pattern itself: the tool does it for the
// arguments that name files (CommandLine::files), sorted, and says so when
// one matches nothing.
extern "C" int _dowildcard;
int _dowildcard = 0;

// The arguments come from the wide command line (-municode), so that a name
// in any script arrives whole; inside the tool they are UTF-8.
int wmain(int argc, wchar_t **wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(veska::platform::Utf8FromWide(wargv[i]));
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Quotes the run-time has taken away: known when our own split of the
    // command line gives the same arguments.
    const auto split = SplitCommandLine(GetCommandLineW());
    std::vector<bool> quoted(args.size(), false);
    bool same = split.size() == static_cast<std::size_t>(argc);
    for (int i = 1; same && i < argc; ++i) same = split[i].first == wargv[i];
    if (same)
        for (int i = 1; i < argc; ++i) quoted[i] = split[i].second;
    veska::tool::SetQuotedArguments(quoted, argv.data());
    return veska::tool::RunTool(argc, argv.data());
}
