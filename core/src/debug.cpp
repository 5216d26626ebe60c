#include "core/debug.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "logtext/logtext.hpp"

namespace core::debug {

std::atomic<bool> DEBUG_ENABLED{false};
LogPath LOG_PATH;

namespace {

// The log holds account ids, orders and the login's user name: owner-only, like the
// configuration and the order log.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

bool own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// The file lines go to. The sink keeps it open between lines and moves it aside when it is full;
// each line is checked against the path first, so a file removed or moved from outside is
// followed by a fresh one on the next line.
struct FileLog {
    std::mutex mutex;
    std::filesystem::path path;                                        // empty: no file
    std::shared_ptr<spdlog::sinks::rotating_file_sink_st> sink;        // none until a line opens it
    dev_t dev = 0;                                                     // of the file the sink writes
    ino_t ino = 0;
};

FileLog& file_log() {
    static FileLog* log = new FileLog;  // lines may still come while statics are destroyed
    return *log;
}

spdlog::file_event_handlers owner_only_handlers(FileLog& log) {
    spdlog::file_event_handlers h;
    // The sink opens with fopen, which would create the file world-readable under the usual umask.
    h.before_open = [](const spdlog::filename_t& name) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
        if (fd >= 0) ::close(fd);
    };
    // Runs under the log's mutex (the sink is used only with it held).
    h.after_open = [&log](const spdlog::filename_t&, std::FILE* f) {
        struct stat st {};
        if (::fstat(::fileno(f), &st) != 0) return;
        if (own_regular_file(st) && (st.st_mode & 077) != 0) ::fchmod(::fileno(f), st.st_mode & 0700);
        log.dev = st.st_dev;
        log.ino = st.st_ino;
    };
    return h;
}

// With the log's mutex held: the sink for the file the path names now, opened when needed.
spdlog::sinks::rotating_file_sink_st* current_sink(FileLog& log) {
    struct stat st {};
    const bool exists = ::stat(log.path.c_str(), &st) == 0;
    if (log.sink && exists && st.st_dev == log.dev && st.st_ino == log.ino) return log.sink.get();
    log.sink.reset();
    // Only a path that can be opened goes to the sink, which would otherwise retry with pauses.
    const int fd = ::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) return nullptr;
    ::close(fd);
    try {
        log.sink = std::make_shared<spdlog::sinks::rotating_file_sink_st>(log.path.string(), kMaxFileBytes, kOldFiles,
                                                                          false, owner_only_handlers(log));
        // The line comes whole, stamp and line end included.
        log.sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%v", spdlog::pattern_time_type::local, std::string()));
    } catch (const std::exception&) {
        log.sink.reset();
    }
    return log.sink.get();
}

void append_to_file(std::string_view line) {
    FileLog& log = file_log();
    std::lock_guard lock(log.mutex);
    if (log.path.empty()) return;
    try {
        auto* sink = current_sink(log);
        if (!sink) return;
        sink->log(spdlog::details::log_msg(spdlog::source_loc{}, "debug", spdlog::level::info, line));
        // Each line reaches the system before the call returns: nothing is lost if the process dies.
        sink->flush();
    } catch (const std::exception&) {
        // A failed write or move aside: the next line starts again from the path.
        log.sink.reset();
    }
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
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, logtext::escape(message));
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
    if (::stat(path.c_str(), &st) != 0 || !own_regular_file(st)) return;
    if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace

void init(std::filesystem::path path, bool enabled) {
    if (path.has_parent_path()) create_private_dirs(path.parent_path());
    if (!path.empty()) narrow_existing(path);
    {
        std::unique_lock lock(LOG_PATH.mutex_);
        FileLog& log = file_log();
        std::lock_guard file_lock(log.mutex);
        log.sink.reset();
        log.path = path;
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
    if (LOG_PATH.path_) append_to_file(line);
}

}  // namespace core::debug
