// The replacement (replace.h): its steps in their order, each with the
// fault switch in front; the system's own calls are replace_posix.cpp's and
// replace_windows.cpp's (replace_steps.h).
#include "durability/replace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "durability/replace_steps.h"
#include "faults/faults.h"

namespace veska::platform {

namespace {

bool IsHexDigit(PathChar c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// prefix, then minDigits to maxDigits lower-case hex digits, then suffix.
bool Matches(const Path &leaf, std::string_view prefix, std::size_t minDigits, std::size_t maxDigits,
             std::string_view suffix) {
    if (leaf.size() < prefix.size() + minDigits + suffix.size() ||
        leaf.size() > prefix.size() + maxDigits + suffix.size())
        return false;
    if (leaf.compare(0, prefix.size(), PathText(prefix)) != 0 ||
        leaf.compare(leaf.size() - suffix.size(), suffix.size(), PathText(suffix)) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < leaf.size() - suffix.size(); ++i)
        if (!IsHexDigit(leaf[i])) return false;
    return true;
}

// ---- The steps, each a file-changing call the fault switch can fail ----------

// A failure the switch makes, with the reason a system would give.
template <typename T>
T Faulted(T result, int error) {
    Report(OwnRefusal(error));
    return result;
}

File CreateNew(const Path &name, const FileStatus *like, bool &taken) {
    taken = false;
    faults::Changing(faults::Change::Create);
    if (faults::Fire(faults::Fault::Create)) return Faulted(kBadFile, faults::ErrorOf(faults::Fault::Create, EACCES));
    return steps::CreateNew(name, like, taken);
}

bool SetOwnerAndMode(File file, const FileStatus &like) {
    faults::Changing(faults::Change::OwnerAndMode);
    return steps::SetOwnerAndMode(file, like);
}

bool CopyAttributes(const ChangeTarget *old, File to, const Path &toName, const FileStatus *mode) {
    faults::Changing(faults::Change::Attributes);
    if (faults::Fire(faults::Fault::Attributes)) return Faulted(false, EIO);
    return steps::CopyAttributes(old, to, toName, mode);
}

bool SetTimes(File file, const FileStatus &from) {
    faults::Changing(faults::Change::Times);
    return steps::SetTimes(file, from);
}

bool MoveIntoPlace(const Path &from, const Path &to, bool replace, bool &exists) {
    exists = false;
    faults::Changing(faults::Change::Replace);
    if (faults::Fire(faults::Fault::Replace)) return Faulted(false, EIO);
    return steps::MoveIntoPlace(from, to, replace, !faults::Fire(faults::Fault::NoLinks), exists);
}

bool RemoveFile(const Path &path) {
    faults::Changing(faults::Change::Remove);
    return steps::RemoveFile(path);
}

// The new files killed changes left in the folder, but `keep` (the target,
// whatever its name) and `lock` (its lock file).
void RemoveStale(const Path &folder, const Path &keep, const Path &lock) {
    steps::ForEachEntry(folder, [&](const Path &leaf) {
        if (!IsTemporaryLeaf(leaf) || leaf == keep || leaf == lock) return;
        faults::Changing(faults::Change::Remove);
        if (faults::Fire(faults::Fault::RemoveStale)) return;
        steps::RemoveUnheld(folder + leaf);
    });
}

}  // namespace

// ---- Names ---------------------------------------------------------------------

Path TemporaryNameBeside(const Path &target, std::uint64_t attempt) {
    const Path folder = FolderOf(target);
    std::uint32_t hash = 2166136261u;  // FNV-1a of the file's own name
    for (std::size_t i = folder.size(); i < target.size(); ++i)
        hash = (hash ^ static_cast<std::uint32_t>(target[i])) * 16777619u;
    std::uint64_t number = (hash & 0xFFFF) + attempt;
    Path digits;
    do {
        digits.insert(digits.begin(), static_cast<PathChar>("0123456789abcdef"[number & 15]));
        number >>= 4;
    } while (number != 0 || digits.size() < 4);
    return folder + PathText("~vsk") + digits + PathText(".tmp");
}

bool IsToolTemporaryLeaf(const Path &leaf) { return Matches(leaf, ".veska-", 8, 8, ".tmp"); }

bool IsTemporaryLeaf(const Path &leaf) {
    return Matches(leaf, "~vsk", 4, 16, ".tmp") || Matches(leaf, "~vsk", 8, 8, ".lck") || IsToolTemporaryLeaf(leaf);
}

// ---- The replacement -------------------------------------------------------------

Replacement::~Replacement() {
    // Removed while it is still held, so that the name is surely this one's.
    if (!name_.empty() && !committed_) RemoveFile(name_);
    if (file_ != kBadFile) Close(file_);
}

Replacement::Result Replacement::Fail(Result result) {
    if (refusal_.error == 0) refusal_ = SystemRefusal();
    return result;
}

Replacement::Result Replacement::Fail(Result result, const Refusal &why) {
    if (refusal_.error == 0) refusal_ = why;
    return result;
}

Replacement::Result Replacement::Begin(const Path &path, const ReplaceRules &rules, ChangeTarget *old) {
    rules_ = rules;
    if (rules_.nameFor == nullptr) rules_.nameFor = TemporaryNameBeside;
    if (old != nullptr) {
        old_ = old;
        target_ = old->path();
    } else {
        if (const Refusal why = NameRefusal(path); why.error != 0) return Fail(Result::BadName, why);
        target_ = FinalPath(path);
        if (target_.empty()) return Fail(Result::BadPath, OwnRefusal(ELOOP));
        FileStatus status;
        if (StatusOf(target_, status)) {
            if (status.kind != FileKind::Regular)
                return Fail(Result::NotRegular, OwnRefusal(status.kind == FileKind::Folder ? EISDIR : ENOTSUP));
            if (!rules_.mayReplace) return Fail(Result::Exists, OwnRefusal(EEXIST));
            const ChangeTarget::Result opened = own_.Open(target_, true);
            const Refusal why = own_.refusal();
            switch (opened) {
            case ChangeTarget::Result::Opened: old_ = &own_; break;
            case ChangeTarget::Result::Missing: break;  // gone meanwhile: made anew
            case ChangeTarget::Result::NotRegular: return Fail(Result::NotRegular, why);
            case ChangeTarget::Result::ReadOnly: return Fail(Result::ReadOnly, why);
            case ChangeTarget::Result::Refused: return Fail(Result::Refused, why);
            case ChangeTarget::Result::LockFailed: return Fail(Result::LockFailed, why);
            }
        }
    }
    if (rules_.mustExist && old_ == nullptr) return Fail(Result::Missing, OwnRefusal(ENOENT));
    folder_ = FolderOf(target_);
    // Not the target itself, whatever its name, nor its own lock file.
    if (rules_.removeStale) RemoveStale(folder_, LeafOf(target_), LockFileLeaf(target_));
    // No fixed number of tries: every existing name is passed over, and
    // only a refusal that is no name clash (a folder that takes no new file,
    // a full disk) ends the search.
    for (std::uint64_t attempt = 0;; ++attempt) {
        Path name = rules_.nameFor(target_, attempt);
        bool taken = false;
        file_ = CreateNew(name, old_ != nullptr ? &old_->status() : nullptr, taken);
        if (file_ != kBadFile) {
            name_ = std::move(name);
            return Result::Done;
        }
        if (!taken) return Fail(Result::NoNewFile);
    }
}

bool Replacement::WriteData(const void *bytes, std::int64_t count) {
    if (count == 0) return true;
    if (file_ == kBadFile) {
        Fail(Result::Failed, OwnRefusal(EBADF));
        return false;
    }
    const std::int64_t written = Append(file_, bytes, count);
    if (written == count) {
        position_ += count;
        written_ = position_;
        return true;
    }
    // A write that stopped short without a reason: the device is full.
    Fail(Result::Failed, written >= 0 && LastError() == 0 ? OwnRefusal(ENOSPC) : SystemRefusal());
    return false;
}

bool Replacement::SkipHole(std::int64_t count) {
    if (count == 0) return true;
    if (file_ == kBadFile || !Skip(file_, count)) {
        Fail(Result::Failed);
        return false;
    }
    position_ += count;
    return true;
}

bool Replacement::Write(const void *bytes, std::int64_t count) {
    if (!keepHoles_) return WriteData(bytes, count);
    // Whole blocks of zeros become holes; the rest is written in runs.
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t at = position_;
        const std::int64_t block = std::min(count - done, kHoleBlock - at % kHoleBlock);
        const bool zeros = block == kHoleBlock && p[done] == 0 &&
                           std::memcmp(p + done, p + done + 1, static_cast<std::size_t>(block - 1)) == 0;
        if (zeros) {
            if (!SkipHole(block)) return false;
            done += block;
            continue;
        }
        // Data up to the next block of zeros.
        std::int64_t end = done + block;
        while (end < count) {
            const std::int64_t next = std::min(count - end, kHoleBlock);
            if (next == kHoleBlock && p[end] == 0 &&
                std::memcmp(p + end, p + end + 1, static_cast<std::size_t>(next - 1)) == 0)
                break;
            end += next;
        }
        if (!WriteData(p + done, end - done)) return false;
        done = end;
    }
    return true;
}

bool Replacement::CopyFrom(File source, std::int64_t from, std::int64_t to) {
    std::vector<std::uint8_t> buffer;
    for (std::int64_t at = from; at < to;) {
        // A hole of the source, from `at` to its next data.
        const std::int64_t data = std::max(at, std::min(NextData(source, at, to), to));
        if (data > at) {
            if (!SkipHole(data - at)) return false;
            at = data;
            continue;
        }
        const std::int64_t hole = std::min(std::max(NextHole(source, at, to), at + 1), to);
        if (buffer.empty()) buffer.resize(static_cast<std::size_t>(std::min(kCopyBuffer, to - from)));
        for (; at < hole;) {
            const std::int64_t n = std::min<std::int64_t>(hole - at, static_cast<std::int64_t>(buffer.size()));
            if (!ReadAt(source, at, buffer.data(), n)) {
                Fail(Result::Failed);
                return false;
            }
            if (!WriteData(buffer.data(), n)) return false;
            at += n;
        }
    }
    return true;
}

bool Replacement::CutBack(std::int64_t length) {
    if (file_ == kBadFile || length < 0 || length > position_) {
        Fail(Result::Failed, OwnRefusal(file_ == kBadFile ? EBADF : EINVAL));
        return false;
    }
    if (length == position_) return true;
    // The length first: where the position moved first and the cut failed,
    // the next write would land inside the bytes that were to go.
    if (!SetLength(file_, length) || Seek(file_, length, 0) != length) {
        Fail(Result::Failed);
        return false;
    }
    position_ = length;
    written_ = length;
    return true;
}

void Replacement::KeepTimesOf(const FileStatus &from, bool alsoMode) {
    timesFrom_ = from;
    keepTimes_ = true;
    keepMode_ = alsoMode;
}

void Replacement::ReleaseNewFile() {
    if (file_ != kBadFile) Close(file_);
    file_ = kBadFile;
}

bool Replacement::RetakeNewFile() {
    if (file_ != kBadFile) return true;
    if (name_.empty()) return false;
    file_ = steps::ReopenNew(name_);
    return file_ != kBadFile;
}

Replacement::Result Replacement::Commit(bool (*flushFolder)(const Path &folder)) {
    if (file_ == kBadFile || committed_) return Fail(Result::Failed);
    // A hole at the end: the size is the new file's whole length.
    if (position_ > written_) {
        if (!SetLength(file_, position_)) return Fail(Result::Failed);
        written_ = position_;
    }
    // Owner first (a change of owner clears set-id bits), then the
    // attributes, then the mode (an ACL's mask is the group bits).
    if (old_ != nullptr && !SetOwnerAndMode(file_, old_->status())) return Fail(Result::Failed);
    if ((old_ != nullptr || keepMode_) && !CopyAttributes(old_, file_, name_, keepMode_ ? &timesFrom_ : nullptr))
        return Fail(Result::Failed);
    if (keepTimes_ && !SetTimes(file_, timesFrom_)) return Fail(Result::Failed);
    // The data on the device before the name points at it: a power cut
    // after the rename must not find an empty or partly written file.
    if (!Flush(file_)) return Fail(Result::Failed);
    // Closed, with what the close reports, yet still held through a second
    // handle until it has the name: no cleaner takes it in between.
    File held = kBadFile;
    if (!steps::Duplicate(file_, held)) return Fail(Result::Failed);
    const bool closed = Close(file_);
    file_ = held;
    if (!closed) return Fail(Result::Failed);
    // Under the lock no other update changes the old file, but a writer that
    // takes none may have (an O_APPEND log, another program): its bytes
    // would be lost with the old file. What it writes from here to the
    // rename still is (replace.h).
    if (old_ != nullptr && !old_->StillAsOpened()) return Fail(Result::Changed, old_->refusal());
    steps::BeforeRename(old_);
    bool exists = false;
    if (!MoveIntoPlace(name_, target_, rules_.mayReplace, exists))
        return exists ? Fail(Result::Exists, OwnRefusal(EEXIST)) : Fail(Result::Failed);
    committed_ = true;
    Close(file_);
    file_ = kBadFile;
    if (old_ == &own_) own_.Release();
    // The rename on the device. It has happened whatever this reports: the
    // old contents are gone, and a folder that cannot be flushed leaves the
    // new name on the device only when the system writes it back by itself.
    const bool flushed = flushFolder != nullptr ? flushFolder(folder_) : FlushFolder(folder_);
    return flushed ? Result::Done : Fail(Result::NotFlushed);
}

bool FlushFolder(const Path &folder) {
    faults::Changing(faults::Change::FlushFolder);
    if (faults::Fire(faults::Fault::FlushFolder)) return Faulted(false, EIO);
    return steps::FlushFolder(folder);
}

}  // namespace veska::platform
