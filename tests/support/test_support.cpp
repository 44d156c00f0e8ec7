#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace veska::test {

namespace {

// Paths baked in at build time are host paths; Wine reaches the host's root
// through drive Z:.
fs::path HostPath(const std::string &p) {
#ifdef _WIN32
    // The path must be absolute for this to work: /src/a.jpg becomes Z:\src\a.jpg.
    std::string s = "Z:" + p;
    for (char &c : s)
        if (c == '/') c = '\\';
    return fs::path(s);
#else
    return fs::path(p);
#endif
}

}  // namespace

fs::path Fixture(const std::string &name) {
    return HostPath(std::string(VESKA_FIXTURE_DIR) + "/" + name);
}

fs::path SourceFile(const std::string &relative) {
    return HostPath(std::string(VESKA_SOURCE_DIR) + "/" + relative);
}

Bytes ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0;; ++attempt) {
        fs::path p = fs::temp_directory_path() /
                     ("veska-test-" + std::to_string(rd()) + "-" + std::to_string(stamp) + "-" +
                      std::to_string(counter++));
        std::error_code ec;
        // create_directory returns false for a folder that already exists as well as for an error,
        // so a folder is adopted only if this call made it, and the destructor can then delete it
        // whole. The counter gives the next try another name.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
        if (attempt > 100) throw std::runtime_error("cannot make a temporary folder");
    }
}

TempDir::~TempDir() {
    // With an error code a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string PathArg(const fs::path &path) { return path.string(); }

Bytes BlockBytes(VESKA_HGLOBAL block) {
    void *p = GlobalLock(block);
    if (p == nullptr) return {};
    // On Windows GlobalSize can exceed the size asked for, so the copy may carry extra bytes at
    // its end.
    Bytes out(static_cast<const std::uint8_t *>(p),
              static_cast<const std::uint8_t *>(p) + GlobalSize(block));
    GlobalUnlock(block);
    return out;
}

VESKA_HGLOBAL MakeBlock(const Bytes &bytes) {
    // On Windows a movable block of zero bytes is created discarded and cannot be locked, so empty
    // input gets a one-byte block, and BlockBytes then returns at least that byte instead of
    // nothing.
    VESKA_HGLOBAL h = GlobalAlloc(VESKA_GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
    if (h == nullptr) return nullptr;
    void *p = GlobalLock(h);
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(h);
    return h;
}

namespace {

// A single-quoted word for /bin/sh.
std::string Quote(const std::string &arg) {
    std::string q = "'";
    for (char c : arg) {
        // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
        // added and the word reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

}  // namespace

#ifdef _WIN32

// Wine maps drive Z: to the host's root and can start host programs; their
// output comes back through files under the host's /tmp.
std::string UnixPath(const fs::path &path) {
    std::string s = fs::absolute(path).string();
    using Convert = char *(__cdecl *)(const wchar_t *);
    // Wine's kernel32 exports this function; where it is absent the pointer is null and the path
    // is converted by hand below, Z:\tmp\a becoming /tmp/a.
    static auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (convert != nullptr) {
        char *unix = convert(fs::absolute(path).wstring().c_str());
        if (unix != nullptr) {
            std::string out = unix;
            HeapFree(GetProcessHeap(), 0, unix);
            return out;
        }
    }
    if (s.size() > 2 && (s[0] == 'Z' || s[0] == 'z') && s[1] == ':') s = s.substr(2);
    for (char &c : s)
        if (c == '\\') c = '/';
    return s;
}

bool OracleAvailable() {
    static const bool available = [] {
        auto out = RunOracle({"/bin/echo", "ok"});
        return out && *out == Bytes{'o', 'k', '\n'};
    }();
    return available;
}

std::optional<Bytes> RunOracle(const std::vector<std::string> &argv) {
    // Unique among every process of every Wine prefix on the host: Windows
    // process ids repeat from one wineserver to the next, so they alone
    // would let two test programs read each other's output.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const std::string stem = "/tmp/veska-oracle-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(rd()) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                             std::to_string(counter++);
    std::string script;
    for (const auto &a : argv) script += Quote(a) + " ";
    // The status file appears by rename, whole: its mere presence says the
    // host program has ended and its output is complete.
    script += "> " + stem + ".out 2>/dev/null; echo $? > " + stem + ".rc.part; mv " + stem +
              ".rc.part " + stem + ".rc";
    std::string cmd = "/bin/sh -c \"" + script + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return std::nullopt;
    WaitForSingleObject(pi.hProcess, 120000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::optional<Bytes> result;
    std::error_code ec;
    const fs::path out = HostPath(stem + ".out"), rc = HostPath(stem + ".rc");
    // Wine may report the host process gone before it has finished; on a
    // busy machine that can take a while (up to a minute is waited for).
    for (int i = 0; i < 6000 && !fs::exists(rc, ec); ++i) Sleep(10);
    try {
        Bytes status = ReadFile(rc);
        if (!status.empty() && status[0] == '0' && (status.size() < 2 || status[1] == '\n'))
            result = ReadFile(out);
    } catch (const std::exception &) {
    }
    fs::remove(out, ec);
    fs::remove(rc, ec);
    return result;
}

#else

std::string UnixPath(const fs::path &path) { return fs::absolute(path).string(); }

bool OracleAvailable() { return true; }

std::optional<Bytes> RunOracle(const std::vector<std::string> &argv) {
    std::string cmd;
    for (const auto &a : argv) cmd += Quote(a) + " ";
    cmd += "2>/dev/null";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    Bytes out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.insert(out.end(), buf, buf + n);
    int status = pclose(pipe);
    // A missing program shows up here and not at popen, which only starts the shell: the shell
    // then exits with 127. Output already read is dropped on failure, so no caller gets a partial
    // picture.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

#endif

}  // namespace veska::test
