#include "platform/replace.h"

namespace veska::platform {
namespace {

#ifdef _WIN32
constexpr const char *kSeparators = "/\\:";
#else
constexpr const char *kSeparators = "/";
#endif

// The folder part of a path, with its trailing separator ("" for none).
std::string FolderOf(const std::string &path) {
    const std::size_t cut = path.find_last_of(kSeparators);
    return cut == std::string::npos ? std::string{} : path.substr(0, cut + 1);
}

}  // namespace

std::string TemporaryNameBeside(const std::string &target, std::uint64_t attempt) {
    const std::string folder = FolderOf(target);
    std::uint32_t hash = 2166136261u;  // FNV-1a of the file's own name
    for (std::size_t i = folder.size(); i < target.size(); ++i)
        hash = (hash ^ static_cast<std::uint8_t>(target[i])) * 16777619u;
    std::uint64_t number = (hash & 0xFFFF) + attempt;
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[number & 15]);
        number >>= 4;
    } while (number != 0 || digits.size() < 4);
    return folder + "~vsk" + digits + ".tmp";
}

Replacement::~Replacement() {
    if (file_ != kBadFile) Close(file_);
    if (!name_.empty() && !committed_) RemoveFile(name_.c_str());
}

bool Replacement::Begin(const char *path, bool mustExist) {
    target_ = FinalPath(path);
    if (target_.empty()) return false;
    folder_ = FolderOf(target_);
    hadOld_ = StatusOf(target_.c_str(), old_);
    if (!hadOld_ && mustExist) return false;
    if (hadOld_) {
        const int fd = OpenForUpdate(target_.c_str());
        if (fd < 0) return false;
        CloseDescriptor(fd);
    }
    // No fixed number of tries: every existing name is passed over, and
    // only a refusal that is no name clash (a folder that takes no new file,
    // a full disk) ends the search.
    for (std::uint64_t attempt = 0;; ++attempt) {
        std::string name = TemporaryNameBeside(target_, attempt);
        bool taken = false;
        file_ = CreateExclusive(name.c_str(), hadOld_ ? &old_ : nullptr, taken);
        if (file_ != kBadFile) {
            name_ = std::move(name);
            return true;
        }
        if (!taken) return false;
    }
}

bool Replacement::Write(const void *bytes, std::int64_t count) {
    return count == 0 || platform::Write(file_, bytes, count) == count;
}

bool Replacement::Commit() {
    if (hadOld_ && !SetOwnerAndMode(file_, old_)) return false;
    // The data on the device before the name points at it: a power cut
    // after the rename must not find an empty or partly written file.
    if (!Flush(file_)) return false;
    const bool closed = Close(file_);
    file_ = kBadFile;
    if (!closed || !MoveIntoPlace(name_.c_str(), target_.c_str())) return false;
    committed_ = true;
    // The rename on the device. It has happened whatever this reports: a
    // folder that cannot be flushed does not undo it, so it is not a failure.
    FlushFolder(folder_);
    return true;
}

}  // namespace veska::platform
