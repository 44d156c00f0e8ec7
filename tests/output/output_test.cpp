// The tool's outputs: written whole or not at all by the library's own
// replacement protocol, with the tool's rules on top (an existing output is
// replaced only with --force, by a rename that refuses a taken name).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "veska.h"
#include "support/taggedsegment_support.h"
#include "support/test_support.h"

namespace {

using namespace veska::test;
using veska::tool::FileError;
using veska::tool::OutputFile;
using veska::tool::WriteOutput;
namespace fs = std::filesystem;

const Bytes kNew = Text("the new output");
const Bytes kOld = Text("what was there");

// The message of the FileError that `write` throws, or "" when none.
std::string ErrorOf(const std::function<void()> &write) {
    try {
        write();
    } catch (const FileError &e) {
        return e.file + ": " + e.what();
    }
    return "";
}

TEST(Output, ANewOutputIsWrittenWholeUnderItsName) {
    TempDir dir;
    const auto out = dir / "new.jpg";
    WriteOutput(PathArg(out), kNew, false);
    EXPECT_EQ(ReadFile(out), kNew);
    EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"new.jpg"});
}

TEST(Output, AnExistingOutputIsReplacedOnlyWithForce) {
    TempDir dir;
    const auto out = dir / "there.jpg";
    WriteFile(out, kOld);
    EXPECT_EQ(ErrorOf([&] { WriteOutput(PathArg(out), kNew, false); }),
              PathArg(out) + ": exists already (--force replaces it)");
    EXPECT_EQ(ReadFile(out), kOld);
    WriteOutput(PathArg(out), kNew, true);
    EXPECT_EQ(ReadFile(out), kNew);
    EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"there.jpg"});
}

// The output appears while the new file is written (another job, another
// program): without --force it stays, whatever the new file holds.
TEST(Output, AnOutputThatAppearsMeanwhileIsNeverReplacedWithoutForce) {
    TempDir dir;
    const auto out = dir / "race.jpg";
    std::string error;
    {
        OutputFile file(PathArg(out), false);
        file.write(kNew);
        WriteFile(out, kOld);
        error = ErrorOf([&] { file.commit(); });
    }
    EXPECT_EQ(error, PathArg(out) + ": exists already (--force replaces it)");
    EXPECT_EQ(ReadFile(out), kOld);
    EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"race.jpg"});
}

TEST(Output, AnUncommittedOutputLeavesNothing) {
    TempDir dir;
    WriteFile(dir / "kept.jpg", kOld);
    {
        OutputFile file(PathArg(dir / "kept.jpg"), true);
        file.write(kNew);
        OutputFile other(PathArg(dir / "made.jpg"), false);
        other.write(kNew);
    }
    EXPECT_EQ(ReadFile(dir / "kept.jpg"), kOld);
    EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"kept.jpg"});
}

// A writer that takes a path writes the new file itself; what it wrote goes
// in place.
TEST(Output, AWriterOfItsOwnFillsTheNewFile) {
    TempDir dir;
    const auto out = dir / "written.txt";
    OutputFile file(PathArg(out), false);
    const std::string name = file.temporaryName();
    EXPECT_TRUE(OutputFile::IsTemporaryName(fs::path(name).filename().string())) << name;
    WriteFile(name, kNew);
    file.commit();
    EXPECT_EQ(ReadFile(out), kNew);
    EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"written.txt"});
}

TEST(Output, NewFileNamesAreHiddenAndKnown) {
    EXPECT_TRUE(OutputFile::IsTemporaryName(".veska-1a2b3c4d.tmp"));
    EXPECT_TRUE(OutputFile::IsTemporaryName("~vsk1a2b.tmp"));  // the library's own
    EXPECT_FALSE(OutputFile::IsTemporaryName(".veska-1a2b3c4.tmp"));
    EXPECT_FALSE(OutputFile::IsTemporaryName(".veska-1a2b3c4g.tmp"));
    EXPECT_FALSE(OutputFile::IsTemporaryName("photo.jpg"));
}

