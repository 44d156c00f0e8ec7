// convert: variant files, and folders of them, into standard JPEG files.
//
// A run is four steps: the settings are read from the command line; the
// plan makes the inputs a list of jobs (folders walked, every entry met
// there a job of its own, outputs named, two inputs with one output found);
// N threads run the jobs in one fixed order (the list's for a few files, in
// turn across the output folders for many), holding at most the memory
// budget between them; and the report prints what each job did in the
// list's order, which is the tree's, once every job before it has finished,
// so that the output of a run does not depend on -j.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <utility>

#include "system.h"

namespace veska::tool {
namespace {

constexpr Option kConvertOptions[] = {
    {"second", 0, Takes::Nothing},        {"force", 0, Takes::Nothing},
    {"skip-existing", 0, Takes::Nothing}, {"recursive", 'r', Takes::Nothing},
    {"jobs", 'j', Takes::Value},          {"output", 'o', Takes::Value},
    {"dir", 'd', Takes::Value},           {"dry-run", 'n', Takes::Nothing},
    {"verbose", 'v', Takes::Nothing},     {"quiet", 'q', Takes::Nothing},
    {"preserve", 'p', Takes::OptionalValue}, {"no-dereference", 'P', Takes::Nothing},
    {"memory", 0, Takes::Value}};

// From this many files on, a progress line stands in for the line per file
// (unless -v asks for them).
constexpr std::size_t kMany = 10;
// Of the failures (and the warnings) for one reason, this many are printed;
// the rest are counted, and the summary gives their number.
constexpr std::size_t kFewOfAKind = 5;
// Enough of a file's start to tell a variant file from anything else: the
// marker-shifted one begins "VOK94A", the bitmap-wrapped one "BM" with
// "JPEG" as the compression at offset 30.
constexpr std::size_t kSignatureBytes = 34;

bool LooksLikeVariant(std::span<const std::uint8_t> start) {
    if (start.size() >= 6 && std::memcmp(start.data(), "VOK94A", 6) == 0) return true;
    return start.size() >= 34 && start[0] == 'B' && start[1] == 'M' && std::memcmp(start.data() + 30, "JPEG", 4) == 0;
}

// ---- The settings ------------------------------------------------------------------

enum class Verbosity { Quiet, Normal, Verbose };

struct Settings {
    std::vector<FileArgument> given;
    std::optional<std::string> output, dir;
    bool recursive = false;
    bool followLinks = true;
    bool second = false;
    bool force = false;
    bool skipExisting = false;
    bool dryRun = false;
    bool keepTimes = false;
    bool keepMode = false;
    Verbosity verbosity = Verbosity::Normal;
    unsigned threads = 1;
    std::uint64_t memory = 0;  // the bytes the jobs in flight may hold
    bool toStandardOutput() const { return output && *output == "-"; }
};

void ReadPreserve(const CommandLine &line, Settings &settings) {
    if (!line.has("preserve")) return;
    settings.keepTimes = true;
    const auto list = line.value("preserve");
    if (!list) return;  // -p, --preserve: the times
    settings.keepTimes = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = std::min(list->find(',', start), list->size());
        const std::string word = list->substr(start, comma - start);
        if (word == "timestamps") {
            settings.keepTimes = true;
        } else if (word == "mode") {
            settings.keepMode = true;
        } else if (word == "all") {
            settings.keepTimes = settings.keepMode = true;
        } else {
            throw UsageError("--preserve takes a list of 'timestamps', 'mode' and 'all', not '" + *list + "'");
        }
        if (comma == list->size()) break;
        start = comma + 1;
    }
    // The times go with the mode, as a file keeps both where it can.
    if (settings.keepMode) settings.keepTimes = true;
}

// A quarter of the machine's memory, and no more than a 32-bit process can
// address beside its own code.
std::uint64_t DefaultMemory() {
    std::uint64_t memory = os::PhysicalMemory() / 4;
    if (memory == 0) memory = std::uint64_t{1} << 30;
    if (sizeof(void *) == 4) memory = std::min<std::uint64_t>(memory, std::uint64_t{1} << 30);
    return std::max<std::uint64_t>(memory, std::uint64_t{64} << 20);
}

// "512M", "2G", "300000" (bytes); K, M, G and T count in 1024s.
std::optional<std::uint64_t> ParseMemory(std::string text) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        const char last = static_cast<char>(text.back() & ~0x20);
        const int shift = last == 'K' ? 10 : last == 'M' ? 20 : last == 'G' ? 30 : last == 'T' ? 40 : 0;
        if (shift != 0) {
            unit = std::uint64_t{1} << shift;
            text.pop_back();
        }
    }
    const auto number = ParseNumber(text, 1, (1ll << 62) / static_cast<long long>(unit));
    if (!number) return std::nullopt;
    return static_cast<std::uint64_t>(*number) * unit;
}

