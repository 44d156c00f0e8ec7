// The native GlobalAlloc's handles across the end of the handle space. The
// test build can start the handle counter anywhere, so that a test walks
// across the end (where a 32-bit host arrives after some 2^28 allocations)
// with live blocks held on both sides of it: no handle of a live block may
// come out a second time, none may be null, and a freed handle stays
// refused until the counter has come round to it again.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "veska32.h"
#include "memory/blocks_posix.h"

namespace {

namespace pf = veska::platform;

std::uintptr_t Number(VESKA_HGLOBAL h) { return reinterpret_cast<std::uintptr_t>(h); }

struct Held {
    VESKA_HGLOBAL handle;
    std::uint32_t mark;
};

// A block of 16 bytes that carries its mark, so that a handle handed out
// twice shows up as a block whose bytes another allocation overwrote.
Held Allocate(std::uint32_t mark) {
    VESKA_HGLOBAL h = GlobalAlloc(VESKA_GMEM_MOVEABLE, 16);
    if (h != nullptr) {
        void *p = GlobalLock(h);
        if (p != nullptr) std::memcpy(p, &mark, sizeof mark);
        GlobalUnlock(h);
    }
    return {h, mark};
}

void ExpectIntact(const Held &held) {
    ASSERT_EQ(GlobalSize(held.handle), 16u) << std::hex << Number(held.handle);
    const void *p = GlobalLock(held.handle);
    ASSERT_NE(p, nullptr);
    std::uint32_t mark = 0;
    std::memcpy(&mark, p, sizeof mark);
    GlobalUnlock(held.handle);
    EXPECT_EQ(mark, held.mark) << std::hex << Number(held.handle);
}

void ExpectRefused(VESKA_HGLOBAL stale) {
    EXPECT_EQ(GlobalLock(stale), nullptr) << std::hex << Number(stale);
    EXPECT_EQ(GlobalSize(stale), 0u);
    EXPECT_EQ(GlobalUnlock(stale), 0);
    EXPECT_EQ(GlobalFree(stale), stale);
}

class BlockHandles : public testing::Test {
protected:
    void TearDown() override {
        for (const Held &h : held_) GlobalFree(h.handle);
    }
    std::vector<Held> held_;
};

TEST_F(BlockHandles, NoLiveHandleComesOutTwiceAcrossTheEndOfTheSpace) {
    const std::uintptr_t last = pf::LastBlockHandle();
    ASSERT_EQ(last, UINTPTR_MAX & ~std::uintptr_t{15});
    // Live blocks at the start of the space, held all the way round: the
    // first handles there are the ones the counter arrives at after the end.
    pf::StartBlockHandlesAt(0x10000);
    for (std::uint32_t i = 0; i < 40; ++i) held_.push_back(Allocate(i));
    ASSERT_EQ(Number(held_.front().handle), 0x10000u);
    // Some of them freed again: their handles may be handed out once the
    // counter comes round, the others never.
    std::vector<VESKA_HGLOBAL> freed;
    for (std::size_t i = 5; i < held_.size(); i += 3) {
        ASSERT_EQ(GlobalFree(held_[i].handle), nullptr);
        freed.push_back(held_[i].handle);
    }
    held_.erase(std::remove_if(held_.begin(), held_.end(),
                               [&](const Held &h) {
                                   return std::find(freed.begin(), freed.end(), h.handle) != freed.end();
                               }),
                held_.end());
    for (VESKA_HGLOBAL h : freed) ExpectRefused(h);

    // Near the end of the space now, and across it.
    pf::StartBlockHandlesAt(last - 16 * 24);
    std::set<std::uintptr_t> seen;
    for (const Held &h : held_) seen.insert(Number(h.handle));
    for (std::uint32_t i = 1000; i < 1100; ++i) {
        const Held h = Allocate(i);
        ASSERT_NE(h.handle, nullptr) << "allocation " << i - 1000;
        EXPECT_TRUE(seen.insert(Number(h.handle)).second) << "handed out twice: " << std::hex << Number(h.handle);
        EXPECT_EQ(Number(h.handle) % 16, 0u);
        EXPECT_GE(Number(h.handle), 0x10000u);
        held_.push_back(h);
    }
    // The end of the space was reached and passed: handles at the very top
    // and, after it, the freed ones at the start came out.
    EXPECT_TRUE(seen.count(last));
    for (VESKA_HGLOBAL h : freed) EXPECT_TRUE(seen.count(Number(h))) << std::hex << Number(h);
    for (const Held &h : held_) ExpectIntact(h);

    // A handle freed after the end was passed is refused again, however
    // many allocations follow (until the counter is round once more).
    const VESKA_HGLOBAL gone = held_.back().handle;
    ASSERT_EQ(GlobalFree(gone), nullptr);
    held_.pop_back();
    for (std::uint32_t i = 2000; i < 2200; ++i) {
        const Held h = Allocate(i);
        ASSERT_NE(h.handle, nullptr);
        ASSERT_NE(h.handle, gone);
        GlobalFree(h.handle);
    }
    ExpectRefused(gone);
    for (const Held &h : held_) ExpectIntact(h);
}

// With every handle after the counter held, the counter passes over all of
// them to the first free one.
TEST_F(BlockHandles, ALongRunOfLiveHandlesIsPassedOver) {
    pf::StartBlockHandlesAt(0x200000);
    for (std::uint32_t i = 0; i < 3000; ++i) held_.push_back(Allocate(i));
    const std::uintptr_t top = Number(held_.back().handle);
    pf::StartBlockHandlesAt(0x200000);
    const Held next = Allocate(9999);
    ASSERT_NE(next.handle, nullptr);
    EXPECT_EQ(Number(next.handle), top + 16);
    held_.push_back(next);
    for (const Held &h : held_) ExpectIntact(h);
}

}  // namespace
#endif
