/*
 * Sends the debug log to a file in a fresh temporary directory while one object lives, switches
 * the wire log on, and lets a test read back what was written. Every reader opens the file anew,
 * so it sees what has reached the file by then. The destructor points the logger at another file
 * before it deletes the directory.
 */
#pragma once
// Points the debug log at a temporary file and hands back its lines without the timestamps.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/debug.hpp"
#include "core/dxtrade/tunables.hpp"

namespace testlog {

class LogCapture {
public:
    LogCapture() {
        char tmpl[] = "/tmp/kx-wirelog-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
        path_ = dir_ / "debug.log";
        core::debug::init(path_, false);
        core::dxtrade::ws::WIRE_LOG_ENABLED.store(true);
    }
    ~LogCapture() {
        core::debug::init(dir_ / "unused.log", false);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would share the directory, and the first of the two destroyed would delete it under
    // the other.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far, timestamp prefix removed.
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // Cuts at the first "] " alone: "[t] a] b" gives "a] b".
            const auto close = line.find("] ");
            out.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return out;
    }
    // Lines that start with `prefix`.
    std::vector<std::string> with_prefix(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }
    void clear() const { std::ofstream(path_, std::ios::trunc); }
    std::string all() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

}  // namespace testlog
