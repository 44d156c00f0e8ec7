// The tool's system calls on Windows (system.h): kernel32 and msvcrt as
// Windows XP has them (critical sections, _beginthreadex, the performance
// counter, the affinity mask), so that veska.exe needs nothing newer. Every
// name is held as UTF-8 and turned into the extended UTF-16 form at the
// system call (files/widepath.h), so that a name in any script and of any
// length, drive-relative (C:x.jpg) and UNC names (\\server\share\x) among
// them, reaches the file system as it is.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include "files/widepath.h"
#include "system.h"

namespace veska::tool {

namespace {

// The C library's words for the system's most common errors, so that a
// message reads the same on every platform.
int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CURRENT_DIRECTORY: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        default: return 0;
    }
}

// A name as the wide file calls take it: UTF-16, full and extended
// (\\?\C:\..., \\?\UNC\server\...). Empty when it cannot be completed.
std::wstring SystemPath(const std::string &name) { return platform::ExtendedPath(platform::WideFromUtf8(name)); }

}  // namespace

std::string SystemReason(const char *what) {
    const DWORD error = GetLastError();
    const int number = ErrnoOf(error);
    if (number != 0) return std::string(what) + ": " + std::strerror(number);
    return std::string(what) + ": Windows error " + std::to_string(error);
}

// ---- Names ---------------------------------------------------------------------

namespace os {

std::string_view LeafSeparators() { return "/\\:"; }
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
char Separator() { return '\\'; }
platform::Path PlatformPath(const std::string &name) { return SystemPath(name); }
platform::Path PlatformLeaf(const std::string &leaf) { return platform::WideFromUtf8(leaf); }
std::string ToolText(const platform::Path &path) { return platform::Utf8FromWide(path); }
std::string NameBeside(const std::string &target, const platform::Path &newFile) {
    return target.substr(0, target.find_last_of("/\\:") + 1) + ToolText(platform::LeafOf(newFile));
}
bool NamesMayHoldSurrogates() { return true; }
bool EscapesSpacesAndBackslashes() { return false; }

bool IsNullDevice(const std::string &name) {
    std::string leaf = name.substr(name.find_last_of("/\\:") + 1);
    for (char &c : leaf) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // NUL, NUL.jpg and \\.\NUL name the device in any folder.
    return leaf == "NUL" || leaf.rfind("NUL.", 0) == 0;
}

int MayCreateIn(const std::string &) { return 0; }

bool SetTimes(const std::string &name, const platform::FileStatus &from) {
    const std::wstring path = SystemPath(name);
    HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const auto time = [](std::int64_t value) {
        FILETIME t;
        t.dwLowDateTime = static_cast<DWORD>(value);
        t.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(value) >> 32);
        return t;
    };
    const FILETIME accessed = time(from.accessed), modified = time(from.modified);
    const bool done = SetFileTime(handle, nullptr, &accessed, &modified) != 0;
    CloseHandle(handle);
    return done;
}

NameLimits NameLimitsOf(const std::string &) {
    // The extended form takes names of 32,767 units; a leaf holds 255 on
    // NTFS, FAT and exFAT alike (asking the volume would cost a call per
    // output, and some servers do not answer it).
    NameLimits limits;
    limits.whole = 32767 - 8;
    limits.leaf = 255;
    return limits;
}

std::size_t SystemLength(std::string_view name) { return platform::WideFromUtf8(name).size(); }

bool MakeOneFolder(const std::string &name) {
    const std::wstring wide = SystemPath(name);
    return !wide.empty() && CreateDirectoryW(wide.c_str(), nullptr) != 0;
}
bool RemoveOneFolder(const std::string &name) {
    const std::wstring wide = SystemPath(name);
    return !wide.empty() && RemoveDirectoryW(wide.c_str()) != 0;
}

}  // namespace os

Entry Examine(const std::string &name, bool followLinks) {
    Entry entry;
    const std::wstring path = SystemPath(name);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = path.empty() ? ERROR_INVALID_NAME : GetLastError();
        if (ErrnoOf(error) == ENOENT) return entry;
        SetLastError(error);
        entry.kind = EntryKind::Unreadable;
        entry.error = ErrnoOf(error);
        entry.reason = SystemReason("cannot examine it");
        return entry;
    }
    if (!followLinks && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        entry.kind = EntryKind::Link;
        return entry;
    }
    entry.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder : EntryKind::File;
    return entry;
}

