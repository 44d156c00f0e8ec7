// The JPEG variant conversion through the real library: the six exports on
// files made from real encodings (tests/fixtures/make-jpegvariants), checked
// byte for byte and by decoding the result with djpeg, and on the layouts
// and arguments they must refuse. The caller's buffer is compared with a copy
// after every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace veska::test;

enum class Kind { Vok, Pic };

std::string Trimmed(const Bytes &b) {
    std::string s(b.begin(), b.end());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

Bytes Str(const char *s) { return Bytes(s, s + std::strlen(s)); }

// What a decoder reads before a scan, as a marker-shifted file holds it: an
// 8-bit quantization table (FF DB, shifted FF CB; 69 bytes) and a frame header
// of one component with id 1 (FF C0, shifted FF A0; 13 bytes); then a scan
// header of that component (FF DA, shifted FF CA; 10 bytes).
Bytes ShiftedTables() {
    Bytes b = {0xFF, 0xCB, 0x00, 0x43, 0x00};
    b.insert(b.end(), 64, 0x01);
    b.insert(b.end(), {0xFF, 0xA0, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00});
    return b;
}
const Bytes kShiftedTables = ShiftedTables();
const Bytes kShiftedScanHeader = {0xFF, 0xCA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Result {
    VESKA_HGLOBAL block = nullptr;
    int size = -1;
    int flags = -1;
};

Result Convert(Kind kind, const Bytes &b, int secondImage) {
    Result r;
    const int n = static_cast<int>(b.size());
    r.block = kind == Kind::Vok ? ConvertVOKImage(b.data(), n, &r.size, &r.flags, secondImage)
                                : ConvertPICImage(b.data(), n, &r.size, &r.flags);
    return r;
}

Result ConvertKnown(const Bytes &b, int secondImage) {
    Result r;
    r.block = ConvertKnownJpegImage(b.data(), static_cast<int>(b.size()), &r.size, &r.flags,
                                    secondImage);
    return r;
}

// The pixels djpeg decodes from a stream, as a PPM.
std::optional<Bytes> Decode(const Bytes &jpeg) {
    TempDir dir;
    WriteFile(dir / "in.jpg", jpeg);
    return RunOracle({"djpeg", "-pnm", UnixPath(dir / "in.jpg")});
}

// ---- Converted fixtures ------------------------------------------------------

struct FixtureCase {
    const char *file;
    Kind kind;
    int secondImage;
    const char *expected;  // suffix of the fixture with the expected stream
    const char *source;    // suffix of the fixture naming the original encoding
    int flags;
    bool endsWithoutEoi;
};

void PrintTo(const FixtureCase &c, std::ostream *os) {
    *os << c.file << (c.secondImage ? " (second image)" : "");
}

class ConvertedFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ConvertedFixture, GivesTheExpectedStreamAndLeavesTheInput) {
    const FixtureCase &c = GetParam();
    const Bytes original = ReadFile(Fixture(c.file));
    const Bytes expected = ReadFile(Fixture(std::string(c.file) + c.expected));
    Bytes input = original;
    const int n = static_cast<int>(input.size());

    EXPECT_EQ(IsKnownJpegImage(input.data(), n), 1);
    EXPECT_EQ(CheckKnownJpegImage(input.data(), n, c.secondImage),
              c.endsWithoutEoi ? VESKA32_CHECK_CUT_SHORT : VESKA32_CHECK_WHOLE);
    EXPECT_EQ(IsVOKImage(input.data(), n), c.kind == Kind::Vok ? 1 : 0);
    EXPECT_EQ(IsPICImage(input.data(), n), c.kind == Kind::Pic ? 1 : 0);

    Result r = Convert(c.kind, input, c.secondImage);
    BlockGuard guard(r.block);
    ASSERT_NE(r.block, nullptr);
    EXPECT_EQ(input, original) << "the input buffer changed";
    EXPECT_EQ(static_cast<std::size_t>(r.size), expected.size());
    EXPECT_EQ(GlobalSize(r.block), expected.size());
    EXPECT_EQ(r.flags, c.flags);
    const Bytes out = BlockBytes(r.block);
    EXPECT_EQ(out, expected);

    // The dispatch gives the same, and the other variant refuses the file.
    Result k = ConvertKnown(input, c.secondImage);
    BlockGuard kguard(k.block);
    ASSERT_NE(k.block, nullptr);
    EXPECT_EQ(BlockBytes(k.block), expected);
    EXPECT_EQ(k.size, r.size);
    EXPECT_EQ(k.flags, r.flags);
    Result other = Convert(c.kind == Kind::Vok ? Kind::Pic : Kind::Vok, input, c.secondImage);
    EXPECT_EQ(other.block, nullptr);
    EXPECT_EQ(other.size, 0);
    EXPECT_EQ(other.flags, 0);
    EXPECT_EQ(input, original) << "the input buffer changed";

    // The stream decodes to exactly the pixels of the original encoding. A
    // stream cut off before its EOI is decoded with one put back.
    ASSERT_TRUE(OracleAvailable());
    Bytes stream = out;
    if (c.endsWithoutEoi) stream.insert(stream.end(), {0xFF, 0xD9});
    const auto pixels = Decode(stream);
    const std::string source = Trimmed(ReadFile(Fixture(std::string(c.file) + c.source)));
    const auto reference = RunOracle({"djpeg", "-pnm", UnixPath(Fixture(source))});
    ASSERT_TRUE(pixels.has_value()) << "djpeg refused the converted stream";
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(*pixels, *reference);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ConvertedFixture,
    ::testing::Values(
        FixtureCase{"shifted-one.vok", Kind::Vok, 0, ".expected", ".source", 16, false},
        FixtureCase{"shifted-one.vok", Kind::Vok, 1, ".expected", ".source", 16, false},
        FixtureCase{"shifted-two.vok", Kind::Vok, 0, ".expected", ".source", 16, false},
        FixtureCase{"shifted-two.vok", Kind::Vok, 1, ".expected-second", ".source-second", 16, false},
        FixtureCase{"shifted-noeoi.vok", Kind::Vok, 0, ".expected", ".source", 16, true},
        FixtureCase{"wrapped-dht.pic", Kind::Pic, 0, ".expected", ".source", 0, false},
        FixtureCase{"wrapped-nodht.pic", Kind::Pic, 0, ".expected", ".source", 0, false},
        FixtureCase{"wrapped-dht-app1-0.pic", Kind::Pic, 0, ".expected", ".source", 16, false},
        FixtureCase{"wrapped-dht-app1-5.pic", Kind::Pic, 0, ".expected", ".source", 2, false},
        FixtureCase{"wrapped-dht-app1-9.pic", Kind::Pic, 0, ".expected", ".source", 0, false},
        FixtureCase{"wrapped-nodht-app1-6.pic", Kind::Pic, 1, ".expected", ".source", 19, false},
        FixtureCase{"wrapped-noeoi.pic", Kind::Pic, 0, ".expected", ".source", 0, true},
        FixtureCase{"wrapped-trailer.pic", Kind::Pic, 0, ".expected", ".source", 0, false},
        // Restart markers in the entropy-coded data.
        FixtureCase{"shifted-restart.vok", Kind::Vok, 0, ".expected", ".source", 16, false},
        FixtureCase{"wrapped-restart.pic", Kind::Pic, 0, ".expected", ".source", 0, false},
        // Marker bytes inside payloads: an EXIF thumbnail (a whole JPEG with
        // its SOI, DHT, SOS and EOI) and an ICC profile holding FF D8, FF D9,
        // FF DA and FF C4. The thumbnail's SOI is no second picture.
        FixtureCase{"shifted-exif.vok", Kind::Vok, 0, ".expected", ".source", 16, false},
        FixtureCase{"shifted-exif.vok", Kind::Vok, 1, ".expected", ".source", 16, false},
        FixtureCase{"shifted-icc.vok", Kind::Vok, 0, ".expected", ".source", 16, false},
        FixtureCase{"shifted-icc.vok", Kind::Vok, 1, ".expected", ".source", 16, false},
        FixtureCase{"shifted-payloads-two.vok", Kind::Vok, 0, ".expected", ".source", 16, false},
        FixtureCase{"shifted-payloads-two.vok", Kind::Vok, 1, ".expected-second", ".source-second", 16,
                    false},
        FixtureCase{"wrapped-exif-dht.pic", Kind::Pic, 0, ".expected", ".source", 0, false},
        FixtureCase{"wrapped-exif-nodht.pic", Kind::Pic, 0, ".expected", ".source", 0, false},
        FixtureCase{"wrapped-icc-dht.pic", Kind::Pic, 0, ".expected", ".source", 0, false},
        FixtureCase{"wrapped-icc-nodht.pic", Kind::Pic, 0, ".expected", ".source", 0, false},
        // Real pictures (ImageMagick's rose and granite) as cjpeg encodes
        // them: one and two pictures, grey, restarts, a scan per component,
        // progressive.
        FixtureCase{"rose.vok", Kind::Vok, 0, ".expected", ".source", 16, false},
        FixtureCase{"rose.vok", Kind::Vok, 1, ".expected", ".source", 16, false},
        FixtureCase{"rose-two.vok", Kind::Vok, 0, ".expected", ".source", 16, false},
        FixtureCase{"rose-two.vok", Kind::Vok, 1, ".expected-second", ".source-second", 16, false},
        FixtureCase{"rose-gray.vok", Kind::Vok, 0, ".expected", ".source", 16, false},
        FixtureCase{"rose-restart.vok", Kind::Vok, 0, ".expected", ".source", 16, false},
        FixtureCase{"rose-scans.vok", Kind::Vok, 0, ".expected", ".source", 16, false},
        FixtureCase{"rose-dht.pic", Kind::Pic, 0, ".expected", ".source", 0, false},
        FixtureCase{"rose-nodht.pic", Kind::Pic, 0, ".expected", ".source", 0, false},
        FixtureCase{"rose-progressive.pic", Kind::Pic, 0, ".expected", ".source", 0, false}));

// ---- Damaged files -------------------------------------------------------------

// djpeg's PPM of a stream it decodes with warnings or without (its exit
// status 2 or 0), and what it warns of.
std::optional<Bytes> DecodeDespiteWarnings(const Bytes &jpeg, std::string *warnings) {
    TempDir dir;
    WriteFile(dir / "in.jpg", jpeg);
    const std::string path = UnixPath(dir / "in.jpg");
    if (const auto text = RunOracle({"/bin/sh", "-c", "djpeg -pnm $1 2>&1 >/dev/null; true", "sh", path}))
        *warnings = std::string(text->begin(), text->end());
    return RunOracle({"/bin/sh", "-c", "djpeg -pnm $1; test $? -ne 1", "sh", path});
}

struct Ppm {
    int width = 0, height = 0;
    Bytes pixels;  // rows of width * 3 bytes
};

std::optional<Ppm> ParsePpm(const Bytes &b) {
    const std::string head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), 32)));
    Ppm p;
    int max = 0, used = 0;
    if (std::sscanf(head.c_str(), "P6 %d %d %d%n", &p.width, &p.height, &max, &used) != 3 || max != 255)
        return std::nullopt;
    p.pixels.assign(b.begin() + used + 1, b.end());
    if (p.pixels.size() != static_cast<std::size_t>(p.width) * p.height * 3) return std::nullopt;
    return p;
}

