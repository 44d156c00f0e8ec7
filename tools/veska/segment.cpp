// segment get / set: the tagged segment of a file, through FindMarkerPosition,
// GetMarker and UpdateJPEGFile.
#include <cstdio>

#include "system.h"

namespace veska::tool {
namespace {

// Reads one tagged segment out of a file, or stores new data in one. RunSegment picks the action;
// Get and Set check the command line first, then do the file work inside NamingFile. Both locate
// the segment by its code through Find, and DataOf copies its bytes out only after checking that
// they lie inside the file. Storing hands the position found in the old file to the library's
// update, then reads the file again and compares, so success is reported only when the new data
// can be found under the code.
constexpr Option kGetOptions[] = {
    {"code", 0, Takes::Value}, {"output", 'o', Takes::Value}, {"force", 0, Takes::Nothing}};
constexpr Option kSetOptions[] = {
    {"code", 0, Takes::Value}, {"data", 0, Takes::Value}, {"text", 0, Takes::Value}, {"force", 0, Takes::Nothing}};

// A segment's length field counts 6 bytes besides the data and is 16 bits.
constexpr std::size_t kLargestData = 32761;

// What one search tells about a segment. A negative offset means that none was found, and then the
// other two fields are not used.
struct Found {
    int offset = -1;
    int atEnd = 0;
    // Signed, as the library fills it in, so a negative length has to be ruled out before it is
    // cast to an unsigned type.
    short dataLength = 0;
};

Found Find(const Bytes &file, int code) {
    Found found;
    found.offset = FindMarkerPosition(file.data(), static_cast<int>(file.size()), code, &found.atEnd,
                                      &found.dataLength);
    return found;
}

// The data of the segment; a FileError when there is none or it does not
// lie whole inside the file (GetMarker itself checks nothing).
Bytes DataOf(const Bytes &file, const Found &found, const std::string &name, int code) {
    if (found.offset < 0) throw FileError(name, "holds no tagged segment with code " + Hex16(code));
    // Eight bytes lie between the offset and the end of the data besides the data itself: at
    // offset 20 with 100 data bytes the file must have at least 128. The sum is made in 64 bits so
    // that it cannot overflow an int.
    if (found.dataLength < 0 ||
        static_cast<std::uint64_t>(found.offset) + 8 + static_cast<std::uint64_t>(found.dataLength) > file.size())
        throw FileError(name, "its tagged segment with code " + Hex16(code) + " is damaged (it runs past the end of the file)");
    Bytes data(static_cast<std::size_t>(found.dataLength) + 1);  // never empty: data() is not null
    short length = 0;
    if (!GetMarker(found.offset, file.data(), data.data(), &length) || length != found.dataLength)
        throw FileError(name, "the library could not copy out its tagged segment with code " + Hex16(code));
    // Drops the spare byte again, so that the size is the segment's own length, which may be 0.
    data.resize(static_cast<std::size_t>(found.dataLength));
    return data;
}

std::string OneFile(const CommandLine &line) { return line.file("give one file"); }

std::string Describe(std::size_t bytes, int code, const char *what) {
    return std::to_string(bytes) + " bytes " + what + " segment " + Hex16(code);
}

int RequiredCode(const CommandLine &line) {
    const auto code = line.value("code");
    if (!code) throw UsageError("--code C is required (the marker code is each program's own choice)");
    return ParseCode(*code);
}

int GetFrom(const CommandLine &line, const std::string &name, int code);
int SetIn(const CommandLine &line, const std::string &name, int code);

int Get(std::span<char *const> args) {
    const CommandLine line(args, kGetOptions);
    const std::string name = OneFile(line);
    // Name and code are settled before the file is opened, so a bad command line fails without
    // touching it.
    const int code = RequiredCode(line);
    return NamingFile(name, [&] { return GetFrom(line, name, code); });
}

int GetFrom(const CommandLine &line, const std::string &name, int code) {
    const Bytes file = ReadWholeFile(name);
    // The data is complete in memory before an output is begun; a missing or damaged segment
    // therefore leaves an existing output as it was.
    const Bytes data = DataOf(file, Find(file, code), name, code);
    if (const auto output = line.value("output")) {
        WriteOutput(*output, data, line.has("force"));
        Print(Shown(name) + ": " + Describe(data.size(), code, "of") + " -> " + Shown(*output) + "\n");
    } else {
        // Only the raw data goes to standard output, with no message line among it. A reader that
        // closed the pipe early is not treated as an error.
        if (!WriteStandardOutput(data) && !StandardOutputClosed())
            throw FileError("standard output", "write failed: " + StandardOutputError());
    }
    return kSuccess;
}

int Set(std::span<char *const> args) {
    const CommandLine line(args, kSetOptions);
    const std::string name = OneFile(line);
    const int code = RequiredCode(line);
    const auto dataFile = line.value("data");
    const auto text = line.value("text");
    // Equal means both given or neither; SetIn relies on exactly one being present when it
    // dereferences the file name.
    if (dataFile.has_value() == text.has_value()) throw UsageError("give either --data FILE or --text TEXT");
    return NamingFile(name, [&] { return SetIn(line, name, code); });
}

int SetIn(const CommandLine &line, const std::string &name, int code) {
    const auto dataFile = line.value("data");
    const auto text = line.value("text");
    Bytes data;
    if (text) {
        data.assign(text->begin(), text->end());
        if (data.empty()) throw UsageError("--text is empty; a segment holds 1 to 32761 bytes");
        if (data.size() > kLargestData) throw UsageError("--text is longer than the 32761 bytes a segment holds");
    } else {
        // One wording for both ends of the range: the reader uses it for a file that is too large,
        // the check below for an empty one.
        const auto wrongSize = [](std::uint64_t size) {
            return "holds " + std::to_string(size) + " bytes; a segment holds 1 to 32761 bytes";
        };
        // A larger file is refused before it is read.
        data = ReadWholeFile(*dataFile, kLargestData, wrongSize);
        if (data.empty()) throw FileError(*dataFile, wrongSize(0));
    }

    const Bytes before = ReadWholeFile(name);
    // A segment belongs in a JPEG file; anything else (a text, a bitmap, an
    // empty file) is left alone unless asked for.
    if (!line.has("force") && (before.size() < 2 || before[0] != 0xFF || before[1] != 0xD8))
        throw FileError(name, "does not begin like a JPEG file (FF D8); --force stores the segment anyway");
    const Found old = Find(before, code);
    // A segment counted as at the end may have up to four bytes after it.
    std::size_t trailing = 0;
    // Counts what follows the old segment, for the warning below. With 131 bytes in the file,
    // offset 20 and length 100, the segment ends at 128 and 3 bytes trail. A negative length is
    // kept out because the cast would turn it into a huge number.
    if (old.offset >= 0 && old.atEnd != 0 && old.dataLength >= 0) {
        const std::uint64_t end = static_cast<std::uint64_t>(old.offset) + 8 + static_cast<std::uint64_t>(old.dataLength);
        if (end < before.size()) trailing = static_cast<std::size_t>(before.size() - end);
    }
    StopIfInterrupted();  // the update is one call that runs to its end
    const int updated = os::UpdateJpegFile(name, old.offset, old.atEnd, data, code);
    if (!updated)
        throw FileError(name, "the library could not update the file (is it writable?)");
    // Read the file back: the segment found for the code must be the new one.
    const Bytes after = ReadWholeFile(name);
    const Found now = Find(after, code);
    // The offset is tested first so that a segment that is not found gets this message and not the
    // one from DataOf.
    if (now.offset < 0 || DataOf(after, now, name, code) != data)
        throw FileError(name, "after the update the file does not hold the new segment");
    // Warns only when the new segment ends exactly where the file does, which shows that the
    // trailing bytes are gone. They are printed from the old contents, since the file no longer
    // has them; the command still succeeds.
    if (trailing > 0 && after.size() == static_cast<std::uint64_t>(now.offset) + 8 + data.size()) {
        std::string bytes;
        for (std::size_t i = before.size() - trailing; i < before.size(); ++i) {
            // Room for a space, two hex digits and the closing zero; the first space is cut off
            // when the message is put together.
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", before[i]);
            bytes += hex;
        }
        PrintError("veska: " + Shown(name) + ": warning: the " + std::to_string(trailing) +
                   " bytes after the old segment (" + bytes.substr(1) + ") are dropped\n");
    }
    if (old.offset < 0) {
        Print(Shown(name) + ": stored " + Describe(data.size(), code, "as") + " (new, at offset " +
              std::to_string(now.offset) + ")\n");
    } else {
        Print(Shown(name) + ": stored " + Describe(data.size(), code, "as") + " (replacing " +
              std::to_string(old.dataLength) + " bytes, now at offset " + std::to_string(now.offset) + ")\n");
    }
    return kSuccess;
}

}  // namespace

int RunSegment(std::span<char *const> args) {
    if (args.empty()) throw UsageError("say 'get' or 'set'");
    const std::string action = args[0];
    // Help and version are recognised here only in place of the action; what follows an action
    // goes to that action's own option parsing.
    if (action == "--help" || action == "-h") throw HelpRequested{};
    if (action == "--version") throw VersionRequested{};
    if (action == "get") return Get(args.subspan(1));
    if (action == "set") return Set(args.subspan(1));
    throw UsageError("unknown action '" + action + "' (say 'get' or 'set')");
}

}  // namespace veska::tool
