// Presenter descriptions inside: the model and the text form directly, and
// every failure path of the exports through the fault switch. Each fault test
// checks that blocks and heap allocations come back to where they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "faults/faults.h"
#include "memory/blocks.h"
#include "presenter/model.h"
#include "presenter/text.h"
#include "support/taggedsegment_support.h"
#include "support/test_support.h"

namespace {

namespace platform = veska::platform;
namespace faults = veska::platform::faults;
namespace presenter = veska::presenter;
using faults::Fault;
using presenter::KeyEntry;
using presenter::PresenterRecord;

const std::string kPresenterBlock = "PRESENTER\r\n{\r\n}\r\n\r\n";

// ---- The model and the text form -------------------------------------------

class Record : public ::testing::Test {
protected:
    void TearDown() override {
        presenter::ReleaseRecord(record);
        EXPECT_EQ(record.media, nullptr);
        EXPECT_EQ(record.tail, nullptr);
        EXPECT_EQ(record.keys, nullptr);
    }
    // The text, after checking the kept lengths against the form itself.
    std::string Text() {
        EXPECT_EQ(presenter::MeasureText(record), presenter::CountText(record));
        std::vector<std::uint8_t> out(presenter::MeasureText(record));
        EXPECT_EQ(presenter::WriteText(record, out), static_cast<std::int64_t>(out.size()));
        return std::string(out.begin(), out.end());
    }
    PresenterRecord record{};
};

TEST_F(Record, MediaAppendAtTheTailAndPairsGoInFront) {
    MediaEntry *a = presenter::AppendMedia(record, "a");
    EXPECT_EQ(record.media, a);
    EXPECT_EQ(record.tail, a);
    MediaEntry *b = presenter::AppendMedia(record, "b");
    MediaEntry *c = presenter::AppendMedia(record, nullptr);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(record.media, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(record.tail, c);
    EXPECT_EQ(c->fileName, nullptr);

    ASSERT_TRUE(presenter::AddMediaPair(*b, "k1", "v1"));
    ASSERT_TRUE(presenter::AddMediaPair(*b, "k2", nullptr));
    ASSERT_TRUE(presenter::PushPair(record.keys, "p", "q"));
    EXPECT_STREQ(b->keys->key, "k2");
    EXPECT_EQ(b->keys->value, nullptr);
    EXPECT_STREQ(b->keys->next->key, "k1");
    EXPECT_EQ(b->keys->next->next, nullptr);
    EXPECT_EQ(a->keys, nullptr);
    EXPECT_EQ(c->keys, nullptr);

    EXPECT_EQ(Text(), kPresenterBlock + "MEDIA\r\n{\r\nFILE=a\r\n}\r\n" +
                          "MEDIA\r\n{\r\nFILE=b\r\nk2=\r\nk1=v1\r\n}\r\n" +
                          "MEDIA\r\n{\r\nFILE=\r\n}\r\n");
}

// WriteText never writes past the span it is given: one byte short of the
// text, it reports failure and the byte behind the span is untouched.
TEST_F(Record, WriteTextStaysInsideItsSpan) {
    presenter::AppendMedia(record, std::string(3000, 'x').c_str());
    presenter::AddMediaPair(*record.media, "k", "v");
    const std::uint64_t size = presenter::MeasureText(record);
    EXPECT_EQ(size, 19u + 20u + 3000u + 5u);
    for (std::uint64_t room : {std::uint64_t{0}, std::uint64_t{18}, std::uint64_t{19}, size - 1}) {
        std::vector<std::uint8_t> out(room + 1, 0xEE);
        EXPECT_EQ(presenter::WriteText(record, std::span(out.data(), room)), -1) << room;
        EXPECT_EQ(out[room], 0xEE) << room;
    }
    std::vector<std::uint8_t> out(size + 1, 0xEE);
    EXPECT_EQ(presenter::WriteText(record, out), static_cast<std::int64_t>(size));
    EXPECT_EQ(out[size], 0xEE);
}

TEST(TextAppender, AppendsWholePiecesOfAnyLength) {
    std::vector<std::uint8_t> out(5000);
    presenter::TextAppender a(out);
    const std::string big(4000, 'z');
    a.Append(big);
    a.Append(presenter::Piece(nullptr, 7));  // a null string is empty
    a.Append(std::string_view("=\r\n"));
    EXPECT_EQ(a.size(), 4003u);
    EXPECT_FALSE(a.overflowed());
    a.Append(big);  // does not fit: not written at all
    EXPECT_TRUE(a.overflowed());
    EXPECT_EQ(a.size(), 4003u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4003), big + "=\r\n");
}

// ---- Failure paths through the fault switch -----------------------------------

class PresenterFaults : public ::testing::Test {
protected:
    void SetUp() override {
        blocks_ = faults::LiveBlocks();
        heap_ = faults::LiveHeap();
    }
    void TearDown() override {
        faults::Reset();
        if (handle != nullptr) {
            EXPECT_EQ(ClosePresenterFile(handle), 1);
        }
        EXPECT_EQ(faults::LiveBlocks(), blocks_) << "movable blocks leaked";
        EXPECT_EQ(faults::LiveHeap(), heap_) << "heap allocations leaked";
    }

