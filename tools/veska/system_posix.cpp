// The tool's system calls on POSIX systems (system.h): file names as bytes,
// descriptors opened so that nothing waits, the C++ library's threads, and
// Linux's affinity mask and control groups for the number of processors.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system.h"

namespace veska::tool {

// ---- Names ---------------------------------------------------------------------

namespace os {

std::string_view LeafSeparators() { return "/"; }
bool IsSeparator(char c) { return c == '/'; }
char Separator() { return '/'; }
platform::Path PlatformPath(const std::string &name) { return name; }
platform::Path PlatformLeaf(const std::string &leaf) { return leaf; }
std::string ToolText(const platform::Path &path) { return path; }
std::string NameBeside(const std::string &, const platform::Path &newFile) { return newFile; }
bool NamesMayHoldSurrogates() { return false; }
bool EscapesSpacesAndBackslashes() { return true; }

bool IsNullDevice(const std::string &name) {
    struct stat info, null;
    return stat(name.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && stat("/dev/null", &null) == 0 &&
           info.st_rdev == null.st_rdev;
}

int MayCreateIn(const std::string &folder) {
    return access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

bool SetTimes(const std::string &name, const platform::FileStatus &from) {
    const auto ToTimespec = [](std::int64_t nanoseconds) {
        struct timespec time;
        time.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
        time.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
        if (time.tv_nsec < 0) time.tv_nsec += 1000000000, --time.tv_sec;
        return time;
    };
    const struct timespec times[2] = {ToTimespec(from.accessed), ToTimespec(from.modified)};
    return utimensat(AT_FDCWD, name.c_str(), times, 0) == 0;
}

NameLimits NameLimitsOf(const std::string &folder) {
    NameLimits limits;
    const char *at = folder.empty() ? "." : folder.c_str();
    errno = 0;
    const long leaf = pathconf(at, _PC_NAME_MAX);
    if (leaf > 0) limits.leaf = static_cast<std::size_t>(leaf);
    // A whole name longer than PATH_MAX is refused by every call that takes one.
    limits.whole = PATH_MAX - 1;
    return limits;
}

std::size_t SystemLength(std::string_view name) { return name.size(); }

bool MakeOneFolder(const std::string &name) { return mkdir(name.c_str(), 0777) == 0; }
bool RemoveOneFolder(const std::string &name) { return rmdir(name.c_str()) == 0; }

}  // namespace os

std::string SystemReason(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

namespace {
const char *SpecialKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a special file";
}
}  // namespace

Entry Examine(const std::string &name, bool followLinks) {
    Entry entry;
    struct stat info;
    if ((followLinks ? stat(name.c_str(), &info) : lstat(name.c_str(), &info)) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return entry;
        entry.kind = EntryKind::Unreadable;
        entry.error = errno;
        entry.reason = SystemReason("cannot examine it");
        return entry;
    }
    if (S_ISREG(info.st_mode)) {
        entry.kind = EntryKind::File;
    } else if (S_ISDIR(info.st_mode)) {
        entry.kind = EntryKind::Folder;
    } else if (S_ISLNK(info.st_mode)) {
        entry.kind = EntryKind::Link;
    } else {
        entry.kind = EntryKind::Special;
        entry.special = SpecialKind(info.st_mode);
    }
    return entry;
}

// The shell expands patterns before the tool sees them.
bool HasWildcard(const std::string &) { return false; }
std::vector<std::string> ExpandPattern(const std::string &) { return {}; }

std::string OutputKey(const std::string &name) {
    // The deepest folder on the way that exists, resolved; the rest as written.
    std::string rest = LeafName(name), folder = FolderOf(name);
    for (;;) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        char *real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
        if (real != nullptr) {
            std::string key = JoinPath(real, rest);
            std::free(real);
            return key;
        }
        if (folder.empty() || folder == "/") return name;
        rest = LeafName(folder) + "/" + rest;
        folder = FolderOf(folder);
    }
}

std::optional<FileId> IdOf(const std::string &name) {
    struct stat info;
    if (stat(name.c_str(), &info) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// ---- Reading files --------------------------------------------------------------

namespace os {

Reader::Reader(const std::string &name) : name_(name) {
    // Looked at before it is opened: opening a FIFO could wait for a writer
    // (O_NONBLOCK below guards against one put there in between).
    const Entry entry = Examine(name);
    if (entry.kind == EntryKind::Folder) throw FileError(name, "is a folder, not a file");
    if (entry.kind == EntryKind::Special) throw NotRegularFile(name, entry.special);
    int fd;
    for (;;) {
        fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno == EINTR && !WasInterrupted()) continue;
        StopIfInterrupted();
        throw SystemFailure(name, "cannot open");
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        const FileError failure = SystemFailure(name, "cannot read");
        close(fd);
        throw failure;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        if (S_ISDIR(info.st_mode)) throw FileError(name, "is a folder, not a file");
        throw NotRegularFile(name, SpecialKind(info.st_mode));
    }
    handle_ = fd;
    size_ = static_cast<std::uint64_t>(info.st_size);
}

Reader::Reader(StandardInput) : name_("standard input"), owned_(false), handle_(STDIN_FILENO) {
    struct stat info;
    if (fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode)) size_ = static_cast<std::uint64_t>(info.st_size);
}

Reader::~Reader() {
    if (owned_ && handle_ >= 0) close(static_cast<int>(handle_));
}

std::size_t Reader::read(std::uint8_t *to, std::size_t count) {
    for (;;) {
        const auto got = ::read(static_cast<int>(handle_), to, count);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR && !WasInterrupted()) continue;
        StopIfInterrupted();
        throw SystemFailure(name_, "cannot read");
    }
}

// ---- Folders ----------------------------------------------------------------------

namespace {

// What an entry is, by its type and, for a link, by what it leads to.
void Classify(const std::string &path, Listed &found, bool link) {
    struct stat info;
    found.link = link;
    if (stat(path.c_str(), &info) != 0) {
        if (link && errno == ELOOP) {
            found.what = Walked::LinkLoop;
        } else if (link && (errno == ENOENT || errno == ENOTDIR)) {
            found.what = Walked::DanglingLink;
        } else {
            found.what = Walked::Unreadable;
            found.reason = SystemReason("cannot examine it");
        }
    } else if (S_ISDIR(info.st_mode)) {
        found.folder = true;
    } else if (!S_ISREG(info.st_mode)) {
        found.what = Walked::Special;
        found.reason = SpecialKind(info.st_mode);
    }
}

}  // namespace

std::optional<std::string> ListFolder(const std::string &here, std::vector<Listed> &entries) {
    DIR *dir = opendir(here.c_str());
    if (dir == nullptr) return SystemReason("cannot read the folder");
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        Listed found;
        found.leaf = entry->d_name;
        if (found.leaf == "." || found.leaf == "..") continue;
        const std::string path = JoinPath(here, found.leaf);
        if (OutputFile::IsTemporaryName(found.leaf)) {
            found.what = Walked::Temporary;
        } else {
            switch (entry->d_type) {
            case DT_REG: break;
            case DT_DIR: found.folder = true; break;
            case DT_LNK: Classify(path, found, true); break;
            case DT_FIFO: found.what = Walked::Special, found.reason = "a FIFO"; break;
            case DT_SOCK: found.what = Walked::Special, found.reason = "a socket"; break;
            case DT_CHR:
            case DT_BLK: found.what = Walked::Special, found.reason = "a device"; break;
            default: {
                // A file system that does not say: looked at.
                struct stat info;
                const bool link = lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
                Classify(path, found, link);
            }
            }
        }
        entries.push_back(std::move(found));
        errno = 0;
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        errno = error;
        return SystemReason("cannot read the folder");
    }
    return std::nullopt;
}

// ---- The console and the standard streams ---------------------------------------

void WriteText(std::FILE *stream, const std::string &text) { std::fwrite(text.data(), 1, text.size(), stream); }
bool IsTerminal(std::FILE *stream) { return isatty(fileno(stream)) != 0; }
void BinaryOutput() {}
void KeepRunningOnClosedPipe() { std::signal(SIGPIPE, SIG_IGN); }
std::string ErrorText(int number) { return std::strerror(number); }
bool IsClosedPipe(int number) { return number == EPIPE; }

// ---- Interruption -------------------------------------------------------------------

namespace {
bool (*interruptCallback)() = nullptr;
void OnSignal(int) { interruptCallback(); }
}  // namespace

void InstallInterruptHandler(bool (*onInterrupt)()) {
    interruptCallback = onInterrupt;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read of standard input or a pipe comes back at once
    // instead of waiting on after the signal.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void EndAtOnce(int status, const char *message) {
    (void)!::write(STDERR_FILENO, message, std::strlen(message));
    _exit(status);
}

// ---- The library's calls that take a name ---------------------------------------------

int UpdateJpegFile(const std::string &name, int offset, int atEnd, const std::vector<std::uint8_t> &data, int code) {
    return UpdateJPEGFile(name.c_str(), offset, atEnd, data.data(), static_cast<int>(data.size()), code);
}

bool DescriptionText(const std::string &text, std::string &out, std::string &) {
    out = text;
    return true;
}


void ReturnFreedMemory() {
#if defined(__GLIBC__)
    // glibc raises its mmap threshold each time a large block is freed, and
    // the blocks then come from per-thread heaps that keep what is freed:
    // with N jobs the process would hold N files' worth whatever the budget.
    // A fixed threshold gives each large block back when it goes.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

std::uint64_t PhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

}  // namespace os

// ---- Threads, time and processors ----------------------------------------------------

struct Mutex::State {
    std::mutex mutex;
};
Mutex::Mutex() : state_(std::make_unique<State>()) {}
Mutex::~Mutex() = default;
void Mutex::lock() { state_->mutex.lock(); }
void Mutex::unlock() { state_->mutex.unlock(); }

struct Notice::State {
    std::condition_variable_any changed;
};
Notice::Notice() : state_(std::make_unique<State>()) {}
Notice::~Notice() = default;
void Notice::wait(Mutex &mutex, double seconds) {
    state_->changed.wait_for(mutex, std::chrono::duration<double>(seconds));
}
void Notice::notifyAll() { state_->changed.notify_all(); }

void RunThreads(unsigned count, const std::function<void()> &work) {
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < count; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break;  // the threads there are share the work
        }
    }
    work();  // the calling thread is one of them
    for (std::thread &thread : threads) thread.join();
}

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

