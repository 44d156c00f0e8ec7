// What a replaced file keeps and where it is made, through the exported
// interface: the rewrite of UpdateJPEGFile and WritePresenterFile over an
// existing file both put a new file in the old one's place. It keeps the
// old one's mode and owner, a symbolic link stays a link (its target gets
// the new bytes), a folder that takes no new file gives 0 with the file
// unchanged, and so does a full disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "veska32.h"
#include "support/taggedsegment_support.h"
#include "support/test_support.h"

namespace {

using namespace veska::test;
namespace fs = std::filesystem;

constexpr std::uint16_t kCode = 0xEBFF;

// Nothing throws across the interface; a C++ host sees that in the types.
static_assert(noexcept(UpdateJPEGFile(nullptr, 0, 0, nullptr, 0, 0)) && noexcept(WritePresenterFile(nullptr, nullptr)) &&
              noexcept(GetMarker(0, nullptr, nullptr, nullptr)) && noexcept(CreatePresenterFile()) &&
              noexcept(cut(nullptr, nullptr)) && noexcept(rotateright(nullptr)) &&
              noexcept(ConvertKnownJpegImage(nullptr, 0, nullptr, nullptr, 0)));
#ifndef _WIN32
static_assert(noexcept(GlobalAlloc(0, 0)) && noexcept(GlobalLock(nullptr)) && noexcept(GlobalFree(nullptr)));
#endif

// The two replacing calls on one file: a rewrite (the old segment is not at
// the end) and a presenter description written over it.
struct Replacing {
    const char *name;
    Bytes before;
    Bytes after;
    std::function<int(const std::string &path)> call;
};

const std::string kText = "PRESENTER\r\n{\r\n}\r\n\r\nMEDIA\r\n{\r\nFILE=a.jpg\r\nk=v\r\n}\r\n";

int WriteDescription(const std::string &path, int media = 1) {
    VESKA_HGLOBAL d = CreatePresenterFile();
    for (int i = 0; i < media; ++i) AddKeyToMedia(d, AddMediaToPresenterFile(d, "a.jpg"), "k", "v");
    const int result = WritePresenterFile(d, path.c_str());
    ClosePresenterFile(d);
    return result;
}

std::vector<Replacing> ReplacingCalls() {
    const Bytes picture = Filler(2000, 1);
    const Bytes data = Text("new");
    return {
        {"rewrite", Join({picture, TaggedSegment(kCode, Text("old")), Filler(20, 2)}),
         Join({picture, Filler(20, 2), TaggedSegment(kCode, data)}),
         [data](const std::string &path) { return UpdateJPEGFile(path.c_str(), 2000, 0, data.data(), 3, kCode); }},
        {"presenter", Text("old description"), Bytes(kText.begin(), kText.end()),
         [](const std::string &path) { return WriteDescription(path); }},
    };
}

#ifndef _WIN32

mode_t ModeOf(const fs::path &p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(Replacement, KeepsModeAndOwner) {
    for (const Replacing &r : ReplacingCalls()) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const auto file = dir / "private.jpg";
        WriteFile(file, r.before);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        // Another user's file, where this process may give files away.
        const bool root = ::geteuid() == 0;
        if (root) ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
        ASSERT_EQ(r.call(PathArg(file)), 1);
        EXPECT_EQ(ReadFile(file), r.after);
        EXPECT_EQ(ModeOf(file), 0600u);
        if (root) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
        EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"private.jpg"});
    }
}

TEST(Replacement, ALinkStaysALinkAndItsTargetGetsTheNewBytes) {
    for (const Replacing &r : ReplacingCalls()) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        fs::create_directory(dir / "photos");
        fs::create_directory(dir / "links");
        const auto target = dir / "photos" / "lake.jpg";
        WriteFile(target, r.before);
        // A link to a link, each relative to its own folder.
        fs::create_symlink("../photos/lake.jpg", dir / "links" / "first");
        fs::create_symlink("first", dir / "links" / "second");
        ASSERT_EQ(r.call(PathArg(dir / "links" / "second")), 1);
        EXPECT_EQ(ReadFile(target), r.after);
        EXPECT_TRUE(fs::is_symlink(dir / "links" / "first"));
        EXPECT_TRUE(fs::is_symlink(dir / "links" / "second"));
        EXPECT_EQ(fs::read_symlink(dir / "links" / "second"), "first");
        // The new file was made beside the target and nothing stays behind.
        EXPECT_EQ(FileNames(dir / "photos"), std::vector<std::string>{"lake.jpg"});
        EXPECT_EQ(FileNames(dir / "links"), (std::vector<std::string>{"first", "second"}));
    }
}

TEST(Replacement, HardLinksKeepTheOldBytes) {
    const Replacing r = ReplacingCalls()[0];
    TempDir dir;
    WriteFile(dir / "a.jpg", r.before);
    fs::create_hard_link(dir / "a.jpg", dir / "b.jpg");
    ASSERT_EQ(r.call(PathArg(dir / "a.jpg")), 1);
    EXPECT_EQ(ReadFile(dir / "a.jpg"), r.after);
    EXPECT_EQ(ReadFile(dir / "b.jpg"), r.before);
}

