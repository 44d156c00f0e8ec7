// The tool's outputs, written whole or not at all, by the library's own
// replacement protocol (src/durability/replace.h, linked from the same
// sources): the same rules for links, special files, modes, attributes, ACLs
// and new-file names as the library's updates, and the same tests. What the
// tool adds: an existing output is replaced only with --force (the rename
// that puts a new output in place refuses a taken name, in one step), the
// folder flushes of its parallel jobs are combined, and a run cleans the
// stale new files of a folder once.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "durability/replace.h"
#include "system.h"

namespace veska::tool {
namespace {

namespace pf = veska::platform;

using os::PlatformLeaf;
using os::PlatformPath;

std::string SystemReason(const char *what, int error) {
    return std::string(what) + ": " + std::strerror(pf::ErrnoOf(error));
}

FileError SystemFailure(const std::string &file, const char *what, int error) {
    return FileError(file, SystemReason(what, error), pf::ErrnoOf(error));
}

// Eight hex digits that differ between calls, threads and processes.
std::string TemporarySuffix() {
    static const std::uint32_t seed = [] {
        std::random_device device;
        return device() ^ static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    static std::atomic<std::uint32_t> counter{0};
    std::uint32_t x = seed + 0x9E3779B9u * ++counter;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i, x >>= 4) text[static_cast<std::size_t>(i)] = kDigits[x & 15];
    return text;
}

// The new file's name: short, hidden, and like no input (a walk or a glob
// over the folder never takes it for a picture). Each try a new one.
pf::Path ToolName(const pf::Path &target, std::uint64_t) {
    return pf::FolderOf(target) + PlatformLeaf(".veska-" + TemporarySuffix() + ".tmp");
}

// The stale new files of a folder are removed once a run, by the first new
// file made there; the other jobs' new files in that folder are made only
// after that (a lock does not tell one job of this process from another on
// every file system: on NFS it is the process's).
class FolderCleaning {
public:
    // Held while the new file is made; `first` tells whether it cleans.
    explicit FolderCleaning(const pf::Path &folder) {
        {
            const Locked guard(tableLock_);
            auto &entry = table_[folder];
            if (!entry) entry = std::make_unique<Entry>();
            entry_ = entry.get();
        }
        entry_->lock.lock();
        first = !entry_->cleaned;
        if (!first) entry_->lock.unlock();
    }
    ~FolderCleaning() {
        if (!first) return;
        entry_->cleaned = true;
        entry_->lock.unlock();
    }
    FolderCleaning(const FolderCleaning &) = delete;
    FolderCleaning &operator=(const FolderCleaning &) = delete;
    bool first;

private:
    // The tool's own locks (system.cpp): kernel32's on Windows, as XP has them.
    struct Entry {
        Mutex lock;
        bool cleaned = false;
    };
    static inline Mutex tableLock_;
    static inline std::map<pf::Path, std::unique_ptr<Entry>> table_;
    Entry *entry_;
};

// Flushes of one folder by several jobs are combined: a flush that began
// after this job's rename covers it, so a job that finds one finished needs
// none of its own. Each folder flush is held under the folder's lock.
struct FolderFlushes {
    Mutex lock;
    std::atomic<std::uint64_t> started{0};
    std::uint64_t finished = 0;  // the newest flush that succeeded
};

bool CombinedFolderFlush(const pf::Path &folder) {
    static Mutex tableLock;
    static std::map<pf::Path, std::unique_ptr<FolderFlushes>> table;
    FolderFlushes *flushes;
    {
        const Locked guard(tableLock);
        auto &entry = table[folder];
        if (!entry) entry = std::make_unique<FolderFlushes>();
        flushes = entry.get();
    }
    // Any flush numbered `needed` or later began after the rename.
    const std::uint64_t needed = flushes->started.load() + 1;
    const Locked guard(flushes->lock);
    if (flushes->finished >= needed) return true;
    const std::uint64_t mine = ++flushes->started;
    if (!pf::FlushFolder(folder)) return false;
    flushes->finished = mine;
    return true;
}

// What stands under the name, for the message that refuses it.
std::string WhatItIs(const std::string &target) {
    pf::FileStatus status;
    pf::StatusOf(pf::FinalPath(PlatformPath(target)), status);
    switch (status.kind) {
    case pf::FileKind::Folder: return "is a folder, not a file";
    case pf::FileKind::Fifo: return "is a FIFO, not a regular file";
    case pf::FileKind::Device: return "is a device, not a regular file";
    case pf::FileKind::Socket: return "is a socket, not a regular file";
    default: return "is not a regular file";
    }
}

}  // namespace

FileError SystemFailure(const std::string &file, const char *what) {
    // The errno first: making the text may change what the system says.
    const int number = pf::ErrnoOf(pf::LastError());
    std::string reason = SystemReason(what);
    return FileError(file, reason, number);
}

struct OutputFile::Held {
    pf::Replacement replacement;
    bool released = false;  // by temporaryName(), for a writer of its own
};

// The tool's new files, and the library's too: a walk never takes one for
// an input.
bool OutputFile::IsTemporaryName(const std::string &leaf) { return pf::IsTemporaryLeaf(PlatformLeaf(leaf)); }

OutputFile::OutputFile(std::string target, bool force)
    : target_(std::move(target)), force_(force), held_(std::make_unique<Held>()) {
    const pf::Path path = PlatformPath(target_);
    if (path.empty()) throw FileError(target_, "cannot be reached (not a valid path)");
    pf::ReplaceRules rules;
    rules.mayReplace = force_;
    rules.nameFor = ToolName;
    pf::Replacement &out = held_->replacement;
    using Result = pf::Replacement::Result;
    const Result result = [&] {
        const FolderCleaning cleaning(pf::FolderOf(pf::FinalPath(path)));
        rules.removeStale = cleaning.first;
        return out.Begin(path, rules);
    }();
    switch (result) {
    case Result::Done: break;
    case Result::Exists: throw FileError(target_, "exists already (--force replaces it)");
    case Result::NotRegular: throw FileError(target_, WhatItIs(target_));
    case Result::ReadOnly: throw FileError(target_, "is read-only (--force does not replace it)");
    case Result::Refused: throw SystemFailure(target_, "cannot be written", out.error());
    case Result::LockFailed: throw SystemFailure(target_, "cannot be locked", out.error());
    case Result::NoNewFile: throw SystemFailure(target_, "cannot write a new file beside it", out.error());
    case Result::BadName: throw FileError(target_, "names a device or a file's stream, not a file");
    default: throw FileError(target_, "cannot be reached (its links go round in a loop)");
    }
    // The name in the form the target was given, so that a writer reaches
    // it as it reaches the target.
    temporary_ = os::NameBeside(target_, out.newFile());
}

OutputFile::~OutputFile() = default;  // an uncommitted new file goes with its replacement

const std::string &OutputFile::temporaryName() {
    // The writer opens the file itself; ours must not stand in its way.
    held_->replacement.ReleaseNewFile();
    held_->released = true;
    return temporary_;
}

void OutputFile::keepTimesOf(const std::string &input, bool alsoMode) {
    pf::FileStatus status;
    if (!pf::StatusOf(PlatformPath(input), status)) throw SystemFailure(input, "cannot be looked at", pf::LastError());
    held_->replacement.KeepTimesOf(status, alsoMode);
}

void OutputFile::keepTimesOf(const pf::FileStatus &input, bool alsoMode) {
    held_->replacement.KeepTimesOf(input, alsoMode);
}

std::optional<pf::FileStatus> StatusBeforeReading(const std::string &name) {
    pf::FileStatus status;
    if (!pf::StatusOf(PlatformPath(name), status)) return std::nullopt;
    return status;
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
    pf::Replacement &out = held_->replacement;
    if (held_->released) {
        if (!out.RetakeNewFile()) throw SystemFailure(target_, "cannot write", pf::LastError());
        held_->released = false;
    }
    if (!out.Write(bytes.data(), static_cast<std::int64_t>(bytes.size())))
        throw SystemFailure(target_, "cannot write", pf::LastError());
}

void OutputFile::commit() {
    // Interrupted before the output is in place: the new file goes (in the
    // destructor), the target stays as it was.
    StopIfInterrupted();
    pf::Replacement &out = held_->replacement;
    if (held_->released) {
        // What the writer left under the new file's name, held again.
        if (!out.RetakeNewFile())
            throw SystemFailure(target_, "cannot put the new file in place", pf::LastError());
        held_->released = false;
    }
    using Result = pf::Replacement::Result;
    switch (out.Commit(CombinedFolderFlush)) {
    case Result::Done: return;
    case Result::Exists: throw FileError(target_, "exists already (--force replaces it)");
    case Result::NotFlushed:
        throw SystemFailure(target_, "was written, but its folder cannot be flushed to disk", out.error());
    default: throw SystemFailure(target_, "cannot put the new file in place", out.error());
    }
}

void WriteOutput(const std::string &target, std::span<const std::uint8_t> bytes, bool force) {
    OutputFile output(target, force);
    output.write(bytes);
    output.commit();
}

}  // namespace veska::tool