std::string FirstLine(const std::string &path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The CPUs the quota of one control group folder allows, or 0 for none.
double QuotaOf(const std::string &folder, bool version2) {
    if (version2) {
        std::istringstream max(FirstLine(folder + "/cpu.max"));  // "max 100000" or "QUOTA PERIOD"
        std::string quota;
        double period = 0;
        if (!(max >> quota >> period) || quota == "max" || period <= 0) return 0;
        const double microseconds = std::atof(quota.c_str());
        return microseconds > 0 ? microseconds / period : 0;
    }
    const double quota = std::atof(FirstLine(folder + "/cpu.cfs_quota_us").c_str());  // -1: none
    const double period = std::atof(FirstLine(folder + "/cpu.cfs_period_us").c_str());
    return quota > 0 && period > 0 ? quota / period : 0;
}

// The smallest CPU quota on the way from the process's control group up to
// the root of its hierarchy (a parent's limit holds for its children), or 0.
double ControlGroupQuota() {
    struct Mount {
        std::string root, point;
    };
    std::optional<Mount> v2, v1;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> word && word != "-") {
        }
        std::string type, source, super;
        fields >> type >> source >> super;
        if (type == "cgroup2" && !v2) v2 = Mount{root, point};
        if (type == "cgroup" && !v1) {
            std::istringstream options(super);
            for (std::string option; std::getline(options, option, ',');)
                if (option == "cpu") v1 = Mount{root, point};
        }
    }
    double best = 0;
    const auto consider = [&](const Mount &mount, std::string path, bool version2) {
        // The group's path is from its hierarchy's root; the mount shows
        // that hierarchy from mount.root on.
        if (mount.root != "/") {
            if (path.compare(0, mount.root.size(), mount.root) != 0) return;
            path = path.substr(mount.root.size());
        }
        for (;;) {
            const double quota = QuotaOf(mount.point + path, version2);
            if (quota > 0 && (best == 0 || quota < best)) best = quota;
            if (path.empty() || path == "/") break;
            path.resize(path.find_last_of('/'));
        }
    };
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        // ID:CONTROLLERS:PATH; version 2 is "0::PATH".
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty() && v2) consider(*v2, path, true);
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "cpu" && v1) consider(*v1, path, false);
    }
    return best;
}

}  // namespace

unsigned UsableProcessors() {
    unsigned count = 0;
#ifdef __linux__
    // The mask may be larger than a cpu_set_t on machines with many CPUs.
    for (int size = CPU_SETSIZE; size <= (1 << 16) && count == 0; size *= 2) {
        cpu_set_t *set = CPU_ALLOC(size);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        if (sched_getaffinity(0, bytes, set) == 0) {
            count = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
        } else if (errno != EINVAL) {
            CPU_FREE(set);
            break;
        }
        CPU_FREE(set);
    }
    const double quota = ControlGroupQuota();
    if (quota > 0) {
        const auto allowed = static_cast<unsigned>(std::max(1.0, std::ceil(quota)));
        if (count == 0 || allowed < count) count = allowed;
    }
#endif
    if (count == 0) count = std::thread::hardware_concurrency();
    return std::max(count, 1u);
}

}  // namespace veska::tool
