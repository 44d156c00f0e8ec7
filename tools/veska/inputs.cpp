// Reading the inputs: regular files only, opened so that nothing can make
// the open or the read wait (a FIFO, a device or a socket is refused before
// a byte is read), sized before they are read (nothing reads gigabytes it
// then refuses), and every read cut short by SIGINT or SIGTERM.
#include <algorithm>
#include <cerrno>
#include <new>

#include "system.h"

namespace veska::tool {
namespace {

const char *kTooLarge = "is too large (the library takes files below 2 GiB)";

std::string SizeText(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Room for `room` bytes of a file of `size`; running out names the file.
void Reserve(Bytes &bytes, std::uint64_t room, std::uint64_t size, const std::string &name) {
    try {
        bytes.reserve(static_cast<std::size_t>(room));
    } catch (const std::bad_alloc &) {
        throw FileError(name, "out of memory (reading its " + SizeText(size) + ")", ENOMEM);
    } catch (const std::length_error &) {
        throw FileError(name, "out of memory (reading its " + SizeText(size) + ")", ENOMEM);
    }
}

using Input = os::Reader;

// Up to `count` more bytes appended to `bytes`; false at the end.
bool ReadSome(Input &input, Bytes &bytes, std::size_t count) {
    const std::size_t had = bytes.size();
    bytes.resize(had + count);
    std::size_t got = 0;
    try {
        got = input.read(bytes.data() + had, count);
    } catch (...) {
        bytes.resize(had);
        throw;
    }
    bytes.resize(had + got);
    return got > 0;
}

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
            if (!ReadSome(input, bytes, want)) return;
        } catch (const std::bad_alloc &) {
            throw FileError(name, "out of memory (reading " + SizeText(bytes.size()) + " of it)", ENOMEM);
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
                                     const std::function<bool(const Bytes &, std::uint64_t)> &wanted, Bytes &start) {
    Input input(name);
    start.clear();
    while (start.size() < count && ReadSome(input, start, count - start.size())) {
    }
    if (!wanted(start, input.size())) return std::nullopt;
    std::optional<Bytes> bytes(start);
    ReadRest(input, *bytes, name);
    return bytes;
}

Bytes ReadFileStart(const std::string &name, std::size_t count) {
    Input input(name);
    Bytes start;
    while (start.size() < count && ReadSome(input, start, count - start.size())) {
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
