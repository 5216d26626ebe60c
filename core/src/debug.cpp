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

#include "logtext/logtext.hpp"

namespace core::debug {

std::atomic<bool> DEBUG_ENABLED{false};
LogPath LOG_PATH;

namespace {

// The log holds account ids, orders and the login's user name: owner-only, like the
// configuration and the order log.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// The path is often a shared folder such as /tmp: a link or a file someone else put there must
// never receive the lines, nor have its mode changed.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// "name.1.log" for "name.log": the file `k` moves aside.
std::filesystem::path old_file(const std::filesystem::path& path, std::size_t k) {
    auto name = path.stem();
    name += "." + std::to_string(k);
    name += path.extension();
    return path.parent_path() / name;
}

// The file lines go to. It stays open between lines; each line is checked against the path first,
// so a file removed or moved from outside is followed by a fresh one on the next line.
struct FileLog {
    std::mutex mutex;
    std::filesystem::path path;  // empty: no file
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::size_t size = 0;
    bool refused_told = false;  // the path names a file that is not ours: said once per path

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

FileLog& file_log() {
    static FileLog* log = new FileLog;  // lines may still come while statics are destroyed
    return *log;
}

// With the log's mutex held: opens the file the path names now. A link, or a regular file of
// another user, is refused.
bool open_file(FileLog& log) {
    log.close();
    const int fd = ::open(log.path.c_str(), kOpenFlags, kFileMode);
    struct stat st {};
    const bool opened = fd >= 0 && ::fstat(fd, &st) == 0;
    const bool refused = (fd < 0 && errno == ELOOP) || (opened && S_ISREG(st.st_mode) && !own_regular_file(st));
    if (refused || !opened) {
        if (fd >= 0) ::close(fd);
        if (refused && !log.refused_told) {
            log.refused_told = true;
            logtext::stderr_line(fmt::format("[debug] {} is a link or another user's file: the debug log goes to "
                                             "standard error only",
                                             log.path.string()));
        }
        return false;
    }
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    log.fd = fd;
    log.dev = st.st_dev;
    log.ino = st.st_ino;
    log.size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    return true;
}

// Moves the full file aside ("name.1.log", older ones one further, the oldest dropped). A rename
// replaces a link at the new name rather than following it.
bool move_aside(FileLog& log) {
    log.close();
    for (std::size_t k = kOldFiles; k > 1; --k) {
        if (::rename(old_file(log.path, k - 1).c_str(), old_file(log.path, k).c_str()) != 0 && errno != ENOENT)
            return false;
    }
    return ::rename(log.path.c_str(), old_file(log.path, 1).c_str()) == 0 || errno == ENOENT;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void append_to_file(std::string_view line) {
    FileLog& log = file_log();
    std::lock_guard lock(log.mutex);
    if (log.path.empty()) return;
    struct stat st {};
    const bool same = log.fd >= 0 && ::lstat(log.path.c_str(), &st) == 0 && st.st_dev == log.dev &&
                      st.st_ino == log.ino;
    if (!same && !open_file(log)) return;
    if (log.size > 0 && log.size + line.size() > kMaxFileBytes) {
        // A file that cannot be moved aside takes no more lines: the log stays bounded.
        if (!move_aside(log) || !open_file(log)) {
            log.close();
            return;
        }
    }
    // Each line reaches the system before the call returns: nothing is lost if the process dies.
    if (write_all(log.fd, line))
        log.size += line.size();
    else
        log.close();  // the next line starts again from the path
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

// A log file an older run left readable by others, the files moved aside included, is narrowed;
// only a plain file of our own is touched, never what a link at its name points to.
void narrow_existing(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && own_regular_file(st) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

}  // namespace

void init(std::filesystem::path path, bool enabled) {
    if (path.has_parent_path()) create_private_dirs(path.parent_path());
    if (!path.empty()) {
        narrow_existing(path);
        for (std::size_t k = 1; k <= kOldFiles; ++k) narrow_existing(old_file(path, k));
    }
    {
        std::unique_lock lock(LOG_PATH.mutex_);
        FileLog& log = file_log();
        std::lock_guard file_lock(log.mutex);
        log.close();
        log.refused_told = false;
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
