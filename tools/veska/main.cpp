// veska: every function of the library from the command line.
#include <cstdio>
#include <cstring>
#include <new>

#include "veska.h"

namespace veska::tool {
namespace {

constexpr const char *kToolHelp = R"(usage: veska COMMAND [ARGUMENTS]

Commands:
  info FILE...              what each file is and what converting it gives
  convert FILE...           marker-shifted and bitmap-wrapped files to .jpg
  segment get|set FILE      read or replace the tagged segment of a file
  rotate IN.bmp             turn a BMP picture a quarter turn clockwise
  cut IN.bmp                cut a rectangle out of a 24-bit BMP picture
  presenter -o FILE MEDIA   write a presenter description

'veska COMMAND --help' tells more about a command.
Exit status: 0 success, 1 some input failed, 2 wrong command line.
)";

constexpr const char *kInfoHelp = R"(usage: veska info [--code C] [--json] FILE...

For each FILE: its kind (marker-shifted, bitmap-wrapped, plain JPEG, bitmap,
other) and, for the two variants, what converting it gives: the size of the
JPEG stream and the image-flags value with its number (bits 0-1) and flag
(bit 4). For a bitmap: its size, depth and whether rotate and cut take it.

  --code C   also look for the tagged segment with marker code C (0 to 0xFFFF;
             the code reads the segment's first two bytes low byte first, so
             the bytes FF EB are 0xEBFF): its offset, data length and
             whether it sits at the end of the file
  --json     one JSON object per file and line instead of text
)";

constexpr const char *kConvertHelp = R"(usage: veska convert [--second] [--force] FILE... [-o OUT | -d DIR]

Converts each marker-shifted or bitmap-wrapped FILE into a standard JPEG
file. The output is NAME.jpg beside FILE, or OUT (one FILE only), or
DIR/NAME.jpg (the folder is made when missing). Plain JPEG files are skipped.
Each output is written whole to a new file that then takes its name, so a
failed conversion leaves nothing behind; an existing output is replaced only
with --force. Ends with one line: converted, failed, skipped.

  --second   the second picture of a marker-shifted file (the first when it
             holds only one)
  --force    replace existing outputs
  -o OUT     the output file (one FILE only)
  -d DIR     the output folder
)";

constexpr const char *kSegmentHelp = R"(usage: veska segment get FILE --code C [-o OUT] [--force]
       veska segment set FILE --code C (--data DATAFILE | --text TEXT)

A tagged segment keeps up to 32761 bytes of a program's own data at the end
of a JPEG file, under a 16-bit marker code that each program chooses (the
code reads the segment's first two bytes low byte first: FF EB is 0xEBFF).

  get   writes the data of the segment with code C to OUT (written whole, an
        existing OUT replaced only with --force) or to standard output
  set   stores DATAFILE's bytes or TEXT as the segment with code C, replacing
        the one there; the file is read back to check the new segment
)";

constexpr const char *kRotateHelp = R"(usage: veska rotate IN.bmp [-o OUT.bmp] [--turns N] [--force]

Turns an uncompressed bottom-up BMP picture of 8 or 24 bits per pixel N
quarter turns clockwise (default 1; a negative N turns anticlockwise). The
output is OUT.bmp, or IN-rN.bmp beside IN.bmp with N the angle in degrees
(photo-r90.bmp). It is written whole; an existing output is replaced only
with --force.
)";

constexpr const char *kCutHelp = R"(usage: veska cut IN.bmp --rect LEFT,TOP,RIGHT,BOTTOM -o OUT.bmp [--force]

Cuts a rectangle out of an uncompressed bottom-up 24-bit BMP picture.
Columns count from the left edge and rows from the bottom edge, as the
picture is stored: the rectangle takes columns LEFT up to RIGHT and rows
BOTTOM up to TOP (the last of each not included), so RIGHT > LEFT and
TOP > BOTTOM, and it must lie inside the picture. Example: the bottom-left
16x8 corner is --rect 0,8,16,0. The output is written whole; an existing
one is replaced only with --force.
)";

constexpr const char *kPresenterHelp = R"(usage: veska presenter (-o FILE [--force] | --print) MEDIA...

Writes a presenter description that lists the media files in the order
given, each with its key=value pairs in the order given. A MEDIA is a file
name followed by its pairs:

  NAME [KEY=VALUE]...

An argument holding '=' is a pair of the media named before it; any other
argument is a media file name. '--file NAME' takes NAME as a media file name
whatever it holds (a '=' or a leading '-'); after '--' no argument is an
option. Names, keys and values are written as given and may not hold line
ends. --print writes the description to standard output instead of FILE.

Example: veska presenter -o show.txt a.jpg title=Harbour delay=5 b.jpg
)";

struct Command {
    const char *name;
    int (*run)(std::span<char *const>);
    const char *help;
};

constexpr Command kCommands[] = {
    {"info", RunInfo, kInfoHelp},          {"convert", RunConvert, kConvertHelp},
    {"segment", RunSegment, kSegmentHelp}, {"rotate", RunRotate, kRotateHelp},
    {"cut", RunCut, kCutHelp},             {"presenter", RunPresenter, kPresenterHelp},
};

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
    if (first == "--help" || first == "-h" || first == "help") {
        const Command *command = argc > 2 ? FindCommand(argv[2]) : nullptr;
        if (argc > 2 && command == nullptr)
            return UsageFailure(nullptr, ("unknown command '" + std::string(argv[2]) + "'").c_str());
        std::fputs(command != nullptr ? command->help : kToolHelp, stdout);
        return kSuccess;
    }
    const Command *command = FindCommand(argv[1]);
    if (command == nullptr)
        return UsageFailure(nullptr, ("unknown command '" + first + "'").c_str());
    try {
        return command->run(std::span<char *const>(argv + 2, argc - 2));
    } catch (const HelpRequested &) {
        std::fputs(command->help, stdout);
        return kSuccess;
    } catch (const UsageError &error) {
        return UsageFailure(command->name, error.what());
    } catch (const FileError &error) {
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
