// What a replaced file keeps and where it is made, through the exported
// interface: the rewrite of UpdateJPEGFile and WritePresenterFile over an
// existing file both put a new file in the old one's place. It keeps the
// old one's mode and owner, a symbolic link stays a link (its target gets
// the new bytes), a folder that takes no new file gives 0 with the file
// unchanged, and so does a full disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "veska32.h"
#include "support/child_process.h"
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

// The replacing calls on one file: an update at the end (truncate set), a
// rewrite (the old segment is not at the end) and a presenter description
// written over it.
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
    // What the call says of a refusal, kept over the close.
    const int error = errno;
#ifdef _WIN32
    const DWORD system = GetLastError();
#endif
    ClosePresenterFile(d);
    errno = error;
#ifdef _WIN32
    SetLastError(system);
#endif
    return result;
}

std::vector<Replacing> ReplacingCalls() {
    const Bytes picture = Filler(2000, 1);
    const Bytes data = Text("new");
    return {
        {"at-end", Join({picture, TaggedSegment(kCode, Text("old"))}), Join({picture, TaggedSegment(kCode, data)}),
         [data](const std::string &path) { return UpdateJPEGFile(path.c_str(), 2000, 1, data.data(), 3, kCode); }},
        {"rewrite", Join({picture, TaggedSegment(kCode, Text("old")), Filler(20, 2)}),
         Join({picture, Filler(20, 2), TaggedSegment(kCode, data)}),
         [data](const std::string &path) { return UpdateJPEGFile(path.c_str(), 2000, 0, data.data(), 3, kCode); }},
        {"presenter", Text("old description"), Bytes(kText.begin(), kText.end()),
         [](const std::string &path) { return WriteDescription(path); }},
    };
}

// Every call that changes a file: the replacing ones and the append in place.
std::vector<Replacing> ChangingCalls() {
    std::vector<Replacing> calls = ReplacingCalls();
    const Bytes picture = Filler(2000, 1);
    const Bytes data = Text("new");
    calls.push_back({"append", picture, Join({picture, TaggedSegment(kCode, data)}), [data](const std::string &path) {
                         return UpdateJPEGFile(path.c_str(), -1, 0, data.data(), 3, kCode);
                     }});
    return calls;
}

// Ends of files an append in place goes behind, each with what stays of it:
// a plain end, and the torn bytes of interrupted appends of the call's own
// code, a torn segment and a torn head (behind an FF D9), which go first.
std::vector<std::pair<Bytes, Bytes>> EndsAnAppendGoesBehind() {
    const Bytes torn = Join({Filler(100), TaggedSegment(kCode, Text("interrupted"), 300)});
    const Bytes tornHead = Join({Filler(100), Bytes{0xFF, 0xD9}, Bytes{0xFF, 0xEB, 0x0E}});
    const Bytes eoi = Join({Filler(100), Bytes{0xFF, 0xD9}});
    return {{Filler(100), Filler(100)}, {torn, Filler(100)}, {tornHead, eoi}};
}

