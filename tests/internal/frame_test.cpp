// Marker scanning and the platform layer, through the static test build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

#include "markers/scan.h"
#include "faults/faults.h"
#include "memory/blocks.h"
#include "durability/replace.h"
#include "internal/simd_levels.h"
#include "support/page_edge.h"
#include "support/taggedsegment_support.h"
#include "support/test_support.h"

namespace {

using veska::markers::FindMarkerCode;
using veska::markers::FindMarkerCodeFrom;
using veska::markers::FindTaggedSegment;
using Bytes = std::vector<std::uint8_t>;

// Every offset, in order, the plain way: the reference the scans must match.
std::int32_t ReferenceFind(const Bytes &b, std::uint32_t code, bool tagged) {
    // The code is matched low byte first, so 0xD8FF looks for FF D8 in memory. Bits above the low
    // 16 are dropped here: 0x1234D9FF searches for FF D9.
    const std::uint8_t lo = code & 0xFF, hi = (code >> 8) & 0xFF;
    // Written as i + 1 < size because size - 1 would wrap to a huge unsigned value for an empty
    // image.
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
        if (b[i] != lo || b[i + 1] != hi) continue;
        if (!tagged) return static_cast<std::int32_t>(i);
        // A tagged hit needs eight bytes from i: the pair, two bytes that are not looked at, and
        // the four tag bytes. An untagged pair does not end the walk, so a later tagged one is
        // still found.
        if (i + 8 <= b.size() && b[i + 4] == 0xAB && b[i + 5] == 0x94 && b[i + 6] == 0x28 &&
            b[i + 7] == 0x47)
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

struct ScanCase {
    const char *what;
    Bytes image;
    std::uint32_t code;
    // Expected offset of the first pair from the start of the image, -1 if there is none.
    std::int32_t marker;  // FindMarkerCode
    // Expected offset of the first pair that has the tag four bytes behind it, -1 if there is
    // none. It points at the pair, not at the tag.
    std::int32_t tagged;  // FindTaggedSegment
};

// The same four bytes that ReferenceFind compares at offsets 4 to 7 behind a pair; the two must be
// changed together.
const Bytes kTag = {0xAB, 0x94, 0x28, 0x47};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScanCase. A failure then shows the row's description instead of its raw bytes.
void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.what; }

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

// Each row also checks ReferenceFind against the hand-written offsets. The random tests below
// trust that walk as their model, so this table is what ties it to known answers.
TEST_P(ScanTable, FindsTheFirstHit) {
    const ScanCase &c = GetParam();
    EXPECT_EQ(FindMarkerCode(c.image, c.code), c.marker) << c.what;
    EXPECT_EQ(FindTaggedSegment(c.image, c.code), c.tagged) << c.what;
    EXPECT_EQ(ReferenceFind(c.image, c.code, false), c.marker) << c.what;
    EXPECT_EQ(ReferenceFind(c.image, c.code, true), c.tagged) << c.what;
}

// Tests are named by row index, since the descriptions hold spaces and GoogleTest does not accept
// those in names. A row inserted in the middle renumbers the ones behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTable,
    ::testing::Values(
        ScanCase{"empty image", {}, 0xD8FF, -1, -1},
        ScanCase{"one byte", {0xFF}, 0xD8FF, -1, -1},
        ScanCase{"exactly FF D8", {0xFF, 0xD8}, 0xD8FF, 0, -1},
        ScanCase{"odd offset", {0x00, 0xFF, 0xD8}, 0xD8FF, 1, -1},
        ScanCase{"byte order matters", {0xD8, 0xFF}, 0xD8FF, -1, -1},
        ScanCase{"first of two", {0xFF, 0xD8, 0x00, 0xFF, 0xD8}, 0xD8FF, 0, -1},
        ScanCase{"FF FF D8 overlaps", {0xFF, 0xFF, 0xD8}, 0xD8FF, 1, -1},
        ScanCase{"only low 16 bits count", {0x01, 0xFF, 0xD9}, 0x1234D9FF, 1, -1},
        ScanCase{"code at the last offset", {0, 0, 0, 0, 0, 0xFF, 0xD9}, 0xD9FF, 5, -1},
        ScanCase{"seven bytes hold no tagged segment",
                 {0xFF, 0xE2, 6, 0, 0xAB, 0x94, 0x28}, 0xE2FF, 0, -1},
        ScanCase{"eight bytes hold one", Cat({{0xFF, 0xE2, 6, 0}, kTag}), 0xE2FF, 0, 0},
        ScanCase{"untagged hit skipped for a tagged one",
                 Cat({{0xFF, 0xE2, 0, 0, 1, 2, 3, 4}, {0xFF, 0xE2, 6, 0}, kTag}), 0xE2FF, 0, 8},
        ScanCase{"tag at odd offset", Cat({{7}, {0xFF, 0xE2, 6, 0}, kTag, {9}}), 0xE2FF, 1, 1},
        ScanCase{"length bytes are not examined",
                 Cat({{0xFF, 0xE2, 0xFF, 0xE2}, kTag}), 0xE2FF, 0, 0}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Scan, SearchesFromAnOffsetAndReportsFromTheStart) {
    const Bytes b = {0xFF, 0xD8, 0, 0, 0xFF, 0xD8, 0};
    EXPECT_EQ(FindMarkerCodeFrom(b, 0, 0xD8FF), 0);
    // Starting at 1 skips the pair at 0. The answer is 4, the offset in the whole image, not 3,
    // the distance from the start of the search.
    EXPECT_EQ(FindMarkerCodeFrom(b, 1, 0xD8FF), 4);
    // Offset 5 is the second byte of the last pair; a pair that begins before the start does not
    // count.
    EXPECT_EQ(FindMarkerCodeFrom(b, 5, 0xD8FF), -1);
    EXPECT_EQ(FindMarkerCodeFrom(b, 100, 0xD8FF), -1);
    // A negative start is treated as 0, while a start past the end finds nothing.
    EXPECT_EQ(FindMarkerCodeFrom(b, -3, 0xD8FF), 0);
}

// ---- The scans at every kernel level -------------------------------------

class ScanKernels : public veska::test::AtEachLevel {};
VESKA_AT_EACH_LEVEL(ScanKernels);

// The vector path and its tail must agree with the plain walk at every
// position and length, including hits that straddle a 16- or 32-byte step.
TEST_P(ScanKernels, AgreesWithThePlainWalkEverywhere) {
    // A fixed seed makes each run draw the same bytes, so the len and pos in a failure message are
    // enough to reproduce it.
    std::mt19937 rng(12345);
    for (std::size_t len = 0; len < 300; ++len) {
        // Lengths 0 and 1 have no room for a pair, so the second half of the condition lets them
        // through once with none planted. From length 2 on, pos runs from 0 to len - 2.
        for (std::size_t pos = 0; pos + 1 < len || (pos == 0 && len < 2); ++pos) {
            Bytes b(len, 0x00);
            for (auto &x : b) x = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
            // With D8 removed from the noise, the only D8 is the one planted below, so the single
            // hit is at pos. The many 0xFF left over are first bytes that lead nowhere.
            for (auto &x : b)
                if (x == 0xD8) x = 0x00;
            if (len >= 2) {
                b[pos] = 0xFF;
                b[pos + 1] = 0xD8;
            }
            ASSERT_EQ(FindMarkerCode(b, 0xD8FF), ReferenceFind(b, 0xD8FF, false))
                << "len " << len << " pos " << pos;
            if (len < 2) break;
        }
    }
}

TEST_P(ScanKernels, DenseFirstBytesAndTagsAgreeWithThePlainWalk) {
    std::mt19937 rng(99);
    for (int round = 0; round < 2000; ++round) {
        Bytes b(rng() % 300);
        for (auto &x : b) {
            unsigned r = rng() % 8;
            // Of eight draws, three give FF, two E2 and one AB, so pairs arise by chance, often
            // close together and mostly without a tag.
            x = r < 3 ? 0xFF : r < 5 ? 0xE2 : r == 5 ? 0xAB : static_cast<std::uint8_t>(rng());
        }
        if (b.size() > 12 && rng() % 2) {
            // With more than 12 bytes, at is at most size - 9, so the last tag byte, at + 7, stays
            // inside the image. For 13 bytes, at is 0 to 4 and the tag ends at offset 11 at the
            // latest.
            std::size_t at = rng() % (b.size() - 8);
            b[at] = 0xFF;
            b[at + 1] = 0xE2;
            std::copy(kTag.begin(), kTag.end(), b.begin() + static_cast<long>(at) + 4);
        }
        ASSERT_EQ(FindMarkerCode(b, 0xE2FF), ReferenceFind(b, 0xE2FF, false));
        ASSERT_EQ(FindTaggedSegment(b, 0xE2FF), ReferenceFind(b, 0xE2FF, true));
    }
}

// One pass for two codes with the same first byte finds what the earlier of
// two single scans would.
TEST_P(ScanKernels, EitherOfTwoSecondBytesIsTheEarlierOfTwoScans) {
    using veska::markers::FindBytePairFrom;
    std::mt19937 rng(4242);
    for (int round = 0; round < 3000; ++round) {
        Bytes b(rng() % 400);
        for (auto &x : b) {
            unsigned r = rng() % 10;
            x = r < 3 ? 0xFF : r == 3 ? 0xC9 : r == 4 ? 0xD9 : static_cast<std::uint8_t>(rng());
        }
        // The start may also be the image's length or one past it, where neither scan can find
        // anything.
        const std::int64_t from = b.empty() ? 0 : static_cast<std::int64_t>(rng() % (b.size() + 2));
        const std::int32_t a = FindMarkerCodeFrom(b, from, 0xC9FF);
        const std::int32_t c = FindMarkerCodeFrom(b, from, 0xD9FF);
        // A missing hit is -1, which a bare minimum would pick over a real offset. With a = -1 and
        // c = 7 the answer is 7; with 12 and 7 it is 7 as well.
        const std::int32_t expected = a < 0 ? c : c < 0 ? a : std::min(a, c);
        ASSERT_EQ(FindBytePairFrom(b, from, 0xFF, 0xC9, 0xD9), expected) << "round " << round;
        // Passing the same second byte twice must reduce to the single scan.
        ASSERT_EQ(FindBytePairFrom(b, from, 0xFF, 0xD9, 0xD9), c) << "round " << round;
    }
}

// Images that end where an inaccessible page begins: a block step that loads
// one byte too many faults. Every length up to a few vector rounds, with the
// pair at the last offsets or nowhere, and a hit anywhere found from every
// start near the end.
TEST_P(ScanKernels, ImagesEndingAtAPageEdgeAreNotReadPast) {
    using veska::markers::FindBytePairFrom;
    const veska::test::PageEdgeBuffer edge(600);
    std::mt19937 rng(606);
    for (std::size_t len = 0; len <= 600; ++len) {
        Bytes b(len);
        // Values outside the 0xFF share stay below 200 (0xC8), so the filling holds no D9 and only
        // a planted pair can match.
        for (auto &x : b) x = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : rng() % 200);
        // Distances 0 and 1 leave no room for two bytes, so nothing is planted for them either. At
        // 7 the image is one byte too short for a tagged segment; at 8 one fits exactly and its
        // tag ends at the page edge.
        for (int where : {-1, 0, 1, 2, 7, 8}) {
            // where: the pair's distance from the end (2 = at the last
            // offset); -1: no pair at all.
            Bytes c = b;
            if (where >= 2 && static_cast<std::size_t>(where) <= len) {
                c[len - where] = 0xFF;
                c[len - where + 1] = 0xD9;
            }
            if (where == 8 && len >= 8) std::copy(kTag.begin(), kTag.end(), c.end() - 4);
            // The reference walks the ordinary copy c, so only the scans under test read next to
            // the inaccessible page.
            const auto image = edge.TailWith(c);
            ASSERT_EQ(FindMarkerCode(image, 0xD9FF), ReferenceFind(c, 0xD9FF, false)) << len << " " << where;
            ASSERT_EQ(FindTaggedSegment(image, 0xD9FF), ReferenceFind(c, 0xD9FF, true)) << len << " " << where;
            // Longer images start the search at a random offset among the last 70 bytes, which
            // keeps it near the edge.
            const std::int64_t from = len > 70 ? static_cast<std::int64_t>(len - 70 + rng() % 70) : 0;
            // The filling holds no C9, so either of C9 and D9 is D9 alone.
            const std::int32_t expected = ReferenceFind(Bytes(c.begin() + from, c.end()), 0xD9FF, false);
            // The reference searched a copy cut at from, so its offset is moved back by from,
            // while -1 has to stay -1. With len 100, from 40 and where 8, the copy gives 52 and
            // the image 92.
            ASSERT_EQ(FindBytePairFrom(image, from, 0xFF, 0xC9, 0xD9), expected < 0 ? -1 : expected + from)
                << len << " " << where;
        }
    }
}

