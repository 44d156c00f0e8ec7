// ReadKnownJpegHeader and GetStatusText through the real library: the facts of
// every fixture and sample held against the conversion's own answers and
// against what djpeg decodes from the converted stream; the texts, and where
// a refusal says the fault lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace veska::test;

VESKA_JPEG_FACTS Facts(const Bytes &b, int secondImage) {
    VESKA_JPEG_FACTS f;
    std::memset(&f, 0x5A, sizeof f);
    f.structSize = sizeof f;
    const int status = ReadKnownJpegHeader(b.data(), static_cast<int>(b.size()), secondImage, &f);
    EXPECT_EQ(status, f.status);
    return f;
}

// The size and channels of what djpeg decodes (despite warnings, its exit
// status 2, or an error after the last row, such as the marker code no
// marker has in damaged scan data), from the PNM header it writes.
struct Decoded {
    int width = 0, height = 0, channels = 0;
};

std::optional<Decoded> DecodeSize(const Bytes &jpeg) {
    TempDir dir;
    WriteFile(dir / "in.jpg", jpeg);
    const auto pnm = RunOracle({"/bin/sh", "-c", "djpeg -pnm \"$1\" 2>/dev/null; true", "sh",
                                UnixPath(dir / "in.jpg")});
    if (!pnm || pnm->size() < 2) return std::nullopt;
    const std::string head(pnm->begin(), pnm->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(pnm->size(), 32)));
    Decoded d;
    char kind = 0;
    if (std::sscanf(head.c_str(), "P%c %d %d", &kind, &d.width, &d.height) != 3) return std::nullopt;
    d.channels = kind == '6' ? 3 : kind == '5' ? 1 : 0;
    return d;
}

// Every variant file the fixture generator makes, and the samples.
std::vector<std::filesystem::path> VariantFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto &dir : {Fixture(""), SourceFile("samples")})
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            const auto ext = entry.path().extension();
            if (ext == ".vok" || ext == ".pic") files.push_back(entry.path());
        }
    std::sort(files.begin(), files.end());
    return files;
}

// For every fixture and sample, with the second-image flag clear and set:
// the facts agree with CheckKnownJpegImage and with the conversion (the
// output's size, and its bytes as the stream's bytes from streamStart to
// streamEnd with the inserted tables), and the size and components are
// djpeg's of the converted stream.
TEST(StreamFacts, EveryFixtureAsTheConversionAndDjpegHaveIt) {
    ASSERT_TRUE(OracleAvailable());
    const auto files = VariantFiles();
    ASSERT_GE(files.size(), 40u);
    int decoded = 0;
    for (const auto &path : files) {
        const Bytes input = ReadFile(path);
        const std::string name = path.filename().string();
        const int n = static_cast<int>(input.size());
        Bytes previous;
        for (int second : {0, 1}) {
            SCOPED_TRACE(name + (second ? " (second image)" : ""));
            const VESKA_JPEG_FACTS f = Facts(input, second);
            EXPECT_EQ(f.structSize, static_cast<int>(sizeof f));
            EXPECT_EQ(f.status, CheckKnownJpegImage(input.data(), n, second));
            EXPECT_EQ(f.variant, input[0] == 'V' ? VESKA32_VARIANT_VOK : VESKA32_VARIANT_PIC);
            EXPECT_STREQ(std::string(f.text).substr(0, std::strlen(GetStatusText(f.status))).c_str(),
                         GetStatusText(f.status));
            int size = -1, flags = -1;
            BlockGuard block(ConvertKnownJpegImage(input.data(), n, &size, &flags, second));
            if (f.status < 0) {
                EXPECT_EQ(block.get(), nullptr);
                EXPECT_EQ(f.outputSize, 0);
                continue;
            }
            ASSERT_NE(block.get(), nullptr);
            EXPECT_EQ(f.outputSize, size);
            // A damaged stream says where; a whole one or one cut short not.
            if (f.status >= VESKA32_CHECK_DAMAGED_SCAN) {
                EXPECT_GE(f.where, f.streamStart);
            } else {
                EXPECT_EQ(f.where, -1);
                EXPECT_STREQ(f.text, GetStatusText(f.status));
            }
            EXPECT_GE(f.pictures, 1);
            ASSERT_GE(f.streamStart, 0);
            ASSERT_LE(f.streamEnd, n);
            const Bytes out = BlockBytes(block.get());
            // The stream's SOI, and what the conversion inserts: the JFIF
            // header (20 bytes in place of 20) and the Huffman tables, or the
            // quantization tables with or without them.
            EXPECT_EQ(input[f.streamStart], 0xFF);
            const int extra = size - (f.streamEnd - f.streamStart);
            // Damaged metadata or an extra SOI is left out of the output.
            const bool leftOut = f.status == VESKA32_CHECK_DAMAGED_METADATA ||
                                 (f.status == VESKA32_CHECK_DAMAGED_HEADERS && f.whereCode == 0xD8);
            if (leftOut) {
                EXPECT_LT(extra, f.variant == VESKA32_VARIANT_VOK ? 420 : 554);
            } else if (f.variant == VESKA32_VARIANT_VOK) {
                EXPECT_EQ(extra, 420);
            } else {
                EXPECT_EQ(input[f.streamStart + 1], 0xD8);
                EXPECT_TRUE(extra == 134 || extra == 554) << extra;
                // The output ends with the bytes the stream ends with.
                const std::size_t tail = std::min<std::size_t>(16, out.size());
                EXPECT_EQ(Bytes(out.end() - static_cast<std::ptrdiff_t>(tail), out.end()),
                          Bytes(input.begin() + f.streamEnd - static_cast<std::ptrdiff_t>(tail),
                                input.begin() + f.streamEnd));
            }
            if (out == previous) continue;  // the same stream: decoded already
            previous = out;
            const auto d = DecodeSize(out);
            ASSERT_TRUE(d.has_value()) << "djpeg refused the converted stream";
            ++decoded;
            EXPECT_EQ(f.width, d->width);
            EXPECT_EQ(f.height, d->height);
            EXPECT_EQ(f.components, d->channels);
            // The progressive streams are the bitmap-wrapped rose's.
            const bool progressive = name.find("progressive") != std::string::npos ||
                                     name.rfind("wrapped-rose-cut-", 0) == 0;
            EXPECT_EQ(f.progressive, progressive ? 1 : 0);
            EXPECT_EQ(f.frameCode, progressive ? 0xC2 : 0xC0);

        }
    }
    EXPECT_GT(decoded, 30);
}

