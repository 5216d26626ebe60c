#pragma once
// The debug log: timestamped lines to standard error and, once a path is set, appended to a file.
// Each line reaches the file before the call returns; the file may be removed or moved from
// outside at any time (the next line makes a new one). A full file is moved aside as "name.1.ext",
// the older ones to ".2" and ".3", the oldest dropped: the log never takes more than about
// (kOldFiles + 1) * kMaxFileBytes. A link, or another user's file, at the path is never written
// nor changed. Every message is escaped as one line (logtext), whatever its source.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace core::debug {

// The process-wide path of the log file, none until `init`.
class LogPath {
public:
    std::optional<std::filesystem::path> get() const {
        std::shared_lock lock(mutex_);
        return path_;
    }

private:
    friend void init(std::filesystem::path path, bool enabled);
    friend void write_line(std::string_view message);
    mutable std::shared_mutex mutex_;
    std::optional<std::filesystem::path> path_;
};

inline constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kOldFiles = 3;

// Read with relaxed loads; the debug-toggle command flips it with a compare-exchange.
extern std::atomic<bool> DEBUG_ENABLED;
extern LogPath LOG_PATH;

// Creates the file's directory (failures ignored), stores the path and the switch.
void init(std::filesystem::path path, bool enabled);

// Writes one line whatever the switch says; never fails towards the caller.
void write_line(std::string_view message);

// Writes one line only while the switch is on; with it off this is one relaxed load.
inline void log(std::string_view message) {
    if (DEBUG_ENABLED.load(std::memory_order_relaxed)) write_line(message);
}

// "[YYYY-MM-DD HH:MM:SS.mmm] message\n" in the process's local time zone, milliseconds truncated;
// the message escaped and bounded as one line.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace core::debug