// The search for where entropy-coded data may end, against a plain loop:
// every start, lengths around the vector steps, 0xFF mostly stuffed, in
// images that end at a page edge.
TEST_P(ScanKernels, UnstuffedSearchMatchesAPlainLoop) {
    const veska::test::PageEdgeBuffer edge(700);
    std::mt19937 rng(8);
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = rng() % 700;
        // A density of 1 makes every draw 0xFF; at 200 about one in 200 is.
        const unsigned density = 1 + rng() % 200;
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned r = rng();
            b[i] = r % density == 0 ? 0xFF : static_cast<std::uint8_t>(r >> 8);
            // Seven of eight 0xFF get a zero behind them. The ++i writes that zero and steps over
            // it, so the next draw cannot overwrite it.
            if (b[i] == 0xFF && i + 1 < n && rng() % 8 != 0) b[++i] = 0x00;
        }
        const auto image = edge.TailWith(b);
        for (std::size_t from = 0; from <= n; ++from) {
            // Not found is reported as the image's length, not as -1. A lone 0xFF in the last byte
            // has no second byte to judge by and is no hit: 12 FF gives 2.
            std::size_t expected = n;
            for (std::size_t i = from; i + 1 < n; ++i) {
                if (b[i] == 0xFF && b[i + 1] != 0x00) {
                    expected = i;
                    break;
                }
            }
            ASSERT_EQ(veska::markers::FindUnstuffedFF(image, from), expected) << "round " << round << " from " << from;
        }
    }
}

