// Files of the tool: whole-file reads, outputs written whole or not at all,
// names. Paths are taken as given (narrow strings, the same code page the
// library's own file calls use) and only ever opened as files. The few calls
// that differ between Windows and elsewhere are all in this file.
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

// The size of an open file, so that it is read into one allocation of that
// size, not into ever larger copies (which a 32-bit process runs out of
// addresses for); 0 when it cannot be told.
std::size_t SizeOf(std::FILE *file) {
    struct stat info;
#ifdef _WIN32
    const int fd = _fileno(file);
#else
    const int fd = fileno(file);
#endif
    if (fstat(fd, &info) != 0 || info.st_size <= 0 || info.st_size > 0x7FFFFFFF) return 0;
    return static_cast<std::size_t>(info.st_size);
}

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

Bytes ReadWholeFile(const std::string &name) {
    if (IsDirectory(name)) throw FileError(name, "is a folder, not a file");
    std::FILE *file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) throw FileError(name, Reason("cannot open"));
    Bytes bytes;
    bytes.reserve(SizeOf(file));
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        if (bytes.size() + n > 0x7FFFFFFF) {
            std::fclose(file);
            throw FileError(name, "is too large (the library takes files below 2 GiB)");
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const bool failed = std::ferror(file) != 0;
    const std::string reason = failed ? Reason("cannot read") : "";
    std::fclose(file);
    if (failed) throw FileError(name, reason);
    return bytes;
}

bool Exists(const std::string &name) {
    struct stat info;
    return stat(name.c_str(), &info) == 0;
}

