// veska: every function of the library from the command line.
#include <cstdio>
#include <cstring>
#include <new>

#include "help-texts.h"
#include "veska.h"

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
    std::printf("veska %s\n", VESKA_VERSION);
    return kSuccess;
}

int Interruption() {
    std::fflush(stdout);
    std::fprintf(stderr, "veska: interrupted\n");
    return kInterrupted;
}

const Command *FindCommand(const char *name) {
    for (const Command &command : kCommands)
        if (std::strcmp(command.name, name) == 0) return &command;
    return nullptr;
}

int UsageFailure(const char *command, const char *message) {
    if (command != nullptr) {
        std::fprintf(stderr, "veska %s: %s\nTry 'veska %s --help'.\n", command, message, command);
    } else {
        std::fprintf(stderr, "veska: %s\nTry 'veska --help'.\n", message);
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
            return UsageFailure(nullptr, ("unknown command '" + std::string(argv[2]) + "'").c_str());
        std::fputs(HelpOf(command != nullptr ? command->name : "veska"), stdout);
        return kSuccess;
    }
    const Command *command = FindCommand(argv[1]);
    if (command == nullptr)
        return UsageFailure(nullptr, ("unknown command '" + first + "'").c_str());
    CatchInterruptions();
    try {
        const int status = command->run(std::span<char *const>(argv + 2, argc - 2));
        if (WasInterrupted() && status != kInterrupted) return Interruption();
        return status;
    } catch (const HelpRequested &) {
        std::fputs(HelpOf(command->name), stdout);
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
        std::fprintf(stderr, "veska %s: out of memory\n", command->name);
        return kInputFailed;
    }
}

}  // namespace

void ReportFailure(const FileError &error) {
    std::fprintf(stderr, "veska: %s: %s\n", error.file.c_str(), error.what());
}

}  // namespace veska::tool

int main(int argc, char **argv) {
    const int status = veska::tool::Main(argc, argv);
    if (std::fflush(stdout) != 0 && status == veska::tool::kSuccess) {
        std::fprintf(stderr, "veska: standard output: write failed\n");
        return veska::tool::kInputFailed;
    }
    return status;
}