Settings ReadSettings(const CommandLine &line) {
    Settings settings;
    settings.given = line.files();
    settings.output = line.value("output");
    settings.dir = line.value("dir");
    settings.recursive = line.has("recursive");
    settings.followLinks = !line.has("no-dereference");
    settings.second = line.has("second");
    settings.force = line.has("force");
    settings.skipExisting = line.has("skip-existing");
    settings.dryRun = line.has("dry-run");
    if (line.has("verbose") && line.has("quiet"))
        throw UsageError(line.typed("verbose") + " and " + line.typed("quiet") + " exclude each other");
    if (line.has("verbose")) settings.verbosity = Verbosity::Verbose;
    if (line.has("quiet")) settings.verbosity = Verbosity::Quiet;
    ReadPreserve(line, settings);
    settings.threads = UsableProcessors();
    if (const auto jobs = line.value("jobs")) {
        const auto n = ParseNumber(*jobs, 1, 1024);
        if (!n) throw UsageError(line.typed("jobs") + " takes a number of jobs from 1 to 1024, not '" + *jobs + "'");
        settings.threads = static_cast<unsigned>(*n);
    }
    settings.memory = DefaultMemory();
    if (const auto memory = line.value("memory")) {
        const auto bytes = ParseMemory(*memory);
        if (!bytes)
            throw UsageError("--memory takes a size in bytes, or with K, M, G or T (512M), not '" + *memory + "'");
        settings.memory = *bytes;
    }
    const auto &given = settings.given;
    if (given.empty()) throw UsageError("no file given");
    if (settings.output && settings.dir)
        throw UsageError(line.typed("output") + " and " + line.typed("dir") + " exclude each other");
    if (settings.force && settings.skipExisting) throw UsageError("--force and --skip-existing exclude each other");
    bool folderNamed = false;
    std::size_t standardInputs = 0;
    for (const FileArgument &argument : given) {
        if (argument.name == "-") ++standardInputs;
        else if (settings.recursive && IsDirectory(argument.name)) folderNamed = true;
    }
    if (settings.output && (given.size() > 1 || folderNamed))
        throw UsageError(line.typed("output") + " names one output; give -d DIR for several files");
    if (standardInputs > 1) throw UsageError("standard input ('-') can be read once");
    if (standardInputs == 1 && !settings.output)
        throw UsageError("standard input ('-') needs -o OUT, or -o - for standard output");
    return settings;
}

// ---- The plan ----------------------------------------------------------------------------

// Why an entry is not converted, as the summary counts it.
enum class SkipReason { NotVariant, OutputExists, Special, LinkLoop, DanglingLink, FolderLink, Count };
constexpr const char *kSkipNames[] = {"not a variant", "output exists", "special file",
                                      "link loop",     "dangling link", "folder link"};
static_assert(std::size(kSkipNames) == static_cast<std::size_t>(SkipReason::Count));

// Why an entry failed, as the summary counts it.
enum class FailReason {
    NoMatch,
    Folder,
    NotVariant,
    Refused,
    OutputExists,
    OutputTaken,
    Unreadable,
    Unwritable,
    NameTooLong,
    DiskFull,
    OutOfMemory,
    Count
};
constexpr const char *kFailNames[] = {"no match",   "folder", "not a variant", "refused",       "output exists",
                                      "output taken", "unreadable",  "unwritable",    "name too long",
                                      "disk full",  "out of memory"};
static_assert(std::size(kFailNames) == static_cast<std::size_t>(FailReason::Count));

struct Skip {
    SkipReason reason;
    std::string why;  // the text of the -v line
};

// A job that cannot be done, with what the summary counts it as. One of the
// output's names both the input and the output ("IN -> OUT: why"), and the
// folder on the way to it that the reason is about, if it is not the output.
struct JobFailure : FileError {
    JobFailure(FailReason reason, std::string file, const std::string &why, std::string output = "",
               std::string where = "")
        : FileError(std::move(file), why), reason(reason), output(std::move(output)), where(std::move(where)) {}
    FailReason reason;
    std::string output, where;
    std::string shown() const {
        return Shown(file) + (output.empty() ? "" : " -> " + Shown(output)) + (where.empty() ? "" : ": " + Shown(where)) +
               ": " + what();
    }
};

struct Job {
    std::string input;        // a path, or "-" for standard input
    std::string output;       // a path, or "-" for standard output
    bool walked = false;      // met while walking a folder, not named
    bool contested = false;   // an earlier variant file has the same output
    std::optional<JobFailure> preset;  // fails with this without being read
    std::optional<Skip> presetSkip;    // skipped without being read
};

// A folder walked, and the one its outputs go to (-p gives the second the
// first one's times once the run is done).
struct FolderPair {
    std::string output;
    platform::FileStatus input;
};

struct Plan {
    std::vector<Job> jobs;
    std::vector<FolderPair> folders;  // parents before their children
};

std::string WithoutEndSeparators(std::string path) {
    while (path.size() > 1 && os::IsSeparator(path.back()) && path[path.size() - 2] != ':') path.pop_back();
    return path;
}

std::string OutputFor(const std::string &input, const std::string &relative, const std::optional<std::string> &dir) {
    const std::string leaf = WithExtension(LeafName(relative), ".jpg");
    if (!dir) return FolderOf(input) + leaf;
    return JoinPath(*dir, FolderOf(relative) + leaf);
}

Skip SkipOf(const Walked &entry) {
    const auto reason = [&] {
        switch (entry.what) {
            case Walked::Special: return SkipReason::Special;
            case Walked::LinkLoop: return SkipReason::LinkLoop;
            case Walked::DanglingLink: return SkipReason::DanglingLink;
            case Walked::FolderLink: return SkipReason::FolderLink;
            default: return SkipReason::NotVariant;  // the tool's own new files
        }
    };
    return {reason(), WhyNotRead(entry)};
}

