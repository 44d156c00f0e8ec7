// Presenter descriptions as a host builds and reads them: the text form to
// the byte, the four ways it is delivered agreeing with each other, and the
// results a host gets for what it must not do.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "veska32.h"
#include "support/test_support.h"

namespace {

using veska::test::BlockGuard;
using veska::test::Bytes;
using veska::test::PathArg;
using veska::test::ReadFile;
using veska::test::TempDir;

const std::string kPresenterBlock = "PRESENTER\r\n{\r\n}\r\n\r\n";

struct Pair {
    const char *key;
    const char *value;
};

struct Media {
    const char *fileName;
    std::vector<Pair> pairs;  // in the order they are added
};

// What a host adds: presenter-level pairs, then every media entry, then the
// pairs of each entry in turn (so pairs reach earlier entries after later
// entries exist).
struct Script {
    std::vector<Pair> presenterPairs;
    std::vector<Media> media;
};

// Owns a description for the length of a test.
class Description {
public:
    Description() : handle_(CreatePresenterFile()) {}
    explicit Description(const Script &script) : Description() { Add(script); }
    ~Description() {
        if (handle_ != nullptr) {
            EXPECT_EQ(ClosePresenterFile(handle_), 1);
        }
    }
    Description(const Description &) = delete;
    Description &operator=(const Description &) = delete;

    VESKA_HGLOBAL get() const { return handle_; }

    void Add(const Script &script) {
        ASSERT_NE(handle_, nullptr);
        for (const Pair &p : script.presenterPairs)
            ASSERT_EQ(AddKeyToPresenterFile(handle_, p.key, p.value), 1);
        std::vector<MediaEntry *> entries;
        for (const Media &m : script.media) {
            entries.push_back(AddMediaToPresenterFile(handle_, m.fileName));
            ASSERT_NE(entries.back(), nullptr);
        }
        for (std::size_t i = 0; i < script.media.size(); ++i)
            for (const Pair &p : script.media[i].pairs)
                ASSERT_EQ(AddKeyToMedia(handle_, entries[i], p.key, p.value), 1);
    }

private:
    VESKA_HGLOBAL handle_;
};

std::string AsString(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The text from GetPresenterFileAsHGlobal, after checking that the other
// three outputs carry exactly the same bytes and that the block has the
// promised size and terminating zero.
std::string TextOf(VESKA_HGLOBAL presenter) {
    VESKA_HGLOBAL block = nullptr;
    const int size = GetPresenterFileAsHGlobal(presenter, &block);
    BlockGuard guard(block);
    EXPECT_GE(size, 19);
    EXPECT_NE(block, nullptr);
    if (size < 0 || block == nullptr) return {};
    const Bytes bytes = veska::test::BlockBytes(block);
    const std::size_t expectedBlock = static_cast<std::size_t>(size) + 1 > 8000 ? size + 1 : 8000;
    EXPECT_EQ(bytes.size(), expectedBlock);
    if (bytes.size() <= static_cast<std::size_t>(size)) return {};
    // The terminating zero, and zeros to the end of the block: a saved block
    // carries nothing the process held before.
    for (std::size_t i = size; i < bytes.size(); ++i) {
        EXPECT_EQ(bytes[i], 0) << "byte " << i << " of " << bytes.size() << " after the text";
        if (bytes[i] != 0) break;
    }
    const std::string text(bytes.begin(), bytes.begin() + size);

    EXPECT_EQ(GetPresenterFileSize(presenter), size);

    // The buffer gets the text and nothing more: no terminating zero.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size) + 16, 0xA5);
    int bufferSize = -7;
    EXPECT_EQ(GetPresenterFileAsBuffer(presenter, buffer.data(), &bufferSize), 1);
    EXPECT_EQ(bufferSize, size);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + size), text);
    for (std::size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xA5) << "byte " << i;

    TempDir dir;
    EXPECT_EQ(WritePresenterFile(presenter, PathArg(dir / "p.txt").c_str()), 1);
    EXPECT_EQ(AsString(ReadFile(dir / "p.txt")), text);
    return text;
}

// ---- The text form, case by case ------------------------------------------

struct TextCase {
    const char *what;
    Script script;
    std::string expected;
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.what; }

class TextForm : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextForm, IsExactAndTheSameInAllFourOutputs) {
    const TextCase &c = GetParam();
    Description d(c.script);
    EXPECT_EQ(TextOf(d.get()), c.expected);
}

const std::string kNonAscii = "\xC3\xA9t\xE9\xFF\x80.jpg";