TEST(SimdDispatch, ProcessorLevelIsFixedAndTheCapOnlyLowersIt) {
    namespace platform = veska::platform;
    using platform::SimdLevel;
    const SimdLevel cpu = platform::CpuSimdLevel();
    EXPECT_EQ(platform::CpuSimdLevel(), cpu);
#if defined(__x86_64__)
    EXPECT_GE(cpu, SimdLevel::kSse2);  // every x86-64 processor has SSE2
#elif !defined(__i386__)
    EXPECT_EQ(cpu, SimdLevel::kReference);  // no kernels are built
#endif
    for (SimdLevel cap : veska::test::kSimdLevels) {
        platform::CapSimdLevel(cap);
        // Each cap replaces the one before it, and the level in use is the lower of cap and
        // processor. The comparison relies on the enumerators being declared in ascending order.
        EXPECT_EQ(platform::KernelLevel(), std::min(cap, cpu)) << platform::SimdLevelName(cap);
    }
    // The cap stays in force after the loop, so it is raised again here; otherwise later code
    // would run at the last level tried.
    platform::CapSimdLevel(SimdLevel::kAvx2);
    EXPECT_EQ(platform::KernelLevel(), cpu);
    std::cout << "[          ] processor level " << platform::SimdLevelName(cpu) << "\n";
}