// Of the variant files that would write one output, the first in the list
// keeps it; the others fail. Only such files are read here, and only their
// first bytes.
void MarkContested(std::vector<Job> &jobs) {
    std::map<std::string, std::vector<std::size_t>> byOutput;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].output != "-" && !jobs[i].output.empty() && !jobs[i].preset && !jobs[i].presetSkip)
            byOutput[OutputKey(jobs[i].output)].push_back(i);
    for (const auto &[output, members] : byOutput) {
        if (members.size() < 2) continue;
        bool claimed = false;
        for (const std::size_t i : members) {
            Job &job = jobs[i];
            if (job.input == "-" || job.input == job.output || SameFile(job.input, job.output)) continue;
            bool variant = false;
            try {
                variant = LooksLikeVariant(ReadFileStart(job.input, kSignatureBytes));
            } catch (const FileError &) {
                continue;  // the job reports it
            }
            if (!variant) continue;
            if (claimed) job.contested = true;
            claimed = true;
        }
    }
}

void PlanFolder(const Settings &settings, const std::string &operand, Plan &plan) {
    std::vector<WalkedFolder> folders;
    for (const Walked &entry : WalkFolder(operand, settings.followLinks, settings.keepTimes ? &folders : nullptr)) {
        Job walked;
        walked.input = entry.path.empty() ? operand : JoinPath(operand, entry.path);
        walked.walked = true;
        if (entry.what == Walked::File) {
            walked.output = OutputFor(walked.input, entry.path, settings.dir);
        } else if (entry.what == Walked::Unreadable) {
            walked.preset.emplace(FailReason::Unreadable, walked.input, entry.reason);
        } else {
            walked.presetSkip = SkipOf(entry);
        }
        plan.jobs.push_back(std::move(walked));
    }
    // Beside the inputs the folders are the inputs' own: their times stay
    // what writing into them makes them.
    if (settings.dir)
        for (WalkedFolder &folder : folders)
            plan.folders.push_back({folder.path.empty() ? *settings.dir : JoinPath(*settings.dir, folder.path),
                                    folder.status});
}

Plan MakePlan(const Settings &settings) {
    Plan plan;
    std::size_t folderOperands = 0;
    for (const FileArgument &argument : settings.given) {
        const std::string &operand = argument.name;
        Job job;
        job.input = operand;
        if (argument.unmatched) {
            job.preset.emplace(FailReason::NoMatch, operand, kNoMatch);
        } else if (operand == "-") {
            job.output = *settings.output;
        } else if (IsDirectory(operand)) {
            if (settings.recursive) {
                ++folderOperands;
                PlanFolder(settings, operand, plan);
                continue;
            }
            job.preset.emplace(FailReason::Folder, operand, "is a folder (-r converts the files in it)");
        } else {
            job.output = settings.output ? *settings.output : OutputFor(operand, LeafName(operand), settings.dir);
        }
        plan.jobs.push_back(std::move(job));
    }
    // -d DIR takes a folder's times only when it holds that folder alone.
    if (folderOperands != 1 || settings.given.size() != 1)
        std::erase_if(plan.folders, [&](const FolderPair &folder) { return folder.output == *settings.dir; });
    MarkContested(plan.jobs);
    return plan;
}

// ---- Running the jobs ----------------------------------------------------------------

enum class Outcome { Pending, Converted, Skipped, Failed, NotDone };
// What a converted file's warning says: its stream is cut short, or damaged
// otherwise (the library's status says how).
enum class Warning { None, CutShort, Damaged, Count };
constexpr const char *kWarningNames[] = {"", "cut short", "damaged"};
static_assert(std::size(kWarningNames) == static_cast<std::size_t>(Warning::Count));

struct Result {
    Outcome outcome = Outcome::Pending;
    SkipReason skipped = SkipReason::NotVariant;
    FailReason failed = FailReason::Unreadable;
    Warning warned = Warning::None;
    std::string report;   // the line of -v (and of a run of few files)
    std::string warning;  // a line on standard error
    std::string failure;  // "FILE: reason"
};

std::string DisplayName(const Job &job) { return job.input == "-" ? kStandardInput : job.input; }

void SetSkipped(Result &result, const Job &job, const Skip &skip) {
    result.outcome = Outcome::Skipped;
    result.skipped = skip.reason;
    result.report = Shown(DisplayName(job)) + ": skipped (" + skip.why + ")";
}

// The folders a run makes, each made (or found) once per run, not once per
// file; the ones left empty at the end go again.
class OutputFolders {
public:
    void make(const std::string &folder) {
        if (folder.empty()) return;
        const Locked guard(lock_);
        if (known_.count(folder) != 0) return;
        MakeDirectories(folder, &made_);
        known_.insert(folder);
    }
    ~OutputFolders() { RemoveEmptyFolders(made_); }
    // The folders this run made (the empty ones among them go with the
    // object), with no separator at their end.
    std::set<std::string> made() const {
        const Locked guard(lock_);
        return {made_.begin(), made_.end()};
    }

private:
    mutable Mutex lock_;
    std::set<std::string> known_;
    std::vector<std::string> made_;
};