// A standard JPEG stream is no variant, but its frame facts come from the
// same walk: those of each converted stream are the variant file's (which
// djpeg's decoding holds above), its bounds the whole stream. Bytes that
// only begin like one give no frame.
TEST(StreamFacts, PlainStreamsGiveTheirFrameAndNoStatus) {
    int plain = 0;
    for (const auto &path : VariantFiles()) {
        const Bytes input = ReadFile(path);
        SCOPED_TRACE(path.filename().string());
        const VESKA_JPEG_FACTS variant = Facts(input, 0);
        if (variant.status != VESKA32_CHECK_WHOLE) continue;
        int size = -1, flags = -1;
        BlockGuard block(ConvertKnownJpegImage(input.data(), static_cast<int>(input.size()), &size, &flags, 0));
        ASSERT_NE(block.get(), nullptr);
        const Bytes out = BlockBytes(block.get());
        for (int second : {0, 1}) {
            const VESKA_JPEG_FACTS f = Facts(out, second);
            EXPECT_EQ(f.status, VESKA32_CHECK_NOT_VARIANT);
            EXPECT_EQ(f.status, CheckKnownJpegImage(out.data(), size, second));
            EXPECT_EQ(f.variant, VESKA32_VARIANT_NONE);
            EXPECT_EQ(f.pictures, 0);
            EXPECT_EQ(f.outputSize, 0);
            EXPECT_EQ(f.width, variant.width);
            EXPECT_EQ(f.height, variant.height);
            EXPECT_EQ(f.components, variant.components);
            EXPECT_EQ(f.progressive, variant.progressive);
            EXPECT_EQ(f.frameCode, variant.frameCode);
            EXPECT_EQ(f.streamStart, 0);
            EXPECT_EQ(f.streamEnd, size);
            EXPECT_EQ(f.where, -1);
            EXPECT_STREQ(f.text, GetStatusText(VESKA32_CHECK_NOT_VARIANT));
        }
        ++plain;
    }
    EXPECT_GT(plain, 10);
    struct Case {
        Bytes bytes;
        int streamStart;
    };
    const Case cases[] = {
        {{0xFF, 0xD8, 0xFF}, 0},             // the SOI and a marker's first byte, no more
        {{0xFF, 0xD8, 0xFF, 0xD9}, 0},       // SOI, EOI: a stream without a frame
        {{0xFF, 0xD8}, -1},                  // too short to be one
        {{0xFF, 0xD8, 0x00, 0xFF, 0xD9}, -1},  // no marker after the SOI
        {{0x00, 0xFF, 0xD8, 0xFF, 0xD9}, -1},  // not at the start
    };
    for (const Case &c : cases) {
        const VESKA_JPEG_FACTS f = Facts(c.bytes, 0);
        EXPECT_EQ(f.status, VESKA32_CHECK_NOT_VARIANT);
        EXPECT_EQ(f.variant, VESKA32_VARIANT_NONE);
        EXPECT_EQ(f.width, 0);
        EXPECT_EQ(f.frameCode, 0);
        EXPECT_EQ(f.streamStart, c.streamStart);
        if (c.streamStart < 0) {
            EXPECT_EQ(f.streamEnd, -1);
        } else {
            EXPECT_LE(f.streamEnd, static_cast<int>(c.bytes.size()));
        }
    }
}

