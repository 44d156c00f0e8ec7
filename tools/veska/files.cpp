// Files of the tool: whole-file reads, outputs written whole or not at all,
// names. Paths are taken as given (narrow strings, the same code page the
// library's own file calls use) and only ever opened as files. The few calls
// that differ between Windows and elsewhere are all in this file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
    if (MoveFileExA(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return true;
    const DWORD error = GetLastError();
    targetExisted = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
    errno = targetExisted ? EEXIST : EACCES;
    return false;
}
#else
constexpr int kBinary = 0;
int SyncDescriptor(int fd) { return fsync(fd); }
// rename() always replaces; a new name made by link() never does.
bool MoveInto(const std::string &from, const std::string &to, bool replace, bool &targetExisted) {
    targetExisted = false;
    if (replace) return std::rename(from.c_str(), to.c_str()) == 0;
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

OutputFile::OutputFile(std::string target, bool force) : target_(std::move(target)), force_(force) {
    if (IsDirectory(target_)) throw FileError(target_, "is a folder, not a file");
    if (!force_ && Exists(target_)) throw FileError(target_, "exists already (--force replaces it)");
    // The new file lies beside the target, so that renaming it is one step
    // within one file system.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = target_ + ".veska" + std::to_string(attempt) + ".tmp";
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kBinary, 0666);
        if (fd >= 0) {
            close(fd);
            temporary_ = std::move(name);
            return;
        }
        if (errno != EEXIST) throw FileError(target_, Reason("cannot write a new file beside it"));
    }
    throw FileError(target_, "cannot write a new file beside it: too many left-over .tmp files");
}

OutputFile::~OutputFile() {
    if (!committed_ && !temporary_.empty()) std::remove(temporary_.c_str());
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
    const int fd = open(temporary_.c_str(), O_WRONLY | O_TRUNC | kBinary);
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
    bool targetExisted = false;
    if (!MoveInto(temporary_, target_, force_, targetExisted)) {
        if (targetExisted) throw FileError(target_, "exists already (--force replaces it)");
        throw FileError(target_, Reason("cannot put the new file in place"));
    }
    committed_ = true;
}

void WriteOutput(const std::string &target, std::span<const std::uint8_t> bytes, bool force) {
    OutputFile output(target, force);
    output.write(bytes);
    output.commit();
}

}  // namespace veska::tool