namespace {

// The '?' of an extended (\\?\C:\...) or device (\\.\) prefix is none.
std::size_t PrefixLength(std::string_view name) {
    if (name.size() >= 4 && os::IsSeparator(name[0]) && os::IsSeparator(name[1]) && (name[2] == '?' || name[2] == '.') &&
        os::IsSeparator(name[3]))
        return 4;
    return 0;
}

bool HoldsWildcard(std::string_view part) { return part.find_first_of("*?") != std::string_view::npos; }

// Case set aside (both names folded to upper case), then, for names that
// differ only in case, by code unit.
bool FoldedOrder(const std::wstring &a, const std::wstring &b) {
    const std::wstring x = platform::FoldedCase(a), y = platform::FoldedCase(b);
    return x != y ? x < y : a < b;
}

// The entries of `folder` (as typed, with its separator) that `leafPattern`
// matches; folders alone when `foldersOnly`. In FoldedOrder.
std::vector<std::string> Matches(const std::string &folder, const std::string &leafPattern, bool foldersOnly) {
    std::vector<std::wstring> leaves;
    const std::wstring wide = SystemPath(folder + leafPattern);
    if (wide.empty()) return {};
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return {};
    do {
        const std::wstring leaf = found.cFileName;
        if (leaf == L"." || leaf == L"..") continue;
        if (foldersOnly && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
        leaves.push_back(leaf);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(leaves.begin(), leaves.end(), FoldedOrder);
    std::vector<std::string> names;
    for (const std::wstring &leaf : leaves) names.push_back(folder + platform::Utf8FromWide(leaf));
    return names;
}

}  // namespace

bool HasWildcard(const std::string &argument) {
    return HoldsWildcard(std::string_view(argument).substr(PrefixLength(argument)));
}

// A pattern is matched part by part, so that a wildcard may stand in a
// folder's name too (sub*\*.vok); each match keeps the parts as typed.
std::vector<std::string> ExpandPattern(const std::string &pattern) {
    // The part that holds no pattern: a prefix, a drive, a root, folders.
    std::size_t fixed = PrefixLength(pattern);
    std::size_t wild = pattern.find_first_of("*?", fixed);
    if (wild == std::string::npos) return {};
    fixed = pattern.find_last_of("/\\:", wild);
    fixed = fixed == std::string::npos ? 0 : fixed + 1;
    std::vector<std::string> folders{pattern.substr(0, fixed)};
    std::size_t at = fixed;
    for (;;) {
        const std::size_t end = pattern.find_first_of("/\\", at);
        const bool last = end == std::string::npos;
        const std::string part = pattern.substr(at, last ? std::string::npos : end - at);
        std::vector<std::string> next;
        for (const std::string &folder : folders) {
            if (HoldsWildcard(part)) {
                for (std::string &match : Matches(folder, part, !last))
                    next.push_back(last ? std::move(match) : match + pattern[end]);
            } else if (last) {
                if (Examine(folder + part).kind != EntryKind::Missing) next.push_back(folder + part);
            } else {
                next.push_back(folder + part + pattern[end]);
            }
        }
        folders = std::move(next);
        if (last || folders.empty()) break;
        at = end + 1;
    }
    return folders;
}

std::string OutputKey(const std::string &name) {
    const std::wstring full = SystemPath(name);
    return full.empty() ? name : platform::Utf8FromWide(platform::FoldedCase(full));
}

std::optional<FileId> IdOf(const std::string &name) {
    const std::wstring path = SystemPath(name);
    if (path.empty()) return std::nullopt;
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!ok) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// ---- Reading files --------------------------------------------------------------

namespace os {

namespace {
HANDLE HandleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

Reader::Reader(const std::string &name) : name_(name) {
    const std::wstring path = SystemPath(name);
    if (path.empty()) throw FileError(name, "cannot open: No such file or directory");
    const Entry entry = Examine(name);
    if (entry.kind == EntryKind::Folder) throw FileError(name, "is a folder, not a file");
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw SystemFailure(name, "cannot open");
    // Devices (CON, NUL, COM1) and pipes open like files.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        throw NotRegularFile(name, "a device");
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) {
        const FileError failure = SystemFailure(name, "cannot read");
        CloseHandle(handle);
        throw failure;
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    size_ = static_cast<std::uint64_t>(size.QuadPart);
}

Reader::Reader(StandardInput) : name_("standard input"), owned_(false) {
    HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    LARGE_INTEGER size;
    if (GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &size))
        size_ = static_cast<std::uint64_t>(size.QuadPart);
}

Reader::~Reader() {
    if (owned_ && handle_ != -1) CloseHandle(HandleOf(handle_));
}

std::size_t Reader::read(std::uint8_t *to, std::size_t count) {
    DWORD got = 0;
    // A read of standard input may wait; only ending the process ends it.
    std::optional<WaitingForInput> waiting;
    if (!owned_) waiting.emplace();
    StopIfInterrupted();
    if (!ReadFile(HandleOf(handle_), to, static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30)), &got, nullptr)) {
        // A pipe whose writer is gone ends so.
        if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
        throw SystemFailure(name_, "cannot read");
    }
    return got;
}

// ---- Folders ----------------------------------------------------------------------

namespace {

// Where a link leads: a file, a folder, or nowhere.
void Resolve(const std::string &path, Listed &found) {
    found.link = true;
    const std::wstring wide = SystemPath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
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
        return;
    }
    CloseHandle(handle);
    found.folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::optional<std::string> ListFolder(const std::string &here, std::vector<Listed> &entries) {
    std::wstring pattern = SystemPath(here);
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
        Listed found;
        found.leaf = platform::Utf8FromWide(wide);
        if (OutputFile::IsTemporaryName(found.leaf)) {
            found.what = Walked::Temporary;
        } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            Resolve(JoinPath(here, found.leaf), found);
        } else {
            found.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        }
        entries.push_back(std::move(found));
    } while (FindNextFileW(search, &data));
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        SetLastError(error);
        return SystemReason("cannot read the folder");
    }
    return std::nullopt;
}

