// The system steps of a replacement (replace_steps.h) on Windows: the wide
// kernel32 and advapi32 calls.
#ifdef _WIN32

#include <windows.h>

#include <vector>

#include "durability/replace_steps.h"

namespace veska::platform::steps {
namespace {

HANDLE HandleOf(File file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

// Held open without write sharing while it is written; shared for deleting,
// so that it can be renamed while it is held (a cleaner's open, which shares
// nothing, fails on it all the same).
File CreateNew(const Path &name, const FileStatus *like, bool &taken) {
    taken = false;
    // The old file's visible attributes from the start; read-only is not
    // among them (a read-only file is never replaced).
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD attributes = like != nullptr ? like->attributes & kKept : 0;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, attributes, nullptr);
    if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<File>(h);
    const DWORD error = GetLastError();
    // A folder under the name is refused as access denied, not as a clash.
    taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
            GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
    SetLastError(error);
    return kBadFile;
}

File ReopenNew(const Path &name) {
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kBadFile;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return kBadFile;
    }
    return reinterpret_cast<File>(h);
}

bool Duplicate(File file, File &copy) {
    HANDLE h = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), HandleOf(file), GetCurrentProcess(), &h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return false;
    copy = reinterpret_cast<File>(h);
    return true;
}

bool SetOwnerAndMode(File, const FileStatus &) { return true; }

bool CopyAttributes(const ChangeTarget *old, File to, const Path &toName, const FileStatus *) {
    if (old == nullptr) return true;
    const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION;
    DWORD need = 0;
    GetFileSecurityW(old->path().c_str(), all, nullptr, 0, &need);
    if (need == 0) {
        // A file system that keeps no security (FAT) has none to carry.
        const DWORD error = GetLastError();
        if (error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) return false;
    } else {
        std::vector<std::uint8_t> descriptor(need);
        if (!GetFileSecurityW(old->path().c_str(), all, descriptor.data(), need, &need)) return false;
        if (!SetFileSecurityW(toName.c_str(), all, descriptor.data()) &&
            !SetFileSecurityW(toName.c_str(), DACL_SECURITY_INFORMATION, descriptor.data()))
            return false;
    }
    FILETIME created;
    if (GetFileTime(HandleOf(old->file()), &created, nullptr, nullptr))
        SetFileTime(HandleOf(to), &created, nullptr, nullptr);
    return true;
}

bool SetTimes(File file, const FileStatus &from) {
    FILETIME accessed, modified;
    accessed.dwLowDateTime = static_cast<DWORD>(from.accessed);
    accessed.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(from.accessed) >> 32);
    modified.dwLowDateTime = static_cast<DWORD>(from.modified);
    modified.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(from.modified) >> 32);
    return SetFileTime(HandleOf(file), nullptr, &accessed, &modified) != 0;
}

// Windows replaces no file that is open, even by this process.
void BeforeRename(ChangeTarget *old) {
    if (old != nullptr) old->CloseFile();
}

bool MoveIntoPlace(const Path &from, const Path &to, bool replace, bool, bool &exists) {
    exists = false;
    // One rename: the name holds the old file until it holds the new one.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
    const DWORD error = GetLastError();
    exists = !replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS);
    SetLastError(error);
    return false;
}

bool RemoveFile(const Path &path) { return DeleteFileW(path.c_str()) != 0; }

void ForEachEntry(const Path &folder, const std::function<void(const Path &leaf)> &each) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((folder + L"*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) each(Path(entry.cFileName));
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

void RemoveUnheld(const Path &path) {
    // Opened sharing nothing, which fails while anyone holds it, and
    // removed as it is closed.
    const HANDLE h = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

bool FlushFolder(const Path &) { return true; }

}  // namespace veska::platform::steps

#endif  // _WIN32