// What a call sets errno to when it refuses (and, on Windows, the last error,
// to the system's code for it), from a value of errno that means nothing.
int ErrorAfter(const std::function<int()> &call, int &result) {
    errno = 0;
#ifdef _WIN32
    SetLastError(0);
#endif
    result = call();
    const int error = errno;
#ifdef _WIN32
    if (result == 0 && GetLastError() == 0) return -1;  // no last error set
#endif
    return error;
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
        if (root) {
            ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
        }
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

// A command of the host's shell (setfattr, setfacl, getfattr, getfacl); its
// output, or nothing when it fails.
std::optional<Bytes> Shell(const std::string &command) { return RunOracle({"/bin/sh", "-c", command}); }

std::string Quoted(const fs::path &path) { return "'" + path.string() + "'"; }

// Everything the attribute tools say of a file: its extended attributes
// (every namespace this process can read) and its ACL.
std::string AttributesOf(const fs::path &file) {
    const auto xattrs = Shell("getfattr --absolute-names -d -m - -e hex " + Quoted(file));
    const auto acl = Shell("getfacl -n --absolute-names " + Quoted(file));
    return std::string(xattrs ? xattrs->begin() : Bytes().begin(), xattrs ? xattrs->end() : Bytes().end()) + "--\n" +
           std::string(acl ? acl->begin() : Bytes().begin(), acl ? acl->end() : Bytes().end());
}

// A folder for the attribute tests whose file system takes user extended
// attributes and ACLs: the test folder, or else another; nothing (with the
// reason) where none does.
std::optional<fs::path> AttributeFolder(const TempDir &dir, std::string &why) {
    for (const fs::path &base : {dir.path(), fs::path("/var/tmp"), fs::path("/dev/shm")}) {
        std::error_code ec;
        const fs::path folder = base == dir.path() ? base / "attributes" : base / ("veska-attributes-" + dir.path().filename().string());
        fs::create_directories(folder, ec);
        if (ec) continue;
        WriteFile(folder / "probe", {});
        const bool takes = Shell("setfattr -n user.probe -v 1 " + Quoted(folder / "probe") + " && setfacl -m u:1234:r " +
                                 Quoted(folder / "probe"))
                               .has_value();
        fs::remove(folder / "probe", ec);
        if (takes) return folder;
        fs::remove_all(folder, ec);
    }
    why = "no folder here whose file system takes user extended attributes and ACLs (setfattr, setfacl failed)";
    return std::nullopt;
}

// Extended attributes (user.*, and trusted.* where this process may set
// them) and the ACL survive the replacement, and the mode with them: the
// group bits of an ACL'd file's mode are its ACL's mask, and they do not
// widen to the named entries' permissions. A file without an ACL does not
// take one from its folder's default ACL either.
TEST(Replacement, KeepsExtendedAttributesAndTheAcl) {
    TempDir dir;
    std::string why;
    const auto folder = AttributeFolder(dir, why);
    if (!folder) GTEST_SKIP() << why;
    struct Remove {
        fs::path folder;
        bool own;
        ~Remove() {
            std::error_code ec;
            if (!own) fs::remove_all(folder, ec);
        }
    } remove{*folder, folder->parent_path() == dir.path()};
    const bool trusted = ::geteuid() == 0;
    for (const Replacing &r : ReplacingCalls()) {
        SCOPED_TRACE(r.name);
        const fs::path file = *folder / "tagged.jpg";
        WriteFile(file, r.before);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        ASSERT_TRUE(Shell("setfattr -n user.origin -v camera-7 " + Quoted(file) + " && setfattr -n user.empty " +
                          Quoted(file) + " && setfacl -m u:1234:rw,g:5678:r " + Quoted(file))
                        .has_value());
        if (trusted) Shell("setfattr -n trusted.note -v kept " + Quoted(file));
        const std::string before = AttributesOf(file);
        const mode_t mode = ModeOf(file);
        ASSERT_NE(before.find("user.origin"), std::string::npos) << before;
        ASSERT_NE(before.find("user:1234:rw-"), std::string::npos) << before;
        ASSERT_NE(before.find("group::r--"), std::string::npos) << before;
        ASSERT_EQ(r.call(PathArg(file)), 1);
        EXPECT_EQ(ReadFile(file), r.after);
        EXPECT_EQ(AttributesOf(file), before);
        EXPECT_EQ(ModeOf(file), mode);
        EXPECT_EQ(FileNames(*folder), std::vector<std::string>{"tagged.jpg"});
        fs::remove(file);
    }
    // A folder's default ACL gives a new file an ACL; the new version of a
    // file without one must not keep it.
    ASSERT_TRUE(Shell("setfacl -d -m u:1234:rwx " + Quoted(*folder)).has_value());
    for (const Replacing &r : ReplacingCalls()) {
        SCOPED_TRACE(std::string(r.name) + " in a folder with a default ACL");
        const fs::path file = *folder / "plain.jpg";
        WriteFile(file, r.before);
        ASSERT_TRUE(Shell("setfacl -b " + Quoted(file) + " && chmod 0640 " + Quoted(file)).has_value());
        const std::string before = AttributesOf(file);
        ASSERT_EQ(before.find("user:1234"), std::string::npos) << before;
        ASSERT_EQ(r.call(PathArg(file)), 1);
        EXPECT_EQ(AttributesOf(file), before);
        EXPECT_EQ(ModeOf(file), 0640u);
        fs::remove(file);
    }
}

// Real users for the owner cases, made once where this process may (root):
// veska-owner, not in the group veska-shared; veska-member and veska-sharer,
// in it. All have the group users as their own.
struct TestUser {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
std::optional<TestUser> UserNamed(const std::string &name) {
    const passwd *entry = ::getpwnam(name.c_str());
    if (entry == nullptr) return std::nullopt;
    TestUser user{entry->pw_uid, entry->pw_gid, std::vector<gid_t>(64)};
    int count = static_cast<int>(user.groups.size());
    if (::getgrouplist(name.c_str(), entry->pw_gid, user.groups.data(), &count) < 0) return std::nullopt;
    user.groups.resize(static_cast<std::size_t>(count));
    return user;
}
bool MakeTestUsers(std::string &why) {
    if (::geteuid() != 0) {
        why = "the owner cases need root, to make users and to run as them";
        return false;
    }
    const bool made =
        Shell("getent group veska-shared >/dev/null || groupadd veska-shared").has_value() &&
        Shell("id veska-owner >/dev/null 2>&1 || useradd -M -N -g users -s /usr/sbin/nologin veska-owner").has_value() &&
        Shell("id veska-member >/dev/null 2>&1 || useradd -M -N -g users -G veska-shared -s /usr/sbin/nologin "
              "veska-member")
            .has_value() &&
        Shell("id veska-sharer >/dev/null 2>&1 || useradd -M -N -g users -G veska-shared -s /usr/sbin/nologin "
              "veska-sharer")
            .has_value();
    if (!made) why = "groupadd or useradd failed";
    return made;
}
// Runs `check` as the user, in a child: its exit status, or -1.
int AsUser(const TestUser &user, const std::function<int()> &check) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
            ::setuid(user.uid) != 0)
            ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A member of a file's group replaces it through a folder it may write. No
// one may lose access they had, nor gain any: where the new file cannot
// keep the old owner (only root gives files away), the call is refused
// (EPERM) unless the old owner keeps every permission it had through the
// bits that then apply to it; where it cannot keep the group (the caller is
// not in it), unless the group's bits grant no more than everyone's.
TEST(Replacement, NoOneLosesAccessTheyHadThroughTheOwnerOrGroup) {
    std::string why;
    if (!MakeTestUsers(why)) GTEST_SKIP() << why;
    const auto owner = UserNamed("veska-owner"), member = UserNamed("veska-member"), sharer = UserNamed("veska-sharer");
    const group *shared = ::getgrnam("veska-shared");
    ASSERT_TRUE(owner && member && sharer && shared != nullptr);
    struct Case {
        const char *what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool replaced;
    };
    for (const Case &c : std::vector<Case>{
             {"the owner is not in the group: it would lose its file", owner->uid, shared->gr_gid, 0660, false},
             {"the owner is in the group with all its permissions", sharer->uid, shared->gr_gid, 0660, true},
             {"the owner is in the group, which may less than it", sharer->uid, shared->gr_gid, 0760, false},
             {"the owner keeps its permissions as anyone", owner->uid, shared->gr_gid, 0666, true},
             {"a group the caller is not in, which may more than anyone", member->uid, 0, 0660, false},
             {"a group the caller is not in, which may no more than anyone", member->uid, 0, 0644, true},
         }) {
        for (const Replacing &r : ReplacingCalls()) {
            SCOPED_TRACE(std::string(c.what) + ": " + r.name);
            TempDir dir;
            const fs::path folder = dir / "shared";
            fs::create_directory(folder);
            ASSERT_EQ(::chown(folder.c_str(), member->uid, member->gid), 0);
            const fs::path file = folder / "photo.jpg";
            WriteFile(file, r.before);
            ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
            const int status = AsUser(*member, [&] { return r.call(PathArg(file)) == 1 ? 0 : errno; });
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(FileNames(folder), std::vector<std::string>{"photo.jpg"});
            if (!c.replaced) {
                EXPECT_EQ(status, EPERM);
                EXPECT_EQ(ReadFile(file), r.before);
                EXPECT_EQ(st.st_uid, c.owner);
                EXPECT_EQ(st.st_gid, c.group);
                continue;
            }
            EXPECT_EQ(status, 0);
            EXPECT_EQ(ReadFile(file), r.after);
            // The old owner may still do what it could.
            const TestUser &old = c.owner == owner->uid ? *owner : c.owner == sharer->uid ? *sharer : *member;
            const int access = (c.mode >> 6) & 7;
            const int opened = AsUser(old, [&] {
                const int flags = (access & 2) != 0 ? O_RDWR : O_RDONLY;
                const int fd = ::open(file.c_str(), flags);
                if (fd < 0) return 1;
                ::close(fd);
                return 0;
            });
            EXPECT_EQ(opened, 0) << "the old owner lost its access";
        }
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
// must replace the file gives 0 (EACCES) and leaves it; an append in place
// works, also over a torn tail of its own code, which is then cut in place.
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
        // The child's exit status: errno after a refusal, else 200.
        const int status = Unprivileged([&] { return r.call(PathArg(file)) == 0 ? errno : 200; });
        ::chmod(folder.c_str(), 0755);
        EXPECT_EQ(status, EACCES);
        EXPECT_EQ(ReadFile(file), r.before);
        EXPECT_EQ(FileNames(folder), std::vector<std::string>{"picture.jpg"});
    }
    const Bytes data = Text("appended");
    for (const auto &[before, kept] : EndsAnAppendGoesBehind()) {
        SCOPED_TRACE(before.size());
        TempDir dir;
        const auto folder = dir / "closed";
        fs::create_directory(folder);
        const auto file = folder / "picture.jpg";
        WriteFile(file, before);
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        const int status = Unprivileged([&] {
            return UpdateJPEGFile(PathArg(file).c_str(), -1, 0, data.data(), static_cast<int>(data.size()), kCode);
        });
        ::chmod(folder.c_str(), 0755);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(ReadFile(file), Join({kept, TaggedSegment(kCode, data)}));
        EXPECT_EQ(FileNames(folder), std::vector<std::string>{"picture.jpg"});
    }
}

#else  // Windows

// The old file's attributes go over to the new one.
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

// The file's security descriptor as text (owner, group, DACL).
std::wstring SecurityOf(const std::wstring &path) {
    const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD need = 0;
    GetFileSecurityW(path.c_str(), all, nullptr, 0, &need);
    std::vector<std::uint8_t> descriptor(need);
    if (need == 0 || !GetFileSecurityW(path.c_str(), all, descriptor.data(), need, &need)) return L"(none)";
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1, all, &text, nullptr))
        return L"(unreadable)";
    std::wstring out = text;
    LocalFree(text);
    return out;
}

// The old file's DACL goes over to the new one. (Wine keeps a file's DACL
// as its host permissions, so what is kept there is what those can hold.)
TEST(Replacement, KeepsTheSecurityDescriptor) {
    for (const Replacing &r : ReplacingCalls()) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const auto file = dir / "guarded.jpg";
        WriteFile(file, r.before);
        const std::wstring fresh = [&] {
            WriteFile(dir / "fresh.jpg", {});
            const std::wstring text = SecurityOf((dir / "fresh.jpg").wstring());
            fs::remove(dir / "fresh.jpg");
            return text;
        }();
        // Full access for the system and the file's owner, nothing for
        // anyone else.
        ASSERT_EQ(fresh.rfind(L"O:", 0), 0u) << testing::PrintToString(fresh);
        const std::wstring owner = fresh.substr(2, fresh.find(L"G:") - 2);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            (L"D:P(A;;FA;;;SY)(A;;FA;;;" + owner + L")").c_str(), SDDL_REVISION_1, &descriptor, nullptr));
        ASSERT_TRUE(SetFileSecurityW(file.wstring().c_str(), DACL_SECURITY_INFORMATION, descriptor));
        LocalFree(descriptor);
        const std::wstring before = SecurityOf(file.wstring());
        ASSERT_NE(before, fresh) << "the test's DACL did not take";
        ASSERT_EQ(r.call(PathArg(file)), 1);
        EXPECT_EQ(ReadFile(file), r.after);
        EXPECT_EQ(SecurityOf(file.wstring()), before);
        EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"guarded.jpg"});
    }
}