// Only a regular file is replaced: a folder (and on POSIX a FIFO, a device,
// a socket) under the output's name is refused with its kind, and left; a
// FIFO is never waited on.
TEST(Output, OnlyARegularFileIsReplaced) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> cases = {{"folder", "is a folder, not a file"}};
    fs::create_directory(dir / "folder");
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    cases.push_back({"fifo", "is a FIFO, not a regular file"});
    if (::mknod((dir / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        cases.push_back({"device", "is a device, not a regular file"});
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "socket").string();
    if (sock >= 0 && socketPath.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        if (::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            cases.push_back({"socket", "is a socket, not a regular file"});
    }
    fs::create_symlink("fifo", dir / "link");
    cases.push_back({"link", "is a FIFO, not a regular file"});
#endif
    const std::vector<std::string> before = FileNames(dir.path());
    for (const auto &[name, reason] : cases) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE(name + (force ? " --force" : ""));
            EXPECT_EQ(ErrorOf([&] { WriteOutput(PathArg(dir / name), kNew, force); }),
                      PathArg(dir / name) + ": " + reason);
        }
    }
#ifndef _WIN32
    if (sock >= 0) ::close(sock);
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
#endif
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_EQ(FileNames(dir.path()), before);
}

// A file that may not be written is not replaced, --force or not.
TEST(Output, AReadOnlyOutputIsRefused) {
    TempDir dir;
    const auto out = dir / "locked.jpg";
    WriteFile(out, kOld);
    fs::permissions(out, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(ErrorOf([&] { WriteOutput(PathArg(out), kNew, true); }),
              PathArg(out) + ": is read-only (--force does not replace it)");
    fs::permissions(out, fs::perms::owner_all);
    EXPECT_EQ(ReadFile(out), kOld);
    EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"locked.jpg"});
}

// --force over a file with a second name (a hard link): that name keeps the
// old bytes.
TEST(Output, AnotherNameOfAReplacedOutputKeepsItsBytes) {
    TempDir dir;
    WriteFile(dir / "a.jpg", kOld);
    fs::create_hard_link(dir / "a.jpg", dir / "b.jpg");
    WriteOutput(PathArg(dir / "a.jpg"), kNew, true);
    EXPECT_EQ(ReadFile(dir / "a.jpg"), kNew);
    EXPECT_EQ(ReadFile(dir / "b.jpg"), kOld);
}

