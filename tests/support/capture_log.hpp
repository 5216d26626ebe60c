/*
 * Keeps spdlog records in memory for a test to inspect. The logging side appends through
 * base_sink, which holds mutex_ while it calls sink_it_; lines() and clear() take the same mutex,
 * so threads may log while a test reads.
 */
#pragma once
// A log sink that keeps every record, for tests that check log lines.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kxtest {

struct LogLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
  spdlog::log_clock::time_point time;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  // Lines at `level` whose text contains `part`.
  std::size_t count(spdlog::level::level_enum level, const std::string& part) {
    std::size_t n = 0;
    // Scans the copy from lines(), so the lock is not held during the search; an empty `part`
    // matches every line at `level`.
    for (const auto& l : lines()) n += (l.level == level && l.text.find(part) != std::string::npos);
    return n;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Name and payload are views into the caller's buffers, hence the copies.
    lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size()), msg.time});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

}  // namespace kxtest