// Pictures and the stream taken: one stream, two (the flag picks the
// second), a thumbnail's SOI that is no second picture.
TEST(StreamFacts, CountThePicturesAndTakeTheChosenOne) {
    struct Case {
        const char *file;
        int pictures;
        int width, height, secondWidth, secondHeight;
    };
    const Case cases[] = {
        {"shifted-one.vok", 1, 45, 29, 45, 29},
        {"shifted-two.vok", 2, 45, 29, 24, 40},
        {"shifted-exif.vok", 1, 45, 29, 45, 29},
        {"shifted-payloads-two.vok", 2, 45, 29, 24, 40},
        {"wrapped-dht.pic", 1, 33, 17, 33, 17},
        {"wrapped-exif-nodht.pic", 1, 45, 29, 45, 29},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes input = ReadFile(Fixture(c.file));
        const VESKA_JPEG_FACTS first = Facts(input, 0), second = Facts(input, 1);
        EXPECT_EQ(first.pictures, c.pictures);
        EXPECT_EQ(second.pictures, c.pictures);
        EXPECT_EQ(first.width, c.width);
        EXPECT_EQ(first.height, c.height);
        EXPECT_EQ(second.width, c.secondWidth);
        EXPECT_EQ(second.height, c.secondHeight);
        EXPECT_EQ(first.components, 3);
        EXPECT_EQ(first.frameCode, 0xC0);
        if (c.pictures == 2) {
            EXPECT_GE(second.streamStart, first.streamEnd);
        }
    }
}

// A record shorter than the library's is filled only as far as it reaches;
// a null one, or one whose size is not positive, not at all; the status is
// returned all the same.
TEST(StreamFacts, NoByteBeyondTheGivenSize) {
    const Bytes input = ReadFile(Fixture("shifted-one.vok"));
    const int n = static_cast<int>(input.size());
    const VESKA_JPEG_FACTS full = Facts(input, 0);
    for (int size : {-1, 0, 2, 4, 6, 8, 20, static_cast<int>(offsetof(VESKA_JPEG_FACTS, text)),
                     static_cast<int>(offsetof(VESKA_JPEG_FACTS, text)) + 10, static_cast<int>(sizeof full) - 1}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> record(sizeof full + 16, 0xA5);
        std::memcpy(record.data(), &size, sizeof size);
        EXPECT_EQ(ReadKnownJpegHeader(input.data(), n, 0, reinterpret_cast<VESKA_JPEG_FACTS *>(record.data())),
                  VESKA32_CHECK_WHOLE);
        int kept = 0;
        std::memcpy(&kept, record.data(), sizeof kept);
        EXPECT_EQ(kept, size);
        const std::size_t filled = size <= 4 ? 4 : static_cast<std::size_t>(size);
        for (std::size_t i = filled; i < record.size(); ++i) ASSERT_EQ(record[i], 0xA5) << "byte " << i;
        if (size <= 4) continue;
        const auto *bytes = reinterpret_cast<const unsigned char *>(&full);
        const std::size_t text = offsetof(VESKA_JPEG_FACTS, text);
        const std::size_t same = std::min(filled, text);
        EXPECT_EQ(std::memcmp(record.data() + 4, bytes + 4, same - 4), 0);
        if (filled > text) {
            EXPECT_EQ(record[filled - 1], 0);  // the text cut, still zero-ended
            EXPECT_EQ(std::memcmp(record.data() + text, bytes + text, filled - text - 1), 0);
        }
    }
    EXPECT_EQ(ReadKnownJpegHeader(input.data(), n, 0, nullptr), VESKA32_CHECK_WHOLE);
    EXPECT_EQ(ReadKnownJpegHeader(nullptr, n, 0, nullptr), VESKA32_CHECK_NOT_VARIANT);
    // A record larger than the library's: the rest is the caller's.
    std::vector<unsigned char> larger(sizeof full + 64, 0xA5);
    const int largeSize = static_cast<int>(larger.size());
    std::memcpy(larger.data(), &largeSize, sizeof largeSize);
    ReadKnownJpegHeader(input.data(), n, 0, reinterpret_cast<VESKA_JPEG_FACTS *>(larger.data()));
    for (std::size_t i = sizeof full; i < larger.size(); ++i) ASSERT_EQ(larger[i], 0xA5) << "byte " << i;
}