    // A description with two media entries, pairs on both, and a
    // presenter-level pair.
    void Build() {
        handle = CreatePresenterFile();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(AddKeyToPresenterFile(handle, "title", "t"), 1);
        first = AddMediaToPresenterFile(handle, "one.jpg");
        MediaEntry *second = AddMediaToPresenterFile(handle, "two.jpg");
        ASSERT_TRUE(first && second);
        ASSERT_EQ(AddKeyToMedia(handle, first, "a", "1"), 1);
        ASSERT_EQ(AddKeyToMedia(handle, second, "b", "2"), 1);
    }
    static std::string Built() {
        return kPresenterBlock + "MEDIA\r\n{\r\nFILE=one.jpg\r\na=1\r\n}\r\n" +
               "MEDIA\r\n{\r\nFILE=two.jpg\r\nb=2\r\n}\r\n";
    }

    // The text, through GetPresenterFileAsHGlobal; the block is freed.
    std::string Text() const { return Text(handle); }
    static std::string Text(VESKA_HGLOBAL h) {
        VESKA_HGLOBAL block = nullptr;
        const int size = GetPresenterFileAsHGlobal(h, &block);
        if (size < 0 || block == nullptr) return "<failed>";
        std::string text;
        {
            platform::BlockLock lock(block);
            if (lock) text.assign(reinterpret_cast<const char *>(lock.bytes()), size);
        }
        platform::FreeBlock(block);
        return text;
    }

    PresenterRecord &RecordOf(platform::BlockLock &lock) const {
        return *reinterpret_cast<PresenterRecord *>(lock.bytes());
    }

