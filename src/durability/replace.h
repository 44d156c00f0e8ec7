// A whole new version of a file, written beside it and put in its place in
// one step, so that the name holds the old file or the new one at every
// instant, whatever ends the process, and what Commit reports done is on the
// device:
//
//   follow the path's links to the file itself -> only a regular file, one
//   that may be written (POSIX: some write bit set, whoever asks; Windows:
//   not read-only), is replaced -> open it and take its change lock (files.h)
//   -> remove the stale new files that killed changes left in the folder
//   -> create the new file beside it, exclusively, locked (POSIX) or held
//   open (Windows) while it is written -> write it whole -> give it the old
//   file's owner, extended attributes and ACL, then its mode (POSIX;
//   Windows: attributes, creation time and security descriptor) -> flush
//   it -> rename it over the old one in one step (POSIX rename; Windows one
//   MoveFileExW with REPLACE_EXISTING and WRITE_THROUGH) -> flush the folder
//   -> done.
//
// A kill before the rename leaves the old file and a new file nothing
// depends on, which the next replacement in the folder removes once no live
// process holds it; after the rename, the new file. Other hard links of the
// old file keep the old bytes. A writer that takes no lock and writes to the
// old file between the last look at it and the rename (a moment), or that
// keeps it open and writes after, writes into the old file, which no longer
// has the name. The steps that are the system's own calls are in
// replace_steps.h.
#pragma once

#include <cstdint>
#include <string>

#include "files/files.h"

namespace veska::platform {

// The name of the `attempt`th new file tried beside `target`: in the same
// folder, "~vsk", at least four hex digits, ".tmp". The numbers start from
// a hash of the file's name, so that changes of different files in one
// folder seldom try the same names first.
Path TemporaryNameBeside(const Path &target, std::uint64_t attempt);
// Whether a leaf name is one the library's or the tool's new files (or the
// library's lock files on Windows) take: what the removal of stale ones
// looks for. The tool's are ".veska-", eight hex digits, ".tmp".
bool IsTemporaryLeaf(const Path &leaf);
bool IsToolTemporaryLeaf(const Path &leaf);

// How a replacement treats what it finds.
struct ReplaceRules {
    // The file must exist (an update).
    bool mustExist = false;
    // An existing file is replaced. Without, none is ever replaced: the
    // rename is one that refuses a taken name (and Begin refuses one).
    bool mayReplace = true;
    // The stale new files of the folder are removed first.
    bool removeStale = true;
    // The names the new file tries; TemporaryNameBeside when null.
    Path (*nameFor)(const Path &target, std::uint64_t attempt) = nullptr;
};

class Replacement {
public:
    enum class Result {
        Done,
        BadPath,     // the path cannot be completed, or its links go round
        BadName,     // a name no file may have (NameRefusal: a stream, a device)
        Missing,     // no file, and one must exist
        Exists,      // a file exists, and none may be replaced
        NotRegular,  // a folder, FIFO, device, socket: never replaced
        ReadOnly,    // a file that may not be written
        Refused,     // the file cannot be opened for writing
        LockFailed,  // the change lock cannot be taken
        NoNewFile,   // no new file can be made beside it
        Failed,      // writing or finishing the new file failed; nothing changed
        Changed,     // another writer changed the old file meanwhile; nothing replaced
        NotFlushed,  // the new file has the name, but the folder's flush failed
    };

    Replacement() = default;
    ~Replacement();  // an uncommitted new file is closed and removed
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;

    // Follows the links of `path` and creates the new file beside the file
    // they lead to. `old`, when given, is that file already opened for the
    // change (and locked) by the caller, who keeps it; otherwise Begin opens
    // an existing one itself. May throw std::bad_alloc.
    Result Begin(const Path &path, const ReplaceRules &rules, ChangeTarget *old = nullptr);
    // Appends to the new file; false unless every byte went out (refusal()
    // then says why: ENOSPC for a full disk).
    bool Write(const void *bytes, std::int64_t count);
    // From here on, every block of kHoleBlock bytes of the new file (at a
    // multiple of kHoleBlock) that Write gives only zeros is left a hole:
    // for a copy of a file with holes (FileStatus::allocated below its size).
    void KeepHoles() { keepHoles_ = true; }
    static constexpr std::int64_t kHoleBlock = 4096;
    // Appends the bytes [from, to) of the open file `from` to the new file,
    // through a buffer of kCopyBuffer bytes whatever the file's size; a
    // hole of it stays a hole (NextData, NextHole). False unless every byte
    // went out.
    bool CopyFrom(File source, std::int64_t from, std::int64_t to);
    static constexpr std::int64_t kCopyBuffer = std::int64_t{1} << 20;
    // Takes the new file back to its first `length` bytes (no more than it
    // has so far), to be written on from there. False when the cut or the
    // move of the file's position fails (refusal() says why).
    bool CutBack(std::int64_t length);
    // The bytes the new file has so far (holes included).
    std::int64_t size() const { return position_; }
    // The new file takes the access and modification times of `from` (and
    // with `alsoMode`, POSIX, its permission bits) instead of the old file's
    // mode; applied when it is finished, after the last write.
    void KeepTimesOf(const FileStatus &from, bool alsoMode);
    // Lets go of the new file for a writer that opens it by name (Windows
    // lets no other opener replace it while it is held), and takes it back.
    // Between the two it is not held, and another process's removal of
    // stale files could take it: Retake then fails.
    void ReleaseNewFile();
    bool RetakeNewFile();

    // Finishes the new file and puts it in the old one's place, then flushes
    // the folder with `flushFolder` when given (the tool combines the
    // flushes of its jobs), else with FlushFolder.
    Result Commit(bool (*flushFolder)(const Path &folder) = nullptr);

    const Path &target() const { return target_; }
    const Path &newFile() const { return name_; }
    // Why it failed: the errno value and the system's own code (files.h).
    const Refusal &refusal() const { return refusal_; }
    // The system's code of the failure (LastError's kind), 0 when none.
    int error() const { return refusal_.system; }

private:
    Result Fail(Result result);
    Result Fail(Result result, const Refusal &why);
    bool WriteData(const void *bytes, std::int64_t count);
    bool SkipHole(std::int64_t count);

    Path target_;
    Path folder_;
    Path name_;
    File file_ = kBadFile;
    ReplaceRules rules_;
    ChangeTarget own_;
    ChangeTarget *old_ = nullptr;
    bool keepTimes_ = false;
    bool keepMode_ = false;
    FileStatus timesFrom_;
    bool committed_ = false;
    bool keepHoles_ = false;
    std::int64_t position_ = 0;   // bytes of the new file so far
    std::int64_t written_ = 0;    // of them, up to the end of the last write (a hole may follow)
    Refusal refusal_;
};

// Puts the folder's entries on the device (POSIX: fsync of the folder;
// Windows: nothing to do, the rename was written through). `folder` empty
// means the current folder.
bool FlushFolder(const Path &folder);

}  // namespace veska::platform
