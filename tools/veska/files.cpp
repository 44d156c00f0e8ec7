// Files of the tool: whole-file reads, folders, names. Paths are taken as
// given (narrow strings, the same code page the library's own file calls
// use) and only ever opened as files. The few calls that differ between
// Windows and elsewhere are all in this file and in output.cpp (the outputs,
// written whole or not at all).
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
    // The colon test keeps a drive root whole: "C:\\" stays, since "C:" alone means the current
    // folder of that drive. "a\\b\\" becomes "a\\b".
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\') && name[name.size() - 2] != ':')
        name.pop_back();
#endif
    return name;
}

// Reads errno, so it has to be called before any other library call can change it.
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
    // The result is only a hint for reserve: a pipe or an empty file gives 0, and the read loops
    // go on to the real end of the file whatever this says.
    if (fstat(fd, &info) != 0 || info.st_size <= 0 || info.st_size > 0x7FFFFFFF) return 0;
    return static_cast<std::size_t>(info.st_size);
}

}  // namespace

Bytes ReadWholeFile(const std::string &name) {
    // Some systems let fopen open a folder and fail only at the first read, so this is tested
    // first to give a clear message.
    if (IsDirectory(name)) throw FileError(name, "is a folder, not a file");
    std::FILE *file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) throw FileError(name, Reason("cannot open"));
    Bytes bytes;
    bytes.reserve(SizeOf(file));
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        // Tested before the insert, so the result never grows past 2,147,483,647 bytes; a file of
        // exactly that size still passes.
        if (bytes.size() + n > 0x7FFFFFFF) {
            std::fclose(file);
            throw FileError(name, "is too large (the library takes files below 2 GiB)");
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const bool failed = std::ferror(file) != 0;
    // The reason is taken before fclose, which may overwrite errno.
    const std::string reason = failed ? Reason("cannot read") : "";
    std::fclose(file);
    if (failed) throw FileError(name, reason);
    return bytes;
}

bool Exists(const std::string &name) {
    struct stat info;
    return stat(name.c_str(), &info) == 0;
}

// stat follows links, so a link to a folder counts as a folder. A name that cannot be looked up
// gives false.
bool IsDirectory(const std::string &name) {
    struct stat info;
    return stat(WithoutTrailingSeparators(name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes one level only, so the parent must already be there. A folder that exists counts as
// success.
void MakeDirectory(const std::string &name) {
    if (IsDirectory(name)) return;
#ifdef _WIN32
    const int result = _mkdir(WithoutTrailingSeparators(name).c_str());
#else
    const int result = mkdir(name.c_str(), 0777);
#endif
    if (result != 0) throw FileError(name, Reason("cannot make the folder"));
}

// Goes up until it meets a folder that exists, then makes the missing ones on the way back. With
// only "a" present, "a/b/c" first asks for "a/b/", which is trimmed to "a/b" and made, and then
// "a/b/c" is made.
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
    // A relative name ends the climb with an empty parent. A root is its own parent, and the
    // second test stops it from recursing forever.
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

// Looks at the target of a link, not at the link. What cannot be looked up, such as a link to
// nothing, is Other, and Walk leaves it out.
EntryType TypeOf(const std::string &path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return EntryType::Other;
    if (S_ISREG(info.st_mode)) return EntryType::File;
    if (S_ISDIR(info.st_mode)) return EntryType::Folder;
    return EntryType::Other;
}

// Adds the files below folder/relative to the list, depth first. A folder that cannot be opened is
// noted in unreadable and the walk goes on with the rest.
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
        // "." and ".." would make the walk go round without end.
        if (leaf == "." || leaf == ".." || OutputFile::IsTemporaryName(leaf)) continue;
        const std::string path = JoinPath(here, leaf);
        EntryType type;
#if defined(DT_DIR) && defined(DT_REG)
        // d_type comes with the entry, so plain files and folders need no stat call of their own.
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
    // Closed before going down, so that only one folder is open at a time however deep the tree
    // is.
    closedir(dir);
    // readdir gives no fixed order, so names are sorted within each folder. The whole list is not
    // in plain string order: folder "a" sorts before "a.txt", so "a/z" comes before "a.txt".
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

// The paths returned are relative to the folder and joined with "/" on every system. If the folder
// itself cannot be opened, the list is empty and unreadable has one entry.
std::vector<std::string> FilesUnder(const std::string &folder, std::vector<FileError> &unreadable) {
    std::vector<std::string> files;
    Walk(folder, "", files, unreadable);
    return files;
}

// Reads up to count bytes into start and goes on to the rest only if wanted accepts them. No value
// means that wanted refused; failures throw. The caller gets start in either case.
std::optional<Bytes> ReadWholeFileIf(const std::string &name, std::size_t count,
                                     const std::function<bool(const Bytes &)> &wanted, Bytes &start) {
    std::FILE *file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) throw FileError(name, Reason("cannot open"));
    start.resize(count);
    // The first resize makes room, this one cuts to what was read: with count 4096, a file of 10
    // bytes leaves 10.
    start.resize(std::fread(start.data(), 1, count, file));
    bool failed = std::ferror(file) != 0;
    std::optional<Bytes> bytes;
    if (!failed && wanted(start)) {
        bytes.emplace();
        bytes->reserve(std::max(SizeOf(file), start.size()));
        // The file position is already past the start, so these bytes are copied and the loop
        // reads on from there. With count 16, a file of 100,000 bytes arrives as 16, 65,536 and
        // 34,448.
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

// A file shorter than count is no error; the result is just shorter.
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
    // In text mode Windows would turn CR LF into LF and take a 0x1A byte as the end, so this must
    // come before the first read.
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

// Keeps the last separator, so that FolderOf and LeafName put together give the path again:
// "a/b.txt" splits into "a/" and "b.txt", and "b.txt" has an empty folder.
std::string FolderOf(const std::string &path) {
    return path.substr(0, path.size() - LeafName(path).size());
}

std::string LeafName(const std::string &path) {
#ifdef _WIN32
    // The colon counts as a separator here, so "C:x.bin" has the leaf "x.bin".
    const auto slash = path.find_last_of("/\\:");
#else
    const auto slash = path.find_last_of('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Replaces what follows the last dot; the extension brings its own dot. With ".bin", "a.tar.gz"
// becomes "a.tar.bin", and ".profile" becomes ".profile.bin", as a leading dot starts no
// extension. Pass a leaf, not a path, or a dot in a folder name could be taken.
std::string WithExtension(const std::string &leaf, std::string_view extension) {
    const auto dot = leaf.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? leaf : leaf.substr(0, dot);
    return stem + std::string(extension);
}

std::string JoinPath(const std::string &dir, const std::string &leaf) {
    // Without this an empty folder would turn "x" into "/x", a name at the root.
    if (dir.empty()) return leaf;
    const char last = dir.back();
#ifdef _WIN32
    // Nothing is put after a colon: "C:" and "x" give "C:x", in the current folder of the drive,
    // while "C:/x" would be at its root.
    if (last == '/' || last == '\\' || last == ':') return dir + leaf;
#else
    if (last == '/') return dir + leaf;
#endif
    return dir + "/" + leaf;
}

// Call it before writing any bytes: in text mode Windows would write each LF as CR LF and so
// damage binary output.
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

}  // namespace veska::tool
