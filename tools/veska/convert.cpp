// convert: variant files into standard JPEG files.
#include <cstdio>
#include <set>

#include "veska.h"

namespace veska::tool {
namespace {

constexpr Option kConvertOptions[] = {
    {"second", 0, false}, {"force", 0, false}, {"output", 'o', true}, {"dir", 'd', true}};

// From this many files on, a progress line stands in for the line per file.
constexpr std::size_t kMany = 10;

enum class Outcome { Converted, Skipped };

struct Job {
    std::string input;
    std::string output;
    bool second;
    bool force;
};

// `outputs` holds the outputs of the files before this one.
Outcome ConvertOne(const Job &job, std::set<std::string> &outputs, std::string &detail) {
    const Bytes file = ReadWholeFile(job.input);
    const Kind kind = DetectKind(file);
    if (kind == Kind::PlainJpeg) {
        detail = "a standard JPEG file already";
        return Outcome::Skipped;
    }
    if (kind != Kind::MarkerShifted && kind != Kind::BitmapWrapped)
        throw FileError(job.input, std::string("is not a marker-shifted or bitmap-wrapped file (its kind: ") +
                                       KindName(kind) + ")");
    if (job.output == job.input) throw FileError(job.input, "would be its own output (give -o or -d)");
    if (!outputs.insert(job.output).second)
        throw FileError(job.input, "would overwrite the output of an earlier file (" + job.output + ")");
    OutputFile out(job.output, job.force);
    const auto conversion = ConvertKnown(file, job.second);
    if (!conversion)
        throw FileError(job.input, std::string("cannot be converted: the ") + KindName(kind) +
                                       " file holds no complete picture stream");
    out.write(conversion->jpeg);
    out.commit();
    detail = std::to_string(conversion->jpeg.size()) + " bytes, image flags " + DescribeFlags(conversion->flags);
    return Outcome::Converted;
}

}  // namespace

int RunConvert(std::span<char *const> args) {
    const CommandLine line(args, kConvertOptions);
    const auto inputs = line.operands();
    const auto output = line.value("output");
    const auto dir = line.value("dir");
    if (inputs.empty()) throw UsageError("no file given");
    if (output && dir) throw UsageError("-o and -d exclude each other");
    if (output && inputs.size() > 1) throw UsageError("-o names one output; give -d DIR for several files");
    if (dir) MakeDirectory(*dir);

    std::set<std::string> outputs;
    const bool progress = inputs.size() >= kMany && StandardErrorIsTerminal();
    bool progressShown = false;  // the progress line is the last thing on the terminal
    std::size_t converted = 0, failed = 0, skipped = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string &input = inputs[i];
        Job job{input, "", line.has("second"), line.has("force")};
        if (output) {
            job.output = *output;
        } else {
            const std::string leaf = WithExtension(LeafName(input), ".jpg");
            job.output = dir ? JoinPath(*dir, leaf) : input.substr(0, input.size() - LeafName(input).size()) + leaf;
        }
        if (progress) {
            std::fprintf(stderr, "\rconverting %zu of %zu", i + 1, inputs.size());
            progressShown = true;
        }
        try {
            std::string detail;
            const Outcome outcome = ConvertOne(job, outputs, detail);
            if (outcome == Outcome::Converted) {
                ++converted;
                if (inputs.size() < kMany) std::printf("%s -> %s: %s\n", input.c_str(), job.output.c_str(), detail.c_str());
            } else {
                ++skipped;
                if (inputs.size() < kMany) std::printf("%s: skipped (%s)\n", input.c_str(), detail.c_str());
            }
        } catch (const FileError &error) {
            if (progressShown) std::fputs("\n", stderr);
            progressShown = false;
            ReportFailure(error);
            ++failed;
        }
        std::fflush(stdout);
    }
    if (progressShown) std::fputs("\n", stderr);
    std::printf("converted %zu, failed %zu, skipped %zu\n", converted, failed, skipped);
    return failed == 0 ? kSuccess : kInputFailed;
}

}  // namespace veska::tool