    VESKA_HGLOBAL handle = nullptr;
    MediaEntry *first = nullptr;

private:
    long blocks_ = 0;
    long heap_ = 0;
};

TEST_F(PresenterFaults, CreateFailsCleanlyWhenItsBlockCannotBeHadOrLocked) {
    faults::Arm(Fault::Alloc);
    EXPECT_EQ(CreatePresenterFile(), nullptr);
    faults::Arm(Fault::Lock);
    EXPECT_EQ(CreatePresenterFile(), nullptr);  // the block it got is freed
}

// Every export that locks the description, with that lock failing: its
// failure value, the caller's outputs untouched, the description unchanged
// and still usable.
TEST_F(PresenterFaults, HandleThatCannotBeLocked) {
    Build();
    veska::test::TempDir dir;
    const std::string path = veska::test::PathArg(dir / "p.txt");
    struct Call {
        const char *what;
        std::function<void()> run;
    };
    const std::vector<Call> calls = {
        {"AddKeyToPresenterFile", [&] { EXPECT_EQ(AddKeyToPresenterFile(handle, "k", "v"), 0); }},
        {"AddMediaToPresenterFile",
         [&] { EXPECT_EQ(AddMediaToPresenterFile(handle, "x.jpg"), nullptr); }},
        {"ClosePresenterFile", [&] { EXPECT_EQ(ClosePresenterFile(handle), 0); }},
        {"GetPresenterFileAsHGlobal",
         [&] {
             VESKA_HGLOBAL out = reinterpret_cast<VESKA_HGLOBAL>(std::uintptr_t{0x5A5A0});
             EXPECT_EQ(GetPresenterFileAsHGlobal(handle, &out), -1);
             EXPECT_EQ(out, reinterpret_cast<VESKA_HGLOBAL>(std::uintptr_t{0x5A5A0}));
         }},
        {"GetPresenterFileAsBuffer",
         [&] {
             char buffer[256];
             std::memset(buffer, 0x33, sizeof buffer);
             int size = 77;
             EXPECT_EQ(GetPresenterFileAsBuffer(handle, buffer, &size), 0);
             EXPECT_EQ(size, 77);
             for (char c : buffer) ASSERT_EQ(c, 0x33);
         }},
        {"GetPresenterFileSize", [&] { EXPECT_EQ(GetPresenterFileSize(handle), -1); }},
        {"WritePresenterFile",
         [&] {
             EXPECT_EQ(WritePresenterFile(handle, path.c_str()), 0);
             EXPECT_FALSE(std::filesystem::exists(dir / "p.txt"));
         }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.what);
        const long heap = faults::LiveHeap(), blocks = faults::LiveBlocks();
        faults::Arm(Fault::Lock);
        c.run();
        faults::Reset();
        EXPECT_EQ(faults::LiveHeap(), heap);
        EXPECT_EQ(faults::LiveBlocks(), blocks);
        EXPECT_EQ(Text(), Built());
    }
    // AddKeyToMedia locks nothing, so a lock fault does not reach it.
    faults::Arm(Fault::Lock);
    EXPECT_EQ(AddKeyToMedia(handle, first, "c", "3"), 1);
}

// The entry itself cannot be allocated: the add fails and the description is
// as it was. A string copy cannot be allocated: the add succeeds with that
// field null, written as an empty string.
TEST_F(PresenterFaults, HeapExhaustedWhileAdding) {
    Build();
    const long heap = faults::LiveHeap();

    faults::Arm(Fault::Heap, 0);
    EXPECT_EQ(AddKeyToPresenterFile(handle, "k", "v"), 0);
    faults::Arm(Fault::Heap, 0);
    EXPECT_EQ(AddMediaToPresenterFile(handle, "x.jpg"), nullptr);
    faults::Arm(Fault::Heap, 0);
    EXPECT_EQ(AddKeyToMedia(handle, first, "k", "v"), 0);
    EXPECT_EQ(faults::LiveHeap(), heap);
    EXPECT_EQ(Text(), Built());

    faults::Arm(Fault::Heap, 1);  // the key copy
    EXPECT_EQ(AddKeyToMedia(handle, first, "lost", "kept"), 1);
    faults::Arm(Fault::Heap, 2);  // the value copy
    EXPECT_EQ(AddKeyToMedia(handle, first, "kept", "lost"), 1);
    faults::Arm(Fault::Heap, 1);  // the file name copy
    MediaEntry *third = AddMediaToPresenterFile(handle, "lost.jpg");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->fileName, nullptr);
    faults::Arm(Fault::Heap, 1);
    EXPECT_EQ(AddKeyToPresenterFile(handle, "lost", "kept"), 1);
    faults::Arm(Fault::Heap, 2);
    EXPECT_EQ(AddKeyToPresenterFile(handle, "kept", "lost"), 1);
    {
        platform::BlockLock lock(handle);
        ASSERT_TRUE(lock);
        const KeyEntry *p = RecordOf(lock).keys;
        EXPECT_STREQ(p->key, "kept");
        EXPECT_EQ(p->value, nullptr);
        EXPECT_EQ(p->next->key, nullptr);
        EXPECT_STREQ(p->next->value, "kept");
    }
    EXPECT_EQ(Text(), kPresenterBlock +
                          "MEDIA\r\n{\r\nFILE=one.jpg\r\nkept=\r\n=kept\r\na=1\r\n}\r\n" +
                          "MEDIA\r\n{\r\nFILE=two.jpg\r\nb=2\r\n}\r\n" + "MEDIA\r\n{\r\nFILE=\r\n}\r\n");
}

// The same build with the heap failing at each of its allocations in turn:
// whatever fails, closing releases everything that was allocated.
TEST_F(PresenterFaults, HeapFailingAtEveryStepLeaksNothing) {
    const auto script = [](VESKA_HGLOBAL h) {
        AddKeyToPresenterFile(h, "title", "t");
        MediaEntry *a = AddMediaToPresenterFile(h, "one.jpg");
        MediaEntry *b = AddMediaToPresenterFile(h, "two.jpg");
        AddKeyToMedia(h, a, "a", "1");
        AddKeyToMedia(h, b, "b", "2");
        AddKeyToMedia(h, a, "c", "3");
        AddKeyToPresenterFile(h, "loop", "1");
    };
    const long before = faults::LiveHeap();
    VESKA_HGLOBAL h = CreatePresenterFile();
    ASSERT_NE(h, nullptr);
    script(h);
    const long allocations = faults::LiveHeap() - before;
    EXPECT_EQ(allocations, 5 * 3 + 2 * 2);  // five pairs with two copies, two media with one
    ASSERT_EQ(ClosePresenterFile(h), 1);
    EXPECT_EQ(faults::LiveHeap(), before);

    for (int step = 0; step < allocations; ++step) {
        SCOPED_TRACE(step);
        h = CreatePresenterFile();
        ASSERT_NE(h, nullptr);
        faults::Arm(Fault::Heap, step);
        script(h);
        EXPECT_LT(faults::LiveHeap() - before, allocations);
        EXPECT_EQ(GetPresenterFileSize(h), static_cast<int>(Text(h).size()));
        ASSERT_EQ(ClosePresenterFile(h), 1);
        EXPECT_EQ(faults::LiveHeap(), before);
    }
}

