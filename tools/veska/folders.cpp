// The walk of a folder for convert -r: every entry it meets is reported,
// the files to read and, with why, what is not read (FIFOs, devices and
// sockets, links that lead nowhere or back up the tree, folders that cannot
// be read, the tool's own new files, and with -P the links to folders).
// Links to folders are followed unless -P says not to; a folder the walk is
// already inside is not entered again.
#include <algorithm>

#include "system.h"

namespace veska::tool {
namespace {

std::string Child(const std::string &relative, const std::string &leaf) {
    return relative.empty() ? leaf : relative + os::Separator() + leaf;
}

struct Walk {
    const std::string &top;
    bool followLinks;
    std::vector<WalkedFolder> *folders;
    std::vector<FileId> inside;
    std::vector<Walked> out;
    void operator()(const std::string &relative);
};

void Walk::operator()(const std::string &relative) {
    const std::string here = relative.empty() ? top : JoinPath(top, relative);
    const auto id = IdOf(here);
    if (id && std::find(inside.begin(), inside.end(), *id) != inside.end()) {
        out.push_back({relative, Walked::LinkLoop, ""});
        return;
    }
    if (folders != nullptr)
        if (const auto status = StatusBeforeReading(here)) folders->push_back({relative, *status});
    std::vector<os::Listed> entries;
    if (const auto reason = os::ListFolder(here, entries)) {
        out.push_back({relative, Walked::Unreadable, *reason});
        return;
    }
    if (id) inside.push_back(*id);
    std::sort(entries.begin(), entries.end(),
              [](const os::Listed &a, const os::Listed &b) { return a.leaf < b.leaf; });
    for (const os::Listed &found : entries) {
        const std::string path = Child(relative, found.leaf);
        if (found.folder && found.link && !followLinks && found.what == Walked::File) {
            out.push_back({path, Walked::FolderLink, ""});
        } else if (found.folder && found.what == Walked::File) {
            (*this)(path);
        } else {
            out.push_back({path, found.what, found.reason});
        }
    }
    if (id) inside.pop_back();
}

}  // namespace

std::string WhyNotRead(const Walked &entry) {
    switch (entry.what) {
        case Walked::Special: return entry.reason + ", not a regular file";
        case Walked::LinkLoop: return "a link back to a folder the walk is in";
        case Walked::DanglingLink: return "a link that leads nowhere";
        case Walked::FolderLink: return "a link to a folder, not followed (-P)";
        case Walked::Temporary: return "a new file that veska is writing";
        default: return "";
    }
}

std::vector<Walked> WalkFolder(const std::string &folder, bool followLinks, std::vector<WalkedFolder> *folders) {
    Walk walk{folder, followLinks, folders, {}, {}};
    walk("");
    return std::move(walk.out);
}

}  // namespace veska::tool