// ---- The console and the standard streams ---------------------------------------

namespace {
HANDLE ConsoleOf(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) ? handle : nullptr;
}
}  // namespace

// A console shows text through WriteConsoleW, so that a name in any script
// shows as it is whatever the console's code page; a file or a pipe gets the
// UTF-8 bytes, which is what --json promises.
void WriteText(std::FILE *stream, const std::string &text) {
    static HANDLE const consoles[2] = {ConsoleOf(STD_OUTPUT_HANDLE), ConsoleOf(STD_ERROR_HANDLE)};
    HANDLE console = consoles[stream == stdout ? 0 : 1];
    if (console != nullptr) {
        std::fflush(stream);  // what the stream holds goes first
        const std::wstring wide = platform::WideFromUtf8(text);
        std::size_t done = 0;
        while (done < wide.size()) {
            // Consoles take a limited number of characters per call.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            DWORD written = 0;
            if (!WriteConsoleW(console, wide.data() + done, piece, &written, nullptr) || written == 0) break;
            done += written;
        }
        if (done != 0) return;
        // Not a console after all: the bytes, then.
    }
    std::fwrite(text.data(), 1, text.size(), stream);
}

bool IsTerminal(std::FILE *stream) { return _isatty(_fileno(stream)) != 0; }

void BinaryOutput() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), O_BINARY);
}

// Windows sends no signal for a closed pipe: the write fails.
void KeepRunningOnClosedPipe() {}
std::string ErrorText(int number) { return std::strerror(number); }
// The C runtime has no errno of its own for a write to a pipe whose reader
// is gone (ERROR_NO_DATA; Wine: ERROR_PIPE_NOT_CONNECTED) and says EINVAL: the system's error, read right
// after the failed write, tells that from any other EINVAL.
bool IsClosedPipe(int number) {
    if (number == EPIPE) return true;
    const DWORD error = GetLastError();
    return number == EINVAL && (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED);
}

// ---- Interruption -------------------------------------------------------------------

namespace {
bool (*interruptCallback)() = nullptr;

// Runs on a thread of its own that the console starts; returning TRUE keeps
// the process alive so that it can clean up and exit with 130 itself.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (interruptCallback()) EndAtOnce(kInterrupted, "veska: interrupted\n");
    return TRUE;
}
}  // namespace

