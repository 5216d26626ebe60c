#pragma once
// The debug log: timestamped lines to standard error and, once a path is set, appended to a file.
// The file is opened per line, so it can be removed or rotated from outside at any time.
#include <atomic>
#include <chrono>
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

// "[YYYY-MM-DD HH:MM:SS.mmm] message\n" in the process's local time zone, milliseconds truncated.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace core::debug
