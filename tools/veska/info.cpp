// info: what each file is, what converting it gives, and its tagged segment.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "system.h"

namespace veska::tool {
namespace {

constexpr Option kInfoOptions[] = {{"code", 0, Takes::Value},
                                   {"json", 0, Takes::Nothing},
                                   {"recursive", 'r', Takes::Nothing},
                                   {"no-dereference", 'P', Takes::Nothing}};

// The version of the JSON objects --json prints (the manual page describes
// them); it grows when a field changes its meaning or goes.
constexpr int kJsonSchema = 2;

struct PictureSize {
    int width = 0, height = 0;
};

// Filled in by FindMarkerPosition through pointers, hence the plain int and short. A negative
// offset means that no such segment was found.
struct Segment {
    int offset = -1;
    int atEnd = 0;
    short dataLength = 0;
};

struct Report {
    std::string file;
    std::uint64_t bytes = 0;
    Kind kind = Kind::Other;
    // Empty for kinds that are not converted, and when the conversion was refused.
    std::optional<Conversion> first;
    std::string refusal;               // why the library refuses the file
    std::optional<Conversion> second;  // a marker-shifted file's second picture
    std::optional<BmpHeader> bitmap;
    std::optional<Segment> segment;    // looked up when --code is given
    std::optional<PictureSize> picture;  // of the (first) picture
};

Report Look(const std::string &name, std::optional<int> code) {
    Report report;
    report.file = name;
    const Bytes file = ReadWholeFile(name);
    report.bytes = file.size();
    report.kind = DetectKind(file);
    if (report.kind == Kind::MarkerShifted || report.kind == Kind::BitmapWrapped) {
        report.first = ConvertAs(report.kind, file, false, &report.refusal);
        if (report.kind == Kind::MarkerShifted) {
            // With one picture in the file the second-picture conversion
            // falls back to the first one.
            auto second = ConvertAs(report.kind, file, true);
            if (second && (!report.first || !std::ranges::equal(second->jpeg, report.first->jpeg)))
                report.second = std::move(second);
        }
    }
    if (report.kind == Kind::Bitmap) report.bitmap = ReadBmpHeader(file);
    // The picture's size is the library's, from the frame header its walk
    // of the stream meets (also when it refuses the file for what follows,
    // and for a standard JPEG file, which it walks as the converters do).
    if (report.kind == Kind::MarkerShifted || report.kind == Kind::BitmapWrapped || report.kind == Kind::PlainJpeg) {
        const StreamFacts facts = report.first ? report.first->facts : ReadFacts(file, false);
        if (facts.width > 0 && facts.height > 0) report.picture = PictureSize{facts.width, facts.height};
    }
    // A top-down bitmap's height field is negative; its picture is as high.
    if (report.bitmap) {
        const long long height = report.bitmap->height;
        report.picture = PictureSize{report.bitmap->width,
                                     static_cast<int>(std::min<long long>(height < 0 ? -height : height, INT_MAX))};
    }
    if (code) {
        Segment segment;
        segment.offset = FindMarkerPosition(file.data(), static_cast<int>(file.size()), *code,
                                            &segment.atEnd, &segment.dataLength);
        report.segment = segment;
    }
    return report;
}

void AppendEscape(std::string &out, unsigned code) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(code >> shift) & 15];
}

// A JSON string that is always valid UTF-8: quotes, backslashes and control
// characters escaped, valid UTF-8 as it is, and each byte that is not part
// of valid UTF-8 as the escape \udcXX of its value XX (the surrogate escape
// of PEP 383: in Python os.fsencode(json.loads(...)) gives back the bytes).
// On Windows, where names are UTF-16, a lone surrogate in a name (held as
// its three-byte form) is its own escape \ud800 to \udfff.
std::string Quoted(const std::string &text) {
    std::string out = "\"";
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned lead = byte(i);
        if (lead < 0x80) {
            if (lead == '"' || lead == '\\') {
                out += '\\';
                out += static_cast<char>(lead);
            } else if (lead < 0x20) {
                AppendEscape(out, lead);
            } else {
                out += static_cast<char>(lead);
            }
            ++i;
            continue;
        }
        bool surrogate = false;
        const std::size_t length = Utf8Length(text, i, surrogate);
        const bool valid = length != 0;
        if (valid && surrogate && os::NamesMayHoldSurrogates()) {
            AppendEscape(out, 0xD000 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F));
            i += 3;
            continue;
        }
        if (!valid || surrogate) {
            AppendEscape(out, 0xDC00 | lead);
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out + "\"";
}

