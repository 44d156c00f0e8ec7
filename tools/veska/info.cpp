// info: what each file is, what converting it gives, and its tagged segment.
#include <algorithm>
#include <cstdio>

#include "veska.h"

namespace veska::tool {
namespace {

constexpr Option kInfoOptions[] = {{"code", 0, true}, {"json", 0, false}};

struct Segment {
    int offset = -1;
    int atEnd = 0;
    short dataLength = 0;
};

struct Report {
    std::string file;
    std::uint64_t bytes = 0;
    Kind kind = Kind::Other;
    std::optional<Conversion> first;
    std::string refusal;               // why the library refuses the file
    std::optional<Conversion> second;  // a marker-shifted file's second picture
    std::optional<BmpHeader> bitmap;
    std::optional<Segment> segment;    // looked up when --code is given
};

Report Examine(const std::string &name, std::optional<int> code) {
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
    if (code) {
        Segment segment;
        segment.offset = FindMarkerPosition(file.data(), static_cast<int>(file.size()), *code,
                                            &segment.atEnd, &segment.dataLength);
        report.segment = segment;
    }
    return report;
}

// A JSON string: quotes, backslashes and control bytes escaped, other bytes
// as they are.
std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string ConversionJson(const std::optional<Conversion> &conversion) {
    if (!conversion) return "null";
    return "{\"size\":" + std::to_string(conversion->jpeg.size()) + ",\"flags\":" +
           std::to_string(conversion->flags) + ",\"number\":" + std::to_string(conversion->flags & 3) +
           ",\"flag\":" + ((conversion->flags & 16) != 0 ? "true" : "false") +
           ",\"cutShort\":" + (conversion->cutShort ? "true" : "false") + "}";
}

void PrintJson(const Report &r, std::optional<int> code) {
    std::string out = "{\"file\":" + Quoted(r.file) + ",\"kind\":" + Quoted(KindName(r.kind)) +
                      ",\"bytes\":" + std::to_string(r.bytes);
    if (r.kind == Kind::MarkerShifted || r.kind == Kind::BitmapWrapped) {
        out += ",\"conversion\":" + ConversionJson(r.first);
        if (!r.first) out += ",\"refusal\":" + Quoted("the file " + r.refusal);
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
    std::printf("%s}\n", out.c_str());
}

std::string ConversionText(const std::optional<Conversion> &conversion, const std::string &refusal) {
    if (!conversion) return "nothing: the library refuses it: the file " + refusal;
    return "a " + std::to_string(conversion->jpeg.size()) + "-byte JPEG stream, image flags " +
           DescribeFlags(conversion->flags) +
           (conversion->cutShort ? ", cut short (no end-of-image marker)" : "");
}

void PrintText(const Report &r, std::optional<int> code) {
    std::printf("%s: %s, %llu bytes\n", r.file.c_str(), KindName(r.kind), static_cast<unsigned long long>(r.bytes));
    if (r.kind == Kind::MarkerShifted || r.kind == Kind::BitmapWrapped)
        std::printf("  converts to: %s\n", ConversionText(r.first, r.refusal).c_str());
    if (r.kind == Kind::MarkerShifted) {
        if (r.second) {
            std::printf("  second picture (--second): %s\n", ConversionText(r.second, "").c_str());
        } else {
            std::printf("  second picture: none (--second converts the first)\n");
        }
    }
    if (r.kind == Kind::PlainJpeg) std::printf("  a standard JPEG file: nothing to convert\n");
    if (r.bitmap) {
        std::printf("  %dx%d, %d bits per pixel\n", r.bitmap->width, r.bitmap->height, r.bitmap->bits);
        if (!r.bitmap->problem.empty()) {
            std::printf("  rotate and cut refuse it: it %s\n", r.bitmap->problem.c_str());
        } else if (r.bitmap->bits == 24) {
            std::printf("  rotate and cut take it\n");
        } else if (r.bitmap->bits == 8) {
            std::printf("  rotate takes it; cut takes 24-bit pictures only\n");
        } else {
            std::printf("  rotate and cut refuse it: rotate takes 8-bit and 24-bit pictures, cut 24-bit ones\n");
        }
    }
    if (r.segment) {
        if (r.segment->offset < 0) {
            std::printf("  tagged segment %s: none\n", Hex16(*code).c_str());
        } else {
            std::printf("  tagged segment %s: at offset %d, %d bytes of data, %s\n", Hex16(*code).c_str(),
                        r.segment->offset, r.segment->dataLength,
                        r.segment->atEnd != 0 ? "at the end of the file" : "not at the end of the file");
        }
    }
}

}  // namespace

int RunInfo(std::span<char *const> args) {
    const CommandLine line(args, kInfoOptions);
    const auto files = line.operands();
    if (files.empty()) throw UsageError("no file given");
    std::optional<int> code;
    if (const auto text = line.value("code")) code = ParseCode(*text);
    const bool json = line.has("json");
    int status = kSuccess;
    for (const std::string &name : files) {
        try {
            const Report report = Examine(name, code);
            json ? PrintJson(report, code) : PrintText(report, code);
        } catch (const FileError &error) {
            ReportFailure(error);
            if (json) std::printf("{\"file\":%s,\"error\":%s}\n", Quoted(error.file).c_str(), Quoted(error.what()).c_str());
            status = kInputFailed;
        }
        std::fflush(stdout);
    }
    return status;
}

}  // namespace veska::tool
