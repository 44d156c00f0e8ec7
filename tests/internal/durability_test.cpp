// Files under kills: each path that changes a file runs in a child process
// (this program started again) that the fault switch ends just before its
// 1st, 2nd, ... file-changing call, until a run gets through. After every
// ending the file must hold its old bytes or its new ones, and the next
// update, made from what the lookup then reports, must give the expected
// file. The recorded call sequence shows the order that makes a reported
// success survive a power cut: the new file flushed before it takes the old
// name, the folder flushed after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "veska32.h"
#include "faults/faults.h"
#include "durability/replace.h"
#include "support/child_process.h"
#include "support/taggedsegment_support.h"
#include "support/test_support.h"

namespace {

using namespace veska::test;
namespace faults = veska::platform::faults;
using faults::Change;

constexpr std::uint16_t kCode = 0xEBFF;
constexpr std::uint16_t kOther = 0xECFF;
constexpr const char *kChildVariable = "VESKA_KILL_POINT";  // "<path> <how> <n> <file>"
constexpr const char *kPresenterText = "PRESENTER\r\n{\r\n}\r\n\r\nMEDIA\r\n{\r\nFILE=lake.jpg\r\nwhen=dawn\r\n}\r\n";

// One way of changing a file: its bytes before and after, and the call.
// For the segment paths, `kept` is the file without its segment: what the
// next update, made from the lookup, puts the next segment behind.
struct KillPath {
    std::string name;
    Bytes before;
    Bytes after;
    Bytes kept;
    bool presenter = false;
    int offset = -1;
    int truncate = 0;
    // Each run starts with a stale new file of a killed change beside the
    // file (which the run removes), or with a second name of the file (a
    // hard link, which keeps the old bytes).
    bool stale = false;
    bool linked = false;
    // The tool's outputs, by the same replacement: a new output where no
    // file is (no file taken meanwhile is ever replaced), or one that
    // replaces a file, as --force does, keeping times and mode (-p).
    enum class Output { None, New, Forced } output = Output::None;
    // No new file can be made beside the file (the first creation fails, as
    // in a folder that takes none): torn bytes at its end are cut in place.
    bool noNewFile = false;
    // The `before` bytes from holeFrom on for holeSize bytes are a hole of
    // the file (zeros there): the rewrite keeps holes.
    std::size_t holeFrom = 0, holeSize = 0;
};

constexpr const char *kStaleName = "~vsk0bad.tmp";
constexpr const char *kLinkName = "second-name";

const Bytes &NewData() {
    static const Bytes data = Filler(700, 8);
    return data;
}

std::vector<KillPath> KillPaths() {
    const Bytes picture = Filler(6000, 7);
    const Bytes other = TaggedSegment(kOther, Text("other code"));
    const Bytes old = TaggedSegment(kCode, Text("old data"));
    const Bytes seg = TaggedSegment(kCode, NewData());
    const Bytes f1 = Filler(300, 2), f2 = Filler(40, 3);
    std::vector<KillPath> paths;
    paths.push_back({"append", picture, Join({picture, seg}), picture});
    paths.push_back({"at-end", Join({picture, other, old}), Join({picture, other, seg}), Join({picture, other}),
                     false, 6000 + 18, 1});
    paths.push_back({"rewrite", Join({picture, old, f1, old, f2}), Join({picture, f1, f2, seg}),
                     Join({picture, f1, f2}), false, 6000, 0});
    const Bytes torn = TaggedSegment(kCode, Filler(30, 4), 400);
    paths.push_back({"append-over-torn", Join({picture, torn}), Join({picture, seg}), picture});
    KillPath cut{"append-over-torn-cut-in-place", Join({picture, torn}), Join({picture, seg}), picture};
    cut.noNewFile = true;
    paths.push_back(cut);
    paths.push_back({"at-end-over-stale", Join({picture, other, old}), Join({picture, other, seg}),
                     Join({picture, other}), false, 6000 + 18, 1, true});
    paths.push_back({"append-hard-linked", picture, Join({picture, seg}), picture, false, -1, 0, false, true});
    // Longer than the part of a file a rewrite plans: the rest is streamed.
    const Bytes longer = Filler(600 * 1024, 9);
    paths.push_back({"at-end-streamed", Join({longer, other, old}), Join({longer, other, seg}), Join({longer, other}),
                     false, 600 * 1024 + 18, 1});
    // A rewrite in the middle of a file longer than the parts it plans: the
    // bytes in front of each segment of the code, between them and in front
    // of the last ones go over as they are read, and the new file is cut
    // back where a buffer read past the bytes to keep in front of a part.
    const Bytes lead = Filler(1200 * 1024, 11), between = Filler(800 * 1024, 12), last = Filler(700 * 1024, 13);
    paths.push_back({"rewrite-streamed", Join({lead, old, between, old, last}), Join({lead, between, last, seg}),
                     Join({lead, between, last}), false, 1200 * 1024, 0});
    // A hole of 256 KiB behind the old segment: planned whole, holes kept.
    KillPath sparse{"rewrite-sparse", Join({picture, old, Bytes(256 * 1024, 0), f2}), Join({picture, Bytes(256 * 1024, 0), f2, seg}),
                    Join({picture, Bytes(256 * 1024, 0), f2}), false, 6000, 0};
    sparse.holeFrom = 8192;
    sparse.holeSize = 240 * 1024;
    paths.push_back(sparse);
    const std::string text = kPresenterText;
    paths.push_back({"presenter", Text("PRESENTER\r\n{\r\n}\r\n\r\nMEDIA\r\n{\r\nFILE=old.jpg\r\n}\r\n"),
                     Bytes(text.begin(), text.end()), {}, true});
    KillPath fresh{"tool-new-output", {}, NewData(), {}};
    fresh.output = KillPath::Output::New;
    paths.push_back(fresh);
    KillPath forced{"tool-forced-output", Join({picture, old}), NewData(), {}};
    forced.output = KillPath::Output::Forced;
    paths.push_back(forced);
    return paths;
}

// A tool's output of the new data by the library's replacement, as the tool
// makes it; 1 when it is in place.
int ToolOutput(const std::string &file, bool mayReplace, bool keepTimes) {
    namespace pf = veska::platform;
    pf::ReplaceRules rules;
    rules.mayReplace = mayReplace;
    pf::Replacement out;
    const pf::Path path = pf::PathFromHost(file.c_str());
    if (out.Begin(path, rules) != pf::Replacement::Result::Done) return 0;
    if (!out.Write(NewData().data(), static_cast<std::int64_t>(NewData().size()))) return 0;
    if (keepTimes) {
        pf::FileStatus status;
        if (!pf::StatusOf(path, status)) return 0;
        out.KeepTimesOf(status, true);
    }
    return out.Commit() == pf::Replacement::Result::Done ? 1 : 0;
}

// The folder as each run of the path starts from: the file as it was before
// (none for a new output), and the stale new file or second name it asks for.
void Prepare(const KillPath &path, const std::filesystem::path &dir) {
    const auto file = dir / "file";
    if (path.output == KillPath::Output::New)
        std::filesystem::remove(file);
    else if (path.holeSize == 0)
        WriteFile(file, path.before);
    else {
        const auto part = [&](std::size_t from, std::size_t to) {
            return Bytes(path.before.begin() + static_cast<std::ptrdiff_t>(from),
                         path.before.begin() + static_cast<std::ptrdiff_t>(to));
        };
        WriteFile(file, part(0, path.holeFrom));
        std::filesystem::resize_file(file, path.holeFrom + path.holeSize);
        std::ofstream out(file, std::ios::binary | std::ios::app);
        const Bytes tail = part(path.holeFrom + path.holeSize, path.before.size());
        out.write(reinterpret_cast<const char *>(tail.data()), static_cast<std::streamsize>(tail.size()));
    }
    if (path.stale) WriteFile(dir / kStaleName, Text("left by a killed change"));
    if (path.linked) {
        std::filesystem::remove(dir / kLinkName);
        std::filesystem::create_hard_link(file, dir / kLinkName);
    }
}

// The file's bytes; none where there is no file.
Bytes Contents(const std::filesystem::path &file) { return std::filesystem::exists(file) ? ReadFile(file) : Bytes{}; }

// The call of the path on the file; its result.
int MakeChange(const KillPath &path, const std::string &file) {
    if (path.noNewFile) faults::Arm(faults::Fault::Create);
    if (path.output != KillPath::Output::None)
        return ToolOutput(file, path.output == KillPath::Output::Forced, path.output == KillPath::Output::Forced);
    if (!path.presenter)
        return UpdateJPEGFile(file.c_str(), path.offset, path.truncate, NewData().data(),
                              static_cast<int>(NewData().size()), kCode);
    VESKA_HGLOBAL description = CreatePresenterFile();
    MediaEntry *media = AddMediaToPresenterFile(description, "lake.jpg");
    AddKeyToMedia(description, media, "when", "dawn");
    const int result = WritePresenterFile(description, file.c_str());
    ClosePresenterFile(description);
    return result;
}

// The file-changing calls of a whole run of the path's change.
std::vector<Change> RecordedCalls(const KillPath &path, const std::filesystem::path &file) {
    faults::Record();
    const int result = MakeChange(path, PathArg(file));
    std::vector<Change> calls = faults::Recorded();
    faults::Reset();
    EXPECT_EQ(result, 1);
    return calls;
}

// Started again as a child: make the change, ended by the switch before the
// nth file-changing call. Runs before main, so nothing of the test framework
// is involved.
const int kChildRun = [] {
    const char *task = std::getenv(kChildVariable);
    if (task == nullptr) return 0;
    std::istringstream in(task);
    std::string name, how, file;
    int n = 0;
    in >> name >> how >> n;
    std::getline(in >> std::ws, file);
    for (const KillPath &path : KillPaths()) {
        if (path.name != name) continue;
        if (how == "halfway")
            faults::EndHalfwayThrough(n);
        else
            faults::EndBefore(n);
        const int result = MakeChange(path, file);
        std::exit(result == 1 ? 0 : 1);
    }
    std::exit(2);
}();

// Runs this program again as a child with the task; its exit status, or -1.
int RunChild(const std::string &task) { return RunSelfAsChild(kChildVariable, task); }

std::string Describe(const Bytes &now, const KillPath &path) {
    if (now == path.before) return "old";
    if (now == path.after) return "new";
    return "neither (" + std::to_string(now.size()) + " bytes)";
}

// The next update as a host makes it, from what the lookup reports now.
void ExpectNextUpdate(const KillPath &path, const std::filesystem::path &file) {
    if (path.output != KillPath::Output::None) {
        // The next run puts its output in place whatever the ended one left.
        ASSERT_EQ(ToolOutput(PathArg(file), true, false), 1);
        EXPECT_EQ(ReadFile(file), path.after);
        return;
    }
    if (path.presenter) {
        ASSERT_EQ(MakeChange(path, PathArg(file)), 1);
        EXPECT_EQ(ReadFile(file), path.after);
        return;
    }
    const Bytes now = ReadFile(file);
    int atEnd = 0;
    short dataLength = 0;
    const int offset = FindMarkerPosition(now.data(), static_cast<int>(now.size()), kCode, &atEnd, &dataLength);
    const Bytes next = Text("the next update");
    ASSERT_EQ(UpdateJPEGFile(PathArg(file).c_str(), offset, atEnd, next.data(), static_cast<int>(next.size()),
                             kCode),
              1);
    EXPECT_EQ(ReadFile(file), Join({path.kept, TaggedSegment(kCode, next)}));
}

// Apart from the file itself, at most the new file of the ended run, which
// nothing depends on and which the next replacement in the folder removes:
// every run starts from the same folder, so that the nth call is the same
// call in each.
void ExpectOnlyALeftover(const std::filesystem::path &dir) {
    std::vector<std::string> names = FileNames(dir);
    for (const char *own : {"file", kStaleName, kLinkName})
        names.erase(std::remove(names.begin(), names.end(), own), names.end());
    EXPECT_LE(names.size(), 1u);
    for (const std::string &name : names)
        EXPECT_TRUE(name.rfind("~vsk", 0) == 0 && name.size() > 8 && name.substr(name.size() - 4) == ".tmp")
            << name;
}

// The file after the nth ending of the path's call (`how`: before the call
// or halfway through it), for n = 1, 2, ... until a run gets through; each
// state is checked by `check` and followed by the next update. The number
// of endings tried.
int EveryEnding(const KillPath &path, const std::string &how,
                const std::function<void(const Bytes &now, int n)> &check) {
    TempDir dir;
    const auto file = dir / "file";
    int n = 1;
    for (;; ++n) {
        if (n >= 100) {
            ADD_FAILURE() << "no run got through";
            return n;
        }
        Prepare(path, dir.path());
        const int status = RunChild(path.name + " " + how + " " + std::to_string(n) + " " + PathArg(file));
        const Bytes now = Contents(file);
        // Where no file was, no file (not an empty one) is the old state.
        if (path.output == KillPath::Output::New) {
            EXPECT_EQ(std::filesystem::exists(file), now == path.after) << "ended before call " << n;
        }
        if (path.linked) {
            EXPECT_EQ(ReadFile(dir / kLinkName), path.before) << "the other name, ended before call " << n;
        }
        if (status != faults::kEndedStatus) {
            EXPECT_EQ(status, 0) << "the run that got through reported failure";
            EXPECT_EQ(Describe(now, path), "new");
            return n - 1;
        }
        check(now, n);
        ExpectOnlyALeftover(dir.path());
        ExpectNextUpdate(path, file);
        if (testing::Test::HasFatalFailure()) return n;
        // What the ended run left went with the next update, which
        // replaced the file or, when it appended, was followed by a
        // replacement here (a presenter file beside it).
        if (path.name == "append" || path.name == "append-over-torn" || path.noNewFile) {
            VESKA_HGLOBAL description = CreatePresenterFile();
            EXPECT_EQ(WritePresenterFile(description, PathArg(dir / "beside.txt").c_str()), 1);
            ClosePresenterFile(description);
            std::filesystem::remove(dir / "beside.txt");
        }
        std::vector<std::string> expected = {"file"};
        if (path.linked) expected.push_back(kLinkName);
        EXPECT_EQ(FileNames(dir.path()), expected) << "after the ending before call " << n;
    }
}

std::string Figures(const std::map<std::string, int> &tried) {
    std::string figures;
    for (const auto &[name, count] : tried) figures += name + " " + std::to_string(count) + ", ";
    figures.resize(figures.size() - 2);
    return figures;
}

TEST(KillPoints, EveryEndingLeavesTheOldFileOrTheNewOne) {
    std::map<std::string, int> tried;
    for (const KillPath &path : KillPaths()) {
        SCOPED_TRACE(path.name);
        tried[path.name] = EveryEnding(path, "before", [&](const Bytes &now, int n) {
            // The cut in place leaves the file without its torn bytes,
            // which no lookup tells from the old file.
            const bool cut = path.noNewFile && now == path.kept;
            EXPECT_TRUE(now == path.before || now == path.after || cut)
                << "ended before call " << n << ": " << Describe(now, path);
        });
    }
    std::cout << "kill points tried (all old or new): " << Figures(tried) << std::endl;
    RecordProperty("kill_points", Figures(tried));
}

// A kill or a power cut can also leave a write half done. Where that write
// goes to a new file, the file is still the old one; where it is the append
// in place, the file is the old one and part of the segment, which the
// lookup must not take for a segment, and which the next update removes.
TEST(KillPoints, AWriteEndedHalfwayIsNeverTakenForData) {
    std::map<std::string, int> tried;
    for (const KillPath &path : KillPaths()) {
        SCOPED_TRACE(path.name);
        tried[path.name] = EveryEnding(path, "halfway", [&](const Bytes &now, int n) {
            if (now == path.before || now == path.after || (path.noNewFile && now == path.kept)) return;
            const bool inPlace = path.name == "append" || path.noNewFile;
            ASSERT_TRUE(inPlace && now.size() > path.kept.size() && now.size() < path.after.size() &&
                        std::equal(now.begin(), now.end(), path.after.begin()))
                << "ended halfway through call " << n << ": " << Describe(now, path);
            int atEnd = 0;
            short dataLength = 0;
            EXPECT_EQ(FindMarkerPosition(now.data(), static_cast<int>(now.size()), kCode, &atEnd, &dataLength), -1);
        });
    }
    std::cout << "halfway kill points tried: " << Figures(tried) << std::endl;
    RecordProperty("halfway_kill_points", Figures(tried));
}

#ifndef _WIN32
// The native GlobalAlloc, an export like any other, lets nothing escape when
// its handle table cannot grow: it frees the memory and returns null.
#ifndef _WIN32
// A new file is open to its owner alone until it has the old file's ACL and
// mode: where the old file has an ACL, the group bits of its mode are the
// ACL's mask, and on a file without that ACL they would open it to the
// owning group, which the ACL may shut out (and a descriptor opened then
// stays open). Each run is ended before each call up to the one that gives
// the new file the old one's attributes; what is left of the new file must
// be its owner's alone.
TEST(KillPoints, ANewFileIsItsOwnersAloneUntilItHasTheOldOnesAttributes) {
    for (const KillPath &path : KillPaths()) {
        // No new file; or no old file to take anything from.
        if (path.name == "append" || path.name == "append-over-torn" || path.noNewFile ||
            path.output == KillPath::Output::New)
            continue;
        SCOPED_TRACE(path.name);
        TempDir dir;
        const auto file = dir / "file";
        const auto prepare = [&] {
            Prepare(path, dir.path());
            ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
        };
        prepare();
        std::vector<Change> calls;
        ASSERT_NO_FATAL_FAILURE(calls = RecordedCalls(path, file));
        const auto attributes = std::find(calls.begin(), calls.end(), Change::Attributes);
        ASSERT_NE(attributes, calls.end());
        const int last = static_cast<int>(attributes - calls.begin()) + 1;
        int seen = 0;
        for (int n = 1; n <= last; ++n) {
            for (const std::string &name : FileNames(dir.path()))
                if (name != "file" && name != kLinkName) std::filesystem::remove(dir / name);
            prepare();
            ASSERT_EQ(RunChild(path.name + " before " + std::to_string(n) + " " + PathArg(file)), faults::kEndedStatus);
            for (const std::string &name : FileNames(dir.path())) {
                if (name.rfind("~vsk", 0) != 0 || name == kStaleName) continue;
                ++seen;
                struct stat st {};
                ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 077, 0u) << name << " ended before call " << n << ": mode " << std::oct
                                                << (st.st_mode & 07777);
            }
        }
        EXPECT_GT(seen, 0) << "no ending left the new file";
    }
}
#endif

