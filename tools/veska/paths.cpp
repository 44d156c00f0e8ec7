// Names of files and folders: what a name is, folders made and removed, and
// path pieces. The tool holds every path as UTF-8; the system layer
// (system.h) turns it into what the system's calls take.
#include <algorithm>
#include <optional>

#include "system.h"

namespace veska::tool {

// Both ids must be there: two empty optionals compare equal, and two names that cannot be looked
// up would pass for one file.
bool SameFile(const std::string &a, const std::string &b) {
    const auto x = IdOf(a), y = IdOf(b);
    return x && y && *x == *y;
}

// A name that cannot be examined counts as not existing here; a caller that must tell the two
// apart needs Examine.
bool Exists(const std::string &name) {
    const EntryKind kind = Examine(name).kind;
    return kind != EntryKind::Missing && kind != EntryKind::Unreadable;
}

bool IsDirectory(const std::string &name) { return Examine(name).kind == EntryKind::Folder; }

void MakeDirectories(const std::string &name, std::vector<std::string> *made) {
    std::string path = name;
    // "a/b/" is the folder "a/b"; "/", "C:\" and "C:" stay as they are.
    while (path.size() > 1 && os::IsSeparator(path.back()) && path[path.size() - 2] != ':') path.pop_back();
    if (path.empty() || IsDirectory(path)) return;
    const std::string parent = FolderOf(path);
    if (!parent.empty() && parent != path) MakeDirectories(parent, made);
    if (os::MakeOneFolder(path)) {
        if (made != nullptr) made->push_back(path);
        return;
    }
    const FileError failure = SystemFailure(name, "cannot make the folder");
    // Another job or program may make the same folder at the same time.
    if (!IsDirectory(path)) throw failure;
}

void RemoveEmptyFolders(const std::vector<std::string> &made) {
    // A folder that holds anything stays: removing an empty one fails.
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) os::RemoveOneFolder(*folder);
}

// The separator stays with the folder part, so FolderOf + LeafName is the path again: "a/b.jpg"
// gives "a/", "b.jpg" gives "".
std::string FolderOf(const std::string &path) {
    return path.substr(0, path.size() - LeafName(path).size());
}

std::string LeafName(const std::string &path) {
    const auto slash = path.find_last_of(os::LeafSeparators());
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes a leaf, not a path: in v1.2/photo the folder's dot would be cut at. The extension brings
// its own dot: with ".png", a.b.jpg becomes a.b.png, and .hidden becomes .hidden.png, as a leading
// dot starts no extension.
std::string WithExtension(const std::string &leaf, std::string_view extension) {
    const auto dot = leaf.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? leaf : leaf.substr(0, dot);
    return stem + std::string(extension);
}

std::string JoinPath(const std::string &dir, const std::string &leaf) {
    if (dir.empty()) return leaf;
    if (os::LeafSeparators().find(dir.back()) != std::string_view::npos) return dir + leaf;
    return dir + os::Separator() + leaf;
}

}  // namespace veska::tool