struct DamagedCase {
    const char *file;
    int secondImage;
    int check;            // what CheckKnownJpegImage says, and so how it converts
    const char *warning;  // djpeg's warning on the converted stream, if any
};

void PrintTo(const DamagedCase &c, std::ostream *os) { *os << c.file << (c.secondImage ? " (second image)" : ""); }

class DamagedFile : public ::testing::TestWithParam<DamagedCase> {};

// Each damaged file converts to the expected stream, or is refused for its
// reason; djpeg decodes the stream to the original's pixels (with a warning
// for bytes that are no marker), or, cut short, to the original's size with
// its first rows of blocks as the original's.
TEST_P(DamagedFile, ConvertsAsDjpegReadsIt) {
    const DamagedCase &c = GetParam();
    const Bytes input = ReadFile(Fixture(c.file));
    const int n = static_cast<int>(input.size());
    EXPECT_EQ(CheckKnownJpegImage(input.data(), n, c.secondImage), c.check);
    Result r = ConvertKnown(input, c.secondImage);
    BlockGuard guard(r.block);
    const Kind kind = input[0] == 'V' ? Kind::Vok : Kind::Pic;
    Result own = Convert(kind, input, c.secondImage);
    BlockGuard ownGuard(own.block);
    if (c.check < 0) {
        EXPECT_EQ(r.block, nullptr);
        EXPECT_EQ(r.size, 0);
        EXPECT_EQ(r.flags, 0);
        EXPECT_EQ(own.block, nullptr);
        return;
    }
    ASSERT_NE(r.block, nullptr);
    const Bytes out = BlockBytes(r.block);
    EXPECT_EQ(out, ReadFile(Fixture(std::string(c.file) + ".expected")));
    EXPECT_EQ(BlockBytes(own.block), out);
    const bool eoi = out.size() >= 2 && out[out.size() - 2] == 0xFF && out.back() == 0xD9;
    if (c.check == VESKA32_CHECK_WHOLE) {
        EXPECT_TRUE(eoi);
    }
    if (c.check == VESKA32_CHECK_CUT_SHORT) {
        EXPECT_FALSE(eoi);
    }

    ASSERT_TRUE(OracleAvailable());
    std::string warnings;
    const auto decoded = DecodeDespiteWarnings(out, &warnings);
    ASSERT_TRUE(decoded.has_value()) << "djpeg refused the converted stream: " << warnings;
    if (c.warning != nullptr) {
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    } else {
        EXPECT_EQ(warnings, "");
    }
    const std::string source = Trimmed(ReadFile(Fixture(std::string(c.file) + ".source")));
    const auto reference = RunOracle({"djpeg", "-pnm", UnixPath(Fixture(source))});
    ASSERT_TRUE(reference.has_value());
    if (eoi) {
        EXPECT_EQ(*decoded, *reference);
        return;
    }
    const auto partial = ParsePpm(*decoded), whole = ParsePpm(*reference);
    ASSERT_TRUE(partial && whole);
    ASSERT_EQ(partial->width, whole->width);
    ASSERT_EQ(partial->height, whole->height);
    const std::size_t row = static_cast<std::size_t>(whole->width) * 3;
    int same = 0;
    while (same < whole->height &&
           std::equal(whole->pixels.begin() + same * row, whole->pixels.begin() + (same + 1) * row,
                      partial->pixels.begin() + same * row))
        ++same;
    // Cut 60 % of the way through the scan data of 4 rows of 16-pixel blocks:
    // more than the first one and a half of them whole, the last ones not.
    EXPECT_GE(same, 24);
    EXPECT_LT(same, whole->height);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DamagedFile,
    ::testing::Values(
        // Cut short in the scan data, an EXIF thumbnail in front: the main
        // picture to the end of the file, without its EOI.
        DamagedCase{"shifted-cut-scan.vok", 0, VESKA32_CHECK_CUT_SHORT, "Premature end of JPEG file"},
        DamagedCase{"shifted-cut-scan.vok", 1, VESKA32_CHECK_CUT_SHORT, "Premature end of JPEG file"},
        DamagedCase{"wrapped-cut-scan.pic", 0, VESKA32_CHECK_CUT_SHORT, "Premature end of JPEG file"},
        DamagedCase{"wrapped-nodht-cut-scan.pic", 0, VESKA32_CHECK_CUT_SHORT, "Premature end of JPEG file"},
        // Zeros between the APP1 and the next marker, stepped over and kept.
        DamagedCase{"shifted-gap.vok", 0, VESKA32_CHECK_DAMAGED_HEADERS, "16 extraneous bytes before marker 0xdb"},
        DamagedCase{"wrapped-gap.pic", 0, VESKA32_CHECK_DAMAGED_HEADERS, "16 extraneous bytes before marker 0xc0"},
        // FF D8 in the header fields in front of the stream.
        DamagedCase{"shifted-header-soi.vok", 0, VESKA32_CHECK_WHOLE, nullptr},
        DamagedCase{"wrapped-header-soi.pic", 0, VESKA32_CHECK_WHOLE, nullptr},
        // No scan at all: cut short in the thumbnail, or in the tables.
        DamagedCase{"shifted-cut-thumbnail.vok", 0, VESKA32_CHECK_CUT_IN_METADATA, nullptr},
        DamagedCase{"shifted-cut-thumbnail.vok", 1, VESKA32_CHECK_CUT_IN_METADATA, nullptr},
        DamagedCase{"shifted-cut-tables.vok", 0, VESKA32_CHECK_CUT_IN_METADATA, nullptr},
        DamagedCase{"wrapped-cut-thumbnail.pic", 0, VESKA32_CHECK_CUT_IN_METADATA, nullptr},
        DamagedCase{"wrapped-cut-tables.pic", 0, VESKA32_CHECK_CUT_IN_METADATA, nullptr},
        // The APP1's length runs past the end, or over the tables into the
        // scan data.
        DamagedCase{"shifted-app1-past-end.vok", 0, VESKA32_CHECK_BAD_LENGTH, nullptr},
        DamagedCase{"shifted-app1-over-tables.vok", 0, VESKA32_CHECK_BAD_LENGTH, nullptr},
        DamagedCase{"shifted-app1-over-tables.vok", 1, VESKA32_CHECK_BAD_LENGTH, nullptr},
        DamagedCase{"wrapped-app1-past-end.pic", 0, VESKA32_CHECK_BAD_LENGTH, nullptr},
        DamagedCase{"wrapped-app1-over-tables.pic", 0, VESKA32_CHECK_BAD_LENGTH, nullptr}));