TEST(NativeBlocks, ATableThatCannotGrowGivesNull) {
    faults::Arm(faults::Fault::Table);
    EXPECT_EQ(GlobalAlloc(VESKA_GMEM_MOVEABLE, 100), nullptr);
    faults::Reset();
    VESKA_HGLOBAL block = GlobalAlloc(VESKA_GMEM_MOVEABLE, 100);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(GlobalFree(block), nullptr);
}
#endif

// ---- Durability order --------------------------------------------------------

const char *NameOf(Change c) {
    switch (c) {
    case Change::Create: return "create";
    case Change::Write: return "write";
    case Change::SetLength: return "set-length";
    case Change::OwnerAndMode: return "owner-and-mode";
    case Change::Attributes: return "attributes";
    case Change::Times: return "times";
    case Change::Flush: return "flush";
    case Change::Replace: return "replace";
    case Change::FlushFolder: return "flush-folder";
    case Change::Remove: return "remove";
    }
    return "?";
}

std::string Sequence(const std::vector<Change> &calls) {
    std::string s;
    for (Change c : calls) s += std::string(s.empty() ? "" : " ") + NameOf(c);
    return s;
}

// ---- The failures of the protocol's own steps -------------------------------------

// Each step of a replacement that can fail, failed through the switch, on an
// update at the end in a folder that holds a stale new file: what the call
// returns, and what the file and the folder hold afterwards.
TEST(ProtocolFaults, EachStepFailsSafely) {
    struct Case {
        const char *what;
        faults::Fault fault;
        int result;
        bool newBytes;     // the file holds the new bytes afterwards (else the old)
        bool staleLeft;    // the stale new file is still there
        int error;         // errno after a 0
    };
    const Bytes picture = Filler(4000, 5);
    const Bytes before = Join({picture, TaggedSegment(kCode, Text("old"))});
    const Bytes after = Join({picture, TaggedSegment(kCode, NewData())});
    for (const Case &c : std::vector<Case>{
             {"the change lock cannot be taken", faults::Fault::FileLock, 0, false, true, ENOLCK},
             {"the stale new file cannot be removed: it stays, the update goes on", faults::Fault::RemoveStale, 1,
              true, true, 0},
             {"the attributes cannot be carried over", faults::Fault::Attributes, 0, false, false, EIO},
             {"the rename fails", faults::Fault::Replace, 0, false, false, EIO},
             // The rename has happened: the old contents are gone, and the
             // new ones are not known to be on the device.
             {"the folder's flush after the rename fails", faults::Fault::FlushFolder, 0, true, false, EIO},
#ifndef _WIN32
             // A file system without locks (NFS without its lock manager):
             // no other name does better, and what was made goes.
             {"the new file cannot be locked", faults::Fault::NewFileLock, 0, false, false, ENOLCK},
             {"the new file cannot be looked at once locked", faults::Fault::NewFileLook, 0, false, false, EIO},
#endif
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto file = dir / "photo.jpg";
        WriteFile(file, before);
        WriteFile(dir / kStaleName, Text("left by a killed change"));
        faults::Arm(c.fault);
        errno = 0;
        const int result = UpdateJPEGFile(PathArg(file).c_str(), static_cast<int>(picture.size()), 1,
                                          NewData().data(), static_cast<int>(NewData().size()), kCode);
        const int error = errno;
        faults::Reset();
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(ReadFile(file), c.newBytes ? after : before);
        std::vector<std::string> expected = {"photo.jpg"};
        if (c.staleLeft) expected.push_back(kStaleName);
        EXPECT_EQ(FileNames(dir.path()), expected);
    }
}

#ifndef _WIN32
// A new output (a description where no file is, a tool's output) whose new
// file cannot be locked, as on a file system without locks, or looked at
// once locked: the call ends with 0 (ENOLCK, EIO) and leaves nothing, where
// taking the failure for a taken name would pass on to the next name,
// leaving an empty file at each.
TEST(ProtocolFaults, ANewFileThatCannotBeLockedEndsTheCallAndLeavesNothing) {
    for (const auto &[fault, error] : {std::pair{faults::Fault::NewFileLock, ENOLCK},
                                       std::pair{faults::Fault::NewFileLook, EIO}}) {
        for (const KillPath &path : KillPaths()) {
            if (!path.presenter && path.output != KillPath::Output::New) continue;
            SCOPED_TRACE(path.name + (fault == faults::Fault::NewFileLock ? ": the lock" : ": the look"));
            TempDir dir;
            const auto file = dir / "file";
            faults::Arm(fault);
            errno = 0;
            const int result = MakeChange(path, PathArg(file));
            const int got = errno;
            faults::Reset();
            EXPECT_EQ(result, 0);
            if (path.presenter) {
                EXPECT_EQ(got, error);
            }
            EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{});
        }
    }
}
#endif