// Another program holding the file: opened without letting others write,
// the file cannot be changed at all (0); opened for reading and writing by
// others, an append in place works, but no open file can be replaced on
// Windows (0). Either way the file stays as it was and nothing is left
// beside it.
TEST(Replacement, AFileOthersHoldIsChangedOnlyAsTheirSharingAllows) {
    struct Holding {
        const char *what;
        DWORD share;
    };
    for (const Holding &h : {Holding{"read, sharing reading only", FILE_SHARE_READ},
                             Holding{"read, sharing reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE},
                             Holding{"read, sharing everything", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
        for (const Replacing &r : ChangingCalls()) {
            SCOPED_TRACE(std::string(h.what) + ": " + r.name);
            TempDir dir;
            const auto file = dir / "held.jpg";
            WriteFile(file, r.before);
            const HANDLE other = CreateFileW(file.wstring().c_str(), GENERIC_READ, h.share, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(other, INVALID_HANDLE_VALUE);
            int result = -1;
            const int error = ErrorAfter([&] { return r.call(PathArg(file)); }, result);
            CloseHandle(other);
            const bool appends = std::string(r.name) == "append" && (h.share & FILE_SHARE_WRITE) != 0;
            EXPECT_EQ(result, appends ? 1 : 0);
            // A file others may not write is in use (EBUSY); one they share
            // for writing cannot be replaced while open: access denied.
            if (!appends) EXPECT_EQ(error, (h.share & FILE_SHARE_WRITE) == 0 ? EBUSY : EACCES) << std::strerror(error);
            EXPECT_EQ(ReadFile(file), appends ? r.after : r.before);
            EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"held.jpg"});
        }
    }
}

// A folder's read-only attribute means nothing for the files in it on
// Windows: they are replaced as anywhere.
TEST(Replacement, AFolderWithTheReadOnlyAttributeTakesTheNewFile) {
    for (const Replacing &r : ReplacingCalls()) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const auto folder = dir / "marked";
        fs::create_directory(folder);
        const auto file = folder / "picture.jpg";
        WriteFile(file, r.before);
        ASSERT_NE(SetFileAttributesW(folder.wstring().c_str(), FILE_ATTRIBUTE_READONLY), 0);
        const int result = r.call(PathArg(file));
        SetFileAttributesW(folder.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(ReadFile(file), r.after);
        EXPECT_EQ(FileNames(folder), std::vector<std::string>{"picture.jpg"});
    }
}

// A folder that takes no new file. Wine keeps no DACL of its own, and its
// server runs as the root user here, who passes over the host's
// permissions; the ctest test win_closed_folder mounts a folder read-only,
// with writable files (picture.jpg and shared.jpg) mounted in it, and names
// it in VESKA_CLOSED_FOLDER. A call that must replace the file gives 0
// (EACCES: access denied, as Wine says of it) and leaves it; an append in
// place works, also over a torn tail of its own code, which is then cut in
// place.
TEST(Replacement, AFolderThatTakesNoNewFileGivesZeroAndLeavesTheFile) {
    const char *given = std::getenv("VESKA_CLOSED_FOLDER");
    if (given == nullptr)
        GTEST_SKIP() << "no folder closed to new files named in VESKA_CLOSED_FOLDER: under Wine this case runs as the "
                        "ctest test win_closed_folder, which closes one before Wine starts";
    const fs::path folder = given;
    const fs::path file = folder / "picture.jpg";
    const std::vector<std::string> names = FileNames(folder);
    ASSERT_EQ(CreateFileW((folder / "probe").wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE)
        << "the folder takes new files";
    for (const Replacing &r : ReplacingCalls()) {
        SCOPED_TRACE(r.name);
        WriteFile(file, r.before);
        int result = -1;
        EXPECT_EQ(ErrorAfter([&] { return r.call(PathArg(file)); }, result), EACCES);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ReadFile(file), r.before);
        EXPECT_EQ(FileNames(folder), names);
    }
    const Bytes data = Text("appended");
    for (const auto &[before, kept] : EndsAnAppendGoesBehind()) {
        SCOPED_TRACE(before.size());
        WriteFile(file, before);
        EXPECT_EQ(UpdateJPEGFile(PathArg(file).c_str(), -1, 0, data.data(), static_cast<int>(data.size()), kCode), 1);
        EXPECT_EQ(ReadFile(file), Join({kept, TaggedSegment(kCode, data)}));
        EXPECT_EQ(FileNames(folder), names);
    }
}

// Where the folder takes no lock file, a change opens the file before it
// waits for the lock of the file itself (one byte at 2^62, as every change
// takes it): what it then does must be by what the file holds under the
// lock. Another host (this test, on a handle of its own) holds the lock while
// an append waits for it, and at the size the waiting append opened, the
// file ends in what looks torn: the first bytes of the holder's write in
// flight, or torn bytes the holder cuts in place before its own append. The
// holder's segment and then the waiting one stand whole in the file.
TEST(ConcurrentHosts, AWaitingAppendGoesByWhatTheHolderLeft) {
    const char *given = std::getenv("VESKA_CLOSED_FOLDER");
    if (given == nullptr)
        GTEST_SKIP() << "no folder closed to new files named in VESKA_CLOSED_FOLDER: under Wine this case runs as the "
                        "ctest test win_closed_folder, which closes one before Wine starts";
    const fs::path file = fs::path(given) / "picture.jpg";
    const Bytes picture = Join({Bytes{0xFF, 0xD8}, Filler(3000, 6), Bytes{0xFF, 0xD9}});
    const Bytes held = TaggedSegment(kCode, Filler(120, 7));  // the holder's
    const Bytes waited = Text("waited");
    struct Case {
        const char *name;
        Bytes opened;            // the file's end as the waiting append opens it
        std::int64_t holderCut;  // where the holder cuts before its write, or -1
        Bytes holderWrites;
    };
    const Bytes inFlight(held.begin(), held.begin() + 40);
    for (const Case &c : {Case{"a write in flight", inFlight, -1, Bytes(held.begin() + 40, held.end())},
                          Case{"torn bytes the holder cuts", TaggedSegment(kCode, Text("interrupted"), 300),
                               static_cast<std::int64_t>(picture.size()), held}}) {
        SCOPED_TRACE(c.name);
        WriteFile(file, Join({picture, c.opened}));
        const HANDLE holder = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        OVERLAPPED lockedByte{};
        lockedByte.OffsetHigh = 0x40000000u;
        ASSERT_TRUE(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockedByte));
        std::atomic<int> result{-1};
        std::thread waiting([&] {
            result = UpdateJPEGFile(PathArg(file).c_str(), -1, 0, waited.data(), static_cast<int>(waited.size()),
                                    kCode);
        });
        // Time to open the file and begin to wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(result.load(), -1) << "the append did not wait for the lock";
        LARGE_INTEGER to{};
        to.QuadPart = c.holderCut;
        const bool moved = c.holderCut < 0 ? SetFilePointerEx(holder, LARGE_INTEGER{}, nullptr, FILE_END) != 0
                                           : SetFilePointerEx(holder, to, nullptr, FILE_BEGIN) != 0 &&
                                                 SetEndOfFile(holder) != 0;
        DWORD written = 0;
        const bool wrote = WriteFile(holder, c.holderWrites.data(), static_cast<DWORD>(c.holderWrites.size()),
                                     &written, nullptr) != 0 &&
                           written == c.holderWrites.size() && FlushFileBuffers(holder) != 0;
        CloseHandle(holder);  // lets the lock go
        waiting.join();
        ASSERT_TRUE(moved && wrote);
        EXPECT_EQ(result.load(), 1);
        const Bytes now = ReadFile(file), expected = Join({picture, held, TaggedSegment(kCode, waited)});
        EXPECT_EQ(now.size(), expected.size()) << "the holder's segment is not whole in front of the waiting one";
        EXPECT_EQ(now, expected);
    }
}

// ---- Wide paths -------------------------------------------------------------------

using UpdateW = int(WINAPI *)(const wchar_t *, int, int, const void *, int, int);
using WriteW = int(WINAPI *)(VESKA_HGLOBAL, const wchar_t *);

// The wide exports as a host that loads them by name finds them.
template <typename F>
F WideExport(const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("VESKA32.dll"), name)));
}

int WriteDescriptionW(const std::wstring &path) {
    const auto write = WideExport<WriteW>("WritePresenterFileW");
    if (write == nullptr) return -1;
    VESKA_HGLOBAL d = CreatePresenterFile();
    AddKeyToMedia(d, AddMediaToPresenterFile(d, "a.jpg"), "k", "v");
    const int result = write(d, path.c_str());
    const int error = errno;  // what the call says of a refusal, kept over the close
    const DWORD system = GetLastError();
    ClosePresenterFile(d);
    errno = error;
    SetLastError(system);
    return result;
}

