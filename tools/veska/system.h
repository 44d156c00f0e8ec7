// The tool's calls into the operating system: the one interface behind
// which Windows and POSIX differ. system_windows.cpp implements it with
// kernel32 and msvcrt as Windows XP has them, system_posix.cpp with POSIX
// and Linux calls; the build compiles the one for its platform, so that no
// command carries a platform test of its own. (The functions of veska.h
// that are the system's alone, such as Examine, IdOf, RunThreads and
// Print, are implemented there too.)
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"
#include "veska.h"

namespace veska::tool::os {

// ---- Names ---------------------------------------------------------------------

// The characters that end a folder's part of a name: "/" on POSIX, and on
// Windows "\", "/" and a drive's ":".
std::string_view LeafSeparators();
bool IsSeparator(char c);
// The separator the tool writes between the parts of a name it makes.
char Separator();
// Names in the form the library's file calls take them (Windows: UTF-16,
// full and extended), a leaf alone, and back to the tool's UTF-8.
platform::Path PlatformPath(const std::string &name);
platform::Path PlatformLeaf(const std::string &leaf);
std::string ToolText(const platform::Path &path);
// The name a writer of its own reaches a new file beside `target` by: the
// new file's leaf in the folder part of `target` as it was given.
std::string NameBeside(const std::string &target, const platform::Path &newFile);
// Whether a name held in UTF-8 may carry the three-byte form of a lone
// UTF-16 surrogate (Windows names do; info --json escapes it as one).
bool NamesMayHoldSurrogates();
// Whether a name shown in a line escapes its spaces and backslashes (POSIX,
// as ls -b does); on Windows a backslash separates folders and a space is
// in every other name, so neither is escaped.
bool EscapesSpacesAndBackslashes();
// The null device (/dev/null, NUL): an output that is thrown away.
bool IsNullDevice(const std::string &name);
// 0 when a new entry may be made in the existing folder, else why not (an
// errno value); POSIX asks access(), Windows cannot tell before trying.
int MayCreateIn(const std::string &folder);
// Gives a folder the access and modification times of a status taken
// before (-p); false when it cannot.
bool SetTimes(const std::string &name, const platform::FileStatus &from);
// The longest leaf and the longest whole name the file system under `folder`
// takes, in the bytes (POSIX) or UTF-16 units (Windows) it counts; 0 for no
// limit known.
struct NameLimits {
    std::size_t leaf = 0;
    std::size_t whole = 0;
};
NameLimits NameLimitsOf(const std::string &folder);
// How long a name is as the file system counts it (see NameLimits).
std::size_t SystemLength(std::string_view name);

bool MakeOneFolder(const std::string &name);
bool RemoveOneFolder(const std::string &name);

// ---- Reading files --------------------------------------------------------------

// An open input: a regular file (opened so that nothing waits), or standard
// input as it is.
class Reader {
public:
    // Throws FileError (NotRegularFile for a FIFO, device or socket).
    explicit Reader(const std::string &name);
    struct StandardInput {};
    explicit Reader(StandardInput);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    // Up to `count` bytes into `to`; 0 at the end. Throws Interrupted when a
    // signal ends a read that waits, FileError for a failed read.
    std::size_t read(std::uint8_t *to, std::size_t count);
    // The size before any read; 0 when it is not known (a pipe).
    std::uint64_t size() const { return size_; }

private:
    std::string name_;
    std::uint64_t size_ = 0;
    bool owned_ = true;
    std::intptr_t handle_ = -1;
};

// ---- Folders ----------------------------------------------------------------------

struct Listed {
    std::string leaf;
    Walked::What what = Walked::File;
    bool folder = false;  // to walk into
    bool link = false;    // a link (or junction) to a folder
    std::string reason;
};
// The entries of one folder, or why it cannot be read.
std::optional<std::string> ListFolder(const std::string &folder, std::vector<Listed> &entries);

// ---- The console and the standard streams ---------------------------------------

void WriteText(std::FILE *stream, const std::string &text);
bool IsTerminal(std::FILE *stream);
// Standard output takes bytes unchanged.
void BinaryOutput();
// Writes to a closed pipe come back as a failure (EPIPE) instead of ending
// the process.
void KeepRunningOnClosedPipe();
// The system's text for an error number of the C library.
std::string ErrorText(int number);
// Whether the last failed write to a stream failed because its reader went.
bool IsClosedPipe(int number);

// ---- Interruption -------------------------------------------------------------------

// Calls `onInterrupt` for SIGINT and SIGTERM (Windows: Ctrl-C, Ctrl-Break);
// it returns whether the process should end at once (a read of standard
// input that waits on Windows).
void InstallInterruptHandler(bool (*onInterrupt)());
void EndAtOnce(int status, const char *message);

// ---- The library's calls that take a name ---------------------------------------------

int UpdateJpegFile(const std::string &name, int offset, int atEnd, const std::vector<std::uint8_t> &data, int code);
// The presenter description's text in the code page of the programs that
// read it (Windows: the ANSI code page); false when it cannot hold it.
bool DescriptionText(const std::string &text, std::string &out, std::string &codePage);

// ---- The process ----------------------------------------------------------------------

// Large blocks go back to the system when they are freed, so that what the
// process holds follows what its jobs hold (convert's memory budget).
void ReturnFreedMemory();
// The memory of the machine, in bytes; 0 when it cannot be told.
std::uint64_t PhysicalMemory();

}  // namespace veska::tool::os

namespace veska::tool {
// The tool's main, called by the platform's entry point with the arguments
// as UTF-8.
int RunTool(int argc, char **argv);
}  // namespace veska::tool