// ---- Real files, damaged ---------------------------------------------------------

// What djpeg makes of a converted stream: the picture it writes (also when
// it stops with an error after the last row) and what it says.
struct Verdict {
    std::optional<Ppm> picture;
    std::string says;
};

Verdict Djpeg(const Bytes &jpeg) {
    TempDir dir;
    WriteFile(dir / "in.jpg", jpeg);
    const std::string path = UnixPath(dir / "in.jpg");
    Verdict v;
    if (const auto text = RunOracle({"/bin/sh", "-c", "djpeg -pnm \"$1\" 2>&1 >/dev/null; true", "sh", path}))
        v.says = std::string(text->begin(), text->end());
    if (const auto pnm = RunOracle({"/bin/sh", "-c", "djpeg -pnm \"$1\" 2>/dev/null; true", "sh", path}))
        v.picture = ParsePpm(*pnm);
    return v;
}

// How the picture that comes back compares with the undamaged one.
enum class Shows {
    Refused,    // nothing comes back; djpeg refuses the stream a byte-for-byte conversion gives (NAME.decoder)
    Same,       // the undamaged picture's pixels, and djpeg says nothing
    FullSize,   // a picture of the undamaged one's size, djpeg warning as given
};

struct RealDamage {
    const char *file;
    int secondImage;
    int check;
    Shows shows;
    const char *says;   // in what djpeg says (Refused: of NAME.decoder)
    const char *where;  // the end of ReadKnownJpegHeader's text
};

