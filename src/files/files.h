// The file calls of the library and of the tool: files opened and read,
// changed in place, and new files made beside them (replace.h puts those in
// place). On Windows they are the wide kernel32 calls on extended paths, so
// that any name of any length is reached (files_windows.cpp); elsewhere the
// project's own POSIX calls (files_posix.cpp, on posix_calls.h). What is the
// same everywhere is in files.cpp. Test builds (VESKA_FAULTS) route each
// call through the fault switch (faults.h) first.
//
// Nothing here touches memory blocks: the tool links these sources alone and
// takes the blocks from the library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veska::platform {

// ---- Errors ---------------------------------------------------------------------

// The error of the last failed call (errno; GetLastError on Windows).
int LastError();
// errno's value for it (Windows: the nearest one), for messages.
int ErrnoOf(int error);

// Why a call refused: an errno value, and the system's own code for it
// (Windows: a last-error code; POSIX: the same value). Zero when nothing
// was refused.
struct Refusal {
    int error = 0;
    int system = 0;
};
// The failure of the last system call as it stands (LastError); EIO where
// the system said nothing.
Refusal SystemRefusal();
// A refusal of the library's own, no system call having failed: `error`
// (errno), and on Windows the nearest last-error code.
Refusal OwnRefusal(int error);
// Sets errno, and on Windows the last error too, to the refusal: the last
// thing an export does before it returns its failure, after everything it
// opened is closed (which may change both).
void Report(const Refusal &refusal);

// ---- Paths --------------------------------------------------------------------

#ifdef _WIN32
using PathChar = wchar_t;
inline constexpr const PathChar *kPathSeparators = L"\\/";
#else
using PathChar = char;
inline constexpr const PathChar *kPathSeparators = "/";
#endif
// A path as the file calls take it: on Windows UTF-16 in its extended form
// (\\?\C:\...), elsewhere the bytes the host gave.
using Path = std::basic_string<PathChar>;

// A name of plain ASCII letters as a path (the library's own names).
inline Path PathText(std::string_view ascii) { return Path(ascii.begin(), ascii.end()); }

// The library's narrow path: on Windows a name in the ANSI code page, as the
// ...A functions of the system read it, completed to its extended form;
// elsewhere as given. Empty when it cannot be completed. May throw
// std::bad_alloc.
Path PathFromHost(const char *path);
#ifdef _WIN32
// A wide path, completed to its extended form; empty when it cannot be.
Path PathFromWide(const wchar_t *path);
#endif
// Whether the path may name a file the library changes or makes: on Windows
// not an alternate data stream ("x.jpg:stream", EINVAL) nor a device name
// (CON, NUL, COM1.jpg, ..., ENOTSUP), which the extended form would make a
// file that other programs cannot reach; elsewhere every path may. What
// refuses it, or nothing.
Refusal NameRefusal(const Path &path);
// The folder part of a path, with its trailing separator ("" for none).
Path FolderOf(const Path &path);
// The part after the folder.
Path LeafOf(const Path &path);

// The file that `path` finally names: every symbolic link along the last
// component followed, relative link targets taken from the link's folder.
// Where nothing exists under the last name, that name. Empty when the links
// go round in a loop (POSIX). On Windows the name the opened file has
// (Vista on: links followed); where it cannot be opened, or on Windows XP,
// which knows no file links (folder junctions resolve by themselves),
// `path`, which is a full path already. May throw std::bad_alloc.
Path FinalPath(const Path &path);

// ---- Status ---------------------------------------------------------------------

enum class FileKind { Missing, Regular, Folder, Fifo, Device, Socket, Other };

struct FileStatus {
    FileKind kind = FileKind::Missing;
    std::uint32_t mode = 0;        // POSIX permission bits (07777)
    std::uint32_t owner = 0;       // POSIX user and group
    std::uint32_t group = 0;
    std::uint32_t attributes = 0;  // Windows file attributes
    std::uint32_t links = 1;       // names the file has (hard links)
    std::uint64_t device = 0;      // with `index`, what tells one file from another
    std::uint64_t index = 0;
    std::int64_t size = 0;
    std::int64_t allocated = -1;   // bytes the file takes on the device (-1: not known)
    std::int64_t accessed = 0;     // times in the system's own units (POSIX:
    std::int64_t modified = 0;     // nanoseconds since 1970; Windows: FILETIME)
    std::int64_t changed = 0;      // the status's last change (POSIX ctime; Windows:
                                   // the last write, from an open file only)
};

// Whether an open file's status is as it was: same size, no write or other
// change since (what another writer, one that takes no lock, leaves).
inline bool Untouched(const FileStatus &then, const FileStatus &now) {
    return then.size == now.size && then.modified == now.modified && then.changed == now.changed;
}

// Whether the two statuses are of one file.
inline bool SameFile(const FileStatus &a, const FileStatus &b) {
    return a.kind != FileKind::Missing && a.device == b.device && a.index == b.index;
}

// May the file be changed at all? POSIX: some write bit is set, whoever
// asks (root too); Windows: no read-only attribute. The library refuses a
// file without, as Windows does.
bool IsWritable(const FileStatus &status);

// What is under the path, links followed; false (kind Missing) when nothing
// is, or it cannot be looked at.
bool StatusOf(const Path &path, FileStatus &status);

// ---- Open files -----------------------------------------------------------------

