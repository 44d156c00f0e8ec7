// The parts of the file calls (files.h) that are the same on every system:
// names, and the open file a change works on. The system's own calls are in
// files_posix.cpp and files_windows.cpp.
#include "files/files.h"

#include <cerrno>

#include "faults/faults.h"

namespace veska::platform {

using faults::Fault;
using faults::Fire;

Path FolderOf(const Path &path) {
    const std::size_t cut = path.find_last_of(kPathSeparators);
    return cut == Path::npos ? Path{} : path.substr(0, cut + 1);
}

Path LeafOf(const Path &path) { return path.substr(FolderOf(path).size()); }

Refusal SystemRefusal() {
    const int system = LastError();
    if (system == 0) return OwnRefusal(EIO);
    return {ErrnoOf(system), system};
}

ChangeTarget::Result ChangeTarget::Fail(Result result, const Refusal &why) {
    refusal_ = why;
    return result;
}

namespace {

Refusal NotRegularRefusal(const FileStatus &status) {
    return OwnRefusal(status.kind == FileKind::Folder ? EISDIR : ENOTSUP);
}

}  // namespace

ChangeTarget::Result ChangeTarget::Open(const Path &target, bool writable) {
    Release();
    refusal_ = NameRefusal(target);
    path_ = target;
    if (refusal_.error != 0) return Result::Refused;
    // However often other processes put a new file under the name while this
    // one waits for the lock, each of them is done once this one holds it:
    // they took it in turn.
    for (;;) {
        if (!StatusOf(target, status_)) return Fail(Result::Missing, OwnRefusal(ENOENT));
        if (status_.kind != FileKind::Regular) return Fail(Result::NotRegular, NotRegularRefusal(status_));
        if (writable && !IsWritable(status_)) return Fail(Result::ReadOnly, OwnRefusal(EACCES));
        if (Fire(Fault::FileLock)) return Fail(Result::LockFailed, OwnRefusal(ENOLCK));
        // What guards the name first: where it is a lock of its own, every
        // replacement of the name takes it, so what the name holds once it
        // is taken stays.
        if (!lock_.TakeForName(target)) return Fail(Result::LockFailed, SystemRefusal());
        file_ = OpenExisting(target, writable, status_);
        if (file_ == kBadFile) {
            const Refusal why = SystemRefusal();
            Release();
            if (status_.kind == FileKind::Missing) return Fail(Result::Missing, OwnRefusal(ENOENT));
            if (status_.kind != FileKind::Regular) return Fail(Result::NotRegular, NotRegularRefusal(status_));
            return Fail(Result::Refused, why);
        }
        if (writable && !IsWritable(status_)) {
            Release();
            return Fail(Result::ReadOnly, OwnRefusal(EACCES));
        }
        if (!lock_.TakeForFile(file_)) {
            const Refusal why = SystemRefusal();
            Release();
            return Fail(Result::LockFailed, why);
        }
        // What the name holds now: the file this one locked, or a new one
        // that another process's replacement put there meanwhile.
        if (!NameHoldsFile(target, status_)) {
            Release();
            continue;
        }
        // What the file holds now: it was opened, and its size taken, before
        // the wait for its lock (where the folder takes no lock file, nothing
        // else made it wait before), and the change that held the lock may
        // have appended or cut meanwhile, or been in the middle of a write
        // whose first bytes would look torn.
        if (!StatusOfFile(file_, status_)) {
            const Refusal why = SystemRefusal();
            Release();
            return Fail(Result::Refused, why);
        }
        return Result::Opened;
    }
}

bool ChangeTarget::StillAsOpened() {
    FileStatus now;
    if (file_ != kBadFile && StatusOfFile(file_, now) && Untouched(status_, now)) return true;
    refusal_ = OwnRefusal(EBUSY);
    return false;
}

bool ChangeTarget::CloseFile() {
    if (file_ == kBadFile) return true;
    const bool ok = Close(file_);
    file_ = kBadFile;
    return ok;
}

void ChangeTarget::Release() {
    CloseFile();
    lock_.Release();
}

}  // namespace veska::platform