// The bytes the jobs in flight hold: a job takes its share (its input and
// its output) before it reads its input, and waits while the others hold
// too much for it; one job alone takes what it needs, so that a file larger
// than the budget still converts. The jobs are let in in the order they
// asked: while a large one waits for the others to finish, no newcomer goes
// before it.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t bytes) : limit_(bytes) {}
    class Share {
    public:
        Share() = default;
        Share(MemoryBudget *budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        Share(Share &&other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        Share &operator=(Share &&other) noexcept {
            std::swap(budget_, other.budget_);
            std::swap(bytes_, other.bytes_);
            return *this;
        }
        ~Share() {
            if (budget_ != nullptr) budget_->giveBack(bytes_);
        }

    private:
        MemoryBudget *budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };
    Share take(std::uint64_t bytes) {
        const Locked guard(lock_);
        const std::uint64_t me = nextTurn_++;
        waiting_.push_back(me);
        while (waiting_.front() != me || (holders_ != 0 && held_ + bytes > limit_)) {
            if (WasInterrupted()) {
                waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
                changed_.notifyAll();
                throw Interrupted();
            }
            // A signal tells no one: the wait ends by itself to look.
            changed_.wait(lock_, 0.05);
        }
        waiting_.pop_front();
        held_ += bytes;
        ++holders_;
        changed_.notifyAll();  // the next in turn may fit too
        return Share(this, bytes);
    }

private:
    void giveBack(std::uint64_t bytes) {
        const Locked guard(lock_);
        held_ -= bytes;
        --holders_;
        changed_.notifyAll();
    }
    Mutex lock_;
    Notice changed_;
    std::uint64_t limit_;
    std::uint64_t held_ = 0;
    unsigned holders_ = 0;
    std::uint64_t nextTurn_ = 0;
    std::deque<std::uint64_t> waiting_;  // turns, first come first
};

// What a job holds in memory for an input of `size` bytes: the input and
// the stream converted from it, at most as large.
std::uint64_t ShareFor(std::uint64_t size) { return 2 * size + (64 << 10); }

// Why a file that is not a variant is not converted: as the reason of a
// skip ("a standard JPEG file already") or, for a file named to be
// converted, of its failure ("is a standard JPEG file already (nothing to
// convert)").
// `size`: the file's, of which `start` may be the first bytes only.
std::string NotVariantWhy(const Bytes &start, std::uint64_t size, bool named) {
    const Kind kind = DetectKind(start, std::max<std::uint64_t>(size, start.size()));
    if (!start.empty() && kind == Kind::PlainJpeg)
        return named ? "is a standard JPEG file already (nothing to convert)" : "a standard JPEG file already";
    return std::string(named ? "is " : "") + "not a marker-shifted or bitmap-wrapped file (its kind: " +
           (start.empty() ? "an empty file" : KindName(kind)) + ")";
}

// A failure of the system's with its reason: a full disk (or quota) and a
// name too long are counted as such, whichever call met them.
FailReason ReasonOf(const FileError &error, FailReason otherwise) {
    switch (error.error) {
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return FailReason::DiskFull;
        case ENAMETOOLONG: return FailReason::NameTooLong;
        case ENOMEM: return FailReason::OutOfMemory;
        default: return otherwise;
    }
}

// The checks of the output's name and folders that the run and the dry run
// make alike, before anything is written, so that both fail in one place
// with one message: a name longer than the file system takes, and a folder
// that cannot be made (a file in its place, no right to make it there). The
// folders are only looked at.
void CheckOutputPath(const std::string &output) {
    const auto tooLong = [&](const std::string &what, std::size_t length, std::size_t limit) {
        throw JobFailure(FailReason::NameTooLong, output,
                         what + " is " + std::to_string(length) + " long, the file system takes " +
                             std::to_string(limit) + ": " + os::ErrorText(ENAMETOOLONG));
    };
    // The deepest folder on the way that is there: the names below it are
    // made, each within the limits of the file system it is on.
    std::vector<std::string> missing;
    std::string up = FolderOf(output);
    // A name on the way that cannot be looked at: the first (deepest) one,
    // with why.
    std::optional<Entry> blocked;
    std::string blockedName, tooLongName;
    for (;;) {
        up = WithoutEndSeparators(up);
        if (up.empty()) break;
        const Entry there = Examine(up);
        if (there.kind == EntryKind::Folder) break;
        if (there.kind == EntryKind::Unreadable && there.error != ENAMETOOLONG) {
            // No right to search a folder above (EACCES), a loop of links:
            // the folder where the way ends says why.
            if (!blocked) blocked = there, blockedName = up;
        } else if (there.kind != EntryKind::Missing && there.kind != EntryKind::Unreadable) {
            throw JobFailure(FailReason::Unwritable, up, "cannot make the folder: " + os::ErrorText(EEXIST));
        }
        // A name too long to look at is one the run would make: its length
        // is told below.
        if (there.kind == EntryKind::Unreadable && there.error == ENAMETOOLONG && tooLongName.empty()) tooLongName = up;
        if (!blocked) missing.push_back(up);
        const std::string parent = FolderOf(up);
        if (parent == up) break;
        up = parent;
    }
    if (blocked) {
        if (blocked->error == EACCES)
            throw JobFailure(FailReason::Unwritable, up.empty() ? "." : up, "cannot look into the folder: " + os::ErrorText(EACCES));
        throw JobFailure(FailReason::Unwritable, blockedName,
                         "cannot look at the folder: " + os::ErrorText(blocked->error));
    }
    const os::NameLimits limits = os::NameLimitsOf(up);
    if (limits.whole != 0 && os::SystemLength(output) > limits.whole)
        tooLong("the whole name", os::SystemLength(output), limits.whole);
    missing.insert(missing.begin(), output);
    for (const std::string &name : missing) {
        const std::size_t leaf = os::SystemLength(LeafName(name));
        if (limits.leaf != 0 && leaf > limits.leaf) tooLong("the name " + Shown(LeafName(name)), leaf, limits.leaf);
    }
    // One the system found too long though the limits it gives take it.
    if (!tooLongName.empty())
        throw JobFailure(FailReason::NameTooLong, tooLongName, "cannot make the folder: " + os::ErrorText(ENAMETOOLONG));
    if (const int error = os::MayCreateIn(up); error != 0)
        throw JobFailure(FailReason::Unwritable, missing.size() > 1 ? missing.back() : output,
                         (missing.size() > 1 ? "cannot make the folder: " : "cannot be written: ") + os::ErrorText(error));
}

struct Context {
    const Settings &settings;
    OutputFolders &folders;
    MemoryBudget &budget;
};

// One job, in three steps: reading the input (its first bytes decide
// whether the rest is read at all), the checks of the output, and the
// conversion with its writing. A step that ends the job early has set the
// result (a skip) or throws (a failure).
class JobRun {
public:
    JobRun(const Job &job, Context &context, Result &result)
        : job_(job),
          settings_(context.settings),
          context_(context),
          result_(result),
          name_(DisplayName(job)),
          toStandardOutput_(job.output == "-"),
          toNothing_(!toStandardOutput_ && os::IsNullDevice(job.output)),
          ownOutput_(job.input != "-" && !toStandardOutput_ && !toNothing_ &&
                     (job.output == job.input || SameFile(job.input, job.output))) {}

    void run() {
        // -p: the input's times as they were before it is read.
        if (settings_.keepTimes && job_.input != "-") inputStatus_ = StatusBeforeReading(job_.input);
        if (!read()) return;
        if (!LooksLikeVariant(start_)) return notVariant(start_);
        if (!outputMayBeWritten()) return;
        if (!whole_) return notVariant(start_);
        convertAndWrite();
    }

private:
    // The input, whole when its first bytes say it is wanted; false when
    // the job ends here (skipped).
    bool read() {
        if (job_.input == "-") {
            whole_ = ReadStandardInput();
            inputSize_ = whole_->size();
            start_.assign(whole_->begin(), whole_->begin() + std::min(whole_->size(), kSignatureBytes));
            outputExists_ = !toStandardOutput_ && !toNothing_ && Exists(job_.output);
            return true;
        }
        const auto wanted = [&](const Bytes &start, std::uint64_t size) {
            inputSize_ = size;
            if (!LooksLikeVariant(start) || ownOutput_ || job_.contested) return false;
            outputExists_ = !toStandardOutput_ && !toNothing_ && Exists(job_.output);
            if (outputExists_ && !settings_.force) return false;
            share_ = context_.budget.take(ShareFor(size));
            return true;
        };
        try {
            whole_ = ReadWholeFileIf(job_.input, kSignatureBytes, wanted, start_);
        } catch (const NotRegularFile &special) {
            // One the walk could not tell (Windows lists devices as files).
            if (!job_.walked)
                throw JobFailure(FailReason::Unreadable, special.file, static_cast<const FileError &>(special).what());
            SetSkipped(result_, job_, {SkipReason::Special, special.what + ", not a regular file"});
            return false;
        } catch (const FileError &error) {
            throw JobFailure(ReasonOf(error, FailReason::Unreadable), error.file, error.what());
        }
        return true;
    }

    void notVariant(const Bytes &bytes) {
        // Met in a walk it is one of the archive's other files; named, it
        // was meant to be converted.
        if (job_.walked)
            return SetSkipped(result_, job_, {SkipReason::NotVariant, NotVariantWhy(bytes, inputSize_, false)});
        throw JobFailure(FailReason::NotVariant, name_, NotVariantWhy(bytes, inputSize_, true));
    }

    // From here on a failure is the output's: its message names both.
    JobFailure outputFailure(FailReason reason, const std::string &file, const std::string &why) const {
        return JobFailure(reason, name_, why, job_.output, file == job_.output ? "" : file);
    }

    // Whether the output may be written, before the input is converted;
    // false when the job ends here (skipped).
    bool outputMayBeWritten() {
        if (ownOutput_) throw JobFailure(FailReason::OutputTaken, name_, "would be its own output (give -o or -d)");
        if (outputExists_ && settings_.skipExisting) {
            SetSkipped(result_, job_,
                       {SkipReason::OutputExists, "its output " + Shown(job_.output) + " exists already"});
            return false;
        }
        if (outputExists_ && !settings_.force) checkOutput();
        if (job_.contested)
            throw JobFailure(FailReason::OutputTaken, name_,
                             "would overwrite the output of an earlier file (" + Shown(job_.output) + ")");
        return true;
    }

    // What stands under the output's name and what is on the way to it:
    // --force replaces only a regular file.
    void checkOutput() const {
        if (toStandardOutput_ || toNothing_) return;
        const Entry there = Examine(job_.output);
        if (there.kind == EntryKind::Folder)
            throw outputFailure(FailReason::OutputTaken, job_.output, "is a folder, not a file");
        if (there.kind == EntryKind::Special)
            throw outputFailure(FailReason::OutputTaken, job_.output, "is " + there.special + ", not a regular file");
        if (outputExists_ && !settings_.force)
            throw outputFailure(FailReason::OutputExists, job_.output, "exists already (--force replaces it)");
        try {
            CheckOutputPath(job_.output);
        } catch (const JobFailure &failure) {
            throw outputFailure(failure.reason, failure.file, failure.what());
        }
    }

    void convertAndWrite() {
        Bytes file = std::move(*whole_);
        whole_.reset();
        const Kind kind = DetectKind(file);
        if (kind != Kind::MarkerShifted && kind != Kind::BitmapWrapped) return notVariant(file);
        // A refusal throws with the library's reason.
        std::optional<Conversion> conversion;
        try {
            conversion.emplace(ConvertKnown(file, settings_.second, name_));
        } catch (const std::bad_alloc &) {
            throw JobFailure(FailReason::OutOfMemory, name_, "out of memory (converting it)");
        } catch (const FileError &error) {
            throw JobFailure(ReasonOf(error, FailReason::Refused), error.file, error.what());
        }
        file = Bytes();  // the input's memory goes before the output is written
        // Cut short or damaged: converted, with the library's word for it.
        if (conversion->facts.status != VESKA32_CHECK_WHOLE) {
            result_.warned = conversion->facts.cutShort() ? Warning::CutShort : Warning::Damaged;
            result_.warning = "veska: " + Shown(name_) + ": warning: " + conversion->facts.text;
        }
        const std::string pair = Shown(name_) + " -> " + Shown(job_.output);
        const std::string what =
            std::to_string(conversion->jpeg.size()) + " bytes, image flags " + DescribeFlags(conversion->flags);
        checkOutput();
        result_.outcome = Outcome::Converted;
        if (settings_.dryRun) {
            result_.report = pair + ": would be " + what + (outputExists_ ? " (replacing the file there)" : "");
            return;
        }
        write(conversion->jpeg);
        result_.report = pair + ": " + what;
    }

    void write(std::span<const std::uint8_t> jpeg) {
        if (toStandardOutput_) {
            StopIfInterrupted();
            if (!WriteStandardOutput(jpeg)) {
                StopIfInterrupted();  // a closed pipe
                throw JobFailure(FailReason::Unwritable, "standard output", "write failed: " + StandardOutputError());
            }
            return;
        }
        if (toNothing_) return;
        try {
            context_.folders.make(FolderOf(job_.output));
            OutputFile out(job_.output, settings_.force);
            // Standard input has no times to give.
            if (inputStatus_) out.keepTimesOf(*inputStatus_, settings_.keepMode);
            out.write(jpeg);
            out.commit();
        } catch (const FileError &error) {
            throw outputFailure(ReasonOf(error, FailReason::Unwritable), error.file, error.what());
        }
    }

    const Job &job_;
    const Settings &settings_;
    Context &context_;
    Result &result_;
    const std::string name_;
    const bool toStandardOutput_, toNothing_, ownOutput_;
    std::optional<platform::FileStatus> inputStatus_;
    bool outputExists_ = false;
    MemoryBudget::Share share_;  // held until the job is done
    Bytes start_;
    std::uint64_t inputSize_ = 0;  // the input's size, as the system gives it before the read
    std::optional<Bytes> whole_;
};

void RunJob(const Job &job, Context &context, Result &result) {
    if (job.presetSkip) return SetSkipped(result, job, *job.presetSkip);
    if (job.preset) throw *job.preset;
    JobRun(job, context, result).run();
}

std::vector<std::size_t> ListOrder(std::size_t count) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    return order;
}