// Every changing call through the wide exports, on a file of the name.
void ExpectEveryWideCall(const fs::path &folder, const std::wstring &leaf) {
    const auto update = WideExport<UpdateW>("UpdateJPEGFileW");
    ASSERT_NE(update, nullptr);
    const fs::path file = folder / leaf;
    const std::wstring path = file.wstring();
    const Bytes picture = Filler(2000, 1);
    const Bytes data = Text("new");
    WriteFile(file, picture);
    EXPECT_EQ(update(path.c_str(), -1, 0, data.data(), 3, kCode), 1);  // appended
    EXPECT_EQ(ReadFile(file), Join({picture, TaggedSegment(kCode, data)}));
    const Bytes more = Text("more");
    EXPECT_EQ(update(path.c_str(), 2000, 1, more.data(), 4, kCode), 1);  // replaced
    EXPECT_EQ(ReadFile(file), Join({picture, TaggedSegment(kCode, more)}));
    EXPECT_EQ(update(path.c_str(), 2000, 0, data.data(), 3, kCode), 1);  // rewritten
    EXPECT_EQ(ReadFile(file), Join({picture, TaggedSegment(kCode, data)}));
    const fs::path text = folder / (leaf + L".txt");
    EXPECT_EQ(WriteDescriptionW(text.wstring()), 1);  // made
    EXPECT_EQ(WriteDescriptionW(text.wstring()), 1);  // replaced
    EXPECT_EQ(ReadFile(text), Bytes(kText.begin(), kText.end()));
    EXPECT_EQ(update((folder / L"missing.jpg").wstring().c_str(), -1, 0, data.data(), 3, kCode), 0);
}

// A stream of a file and a device's name are no file the library makes or
// changes, through the wide exports too: 0 with errno EINVAL or ENOTSUP, and
// nothing made (Wine would make a file with a colon in its name).
TEST(WidePaths, StreamsAndDevicesAreRefused) {
    const auto update = WideExport<UpdateW>("UpdateJPEGFileW");
    ASSERT_NE(update, nullptr);
    TempDir dir;
    const Bytes data = Text("new");
    struct Case {
        const wchar_t *leaf;
        bool description;
        int error;
    };
    for (const Case &c : {Case{L"x.jpg:stream", true, EINVAL}, Case{L"x.jpg:stream", false, EINVAL},
                          Case{L"COM1.jpg", true, ENOTSUP}, Case{L"nul", false, ENOTSUP},
                          Case{L"con.txt", true, ENOTSUP}, Case{L"LPT3", false, ENOTSUP}}) {
        SCOPED_TRACE(fs::path(c.leaf).string() + (c.description ? ": a description" : ": an update"));
        const std::wstring path = (dir.path() / c.leaf).wstring();
        int result = -1;
        const int error = ErrorAfter(
            [&] { return c.description ? WriteDescriptionW(path) : update(path.c_str(), -1, 0, data.data(), 3, kCode); },
            result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{});
    }
}

TEST(WidePaths, ANameOutsideTheCodePageIsReached) {
    TempDir dir;
    ExpectEveryWideCall(dir.path(), L"M\u00fcller \u65e5\u672c.jpg");
    EXPECT_EQ(FileNames(dir.path()).size(), 2u);
}

TEST(WidePaths, APathOfAnyLengthIsReached) {
    TempDir dir;
    // Folders that take the path past MAX_PATH (260), made through the
    // extended form, as nothing else reaches them.
    std::wstring folder = L"\\\\?\\" + fs::absolute(dir.path()).wstring();
    for (int i = 0; i < 3; ++i) {
        folder += L"\\" + std::wstring(90, static_cast<wchar_t>(L'a' + i));
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    }
    const std::wstring plain = folder.substr(4);  // the same path as a host gives it
    ASSERT_GT(plain.size() + 12, 260u);
    ExpectEveryWideCall(fs::path(folder), L"photo \u00e9t\u00e9.jpg");
    // The same through the ANSI functions, whose names are code-page names.
    const std::string ansi = [&] {
        const int n = WideCharToMultiByte(CP_ACP, 0, plain.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string out(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_ACP, 0, plain.c_str(), -1, out.data(), n, nullptr, nullptr);
        out.resize(static_cast<std::size_t>(n - 1));
        return out;
    }();
    WriteFile(fs::path(folder) / L"plain.jpg", Filler(100));
    const Bytes data = Text("ansi");
    EXPECT_EQ(UpdateJPEGFile((ansi + "\\plain.jpg").c_str(), -1, 0, data.data(), 4, kCode), 1);
    EXPECT_EQ(ReadFile(fs::path(folder) / L"plain.jpg"), Join({Filler(100), TaggedSegment(kCode, data)}));
    // Taken down through the extended form too.
    for (int i = 2; i >= 0; --i) {
        WIN32_FIND_DATAW entry;
        const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                    DeleteFileW((folder + L"\\" + entry.cFileName).c_str());
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
        EXPECT_TRUE(RemoveDirectoryW(folder.c_str()));
        folder.resize(folder.size() - 91);
    }
}

// The ANSI functions take names in the ANSI code page, as Windows's own
// ...A functions do: a name with a letter of the code page is reached.
TEST(WidePaths, TheAnsiFunctionsTakeTheCodePage) {
    TempDir dir;
    const std::wstring leaf = L"caf\u00e9 r\u00e9sum\u00e9.jpg";
    char ansi[64] = {};
    BOOL lost = FALSE;
    if (WideCharToMultiByte(CP_ACP, 0, leaf.c_str(), -1, ansi, sizeof ansi, nullptr, &lost) == 0 || lost)
        GTEST_SKIP() << "the ANSI code page (" << GetACP() << ") has no \u00e9";
    const fs::path file = dir.path() / leaf;
    WriteFile(file, Filler(100));
    const std::string path = PathArg(dir.path()) + "\\" + ansi;
    const Bytes data = Text("code page");
    EXPECT_EQ(UpdateJPEGFile(path.c_str(), -1, 0, data.data(), 9, kCode), 1);
    EXPECT_EQ(ReadFile(file), Join({Filler(100), TaggedSegment(kCode, data)}));
    EXPECT_EQ(WriteDescription(path + ".txt"), 1);
    EXPECT_EQ(ReadFile(dir.path() / (leaf + L".txt")), Bytes(kText.begin(), kText.end()));
    EXPECT_EQ(FileNames(dir.path()).size(), 2u);
}

#endif

// A small file system, filled up: nothing that does not fit changes a file.
// Natively the test mounts it. A Windows program under Wine cannot: a mount
// that appears while Wine runs upsets Wine's own processes (their output
// and the start of new ones). There the ctest test win_full_disk mounts one
// before Wine starts and names it in VESKA_SMALL_DISK (a Windows path).
bool MountSmallDisk(const fs::path &at, std::string &why) {
#ifdef _WIN32
    (void)at;
    why = "no small disk named in VESKA_SMALL_DISK: under Wine the full-disk case runs as the ctest test "
          "win_full_disk, which mounts one before Wine starts";
    return false;
#else
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k") == 0) return true;
    why = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) +
          "): the full-disk case needs root and mount rights";
    return false;
#endif
}

void UnmountSmallDisk(const fs::path &at) {
#ifdef _WIN32
    (void)at;
#else
    ::umount(at.c_str());
#endif
}