// One text per status, each a clause of its own; values that are no status
// get "unknown status".
TEST(StatusText, OneTextForEachStatus) {
    const int statuses[] = {VESKA32_CHECK_WHOLE,           VESKA32_CHECK_CUT_SHORT,
                            VESKA32_CHECK_DAMAGED_SCAN,    VESKA32_CHECK_DAMAGED_HEADERS,
                            VESKA32_CHECK_DAMAGED_METADATA, VESKA32_CHECK_DAMAGED_TAIL,
                            VESKA32_CHECK_NOT_VARIANT,     VESKA32_CHECK_NO_STREAM,
                            VESKA32_CHECK_NO_PICTURE,      VESKA32_CHECK_CUT_IN_METADATA,
                            VESKA32_CHECK_BAD_LENGTH,      VESKA32_CHECK_TOO_LARGE,
                            VESKA32_CHECK_BAD_SEGMENT,     VESKA32_CHECK_MISSING_HEADER};
    std::set<std::string> texts;
    for (int s : statuses) {
        const char *t = GetStatusText(s);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(GetStatusText(s), t) << "a static text";
        const std::string text(t);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, "unknown status") << s;
        EXPECT_TRUE(text[0] >= 'a' && text[0] <= 'z') << text;  // a clause, not a sentence
        EXPECT_NE(text.back(), '.') << text;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(statuses));
    EXPECT_STREQ(GetStatusText(VESKA32_CHECK_NO_STREAM), "the file holds no JPEG stream (no start-of-image marker)");
    for (int s : {-9, 6, 99, INT32_MIN, INT32_MAX}) EXPECT_STREQ(GetStatusText(s), "unknown status") << s;
}

// Each refused fixture says where the fault lies: the segment (its marker in
// the file, shifted or not) or the end of the file, in the text too.
TEST(StreamFacts, RefusalsSayWhere) {
    struct Case {
        const char *file;
        int status;
        int whereCode;  // 0: the end of the file
    };
    const Case cases[] = {
        {"shifted-app1-past-end.vok", VESKA32_CHECK_BAD_LENGTH, 0xE1},
        {"shifted-app1-over-tables.vok", VESKA32_CHECK_BAD_LENGTH, 0xE1},
        {"wrapped-app1-past-end.pic", VESKA32_CHECK_BAD_LENGTH, 0xE1},
        {"wrapped-app1-over-tables.pic", VESKA32_CHECK_BAD_LENGTH, 0xE1},
        {"shifted-cut-tables.vok", VESKA32_CHECK_CUT_IN_METADATA, 0xDB},
        {"wrapped-cut-tables.pic", VESKA32_CHECK_CUT_IN_METADATA, 0xC0},
        {"shifted-cut-thumbnail.vok", VESKA32_CHECK_CUT_IN_METADATA, 0xE1},
        {"wrapped-cut-thumbnail.pic", VESKA32_CHECK_CUT_IN_METADATA, 0xE1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes input = ReadFile(Fixture(c.file));
        const VESKA_JPEG_FACTS f = Facts(input, 0);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.whereCode, c.whereCode);
        EXPECT_EQ(f.outputSize, 0);
        ASSERT_GE(f.where, f.streamStart);
        ASSERT_LT(f.where + 1, static_cast<int>(input.size()));
        EXPECT_EQ(input[f.where], 0xFF);
        // The file's own byte after the 0xFF: shifted in a marker-shifted file.
        std::uint8_t code = input[f.where + 1];
        if (input[0] == 'V') code = code >= 0xA0 && code <= 0xAF ? code + 0x20 : code >= 0xC0 && code <= 0xDF ? code + 0x10 : code;
        EXPECT_EQ(code, c.whereCode);
        const char *names[] = {"APP1", "DQT", "SOF0"};
        const char *name = c.whereCode == 0xE1 ? names[0] : c.whereCode == 0xDB ? names[1] : names[2];
        EXPECT_EQ(std::string(f.text),
                  std::string(GetStatusText(c.status)) + ": the " + name + " segment at byte " + std::to_string(f.where));
    }
    // No stream, no variant: nothing to point at.
    const VESKA_JPEG_FACTS none = Facts(Bytes(64, 0), 0);
    EXPECT_EQ(none.where, -1);
    EXPECT_EQ(none.whereCode, 0);
    EXPECT_EQ(none.streamStart, -1);
    EXPECT_EQ(none.streamEnd, -1);
    EXPECT_EQ(none.pictures, 0);
    EXPECT_STREQ(none.text, GetStatusText(VESKA32_CHECK_NOT_VARIANT));
}

}  // namespace
