// veska: every function of the library from the command line.
#include <cstdio>
#include <cstring>
#include <new>

#include "help-texts.h"
#include "system.h"

namespace veska::tool {
namespace {

#ifndef VESKA_VERSION
#error "the build gives the version (project(VERSION) in CMakeLists.txt)"
#endif

// The help texts (help-texts.h) are made from the same source as the
// manual page, tools/veska/help.txt.
constexpr const char *HelpOf(std::string_view command) {
    // Being constexpr, this search also runs at compile time, which the static_asserts below rely
    // on; a name with no text gives nullptr.
    for (const HelpText &help : kHelpTexts)
        if (command == help.command) return help.text;
    return nullptr;
}

// The name is matched exactly as typed; run gets the arguments after it and returns the exit
// status.
struct Command {
    const char *name;
    int (*run)(std::span<char *const>);
};

constexpr Command kCommands[] = {
    {"info", RunInfo},   {"convert", RunConvert}, {"segment", RunSegment},
    {"rotate", RunRotate}, {"cut", RunCut},       {"presenter", RunPresenter},
};
// Main hands HelpOf's result to Print without a null check, so a missing text has to stop the
// build. A command added to kCommands needs its name added here too.
static_assert(HelpOf("veska") != nullptr);
static_assert(HelpOf("info") && HelpOf("convert") && HelpOf("segment") && HelpOf("rotate") && HelpOf("cut") &&
              HelpOf("presenter"));

int PrintVersion() {
    Print(std::string("veska ") + VESKA_VERSION + "\n");
    return kSuccess;
}

int Interruption() {
    // A reader that went away is told nothing; the status says it.
    if (StandardOutputClosed()) return kClosedOutput;
    // What was printed so far goes out ahead of the message.
    FlushOutput();
    PrintError("veska: interrupted\n");
    return kInterrupted;
}

const Command *FindCommand(const char *name) {
    for (const Command &command : kCommands)
        if (std::strcmp(command.name, name) == 0) return &command;
    return nullptr;
}

// A null command means none was recognised, so the hint points to the general help instead of the
// command's own.
int UsageFailure(const char *command, const std::string &message) {
    FlushOutput();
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
        // "veska help cut" and "veska --help cut" both print the text of cut; without a name the
        // general text is printed.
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
        // The check of argc above keeps this count from going negative: "veska info a.jpg" has
        // argc 3, so run gets one argument, a.jpg.
        const int status = command->run(std::span<char *const>(argv + 2, argc - 2));
        // A command may return normally although a signal arrived; its status then gives way to
        // the interruption, unless it already reports one.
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
        // A signal can surface as a failed file, so the interruption is looked for first and the
        // file is not blamed.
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
    FlushOutput();
    PrintError("veska: " + Shown(error.file) + ": " + error.what() + "\n");
}

}  // namespace veska::tool

namespace veska::tool {

int RunTool(int argc, char **argv) {
    const int status = Main(argc, argv);
    FlushOutput();
    // Checked after the flush, which may be what finds the reader gone; this status replaces
    // whatever the command returned.
    if (StandardOutputClosed()) return kClosedOutput;
    const std::string error = StandardOutputError();
    // A write error turns only success into failure; a command that already failed keeps its own
    // status, and the write error goes unmentioned.
    if (!error.empty() && status == kSuccess) {
        PrintError("veska: standard output: write failed: " + error + "\n");
        return kInputFailed;
    }
    return status;
}

}  // namespace veska::tool