// The jobs taken in turn from each output folder: the first file of every
// folder, then the second, and so on. Jobs running at once then write into
// different folders, and do not queue for one folder's lock in the file
// system (a run of a tree takes less than half the time so).
std::vector<std::size_t> AcrossFolders(const std::vector<Job> &jobs) {
    std::map<std::string, std::size_t> taken;
    std::vector<std::pair<std::size_t, std::size_t>> keys;  // (turn, job)
    keys.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) keys.emplace_back(taken[FolderOf(jobs[i].output)]++, i);
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> order;
    order.reserve(jobs.size());
    for (const auto &key : keys) order.push_back(key.second);
    return order;
}

// The progress line on a terminal: drawn over itself with a carriage
// return, blanked before any other line goes out.
class Progress {
public:
    explicit Progress(bool shown) : shown_(shown), start_(MonotonicSeconds()) {}
    // Five times a second at most: the terminal is not the bottleneck.
    void drawNow(std::size_t done, std::size_t total, bool always = false) {
        if (!shown_) return;
        const double now = MonotonicSeconds();
        if (!always && now < nextDraw_) return;
        nextDraw_ = now + 0.2;
        const double seconds = now - start_;
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char text[160];
        if (rate > 0) {
            const auto left = static_cast<long long>(static_cast<double>(total - done) / rate + 0.5);
            std::snprintf(text, sizeof text, "%zu of %zu files, %.0f files/s, %lld:%02lld left", done, total,
                          rate, left / 60, left % 60);
        } else {
            std::snprintf(text, sizeof text, "%zu of %zu files", done, total);
        }
        std::string line = text;
        const std::size_t length = line.size();
        if (line.size() < width_) line.append(width_ - line.size(), ' ');
        width_ = length;
        PrintError("\r" + line);
        std::fflush(stderr);
        onScreen_ = true;
    }
    void clear() {
        if (!onScreen_) return;
        PrintError("\r" + std::string(width_, ' ') + "\r");
        std::fflush(stderr);
        onScreen_ = false;
        width_ = 0;
    }

private:
    bool shown_;
    bool onScreen_ = false;
    std::size_t width_ = 0;
    double start_;
    double nextDraw_ = 0;
};

