// The oracles themselves: the suite relies on running the host's real
// encoders and decoders, natively and from under Wine.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using namespace veska::test;

TEST(Oracle, HostProgramsRunAndReturnTheirOutput) {
    ASSERT_TRUE(OracleAvailable());
    auto out = RunOracle({"/bin/echo", "it's", "here"});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(std::string(out->begin(), out->end()), "it's here\n");
    EXPECT_FALSE(RunOracle({"/bin/false"}).has_value());
}

TEST(Oracle, FilesWrittenHereAreReadThere) {
    TempDir dir;
    WriteFile(dir / "x.txt", {'a', 'b', 'c'});
    auto out = RunOracle({"/bin/cat", UnixPath(dir / "x.txt")});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, (Bytes{'a', 'b', 'c'}));
}

}  // namespace
