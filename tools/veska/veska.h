// The veska tool: shared declarations of its commands. The tool is a host
// of the library like any other: it reaches the library through veska32.h
// alone.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"
#include "veska32.h"

namespace veska::tool {

using Bytes = std::vector<std::uint8_t>;

// Exit status of the tool.
// kClosedOutput: standard output's reader went away (a closed pipe), the
// status a shell shows for a program that SIGPIPE ended.
enum Exit : int { kSuccess = 0, kInputFailed = 1, kUsage = 2, kInterrupted = 130, kClosedOutput = 141 };

// A wrong command line; reported with a pointer to the command's help.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One file that cannot be handled; reported as "veska: FILE: reason". A
// failed system call's errno goes with it (0 for any other reason), so
// that callers can count it by its kind (a full disk, a name too long).
struct FileError : std::runtime_error {
    FileError(std::string file, const std::string &reason, int error = 0)
        : std::runtime_error(reason), file(std::move(file)), error(error) {}
    std::string file;
    int error;
};

// A name that is not a regular file but a FIFO, a device or a socket,
// refused before anything is read from it.
struct NotRegularFile : FileError {
    NotRegularFile(std::string file, const std::string &what)
        : FileError(std::move(file), "is " + what + ", not a regular file (nothing is read from it)"), what(what) {}
    std::string what;  // "a FIFO"
};

// Runs `work`; running out of memory there becomes a FileError naming
// `file`, so that the message says which file it was.
template <class Work>
auto NamingFile(const std::string &file, Work &&work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::bad_alloc &) {
        throw FileError(file, "out of memory", ENOMEM);
    }
}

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
// Marks the run as interrupted (a closed standard output does).
void NoteInterruption();
bool WasInterrupted();
// Throws Interrupted when the run was interrupted.
void StopIfInterrupted();
// While one lives, an interruption on Windows ends the process at once with
// the exit status 130: a read of standard input that waits cannot be cut
// short there any other way, and nothing has been written yet. (Elsewhere
// the signal itself ends such a read.)
class WaitingForInput {
public:
    WaitingForInput();
    ~WaitingForInput();
    WaitingForInput(const WaitingForInput &) = delete;
    WaitingForInput &operator=(const WaitingForInput &) = delete;
};

// ---- Command lines ---------------------------------------------------------

enum class Takes { Nothing, Value, OptionalValue };

struct Option {
    std::string_view name;  // long name without the dashes
    char shortName;         // 0 when there is none
    Takes takes;            // OptionalValue: only as --name=VALUE
};

// One argument as given: an option with its value, or an operand (empty
// option name). The order is kept, so commands can read operands and
// options as one sequence.
struct Item {
    std::string option;    // the long name; empty for an operand
    std::string value;
    std::string typed;     // the option as the command line spelt it ("-j", "--jobs")
    bool quoted = false;   // an operand given in quotes (Windows: never expanded)
    bool hasValue = false;
};

struct FileArgument {
    std::string name;
    bool unmatched = false;  // a pattern that matches no file
};
inline constexpr const char *kNoMatch = "no file matches this pattern";

class CommandLine {
public:
    // Throws UsageError for an unknown option or a missing value, and
    // HelpRequested for --help / -h. Short options may be bundled (-rv, and
    // -j4 or -rj 4 for one that takes a value). After "--" everything is an
    // operand.
    CommandLine(std::span<char *const> args, std::span<const Option> options);
    const std::vector<Item> &items() const { return items_; }
    bool has(std::string_view option) const;
    // The option's value, or nothing; a UsageError when it is given twice.
    std::optional<std::string> value(std::string_view option) const;
    // How the command line spelt an option given ("-j"), for messages.
    std::string typed(std::string_view option) const;
    std::vector<std::string> operands() const;
    // The operands that name input files. On Windows a '*' or '?' in an
    // unquoted one is expanded as Windows programs expand it: every match
    // in its folder, sorted, one argument each; a pattern that matches
    // nothing stays, marked, for the command to report (kNoMatch).
    std::vector<FileArgument> files() const;
    // The one input file: a UsageError with `usage` unless there is exactly
    // one, a FileError for a pattern that matches nothing.
    std::string file(const std::string &usage) const;

private:
    std::vector<Item> items_;
};

// A whole number in decimal or, with 0x, hexadecimal, within [low, high].
std::optional<long long> ParseNumber(std::string_view text, long long low, long long high);
// A marker code 0 to 0xFFFF (--code); a UsageError otherwise.
int ParseCode(const std::string &text);
std::string Hex16(int code);

// The arguments of the process as UTF-8 (on Windows read from the wide
// command line), and which of them were quoted there.
void SetQuotedArguments(std::vector<bool> quoted, char *const *argv);
bool WasQuoted(const char *argument);
// The matches of a wildcard pattern in its folder, sorted (Windows); empty
// where there are none or the platform's shell expands patterns itself.
std::vector<std::string> ExpandPattern(const std::string &pattern);
bool HasWildcard(const std::string &argument);