INSTANTIATE_TEST_SUITE_P(
    Cases, TextForm,
    ::testing::Values(
        TextCase{"empty description: the 19 bytes of the presenter block", {}, kPresenterBlock},
        TextCase{"one media entry without pairs: 19 + 10 + (7 + 5) + 3 bytes",
                 {{}, {{"a.jpg", {}}}},
                 kPresenterBlock + "MEDIA\r\n{\r\nFILE=a.jpg\r\n}\r\n"},
        TextCase{"pairs newest first",
                 {{}, {{"x.png", {{"first", "1"}, {"second", "2"}, {"third", "3"}}}}},
                 kPresenterBlock +
                     "MEDIA\r\n{\r\nFILE=x.png\r\nthird=3\r\nsecond=2\r\nfirst=1\r\n}\r\n"},
        TextCase{"several media in the order added, each with only its own pairs",
                 {{},
                  {{"one.jpg", {{"k", "a"}, {"k", "b"}}},
                   {"two.jpg", {}},
                   {"three.jpg", {{"z", "9"}}}}},
                 kPresenterBlock + "MEDIA\r\n{\r\nFILE=one.jpg\r\nk=b\r\nk=a\r\n}\r\n" +
                     "MEDIA\r\n{\r\nFILE=two.jpg\r\n}\r\n" +
                     "MEDIA\r\n{\r\nFILE=three.jpg\r\nz=9\r\n}\r\n"},
        TextCase{"presenter-level pairs are kept but never written",
                 {{{"title", "Show"}, {"loop", "1"}}, {{"a.jpg", {{"t", "5"}}}}},
                 kPresenterBlock + "MEDIA\r\n{\r\nFILE=a.jpg\r\nt=5\r\n}\r\n"},
        TextCase{"line ends, braces and equals signs written unchanged",
                 {{}, {{"a\r\nb.jpg", {{"k=ey", "v=\r\n}\r\nMEDIA"}}}}},
                 kPresenterBlock + "MEDIA\r\n{\r\nFILE=a\r\nb.jpg\r\nk=ey=v=\r\n}\r\nMEDIA\r\n}\r\n"},
        TextCase{"null strings written as empty ones",
                 {{{nullptr, nullptr}}, {{nullptr, {{nullptr, "v"}, {"k", nullptr}, {nullptr, nullptr}}}}},
                 kPresenterBlock + "MEDIA\r\n{\r\nFILE=\r\n=\r\nk=\r\n=v\r\n}\r\n"},
        TextCase{"empty strings",
                 {{}, {{"", {{"", ""}}}}},
                 kPresenterBlock + "MEDIA\r\n{\r\nFILE=\r\n=\r\n}\r\n"},
        TextCase{"bytes above 0x7F copied as they are",
                 {{}, {{kNonAscii.c_str(), {{"\xFE", "\x01\x7F"}}}}},
                 kPresenterBlock + "MEDIA\r\n{\r\nFILE=" + kNonAscii + "\r\n\xFE=\x01\x7F\r\n}\r\n"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The text a script must give, built the plain way: for the cases too large
// to write out by hand.
std::string Expected(const Script &s) {
    std::string out = kPresenterBlock;
    for (const Media &m : s.media) {
        out += "MEDIA\r\n{\r\nFILE=";
        out += m.fileName;
        out += "\r\n";
        for (auto p = m.pairs.rbegin(); p != m.pairs.rend(); ++p)
            out += std::string(p->key) + "=" + p->value + "\r\n";
        out += "}\r\n";
    }
    return out;
}

// One media entry whose file name makes the text exactly `size` bytes long.
TEST(TextForm, WorkingBlockIs8000BytesUntilTheTextAndItsZeroNoLongerFit) {
    for (int size : {7998, 7999, 8000, 8001}) {
        const std::string name(static_cast<std::size_t>(size) - 39, 'n');
        Description d({{}, {{name.c_str(), {}}}});
        const std::string text = TextOf(d.get());  // checks 8000 or size + 1
        EXPECT_EQ(text.size(), static_cast<std::size_t>(size));
        EXPECT_EQ(text, Expected({{}, {{name.c_str(), {}}}}));
    }
}

TEST(TextForm, DescriptionFarPast8000BytesIsDeliveredWhole) {
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) names.push_back("picture-" + std::to_string(i) + ".jpg");
    Script s;
    for (const std::string &n : names)
        s.media.push_back({n.c_str(), {{"duration", "5"}, {"effect", "fade"}, {"caption", n.c_str()}}});
    Description d(s);
    const std::string text = TextOf(d.get());
    EXPECT_GT(text.size(), 100000u);
    EXPECT_EQ(text, Expected(s));
}

// Lines far longer than 1023 bytes (the FILE line, a pair line, and lines just
// either side of that length) are written whole.
TEST(TextForm, LongLinesAreNeverCut) {
    const std::string longName(5000, 'f'), longKey(1500, 'k'), longValue(3000, 'v');
    const std::string at1022(1022 - 7, 'a'), at1023(1023 - 7, 'b'), at1024(1024 - 7, 'c');
    const std::string key1023(1023 - 3, 'd');
    Script s{{},
             {{longName.c_str(), {{longKey.c_str(), longValue.c_str()}, {key1023.c_str(), ""}}},
              {at1022.c_str(), {}},
              {at1023.c_str(), {}},
              {at1024.c_str(), {{"", longValue.c_str()}}}}};
    Description d(s);
    EXPECT_EQ(TextOf(d.get()), Expected(s));
}

TEST(TextForm, TenThousandMediaStayInOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i) names.push_back(std::to_string(i));
    Script s;
    for (const std::string &n : names) s.media.push_back({n.c_str(), {{"i", n.c_str()}}});
    Description d(s);
    EXPECT_EQ(TextOf(d.get()), Expected(s));
}

TEST(TextForm, ProducingTheTextChangesNothingAndAddsMayFollow) {
    Script first{{}, {{"a.jpg", {{"k", "1"}}}}};
    Description d(first);
    const std::string once = TextOf(d.get());
    EXPECT_EQ(TextOf(d.get()), once);
    d.Add({{{"p", "q"}}, {{"b.jpg", {{"k", "2"}}}}});
    EXPECT_EQ(TextOf(d.get()), Expected({{}, {{"a.jpg", {{"k", "1"}}}, {"b.jpg", {{"k", "2"}}}}}));
}

// Strings are copied when added: the host may reuse its buffers at once.
TEST(Model, StringsAreCopiedWhenAdded) {
    Description d;
    char name[] = "first.jpg", key[] = "key", value[] = "value";
    MediaEntry *m = AddMediaToPresenterFile(d.get(), name);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(AddKeyToMedia(d.get(), m, key, value), 1);
    std::memset(name, 'x', sizeof name - 1);
    std::memset(key, 'y', sizeof key - 1);
    std::memset(value, 'z', sizeof value - 1);
    EXPECT_EQ(TextOf(d.get()), kPresenterBlock + "MEDIA\r\n{\r\nFILE=first.jpg\r\nkey=value\r\n}\r\n");
}

TEST(Model, AddKeyToMediaDoesNotUseTheHandle) {
    Description d;
    MediaEntry *m = AddMediaToPresenterFile(d.get(), "a.jpg");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(AddKeyToMedia(nullptr, m, "k", "v"), 1);
    EXPECT_EQ(TextOf(d.get()), kPresenterBlock + "MEDIA\r\n{\r\nFILE=a.jpg\r\nk=v\r\n}\r\n");
}

TEST(Model, NewDescriptionClosesAtOnce) {
    VESKA_HGLOBAL h = CreatePresenterFile();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ClosePresenterFile(h), 1);
}