// The lines of the run, each job's once every job before it in the list has
// been printed.
class Lines {
public:
    Lines(const Settings &settings, std::size_t jobs)
        : settings_(settings),
          quiet_(settings.verbosity == Verbosity::Quiet),
          // A dry run prints its whole plan.
          perFile_(settings.verbosity == Verbosity::Verbose || (!quiet_ && settings.dryRun) ||
                   (!quiet_ && jobs < kMany && !settings.toStandardOutput())),
          progress_(jobs >= kMany && !quiet_ && StandardErrorIsTerminal()) {}

    // With the JPEG stream on standard output, the lines go to standard error.
    void line(const std::string &text) {
        settings_.toStandardOutput() ? PrintError(text + "\n") : Print(text + "\n");
    }
    // Under the run's lock.
    void printReady(const std::vector<Result> &results) {
        while (printed_ < results.size() && results[printed_].outcome != Outcome::Pending) {
            const Result &result = results[printed_++];
            if (result.outcome == Outcome::NotDone) continue;
            const bool failed = result.outcome == Outcome::Failed;
            const bool warn = !result.warning.empty() && !quiet_ && few(warnings_[static_cast<std::size_t>(result.warned)]);
            const bool report = perFile_ && !failed && !result.report.empty();
            const bool fail = failed && few(failures_[static_cast<std::size_t>(result.failed)]);
            if (warn || fail || report) progress_.clear();
            if (warn) PrintError(result.warning + "\n");
            if (fail) {
                FlushOutput();
                PrintError("veska: " + result.failure + "\n");
            }
            if (report) line(result.report);
            FlushOutput();
        }
    }
    void progress(std::size_t done, std::size_t total, bool always = false) { progress_.drawNow(done, total, always); }
    void clearProgress() { progress_.clear(); }

private:
    // Counts one more line of a kind; whether it is among the few printed.
    static bool few(std::size_t &count) { return ++count <= kFewOfAKind; }
    const Settings &settings_;
    bool quiet_;
    bool perFile_;
    Progress progress_;
    std::size_t printed_ = 0;
    std::size_t failures_[static_cast<std::size_t>(FailReason::Count)] = {};
    std::size_t warnings_[static_cast<std::size_t>(Warning::Count)] = {};
};