TEST(Replacement, ADescriptionThroughADanglingLinkMakesItsTarget) {
    TempDir dir;
    fs::create_symlink("made.txt", dir / "link.txt");
    ASSERT_EQ(WriteDescription(PathArg(dir / "link.txt")), 1);
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(ReadFile(dir / "made.txt"), Bytes(kText.begin(), kText.end()));
}

// Runs `check` in a process that cannot pass over permissions: as root,
// in a child that has become the unprivileged user 65534. The exit status
// of `check`, or -1.
int Unprivileged(const std::function<int()> &check) {
    if (::geteuid() != 0) return check();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The file may be written, but its folder takes no new file: a call that
// must replace the file gives 0 and leaves it; an append in place works.
TEST(Replacement, AFolderThatTakesNoNewFileGivesZeroAndLeavesTheFile) {
    for (const Replacing &r : ReplacingCalls()) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const auto folder = dir / "closed";
        fs::create_directory(folder);
        const auto file = folder / "picture.jpg";
        WriteFile(file, r.before);
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        const int status = Unprivileged([&] { return r.call(PathArg(file)); });
        ::chmod(folder.c_str(), 0755);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ReadFile(file), r.before);
        EXPECT_EQ(FileNames(folder), std::vector<std::string>{"picture.jpg"});
    }
    TempDir dir;
    const auto folder = dir / "closed";
    fs::create_directory(folder);
    const auto file = folder / "picture.jpg";
    WriteFile(file, Filler(100));
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    if (::geteuid() == 0) ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const Bytes data = Text("appended");
    const int status = Unprivileged([&] {
        return UpdateJPEGFile(PathArg(file).c_str(), -1, 0, data.data(), static_cast<int>(data.size()), kCode);
    });
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ReadFile(file), Join({Filler(100), TaggedSegment(kCode, data)}));
}

// A small file system, filled up: nothing that does not fit changes a file.
TEST(Replacement, AFullDiskLeavesEveryFileAsItWas) {
    TempDir dir;
    const auto mount = dir / "small";
    fs::create_directory(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "): the full-disk case needs root and mount rights";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mount};

    const auto description = mount / "show.txt";
    const auto picture = mount / "picture.jpg";
    const Bytes oldText = Text("old description");
    const Bytes oldPicture = Join({Filler(60000, 1), TaggedSegment(kCode, Text("old")), Filler(10, 2)});
    WriteFile(description, oldText);
    WriteFile(picture, oldPicture);
    // Fill what is left, to the last byte.
    {
        FILE *fill = std::fopen((mount / "fill").c_str(), "wb");
        ASSERT_NE(fill, nullptr);
        const std::vector<char> block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), fill) == block.size()) {
        }
        std::setvbuf(fill, nullptr, _IONBF, 0);
        while (std::fwrite("f", 1, 1, fill) == 1) {
        }
        std::fclose(fill);
    }
    const std::vector<std::string> names = FileNames(mount);

    EXPECT_EQ(WriteDescription(PathArg(description), 2000), 0);
    EXPECT_EQ(ReadFile(description), oldText);
    const Bytes data = Filler(20000, 3);
    EXPECT_EQ(UpdateJPEGFile(PathArg(picture).c_str(), 60000, 0, data.data(), static_cast<int>(data.size()), kCode),
              0);
    EXPECT_EQ(ReadFile(picture), oldPicture);
    // The append in place is cut back when it does not fit.
    WriteFile(mount / "fill", {});
    WriteFile(picture, Filler(60000, 1));
    {
        FILE *fill = std::fopen((mount / "fill").c_str(), "wb");
        ASSERT_NE(fill, nullptr);
        std::setvbuf(fill, nullptr, _IONBF, 0);
        const std::vector<char> block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), fill) == block.size()) {
        }
        while (std::fwrite("f", 1, 1, fill) == 1) {
        }
        std::fclose(fill);
    }
    EXPECT_EQ(UpdateJPEGFile(PathArg(picture).c_str(), -1, 0, data.data(), static_cast<int>(data.size()), kCode),
              0);
    EXPECT_EQ(ReadFile(picture), Filler(60000, 1));
    EXPECT_EQ(FileNames(mount), names);
}

#else  // Windows

// ReplaceFileA keeps the old file's attributes (and security).
TEST(Replacement, KeepsAttributes) {
    for (const Replacing &r : ReplacingCalls()) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const auto file = dir / "kept.jpg";
        WriteFile(file, r.before);
        const std::string path = PathArg(file);
        ASSERT_NE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE), 0);
        ASSERT_EQ(r.call(path), 1);
        EXPECT_EQ(ReadFile(file), r.after);
        EXPECT_NE(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"kept.jpg"});
    }
}

#endif

// A read-only file is refused as before, in a folder that would take a new
// file: 0 and the file unchanged.
TEST(Replacement, AReadOnlyFileIsRefused) {
    for (const Replacing &r : ReplacingCalls()) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const auto folder = dir / "open";
        fs::create_directory(folder);
        const auto file = folder / "locked.jpg";
        WriteFile(file, r.before);
#ifndef _WIN32
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        const int status = Unprivileged([&] { return r.call(PathArg(file)); });
#else
        fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const int status = r.call(PathArg(file));
#endif
        EXPECT_EQ(status, 0);
        fs::permissions(file, fs::perms::owner_all);
        EXPECT_EQ(ReadFile(file), r.before);
        EXPECT_EQ(FileNames(folder), std::vector<std::string>{"locked.jpg"});
    }
}

}  // namespace
