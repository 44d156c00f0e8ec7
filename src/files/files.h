// The file calls of the library and of the tool: files opened and read,
// changed in place, and new files made beside them (replace.h puts those in
// place). On Windows they are the wide kernel32 calls on extended paths, so
// that any name of any length is reached; elsewhere POSIX descriptors
// (files_posix.cpp). Test builds (VESKA_FAULTS) route each call through the
// fault switch (faults.h) first.
//
// Nothing here touches memory blocks: the tool links these sources alone and
// takes the blocks from the library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veska::platform {

// ---- Paths --------------------------------------------------------------------

#ifdef _WIN32
using PathChar = wchar_t;
#else
using PathChar = char;
#endif
// A path as the file calls take it: on Windows UTF-16 in its extended form
// (\\?\C:\...), elsewhere the bytes the host gave.
using Path = std::basic_string<PathChar>;

// The library's narrow path: on Windows a name in the ANSI code page, as the
// ...A functions of the system read it, completed to its extended form;
// elsewhere as given. Empty when it cannot be completed. May throw
// std::bad_alloc.
Path PathFromHost(const char *path);
#ifdef _WIN32
// A wide path, completed to its extended form; empty when it cannot be.
Path PathFromWide(const wchar_t *path);
#endif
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
    std::int64_t accessed = 0;     // times in the system's own units (POSIX:
    std::int64_t modified = 0;     // nanoseconds since 1970; Windows: FILETIME)
};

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

// The error of the last failed call (errno; GetLastError on Windows).
int LastError();
// errno's value for it (Windows: the nearest one), for messages.
int ErrnoOf(int error);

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
// too); where the folder takes no new file, no replacement can happen there
// and the lock is not needed.
class ChangeLock {
public:
    ChangeLock() = default;
    ~ChangeLock() { Release(); }
    ChangeLock(const ChangeLock &) = delete;
    ChangeLock &operator=(const ChangeLock &) = delete;

    // Waits for the lock of the file `target`, open as `file` (POSIX) or to
    // be opened after this (Windows). False when it cannot be taken.
    bool Take(const Path &target, File file);
    void Release();

private:
    File lock_ = kBadFile;  // Windows: the lock file
};

// The name of the lock file of `target` in its folder (Windows); empty
// elsewhere.
Path LockFileLeaf(const Path &target);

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
    // opened for writing too. LastError() says why after Refused.
    Result Open(const Path &target, bool writable);

    File file() const { return file_; }
    const FileStatus &status() const { return status_; }
    const Path &path() const { return path_; }
    bool open() const { return file_ != kBadFile; }
    // Closes the file (the lock stays until Release or the end): Windows
    // replaces no open file. False when the close reports an error.
    bool CloseFile();
    void Release();

private:
    Path path_;
    File file_ = kBadFile;
    FileStatus status_;
    ChangeLock lock_;
};

}  // namespace veska::platform