struct Ran {
    std::vector<Result> results;
    bool diskFull = false;
};

Ran RunJobs(const Settings &settings, const Plan &plan, Lines &lines) {
    const std::vector<Job> &jobs = plan.jobs;
    const std::vector<std::size_t> order = jobs.size() < kMany ? ListOrder(jobs.size()) : AcrossFolders(jobs);
    Ran ran;
    ran.results.resize(jobs.size());
    Mutex mutex;
    std::size_t finished = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> diskFull{false};
    std::optional<OutputFolders> folders(std::in_place);
    MemoryBudget budget(settings.memory);
    Context context{settings, *folders, budget};
    const auto work = [&] {
        for (;;) {
            // No new file once interrupted, or once the disk is full.
            if (WasInterrupted() || diskFull.load()) break;
            const std::size_t position = next++;
            if (position >= jobs.size()) break;
            const std::size_t i = order[position];
            Result result;
            try {
                RunJob(jobs[i], context, result);
            } catch (const JobFailure &error) {
                // A read or write cut off by the signal is a file not done,
                // for the rerun to convert.
                result.outcome = WasInterrupted() ? Outcome::NotDone : Outcome::Failed;
                result.failed = error.reason;
                result.failure = error.shown();
                if (error.reason == FailReason::DiskFull) diskFull.store(true);
            } catch (const FileError &error) {
                result.outcome = WasInterrupted() ? Outcome::NotDone : Outcome::Failed;
                result.failed = ReasonOf(error, FailReason::Unreadable);
                result.failure = Shown(error.file) + ": " + error.what();
                if (result.failed == FailReason::DiskFull) diskFull.store(true);
            } catch (const Interrupted &) {
                result.outcome = Outcome::NotDone;
            } catch (const std::bad_alloc &) {
                result.outcome = Outcome::Failed;
                result.failed = FailReason::OutOfMemory;
                result.failure = Shown(DisplayName(jobs[i])) + ": out of memory";
            }
            const Locked lock(mutex);
            ran.results[i] = std::move(result);
            ++finished;
            lines.printReady(ran.results);
            lines.progress(finished, jobs.size());
        }
    };
    RunThreads(std::min<unsigned>(settings.threads, static_cast<unsigned>(std::max<std::size_t>(jobs.size(), 1))),
               work);
    for (Result &result : ran.results)
        if (result.outcome == Outcome::Pending) result.outcome = Outcome::NotDone;
    lines.printReady(ran.results);
    lines.progress(finished, jobs.size(), true);  // the last count, then blanked
    lines.clearProgress();
    const std::set<std::string> made = folders->made();
    folders.reset();  // the folders made for nothing go
    // -p: the folders the run made take their inputs' times last, once
    // nothing is written into them any more (children first: setting a time
    // is no change of the folder it is in). A folder that was there keeps
    // its own; one an earlier, interrupted run made cannot be told from it.
    if (!settings.dryRun && !WasInterrupted())
        for (auto folder = plan.folders.rbegin(); folder != plan.folders.rend(); ++folder)
            if (made.count(WithoutEndSeparators(folder->output)) != 0 && IsDirectory(folder->output))
                os::SetTimes(folder->output, folder->input);
    ran.diskFull = diskFull.load();
    return ran;
}

// ---- The report ---------------------------------------------------------------------

// "N (reason N, reason N)" for the counts that are not 0.
template <std::size_t N>
std::string Split(const std::size_t (&counts)[N], const char *const (&names)[N]) {
    std::string reasons;
    for (std::size_t i = 0; i < N; ++i)
        if (counts[i] != 0)
            reasons += (reasons.empty() ? "" : ", ") + std::string(names[i]) + " " + std::to_string(counts[i]);
    return reasons.empty() ? "" : " (" + reasons + ")";
}

