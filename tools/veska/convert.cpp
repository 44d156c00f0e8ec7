// convert: variant files, and folders of them, into standard JPEG files.
//
// The inputs become a list of jobs first (folders walked, every entry met
// there a job of its own, outputs named, two inputs with one output found),
// then N threads take the jobs in one fixed order: the list's for a few
// files, in turn across the output folders for many. Whatever a job reports
// is printed in that order too, once every job before it has finished, so
// the output of a run does not depend on -j.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>

#include "veska.h"

namespace veska::tool {
namespace {

constexpr Option kConvertOptions[] = {
    {"second", 0, Takes::Nothing},       {"force", 0, Takes::Nothing},
    {"skip-existing", 0, Takes::Nothing}, {"recursive", 'r', Takes::Nothing},
    {"jobs", 'j', Takes::Value},         {"output", 'o', Takes::Value},
    {"dir", 'd', Takes::Value},          {"dry-run", 'n', Takes::Nothing},
    {"verbose", 'v', Takes::Nothing},    {"quiet", 'q', Takes::Nothing},
    {"preserve", 'p', Takes::OptionalValue}};

// From this many files on, a progress line stands in for the line per file
// (unless -v asks for them).
constexpr std::size_t kMany = 10;
// Enough of a file's start to tell a variant file from anything else: the
// marker-shifted one begins "VOK94A", the bitmap-wrapped one "BM" with
// "JPEG" as the compression at offset 30.
constexpr std::size_t kSignatureBytes = 34;
constexpr const char *kStandardInput = "standard input";

bool LooksLikeVariant(std::span<const std::uint8_t> start) {
    if (start.size() >= 6 && std::memcmp(start.data(), "VOK94A", 6) == 0) return true;
    return start.size() >= 34 && start[0] == 'B' && start[1] == 'M' && std::memcmp(start.data() + 30, "JPEG", 4) == 0;
}

enum class Verbosity { Quiet, Normal, Verbose };

struct Settings {
    bool second = false;
    bool force = false;
    bool skipExisting = false;
    bool dryRun = false;
    bool keepTimes = false;
    bool keepMode = false;
    Verbosity verbosity = Verbosity::Normal;
};

// Why an entry is not converted, as the summary counts it.
enum class SkipReason { NotVariant, OutputExists, Special, LinkLoop, DanglingLink, Count };
constexpr const char *kSkipNames[] = {"not a variant", "output exists", "special file", "link loop",
                                      "dangling link"};
static_assert(std::size(kSkipNames) == static_cast<std::size_t>(SkipReason::Count));

struct Skip {
    SkipReason reason;
    std::string why;  // the text of the -v line
};

struct Job {
    std::string input;        // a path, or "-" for standard input
    std::string output;       // a path, or "-" for standard output
    bool walked = false;      // met while walking a folder, not named
    bool contested = false;   // an earlier variant file has the same output
    std::string presetError;  // fails with this without being read
    std::optional<Skip> presetSkip;  // skipped without being read
};

enum class Outcome { Pending, Converted, Skipped, Failed, NotDone };

struct Result {
    Outcome outcome = Outcome::Pending;
    SkipReason skipped = SkipReason::NotVariant;
    bool cutShort = false;
    std::string report;   // the line of -v (and of a run of few files)
    std::string warning;  // a line on standard error
    std::string failure;  // "FILE: reason"
};

std::string DisplayName(const Job &job) { return job.input == "-" ? kStandardInput : job.input; }

void SetSkipped(Result &result, const Job &job, const Skip &skip) {
    result.outcome = Outcome::Skipped;
    result.skipped = skip.reason;
    result.report = DisplayName(job) + ": skipped (" + skip.why + ")";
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

private:
    Mutex lock_;
    std::set<std::string> known_;
    std::vector<std::string> made_;
};

// Why a file that is not a variant is not converted.
std::string NotVariantWhy(const Bytes &start) {
    if (start.empty()) return "an empty file, not a marker-shifted or bitmap-wrapped one";
    const Kind kind = DetectKind(start);
    if (kind == Kind::PlainJpeg) return "a standard JPEG file already";
    return std::string("not a marker-shifted or bitmap-wrapped file (its kind: ") + KindName(kind) + ")";
}

void RunJob(const Job &job, const Settings &settings, OutputFolders &folders, Result &result) {
    if (job.presetSkip) return SetSkipped(result, job, *job.presetSkip);
    const std::string name = DisplayName(job);
    if (!job.presetError.empty()) throw FileError(name, job.presetError);
    const bool toStandardOutput = job.output == "-";
    const bool ownOutput =
        job.input != "-" && !toStandardOutput && (job.output == job.input || SameFile(job.input, job.output));
    bool outputExists = false;
    // The file's first bytes decide whether the rest is read at all.
    const auto wanted = [&](const Bytes &start) {
        if (!LooksLikeVariant(start) || ownOutput || job.contested) return false;
        outputExists = !toStandardOutput && Exists(job.output);
        return !outputExists || settings.force;
    };
    Bytes start;
    std::optional<Bytes> whole;
    if (job.input == "-") {
        whole = ReadStandardInput();
        start.assign(whole->begin(), whole->begin() + std::min(whole->size(), kSignatureBytes));
        wanted(start);  // for outputExists
    } else {
        try {
            whole = ReadWholeFileIf(job.input, kSignatureBytes, wanted, start);
        } catch (const NotRegularFile &special) {
            // One the walk could not tell (Windows lists devices as files).
            if (!job.walked) throw;
            return SetSkipped(result, job, {SkipReason::Special, special.what + ", not a regular file"});
        }
    }
    if (!LooksLikeVariant(start)) {
        // Met in a walk it is one of the archive's other files; named, it
        // was meant to be converted.
        if (job.walked) return SetSkipped(result, job, {SkipReason::NotVariant, NotVariantWhy(start)});
        const Kind kind = DetectKind(start);
        if (kind == Kind::PlainJpeg) throw FileError(name, "is a standard JPEG file already (nothing to convert)");
        throw FileError(name, std::string("is not a marker-shifted or bitmap-wrapped file (its kind: ") +
                                  (start.empty() ? "an empty file" : KindName(kind)) + ")");
    }
    if (ownOutput) throw FileError(name, "would be its own output (give -o or -d)");
    if (outputExists && settings.skipExisting)
        return SetSkipped(result, job, {SkipReason::OutputExists, "its output " + job.output + " exists already"});
    if (outputExists && !settings.force) {
        // --force replaces only a regular file: say what is there instead.
        const Entry there = Examine(job.output);
        if (there.kind == EntryKind::Folder) throw FileError(job.output, "is a folder, not a file");
        if (there.kind == EntryKind::Special) throw FileError(job.output, "is " + there.special + ", not a regular file");
        throw FileError(job.output, "exists already (--force replaces it)");
    }
    if (job.contested) throw FileError(name, "would overwrite the output of an earlier file (" + job.output + ")");
    Bytes file = std::move(*whole);
    const Kind kind = DetectKind(file);
    if (kind != Kind::MarkerShifted && kind != Kind::BitmapWrapped) {
        if (job.walked) return SetSkipped(result, job, {SkipReason::NotVariant, NotVariantWhy(file)});
        throw FileError(name, std::string("is not a marker-shifted or bitmap-wrapped file (its kind: ") +
                                  KindName(kind) + ")");
    }
    // A refusal throws with the library's reason.
    std::optional<Conversion> conversion;
    try {
        conversion.emplace(ConvertKnown(file, settings.second, name));
    } catch (const std::bad_alloc &) {
        throw FileError(name, "out of memory (converting it)");
    }
    const std::span<const std::uint8_t> jpeg = conversion->jpeg;
    if (conversion->cutShort) {
        result.cutShort = true;
        result.warning = "veska: " + name +
                         ": warning: the picture is cut short (its stream has no end-of-image marker); "
                         "the output holds what there is";
    }
    const std::string what = std::to_string(jpeg.size()) + " bytes, image flags " + DescribeFlags(conversion->flags);
    result.outcome = Outcome::Converted;
    if (settings.dryRun) {
        // What the real run would refuse: a folder or special file under the
        // output's name, a file where a folder is to be made.
        if (!toStandardOutput) {
            const Entry there = Examine(job.output);
            if (there.kind == EntryKind::Folder) throw FileError(job.output, "is a folder, not a file");
            if (there.kind == EntryKind::Special) throw FileError(job.output, "is " + there.special + ", not a regular file");
            for (std::string up = FolderOf(job.output); !up.empty();) {
                while (up.size() > 1 && (up.back() == '/' || up.back() == '\\')) up.pop_back();
                const EntryKind kind = Examine(up).kind;
                if (kind == EntryKind::Folder) break;
                if (kind != EntryKind::Missing) throw FileError(up, "cannot make the folder: File exists");
                const std::string parent = FolderOf(up);
                if (parent == up) break;
                up = parent;
            }
        }
        result.report = name + " -> " + job.output + ": would be " + what +
                        (outputExists ? " (replacing the file there)" : "");
        return;
    }
    if (toStandardOutput) {
        StopIfInterrupted();
        BinaryStandardOutput();
        if (std::fwrite(jpeg.data(), 1, jpeg.size(), stdout) != jpeg.size() || std::fflush(stdout) != 0)
            throw FileError("standard output", "write failed");
    } else {
        folders.make(FolderOf(job.output));
        OutputFile out(job.output, settings.force);
        // Standard input has no times to give.
        if (settings.keepTimes && job.input != "-") out.keepTimesOf(job.input, settings.keepMode);
        out.write(jpeg);
        out.commit();
    }
    result.report = name + " -> " + job.output + ": " + what;
}

std::string OutputFor(const std::string &input, const std::string &relative, const std::optional<std::string> &dir) {
    const std::string leaf = WithExtension(LeafName(relative), ".jpg");
    if (!dir) return FolderOf(input) + leaf;
    return JoinPath(*dir, FolderOf(relative) + leaf);
}

// Of the variant files that would write one output, the first in the list
// keeps it; the others fail. Only such files are read here, and only their
// first bytes.
void MarkContested(std::vector<Job> &jobs) {
    std::map<std::string, std::vector<std::size_t>> byOutput;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].output != "-" && !jobs[i].output.empty() && jobs[i].presetError.empty() && !jobs[i].presetSkip)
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

Skip SkipOf(const Walked &entry) {
    switch (entry.what) {
        case Walked::Special: return {SkipReason::Special, entry.reason + ", not a regular file"};
        case Walked::LinkLoop: return {SkipReason::LinkLoop, "a link back to a folder the walk is in"};
        case Walked::DanglingLink: return {SkipReason::DanglingLink, "a link that leads nowhere"};
        default: return {SkipReason::NotVariant, "a new file that veska is writing"};
    }
}

// "converted 5, failed 1, skipped 3 (not a variant 2, output exists 1), warnings 1 (cut short 1)"
std::string Summary(const std::vector<Result> &results) {
    std::size_t converted = 0, failed = 0, skipped = 0, cutShort = 0;
    std::size_t byReason[static_cast<std::size_t>(SkipReason::Count)] = {};
    for (const Result &result : results) {
        converted += result.outcome == Outcome::Converted;
        failed += result.outcome == Outcome::Failed;
        cutShort += result.cutShort && result.outcome == Outcome::Converted;
        if (result.outcome == Outcome::Skipped) {
            ++skipped;
            ++byReason[static_cast<std::size_t>(result.skipped)];
        }
    }
    std::string text = "converted " + std::to_string(converted) + ", failed " + std::to_string(failed) +
                       ", skipped " + std::to_string(skipped);
    std::string reasons;
    for (std::size_t i = 0; i < std::size(kSkipNames); ++i)
        if (byReason[i] != 0) reasons += (reasons.empty() ? "" : ", ") + std::string(kSkipNames[i]) + " " +
                                         std::to_string(byReason[i]);
    if (!reasons.empty()) text += " (" + reasons + ")";
    text += ", warnings " + std::to_string(cutShort);
    if (cutShort != 0) text += " (cut short " + std::to_string(cutShort) + ")";
    return text;
}

void ParsePreserve(const CommandLine &line, Settings &settings) {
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

}  // namespace

int RunConvert(std::span<char *const> args) {
    const CommandLine line(args, kConvertOptions);
    const auto given = line.files();
    const auto output = line.value("output");
    const auto dir = line.value("dir");
    const bool recursive = line.has("recursive");
    Settings settings;
    settings.second = line.has("second");
    settings.force = line.has("force");
    settings.skipExisting = line.has("skip-existing");
    settings.dryRun = line.has("dry-run");
    if (line.has("verbose") && line.has("quiet"))
        throw UsageError(line.typed("verbose") + " and " + line.typed("quiet") + " exclude each other");
    if (line.has("verbose")) settings.verbosity = Verbosity::Verbose;
    if (line.has("quiet")) settings.verbosity = Verbosity::Quiet;
    ParsePreserve(line, settings);
    unsigned threads = UsableProcessors();
    if (const auto jobs = line.value("jobs")) {
        const auto n = ParseNumber(*jobs, 1, 1024);
        if (!n) throw UsageError(line.typed("jobs") + " takes a number of jobs from 1 to 1024, not '" + *jobs + "'");
        threads = static_cast<unsigned>(*n);
    }
    if (given.empty()) throw UsageError("no file given");
    if (output && dir) throw UsageError(line.typed("output") + " and " + line.typed("dir") + " exclude each other");
    if (settings.force && settings.skipExisting) throw UsageError("--force and --skip-existing exclude each other");
    bool folderNamed = false;
    std::size_t standardInputs = 0;
    for (const FileArgument &argument : given) {
        if (argument.name == "-") ++standardInputs;
        else if (recursive && IsDirectory(argument.name)) folderNamed = true;
    }
    if (output && (given.size() > 1 || folderNamed))
        throw UsageError(line.typed("output") + " names one output; give -d DIR for several files");
    if (standardInputs > 1) throw UsageError("standard input ('-') can be read once");
    if (standardInputs == 1 && !output) throw UsageError("standard input ('-') needs -o OUT, or -o - for standard output");

    std::vector<Job> jobs;
    for (const FileArgument &argument : given) {
        const std::string &operand = argument.name;
        Job job;
        job.input = operand;
        if (argument.unmatched) {
            job.presetError = kNoMatch;
        } else if (operand == "-") {
            job.output = *output;
        } else if (IsDirectory(operand)) {
            if (!recursive) {
                job.presetError = "is a folder (-r converts the files in it)";
                jobs.push_back(std::move(job));
                continue;
            }
            for (const Walked &entry : WalkFolder(operand)) {
                Job walked;
                walked.input = entry.path.empty() ? operand : JoinPath(operand, entry.path);
                walked.walked = true;
                if (entry.what == Walked::File) {
                    walked.output = OutputFor(walked.input, entry.path, dir);
                } else if (entry.what == Walked::Unreadable) {
                    walked.presetError = entry.reason;  // a failed input of its own
                } else {
                    walked.presetSkip = SkipOf(entry);
                }
                jobs.push_back(std::move(walked));
            }
            continue;
        } else {
            job.output = output ? *output : OutputFor(operand, LeafName(operand), dir);
        }
        jobs.push_back(std::move(job));
    }
    MarkContested(jobs);

    const bool toStandardOutput = output && *output == "-";
    const bool quiet = settings.verbosity == Verbosity::Quiet;
    // A dry run prints its whole plan.
    const bool perFileLines = settings.verbosity == Verbosity::Verbose || (!quiet && settings.dryRun) ||
                              (!quiet && jobs.size() < kMany && !toStandardOutput);
    // With the JPEG stream on standard output, the lines go to standard error.
    const auto printLine = [&](const std::string &text) {
        toStandardOutput ? PrintError(text + "\n") : Print(text + "\n");
    };
    Progress progress(jobs.size() >= kMany && !quiet && StandardErrorIsTerminal());
    const std::vector<std::size_t> order = jobs.size() < kMany ? ListOrder(jobs.size()) : AcrossFolders(jobs);
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(jobs.size(), 1)));
    if (settings.verbosity == Verbosity::Verbose)
        printLine(std::string(settings.dryRun ? "dry run: " : "") + std::to_string(jobs.size()) + " " +
                  (jobs.size() == 1 ? "entry" : "entries") + ", " + std::to_string(threads) + " " +
                  (threads == 1 ? "job" : "jobs") + " at a time");
    std::vector<Result> results(jobs.size());
    Mutex mutex;
    std::size_t printed = 0, finished = 0;
    std::atomic<std::size_t> next{0};
    std::optional<OutputFolders> folders(std::in_place);
    if (dir && !settings.dryRun) {
        try {
            folders->make(*dir);
        } catch (const FileError &error) {
            ReportFailure(error);
            return kInputFailed;
        }
    }

    // Under the lock: what the jobs at the front of the order reported.
    const auto printReady = [&] {
        while (printed < order.size() && results[order[printed]].outcome != Outcome::Pending) {
            const Result &result = results[order[printed++]];
            if (result.outcome == Outcome::NotDone) continue;
            const bool failed = result.outcome == Outcome::Failed;
            const bool warn = !result.warning.empty() && !quiet;
            const bool report = perFileLines && !failed && !result.report.empty();
            if (warn || failed || report) progress.clear();
            if (warn) PrintError(result.warning + "\n");
            if (failed) {
                std::fflush(stdout);
                PrintError("veska: " + result.failure + "\n");
            }
            if (report) printLine(result.report);
            FlushOutput();
        }
    };
    const auto work = [&] {
        for (;;) {
            if (WasInterrupted()) break;  // no new file once interrupted
            const std::size_t position = next++;
            if (position >= jobs.size()) break;
            const std::size_t i = order[position];
            Result result;
            try {
                RunJob(jobs[i], settings, *folders, result);
            } catch (const FileError &error) {
                // A read or write cut off by the signal is a file not done,
                // for the rerun to convert.
                result.outcome = WasInterrupted() ? Outcome::NotDone : Outcome::Failed;
                result.failure = error.file + ": " + error.what();
            } catch (const Interrupted &) {
                result.outcome = Outcome::NotDone;
            } catch (const std::bad_alloc &) {
                result.outcome = Outcome::Failed;
                result.failure = DisplayName(jobs[i]) + ": out of memory";
            }
            const Locked lock(mutex);
            results[i] = std::move(result);
            ++finished;
            printReady();
            progress.drawNow(finished, jobs.size());
        }
    };
    RunThreads(threads, work);
    for (Result &result : results)
        if (result.outcome == Outcome::Pending) result.outcome = Outcome::NotDone;
    printReady();
    progress.drawNow(finished, jobs.size(), true);  // the last count, then blanked
    progress.clear();
    folders.reset();  // the folders made for nothing go

    std::size_t failed = 0, notDone = 0;
    for (const Result &result : results) {
        failed += result.outcome == Outcome::Failed;
        notDone += result.outcome == Outcome::NotDone;
    }
    if (!quiet && !toStandardOutput)
        Print(std::string(settings.dryRun ? "dry run, nothing written: " : "") + Summary(results) + "\n");
    if (!quiet && failed != 0 && jobs.size() >= kMany) {
        // The closing list, for long runs whose messages have scrolled
        // away; in a short one it would repeat the lines just above.
        std::fflush(stdout);
        std::string list;
        for (const Result &result : results)
            if (result.outcome == Outcome::Failed) list += "failed: " + result.failure + "\n";
        PrintError(list);
    }
    if (WasInterrupted()) {
        std::fflush(stdout);
        PrintError("veska: interrupted: " + std::to_string(notDone) +
                   " files not converted (a rerun with --skip-existing converts them)\n");
        return kInterrupted;
    }
    return failed == 0 ? kSuccess : kInputFailed;
}

}  // namespace veska::tool