void PrintTo(const RealDamage &c, std::ostream *os) { *os << c.file << (c.secondImage ? " (second image)" : ""); }

class RealDamageTable : public ::testing::TestWithParam<RealDamage> {};

// Each file converts as the fixture generator built its expected stream
// from cjpeg's own segments, or is refused for its reason; the facts and
// their text say the same and where; djpeg gives what the table says of
// the output, or refuses what the conversion would have given without the
// checks.
TEST_P(RealDamageTable, AsTheTableSays) {
    const RealDamage &c = GetParam();
    const Bytes input = ReadFile(Fixture(c.file));
    const int n = static_cast<int>(input.size());
    EXPECT_EQ(CheckKnownJpegImage(input.data(), n, c.secondImage), c.check);
    VESKA_JPEG_FACTS facts{};
    facts.structSize = sizeof facts;
    EXPECT_EQ(ReadKnownJpegHeader(input.data(), n, c.secondImage, &facts), c.check);
    const std::string text = facts.text;
    EXPECT_EQ(text.rfind(GetStatusText(c.check), 0), 0u) << text;
    EXPECT_NE(text.find(c.where), std::string::npos) << text;
    Result r = ConvertKnown(input, c.secondImage);
    BlockGuard guard(r.block);
    ASSERT_TRUE(OracleAvailable());
    if (c.shows == Shows::Refused) {
        EXPECT_EQ(r.block, nullptr);
        EXPECT_EQ(r.size, 0);
        EXPECT_EQ(facts.outputSize, 0);
        if (c.says != nullptr) {
            const Verdict v = Djpeg(ReadFile(Fixture(std::string(c.file) + ".decoder")));
            EXPECT_NE(v.says.find(c.says), std::string::npos) << v.says;
            EXPECT_FALSE(v.picture.has_value()) << "djpeg showed what the conversion refused";
        }
        return;
    }
    ASSERT_NE(r.block, nullptr);
    const Bytes out = BlockBytes(r.block);
    // A file of one picture gives it for the second too.
    const bool two = c.secondImage && std::filesystem::exists(Fixture(std::string(c.file) + ".expected-second"));
    EXPECT_EQ(out, ReadFile(Fixture(std::string(c.file) + (two ? ".expected-second" : ".expected"))));
    EXPECT_EQ(facts.outputSize, r.size);
    const std::string source = Trimmed(ReadFile(Fixture(std::string(c.file) + (two ? ".source-second" : ".source"))));
    const auto reference = ParsePpm(*RunOracle({"djpeg", "-pnm", UnixPath(Fixture(source))}));
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(facts.width, reference->width);
    EXPECT_EQ(facts.height, reference->height);
    const Verdict v = Djpeg(out);
    ASSERT_TRUE(v.picture.has_value()) << "djpeg showed nothing: " << v.says;
    EXPECT_EQ(v.picture->width, reference->width);
    EXPECT_EQ(v.picture->height, reference->height);
    if (c.shows == Shows::Same) {
        EXPECT_EQ(v.picture->pixels, reference->pixels);
        EXPECT_EQ(v.says, "");
    } else {
        EXPECT_NE(v.says.find(c.says), std::string::npos) << v.says;
    }
}