// ---- Another writer --------------------------------------------------------------

// A second process that writes to the file while a replacement runs, taking
// no lock (an O_APPEND log, another program): started at a chosen
// file-changing call of the replacement, it appends a record and ends.
constexpr const char *kWriterVariable = "VESKA_OTHER_WRITER";  // the file
const Bytes &Record() {
    static const Bytes record = Text("a record another writer appended\n");
    return record;
}
const int kOtherWriter = [] {
    const char *file = std::getenv(kWriterVariable);
    if (file == nullptr) return 0;
#ifdef _WIN32
    const HANDLE h = CreateFileA(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool ok = h != INVALID_HANDLE_VALUE &&
                    WriteFile(h, Record().data(), static_cast<DWORD>(Record().size()), &written, nullptr) &&
                    written == Record().size();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
#else
    const int fd = ::open(file, O_WRONLY | O_APPEND);
    const bool ok = fd >= 0 && ::write(fd, Record().data(), Record().size()) == static_cast<ssize_t>(Record().size());
    if (fd >= 0) ::close(fd);
#endif
    std::exit(ok ? 0 : 3);
}();

std::string g_writerFile;  // the file the act below has the writer append to
int g_writerStatus = -2;
void AppendByAnotherProcess() { g_writerStatus = RunSelfAsChild(kWriterVariable, g_writerFile); }

// The writer appends before each file-changing call of a replacement in
// turn. Before the last look at the old file (every call up to the flush of
// the new file) the replacement sees it and gives 0 (EBUSY) with the old file
// and the record kept; after the rename the record goes to the new file.
// Only between that look and the rename (the moment the header names) does
// the record go into the old file and leave with it.
TEST(OtherWriters, AFileWrittenDuringItsReplacementIsNotReplaced) {
    std::map<std::string, int> tried;
    for (const KillPath &path : KillPaths()) {
        const bool replacing = path.name == "at-end" || path.name == "rewrite" || path.name == "presenter" ||
                               path.output == KillPath::Output::Forced;
        if (!replacing) continue;
        SCOPED_TRACE(path.name);
        TempDir dir;
        const auto file = dir / "file";
        Prepare(path, dir.path());
        std::vector<Change> calls;
        ASSERT_NO_FATAL_FAILURE(calls = RecordedCalls(path, file));
        const auto rename = std::find(calls.begin(), calls.end(), Change::Replace);
        ASSERT_NE(rename, calls.end());
        const int renameCall = static_cast<int>(rename - calls.begin()) + 1;
        g_writerFile = PathArg(file);
        for (int n = 1; n <= static_cast<int>(calls.size()); ++n) {
            SCOPED_TRACE("the writer appends before call " + std::to_string(n) + " (" + Sequence({calls[n - 1]}) +
                         ")");
            Prepare(path, dir.path());
            g_writerStatus = -2;
            faults::ActBefore(n, AppendByAnotherProcess);
            errno = 0;
            const int result = MakeChange(path, PathArg(file));
            const int error = errno;
            faults::Reset();
            ASSERT_EQ(g_writerStatus, 0);
            const Bytes now = ReadFile(file);
            if (n < renameCall) {
                EXPECT_EQ(result, 0);
                if (path.output == KillPath::Output::None) {
                    EXPECT_EQ(error, EBUSY);
                }
                EXPECT_EQ(now, Join({path.before, Record()}));
            } else if (n == renameCall) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(now, path.after);
            } else {
                EXPECT_EQ(now, Join({path.after, Record()}));
            }
            EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"file"});
            ++tried[path.name];
        }
    }
    std::cout << "moments another writer appended: " << Figures(tried) << std::endl;
}