// ---- Text on standard output and standard error ------------------------------

// Text as it is (UTF-8) to standard output or standard error. On Windows a
// console is written through WriteConsoleW, so that names in any script
// show as they are; a file or pipe takes the UTF-8 bytes. Once standard
// output is closed, what goes there is dropped.
void Print(const std::string &text);
void PrintError(const std::string &text);
// Both streams flushed.
void FlushOutput();
// Bytes unchanged (no line-end translation) to standard output, flushed;
// false when they did not all go (StandardOutputError says why).
bool WriteStandardOutput(std::span<const std::uint8_t> bytes);
// Standard output's reader went away (a closed pipe); the run is then
// interrupted.
bool StandardOutputClosed();
// The system's text for the first write to standard output that failed;
// empty when none did.
std::string StandardOutputError();
bool StandardOutputIsTerminal();
// A name as a line shows it, escaped as ls -b escapes it: a control
// character as its C escape (\n, \t) or in octal (\033), a byte that is
// not part of valid UTF-8 in octal (\351), and on POSIX a backslash and a
// space with a backslash before them; on Windows each '/' as the '\' that
// separates folders there; anything else as it is.
std::string Shown(const std::string &name);
// The name standard input goes by in messages ("-" on the command line).
inline constexpr const char *kStandardInput = "standard input";
// The length of the UTF-8 sequence that starts at text[i] (a byte of 0x80 or
// more) when it is whole and in its shortest form and its code point is at
// most U+10FFFF; else 0. `surrogate` tells a sequence of U+D800 to U+DFFF
// (held so by Windows names that are not valid UTF-16), which callers judge.
std::size_t Utf8Length(std::string_view text, std::size_t i, bool &surrogate);
bool StandardErrorIsTerminal();

// ---- Threads and time (kernel32 alone on Windows: the tool runs on XP) --------

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    void lock();
    void unlock();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Threads that wait, under a Mutex, for a change another thread tells them
