// The veska tool: shared declarations of its commands. The tool is a host
// of the library like any other: it reaches the library through veska32.h
// alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "veska32.h"

namespace veska::tool {

using Bytes = std::vector<std::uint8_t>;

// Exit status of the tool.
enum Exit : int { kSuccess = 0, kInputFailed = 1, kUsage = 2, kInterrupted = 130 };

// A wrong command line; reported with a pointer to the command's help.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One file that cannot be handled; reported as "veska: FILE: reason".
struct FileError : std::runtime_error {
    FileError(std::string file, const std::string &reason)
        : std::runtime_error(reason), file(std::move(file)) {}
    std::string file;
};

// "--help" anywhere among a command's options.
struct HelpRequested {};
// "--version" anywhere among a command's options.
struct VersionRequested {};

// The run was interrupted (SIGINT, SIGTERM, Ctrl-C on the console) before
// an output took its name; the output is not written.
struct Interrupted {};

// ---- Interruption ----------------------------------------------------------

// From here on SIGINT and SIGTERM (on Windows the console's Ctrl-C and
// Ctrl-Break) only mark the run as interrupted: the commands start nothing
// new, remove what is not yet in place, and the tool exits with 130.
void CatchInterruptions();
bool WasInterrupted();
// Throws Interrupted when the run was interrupted.
void StopIfInterrupted();

// ---- Command lines ---------------------------------------------------------

struct Option {
    std::string_view name;  // long name without the dashes
    char shortName;         // 0 when there is none
    bool takesValue;
};

// One argument as given: an option with its value, or an operand (empty
// option name). The order is kept, so commands can read operands and
// options as one sequence.
struct Item {
    std::string option;
    std::string value;
};

class CommandLine {
public:
    // Throws UsageError for an unknown option or a missing value, and
    // HelpRequested for --help / -h. After "--" everything is an operand.
    CommandLine(std::span<char *const> args, std::span<const Option> options);
    const std::vector<Item> &items() const { return items_; }
    bool has(std::string_view option) const;
    // The option's value, or nothing; a UsageError when it is given twice.
    std::optional<std::string> value(std::string_view option) const;
    std::vector<std::string> operands() const;

private:
    std::vector<Item> items_;
};

// A whole number in decimal or, with 0x, hexadecimal, within [low, high].
std::optional<long long> ParseNumber(std::string_view text, long long low, long long high);
// A marker code 0 to 0xFFFF (--code); a UsageError otherwise.
int ParseCode(const std::string &text);
std::string Hex16(int code);

// ---- Files -----------------------------------------------------------------

// The whole file; a FileError naming it when it cannot be read or is too
// large for the library (2 GiB - 1 bytes).
Bytes ReadWholeFile(const std::string &name);
bool Exists(const std::string &name);
bool IsDirectory(const std::string &name);
// Makes the folder unless it is there already; a FileError otherwise.
void MakeDirectory(const std::string &name);
// The same with every missing parent.
void MakeDirectories(const std::string &name);
// The files under a folder and its subfolders, as paths relative to it
// ('/' between components), sorted; links to folders are not followed.
// Folders that cannot be read are left out and named in `unreadable`.
std::vector<std::string> FilesUnder(const std::string &folder, std::vector<FileError> &unreadable);
// Up to `count` bytes from the start of a file; a FileError when it cannot
// be read.
Bytes ReadFileStart(const std::string &name, std::size_t count);
// The first `count` bytes of a file into `start`, and when `wanted` takes
// them, the whole file (read through one open); a FileError when it cannot
// be read or is too large for the library.
std::optional<Bytes> ReadWholeFileIf(const std::string &name, std::size_t count,
                                     const std::function<bool(const Bytes &)> &wanted, Bytes &start);
// All of standard input (binary).
Bytes ReadStandardInput();
// The folder part of a path ("" for a bare name).
std::string FolderOf(const std::string &path);
// The last component of a path, and a path with its extension replaced.
std::string LeafName(const std::string &path);
std::string WithExtension(const std::string &leaf, std::string_view extension);
std::string JoinPath(const std::string &dir, const std::string &leaf);
// Standard output takes bytes unchanged (no line-end translation).
void BinaryStandardOutput();
bool StandardErrorIsTerminal();

// An output written whole or not at all: the bytes go to a new file beside
// the target, which then takes the target's name, by the library's own
// replacement protocol (links followed; only a regular file is replaced, and
// keeps its mode, owner, attributes and ACL; a new one gets the usual
// umask-respecting mode). An existing target is replaced only when `force`
// is set. The new file is removed when the object goes without commit().
class OutputFile {
public:
    OutputFile(std::string target, bool force);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    // The new file's name, for writers that take a path. It is let go until
    // commit() (or write(), which adds to what the writer left).
    const std::string &temporaryName();
    // The new file's name for a target: a hidden name in the target's
    // folder that no input pattern matches (".veska-1a2b3c4d.tmp"); the
    // library's own new files ("~vsk1a2b.tmp") count too.
    static bool IsTemporaryName(const std::string &leaf);
    // The new file takes the modification and access times of `input` (and
    // with `alsoMode` its permission bits; Windows has none to take), set
    // when it is finished, before it takes the target's name.
    void keepTimesOf(const std::string &input, bool alsoMode);
    void write(std::span<const std::uint8_t> bytes);
    void commit();

private:
    struct Held;
    std::string target_;
    std::string temporary_;
    bool force_;
    std::unique_ptr<Held> held_;
};

// The bytes into a new file `target` (see OutputFile).
void WriteOutput(const std::string &target, std::span<const std::uint8_t> bytes, bool force);

// ---- The library's blocks ----------------------------------------------------

// Frees a block handed over by the library when it goes.
class Block {
public:
    explicit Block(VESKA_HGLOBAL handle = nullptr) : handle_(handle) {}
    ~Block() {
        if (handle_ != nullptr) GlobalFree(handle_);
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    VESKA_HGLOBAL get() const { return handle_; }
    void reset(VESKA_HGLOBAL handle) {
        if (handle_ != nullptr) GlobalFree(handle_);
        handle_ = handle;
    }

private:
    VESKA_HGLOBAL handle_;
};

// The first `size` bytes of a block, or nothing when it cannot be locked or
// is smaller than that.
std::optional<Bytes> BlockBytes(VESKA_HGLOBAL block, std::uint64_t size);
// A new movable block holding the bytes, or null.
VESKA_HGLOBAL NewBlock(std::span<const std::uint8_t> bytes);

// ---- Kinds of files ------------------------------------------------------------

enum class Kind { MarkerShifted, BitmapWrapped, PlainJpeg, Bitmap, Other };
Kind DetectKind(std::span<const std::uint8_t> file);
const char *KindName(Kind kind);

// A JPEG stream the library made: its block, held locked until the object
// goes, so that the stream is written out straight from it.
class Conversion {
public:
    Conversion(VESKA_HGLOBAL block, std::span<const std::uint8_t> jpeg, int flags, bool cutShort);
    Conversion(Conversion &&other) noexcept;
    Conversion &operator=(Conversion &&other) noexcept;
    ~Conversion();