// One row per way real files come damaged, in both variants where the
// variant carries the damage.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RealDamageTable,
    ::testing::Values(
        // The EXIF segment's length set to 0 or its FF changed to FE: never the
        // thumbnail, the picture found past it.
        RealDamage{"shifted-rose-exif-length0.vok", 0, VESKA32_CHECK_DAMAGED_METADATA, Shows::Same, nullptr, "were left out"},
        RealDamage{"wrapped-rose-exif-length0.pic", 0, VESKA32_CHECK_DAMAGED_METADATA, Shows::Same, nullptr, "were left out"},
        RealDamage{"shifted-rose-exif-fe.vok", 0, VESKA32_CHECK_DAMAGED_METADATA, Shows::Same, nullptr, "were left out"},
        RealDamage{"shifted-rose-exif-fe.vok", 1, VESKA32_CHECK_DAMAGED_METADATA, Shows::Same, nullptr, "were left out"},
        RealDamage{"wrapped-rose-exif-fe.pic", 0, VESKA32_CHECK_DAMAGED_METADATA, Shows::Same, nullptr, "were left out"},
        // A second SOI right after the header: left out.
        RealDamage{"shifted-rose-extra-soi.vok", 0, VESKA32_CHECK_DAMAGED_HEADERS, Shows::Same, nullptr, "the SOI marker at byte 36"},
        RealDamage{"wrapped-rose-extra-soi.pic", 0, VESKA32_CHECK_DAMAGED_HEADERS, Shows::Same, nullptr, "the SOI marker at byte 56"},
        // Tables, frame and scan headers with a short, zero or long length,
        // a table marker turned into an SOS, bit flips: refused, as djpeg
        // refuses them.
        RealDamage{"shifted-rose-dqt-short.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the DQT segment at byte 36 is 63 bytes long; its fields need 67"},
        RealDamage{"shifted-rose-dqt-zero.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the DQT segment at byte 36 is 0 bytes long; its fields need 67"},
        RealDamage{"shifted-rose-dqt-long.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus DQT index",
                   "the DQT segment at byte 36 names a table no decoder has"},
        RealDamage{"wrapped-rose-dht-short.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus Huffman table",
                   "the DHT segment at byte 93 is 27 bytes long; its fields need 31"},
        RealDamage{"wrapped-rose-dht-zero.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the DHT segment at byte 93 is 0 bytes long"},
        RealDamage{"wrapped-rose-dht-long.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the DHT segment at byte 93"},
        RealDamage{"shifted-rose-sof-short.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOF0 segment at byte 174 is 13 bytes long; its fields need 17"},
        RealDamage{"wrapped-rose-sof-short.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOF0 segment at byte 74 is 13 bytes long; its fields need 17"},
        RealDamage{"shifted-rose-sof-zero.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOF0 segment at byte 174 is 0 bytes long; its fields need 11"},
        RealDamage{"wrapped-rose-sof-zero.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOF0 segment at byte 74 is 0 bytes long; its fields need 11"},
        RealDamage{"shifted-rose-sof-long.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOF0 segment at byte 174 is 27 bytes long; its fields need 17"},
        RealDamage{"wrapped-rose-sof-long.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOF0 segment at byte 74 is 27 bytes long; its fields need 17"},
        RealDamage{"shifted-rose-sos-short.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOS segment at byte 193 is 10 bytes long; its fields need 12"},
        RealDamage{"wrapped-rose-sos-short.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOS segment at byte 525 is 10 bytes long; its fields need 12"},
        RealDamage{"shifted-rose-sos-zero.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOS segment at byte 193 is 0 bytes long; its fields need 8"},
        RealDamage{"wrapped-rose-sos-zero.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOS segment at byte 525 is 0 bytes long; its fields need 8"},
        RealDamage{"shifted-rose-sos-long.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOS segment at byte 193 is 22 bytes long; its fields need 12"},
        RealDamage{"wrapped-rose-sos-long.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOS segment at byte 525 is 22 bytes long; its fields need 12"},
        RealDamage{"shifted-rose-dqt-as-sos.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "SOS before SOF",
                   "the SOS segment at byte 36 is 67 bytes long; its fields need 8"},
        RealDamage{"wrapped-rose-dht-as-sos.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOS segment at byte 93"},
        RealDamage{"shifted-rose-sof-components.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOF0 segment at byte 174 is 17 bytes long; its fields need 14"},
        RealDamage{"wrapped-rose-sof-components.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Bogus marker length",
                   "the SOF0 segment at byte 74 is 17 bytes long; its fields need 14"},
        RealDamage{"shifted-rose-sos-component.vok", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Invalid component ID",
                   "the SOS segment at byte 193 names a component the frame header does not have"},
        RealDamage{"wrapped-rose-sos-component.pic", 0, VESKA32_CHECK_BAD_SEGMENT, Shows::Refused, "Invalid component ID",
                   "the SOS segment at byte 525 names a component the frame header does not have"},
        // Cut inside a table or scan header after the first scan (the
        // bitmap-wrapped stream is progressive): the output ends in front of
        // it, and djpeg shows the whole picture's size.
        RealDamage{"shifted-rose-cut-table.vok", 0, VESKA32_CHECK_CUT_SHORT, Shows::FullSize, "Premature end of JPEG file", ""},
        RealDamage{"wrapped-rose-cut-table.pic", 0, VESKA32_CHECK_CUT_SHORT, Shows::FullSize, "Premature end of JPEG file", ""},
        RealDamage{"shifted-rose-cut-scan-header.vok", 0, VESKA32_CHECK_CUT_SHORT, Shows::FullSize, "Premature end of JPEG file", ""},
        RealDamage{"wrapped-rose-cut-scan-header.pic", 0, VESKA32_CHECK_CUT_SHORT, Shows::FullSize, "Premature end of JPEG file", ""},
        // Two pictures, the first cut in its DQT: the first refused where it
        // ends (the second's SOI), the second whole.
        RealDamage{"shifted-rose-two-cut.vok", 0, VESKA32_CHECK_CUT_IN_METADATA, Shows::Refused, nullptr,
                   "the DQT segment at byte 36"},
        RealDamage{"shifted-rose-two-cut.vok", 1, VESKA32_CHECK_WHOLE, Shows::Same, nullptr, ""},
        // FF 00 in the scan data changed to FF 10: damaged scan data, the
        // output whole; djpeg writes every row, then stops at the code.
        RealDamage{"shifted-rose-scan-ff10.vok", 0, VESKA32_CHECK_DAMAGED_SCAN, Shows::FullSize, "Unsupported marker type 0x10",
                   "the FF 10 marker at byte"},
        RealDamage{"wrapped-rose-scan-ff10.pic", 0, VESKA32_CHECK_DAMAGED_SCAN, Shows::FullSize, "Unsupported marker type 0x10",
                   "the FF 10 marker at byte"},
        // Cut short, then 1 MiB of what an erased card leaves: dropped.
        RealDamage{"shifted-rose-fill-ff.vok", 0, VESKA32_CHECK_CUT_SHORT, Shows::FullSize, "Premature end of JPEG file", ""},
        RealDamage{"wrapped-rose-fill-ff.pic", 0, VESKA32_CHECK_CUT_SHORT, Shows::FullSize, "Premature end of JPEG file", ""},
        RealDamage{"shifted-rose-fill-00.vok", 0, VESKA32_CHECK_CUT_SHORT, Shows::FullSize, "Premature end of JPEG file", ""},
        RealDamage{"wrapped-rose-fill-00.pic", 0, VESKA32_CHECK_CUT_SHORT, Shows::FullSize, "Premature end of JPEG file", ""},
        // 1 MiB of SOI markers: nothing to show (its speed: bench/).
        RealDamage{"shifted-rose-soi-chain.vok", 0, VESKA32_CHECK_CUT_IN_METADATA, Shows::Refused, nullptr, "the file ends at byte"},
        RealDamage{"wrapped-rose-soi-chain.pic", 0, VESKA32_CHECK_CUT_IN_METADATA, Shows::Refused, nullptr, "the file ends at byte"}));