TEST(Replacement, AFullDiskLeavesEveryFileAsItWas) {
    TempDir dir;
    fs::path mount = dir / "small";
    bool mounted = false;
    if (const char *given = std::getenv("VESKA_SMALL_DISK")) {
        mount = given;  // empty, mounted by whoever runs the test
    } else {
        fs::create_directory(mount);
        std::string why;
        if (!MountSmallDisk(mount, why)) GTEST_SKIP() << why;
        mounted = true;
    }
    struct Unmount {
        fs::path at;
        bool mounted;
        ~Unmount() {
            if (mounted) {
                UnmountSmallDisk(at);
            } else {
                std::error_code ec;
                for (const auto &entry : fs::directory_iterator(at, ec)) fs::remove_all(entry.path(), ec);
            }
        }
    } unmount{mount, mounted};

    const auto description = mount / "show.txt";
    const auto picture = mount / "picture.jpg";
    const Bytes oldText = Text("old description");
    const Bytes oldPicture = Join({Filler(60000, 1), TaggedSegment(kCode, Text("old")), Filler(10, 2)});
    WriteFile(description, oldText);
    WriteFile(picture, oldPicture);
    // Fill what is left, to the last byte.
    {
        FILE *fill = std::fopen(PathArg(mount / "fill").c_str(), "wb");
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

    int result = -1;
    EXPECT_EQ(ErrorAfter([&] { return WriteDescription(PathArg(description), 2000); }, result), ENOSPC);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(description), oldText);
    const Bytes data = Filler(20000, 3);
    EXPECT_EQ(ErrorAfter(
                  [&] {
                      return UpdateJPEGFile(PathArg(picture).c_str(), 60000, 0, data.data(),
                                            static_cast<int>(data.size()), kCode);
                  },
                  result),
              ENOSPC);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(picture), oldPicture);
    // The append in place is cut back when it does not fit.
    WriteFile(mount / "fill", {});
    WriteFile(picture, Filler(60000, 1));
    {
        FILE *fill = std::fopen(PathArg(mount / "fill").c_str(), "wb");
        ASSERT_NE(fill, nullptr);
        std::setvbuf(fill, nullptr, _IONBF, 0);
        const std::vector<char> block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), fill) == block.size()) {
        }
        while (std::fwrite("f", 1, 1, fill) == 1) {
        }
        std::fclose(fill);
    }
    EXPECT_EQ(ErrorAfter(
                  [&] {
                      return UpdateJPEGFile(PathArg(picture).c_str(), -1, 0, data.data(),
                                            static_cast<int>(data.size()), kCode);
                  },
                  result),
              ENOSPC);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(picture), Filler(60000, 1));
    EXPECT_EQ(FileNames(mount), names);
}

// A file with several names (hard links, a backup tree made of them): a
// change through one name leaves the other names' bytes as they were, on
// every path, the append in place included.
TEST(Replacement, HardLinksKeepTheirBytesOnEveryPath) {
    for (const Replacing &r : ChangingCalls()) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        WriteFile(dir / "a.jpg", r.before);
        fs::create_hard_link(dir / "a.jpg", dir / "b.jpg");
        ASSERT_EQ(r.call(PathArg(dir / "a.jpg")), 1);
        EXPECT_EQ(ReadFile(dir / "a.jpg"), r.after);
        EXPECT_EQ(ReadFile(dir / "b.jpg"), r.before);
        EXPECT_EQ(FileNames(dir.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    }
}

// A file that may not be written is refused, whoever calls (root too, as
// Windows refuses a read-only file to everyone), in a folder that would
// take a new file: 0 and the file unchanged.
TEST(Replacement, AReadOnlyFileIsRefusedWhoeverCalls) {
    for (const Replacing &r : ChangingCalls()) {
        for (const bool privileged : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (privileged ? ", as the caller" : ", unprivileged"));
            TempDir dir;
            const auto folder = dir / "open";
            fs::create_directory(folder);
            const auto file = folder / "locked.jpg";
            WriteFile(file, r.before);
#ifndef _WIN32
            if (!privileged && ::geteuid() == 0) {
                ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            }
            ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
            const int status = privileged ? r.call(PathArg(file)) : Unprivileged([&] { return r.call(PathArg(file)); });
#else
            if (!privileged) continue;  // one kind of caller: the attribute binds everyone
            fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
            const int status = r.call(PathArg(file));
#endif
            EXPECT_EQ(status, 0);
            fs::permissions(file, fs::perms::owner_all);
            EXPECT_EQ(ReadFile(file), r.before);
            EXPECT_EQ(FileNames(folder), std::vector<std::string>{"locked.jpg"});
        }
    }
}

// Only regular files are changed: a folder, a FIFO, a device or a socket
// under the name is refused (0) and left as it was, and nothing waits on a
// FIFO that nobody writes. A link to one is no different.
TEST(Replacement, OnlyRegularFilesAreChanged) {
    for (const Replacing &r : ChangingCalls()) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::vector<std::string> names = {"folder"};
        fs::create_directory(dir / "folder");
#ifndef _WIN32
        names.push_back("fifo");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
        // A device of its own, a null device (1, 3), where this process may
        // make one; the system's own is never put at risk.
        if (::mknod((dir / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) names.push_back("device");
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = (dir / "socket").string();
        if (socketPath.size() < sizeof address.sun_path) {
            std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
            if (::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) names.push_back("socket");
        }
        fs::create_symlink("fifo", dir / "link-to-fifo");
        names.push_back("link-to-fifo");
#else
        names.push_back("NUL");  // the device every folder seems to hold
#endif
        const std::vector<std::string> before = FileNames(dir.path());
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            const std::string path = name == "NUL" ? name : PathArg(dir / name);
            EXPECT_EQ(r.call(path), 0);
        }
#ifndef _WIN32
        ::close(sock);
        EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
        if (fs::exists(dir / "device")) {
            EXPECT_TRUE(fs::is_character_file(dir / "device"));
        }
        EXPECT_TRUE(fs::is_symlink(dir / "link-to-fifo"));
#endif
        EXPECT_TRUE(fs::is_directory(dir / "folder"));
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
        EXPECT_EQ(FileNames(dir.path()), before);
    }
}

// ---- Refusals say why -------------------------------------------------------------

// A file larger than any block, mostly a hole: made in a moment.
void MakeOverTwoGiB(const fs::path &file) {
    WriteFile(file, Join({Filler(100, 1), TaggedSegment(kCode, Text("old")), Filler(100, 2)}));
    fs::resize_file(file, (std::uint64_t{1} << 31) + 4096);
}

// Every refusal of the changing calls sets errno to its reason, from a
// table of what stands under the name and what is asked.
TEST(Refusals, EachSetsErrnoToItsReason) {
    struct Case {
        const char *what;
        std::function<fs::path(const fs::path &dir)> make;  // what the call is given
        std::function<int(const std::string &path)> call;
        int error;
    };
    const Bytes data = Text("new");
    const auto append = [data](const std::string &path) {
        return UpdateJPEGFile(path.c_str(), -1, 0, data.data(), 3, kCode);
    };
    const auto rewrite = [data](const std::string &path) {
        return UpdateJPEGFile(path.c_str(), 100, 0, data.data(), 3, kCode);
    };
    const auto describe = [](const std::string &path) { return WriteDescription(path); };
    const auto plain = [](const fs::path &dir) {
        WriteFile(dir / "picture.jpg", Join({Filler(100, 1), TaggedSegment(kCode, Text("old")), Filler(100, 2)}));
        return dir / "picture.jpg";
    };
    const auto folder = [](const fs::path &dir) {
        fs::create_directory(dir / "folder");
        return dir / "folder";
    };
    const auto readOnly = [plain](const fs::path &dir) {
        const fs::path file = plain(dir);
        fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        return file;
    };
    std::vector<Case> cases = {
        {"no file: an update", [](const fs::path &dir) { return dir / "missing.jpg"; }, append, ENOENT},
        {"no folder: a description", [](const fs::path &dir) { return dir / "missing" / "show.txt"; }, describe,
         ENOENT},
        {"a folder: an update", folder, append, EISDIR},
        {"a folder: a description", folder, describe, EISDIR},
        {"a file without write permission: an update", readOnly, append, EACCES},
        {"a file without write permission: a rewrite", readOnly, rewrite, EACCES},
        {"a file without write permission: a description", readOnly, describe, EACCES},
        {"an offset where no segment of the code is (stale)", plain,
         [data](const std::string &path) { return UpdateJPEGFile(path.c_str(), 101, 0, data.data(), 3, kCode); },
         EINVAL},
        {"an offset at the end where the segment is not", plain,
         [data](const std::string &path) { return UpdateJPEGFile(path.c_str(), 100, 1, data.data(), 3, kCode); },
         EINVAL},
        {"more data than a segment holds", plain,
         [](const std::string &path) {
             const Bytes big = Filler(32762, 3);
             return UpdateJPEGFile(path.c_str(), -1, 0, big.data(), 32762, kCode);
         },
         EINVAL},
        {"a null path", plain,
         [data](const std::string &) { return UpdateJPEGFile(nullptr, -1, 0, data.data(), 3, kCode); }, EINVAL},
        {"a rewrite of a file over 2 GiB",
         [](const fs::path &dir) {
             MakeOverTwoGiB(dir / "large.jpg");
             return dir / "large.jpg";
         },
         rewrite, EFBIG},
#ifndef _WIN32
        {"a FIFO: an update",
         [](const fs::path &dir) {
             EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
             return dir / "fifo";
         },
         append, ENOTSUP},
        {"a FIFO: a description",
         [](const fs::path &dir) {
             EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
             return dir / "fifo";
         },
         describe, ENOTSUP},
#else
        {"a device's name: an update", [](const fs::path &dir) { return dir / "COM1.jpg"; }, append, ENOTSUP},
        {"a device's name: a description", [](const fs::path &dir) { return dir / "nul.txt"; }, describe, ENOTSUP},
        {"a stream of a file: an update",
         [plain](const fs::path &dir) { return fs::path(PathArg(plain(dir)) + ":stream"); }, append, EINVAL},
        {"a stream of a file: a description",
         [plain](const fs::path &dir) { return fs::path(PathArg(plain(dir)) + ":stream"); }, describe, EINVAL},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = c.make(dir.path());
        const std::vector<std::string> before = FileNames(dir.path());
        int result = -1;
        const int error = ErrorAfter([&] { return c.call(PathArg(path)); }, result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(FileNames(dir.path()), before);
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) fs::permissions(path, fs::perms::owner_all, ec);
    }
}