void InstallInterruptHandler(bool (*onInterrupt)()) {
    interruptCallback = onInterrupt;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void EndAtOnce(int status, const char *message) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, static_cast<DWORD>(std::strlen(message)), &written, nullptr);
    ExitProcess(static_cast<UINT>(status));
}

// ---- The library's calls that take a name ---------------------------------------------

int UpdateJpegFile(const std::string &name, int offset, int atEnd, const std::vector<std::uint8_t> &data, int code) {
    // Any name, of any length: the wide export.
    return UpdateJPEGFileW(platform::WideFromUtf8(name).c_str(), offset, atEnd, data.data(),
                           static_cast<int>(data.size()), code);
}

// The ANSI code page, as it was when the arguments came in that code page
// (they arrive as UTF-8 now).
bool DescriptionText(const std::string &text, std::string &out, std::string &codePage) {
    codePage = std::to_string(GetACP());
    out.clear();
    const std::wstring wide = platform::WideFromUtf8(text);
    if (wide.empty()) return true;
    BOOL lost = FALSE;
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, &lost);
    if (size <= 0 || lost) return false;
    out.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, &lost);
    return !lost;
}


// The process heap gives large blocks back to the system when they go.
void ReturnFreedMemory() {}

std::uint64_t PhysicalMemory() {
    // GlobalMemoryStatusEx: Windows 2000 and XP have it.
    MEMORYSTATUSEX status = {};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

}  // namespace os

// ---- Threads, time and processors ----------------------------------------------------

struct Mutex::State {
    CRITICAL_SECTION section;
};
Mutex::Mutex() : state_(std::make_unique<State>()) { InitializeCriticalSection(&state_->section); }
Mutex::~Mutex() { DeleteCriticalSection(&state_->section); }
void Mutex::lock() { EnterCriticalSection(&state_->section); }
void Mutex::unlock() { LeaveCriticalSection(&state_->section); }

// XP has no condition variables: a semaphore released once per waiter. A
// waiter that timed out after its release was counted leaves a release for
// a later wait, which then ends early: a wakeup without a change, which
// waiters allow for.
struct Notice::State {
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    long waiters = 0;  // under the waiters' mutex
};
Notice::Notice() : state_(std::make_unique<State>()) {}
Notice::~Notice() {
    if (state_->semaphore != nullptr) CloseHandle(state_->semaphore);
}
void Notice::wait(Mutex &mutex, double seconds) {
    if (state_->semaphore == nullptr) {  // none to wait on: a short nap
        mutex.unlock();
        Sleep(1);
        mutex.lock();
        return;
    }
    ++state_->waiters;
    mutex.unlock();
    const DWORD result = WaitForSingleObject(state_->semaphore, static_cast<DWORD>(seconds * 1000 + 0.5));
    mutex.lock();
    if (result != WAIT_OBJECT_0 && state_->waiters > 0) --state_->waiters;
}
void Notice::notifyAll() {
    if (state_->waiters == 0 || state_->semaphore == nullptr) return;
    ReleaseSemaphore(state_->semaphore, state_->waiters, nullptr);
    state_->waiters = 0;
}

namespace {
unsigned __stdcall ThreadStart(void *work) {
    (*static_cast<const std::function<void()> *>(work))();
    return 0;
}
}  // namespace

void RunThreads(unsigned count, const std::function<void()> &work) {
    std::vector<HANDLE> threads;
    for (unsigned i = 1; i < count; ++i) {
        const auto handle = _beginthreadex(nullptr, 0, ThreadStart, const_cast<std::function<void()> *>(&work),
                                           0, nullptr);
        if (handle == 0) break;  // the threads there are share the work
        threads.push_back(reinterpret_cast<HANDLE>(handle));
    }
    work();  // the calling thread is one of them
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

double MonotonicSeconds() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<double>(f.QuadPart) : 1000.0;
    }();
    LARGE_INTEGER now;
    if (!QueryPerformanceCounter(&now)) return GetTickCount() / 1000.0;
    return static_cast<double>(now.QuadPart) / frequency;
}

unsigned UsableProcessors() {
    DWORD_PTR process = 0, system = 0;
    unsigned count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1) ++count;
    if (count == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        count = info.dwNumberOfProcessors;
    }
    return std::max(count, 1u);
}

}  // namespace veska::tool