// The new file of a killed run (the tool's naming or the library's) goes
// with the first output the next run makes in that folder; one that a live
// writer holds stays.
TEST(Output, StaleNewFilesGoWithTheFirstOutputInTheirFolder) {
    TempDir dir;
    WriteFile(dir / ".veska-0badf00d.tmp", Text("killed"));
    WriteFile(dir / "~vsk0bad.tmp", Text("killed"));
    WriteFile(dir / ".veska-0000beef.tmp", Text("written by a live run"));
#ifdef _WIN32
    const HANDLE held = CreateFileW((dir / ".veska-0000beef.tmp").wstring().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
#else
    const int held = ::open((dir / ".veska-0000beef.tmp").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
#endif
    WriteOutput(PathArg(dir / "first.jpg"), kNew, false);
#ifdef _WIN32
    CloseHandle(held);
#else
    ::close(held);
#endif
    EXPECT_EQ(FileNames(dir.path()), (std::vector<std::string>{".veska-0000beef.tmp", "first.jpg"}));
}

// keepTimesOf: the output takes the input's modification and access times
// (and with alsoMode its permission bits), whatever it was written at.
TEST(Output, KeepsTheTimesOfTheInput) {
    TempDir dir;
    const auto input = dir / "old.vok";
    WriteFile(input, kOld);
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(input, when);
#ifndef _WIN32
    ASSERT_EQ(::chmod(input.c_str(), 0751), 0);
#endif
    for (const bool alsoMode : {false, true}) {
        SCOPED_TRACE(alsoMode ? "with its mode" : "times only");
        const auto out = dir / (alsoMode ? "b.jpg" : "a.jpg");
        OutputFile file(PathArg(out), false);
        file.keepTimesOf(PathArg(input), alsoMode);
        file.write(kNew);
        file.commit();
        // Looked at before it is read: a read may move its access time.
        EXPECT_EQ(fs::last_write_time(out), fs::last_write_time(input));
#ifndef _WIN32
        struct stat in {}, made {};
        ASSERT_EQ(::stat(input.c_str(), &in), 0);
        ASSERT_EQ(::stat(out.c_str(), &made), 0);
        EXPECT_EQ(made.st_atim.tv_sec, in.st_atim.tv_sec);
        EXPECT_EQ(made.st_atim.tv_nsec, in.st_atim.tv_nsec);
        if (alsoMode) {
            EXPECT_EQ(made.st_mode & 07777, 0751u);
        } else {
            EXPECT_NE(made.st_mode & 07777, 0751u);
        }
#endif
        EXPECT_EQ(ReadFile(out), kNew);
    }
    EXPECT_EQ(ErrorOf([&] {
                  OutputFile file(PathArg(dir / "c.jpg"), false);
                  file.keepTimesOf(PathArg(dir / "missing.vok"), false);
              }).rfind(PathArg(dir / "missing.vok") + ": cannot be looked at", 0),
              0u);
}

#ifndef _WIN32

mode_t ModeOf(const fs::path &p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A new output takes the usual mode, as the umask leaves it; a replaced one
// keeps the mode and owner of the file it replaces (a private 0600 output
// stays private).
TEST(Output, ModesFollowTheUmaskOrTheReplacedFile) {
    TempDir dir;
    const mode_t saved = ::umask(027);
    WriteOutput(PathArg(dir / "new.jpg"), kNew, false);
    ::umask(saved);
    EXPECT_EQ(ModeOf(dir / "new.jpg"), 0640u);
    const auto out = dir / "private.jpg";
    WriteFile(out, kOld);
    ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(out.c_str(), 1234, 5678), 0);
    }
    WriteOutput(PathArg(out), kNew, true);
    EXPECT_EQ(ModeOf(out), 0600u);
    if (root) {
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
}

// --force through a link: the link stays, the file it leads to gets the
// output (made beside that file). Without --force a link to a file is an
// existing output.
TEST(Output, LinksAreFollowed) {
    TempDir dir;
    fs::create_directory(dir / "real");
    WriteFile(dir / "real" / "photo.jpg", kOld);
    fs::create_symlink("real/photo.jpg", dir / "link.jpg");
    EXPECT_EQ(ErrorOf([&] { WriteOutput(PathArg(dir / "link.jpg"), kNew, false); }),
              PathArg(dir / "link.jpg") + ": exists already (--force replaces it)");
    WriteOutput(PathArg(dir / "link.jpg"), kNew, true);
    EXPECT_TRUE(fs::is_symlink(dir / "link.jpg"));
    EXPECT_EQ(ReadFile(dir / "real" / "photo.jpg"), kNew);
    EXPECT_EQ(FileNames(dir / "real"), std::vector<std::string>{"photo.jpg"});
}

// Extended attributes and the ACL of a replaced output stay, as with the
// library's own replacements.
TEST(Output, KeepsExtendedAttributesAndTheAcl) {
    TempDir dir;
    const auto out = dir / "tagged.jpg";
    WriteFile(out, kOld);
    const std::string file = "'" + out.string() + "'";
    if (!RunOracle({"/bin/sh", "-c", "setfattr -n user.origin -v camera " + file + " && setfacl -m u:1234:rw " + file}))
        GTEST_SKIP() << "the test folder's file system takes no user extended attributes or ACLs";
    const auto describe = [&] {
        const auto xattrs = RunOracle({"/bin/sh", "-c", "getfattr --absolute-names -d -m - " + file + "; getfacl -n --absolute-names " + file});
        return xattrs ? std::string(xattrs->begin(), xattrs->end()) : std::string("(none)");
    };
    const std::string before = describe();
    ASSERT_NE(before.find("user.origin"), std::string::npos);
    WriteOutput(PathArg(out), kNew, true);
    EXPECT_EQ(describe(), before);
    EXPECT_EQ(ReadFile(out), kNew);
}

#else

TEST(Output, KeepsTheAttributesOfTheReplacedFile) {
    TempDir dir;
    const auto out = dir / "hidden.jpg";
    WriteFile(out, kOld);
    ASSERT_NE(SetFileAttributesW(out.wstring().c_str(), FILE_ATTRIBUTE_HIDDEN), 0);
    WriteOutput(PathArg(out), kNew, true);
    EXPECT_NE(GetFileAttributesW(out.wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(ReadFile(out), kNew);
    SetFileAttributesW(out.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The tool's paths are UTF-8 on Windows: any name, of any length.
TEST(Output, NamesOutsideTheCodePageAndLongPaths) {
    TempDir dir;
    const std::string name = PathArg(dir.path()) + "\\M\xc3\xbcller \xe6\x97\xa5\xe6\x9c\xac.jpg";
    WriteOutput(name, kNew, false);
    EXPECT_EQ(ReadFile(dir.path() / L"M\u00fcller \u65e5\u672c.jpg"), kNew);
    std::string longName = PathArg(dir.path());
    std::wstring longWide = L"\\\\?\\" + fs::absolute(dir.path()).wstring();
    for (int i = 0; i < 3; ++i) {
        longName += "\\" + std::string(90, static_cast<char>('a' + i));
        longWide += L"\\" + std::wstring(90, static_cast<wchar_t>(L'a' + i));
        ASSERT_TRUE(CreateDirectoryW(longWide.c_str(), nullptr));
    }
    WriteOutput(longName + "\\deep.jpg", kNew, false);
    EXPECT_EQ(ReadFile(fs::path(longWide + L"\\deep.jpg")), kNew);
    DeleteFileW((longWide + L"\\deep.jpg").c_str());
    for (int i = 0; i < 3; ++i) {
        RemoveDirectoryW(longWide.c_str());
        longWide.resize(longWide.size() - 91);
    }
}

#endif

}  // namespace

namespace {

// Names as the tool's lines show them: escaped as ls -b escapes them, with
// the platform's own rules for a space, a backslash and a '/'.
TEST(Shown, NamesAreEscapedAsLsBEscapesThem) {
    using veska::tool::Shown;
#ifdef _WIN32
    const bool posix = false;
#else
    const bool posix = true;
#endif
    struct Case {
        std::string name, posix, windows;
    };
    const Case cases[] = {
        {"plain.vok", "plain.vok", "plain.vok"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd", "a\\tb\\nc\\rd"},
        {"bell\a\b\v\f", "bell\\a\\b\\v\\f", "bell\\a\\b\\v\\f"},
        {std::string("esc\x1b" "del\x7f", 8), "esc\\033del\\177", "esc\\033del\\177"},
        {std::string("nul\0x", 5), "nul\\000x", "nul\\000x"},
        {"sp ace", "sp\\ ace", "sp ace"},
        {"back\\slash", "back\\\\slash", "back\\slash"},
        {"dir/leaf", "dir/leaf", "dir\\leaf"},
        {"caf\xe9", "caf\\351", "caf\\351"},                  // not UTF-8
        {"M\xc3\xbcller \xe6\x97\xa5", "M\xc3\xbcller\\ \xe6\x97\xa5", "M\xc3\xbcller \xe6\x97\xa5"},
        {"over\xc0\xaflong", "over\\300\\257long", "over\\300\\257long"},  // an overlong '/'
        {"c1\xc2\x85", "c1\\302\\205", "c1\\302\\205"},       // a C1 control
        {"cut\xe6\x97", "cut\\346\\227", "cut\\346\\227"},     // a sequence cut short
        {"standard output", "standard output", "standard output"},
    };
    for (const Case &c : cases) EXPECT_EQ(Shown(c.name), posix ? c.posix : c.windows) << c.posix;
}

}  // namespace