// A POSIX descriptor, or a Windows HANDLE.
using File = std::intptr_t;
inline constexpr File kBadFile = -1;


// Opens an existing regular file for reading and, with `write`, for writing
// too, shared with other openers, without waiting on anything (a FIFO or a
// device is never opened: it is refused, with kind in `status`). `status`
// is then that of the open file. kBadFile on failure.
File OpenExisting(const Path &path, bool write, FileStatus &status);
bool StatusOfFile(File file, FileStatus &status);
// origin: 0 start, 1 current, 2 end. The new position, or -1.
std::int64_t Seek(File file, std::int64_t offset, int origin);
// Bytes [from, from + count) into `buffer`; false unless all of them came.
bool ReadAt(File file, std::int64_t from, void *buffer, std::int64_t count);
// Writes at the end of the file (in one call where the system can: an
// append). Bytes written, or -1.
std::int64_t Append(File file, const void *buffer, std::int64_t count);
// Cuts the file to `length`, or extends it with zero bytes.
bool SetLength(File file, std::int64_t length);
// Where the file's holes are (POSIX SEEK_DATA and SEEK_HOLE): the start of
// the first data at or after `from` (`size` where only a hole follows), and
// of the first hole at or after `from` (`size` at the latest). Where the
// system cannot tell (Windows, a file system without them), all is data.
std::int64_t NextData(File file, std::int64_t from, std::int64_t size);
std::int64_t NextHole(File file, std::int64_t from, std::int64_t size);
// Moves the position of a file being written `count` bytes on without
// writing them: a hole (POSIX; Windows writes zeros). The file's size
// follows only with the next write (or SetLength).
bool Skip(File file, std::int64_t count);
// Puts the file's data and size on the device (fsync; FlushFileBuffers).
bool Flush(File file);
// Closes the file; false when the system reports an error (it is closed
// all the same).
bool Close(File file);

// ---- Changing a file: the lock ---------------------------------------------------

// Serialises the changes of one file across processes: held for the whole
// read-change-replace of an update. POSIX: an advisory lock (flock) on the
// open file, which a replacement leaves on the old file, so that whoever
// waited for it looks again at what the name holds. Windows, where no open
// file can be replaced: a lock file beside the file, named after it, open
// without sharing and removed when closed (a killed process's handles close
// too), which guards the name across a replacement; and a lock on one byte
// of the open file itself, far past its data, which every change takes too
// and which alone serialises the changes where the folder takes no new file
// (and so no replacement either).
class ChangeLock {
public:
    ChangeLock() = default;
    ~ChangeLock() { Release(); }
    ChangeLock(const ChangeLock &) = delete;
    ChangeLock &operator=(const ChangeLock &) = delete;

    // Before the file `target` is opened: waits for what guards its name
    // (Windows: the lock file; POSIX: nothing). False when it cannot be
    // taken, with LastError() saying why.
    bool TakeForName(const Path &target);
    // Once it is open as `file`: waits for the lock of the open file
    // (POSIX: flock; Windows: the byte range). False when it cannot be
    // taken.
    bool TakeForFile(File file);
    void Release();

private:
    File lock_ = kBadFile;  // Windows: the lock file
};

// The name of the lock file of `target` in its folder (Windows); empty
// elsewhere.
Path LockFileLeaf(const Path &target);

// Whether `target` still names the file whose `status` was taken at its open:
// a replacement by another process may have put a new file under the name
// while this one waited for the lock (POSIX; on Windows the lock guards the
// name itself).
bool NameHoldsFile(const Path &target, const FileStatus &status);

// The existing file that a change works on: a regular file, open (for
// writing when asked), with the change lock taken and the name seen to hold
// that very file after the lock (a replacement by another process may have
// put a new file under the name while this one waited).
class ChangeTarget {
public:
    enum class Result { Opened, Missing, NotRegular, ReadOnly, Refused, LockFailed };

    ChangeTarget() = default;
    ~ChangeTarget() { CloseFile(); }
    ChangeTarget(const ChangeTarget &) = delete;
    ChangeTarget &operator=(const ChangeTarget &) = delete;

    // `target` as FinalPath gives it. With `writable`, a file without any
    // write permission (IsWritable) is refused as ReadOnly, and the file is
    // opened for writing too. refusal() says why it failed (ENOENT;
    // EISDIR for a folder, ENOTSUP for any other file that is no regular
    // one; EACCES for one without write permission; the system's reason
    // after Refused and LockFailed).
    Result Open(const Path &target, bool writable);
    const Refusal &refusal() const { return refusal_; }
    // Whether the open file is as Open found it (Untouched): no writer that
    // takes no lock has changed it since. False, with refusal() EBUSY, when
    // one has, or when it cannot be looked at.
    bool StillAsOpened();
    // The open file's status taken again, after a change of this call's own.
    bool Refresh() { return file_ != kBadFile && StatusOfFile(file_, status_); }

    File file() const { return file_; }
    const FileStatus &status() const { return status_; }
    const Path &path() const { return path_; }
    bool open() const { return file_ != kBadFile; }
    // Closes the file (the lock stays until Release or the end): Windows
    // replaces no open file. False when the close reports an error.
    bool CloseFile();
    void Release();

private:
    Result Fail(Result result, const Refusal &why);

    Path path_;
    File file_ = kBadFile;
    FileStatus status_;
    ChangeLock lock_;
    Refusal refusal_;
};

}  // namespace veska::platform
