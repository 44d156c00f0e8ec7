// rotate and cut: BMP files through the library's rotateright and cut.
#include <cstdio>

#include "veska.h"

namespace veska::tool {
namespace {

// Turns a picture by quarter turns, or cuts a rectangle out of it, and writes the result as a BMP
// file. RunRotate and RunCut settle the arguments first, then hand over to Rotate and Cut inside
// NamingFile. Both of those read the input into a packed bitmap, which starts at its info header,
// check its bit depth, open the output, call the library on a block and check what comes back. The
// output is committed last, so an error thrown on the way leaves it uncommitted. The header
// readers index without a bounds check and count on ReadPicture for a complete header.
std::int32_t HeaderField(const Bytes &packed, std::size_t at) {
    return static_cast<std::int32_t>(packed[at] | packed[at + 1] << 8 | packed[at + 2] << 16 |
                                     static_cast<std::uint32_t>(packed[at + 3]) << 24);
}
std::int32_t Width(const Bytes &packed) { return HeaderField(packed, 4); }
std::int32_t Height(const Bytes &packed) { return HeaderField(packed, 8); }
int Bits(const Bytes &packed) { return packed[14] | packed[15] << 8; }

// The packed bitmap of a BMP file that rotate or cut can take.
Bytes ReadPicture(const std::string &name) {
    const Bytes file = ReadWholeFile(name);
    const Kind kind = DetectKind(file);
    // The kind comes from the content, so a file with a misleading extension is judged by its
    // bytes. A bitmap-wrapped file passes here too.
    if (kind != Kind::Bitmap && kind != Kind::BitmapWrapped)
        throw FileError(name, std::string("is not a BMP file (its kind: ") + KindName(kind) + ")");
    return PackedFromBmp(file, name);
}

std::string Size(const Bytes &packed) {
    return std::to_string(Width(packed)) + "x" + std::to_string(Height(packed));
}

constexpr Option kRotateOptions[] = {
    {"output", 'o', Takes::Value}, {"turns", 0, Takes::Value}, {"force", 0, Takes::Nothing}};

// Declared ahead because the two Run functions call them from outside the unnamed namespace, which
// is opened again further down for the definitions.
int Rotate(const std::string &input, const std::string &output, int turns, bool force);
int Cut(const std::string &input, const std::string &output, const VESKA_RECT &rect, const std::string &rectText,
        bool force);

}  // namespace

int RunRotate(std::span<char *const> args) {
    const CommandLine line(args, kRotateOptions);
    const std::string input = line.file("give one picture to turn");
    int turns = 1;
    if (const auto text = line.value("turns")) {
        const auto number = ParseNumber(*text, -1000000, 1000000);
        if (!number) throw UsageError("--turns takes a whole number, not '" + *text + "'");
        // Brings any count into 0 to 3. The remainder of a negative number is negative or zero in
        // C++, hence the added 4: -1 gives -1, then 3, three turns to the right; 5 gives 1, and -4
        // gives 0.
        turns = static_cast<int>((*number % 4 + 4) % 4);
    }
    std::string output;
    if (const auto given = line.value("output")) {
        output = *given;
    } else {
        const std::string leaf = LeafName(input);
        // The default output goes beside the input: the folder part is what remains of the path
        // once the leaf is taken off its end. One turn gives the ending "-r90.bmp", three give
        // "-r270.bmp".
        output = input.substr(0, input.size() - leaf.size()) +
                 WithExtension(leaf, "-r" + std::to_string(90 * turns) + ".bmp");
    }

    return NamingFile(input, [&] { return Rotate(input, output, turns, line.has("force")); });
}

namespace {

int Rotate(const std::string &input, const std::string &output, int turns, bool force) {
    Bytes packed = ReadPicture(input);
    if (Bits(packed) != 8 && Bits(packed) != 24)
        throw FileError(input, "has " + std::to_string(Bits(packed)) +
                                   " bits per pixel; rotate turns 8-bit and 24-bit pictures only");
    OutputFile out(output, force);
    if (turns != 0) {
        Block block(NewBlock(packed));
        if (block.get() == nullptr) throw FileError(input, "out of memory");
        for (int i = 0; i < turns; ++i) {
            VESKA_HGLOBAL turned = rotateright(block.get());
            if (turned == nullptr) throw FileError(input, "the library could not turn it (out of memory?)");
            block.reset(turned);
        }
        auto result = PackedFromBlock(block.get());
        if (!result) throw FileError(input, "the library returned a damaged bitmap");
        packed = std::move(*result);
    }
    out.write(BmpFromPacked(packed));
    out.commit();
    Print(Shown(input) + " -> " + Shown(output) + " (" + Size(packed) + ", turned " + std::to_string(90 * turns) +
          " degrees clockwise)\n");
    return kSuccess;
}

constexpr Option kCutOptions[] = {
    {"rect", 0, Takes::Value}, {"output", 'o', Takes::Value}, {"force", 0, Takes::Nothing}};

VESKA_RECT ParseRect(const std::string &text) {
    long long value[4];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        // The first three numbers end at a comma, the fourth at the end of the text. A missing
        // comma gives npos and so no number; anything after a fourth number stays in the last
        // piece for ParseNumber to judge.
        const std::size_t comma = i < 3 ? text.find(',', start) : text.size();
        const auto number = comma == std::string::npos
                                ? std::nullopt
                                : ParseNumber(std::string_view(text).substr(start, comma - start),
                                              -0x7FFFFFFFLL - 1, 0x7FFFFFFF);
        if (!number) throw UsageError("--rect takes LEFT,TOP,RIGHT,BOTTOM (four whole numbers), not '" + text + "'");
        value[i] = *number;
        start = comma + 1;
    }
    // The casts lose nothing, because ParseNumber was given the limits of a 32-bit integer.
    const VESKA_RECT rect{static_cast<std::int32_t>(value[0]), static_cast<std::int32_t>(value[1]),
                    static_cast<std::int32_t>(value[2]), static_cast<std::int32_t>(value[3])};
    // Rows are numbered so that TOP is the larger: "10,90,60,20" passes, while "10,20,60,90" is
    // refused.
    if (rect.right <= rect.left || rect.top <= rect.bottom)
        throw UsageError("the rectangle '" + text + "' is empty or inverted: RIGHT must exceed LEFT and TOP must exceed BOTTOM");
    return rect;
}

}  // namespace