TEST_F(PresenterFaults, CloseThatCannotLockReleasesNothingAndMayBeRepeated) {
    Build();
    const long heap = faults::LiveHeap();
    faults::Arm(Fault::Lock);
    EXPECT_EQ(ClosePresenterFile(handle), 0);
    EXPECT_EQ(faults::LiveHeap(), heap);
    EXPECT_EQ(Text(), Built());
    // TearDown closes it for real and checks that everything went.
}

TEST_F(PresenterFaults, TextBlockThatCannotBeHadOrLocked) {
    Build();
    VESKA_HGLOBAL out = reinterpret_cast<VESKA_HGLOBAL>(std::uintptr_t{0x5A5A0});
    faults::Arm(Fault::Alloc);
    EXPECT_EQ(GetPresenterFileAsHGlobal(handle, &out), -1);
    EXPECT_EQ(out, nullptr);

    out = reinterpret_cast<VESKA_HGLOBAL>(std::uintptr_t{0x5A5A0});
    faults::Arm(Fault::Lock, 1);  // the description locks, the new block does not
    EXPECT_EQ(GetPresenterFileAsHGlobal(handle, &out), -1);
    EXPECT_EQ(out, nullptr);  // and the block is freed (TearDown counts)

    // Size and buffer need no block of their own, so only the lock can fail them.
    faults::Arm(Fault::Alloc);
    EXPECT_EQ(GetPresenterFileSize(handle), static_cast<int>(Built().size()));
    std::vector<char> buffer(Built().size());
    int size = 0;
    EXPECT_EQ(GetPresenterFileAsBuffer(handle, buffer.data(), &size), 1);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), Built());
}

// WritePresenterFile: whatever fails, at whatever step, the call gives 0 and
// an old file keeps its bytes, with no other file left beside it.
TEST_F(PresenterFaults, WriteFailures) {
    Build();
    veska::test::TempDir dir;
    const auto file = dir / "p.txt";
    const std::string path = veska::test::PathArg(file);
    const veska::test::Bytes old = {'O', 'L', 'D'};
    struct Case {
        const char *what;
        Fault fault;
        int skip;
    };
    for (const Case &c : std::vector<Case>{
             {"description cannot be locked", Fault::Lock, 0},
             {"text block cannot be allocated", Fault::Alloc, 0},
             {"text block cannot be locked to write the text", Fault::Lock, 1},
             {"text block cannot be locked to write the file", Fault::Lock, 2},
             {"old file cannot be opened for writing", Fault::Open, 0},
             {"old file's change lock cannot be taken", Fault::FileLock, 0},
             {"new file cannot be created", Fault::Create, 0},
             {"short write", Fault::ShortWrite, 0},
             {"old file's attributes cannot be carried over", Fault::Attributes, 0},
             {"flush reports failure", Fault::Flush, 0},
             {"close of the new file reports failure", Fault::Close, 0},
             {"replacement fails", Fault::Replace, 0},
         }) {
        SCOPED_TRACE(c.what);
        veska::test::WriteFile(file, old);
        faults::Arm(c.fault, c.skip);
        EXPECT_EQ(WritePresenterFile(handle, path.c_str()), 0);
        faults::Reset();
        EXPECT_EQ(veska::test::ReadFile(file), old);
        EXPECT_EQ(veska::test::FileNames(dir.path()), std::vector<std::string>{"p.txt"});
    }
    // A folder that cannot be flushed after the rename: 0, though the new
    // file has the name (it is not known to be on the device).
    faults::Arm(Fault::FlushFolder);
    EXPECT_EQ(WritePresenterFile(handle, path.c_str()), 0);
    faults::Reset();
    veska::test::Bytes now = veska::test::ReadFile(file);
    EXPECT_EQ(std::string(now.begin(), now.end()), Built());
    veska::test::WriteFile(file, old);
    EXPECT_EQ(WritePresenterFile(handle, path.c_str()), 1);
    now = veska::test::ReadFile(file);
    EXPECT_EQ(std::string(now.begin(), now.end()), Built());
    EXPECT_EQ(veska::test::FileNames(dir.path()), std::vector<std::string>{"p.txt"});
}

}  // namespace
