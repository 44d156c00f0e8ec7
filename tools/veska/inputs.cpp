// Reading the inputs: regular files only, opened so that nothing can make
// the open or the read wait (a FIFO, a device or a socket is refused before
// a byte is read), sized before they are read (nothing reads gigabytes it
// then refuses), and every read cut short by SIGINT or SIGTERM.
#include <algorithm>
#include <cerrno>
#include <new>

#include "veska.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veska::tool {
namespace {

const char *kTooLarge = "is too large (the library takes files below 2 GiB)";
const char *kStandardInput = "standard input";

std::string SizeText(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Room for `room` bytes of a file of `size`; running out names the file.
void Reserve(Bytes &bytes, std::uint64_t room, std::uint64_t size, const std::string &name) {
    try {
        bytes.reserve(static_cast<std::size_t>(room));
    } catch (const std::bad_alloc &) {
        throw FileError(name, "out of memory (reading its " + SizeText(size) + ")");
    } catch (const std::length_error &) {
        throw FileError(name, "out of memory (reading its " + SizeText(size) + ")");
    }
}

// One open input file. `size` is what the system says before any read.
class Input {
public:
    explicit Input(const std::string &name);
    // Standard input, as it is (a pipe, a terminal or a file); its size is
    // known only when it is a file.
    struct StandardInput {};
    explicit Input(StandardInput);
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    // Up to `count` more bytes appended to `bytes`; false at the end.
    bool readSome(Bytes &bytes, std::size_t count);
    std::uint64_t size() const { return size_; }

private:
    std::string name_;
    std::uint64_t size_ = 0;
    bool owned_ = true;  // closed when it goes
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// A folder or a special file is refused by its name alone.
void RefuseUnlessFile(const std::string &name, const Entry &entry) {
    if (entry.kind == EntryKind::Folder) throw FileError(name, "is a folder, not a file");
    if (entry.kind == EntryKind::Special) throw NotRegularFile(name, entry.special);
}

#ifdef _WIN32

Input::Input(const std::string &name) : name_(name) {
    const std::wstring path = SystemPath(name);
    if (path.empty()) throw FileError(name, "cannot open: No such file or directory");
    RefuseUnlessFile(name, Examine(name));
    handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) throw FileError(name, SystemReason("cannot open"));
    // Devices (CON, NUL, COM1) and pipes open like files.
    if (GetFileType(handle_) != FILE_TYPE_DISK) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        throw NotRegularFile(name, "a device");
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) {
        const std::string reason = SystemReason("cannot read");
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        throw FileError(name, reason);
    }
    size_ = static_cast<std::uint64_t>(size.QuadPart);
}

Input::Input(StandardInput) : name_(kStandardInput), owned_(false) {
    handle_ = GetStdHandle(STD_INPUT_HANDLE);
    LARGE_INTEGER size;
    if (GetFileType(handle_) == FILE_TYPE_DISK && GetFileSizeEx(handle_, &size))
        size_ = static_cast<std::uint64_t>(size.QuadPart);
}

Input::~Input() {
    if (owned_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

bool Input::readSome(Bytes &bytes, std::size_t count) {
    const std::size_t had = bytes.size();
    bytes.resize(had + count);
    DWORD got = 0;
    // A read of standard input may wait; only ending the process ends it.
    std::optional<WaitingForInput> waiting;
    if (!owned_) waiting.emplace();
    StopIfInterrupted();
    if (!ReadFile(handle_, bytes.data() + had, static_cast<DWORD>(count), &got, nullptr)) {
        bytes.resize(had);
        // A pipe whose writer is gone ends so.
        if (GetLastError() == ERROR_BROKEN_PIPE) return false;
        throw FileError(name_, SystemReason("cannot read"));
    }
    bytes.resize(had + got);
    return got > 0;
}

#else

Input::Input(const std::string &name) : name_(name) {
    // Looked at before it is opened: opening a FIFO could wait for a writer
    // (O_NONBLOCK below guards against one put there in between).
    RefuseUnlessFile(name, Examine(name));
    for (;;) {
        fd_ = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ >= 0) break;
        if (errno == EINTR && !WasInterrupted()) continue;
        StopIfInterrupted();
        throw FileError(name, SystemReason("cannot open"));
    }
    struct stat info;
    if (fstat(fd_, &info) != 0) {
        const std::string reason = SystemReason("cannot read");
        close(fd_);
        fd_ = -1;
        throw FileError(name, reason);
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd_);
        fd_ = -1;
        if (S_ISDIR(info.st_mode)) throw FileError(name, "is a folder, not a file");
        throw NotRegularFile(name, S_ISFIFO(info.st_mode) ? "a FIFO" : S_ISSOCK(info.st_mode) ? "a socket" : "a device");
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
}

Input::Input(StandardInput) : name_(kStandardInput), owned_(false), fd_(STDIN_FILENO) {
    struct stat info;
    if (fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) size_ = static_cast<std::uint64_t>(info.st_size);
}

Input::~Input() {
    if (owned_ && fd_ >= 0) close(fd_);
}

bool Input::readSome(Bytes &bytes, std::size_t count) {
    const std::size_t had = bytes.size();
    bytes.resize(had + count);
    for (;;) {
        const auto got = read(fd_, bytes.data() + had, count);
        if (got >= 0) {
            bytes.resize(had + static_cast<std::size_t>(got));
            return got > 0;
        }
        if (errno == EINTR && !WasInterrupted()) continue;
        bytes.resize(had);
        StopIfInterrupted();
        throw FileError(name_, SystemReason("cannot read"));
    }
}

#endif

constexpr std::size_t kSlack = 4096;
// What a pipe gives at most in one read.
constexpr std::size_t kPipeChunk = 1 << 16;

// The rest of the file after what `bytes` holds, up to `largest` bytes.
void ReadRest(Input &input, Bytes &bytes, const std::string &name, std::uint64_t largest = kLargestInput,
              const std::function<std::string(std::uint64_t)> &tooLarge = nullptr) {
    const auto refuse = [&](std::uint64_t size) {
        throw FileError(name, tooLarge ? tooLarge(size) : std::string(kTooLarge));
    };
    if (input.size() > largest) refuse(input.size());
    // Room for the end-of-file read too, so that the last read needs no
    // larger block.
    Reserve(bytes, input.size() + kSlack, input.size(), name);
    constexpr std::size_t kChunk = 1 << 20;
    for (;;) {
        // The size said beforehand, and a little more to find the end; a
        // file that grows meanwhile is read on in chunks to the limit.
        std::size_t want = bytes.size() < input.size() ? static_cast<std::size_t>(input.size() - bytes.size()) : 0;
        want = std::max<std::size_t>(std::min(want, kChunk), input.size() == 0 ? kPipeChunk : kSlack);
        try {
            if (!input.readSome(bytes, want)) return;
        } catch (const std::bad_alloc &) {
            throw FileError(name, "out of memory (reading " + SizeText(bytes.size()) + " of it)");
        }
        if (bytes.size() > largest) refuse(bytes.size());
    }
}

}  // namespace

Bytes ReadWholeFile(const std::string &name) {
    if (name == "-") return ReadStandardInput();
    Input input(name);
    Bytes bytes;
    ReadRest(input, bytes, name);
    return bytes;
}

Bytes ReadWholeFile(const std::string &name, std::uint64_t largest,
                    const std::function<std::string(std::uint64_t)> &tooLarge) {
    Input input(name);
    Bytes bytes;
    ReadRest(input, bytes, name, std::min(largest, kLargestInput), tooLarge);
    return bytes;
}

std::optional<Bytes> ReadWholeFileIf(const std::string &name, std::size_t count,
                                     const std::function<bool(const Bytes &)> &wanted, Bytes &start) {
    Input input(name);
    start.clear();
    while (start.size() < count && input.readSome(start, count - start.size())) {
    }
    if (!wanted(start)) return std::nullopt;
    std::optional<Bytes> bytes(start);
    ReadRest(input, *bytes, name);
    return bytes;
}

Bytes ReadFileStart(const std::string &name, std::size_t count) {
    Input input(name);
    Bytes start;
    while (start.size() < count && input.readSome(start, count - start.size())) {
    }
    return start;
}

Bytes ReadStandardInput() {
    Input input{Input::StandardInput{}};
    Bytes bytes;
    ReadRest(input, bytes, kStandardInput);
    bytes.shrink_to_fit();
    return bytes;
}

}  // namespace veska::tool