#ifndef _WIN32
// A file system mounted read-only: EROFS, the file as it was.
TEST(Refusals, AReadOnlyFileSystemGivesErofs) {
    TempDir dir;
    const fs::path mount = dir / "ro";
    fs::create_directory(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): needs root and mount rights";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mount};
    const Bytes before = Join({Filler(100, 1), TaggedSegment(kCode, Text("old"))});
    WriteFile(mount / "picture.jpg", before);
    ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
    for (const Replacing &r : ChangingCalls()) {
        SCOPED_TRACE(r.name);
        int result = -1;
        const int error = ErrorAfter([&] { return r.call(PathArg(mount / "picture.jpg")); }, result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, EROFS) << std::strerror(error);
        EXPECT_EQ(ReadFile(mount / "picture.jpg"), before);
    }
}
#endif

// ---- Large files and holes -------------------------------------------------------

// A file of `head`, then a hole of `hole` bytes, then `tail`.
void MakeSparse(const fs::path &file, const Bytes &head, std::uint64_t hole, const Bytes &tail) {
    WriteFile(file, head);
    fs::resize_file(file, head.size() + hole);
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char *>(tail.data()), static_cast<std::streamsize>(tail.size()));
    ASSERT_TRUE(out.good());
}

#ifndef _WIN32
// The bytes the file takes on the device.
std::uint64_t Allocated(const fs::path &file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}
#endif

// The last `count` bytes of a file, however large.
Bytes LastBytes(const fs::path &file, std::uint64_t count) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(-static_cast<std::streamoff>(count), std::ios::end);
    Bytes out(count);
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(count));
    EXPECT_TRUE(in.good());
    return out;
}

