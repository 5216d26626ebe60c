#pragma once
// Drives the windowless back end (tests/app/harness) as a child process: a temporary home and
// configuration directory, JSON lines in, replies and events out, its standard error in a file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../test_support.hpp"
#include "../../support/child_env.hpp"
#include "../../support/patience.hpp"

namespace kx_test {

using OJson = nlohmann::ordered_json;

inline unsigned file_mode(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class Harness {
public:
    // `env` adds to or replaces the environment; HOME and XDG_CONFIG_HOME point into `root`.
    explicit Harness(const std::filesystem::path& root, std::map<std::string, std::string> env = {})
        : root_(root) {
        std::filesystem::create_directories(root / "home");
        env.try_emplace("HOME", (root / "home").string());
        env.try_emplace("XDG_CONFIG_HOME", (root / "cfg").string());
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        const std::string err = (root / "stderr.txt").string();
        const kxtest::ChildEnv child_env(env);
        char* const argv[] = {const_cast<char*>(KX_HARNESS), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) ::dup2(fd, 2);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            ::execve(KX_HARNESS, argv, child_env.get());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    ~Harness() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
    }

    std::filesystem::path config_file() const { return root_ / "cfg" / "kestrix2" / "config.toml"; }
    std::string stderr_text() const { return slurp(root_ / "stderr.txt"); }
    // Every line the program has written so far, replies and events alike.
    const std::vector<std::string>& lines() const { return lines_; }
    // When the reply with this id was read, if it has been.
    std::optional<std::chrono::steady_clock::time_point> replied_at(int id) const {
        const auto it = replied_at_.find(id);
        if (it == replied_at_.end()) return std::nullopt;
        return it->second;
    }

    void send_raw(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(to_, text.data(), text.size());
    }

    // Sends one call and waits for its reply ({"ok":…} or {"err":…}); the events seen before it
    // are kept for events().
    OJson call(const std::string& cmd, const OJson& args = OJson::object(), const std::string& window = "main") {
        const int id = ++next_id_;
        send_raw(OJson{{"id", id}, {"cmd", cmd}, {"args", args}, {"window", window}}.dump());
        return reply(id);
    }
    OJson reply(const OJson& id) { return reply_by(id, std::chrono::steady_clock::time_point::max()); }
    // The same, giving up at `until` even while other lines keep coming.
    OJson reply_by(const OJson& id, std::chrono::steady_clock::time_point until) {
        // A reply that came in while another call was awaited.
        if (auto kept = std::ranges::find_if(others_, [&](const OJson& l) { return l.contains("id") && l["id"] == id; });
            kept != others_.end()) {
            OJson line = std::move(*kept);
            others_.erase(kept);
            line.erase("id");
            return line;
        }
        for (;;) {
            auto line = std::chrono::steady_clock::now() < until ? next_line(until) : std::nullopt;
            if (!line) return OJson{{"err", "<no reply: the program ended or timed out> " + stderr_text()}};
            if (line->contains("event")) {
                events_.push_back(*line);
            } else if (line->contains("id") && (*line)["id"] == id) {
                line->erase("id");
                return *line;
            } else {
                others_.push_back(*line);
            }
        }
    }
    // Reads until the event `name` arrives and returns it; the events before it are kept for
    // take_events(). None when the program ended or wrote nothing within the line wait.
    std::optional<OJson> await_event(const std::string& name) {
        for (;;) {
            auto line = next_line();
            if (!line) return std::nullopt;
            if (!line->contains("event")) {
                others_.push_back(*line);
                continue;
            }
            if ((*line)["event"] == name) return line;
            events_.push_back(*line);
        }
    }
    // The events seen so far, taken.
    std::vector<OJson> take_events() { return std::exchange(events_, {}); }

    // Closes the input and waits for the program to end; returns its exit status and keeps the
    // remaining lines (events, the exit line) in events() and rest().
    int finish() {
        ::close(to_);
        to_ = -1;
        while (auto line = next_line()) (line->contains("event") ? events_ : others_).push_back(*line);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::vector<OJson>& rest() const { return others_; }

    // How long a read waits for the program's next line; widened for a call whose own work is long.
    void set_line_wait(std::chrono::seconds wait) { line_wait_ = wait; }

private:
    // The next line, waiting at most the line wait and never past `until`.
    std::optional<OJson> next_line(std::chrono::steady_clock::time_point until =
                                       std::chrono::steady_clock::time_point::max()) {
        const auto deadline = std::min(std::chrono::steady_clock::now() + line_wait_, until);
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string text = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                lines_.push_back(text);
                OJson j = OJson::parse(text, nullptr, false);
                if (j.is_discarded()) {
                    ADD_FAILURE() << "not a JSON line: " << text;
                    continue;
                }
                if (j.contains("id") && j["id"].is_number_integer())
                    replied_at_.try_emplace(j["id"].get<int>(), std::chrono::steady_clock::now());
                return j;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::filesystem::path root_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int next_id_ = 0;
    std::chrono::seconds line_wait_{kxtest::kPatience};
    std::string buf_;
    std::vector<std::string> lines_;
    std::map<int, std::chrono::steady_clock::time_point> replied_at_;
    std::vector<OJson> events_, others_;
};

// Asks get_session_orders until its answer holds the order id or the patience ran out (the order log
// is written by its own thread); the last answer.
inline OJson logged_orders_until(Harness& h, const std::string& order_id) {
    const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
    OJson answer;
    do {
        answer = h.call("get_session_orders");
        if (!answer.contains("ok")) return answer;
        for (const auto& o : answer["ok"])
            if (o.contains("orderId") && o["orderId"] == order_id) return answer;
    } while (std::chrono::steady_clock::now() < deadline);
    return answer;
}

inline const OJson kNull = OJson(nullptr);
inline OJson ok(const OJson& v) { return OJson{{"ok", v}}; }
inline OJson err(const std::string& text) { return OJson{{"err", text}}; }
inline OJson event(const std::string& name, const OJson& payload = kNull) {
    return OJson{{"event", name}, {"payload", payload}};
}

}  // namespace kx_test
