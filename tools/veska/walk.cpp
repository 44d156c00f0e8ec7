// The walk of a folder for convert -r: every entry it meets is reported,
// the files to read and, with why, what is not read (FIFOs, devices and
// sockets, links that lead nowhere or back up the tree, folders that cannot
// be read, the tool's own new files). Links to folders are followed; a
// folder the walk is already inside is not entered again.
#include <algorithm>
#include <cerrno>

#include "veska.h"

#ifdef _WIN32
#include <windows.h>

#include "files/widepath.h"
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace veska::tool {
namespace {

// One entry as List hands it to Walk. For a folder to be entered, what stays File and folder is
// true; a reason is filled in only for Unreadable and Special.
struct Found {
    std::string leaf;
    Walked::What what = Walked::File;
    bool folder = false;  // walked into
    std::string reason;
    // Orders by the bytes of the name, so "B" comes before "a" whatever the locale.
    bool operator<(const Found &other) const { return leaf < other.leaf; }
};

// Builds the path that is reported, relative to the top: "a" directly under it, then "a/b", never
// with a leading slash.
std::string Child(const std::string &relative, const std::string &leaf) {
    return relative.empty() ? leaf : relative + "/" + leaf;
}

#ifdef _WIN32

// Where a link leads: a file, a folder, or nowhere.
Found Resolve(const std::string &path, Found found) {
    const std::wstring wide = SystemPath(path);
    // These are the attributes of the link itself, not of its target. A link made to a folder
    // carries the directory bit too, which is what the last step below relies on.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT makes the system follow the link, so success
    // shows that the target exists. FILE_FLAG_BACKUP_SEMANTICS is needed for a handle to a folder;
    // without it, links to folders would fail to open.
    HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            found.what = Walked::DanglingLink;
        } else if (error == ERROR_CANT_RESOLVE_FILENAME) {
            found.what = Walked::LinkLoop;
        } else {
            found.what = Walked::Unreadable;
            found.reason = SystemReason("cannot open");
        }
        return found;
    }
    CloseHandle(handle);
    found.folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return found;
}

// The entries of one folder, or the reason it cannot be read.
std::optional<std::string> List(const std::string &here, std::vector<Found> &entries) {
    std::wstring pattern = SystemPath(here);
    // Has to come before the call to back(), which is undefined on an empty string.
    if (pattern.empty()) return "cannot read the folder: No such file or directory";
    if (pattern.back() != L'\\') pattern += L'\\';  // a drive's root ends in one
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;  // an empty drive root
        return SystemReason("cannot read the folder");
    }
    do {
        const std::wstring wide = data.cFileName;
        if (wide == L"." || wide == L"..") continue;
        Found found;
        found.leaf = platform::Utf8FromWide(wide);
        // Tested before the type, so an entry with a temporary name is neither resolved nor
        // entered, even if it is a link or a folder.
        if (OutputFile::IsTemporaryName(found.leaf)) {
            found.what = Walked::Temporary;
        } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            found = Resolve(JoinPath(here, found.leaf), found);
        } else {
            found.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        }
        entries.push_back(std::move(found));
    } while (FindNextFileW(search, &data));
    // FindNextFileW returns false both at the end and on failure, and only the error code tells
    // them apart. It is saved here because FindClose may overwrite it.
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        SetLastError(error);
        return SystemReason("cannot read the folder");
    }
    return std::nullopt;
}

#else

const char *SpecialKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a special file";
}

// What an entry is, by its type and, for a link, by what it leads to.
Found Classify(const std::string &path, Found found, bool link) {
    struct stat info;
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
    return found;
}

std::optional<std::string> List(const std::string &here, std::vector<Found> &entries) {
    DIR *dir = opendir(here.c_str());
    if (dir == nullptr) return SystemReason("cannot read the folder");
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno must be zero before the call.
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        Found found;
        found.leaf = entry->d_name;
        if (found.leaf == "." || found.leaf == "..") continue;
        const std::string path = JoinPath(here, found.leaf);
        if (OutputFile::IsTemporaryName(found.leaf)) {
            found.what = Walked::Temporary;
        } else {
#if defined(DT_DIR) && defined(DT_REG)
            switch (entry->d_type) {
                case DT_REG: break;
                case DT_DIR: found.folder = true; break;
                case DT_LNK: found = Classify(path, found, true); break;
                case DT_FIFO: found.what = Walked::Special, found.reason = "a FIFO"; break;
                case DT_SOCK: found.what = Walked::Special, found.reason = "a socket"; break;
                case DT_CHR:
                case DT_BLK: found.what = Walked::Special, found.reason = "a device"; break;
                // Some file systems do not supply the type in d_type, so it is looked up here.
                // lstat looks at the entry itself, not its target; if it fails, the entry is
                // treated as no link.
                default: {
                    struct stat info;
                    const bool link = lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
                    found = Classify(path, found, link);
                }
            }
#else
            struct stat info;
            const bool link = lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
            found = Classify(path, found, link);
#endif
        }
        entries.push_back(std::move(found));
        // Classify can leave errno set, for example to ENOENT after a dangling link. Without this
        // reset, the end of the folder would then look like a read failure.
        errno = 0;
    }
    // Saved because closedir may change errno, then put back for SystemReason.
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        errno = error;
        return SystemReason("cannot read the folder");
    }
    return std::nullopt;
}

#endif

// Goes depth first, with inside as the stack of folders from the top down to this one. Only those
// ancestors are compared, so a folder reached by two separate links is walked twice, while a link
// at a/up leading to the top is reported as a LinkLoop under "a/up".
void Walk(const std::string &top, const std::string &relative, std::vector<FileId> &inside,
          std::vector<Walked> &out) {
    const std::string here = relative.empty() ? top : JoinPath(top, relative);
    // Without an identity the loop check is skipped, and the folder is neither pushed nor popped.
    const auto id = IdOf(here);
    if (id && std::find(inside.begin(), inside.end(), *id) != inside.end()) {
        out.push_back({relative, Walked::LinkLoop, ""});
        return;
    }
    std::vector<Found> entries;
    // A folder that fails partway gives one Unreadable record, and the entries already gathered
    // are dropped.
    if (const auto reason = List(here, entries)) {
        out.push_back({relative, Walked::Unreadable, *reason});
        return;
    }
    // Pushed only after both early returns, so each push is matched by the pop at the end and the
    // caller gets its stack back unchanged.
    if (id) inside.push_back(*id);
    // The system lists entries in no dependable order; sorting makes the report repeatable.
    std::sort(entries.begin(), entries.end());
    for (const Found &found : entries) {
        const std::string path = Child(relative, found.leaf);
        if (found.folder && found.what == Walked::File) {
            Walk(top, path, inside, out);
        } else {
            out.push_back({path, found.what, found.reason});
        }
    }
    if (id) inside.pop_back();
}

}  // namespace

// Paths in the result are relative to the given folder, and a problem with that folder itself is
// reported under an empty path. Folders that are read get no record of their own, so an empty one
// yields an empty result.
std::vector<Walked> WalkFolder(const std::string &folder) {
    std::vector<Walked> out;
    std::vector<FileId> inside;
    Walk(folder, "", inside, out);
    return out;
}

}  // namespace veska::tool