// A file with a hole of 64 MiB keeps it through every replacing update: the
// part of the file that is streamed over by where the holes are, the part
// that is planned in memory by its blocks of zeros.
TEST(LargeFiles, HolesStayHoles) {
    constexpr std::uint64_t kHole = std::uint64_t{64} << 20;
    const Bytes head = Join({Bytes{0xFF, 0xD8}, Filler(4094, 1)});
    const Bytes old = TaggedSegment(kCode, Text("old"));
    const Bytes tail = Join({Filler(1000, 2), Bytes{0xFF, 0xD9}});
    const Bytes data = Text("new");
    struct Case {
        const char *what;
        Bytes before, after;  // head and tail; the hole between
        int offset, truncate;
    };
    for (const Case &c : std::vector<Case>{
             {"at the end (streamed)", head, Join({tail, old}), -2, 1},
             {"in the middle (planned whole)", Join({head, old}), tail, 4096, 0},
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto file = dir / "sparse.jpg";
        MakeSparse(file, c.before, kHole, c.after);
        const int offset = c.offset == -2 ? static_cast<int>(c.before.size() + kHole + tail.size()) : c.offset;
        ASSERT_EQ(UpdateJPEGFile(PathArg(file).c_str(), offset, c.truncate, data.data(), 3, kCode), 1);
        EXPECT_EQ(fs::file_size(file), head.size() + kHole + tail.size() + 11);
        EXPECT_EQ(LastBytes(file, tail.size() + 11), Join({tail, TaggedSegment(kCode, data)}));
#ifndef _WIN32
        EXPECT_LT(Allocated(file), std::uint64_t{1} << 20) << "the hole was filled in";
#endif
    }
}

#ifndef _WIN32
// A file of 2 GiB or more (mostly a hole, here) is updated: torn bytes at its
// end are cut in place, and a file with a second name is rewritten by
// streaming, in memory bounded by a small buffer and the file's last bytes.
// (A segment in its middle, which needs the whole file planned, is refused
// with EFBIG.)
TEST(LargeFiles, AFileOverTwoGiBIsUpdated) {
    constexpr std::uint64_t kHole = (std::uint64_t{1} << 31) + 4096;
    const Bytes head = Join({Bytes{0xFF, 0xD8}, Filler(4094, 1)});
    const Bytes picture = Join({Filler(1000, 2), Bytes{0xFF, 0xD9}});
    const Bytes data = Text("over two gigabytes");
    const Bytes segment = TaggedSegment(kCode, data);
    struct Case {
        const char *what;
        Bytes tail;  // behind the hole
        bool linked;
    };
    for (const Case &c : std::vector<Case>{
             {"a torn tail of 2 bytes", Join({picture, Bytes{0xFF, 0xEB}}), false},
             {"a second hard link", picture, true},
             {"a second hard link and a torn tail", Join({picture, Bytes{0xFF, 0xEB}}), true},
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto file = dir / "large.jpg";
        MakeSparse(file, head, kHole, c.tail);
        if (c.linked) fs::create_hard_link(file, dir / "second");
        int result = -1;
        const int error = ErrorAfter(
            [&] { return UpdateJPEGFile(PathArg(file).c_str(), -1, 0, data.data(), static_cast<int>(data.size()), kCode); },
            result);
        ASSERT_EQ(result, 1) << std::strerror(error);
        EXPECT_EQ(fs::file_size(file), head.size() + kHole + picture.size() + segment.size());
        EXPECT_EQ(LastBytes(file, picture.size() + segment.size()), Join({picture, segment}));
        EXPECT_LT(Allocated(file), std::uint64_t{1} << 20) << "the hole was filled in";
        if (c.linked) {
            EXPECT_EQ(fs::file_size(dir / "second"), head.size() + kHole + c.tail.size());
            EXPECT_EQ(LastBytes(dir / "second", c.tail.size()), c.tail);
        }
    }
}
#endif

// ---- Stale new files and concurrent hosts ---------------------------------------

// A child that holds a file as a live writer of a new file does (locked on
// POSIX, open on Windows) until it is killed; it says so by making
// "<file>.held".
constexpr const char *kHoldVariable = "VESKA_HOLD_FILE";
const int kHolder = [] {
    const char *file = std::getenv(kHoldVariable);
    if (file == nullptr) return 0;
#ifdef _WIN32
    const HANDLE h = CreateFileA(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) std::exit(2);
#else
    const int fd = ::open(file, O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::exit(2);
#endif
    // Whole before it has its name: the parent removes it.
    WriteFile(std::string(file) + ".part", {});
    fs::rename(std::string(file) + ".part", std::string(file) + ".held");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}();

// At least `duration`, however early a sleep comes back (under Wine a
// sleep of the test program can end early once other programs have run).
void Pause(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(until - now);
}

void WaitFor(const fs::path &file) {
    for (int i = 0; i < 6000 && !fs::exists(file); ++i) Pause(std::chrono::milliseconds(10));
}

// What killed changes leave (new files of the library's naming and of the
// tool's) goes with the next replacement in the folder, once no live process
// holds it; one that a live process still writes stays.
TEST(StaleNewFiles, TheNextReplacementRemovesThoseNobodyHolds) {
    TempDir dir;
    const auto file = dir / "photo.jpg";
    const Bytes picture = Filler(3000, 3);
    WriteFile(file, Join({picture, TaggedSegment(kCode, Text("old"))}));
    for (const char *stale : {"~vsk1a2b.tmp", "~vsk00ff0.tmp", ".veska-0123abcd.tmp", "~vsk9999.tmp"})
        WriteFile(dir / stale, Text("left by a killed change"));
    // Names that only look alike, and what is no file, stay.
    WriteFile(dir / "~vskgood.tmp", Text("not hex"));
    WriteFile(dir / "~vsk12.tmp", Text("too short"));
    fs::create_directory(dir / "~vsk7777.tmp");
    auto holder = ChildProcess::Start(kHoldVariable, PathArg(dir / "~vsk9999.tmp"));
    ASSERT_TRUE(holder.has_value());
    WaitFor(dir / "~vsk9999.tmp.held");
    ASSERT_TRUE(fs::exists(dir / "~vsk9999.tmp.held"));
    fs::remove(dir / "~vsk9999.tmp.held");
    const Bytes data = Text("new");
    ASSERT_EQ(UpdateJPEGFile(PathArg(file).c_str(), 3000, 1, data.data(), 3, kCode), 1);
    EXPECT_EQ(FileNames(dir.path()),
              (std::vector<std::string>{"photo.jpg", "~vsk12.tmp", "~vsk7777.tmp", "~vsk9999.tmp", "~vskgood.tmp"}));
    EXPECT_EQ(ReadFile(dir / "~vsk9999.tmp"), Text("left by a killed change"));
    holder->Kill();
    holder->Wait();
    ASSERT_EQ(WriteDescription(PathArg(dir / "show.txt")), 1);
    EXPECT_EQ(FileNames(dir.path()),
              (std::vector<std::string>{"photo.jpg", "show.txt", "~vsk12.tmp", "~vsk7777.tmp", "~vskgood.tmp"}));
}

// Two hosts update one file at once, each with its own code, each from its
// own lookup of the file as it finds it. No update that returned 1 is ever
// undone by the other's: each host finds its last segment every time it
// looks. (A lookup made stale by the other host's update, while this one
// waited for the file, is refused with 0; the host looks again.)
constexpr const char *kCodeLoopVariable = "VESKA_CODE_LOOP";  // "<code> <rounds> <file>"
Bytes CodeRoundData(int code, int round) {
    return Join({Text(std::to_string(code) + " round " + std::to_string(round) + " "),
                 Filler(static_cast<std::size_t>(50 + (round * 37) % 300), static_cast<std::uint8_t>(round))});
}
const int kCodeLoop = [] {
    const char *task = std::getenv(kCodeLoopVariable);
    if (task == nullptr) return 0;
    int code = 0, rounds = 0;
    char file[4096] = {};
    if (std::sscanf(task, "%d %d %4095[^\n]", &code, &rounds, file) != 3) std::exit(2);
    Bytes last;
    long refused = 0;
    for (int round = 0; round < rounds;) {
        Bytes now;
        try {
            now = ReadFile(file);
        } catch (const std::exception &) {
            // Windows lets no reader in while the name changes hands: again.
            if (++refused > 100L * rounds) std::exit(4);
            continue;
        }
        int atEnd = 0;
        short length = 0;
        const int offset = FindMarkerPosition(now.data(), static_cast<int>(now.size()), code, &atEnd, &length);
        if (!last.empty() &&
            (offset < 0 || static_cast<std::size_t>(length) != last.size() ||
             !std::equal(last.begin(), last.end(), now.begin() + offset + 8)))
            std::exit(10);  // an update that returned 1 was undone
        const Bytes data = CodeRoundData(code, round);
        if (UpdateJPEGFile(file, offset, atEnd, data.data(), static_cast<int>(data.size()), code) == 1) {
            last = data;
            ++round;
        } else if (++refused > 100L * rounds) {
            std::exit(4);
        }
    }
    std::exit(0);
}();

#ifdef _WIN32
// The same path by another spelling of its folder, where there is one: under
// Wine, through the drive that holds the whole Unix tree (Z:), for a path on
// another drive.
std::optional<std::string> OtherSpelling(const std::string &path) {
    using ToUnix = char *(CDECL *)(const wchar_t *);
    const auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix == nullptr || path.size() < 2 || path[1] != ':' || path[0] == 'Z' || path[0] == 'z') return std::nullopt;
    wchar_t wide[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH) == 0) return std::nullopt;
    char *unixName = toUnix(wide);
    if (unixName == nullptr) return std::nullopt;
    std::string other = std::string("Z:") + unixName;
    HeapFree(GetProcessHeap(), 0, unixName);
    std::replace(other.begin(), other.end(), '/', '\\');
    if (other.size() >= MAX_PATH || GetFileAttributesA(other.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return other;
}
#endif

// Each host names the file its own way: the same path, and on Windows
// another spelling of its folder too (another drive letter, as another
// machine's mapping of a share would be).
TEST(ConcurrentHosts, NoUpdateThatReturnedOneIsUndone) {
    TempDir dir;
    const auto file = dir / "shared.jpg";
    const Bytes picture = Join({Bytes{0xFF, 0xD8}, Filler(20000, 9), Bytes{0xFF, 0xD9}});
#ifdef _WIN32
    constexpr int kRounds = 60;
#else
    constexpr int kRounds = 150;
#endif
    const int codes[2] = {0xE2FF, 0xEBFF};
    std::vector<std::pair<std::string, std::string>> namings = {{PathArg(file), PathArg(file)}};
#ifdef _WIN32
    WriteFile(file, picture);
    if (const auto other = OtherSpelling(PathArg(file))) {
        namings.push_back({PathArg(file), *other});
    } else {
        std::printf("SKIP: ConcurrentHosts: no other spelling of %s's folder here\n", PathArg(file).c_str());
    }
#endif
    for (const auto &[first, second] : namings) {
        SCOPED_TRACE(first + " and " + second);
        WriteFile(file, picture);
        std::vector<ChildProcess> hosts;
        for (int i = 0; i < 2; ++i) {
            auto host = ChildProcess::Start(kCodeLoopVariable, std::to_string(codes[i]) + " " +
                                                                   std::to_string(kRounds) + " " +
                                                                   (i == 0 ? first : second));
            ASSERT_TRUE(host.has_value());
            hosts.push_back(std::move(*host));
        }
        for (ChildProcess &host : hosts) EXPECT_EQ(host.Wait(), 0) << "10: an update that returned 1 was undone";
        // Both last segments are there, after the picture.
        const Bytes now = ReadFile(file);
        ASSERT_TRUE(std::equal(picture.begin(), picture.end(), now.begin()));
        for (int code : codes) {
            int atEnd = 0;
            short length = 0;
            const int offset = FindMarkerPosition(now.data(), static_cast<int>(now.size()), code, &atEnd, &length);
            ASSERT_GE(offset, 0);
            const Bytes expected = CodeRoundData(code, kRounds - 1);
            EXPECT_EQ(Bytes(now.begin() + offset + 8, now.begin() + offset + 8 + length), expected);
        }
        EXPECT_EQ(now.size(), picture.size() + 16 + CodeRoundData(codes[0], kRounds - 1).size() +
                                  CodeRoundData(codes[1], kRounds - 1).size());
        EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"shared.jpg"});
    }
}

// Several hosts append to one file at once, each its own segments with
// its own code. Appends take turns by the file's change lock, also where the
// folder takes no lock file beside the file (Windows: a byte-range lock of
// the file itself instead): every segment an append returned 1 for stands
// whole in the file, none over another.
constexpr const char *kAppendLoopVariable = "VESKA_APPEND_LOOP";  // "<code> <rounds> <start signal>|<file>"
Bytes AppendRoundData(int code, int round) {
    return Join({Text(std::to_string(code) + " appends round " + std::to_string(round) + " "),
                 Filler(static_cast<std::size_t>(40 + (round * 53) % 200), static_cast<std::uint8_t>(code + round))});
}
const int kAppendLoop = [] {
    const char *task = std::getenv(kAppendLoopVariable);
    if (task == nullptr) return 0;
    int code = 0, rounds = 0;
    char go[4096] = {}, file[4096] = {};
    if (std::sscanf(task, "%d %d %4095[^|]|%4095[^\n]", &code, &rounds, go, file) != 4) std::exit(2);
    // All at once: each waits for the others to have started.
    for (int i = 0; i < 60000 && !fs::exists(go); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int round = 0; round < rounds; ++round) {
        const Bytes data = AppendRoundData(code, round);
        if (UpdateJPEGFile(file, -1, 0, data.data(), static_cast<int>(data.size()), code) != 1) std::exit(3);
    }
    std::exit(0);
}();

TEST(ConcurrentHosts, AppendsTakeTurns) {
    TempDir dir;
    fs::path file = dir / "appended.jpg";
    const fs::path go = dir / "go";  // the start signal
#ifdef _WIN32
    // Where the point is: a folder that takes no lock file (win_closed_folder).
    if (const char *closed = std::getenv("VESKA_CLOSED_FOLDER")) file = fs::path(closed) / "shared.jpg";
#endif
#ifdef _WIN32
    constexpr int kRounds = 80;  // without the lock, some are lost within the first few dozen
#else
    constexpr int kRounds = 150;
#endif
    const Bytes picture = Join({Bytes{0xFF, 0xD8}, Filler(5000, 4), Bytes{0xFF, 0xD9}});
    WriteFile(file, picture);
    const int codes[4] = {0xE1FF, 0xE2FF, 0xE3FF, 0xE4FF};
    std::vector<ChildProcess> hosts;
    for (int code : codes) {
        auto host = ChildProcess::Start(kAppendLoopVariable, std::to_string(code) + " " + std::to_string(kRounds) +
                                                                 " " + PathArg(go) + "|" + PathArg(file));
        ASSERT_TRUE(host.has_value());
        hosts.push_back(std::move(*host));
    }
    // Once every host has had time to start (under Wine a start takes a
    // while), all go at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    WriteFile(go, {});
    for (ChildProcess &host : hosts) EXPECT_EQ(host.Wait(), 0) << "3: an append returned 0";
    // The picture, then whole segments one behind another: each host's in
    // the order of its rounds.
    const Bytes now = ReadFile(file);
    ASSERT_TRUE(now.size() >= picture.size() && std::equal(picture.begin(), picture.end(), now.begin()));
    std::map<int, int> next;
    std::size_t at = picture.size();
    while (at + 8 <= now.size()) {
        const int code = now[at] | now[at + 1] << 8;
        const int length = now[at + 2] | now[at + 3] << 8;
        ASSERT_TRUE(at + length + 2 <= now.size() && length >= 6) << "a broken segment at " << at;
        const Bytes expected = TaggedSegment(static_cast<std::uint16_t>(code), AppendRoundData(code, next[code]));
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), now.begin() + static_cast<std::ptrdiff_t>(at)))
            << "at " << at << ": not round " << next[code] << " of " << std::hex << code;
        ++next[code];
        at += static_cast<std::size_t>(length) + 2;
    }
    EXPECT_EQ(at, now.size());
    for (int code : codes) EXPECT_EQ(next[code], kRounds) << std::hex << code;
}

