// Threads, locks, the clock and the number of processors the tool may use.
// On Windows all of it is kernel32 and msvcrt as Windows XP has them
// (critical sections, _beginthreadex, the performance counter, the affinity
// mask), so that veska.exe needs nothing newer; elsewhere it is the C++
// library's threads and Linux's affinity mask and control groups.
#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <sstream>

#include "veska.h"

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#else
#include <chrono>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>
#endif

namespace veska::tool {

#ifdef _WIN32

struct Mutex::State {
    CRITICAL_SECTION section;
};
Mutex::Mutex() : state_(std::make_unique<State>()) { InitializeCriticalSection(&state_->section); }
Mutex::~Mutex() { DeleteCriticalSection(&state_->section); }
void Mutex::lock() { EnterCriticalSection(&state_->section); }
void Mutex::unlock() { LeaveCriticalSection(&state_->section); }

namespace {
unsigned __stdcall ThreadStart(void *work) {
    (*static_cast<const std::function<void()> *>(work))();
    return 0;
}
}  // namespace

void RunThreads(unsigned count, const std::function<void()> &work) {
    std::vector<HANDLE> threads;
    for (unsigned i = 1; i < count; ++i) {
        const auto handle = _beginthreadex(nullptr, 0, ThreadStart, const_cast<std::function<void()> *>(&work),
                                           0, nullptr);
        if (handle == 0) break;  // the threads there are share the work
        threads.push_back(reinterpret_cast<HANDLE>(handle));
    }
    work();  // the calling thread is one of them
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

double MonotonicSeconds() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<double>(f.QuadPart) : 1000.0;
    }();
    LARGE_INTEGER now;
    if (!QueryPerformanceCounter(&now)) return GetTickCount() / 1000.0;
    return static_cast<double>(now.QuadPart) / frequency;
}

unsigned UsableProcessors() {
    DWORD_PTR process = 0, system = 0;
    unsigned count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1) ++count;
    if (count == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        count = info.dwNumberOfProcessors;
    }
    return std::max(count, 1u);
}

#else

struct Mutex::State {
    std::mutex mutex;
};
Mutex::Mutex() : state_(std::make_unique<State>()) {}
Mutex::~Mutex() = default;
void Mutex::lock() { state_->mutex.lock(); }
void Mutex::unlock() { state_->mutex.unlock(); }

void RunThreads(unsigned count, const std::function<void()> &work) {
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < count; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break;  // the threads there are share the work
        }
    }
    work();  // the calling thread is one of them
    for (std::thread &thread : threads) thread.join();
}

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

std::string FirstLine(const std::string &path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The CPUs the quota of one control group folder allows, or 0 for none.
double QuotaOf(const std::string &folder, bool version2) {
    if (version2) {
        std::istringstream max(FirstLine(folder + "/cpu.max"));  // "max 100000" or "QUOTA PERIOD"
        std::string quota;
        double period = 0;
        if (!(max >> quota >> period) || quota == "max" || period <= 0) return 0;
        const double microseconds = std::atof(quota.c_str());
        return microseconds > 0 ? microseconds / period : 0;
    }
    const double quota = std::atof(FirstLine(folder + "/cpu.cfs_quota_us").c_str());  // -1: none
    const double period = std::atof(FirstLine(folder + "/cpu.cfs_period_us").c_str());
    return quota > 0 && period > 0 ? quota / period : 0;
}

// The smallest CPU quota on the way from the process's control group up to
// the root of its hierarchy (a parent's limit holds for its children), or 0.
double ControlGroupQuota() {
    struct Mount {
        std::string root, point;
    };
    std::optional<Mount> v2, v1;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> word && word != "-") {
        }
        std::string type, source, super;
        fields >> type >> source >> super;
        if (type == "cgroup2" && !v2) v2 = Mount{root, point};
        if (type == "cgroup" && !v1) {
            std::istringstream options(super);
            for (std::string option; std::getline(options, option, ',');)
                if (option == "cpu") v1 = Mount{root, point};
        }
    }
    double best = 0;
    const auto consider = [&](const Mount &mount, std::string path, bool version2) {
        // The group's path is from its hierarchy's root; the mount shows
        // that hierarchy from mount.root on.
        if (mount.root != "/") {
            if (path.compare(0, mount.root.size(), mount.root) != 0) return;
            path = path.substr(mount.root.size());
        }
        for (;;) {
            const double quota = QuotaOf(mount.point + path, version2);
            if (quota > 0 && (best == 0 || quota < best)) best = quota;
            if (path.empty() || path == "/") break;
            path.resize(path.find_last_of('/'));
        }
    };
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        // ID:CONTROLLERS:PATH; version 2 is "0::PATH".
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty() && v2) consider(*v2, path, true);
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "cpu" && v1) consider(*v1, path, false);
    }
    return best;
}

}  // namespace

unsigned UsableProcessors() {
    unsigned count = 0;
#ifdef __linux__
    // The mask may be larger than a cpu_set_t on machines with many CPUs.
    for (int size = CPU_SETSIZE; size <= (1 << 16) && count == 0; size *= 2) {
        cpu_set_t *set = CPU_ALLOC(size);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        if (sched_getaffinity(0, bytes, set) == 0) {
            count = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
        } else if (errno != EINVAL) {
            CPU_FREE(set);
            break;
        }
        CPU_FREE(set);
    }
    const double quota = ControlGroupQuota();
    if (quota > 0) {
        const auto allowed = static_cast<unsigned>(std::max(1.0, std::ceil(quota)));
        if (count == 0 || allowed < count) count = allowed;
    }
#endif
    if (count == 0) count = std::thread::hardware_concurrency();
    return std::max(count, 1u);
}

#endif

}  // namespace veska::tool
