#pragma once
// Small helpers shared by the application's tests.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "app/config.hpp"

namespace app {
// Failures show the record as its file text rather than as bytes.
inline void PrintTo(const Kestrix2Config& c, std::ostream* os) {
    const auto text = c.to_toml();
    *os << "\n" << (text ? *text : "<not writable: " + text.error() + ">");
    if (c.broker.username) *os << "(broker.username set)\n";
    if (c.broker.password) *os << "(broker.password set)\n";
}
}  // namespace app

namespace kx_test {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kx-app-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points XDG_CONFIG_HOME at a directory for the guard's life, then puts the old value back.
class ScopedConfigHome {
public:
    explicit ScopedConfigHome(const std::filesystem::path& dir) {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ScopedConfigHome(const ScopedConfigHome&) = delete;
    ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;
    ~ScopedConfigHome() {
        if (saved_) ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }

private:
    std::optional<std::string> saved_;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// An older core configuration file with every table set.
inline const std::string OLDER = R"(theme = "solar"
[broker]
broker_type = "ibkr"
base_url = "https://older.test"
client_id = 42
[account]
id = "OLD-1"
allow_live = true
[tui]
debug_log = "/tmp/tui.log"
[[hotkeys]]
key = "F1"
action = "limit_buy"
quantity = 3
)";

}  // namespace kx_test