// ---- Platform layer and the fault switch ---------------------------------

namespace platform = veska::platform;
namespace faults = veska::platform::faults;
using faults::Fault;

class Faults : public ::testing::Test {
protected:
    // An armed fault that no call used up would strike in the next test. TearDown also runs when
    // an ASSERT leaves the test body early.
    void TearDown() override { faults::Reset(); }
};

TEST_F(Faults, AllocationFailsOnceWhenArmed) {
    faults::Arm(Fault::Alloc);
    EXPECT_EQ(platform::AllocBlock(16), nullptr);
    // The fault is spent by one call, so the same request succeeds now.
    VESKA_HGLOBAL h = platform::AllocBlock(16);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(platform::BlockSize(h), 16u);
    platform::FreeBlock(h);
}

TEST_F(Faults, SkipLetsCallsThroughFirst) {
    // With a skip of 2, the first two allocations pass and the third fails.
    faults::Arm(Fault::Alloc, 2);
    VESKA_HGLOBAL a = platform::AllocBlock(1), b = platform::AllocBlock(1);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(platform::AllocBlock(1), nullptr);
    platform::FreeBlock(a);
    platform::FreeBlock(b);
}

TEST_F(Faults, LockFailsWhenArmed) {
    VESKA_HGLOBAL h = platform::AllocBlock(4);
    // Armed after the allocation, so that the block is real and only locking it can fail.
    faults::Arm(Fault::Lock);
    {
        platform::BlockLock lock(h);
        EXPECT_FALSE(lock);
    }
    {
        // The failed lock left the block usable. Each lock has its own scope, so both are gone
        // before the block is freed.
        platform::BlockLock lock(h);
        EXPECT_TRUE(lock);
    }
    platform::FreeBlock(h);
}

TEST(Platform, BlocksOfNoSizeOrBeyondTheInterfaceAreRefused) {
    EXPECT_EQ(platform::AllocBlock(0), nullptr);
    EXPECT_EQ(platform::AllocBlock(platform::kMaxBlockSize + 1), nullptr);
    // The largest 64-bit size would wrap to a small one if anything were added to it before the
    // limit is checked.
    EXPECT_EQ(platform::AllocBlock(~std::uint64_t{0}), nullptr);
    EXPECT_EQ(platform::LockBlock(nullptr), nullptr);
    EXPECT_EQ(platform::BlockSize(nullptr), 0u);
}

