// veska: every function of the library from the command line.
#include <cstdio>
#include <cstring>
#include <new>

#include "help-texts.h"
#include "veska.h"

#ifdef _WIN32
#include <windows.h>

#include "files/widepath.h"
#endif

namespace veska::tool {
namespace {

#ifndef VESKA_VERSION
#error "the build gives the version (project(VERSION) in CMakeLists.txt)"
#endif

// The help texts (help-texts.h) are made from the same source as the
// manual page, tools/veska/help.txt.
constexpr const char *HelpOf(std::string_view command) {
    for (const HelpText &help : kHelpTexts)
        if (command == help.command) return help.text;
    return nullptr;
}

struct Command {
    const char *name;
    int (*run)(std::span<char *const>);
};

constexpr Command kCommands[] = {
    {"info", RunInfo},   {"convert", RunConvert}, {"segment", RunSegment},
    {"rotate", RunRotate}, {"cut", RunCut},       {"presenter", RunPresenter},
};
static_assert(HelpOf("veska") != nullptr);
static_assert(HelpOf("info") && HelpOf("convert") && HelpOf("segment") && HelpOf("rotate") && HelpOf("cut") &&
              HelpOf("presenter"));

int PrintVersion() {
    Print(std::string("veska ") + VESKA_VERSION + "\n");
    return kSuccess;
}

int Interruption() {
    std::fflush(stdout);
    PrintError("veska: interrupted\n");
    return kInterrupted;
}

const Command *FindCommand(const char *name) {
    for (const Command &command : kCommands)
        if (std::strcmp(command.name, name) == 0) return &command;
    return nullptr;
}

int UsageFailure(const char *command, const std::string &message) {
    std::fflush(stdout);
    if (command != nullptr) {
        PrintError(std::string("veska ") + command + ": " + message + "\nTry 'veska " + command + " --help'.\n");
    } else {
        PrintError("veska: " + message + "\nTry 'veska --help'.\n");
    }
    return kUsage;
}

int Main(int argc, char **argv) {
    if (argc < 2) return UsageFailure(nullptr, "no command given");
    const std::string first = argv[1];
    if (first == "--version") return PrintVersion();
    if (first == "--help" || first == "-h" || first == "help") {
        const Command *command = argc > 2 ? FindCommand(argv[2]) : nullptr;
        if (argc > 2 && command == nullptr)
            return UsageFailure(nullptr, "unknown command '" + std::string(argv[2]) + "'");
        Print(HelpOf(command != nullptr ? command->name : "veska"));
        return kSuccess;
    }
    const Command *command = FindCommand(argv[1]);
    if (command == nullptr)
        return UsageFailure(nullptr, "unknown command '" + first + "'");
    CatchInterruptions();
    try {
        const int status = command->run(std::span<char *const>(argv + 2, argc - 2));
        if (WasInterrupted() && status != kInterrupted) return Interruption();
        return status;
    } catch (const HelpRequested &) {
        Print(HelpOf(command->name));
        return kSuccess;
    } catch (const VersionRequested &) {
        return PrintVersion();
    } catch (const Interrupted &) {
        return Interruption();
    } catch (const UsageError &error) {
        return UsageFailure(command->name, error.what());
    } catch (const FileError &error) {
        if (WasInterrupted()) return Interruption();
        ReportFailure(error);
        return kInputFailed;
    } catch (const std::bad_alloc &) {
        // The commands name the file they were at; this is the last resort.
        PrintError(std::string("veska ") + command->name + ": out of memory\n");
        return kInputFailed;
    }
}

}  // namespace

void ReportFailure(const FileError &error) {
    std::fflush(stdout);
    PrintError("veska: " + error.file + ": " + error.what() + "\n");
}

}  // namespace veska::tool

namespace {

int Finish(int status) {
    if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && status == veska::tool::kSuccess) {
        veska::tool::PrintError("veska: standard output: write failed\n");
        return veska::tool::kInputFailed;
    }
    return status;
}

#ifdef _WIN32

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

#endif

}  // namespace

#ifdef _WIN32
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
    return Finish(veska::tool::Main(argc, argv.data()));
}
#else
int main(int argc, char **argv) { return Finish(veska::tool::Main(argc, argv)); }
#endif
