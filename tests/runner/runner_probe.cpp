// A test program for the Windows test runner itself: one test that passes
// and one that dies of a page fault in the middle of the run, the way a
// fault in the library would end a real test program.
#include <gtest/gtest.h>

namespace {

TEST(RunnerProbe, Passes) { EXPECT_EQ(1 + 1, 2); }

TEST(RunnerProbe, PageFaults) {
    // A null pointer the compiler cannot see through: a real write to page
    // 0, not a trap instruction put in its place.
    int *volatile target = nullptr;
    *target = 1;
    EXPECT_EQ(*target, 1);
}

}  // namespace
