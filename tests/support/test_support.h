// Shared helpers of the test programs: files, temporary folders, fixtures,
// and the external programs (the real encoders and decoders) used as oracles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "veska32.h"

namespace veska::test {

using Bytes = std::vector<std::uint8_t>;

// A fixture file made at build time by a generator in tests/fixtures/.
std::filesystem::path Fixture(const std::string &name);
// A file of the source tree.
std::filesystem::path SourceFile(const std::string &relative);

Bytes ReadFile(const std::filesystem::path &path);
void WriteFile(const std::filesystem::path &path, const Bytes &bytes);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The path as the library's own file calls take it (a narrow string).
std::string PathArg(const std::filesystem::path &path);

// The bytes of a block, copied out; empty for a block that cannot be locked.
Bytes BlockBytes(VESKA_HGLOBAL block);
// A new movable block holding the bytes.
VESKA_HGLOBAL MakeBlock(const Bytes &bytes);

// Frees a block when it goes out of scope.
class BlockGuard {
public:
    explicit BlockGuard(VESKA_HGLOBAL block = nullptr) : block_(block) {}
    ~BlockGuard() {
        if (block_ != nullptr) GlobalFree(block_);
    }
    BlockGuard(const BlockGuard &) = delete;
    BlockGuard &operator=(const BlockGuard &) = delete;
    VESKA_HGLOBAL get() const { return block_; }
    void reset(VESKA_HGLOBAL block) {
        if (block_ != nullptr) GlobalFree(block_);
        block_ = block;
    }

private:
    VESKA_HGLOBAL block_;
};

// Runs a program of the host machine (the real oracles: djpeg, cjpeg,
// /usr/bin/convert) with its arguments and returns its standard output, or
// nothing when it could not be run or failed. Under Wine the program is
// started on the host side through Wine; OracleAvailable tells whether that
// works here. Paths given to an oracle must be host paths: see UnixPath.
std::optional<Bytes> RunOracle(const std::vector<std::string> &argv);
bool OracleAvailable();

// The host (Unix) path of a file the test program can reach.
std::string UnixPath(const std::filesystem::path &path);

}  // namespace veska::test
