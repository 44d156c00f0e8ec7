// Outputs written whole or not at all: a new file beside the target that
// then takes its name.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sys/stat.h>

#include "veska.h"

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace veska::tool {
namespace {

// The C run-time of Windows refuses a folder name that ends in a separator.
std::string WithoutTrailingSeparators(std::string name) {
#ifdef _WIN32
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\') && name[name.size() - 2] != ':')
        name.pop_back();
#endif
    return name;
}

std::string Reason(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

#ifdef _WIN32
constexpr int kBinary = O_BINARY;
int SyncDescriptor(int fd) { return _commit(fd); }
// MoveFileEx refuses an existing target unless told to replace it.
bool MoveInto(const std::string &from, const std::string &to, bool replace, bool &targetExisted) {
    // Write-through: the rename is on disk when the call returns.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExA(from.c_str(), to.c_str(), flags)) return true;
    const DWORD error = GetLastError();
    targetExisted = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
    errno = targetExisted ? EEXIST : EACCES;
    return false;
}
// MoveFileEx's write-through flag stands for the folder flush.
bool SyncFolderAfterRename(const std::string &) { return true; }
// O_EXCL fails with EACCES, not EEXIST, on a name that a folder holds.
bool NameTaken(const std::string &name) { return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES; }
#else
constexpr int kBinary = 0;
int SyncDescriptor(int fd) { return fsync(fd); }
// The new name is on disk only once the folder that holds it is.
bool SyncFolder(const std::string &folder) {
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    // Some file systems cannot flush a folder and say so; nothing is lost
    // there that a flush would keep.
    const bool ok = fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    close(fd);
    return ok;
}
bool NameTaken(const std::string &) { return false; }  // EEXIST says it

// Flushes of one folder by several jobs are combined: a flush that began
// after this job's rename covers it, so a job that finds one finished needs
// none of its own. Each folder flush is held under the folder's lock.
struct FolderFlushes {
    std::mutex lock;
    std::atomic<std::uint64_t> started{0};
    std::uint64_t finished = 0;  // the newest flush that succeeded
};

bool SyncFolderAfterRename(const std::string &folder) {
    static std::mutex tableLock;
    static std::map<std::string, std::unique_ptr<FolderFlushes>> table;
    FolderFlushes *flushes;
    {
        const std::lock_guard<std::mutex> guard(tableLock);
        auto &entry = table[folder];
        if (!entry) entry = std::make_unique<FolderFlushes>();
        flushes = entry.get();
    }
    // Any flush numbered `needed` or later began after the rename.
    const std::uint64_t needed = flushes->started.load() + 1;
    const std::lock_guard<std::mutex> guard(flushes->lock);
    if (flushes->finished >= needed) return true;
    const std::uint64_t mine = ++flushes->started;
    if (!SyncFolder(folder)) return false;
    flushes->finished = mine;
    return true;
}
// rename() always replaces; a new name made by link() never does.
bool MoveInto(const std::string &from, const std::string &to, bool replace, bool &targetExisted) {
    targetExisted = false;
    if (replace) return std::rename(from.c_str(), to.c_str()) == 0;
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    // One step that never replaces, where the file system has it.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) {
        targetExisted = true;
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) {
        targetExisted = true;
        return false;
    }
    // A file system without hard links: the check and the rename are two steps.
    if (Exists(to)) {
        targetExisted = true;
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}
#endif

}  // namespace

namespace {

// Eight hex digits that differ between calls, threads and processes.
std::string TemporarySuffix() {
    static const std::uint32_t seed = [] {
        std::random_device device;
        return device() ^ static_cast<std::uint32_t>(
                              std::chrono::steady_clock::now().time_since_epoch().count());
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

constexpr std::string_view kTemporaryPrefix = ".veska-";
constexpr std::string_view kTemporaryExtension = ".tmp";

}  // namespace

bool OutputFile::IsTemporaryName(const std::string &leaf) {
    return leaf.size() == kTemporaryPrefix.size() + 8 + kTemporaryExtension.size() &&
           leaf.compare(0, kTemporaryPrefix.size(), kTemporaryPrefix) == 0 &&
           leaf.compare(leaf.size() - kTemporaryExtension.size(), kTemporaryExtension.size(),
                        kTemporaryExtension) == 0;
}

OutputFile::OutputFile(std::string target, bool force) : target_(std::move(target)), force_(force) {
    struct stat info;
    if (stat(WithoutTrailingSeparators(target_).c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw FileError(target_, "is a folder, not a file");
        if (!force_) throw FileError(target_, "exists already (--force replaces it)");
    }
    // The new file lies beside the target, so that renaming it is one step
    // within one file system. Its name is short and hidden, and matches no
    // pattern an input would (a walk or a glob over the folder never takes
    // it for a picture). A name that is taken, by anything, is passed over.
    const std::string folder = FolderOf(target_);
    for (;;) {
        std::string name = folder + std::string(kTemporaryPrefix) + TemporarySuffix() +
                           std::string(kTemporaryExtension);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kBinary, 0666);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = std::move(name);
            return;
        }
        if (errno != EEXIST && !NameTaken(name))
            throw FileError(target_, Reason("cannot write a new file beside it"));
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !temporary_.empty()) std::remove(temporary_.c_str());
}

const std::string &OutputFile::temporaryName() {
    // The writer opens the file itself; ours must not stand in its way.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return temporary_;
}

void OutputFile::keepTimesOf(const std::string &input, bool alsoMode) {
    timesOf_ = input;
    keepMode_ = alsoMode;
}

namespace {

// The times (and the mode) of `input` onto the open new file.
bool CopyTimes(int fd, const std::string &input, bool alsoMode) {
#ifdef _WIN32
    (void)alsoMode;
    WIN32_FILE_ATTRIBUTE_DATA data;
    const std::wstring path = SystemPath(input);
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return SetFileTime(handle, nullptr, &data.ftLastAccessTime, &data.ftLastWriteTime) != 0;
#else
    struct stat info;
    if (stat(input.c_str(), &info) != 0) return false;
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (futimens(fd, times) != 0) return false;
    return !alsoMode || fchmod(fd, info.st_mode & 07777) == 0;
#endif
}

}  // namespace

void OutputFile::write(std::span<const std::uint8_t> bytes) {
    int fd = fd_;
    fd_ = -1;
    if (fd < 0) fd = open(temporary_.c_str(), O_WRONLY | O_TRUNC | kBinary);
    if (fd < 0) throw FileError(target_, Reason("cannot write"));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1 << 20);
        const auto n = ::write(fd, bytes.data() + done, static_cast<unsigned>(piece));
        if (n <= 0) {
            const std::string reason = Reason("cannot write");
            close(fd);
            throw FileError(target_, reason);
        }
        done += static_cast<std::size_t>(n);
    }
    if (!timesOf_.empty() && !CopyTimes(fd, timesOf_, keepMode_)) {
        const std::string reason = SystemReason("cannot give it the times of its input");
        close(fd);
        throw FileError(target_, reason);
    }
    // On disk before it takes the target's name, so that the name never
    // stands for a partly written file.
    if (SyncDescriptor(fd) != 0) {
        const std::string reason = Reason("cannot write");
        close(fd);
        throw FileError(target_, reason);
    }
    if (close(fd) != 0) throw FileError(target_, Reason("cannot write"));
}

void OutputFile::commit() {
    // Interrupted before the output is in place: the new file goes (in the
    // destructor), the target stays as it was.
    StopIfInterrupted();
    bool targetExisted = false;
    if (!MoveInto(temporary_, target_, force_, targetExisted)) {
        if (targetExisted) throw FileError(target_, "exists already (--force replaces it)");
        throw FileError(target_, Reason("cannot put the new file in place"));
    }
    committed_ = true;
    if (!SyncFolderAfterRename(FolderOf(target_)))
        throw FileError(target_, Reason("was written, but its folder cannot be flushed to disk"));
}

void WriteOutput(const std::string &target, std::span<const std::uint8_t> bytes, bool force) {
    OutputFile output(target, force);
    output.write(bytes);
    output.commit();
}

}  // namespace veska::tool