int RunCut(std::span<char *const> args) {
    const CommandLine line(args, kCutOptions);
    const std::string input = line.file("give one picture to cut");
    const auto rectText = line.value("rect");
    if (!rectText) throw UsageError("--rect LEFT,TOP,RIGHT,BOTTOM is required");
    const auto output = line.value("output");
    if (!output) throw UsageError("-o OUT.bmp is required");
    // Parsed before the picture is read, so a malformed rectangle is a usage error whatever the
    // file holds.
    const VESKA_RECT rect = ParseRect(*rectText);
    return NamingFile(input, [&] { return Cut(input, *output, rect, *rectText, line.has("force")); });
}

namespace {

int Cut(const std::string &input, const std::string &output, const VESKA_RECT &rect, const std::string &rectText,
        bool force) {
    const Bytes packed = ReadPicture(input);
    if (Bits(packed) != 24)
        throw FileError(input, "has " + std::to_string(Bits(packed)) +
                                   " bits per pixel; cut takes 24-bit pictures only");
    // The library trusts the rectangle: it must lie inside the picture.
    if (rect.left < 0 || rect.bottom < 0 || rect.right > Width(packed) || rect.top > Height(packed))
        throw FileError(input, "the rectangle " + rectText + " does not lie inside the " + Size(packed) +
                                   " picture (columns 0 to " + std::to_string(Width(packed)) +
                                   ", rows 0 to " + std::to_string(Height(packed)) + ")");
    OutputFile out(output, force);
    // The pixels follow the header directly: a packed 24-bit bitmap has no
    // colour table.
    Block block(cut(reinterpret_cast<const VESKA_BITMAPINFOHEADER *>(packed.data()), &rect));
    if (block.get() == nullptr) throw FileError(input, "the library could not cut it (out of memory?)");
    const auto result = PackedFromBlock(block.get());
    if (!result) throw FileError(input, "the library returned a damaged bitmap");
    out.write(BmpFromPacked(*result));
    out.commit();
    Print(Shown(input) + " -> " + Shown(output) + " (" + Size(*result) + " cut at " + rectText + ")\n");
    return kSuccess;
}

}  // namespace

}  // namespace veska::tool