// The facts of a two-picture file whose first is cut in its DQT count both.
TEST(RealDamage, TheSecondPictureOfACutFileIsCounted) {
    const Bytes input = ReadFile(Fixture("shifted-rose-two-cut.vok"));
    for (int second : {0, 1}) {
        VESKA_JPEG_FACTS f{};
        f.structSize = sizeof f;
        ReadKnownJpegHeader(input.data(), static_cast<int>(input.size()), second, &f);
        EXPECT_EQ(f.pictures, 2) << second;
    }
}

TEST(VariantConversion, OnlyTheGivenLengthIsRead) {
    // The file's last two bytes (its EOI) lie beyond the length given: the
    // stream runs to the length and the bytes behind it are not looked at.
    for (const char *file : {"shifted-one.vok", "wrapped-dht.pic"}) {
        const Bytes original = ReadFile(Fixture(file));
        const Bytes expected = ReadFile(Fixture(std::string(file) + ".expected"));
        Bytes input = original;
        int size = -1, flags = -1;
        BlockGuard block(ConvertKnownJpegImage(input.data(), static_cast<int>(input.size() - 2),
                                               &size, &flags, 0));
        ASSERT_NE(block.get(), nullptr) << file;
        EXPECT_EQ(BlockBytes(block.get()), Bytes(expected.begin(), expected.end() - 2)) << file;
        EXPECT_EQ(input, original);
    }
}

TEST(VariantConversion, NullOutPointersAreAllowed) {
    for (const char *file : {"shifted-two.vok", "wrapped-dht-app1-5.pic"}) {
        const Bytes input = ReadFile(Fixture(file));
        const Bytes expected = ReadFile(Fixture(std::string(file) + ".expected"));
        const int n = static_cast<int>(input.size());
        const bool vok = input[0] == 'V';
        int value = -1;
        BlockGuard a(vok ? ConvertVOKImage(input.data(), n, nullptr, nullptr, 0)
                         : ConvertPICImage(input.data(), n, nullptr, nullptr));
        BlockGuard b(vok ? ConvertVOKImage(input.data(), n, &value, nullptr, 0)
                         : ConvertPICImage(input.data(), n, &value, nullptr));
        BlockGuard c(ConvertKnownJpegImage(input.data(), n, nullptr, &value, 0));
        EXPECT_EQ(BlockBytes(a.get()), expected) << file;
        EXPECT_EQ(BlockBytes(b.get()), expected) << file;
        EXPECT_EQ(BlockBytes(c.get()), expected) << file;
        EXPECT_EQ(value, vok ? 16 : 2) << file;
    }
}