// ---- WritePresenterFile ----------------------------------------------------

TEST(WritePresenterFile, ReplacesALongerOldFileCompletely) {
    TempDir dir;
    veska::test::WriteFile(dir / "p.txt", Bytes(100000, 'X'));
    Script s{{}, {{"a.jpg", {{"k", "v"}}}}};
    Description d(s);
    ASSERT_EQ(WritePresenterFile(d.get(), PathArg(dir / "p.txt").c_str()), 1);
    EXPECT_EQ(AsString(ReadFile(dir / "p.txt")), Expected(s));
}

TEST(WritePresenterFile, UnwritablePathsGiveZero) {
    TempDir dir;
    Description d({{}, {{"a.jpg", {}}}});
    EXPECT_EQ(WritePresenterFile(d.get(), PathArg(dir / "missing" / "p.txt").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(WritePresenterFile(d.get(), PathArg(dir / "folder").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
    EXPECT_EQ(WritePresenterFile(d.get(), nullptr), 0);
}

// ---- What a host must not do --------------------------------------------------

// A null handle cannot be locked: every export that locks gives its failure
// value and leaves the caller's outputs as they were.
TEST(Failures, HandleThatCannotBeLocked) {
    EXPECT_EQ(AddKeyToPresenterFile(nullptr, "k", "v"), 0);
    EXPECT_EQ(AddMediaToPresenterFile(nullptr, "a.jpg"), nullptr);
    EXPECT_EQ(ClosePresenterFile(nullptr), 0);
    VESKA_HGLOBAL sentinel = reinterpret_cast<VESKA_HGLOBAL>(static_cast<std::uintptr_t>(0x5A5A0));
    VESKA_HGLOBAL block = sentinel;
    EXPECT_EQ(GetPresenterFileAsHGlobal(nullptr, &block), -1);
    EXPECT_EQ(block, sentinel);
    EXPECT_EQ(GetPresenterFileSize(nullptr), -1);
    char buffer[32];
    std::memset(buffer, 0x33, sizeof buffer);
    int size = 1234;
    EXPECT_EQ(GetPresenterFileAsBuffer(nullptr, buffer, &size), 0);
    EXPECT_EQ(size, 1234);
    for (char c : buffer) ASSERT_EQ(c, 0x33);
    TempDir dir;
    EXPECT_EQ(WritePresenterFile(nullptr, PathArg(dir / "p.txt").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "p.txt"));
}

// A block that is not a live description (another block of the host's, of
// the size of one or not, or a description already closed) is refused by
// every export that takes a description, with its failure value and the
// outputs untouched, and never followed.
TEST(Failures, BlocksThatAreNoLiveDescriptionAreRefused) {
    VESKA_HGLOBAL closed = CreatePresenterFile();
    ASSERT_NE(closed, nullptr);
    ASSERT_NE(AddMediaToPresenterFile(closed, "a.jpg"), nullptr);
    const std::size_t recordSize = GlobalSize(closed);
    Bytes live = veska::test::BlockBytes(closed);
    ASSERT_EQ(ClosePresenterFile(closed), 1);
    live.resize(live.size() + 8, 0);
    struct Foreign {
        const char *what;
        VESKA_HGLOBAL block;
        bool hostsOwn;  // a block of the host's, to be freed by it
    };
    const Foreign foreign[] = {
        {"'A' bytes of a description's size", veska::test::MakeBlock(Bytes(recordSize, 'A')), true},
        {"'A' bytes of another size", veska::test::MakeBlock(Bytes(64, 'A')), true},
        {"zeros of a description's size", veska::test::MakeBlock(Bytes(recordSize, 0)), true},
        {"one byte", veska::test::MakeBlock(Bytes(1, 'A')), true},
        {"a description's bytes in a larger block", veska::test::MakeBlock(live), true},
        {"a closed description", closed, false},
    };
    TempDir dir;
    for (const Foreign &f : foreign) {
        SCOPED_TRACE(f.what);
        ASSERT_NE(f.block, nullptr);
        const Bytes before = veska::test::BlockBytes(f.block);
        EXPECT_EQ(AddKeyToPresenterFile(f.block, "k", "v"), 0);
        EXPECT_EQ(AddMediaToPresenterFile(f.block, "a.jpg"), nullptr);
        EXPECT_EQ(GetPresenterFileSize(f.block), -1);
        VESKA_HGLOBAL sentinel = reinterpret_cast<VESKA_HGLOBAL>(static_cast<std::uintptr_t>(0x5A5A0));
        VESKA_HGLOBAL out = sentinel;
        EXPECT_EQ(GetPresenterFileAsHGlobal(f.block, &out), -1);
        EXPECT_EQ(out, sentinel);
        char buffer[16];
        int size = 1234;
        EXPECT_EQ(GetPresenterFileAsBuffer(f.block, buffer, &size), 0);
        EXPECT_EQ(size, 1234);
        EXPECT_EQ(WritePresenterFile(f.block, PathArg(dir / "p.txt").c_str()), 0);
        EXPECT_FALSE(std::filesystem::exists(dir / "p.txt"));
        EXPECT_EQ(ClosePresenterFile(f.block), 0);
        if (f.hostsOwn) {
            // Still the host's block, as it was.
            EXPECT_EQ(veska::test::BlockBytes(f.block), before);
            GlobalFree(f.block);
        }
    }
}

TEST(Failures, NullPointersGiveTheFailureValue) {
    Description d({{}, {{"a.jpg", {}}}});
    EXPECT_EQ(AddKeyToMedia(d.get(), nullptr, "k", "v"), 0);
    EXPECT_EQ(GetPresenterFileAsHGlobal(d.get(), nullptr), -1);
    int size = 99;
    EXPECT_EQ(GetPresenterFileAsBuffer(d.get(), nullptr, &size), 0);
    EXPECT_EQ(size, 99);
    char buffer[64];
    EXPECT_EQ(GetPresenterFileAsBuffer(d.get(), buffer, nullptr), 0);
    // None of that changed the description.
    EXPECT_EQ(TextOf(d.get()), kPresenterBlock + "MEDIA\r\n{\r\nFILE=a.jpg\r\n}\r\n");
}

}  // namespace