std::optional<PictureSize> SizeOf(const StreamFacts &facts) {
    if (facts.width <= 0 || facts.height <= 0) return std::nullopt;
    return PictureSize{facts.width, facts.height};
}

// Gives members without braces, for the caller to place in its own object. Both keys stay when the
// size is unknown, with null as their value.
std::string SizeJson(const std::optional<PictureSize> &size) {
    if (!size) return "\"width\":null,\"height\":null";
    return "\"width\":" + std::to_string(size->width) + ",\"height\":" + std::to_string(size->height);
}

std::string ConversionJson(const std::optional<Conversion> &conversion) {
    if (!conversion) return "null";
    return "{\"size\":" + std::to_string(conversion->jpeg.size()) + ",\"flags\":" +
           std::to_string(conversion->flags) + ",\"number\":" + std::to_string(conversion->flags & 3) +
           ",\"flag\":" + ((conversion->flags & 16) != 0 ? "true" : "false") +
           ",\"cutShort\":" + (conversion->facts.cutShort() ? "true" : "false") +
           ",\"status\":" + std::to_string(conversion->facts.status) + ",\"text\":" + Quoted(conversion->facts.text) +
           "," + SizeJson(SizeOf(conversion->facts)) + "}";
}

void PrintJson(const Report &r, std::optional<int> code) {
    std::string out = "{\"schema\":" + std::to_string(kJsonSchema) + ",\"file\":" + Quoted(r.file) +
                      ",\"kind\":" + Quoted(KindName(r.kind)) + ",\"bytes\":" + std::to_string(r.bytes) + "," +
                      SizeJson(r.picture);
    if (r.kind == Kind::MarkerShifted || r.kind == Kind::BitmapWrapped) {
        out += ",\"conversion\":" + ConversionJson(r.first);
        if (!r.first) out += ",\"refusal\":" + Quoted(r.refusal);
    }
    if (r.kind == Kind::MarkerShifted) out += ",\"second\":" + ConversionJson(r.second);
    if (r.bitmap) {
        out += ",\"bitmap\":{\"width\":" + std::to_string(r.bitmap->width) + ",\"height\":" +
               std::to_string(r.bitmap->height) + ",\"bits\":" + std::to_string(r.bitmap->bits) +
               ",\"problem\":" + (r.bitmap->problem.empty() ? "null" : Quoted(r.bitmap->problem)) + "}";
    }
    if (r.segment) {
        out += ",\"segment\":";
        if (r.segment->offset < 0) {
            out += "null";
        } else {
            out += "{\"code\":" + std::to_string(*code) + ",\"offset\":" + std::to_string(r.segment->offset) +
                   ",\"dataLength\":" + std::to_string(r.segment->dataLength) +
                   ",\"atEnd\":" + (r.segment->atEnd != 0 ? "true" : "false") + "}";
        }
    }
    Print(out + "}\n");
}

std::string ConversionText(const std::optional<Conversion> &conversion, const std::string &refusal) {
    if (!conversion) return "nothing: the library refuses it: " + refusal;
    const auto size = SizeOf(conversion->facts);
    return "a " + std::to_string(conversion->jpeg.size()) + "-byte JPEG stream" +
           (size ? " of " + std::to_string(size->width) + "x" + std::to_string(size->height) + " pixels" : "") +
           ", image flags " + DescribeFlags(conversion->flags) +
           (conversion->facts.status != VESKA32_CHECK_WHOLE ? ", " + conversion->facts.text : "");
}