// The marker shift maps D0-DF to E0-EF and leaves E0-EF as they are; a file
// holding FF E5 must still hold it afterwards, and its stream reads E5 both
// for FF D5 and for FF E5.
TEST(VariantConversion, PairsThatUnshiftAlikeAreLeftAsTheyWere) {
    // An APP5 (FF D5) holding FF E5, the tables and scan header (shifted), a
    // scan with FF FF (a pair), a stuffed zero and E5 on its own in its
    // entropy-coded data, and the EOI.
    const Bytes input = Cat({Str("VOK94A"), {0xFF, 0xC8}, Bytes(18, 0x20), {0xFF, 0xD5, 0x00, 0x04, 0xFF, 0xE5},
                             kShiftedTables, kShiftedScanHeader, {0x01, 0xFF, 0xFF, 0x00, 0xE5, 0xFF, 0xC9}});
    Bytes buffer = input;
    Result r = Convert(Kind::Vok, buffer, 0);
    BlockGuard guard(r.block);
    ASSERT_NE(r.block, nullptr);
    EXPECT_EQ(buffer, input);
    const Bytes out = BlockBytes(r.block);
    ASSERT_EQ(out.size(), 20u + 6 + 82 + 420 + 17);
    EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 26), (Bytes{0xFF, 0xE5, 0x00, 0x04, 0xFF, 0xE5}));
    EXPECT_EQ(Bytes(out.begin() + 26, out.begin() + 28), (Bytes{0xFF, 0xDB}));
    EXPECT_EQ(Bytes(out.begin() + 95, out.begin() + 97), (Bytes{0xFF, 0xC0}));
    EXPECT_EQ(Bytes(out.begin() + 108, out.begin() + 110), (Bytes{0xFF, 0xC4}));
    EXPECT_EQ(Bytes(out.end() - 17, out.end()), (Bytes{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00,
                                                      0x01, 0xFF, 0xFF, 0x00, 0xE5, 0xFF, 0xD9}));
}

// ---- Refusals ---------------------------------------------------------------------

Bytes PicHead() { return Cat({Str("BM"), Bytes(28, 0), Str("JPEG"), Bytes(20, 0)}); }