TEST_F(Faults, FileCallsReadAppendSeekAndFail) {
    veska::test::TempDir dir;
    veska::test::WriteFile(dir / "f.bin", {'a', 'b', 'c'});
    const platform::Path path = platform::PathFromHost(veska::test::PathArg(dir / "f.bin").c_str());
    platform::FileStatus status;
    platform::File f = platform::OpenExisting(path, true, status);
    ASSERT_NE(f, platform::kBadFile);
    EXPECT_EQ(status.kind, platform::FileKind::Regular);
    EXPECT_EQ(status.size, 3);
    EXPECT_EQ(platform::Append(f, "def", 3), 3);
    faults::Arm(Fault::ShortWrite);
    // A short write reports the count that reached the file and leaves those bytes there: "gh"
    // follows "abcdef", which makes 8 bytes.
    EXPECT_EQ(platform::Append(f, "ghij", 4), 2);
    char buf[16] = {};
    EXPECT_TRUE(platform::ReadAt(f, 0, buf, 8));
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_FALSE(platform::ReadAt(f, 4, buf, 5));  // one byte short
    faults::Arm(Fault::Read);
    // The byte at 0 exists, so only the armed fault can make this read fail.
    EXPECT_FALSE(platform::ReadAt(f, 0, buf, 1));
    // Origin 2 is the end of the file, which gives 3 + 3 + 2 = 8.
    EXPECT_EQ(platform::Seek(f, 0, 2), 8);
    EXPECT_TRUE(platform::SetLength(f, 3));
    EXPECT_EQ(platform::Append(f, "\x09", 1), 1);  // appends behind the cut
    EXPECT_TRUE(platform::SetLength(f, 6));          // grows with zeros
    faults::Arm(Fault::SetLength);
    // The refused cut must change nothing; the six bytes read back at the end show that.
    EXPECT_FALSE(platform::SetLength(f, 1));
    EXPECT_TRUE(platform::Flush(f));
    faults::Arm(Fault::Close);
    // Close reports a failure, yet what was written before it is still in the file.
    EXPECT_FALSE(platform::Close(f));
    EXPECT_EQ(veska::test::ReadFile(dir / "f.bin"), (veska::test::Bytes{'a', 'b', 'c', 9, 0, 0}));

    faults::Arm(Fault::Open);
    EXPECT_EQ(platform::OpenExisting(path, false, status), platform::kBadFile);
    EXPECT_EQ(platform::OpenExisting(platform::PathFromHost(veska::test::PathArg(dir / "missing").c_str()), false,
                                     status),
              platform::kBadFile);
    // A missing file and a folder both give kBadFile; only the status kind tells them apart.
    EXPECT_EQ(status.kind, platform::FileKind::Missing);
    // A folder is never opened as a file.
    EXPECT_EQ(platform::OpenExisting(platform::PathFromHost(veska::test::PathArg(dir.path()).c_str()), false, status),
              platform::kBadFile);
    EXPECT_EQ(status.kind, platform::FileKind::Folder);
}

TEST_F(Faults, AReplacementPutsTheNewFileInPlaceOrNothing) {
    veska::test::TempDir dir;
    veska::test::WriteFile(dir / "old", {1});
    const platform::Path path = platform::PathFromHost(veska::test::PathArg(dir / "old").c_str());
    {
        // The inner scope destroys the failed replacement before the folder is listed, so whatever
        // it leaves behind would show up there.
        platform::Replacement out;
        ASSERT_EQ(out.Begin(path, platform::ReplaceRules{}), platform::Replacement::Result::Done);
        EXPECT_TRUE(out.Write("\x02\x02", 2));
        // Armed after the write, so that the commit is the step that fails.
        faults::Arm(Fault::Replace);
        EXPECT_EQ(out.Commit(), platform::Replacement::Result::Failed);
    }
    // The old content survives and no other name is left in the folder.
    EXPECT_EQ(veska::test::ReadFile(dir / "old"), (veska::test::Bytes{1}));
    EXPECT_EQ(veska::test::FileNames(dir.path()), std::vector<std::string>{"old"});
    // The fault was used up by the first commit, so the same steps now go through.
    platform::Replacement out;
    ASSERT_EQ(out.Begin(path, platform::ReplaceRules{}), platform::Replacement::Result::Done);
    EXPECT_TRUE(out.Write("\x02\x02", 2));
    EXPECT_EQ(out.Commit(), platform::Replacement::Result::Done);
    EXPECT_EQ(veska::test::ReadFile(dir / "old"), (veska::test::Bytes{2, 2}));
    // Checked while the replacement object still exists: the commit itself, not the destructor,
    // has to leave just the one name.
    EXPECT_EQ(veska::test::FileNames(dir.path()), std::vector<std::string>{"old"});
}

}  // namespace
