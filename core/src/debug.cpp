#include "core/debug.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace core::debug {

std::atomic<bool> DEBUG_ENABLED{false};
LogPath LOG_PATH;

namespace {

// The log holds account ids, orders and the login's user name: owner-only, like the
// configuration and the order log.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

void append_to_file(const std::filesystem::path& path, std::string_view line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, std::string_view message) {
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    auto secs = floor<seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, message);
}

namespace {

// Creates `dir` and every missing folder above it owner-only; folders that exist keep their mode.
void create_private_dirs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kDirMode) != 0 && errno != EEXIST) return;
    }
}

// A log file an older run left readable by others is narrowed; only a plain file of our own is
// touched (never a device or a file someone else owns that the path may name).
void narrow_existing(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace

void init(std::filesystem::path path, bool enabled) {
    if (path.has_parent_path()) create_private_dirs(path.parent_path());
    if (!path.empty()) narrow_existing(path);
    {
        std::unique_lock lock(LOG_PATH.mutex_);
        LOG_PATH.path_ = std::move(path);
    }
    DEBUG_ENABLED.store(enabled, std::memory_order_relaxed);
}

void write_line(std::string_view message) {
    std::string line;
    try {
        line = format_line(std::chrono::system_clock::now(), message);
    } catch (...) {
        return;  // out of memory: a log call must never disturb its caller
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::shared_lock lock(LOG_PATH.mutex_);
    if (LOG_PATH.path_) append_to_file(*LOG_PATH.path_, line);
}

}  // namespace core::debug