// "converted 5, failed 1 (unreadable 1), skipped 3 (not a variant 2,
// output exists 1), warnings 1 (cut short 1)"
std::string Summary(const std::vector<Result> &results) {
    std::size_t converted = 0, failed = 0, skipped = 0, warned = 0;
    std::size_t warnings[static_cast<std::size_t>(Warning::Count)] = {};
    std::size_t skips[static_cast<std::size_t>(SkipReason::Count)] = {};
    std::size_t failures[static_cast<std::size_t>(FailReason::Count)] = {};
    for (const Result &result : results) {
        converted += result.outcome == Outcome::Converted;
        if (result.outcome == Outcome::Converted && result.warned != Warning::None) {
            ++warned;
            ++warnings[static_cast<std::size_t>(result.warned)];
        }
        if (result.outcome == Outcome::Failed) {
            ++failed;
            ++failures[static_cast<std::size_t>(result.failed)];
        }
        if (result.outcome == Outcome::Skipped) {
            ++skipped;
            ++skips[static_cast<std::size_t>(result.skipped)];
        }
    }
    std::string text = "converted " + std::to_string(converted) + ", failed " + std::to_string(failed) +
                       Split(failures, kFailNames) + ", skipped " + std::to_string(skipped) + Split(skips, kSkipNames) +
                       ", warnings " + std::to_string(warned) + Split(warnings, kWarningNames);
    return text;
}

int Report(const Settings &settings, const Ran &ran) {
    const std::vector<Result> &results = ran.results;
    const bool quiet = settings.verbosity == Verbosity::Quiet;
    std::size_t failed = 0, notDone = 0;
    std::size_t unprinted[static_cast<std::size_t>(FailReason::Count)] = {};
    std::size_t warnings[static_cast<std::size_t>(Warning::Count)] = {};
    for (const Result &result : results) {
        notDone += result.outcome == Outcome::NotDone;
        if (result.outcome == Outcome::Converted) ++warnings[static_cast<std::size_t>(result.warned)];
        if (result.outcome == Outcome::Failed) {
            ++failed;
            ++unprinted[static_cast<std::size_t>(result.failed)];
        }
    }
    // What the few lines of each reason left out (errors are told with -q
    // too; warnings are not).
    {
        std::string more;
        for (std::size_t i = 0; i < std::size(kFailNames); ++i)
            if (unprinted[i] > kFewOfAKind)
                more += "veska: " + std::to_string(unprinted[i] - kFewOfAKind) + " more failed (" + kFailNames[i] +
                        "), not listed\n";
        for (std::size_t i = 1; i < std::size(kWarningNames) && !quiet; ++i)
            if (warnings[i] > kFewOfAKind)
                more += "veska: " + std::to_string(warnings[i] - kFewOfAKind) + " more warnings (" + kWarningNames[i] +
                        "), not listed\n";
        if (!more.empty()) {
            FlushOutput();
            PrintError(more);
        }
    }
    if (!quiet && !settings.toStandardOutput())
        Print(std::string(settings.dryRun ? "dry run, nothing written: " : "") + Summary(results) + "\n");
    if (!quiet && failed != 0 && results.size() >= kMany) {
        // The closing list, for long runs whose messages have scrolled
        // away; in a short one it would repeat the lines just above. A few
        // of each reason, as above.
        FlushOutput();
        std::string list;
        std::size_t listed[static_cast<std::size_t>(FailReason::Count)] = {};
        for (const Result &result : results)
            if (result.outcome == Outcome::Failed && ++listed[static_cast<std::size_t>(result.failed)] <= kFewOfAKind)
                list += "failed: " + result.failure + "\n";
        PrintError(list);
    }
    // What is left for a rerun: with the picture on standard output there
    // is nothing on disk to go on from.
    const auto left = [&](const std::string &when) {
        if (settings.toStandardOutput())
            return std::string(notDone == 0 ? "the picture was written" : "the picture was not written whole");
        if (notDone == 0) return std::string("every file was done");
        return (notDone == 1 ? std::string("1 file") : std::to_string(notDone) + " files") +
               " not converted (a rerun with --skip-existing converts " + (notDone == 1 ? "it" : "them") + when + ")";
    };
    if (StandardOutputClosed()) {
        PrintError("veska: standard output was closed: " + left("") + "\n");
        return kClosedOutput;
    }
    if (WasInterrupted()) {
        FlushOutput();
        PrintError("veska: interrupted: " + left("") + "\n");
        return kInterrupted;
    }
    if (ran.diskFull) {
        FlushOutput();
        PrintError("veska: the disk is full: no new file was started; " + left(" once there is room") + "\n");
    }
    return failed == 0 && notDone == 0 ? kSuccess : kInputFailed;
}

}  // namespace

int RunConvert(std::span<char *const> args) {
    const CommandLine line(args, kConvertOptions);
    const Settings settings = ReadSettings(line);
    if (settings.toStandardOutput() && StandardOutputIsTerminal() && !settings.force)
        throw FileError("standard output", "is a terminal: a picture is not written there (redirect it, or "
                                           "give --force)");
    os::ReturnFreedMemory();
    const Plan plan = MakePlan(settings);
    Lines lines(settings, plan.jobs.size());
    if (settings.verbosity == Verbosity::Verbose) {
        const std::size_t threads = std::min<std::size_t>(settings.threads, std::max<std::size_t>(plan.jobs.size(), 1));
        lines.line(std::string(settings.dryRun ? "dry run: " : "") + std::to_string(plan.jobs.size()) + " " +
                   (plan.jobs.size() == 1 ? "entry" : "entries") + ", " + std::to_string(threads) + " " +
                   (threads == 1 ? "job" : "jobs") + " at a time");
    }
    return Report(settings, RunJobs(settings, plan, lines));
}

}  // namespace veska::tool
