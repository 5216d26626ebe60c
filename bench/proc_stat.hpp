// What the measurement programs read of a process's threads from /proc: which threads it has,
// the CPU ticks, parent and name of one of them, and one thread's CPU time to the nanosecond.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace procstat {

inline std::set<pid_t> threads_of(pid_t pid) {
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        try {
            out.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
        } catch (...) {
        }
    }
    return out;
}

// utime + stime in clock ticks, the parent and the command name of a /proc/.../stat file.
struct Stat {
    long ticks = 0;
    pid_t ppid = 0;
    std::string comm;
};
inline std::optional<Stat> read_stat(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    Stat s;
    s.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    // Fields from the state on: state(3) ppid(4) ... utime(14) stime(15).
    if (f.size() < 13) return std::nullopt;
    s.ppid = static_cast<pid_t>(std::stol(f[1]));
    s.ticks = std::stol(f[11]) + std::stol(f[12]);
    return s;
}

// The CPU time a thread of this process has run, in seconds, from the scheduler's own count
// (clock ticks are too coarse for a run of a few tens of milliseconds); 0 once it has ended.
inline double thread_cpu_seconds(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    if (!(in >> ns)) return 0;
    return static_cast<double>(ns) * 1e-9;
}

}  // namespace procstat