void PrintText(const Report &r, std::optional<int> code) {
    std::string out = Shown(r.file) + ": " + KindName(r.kind) + ", " + std::to_string(r.bytes) + " bytes\n";
    if (r.kind == Kind::MarkerShifted || r.kind == Kind::BitmapWrapped)
        out += "  converts to: " + ConversionText(r.first, r.refusal) + "\n";
    if (r.kind == Kind::MarkerShifted) {
        out += r.second ? "  second picture (--second): " + ConversionText(r.second, "") + "\n"
                        : "  second picture: none (--second converts the first)\n";
    }
    if (r.kind == Kind::PlainJpeg) {
        out += "  a standard JPEG file";
        if (r.picture) out += " of " + std::to_string(r.picture->width) + "x" + std::to_string(r.picture->height) + " pixels";
        out += ": nothing to convert\n";
    }
    if (r.bitmap) {
        out += "  " + std::to_string(r.bitmap->width) + "x" + std::to_string(r.bitmap->height) + ", " +
               std::to_string(r.bitmap->bits) + " bits per pixel\n";
        if (!r.bitmap->problem.empty()) {
            out += "  rotate and cut refuse it: it " + r.bitmap->problem + "\n";
        } else if (r.bitmap->bits == 24) {
            out += "  rotate and cut take it\n";
        } else if (r.bitmap->bits == 8) {
            out += "  rotate takes it; cut takes 24-bit pictures only\n";
        } else {
            out += "  rotate and cut refuse it: rotate takes 8-bit and 24-bit pictures, cut 24-bit ones\n";
        }
    }
    if (r.segment) {
        if (r.segment->offset < 0) {
            out += "  tagged segment " + Hex16(*code) + ": none\n";
        } else {
            out += "  tagged segment " + Hex16(*code) + ": at offset " + std::to_string(r.segment->offset) + ", " +
                   std::to_string(r.segment->dataLength) + " bytes of data, " +
                   (r.segment->atEnd != 0 ? "at the end of the file" : "not at the end of the file") + "\n";
        }
    }
    Print(out);
}

}  // namespace

namespace {

// One entry to report: a file to look at, or one the walk of a folder met
// and does not read (why), or a name that fails before (error).
struct Listed {
    std::string name;
    std::string skipped;
    std::string error;
};

std::vector<Listed> Entries(const CommandLine &line) {
    const bool recursive = line.has("recursive");
    std::vector<Listed> entries;
    for (const FileArgument &file : line.files()) {
        if (file.unmatched) {
            entries.push_back({file.name, "", kNoMatch});
        } else if (recursive && IsDirectory(file.name)) {
            for (const Walked &entry : WalkFolder(file.name, !line.has("no-dereference"))) {
                const std::string name = entry.path.empty() ? file.name : JoinPath(file.name, entry.path);
                if (entry.what == Walked::File) entries.push_back({name, "", ""});
                else if (entry.what == Walked::Unreadable) entries.push_back({name, "", entry.reason});
                else entries.push_back({name, WhyNotRead(entry), ""});
            }
        } else {
            entries.push_back({file.name, "", ""});
        }
    }
    return entries;
}

}  // namespace

int RunInfo(std::span<char *const> args) {
    const CommandLine line(args, kInfoOptions);
    if (line.files().empty()) throw UsageError("no file given");
    std::optional<int> code;
    if (const auto text = line.value("code")) code = ParseCode(*text);
    const bool json = line.has("json");
    int status = kSuccess;
    for (const Listed &entry : Entries(line)) {
        try {
            if (!entry.error.empty()) throw FileError(entry.name, entry.error);
            if (!entry.skipped.empty()) {
                json ? Print("{\"schema\":" + std::to_string(kJsonSchema) + ",\"file\":" + Quoted(entry.name) +
                             ",\"skipped\":" + Quoted(entry.skipped) + "}\n")
                     : Print(Shown(entry.name) + ": skipped (" + entry.skipped + ")\n");
                continue;
            }
            Report report;
            try {
                report = Look(entry.name, code);
            } catch (const std::bad_alloc &) {
                throw FileError(entry.name, "out of memory");
            }
            json ? PrintJson(report, code) : PrintText(report, code);
        } catch (const FileError &error) {
            ReportFailure(error);
            if (json)
                Print("{\"schema\":" + std::to_string(kJsonSchema) + ",\"file\":" + Quoted(error.file) +
                      ",\"error\":" + Quoted(error.what()) + "}\n");
            status = kInputFailed;
        }
        FlushOutput();
        StopIfInterrupted();
    }
    return status;
}

}  // namespace veska::tool