// ---- The name is never empty ---------------------------------------------------

// A host that updates a file's segment at the end, over and over, is killed
// at random moments by another program, while a thread of the test looks at
// the file's name in a tight loop. The name must hold a file at every instant
// (the old one or the new one: a replacement has no moment without either),
// after each kill the file must be a whole picture with one whole segment,
// and temporary files of killed updates must not pile up: the next
// replacement in the folder removes them.
constexpr const char *kLoopVariable = "VESKA_UPDATE_LOOP";
const Bytes &LoopPicture() {
    static const Bytes picture = Join({Bytes{0xFF, 0xD8}, Filler(30000, 5), Bytes{0xFF, 0xD9}});
    return picture;
}
Bytes RoundData(std::uint32_t round) {
    Bytes data = Text("round");
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(round >> (8 * i)));
    const Bytes tail = Filler(100 + round % 400, static_cast<std::uint8_t>(round));
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}
// The round whose segment the file ends with, when it is the picture and one
// whole segment of a round; -1 otherwise.
long long RoundOf(const Bytes &file) {
    const Bytes &picture = LoopPicture();
    if (file.size() < picture.size() + 17 || !std::equal(picture.begin(), picture.end(), file.begin())) return -1;
    int atEnd = 0;
    short length = 0;
    const int offset = FindMarkerPosition(file.data(), static_cast<int>(file.size()), kCode, &atEnd, &length);
    if (offset != static_cast<int>(picture.size()) || file.size() != picture.size() + 8 + length) return -1;
    const Bytes data(file.begin() + offset + 8, file.end());
    const std::uint32_t round = data[5] | data[6] << 8 | data[7] << 16 | static_cast<std::uint32_t>(data[8]) << 24;
    return data == RoundData(round) ? static_cast<long long>(round) : -1;
}

bool NameHoldsAFile(const std::string &path) {
#ifdef _WIN32
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
#endif
}

// The child: at-end updates of the file for ever, from what the lookup says.
const int kUpdateLoop = [] {
    const char *file = std::getenv(kLoopVariable);
    if (file == nullptr) return 0;
    for (std::uint32_t round = 1;; ++round) {
        Bytes now;
        try {
            now = ReadFile(file);
        } catch (const std::exception &) {
            continue;  // the name held no file: the parent sees that too
        }
        const long long last = RoundOf(now);
        if (last >= 0) round = static_cast<std::uint32_t>(last) + 1;
        int atEnd = 0;
        short length = 0;
        const int offset = FindMarkerPosition(now.data(), static_cast<int>(now.size()), kCode, &atEnd, &length);
        const Bytes data = RoundData(round);
        UpdateJPEGFile(file, offset, atEnd, data.data(), static_cast<int>(data.size()), kCode);
    }
}();

TEST(Replacement, TheNameHoldsTheOldFileOrTheNewOneAtEveryInstant) {
    TempDir dir;
    const auto file = dir / "photo.jpg";
    const std::string path = PathArg(file);
    WriteFile(file, Join({LoopPicture(), TaggedSegment(kCode, RoundData(0))}));
    // The thread that looks at the name, stopped however the test ends.
    struct Watcher {
        std::string path;
        std::atomic<bool> stop{false};
        std::atomic<long> looks{0}, empty{0};
        std::thread thread{[this] {
            while (!stop.load()) {
                if (!NameHoldsAFile(path)) ++empty;
                ++looks;
            }
        }};
        explicit Watcher(std::string p) : path(std::move(p)) {}
        ~Watcher() { Stop(); }
        void Stop() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } watcher(path);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay(0, 60);
    constexpr int kKills = 40;
    long long rounds = 0;
    std::size_t mostLeft = 0;
    int kill = 0;
    for (; kill < kKills; ++kill) {
        auto child = ChildProcess::Start(kLoopVariable, path);
        ASSERT_TRUE(child.has_value());
        // Once the host has made an update of its own (it may take a while
        // to start: under Wine, an emulator or a sanitizer), at a random
        // moment of its loop.
        for (int wait = 0; wait < 20000; ++wait) {
            try {
                if (RoundOf(ReadFile(file)) > rounds) break;
            } catch (const std::exception &) {
                // Windows lets no reader in while the name changes hands.
            }
            Pause(std::chrono::milliseconds(1));
        }
        Pause(std::chrono::milliseconds(delay(random)));
        child->Kill();
        child->Wait();
        if (!NameHoldsAFile(path)) {
            ADD_FAILURE() << "no file under the name after kill " << kill << ": "
                          << testing::PrintToString(FileNames(dir.path()));
            break;
        }
        const Bytes now = ReadFile(file);
        const long long round = RoundOf(now);
        if (round < 0) {
            ADD_FAILURE() << "after kill " << kill << " the file is neither old nor new (" << now.size() << " bytes)";
            break;
        }
        rounds = round;
        std::vector<std::string> names = FileNames(dir.path());
        names.erase(std::remove(names.begin(), names.end(), "photo.jpg"), names.end());
        mostLeft = std::max(mostLeft, names.size());
        // What one killed update left: its temporary file, until the next
        // replacement removes it.
        EXPECT_LE(names.size(), 1u) << "after kill " << kill << ": " << testing::PrintToString(names);
    }
    watcher.Stop();
    std::cout << "killed " << kill << " times in " << rounds << " updates; the name looked at "
              << watcher.looks.load() << " times, empty " << watcher.empty.load() << " times; at most " << mostLeft
              << " leftovers" << std::endl;
    EXPECT_EQ(watcher.empty.load(), 0) << "the name held no file " << watcher.empty.load() << " times in "
                                       << watcher.looks.load() << " looks";
    ASSERT_EQ(kill, kKills);
    // The next update, made from what the lookup reports, leaves the folder
    // holding the file alone.
    const Bytes now = ReadFile(file);
    int atEnd = 0;
    short length = 0;
    const int offset = FindMarkerPosition(now.data(), static_cast<int>(now.size()), kCode, &atEnd, &length);
    const Bytes data = RoundData(static_cast<std::uint32_t>(rounds + 1));
    ASSERT_EQ(UpdateJPEGFile(path.c_str(), offset, atEnd, data.data(), static_cast<int>(data.size()), kCode), 1);
    EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"photo.jpg"});
    // Every host made at least one update before it was killed.
    EXPECT_GE(rounds, kKills);
    RecordProperty("updates_between_kills", static_cast<int>(rounds));
}

}  // namespace