    std::span<const std::uint8_t> jpeg;  // the stream, in the block
    int flags;
    // The stream is cut short: it has no end-of-image marker (what
    // CheckKnownJpegImage says of the file).
    bool cutShort;

private:
    VESKA_HGLOBAL block_;
};
// Converts a variant file; the bytes are only read. A FileError naming the
// file, with the library's reason, when the library refuses it (or memory
// runs out).
Conversion ConvertKnown(std::span<const std::uint8_t> file, bool second, const std::string &name);
// The same for a file of the kind given; nothing when it does not convert,
// and then *refusal (when given) says why, to follow "the file".
std::optional<Conversion> ConvertAs(Kind kind, std::span<const std::uint8_t> file, bool second,
                                    std::string *refusal = nullptr);
// "16 (number 0, flag set)".
std::string DescribeFlags(int flags);

// ---- BMP files -------------------------------------------------------------------

struct BmpHeader {
    std::int32_t width = 0;
    std::int32_t height = 0;
    int bits = 0;
    std::uint32_t compression = 0;
    // Empty when rotate and cut can take the file; else why not.
    std::string problem;
};
// What the file's headers say, for a file that begins with "BM".
BmpHeader ReadBmpHeader(std::span<const std::uint8_t> file);
// The packed bitmap (header, colour table widened to 1024 bytes for 8 bits
// per pixel or fewer, rows) of a BMP file; a FileError naming it when the
// file cannot be taken.
Bytes PackedFromBmp(std::span<const std::uint8_t> file, const std::string &name);
// A BMP file (14-byte file header, then the packed bitmap with a colour
// table of the length its header implies).
Bytes BmpFromPacked(std::span<const std::uint8_t> packed);
// The packed bitmap in a block the library returned, copied out.
std::optional<Bytes> PackedFromBlock(VESKA_HGLOBAL block);

// ---- Commands --------------------------------------------------------------------

int RunInfo(std::span<char *const> args);
int RunConvert(std::span<char *const> args);
int RunSegment(std::span<char *const> args);
int RunRotate(std::span<char *const> args);
int RunCut(std::span<char *const> args);
int RunPresenter(std::span<char *const> args);

// Reports a failed file on standard error.
void ReportFailure(const FileError &error);

}  // namespace veska::tool
