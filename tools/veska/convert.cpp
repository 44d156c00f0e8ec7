// convert: variant files, and folders of them, into standard JPEG files.
//
// The inputs become a list of jobs first (folders walked, outputs named, two
// inputs with one output found), then N threads take the jobs in one fixed
// order: the list's for a few files, in turn across the output folders for
// many. Whatever a job reports is printed in that order too, once every job
// before it has finished, so the output of a run does not depend on -j.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "veska.h"

namespace veska::tool {
namespace {

constexpr Option kConvertOptions[] = {
    {"second", 0, false},        {"force", 0, false},     {"skip-existing", 0, false},
    {"recursive", 'r', false},   {"jobs", 'j', true},     {"output", 'o', true},
    {"dir", 'd', true}};

// From this many files on, a progress line stands in for the line per file.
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

struct Settings {
    bool second = false;
    bool force = false;
    bool skipExisting = false;
    bool perFileLines = false;
};

struct Job {
    std::string input;        // a path, or "-" for standard input
    std::string output;       // a path, or "-" for standard output
    bool walked = false;      // met while walking a folder, not named
    bool contested = false;   // an earlier variant file has the same output
    std::string presetError;  // fails with this without being read
};

enum class Outcome { Pending, Converted, Skipped, Failed, NotDone };

struct Result {
    Outcome outcome = Outcome::Pending;
    std::string report;   // the line on standard output (one per file)
    std::string warning;  // a line on standard error
    std::string failure;  // "FILE: reason"
};

std::string DisplayName(const Job &job) { return job.input == "-" ? kStandardInput : job.input; }

void Skip(Result &result, const Job &job, const std::string &why) {
    result.outcome = Outcome::Skipped;
    result.report = DisplayName(job) + ": skipped (" + why + ")";
}

// Each output folder is made (or found) once per run, not once per file.
void MakeOutputFolder(const std::string &folder) {
    static std::mutex lock;
    static std::set<std::string> made;
    if (folder.empty()) return;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (made.count(folder) != 0) return;
    }
    MakeDirectories(folder);
    const std::lock_guard<std::mutex> guard(lock);
    made.insert(folder);
}

void RunJob(const Job &job, const Settings &settings, Result &result) {
    const std::string name = DisplayName(job);
    if (!job.presetError.empty()) throw FileError(name, job.presetError);
    const bool toStandardOutput = job.output == "-";
    const bool ownOutput = job.input != "-" && job.output == job.input;
    bool outputExists = false;
    // The file's first bytes decide whether the rest is read at all.
    const auto wanted = [&](const Bytes &start) {
        if (!LooksLikeVariant(start) || ownOutput || job.contested) return false;
        outputExists = settings.skipExisting && !toStandardOutput && Exists(job.output);
        return !outputExists;
    };
    Bytes start;
    std::optional<Bytes> whole;
    if (job.input == "-") {
        whole = ReadStandardInput();
        start.assign(whole->begin(), whole->begin() + std::min(whole->size(), kSignatureBytes));
        wanted(start);  // for outputExists
    } else {
        whole = ReadWholeFileIf(job.input, kSignatureBytes, wanted, start);
    }
    if (!LooksLikeVariant(start)) {
        if (job.walked) return Skip(result, job, "not a marker-shifted or bitmap-wrapped file");
        const Kind kind = DetectKind(start);
        if (kind == Kind::PlainJpeg) return Skip(result, job, "a standard JPEG file already");
        throw FileError(name, std::string("is not a marker-shifted or bitmap-wrapped file (its kind: ") +
                                  KindName(kind) + ")");
    }
    if (ownOutput) throw FileError(name, "would be its own output (give -o or -d)");
    if (outputExists) return Skip(result, job, "its output " + job.output + " exists already");
    if (job.contested) throw FileError(name, "would overwrite the output of an earlier file (" + job.output + ")");
    Bytes file = std::move(*whole);
    const Kind kind = DetectKind(file);
    if (kind != Kind::MarkerShifted && kind != Kind::BitmapWrapped) {
        if (job.walked) return Skip(result, job, "not a marker-shifted or bitmap-wrapped file");
        throw FileError(name, std::string("is not a marker-shifted or bitmap-wrapped file (its kind: ") +
                                  KindName(kind) + ")");
    }
    std::optional<OutputFile> out;
    if (!toStandardOutput) {
        MakeOutputFolder(FolderOf(job.output));
        out.emplace(job.output, settings.force);
    }
    // A refusal throws with the library's reason.
    const auto conversion = ConvertKnown(file, settings.second, name);
    const auto jpeg = conversion.jpeg;
    if (conversion.cutShort)
        result.warning = "veska: " + name +
                         ": warning: the picture is cut short (its stream has no end-of-image marker); "
                         "the output holds what there is";
    if (toStandardOutput) {
        StopIfInterrupted();
        BinaryStandardOutput();
        if (std::fwrite(jpeg.data(), 1, jpeg.size(), stdout) != jpeg.size() || std::fflush(stdout) != 0)
            throw FileError("standard output", "write failed");
    } else {
        out->write(jpeg);
        out->commit();
    }
    result.outcome = Outcome::Converted;
    result.report = name + " -> " + job.output + ": " + std::to_string(jpeg.size()) + " bytes, image flags " +
                    DescribeFlags(conversion.flags);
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
        if (jobs[i].output != "-" && jobs[i].presetError.empty()) byOutput[jobs[i].output].push_back(i);
    for (const auto &[output, members] : byOutput) {
        if (members.size() < 2) continue;
        bool claimed = false;
        for (const std::size_t i : members) {
            Job &job = jobs[i];
            if (job.input == "-" || job.input == job.output) continue;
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
    explicit Progress(bool shown) : shown_(shown), start_(std::chrono::steady_clock::now()) {}
    void draw(std::size_t done, std::size_t total) {
        if (!shown_) return;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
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
        std::fprintf(stderr, "\r%s", line.c_str());
        std::fflush(stderr);
        onScreen_ = true;
    }
    void clear() {
        if (!onScreen_) return;
        std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
        std::fflush(stderr);
        onScreen_ = false;
        width_ = 0;
    }

private:
    bool shown_;
    bool onScreen_ = false;
    std::size_t width_ = 0;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

int RunConvert(std::span<char *const> args) {
    const CommandLine line(args, kConvertOptions);
    const auto operands = line.operands();
    const auto output = line.value("output");
    const auto dir = line.value("dir");
    const bool recursive = line.has("recursive");
    Settings settings;
    settings.second = line.has("second");
    settings.force = line.has("force");
    settings.skipExisting = line.has("skip-existing");
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    if (const auto jobs = line.value("jobs")) {
        const auto n = ParseNumber(*jobs, 1, 1024);
        if (!n) throw UsageError("-j takes a number of jobs from 1 to 1024, not '" + *jobs + "'");
        threads = static_cast<unsigned>(*n);
    }
    if (operands.empty()) throw UsageError("no file given");
    if (output && dir) throw UsageError("-o and -d exclude each other");
    if (settings.force && settings.skipExisting) throw UsageError("--force and --skip-existing exclude each other");
    bool folderNamed = false;
    std::size_t standardInputs = 0;
    for (const std::string &operand : operands) {
        if (operand == "-") ++standardInputs;
        else if (recursive && IsDirectory(operand)) folderNamed = true;
    }
    if (output && (operands.size() > 1 || folderNamed))
        throw UsageError("-o names one output; give -d DIR for several files");
    if (standardInputs > 1) throw UsageError("standard input ('-') can be read once");
    if (standardInputs == 1 && !output) throw UsageError("standard input ('-') needs -o OUT, or -o - for standard output");
    if (dir) MakeDirectories(*dir);

    std::vector<Job> jobs;
    for (const std::string &operand : operands) {
        if (operand == "-") {
            jobs.push_back({operand, *output, false, false, ""});
        } else if (IsDirectory(operand)) {
            if (!recursive) {
                jobs.push_back({operand, "", false, false, "is a folder (-r converts the files in it)"});
                continue;
            }
            std::vector<FileError> unreadable;
            for (const std::string &relative : FilesUnder(operand, unreadable))
                jobs.push_back({JoinPath(operand, relative), OutputFor(JoinPath(operand, relative), relative, dir),
                                true, false, ""});
            // Each folder that cannot be read counts as one failed input.
            for (const FileError &error : unreadable) jobs.push_back({error.file, "", false, false, error.what()});
        } else {
            jobs.push_back({operand, output ? *output : OutputFor(operand, LeafName(operand), dir), false, false, ""});
        }
    }
    MarkContested(jobs);

    const bool toStandardOutput = output && *output == "-";
    settings.perFileLines = jobs.size() < kMany && !toStandardOutput;
    Progress progress(jobs.size() >= kMany && !toStandardOutput && StandardErrorIsTerminal());
    const std::vector<std::size_t> order = settings.perFileLines ? ListOrder(jobs.size()) : AcrossFolders(jobs);
    std::vector<Result> results(jobs.size());
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t printed = 0, finished = 0, running = 0;
    std::atomic<std::size_t> next{0};

    // Under the lock: what the jobs at the front of the order reported.
    const auto printReady = [&] {
        while (printed < order.size() && results[order[printed]].outcome != Outcome::Pending) {
            const Result &result = results[order[printed++]];
            if (result.outcome == Outcome::NotDone) continue;
            const bool failed = result.outcome == Outcome::Failed;
            if (!result.warning.empty() || failed || (settings.perFileLines && !result.report.empty()))
                progress.clear();
            if (!result.warning.empty()) std::fprintf(stderr, "%s\n", result.warning.c_str());
            if (failed) std::fprintf(stderr, "veska: %s\n", result.failure.c_str());
            if (settings.perFileLines && !failed && !result.report.empty())
                std::fprintf(stdout, "%s\n", result.report.c_str());
            std::fflush(stdout);
            std::fflush(stderr);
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
                RunJob(jobs[i], settings, result);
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
            const std::lock_guard<std::mutex> lock(mutex);
            results[i] = std::move(result);
            ++finished;
            printReady();
            changed.notify_all();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
        changed.notify_all();
    };

    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(jobs.size(), 1)));
    std::vector<std::thread> pool;
    running = threads;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    {
        // Five times a second at most: the terminal is not the bottleneck.
        constexpr auto kRedraw = std::chrono::milliseconds(200);
        std::unique_lock<std::mutex> lock(mutex);
        auto nextDraw = std::chrono::steady_clock::now();
        while (running > 0) {
            if (std::chrono::steady_clock::now() >= nextDraw) {
                progress.draw(finished, jobs.size());
                nextDraw = std::chrono::steady_clock::now() + kRedraw;
            }
            changed.wait_until(lock, nextDraw);
        }
        progress.draw(finished, jobs.size());  // the last count, then blanked
    }
    for (std::thread &thread : pool) thread.join();
    for (Result &result : results)
        if (result.outcome == Outcome::Pending) result.outcome = Outcome::NotDone;
    printReady();
    progress.clear();

    std::size_t converted = 0, failed = 0, skipped = 0, notDone = 0;
    for (const Result &result : results) {
        converted += result.outcome == Outcome::Converted;
        failed += result.outcome == Outcome::Failed;
        skipped += result.outcome == Outcome::Skipped;
        notDone += result.outcome == Outcome::NotDone;
    }
    if (!toStandardOutput) {
        std::printf("converted %zu, failed %zu, skipped %zu\n", converted, failed, skipped);
        for (const Result &result : results)
            if (result.outcome == Outcome::Failed) std::printf("failed: %s\n", result.failure.c_str());
    }
    if (WasInterrupted()) {
        std::fflush(stdout);
        std::fprintf(stderr, "veska: interrupted: %zu files not converted (a rerun with --skip-existing converts them)\n",
                     notDone);
        return kInterrupted;
    }
    return failed == 0 ? kSuccess : kInputFailed;
}

}  // namespace veska::tool