// of. A wait may end without one (and does after `seconds`): waiters look at
// what they wait for again each time.
class Notice {
public:
    Notice();
    ~Notice();
    Notice(const Notice &) = delete;
    Notice &operator=(const Notice &) = delete;
    // With `mutex` held: lets it go while waiting, holds it again after.
    void wait(Mutex &mutex, double seconds);
    // Wakes every waiter; called with the waiters' mutex held.
    void notifyAll();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class Locked {
public:
    explicit Locked(Mutex &mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Locked() { mutex_.unlock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    Mutex &mutex_;
};

// Runs `work` on `count` threads at once and returns when all have
// returned. A thread that cannot be started leaves its share to the others
// (at least one runs, on the calling thread if need be).
void RunThreads(unsigned count, const std::function<void()> &work);
// Seconds on a clock that only goes forward.
double MonotonicSeconds();
// The processors this process may run on: its affinity mask, and on Linux
// the CPU quota of its control group where one is set (cgroup v2 cpu.max,
// v1 cpu.cfs_quota_us). At least 1.
unsigned UsableProcessors();

// ---- Files -----------------------------------------------------------------

// The largest file the library takes: 2 GiB - 1 bytes.
constexpr std::uint64_t kLargestInput = 0x7FFFFFFF;

// What a name is, by the entry itself when `followLinks` is false.
enum class EntryKind { Missing, File, Folder, Special, Link, Unreadable };
struct Entry {
    EntryKind kind = EntryKind::Missing;
    std::string special;  // for Special: "a FIFO", "a device", "a socket"
    std::string reason;   // for Unreadable: why
    int error = 0;        // for Unreadable: the errno of the failed look
};
Entry Examine(const std::string &name, bool followLinks = true);

// The whole file; a FileError naming it when it cannot be read, is no
// regular file (a folder, FIFO, device or socket is refused before anything
// is read from it, and opening it never blocks), or is too large for the
// library. Its size is known before it is read. "-" reads standard input.
Bytes ReadWholeFile(const std::string &name);
// The same for a file of at most `largest` bytes: a larger one is refused,
// before it is read, with tooLarge(its size) as the reason.
Bytes ReadWholeFile(const std::string &name, std::uint64_t largest,
                    const std::function<std::string(std::uint64_t)> &tooLarge);
// The first `count` bytes of a file into `start`, and when `wanted` takes
// them (and the file's size as the system gives it before the read), the
// whole file (read through one open); the same refusals.
std::optional<Bytes> ReadWholeFileIf(const std::string &name, std::size_t count,
                                     const std::function<bool(const Bytes &, std::uint64_t)> &wanted, Bytes &start);
// Up to `count` bytes from the start of a file.
Bytes ReadFileStart(const std::string &name, std::size_t count);
// All of standard input (binary), at most kLargestInput bytes. A signal
// (SIGINT, SIGTERM; Ctrl-C) ends a read that waits.
Bytes ReadStandardInput();
bool Exists(const std::string &name);
// What the system says of a name (links followed), taken before the file
// is read: reading it changes its access time. Nothing when it cannot be
// looked at.
std::optional<platform::FileStatus> StatusBeforeReading(const std::string &name);
bool IsDirectory(const std::string &name);
// One spelling for every name of an output (./x.jpg, /abs/x.jpg, a case
// variant on Windows), so that two inputs with one output are found.
std::string OutputKey(const std::string &name);
// A file's (or folder's) identity on its file system: device and number
// (Windows: volume serial and file index), links followed; none when it
// cannot be looked at.
struct FileId {
    std::uint64_t device = 0, number = 0;
    bool operator==(const FileId &) const = default;
};
std::optional<FileId> IdOf(const std::string &name);
// Both names are the same existing file (a link, a hard link, another spelling).
bool SameFile(const std::string &a, const std::string &b);
// Makes the folder with every missing parent unless it is there already; a
// FileError otherwise. Each folder made is added to `made` (parents first).
void MakeDirectories(const std::string &name, std::vector<std::string> *made = nullptr);
// Removes the folders of `made` (last first) that are empty.
void RemoveEmptyFolders(const std::vector<std::string> &made);

// What a walk of a folder meets: files to read, and entries it does not
// read, each with why.
struct Walked {
    enum What { File, Special, LinkLoop, DanglingLink, Unreadable, Temporary, FolderLink };
    std::string path;  // relative to the folder walked, the system's separator between components
    What what = File;
    std::string reason;  // Special: its kind; Unreadable: why
};
// Every entry under a folder and its subfolders, in tree order (each
// folder's entries sorted by name, a subfolder's where its name sorts).
// Links to folders are followed, with `followLinks`, unless they lead back
// to a folder the walk is in (a link loop); without, each is an entry of
// its own (FolderLink). Links that lead nowhere are dangling.
// With `folders`, each folder walked (the top one as "") is added to it
// with its status as it was before the walk read it (-p gives it on).
struct WalkedFolder {
    std::string path;
    platform::FileStatus status;
};
std::vector<Walked> WalkFolder(const std::string &folder, bool followLinks = true,
                               std::vector<WalkedFolder> *folders = nullptr);
// Why the walk does not read an entry, as convert and info word it ("a
// link that leads nowhere"); empty for a file to read and an unreadable one.
std::string WhyNotRead(const Walked &entry);
// The folder part of a path ("" for a bare name).
std::string FolderOf(const std::string &path);
// The last component of a path, and a path with its extension replaced.
std::string LeafName(const std::string &path);
std::string WithExtension(const std::string &leaf, std::string_view extension);
std::string JoinPath(const std::string &dir, const std::string &leaf);
// "what: the system's reason" for the last failed call (errno; on Windows
// GetLastError, said the way the C library says it).
std::string SystemReason(const char *what);
// The same as a FileError naming `file`, with the errno of the failure.
FileError SystemFailure(const std::string &file, const char *what);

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
    // The same with the input's status taken before (StatusBeforeReading).
    void keepTimesOf(const platform::FileStatus &input, bool alsoMode);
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
// The same of a file's first bytes, the file being `size` bytes long (a
// bitmap's info header must lie within the file, not within the bytes read).
Kind DetectKind(std::span<const std::uint8_t> start, std::uint64_t size);
const char *KindName(Kind kind);

// What the library's walk of a variant file gives (ReadKnownJpegHeader):
// the status the conversion has (VESKA32_CHECK_*: 0 whole, 1 cut short, 2
// and more damaged, negative refused), its text as the library words it,
// with where it is, and the picture's facts from the stream's frame header.
struct StreamFacts {
    int status = VESKA32_CHECK_NOT_VARIANT;
    std::string text;
    int pictures = 0;
    int width = 0, height = 0;  // 0 when the stream has no frame header
    int components = 0;
    bool progressive = false;
    bool converts() const { return status >= 0; }
    bool cutShort() const { return status == VESKA32_CHECK_CUT_SHORT; }
    bool damaged() const { return status > VESKA32_CHECK_CUT_SHORT; }
};
StreamFacts ReadFacts(std::span<const std::uint8_t> file, bool second);

// A JPEG stream the library made: its block, held locked until the object
// goes, so that the stream is written out straight from it.
class Conversion {
public:
    Conversion(VESKA_HGLOBAL block, std::span<const std::uint8_t> jpeg, int flags, StreamFacts facts);
    Conversion(Conversion &&other) noexcept;
    Conversion &operator=(Conversion &&other) noexcept;
    ~Conversion();

    std::span<const std::uint8_t> jpeg;  // the stream, in the block
    int flags;
    StreamFacts facts;  // of the file, for this picture

private:
    VESKA_HGLOBAL block_;
};
// Converts a variant file; the bytes are only read. A FileError naming the
// file, with the library's reason, when the library refuses it (or memory
// runs out).
Conversion ConvertKnown(std::span<const std::uint8_t> file, bool second, const std::string &name);
// The same for a file of the kind given; nothing when it does not convert,
// and then *refusal (when given) says why, in the library's words.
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