// A move that must not replace (the tool's outputs without --force), on a
// file system without hard links or a non-replacing rename (FAT, say; on
// Windows MoveFileExW without REPLACE_EXISTING does it in one step): a name
// that is free takes the new file, one that was taken meanwhile keeps its
// file, and nothing is left beside them.
TEST(ProtocolFaults, AMoveThatMustNotReplaceWorksWithoutLinks) {
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "the name taken meanwhile" : "the name free");
        TempDir dir;
        const auto target = dir / "out.jpg";
        veska::platform::ReplaceRules rules;
        rules.mayReplace = false;
        veska::platform::Replacement out;
        ASSERT_EQ(out.Begin(veska::platform::PathFromHost(PathArg(target).c_str()), rules),
                  veska::platform::Replacement::Result::Done);
        ASSERT_TRUE(out.Write("new", 3));
        if (taken) WriteFile(target, Text("taken"));
        faults::Arm(faults::Fault::NoLinks);
        const auto result = out.Commit();
        faults::Reset();
        EXPECT_EQ(result, taken ? veska::platform::Replacement::Result::Exists : veska::platform::Replacement::Result::Done);
        EXPECT_EQ(ReadFile(target), Text(taken ? "taken" : "new"));
    }
}

TEST(DurabilityOrder, FlushBeforeTheReplacingRenameAndTheFolderAfter) {
    for (const KillPath &path : KillPaths()) {
        SCOPED_TRACE(path.name);
        TempDir dir;
        const auto file = dir / "file";
        Prepare(path, dir.path());
        faults::Record();
        const int result = MakeChange(path, PathArg(file));
        const std::vector<Change> calls = faults::Recorded();
        faults::Reset();
        ASSERT_EQ(result, 1);
        ASSERT_EQ(ReadFile(file), path.after);
        if (path.name == "append") {
            // In place: one write, then the flush.
            EXPECT_EQ(Sequence(calls), "write flush");
            continue;
        }
        if (path.noNewFile) {
            // The new file that could not be made, then in place: the cut
            // flushed before the append's one write and its flush.
            EXPECT_EQ(Sequence(calls), "create set-length flush write flush");
            continue;
        }
        // A new file: created (after the stale new file of a killed change
        // is removed), written, given the old one's owner, then its
        // attributes (and mode) and, for a tool's output that keeps them,
        // the input's times; flushed, then put in place in one rename, then
        // the folder flushed; nothing else. A new output where no file was
        // has nothing to take from an old one.
        std::string sequence = Sequence(calls);
        if (path.stale) {
            EXPECT_EQ(sequence.rfind("remove ", 0), 0u) << sequence;
            sequence = sequence.substr(std::string("remove ").size());
            EXPECT_FALSE(std::filesystem::exists(dir / kStaleName));
        }
        const std::size_t replace = sequence.find("replace");
        ASSERT_NE(replace, std::string::npos) << sequence;
        EXPECT_EQ(sequence.rfind("create", 0), 0u) << sequence;
        EXPECT_EQ(sequence.substr(replace), "replace flush-folder") << sequence;
        const std::string finish = path.output == KillPath::Output::New      ? "write flush "
                                   : path.output == KillPath::Output::Forced ? "owner-and-mode attributes times flush "
                                                                             : "owner-and-mode attributes flush ";
        EXPECT_EQ(sequence.substr(0, replace).find(finish), sequence.substr(0, replace).size() - finish.size())
            << sequence;
        // The file itself is never cut: only the new one, while it is
        // written, where a streamed rewrite read further than it keeps.
        if (path.name == "rewrite-streamed") {
            EXPECT_NE(sequence.find("set-length"), std::string::npos) << sequence;
            EXPECT_LT(sequence.rfind("set-length"), sequence.find("owner-and-mode")) << sequence;
        } else {
            EXPECT_EQ(sequence.find("set-length"), std::string::npos) << sequence;
        }
        EXPECT_EQ(sequence.substr(0, replace).find("remove"), std::string::npos) << sequence;
    }
}

}  // namespace