struct Refusal {
    const char *what;
    Bytes image;
    int length;  // the length passed; -2 for the image's own
    int known;   // what IsKnownJpegImage says
    int check;   // what CheckKnownJpegImage says
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.what; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, NullAndZeroOutputsAndTheInputAsItWas) {
    const Refusal &c = GetParam();
    Bytes buffer = c.image;
    buffer.resize(buffer.size() + 64, 0xEE);  // bytes beyond the length, never read
    const Bytes before = buffer;
    const int n = c.length == -2 ? static_cast<int>(c.image.size()) : c.length;
    for (int second : {0, 1}) {
        int size = -1, flags = -1;
        EXPECT_EQ(ConvertVOKImage(buffer.data(), n, &size, &flags, second), nullptr);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(flags, 0);
        size = flags = -1;
        EXPECT_EQ(ConvertKnownJpegImage(buffer.data(), n, &size, &flags, second), nullptr);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(flags, 0);
    }
    int size = -1, flags = -1;
    EXPECT_EQ(ConvertPICImage(buffer.data(), n, &size, &flags), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(IsKnownJpegImage(buffer.data(), n), c.known);
    for (int second : {0, 1}) EXPECT_EQ(CheckKnownJpegImage(buffer.data(), n, second), c.check);
    EXPECT_EQ(buffer, before);
}

// The smallest whole stream a decoder reads: SOI, 18 header bytes, the tables
// and scan header, one byte, EOI.
const Bytes kVokGood = Cat({Str("VOK94A"), {0xFF, 0xC8}, Bytes(18, 1), kShiftedTables, kShiftedScanHeader,
                            {7, 0xFF, 0xC9}});

TEST(VariantConversion, TheSmallestStreamConverts) {
    int size = -1, flags = -1;
    BlockGuard block(ConvertKnownJpegImage(kVokGood.data(), static_cast<int>(kVokGood.size()), &size, &flags, 0));
    ASSERT_NE(block.get(), nullptr);
    EXPECT_EQ(size, 20 + 82 + 420 + 10 + 3);
    EXPECT_EQ(CheckKnownJpegImage(kVokGood.data(), static_cast<int>(kVokGood.size()), 0), VESKA32_CHECK_WHOLE);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Refused,
    ::testing::Values(
        Refusal{"empty", {}, -2, 0, VESKA32_CHECK_NOT_VARIANT},
        Refusal{"zeros", Bytes(64, 0), -2, 0, VESKA32_CHECK_NOT_VARIANT},
        Refusal{"negative length", kVokGood, -1, 0, VESKA32_CHECK_NOT_VARIANT},
        Refusal{"very negative length", kVokGood, INT32_MIN, 0, VESKA32_CHECK_NOT_VARIANT},
        Refusal{"magic cut to five bytes", kVokGood, 5, 0, VESKA32_CHECK_NOT_VARIANT},
        Refusal{"magic alone", Str("VOK94A"), -2, 1, VESKA32_CHECK_NO_STREAM},
        Refusal{"magic in lower case", Cat({Str("vok94a"), Bytes(kVokGood.begin() + 6, kVokGood.end())}),
                -2, 0, VESKA32_CHECK_NOT_VARIANT},
        Refusal{"marker-shifted without SOI", Cat({Str("VOK94A"), Bytes(30, 0), {0xFF, 0xCA}}), -2, 1, VESKA32_CHECK_NO_STREAM},
        Refusal{"marker-shifted with plain markers",
                Cat({Str("VOK94A"), {0xFF, 0xD8}, Bytes(18, 1), {0xFF, 0xDA, 7, 0xFF, 0xD9}}), -2, 1, VESKA32_CHECK_NO_STREAM},
        Refusal{"marker-shifted without SOS", Cat({Str("VOK94A"), {0xFF, 0xC8}, Bytes(30, 1), {0xFF, 0xC9}}),
                -2, 1, VESKA32_CHECK_NO_PICTURE},
        Refusal{"marker-shifted with EOI before SOS",
                Cat({Str("VOK94A"), {0xFF, 0xC8}, Bytes(18, 1), {0xFF, 0xC9, 0xFF, 0xCA, 1, 2}}), -2, 1, VESKA32_CHECK_NO_PICTURE},
        Refusal{"marker-shifted, SOS only in the header bytes",
                Cat({Str("VOK94A"), {0xFF, 0xC8}, Bytes(4, 1), {0xFF, 0xCA}, Bytes(12, 1)}), -2, 1, VESKA32_CHECK_CUT_IN_METADATA},
        Refusal{"marker-shifted, cut before the SOS", kVokGood, 26, 1, VESKA32_CHECK_CUT_IN_METADATA},
        Refusal{"wrapped, 33 bytes", PicHead(), 33, 0, VESKA32_CHECK_NOT_VARIANT},
        Refusal{"wrapped header alone", PicHead(), -2, 1, VESKA32_CHECK_NO_STREAM},
        Refusal{"wrapped without SOI", Cat({PicHead(), {0xFF, 0xC4, 0xFF, 0xDA, 0xFF, 0xD9}}), -2, 1, VESKA32_CHECK_NO_STREAM},
        Refusal{"wrapped without DHT and SOS", Cat({PicHead(), {0xFF, 0xD8, 1, 2, 0xFF, 0xD9}}), -2, 1, VESKA32_CHECK_NO_PICTURE},
        Refusal{"wrapped, DHT past the EOI", Cat({PicHead(), {0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xC4}}), -2, 1, VESKA32_CHECK_NO_PICTURE},
        Refusal{"wrapped, SOS past the EOI", Cat({PicHead(), {0xFF, 0xD8, 0, 0xFF, 0xD9, 0xFF, 0xDA}}),
                -2, 1, VESKA32_CHECK_NO_PICTURE},
        Refusal{"wrapped with shifted markers",
                Cat({PicHead(), {0xFF, 0xC8, 0xFF, 0xA4, 0xFF, 0xCA, 0xFF, 0xC9}}), -2, 1, VESKA32_CHECK_NO_STREAM},
        Refusal{"JPEG at 30 but not BM", Cat({Str("MB"), Bytes(28, 0), Str("JPEG"), {0xFF, 0xD8, 0xFF, 0xDA}}),
                -2, 0, VESKA32_CHECK_NOT_VARIANT},
        Refusal{"BM without JPEG", Cat({Str("BM"), Bytes(28, 0), Str("JPEF"), {0xFF, 0xD8, 0xFF, 0xDA}}),
                -2, 0, VESKA32_CHECK_NOT_VARIANT},
        Refusal{"a plain JPEG stream", Cat({{0xFF, 0xD8}, Bytes(40, 0), {0xFF, 0xDA, 0xFF, 0xD9}}), -2, 0, VESKA32_CHECK_NOT_VARIANT}));

TEST(VariantConversion, NullBuffersAreRefused) {
    int size = -1, flags = -1;
    EXPECT_EQ(IsVOKImage(nullptr, 100), 0);
    EXPECT_EQ(IsPICImage(nullptr, 100), 0);
    EXPECT_EQ(IsKnownJpegImage(nullptr, 100), 0);
    EXPECT_EQ(ConvertVOKImage(nullptr, 100, &size, &flags, 0), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(flags, 0);
    size = flags = -1;
    EXPECT_EQ(ConvertPICImage(nullptr, 100, &size, &flags), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(flags, 0);
    size = flags = -1;
    EXPECT_EQ(ConvertKnownJpegImage(nullptr, 100, &size, &flags, 1), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(ConvertKnownJpegImage(nullptr, 0, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(CheckKnownJpegImage(nullptr, 100, 0), VESKA32_CHECK_NOT_VARIANT);
    EXPECT_EQ(CheckKnownJpegImage(nullptr, 0, 1), VESKA32_CHECK_NOT_VARIANT);
}

TEST(VariantConversion, TestsLookOnlyAtTheirBytes) {
    const Bytes vok = Str("VOK94A");
    EXPECT_EQ(IsVOKImage(vok.data(), 6), 1);
    EXPECT_EQ(IsVOKImage(vok.data(), 5), 0);
    EXPECT_EQ(IsVOKImage(vok.data(), 0), 0);
    Bytes pic = PicHead();
    EXPECT_EQ(IsPICImage(pic.data(), 34), 1);
    EXPECT_EQ(IsPICImage(pic.data(), 33), 0);
    pic[2] = 0xFF;  // only bytes 0, 1 and 30 to 33 count
    pic[29] = 'X';
    pic[34] = 'X';
    EXPECT_EQ(IsPICImage(pic.data(), 35), 1);
    EXPECT_EQ(IsKnownJpegImage(pic.data(), 35), 1);
    EXPECT_EQ(IsKnownJpegImage(vok.data(), 6), 1);
}

}  // namespace