bool IsDirectory(const std::string &name) {
    struct stat info;
    return stat(WithoutTrailingSeparators(name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void MakeDirectory(const std::string &name) {
    if (IsDirectory(name)) return;
#ifdef _WIN32
    const int result = _mkdir(WithoutTrailingSeparators(name).c_str());
#else
    const int result = mkdir(name.c_str(), 0777);
#endif
    if (result != 0) throw FileError(name, Reason("cannot make the folder"));
}

void MakeDirectories(const std::string &name) {
    std::string path = name;
    // "a/b/" is the folder "a/b"; "/" and "C:\\" stay as they are.
#ifdef _WIN32
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\') && path[path.size() - 2] != ':')
        path.pop_back();
#else
    while (path.size() > 1 && path.back() == '/') path.pop_back();
#endif
    if (path.empty() || IsDirectory(path)) return;
    const std::string parent = FolderOf(path);
    if (!parent.empty() && parent != path) MakeDirectories(parent);
#ifdef _WIN32
    const int result = _mkdir(path.c_str());
#else
    const int result = mkdir(path.c_str(), 0777);
#endif
    // Another job may make the same folder at the same time.
    if (result != 0 && !IsDirectory(path)) throw FileError(name, Reason("cannot make the folder"));
}

namespace {

enum class EntryType { File, Folder, Other };

EntryType TypeOf(const std::string &path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return EntryType::Other;
    if (S_ISREG(info.st_mode)) return EntryType::File;
    if (S_ISDIR(info.st_mode)) return EntryType::Folder;
    return EntryType::Other;
}

void Walk(const std::string &folder, const std::string &relative, std::vector<std::string> &files,
          std::vector<FileError> &unreadable) {
    const std::string here = relative.empty() ? folder : JoinPath(folder, relative);
    DIR *dir = opendir(WithoutTrailingSeparators(here).c_str());
    if (dir == nullptr) {
        unreadable.emplace_back(here, Reason("cannot read the folder"));
        return;
    }
    std::vector<std::pair<std::string, EntryType>> entries;
    while (const dirent *entry = readdir(dir)) {
        const std::string leaf = entry->d_name;
        if (leaf == "." || leaf == ".." || OutputFile::IsTemporaryName(leaf)) continue;
        const std::string path = JoinPath(here, leaf);
        EntryType type;
#if defined(DT_DIR) && defined(DT_REG)
        if (entry->d_type == DT_REG) {
            type = EntryType::File;
        } else if (entry->d_type == DT_DIR) {
            type = EntryType::Folder;
        } else if (entry->d_type == DT_LNK) {
            // A link to a file is walked as the file; one to a folder is not
            // followed (it could lead back up the tree).
            type = TypeOf(path) == EntryType::File ? EntryType::File : EntryType::Other;
        } else if (entry->d_type == DT_UNKNOWN) {
            type = TypeOf(path);
        } else {
            type = EntryType::Other;
        }
#else
        type = TypeOf(path);
#endif
        if (type != EntryType::Other) entries.emplace_back(leaf, type);
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end());
    for (const auto &[leaf, type] : entries) {
        const std::string path = relative.empty() ? leaf : relative + "/" + leaf;
        if (type == EntryType::Folder) {
            Walk(folder, path, files, unreadable);
        } else {
            files.push_back(path);
        }
    }
}

}  // namespace

std::vector<std::string> FilesUnder(const std::string &folder, std::vector<FileError> &unreadable) {
    std::vector<std::string> files;
    Walk(folder, "", files, unreadable);
    return files;
}

std::optional<Bytes> ReadWholeFileIf(const std::string &name, std::size_t count,
                                     const std::function<bool(const Bytes &)> &wanted, Bytes &start) {
    std::FILE *file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) throw FileError(name, Reason("cannot open"));
    start.resize(count);
    start.resize(std::fread(start.data(), 1, count, file));
    bool failed = std::ferror(file) != 0;
    std::optional<Bytes> bytes;
    if (!failed && wanted(start)) {
        bytes.emplace();
        bytes->reserve(std::max(SizeOf(file), start.size()));
        bytes->assign(start.begin(), start.end());
        std::uint8_t chunk[65536];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            if (bytes->size() + n > 0x7FFFFFFF) {
                std::fclose(file);
                throw FileError(name, "is too large (the library takes files below 2 GiB)");
            }
            bytes->insert(bytes->end(), chunk, chunk + n);
        }
        failed = std::ferror(file) != 0;
    }
    const std::string reason = failed ? Reason("cannot read") : "";
    std::fclose(file);
    if (failed) throw FileError(name, reason);
    return bytes;
}

Bytes ReadFileStart(const std::string &name, std::size_t count) {
    std::FILE *file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) throw FileError(name, Reason("cannot open"));
    Bytes bytes(count);
    const std::size_t n = std::fread(bytes.data(), 1, count, file);
    const bool failed = std::ferror(file) != 0;
    const std::string reason = failed ? Reason("cannot read") : "";
    std::fclose(file);
    if (failed) throw FileError(name, reason);
    bytes.resize(n);
    return bytes;
}

Bytes ReadStandardInput() {
#ifdef _WIN32
    _setmode(_fileno(stdin), O_BINARY);
#endif
    Bytes bytes;
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        if (bytes.size() + n > 0x7FFFFFFF)
            throw FileError("standard input", "is too large (the library takes files below 2 GiB)");
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (std::ferror(stdin) != 0) throw FileError("standard input", Reason("cannot read"));
    return bytes;
}

std::string FolderOf(const std::string &path) {
    return path.substr(0, path.size() - LeafName(path).size());
}

std::string LeafName(const std::string &path) {
#ifdef _WIN32
    const auto slash = path.find_last_of("/\\:");
#else
    const auto slash = path.find_last_of('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithExtension(const std::string &leaf, std::string_view extension) {
    const auto dot = leaf.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? leaf : leaf.substr(0, dot);
    return stem + std::string(extension);
}

std::string JoinPath(const std::string &dir, const std::string &leaf) {
    if (dir.empty()) return leaf;
    const char last = dir.back();
#ifdef _WIN32
    if (last == '/' || last == '\\' || last == ':') return dir + leaf;
#else
    if (last == '/') return dir + leaf;
#endif
    return dir + "/" + leaf;
}

void BinaryStandardOutput() {
#ifdef _WIN32
    _setmode(_fileno(stdout), O_BINARY);
#endif
}

bool StandardErrorIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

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
