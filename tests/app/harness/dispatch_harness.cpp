// The back end without windows: the real configuration, shared state, runtime and dispatcher.
// Applies the DXtrade stream settings as the program's start-up does. Reads one command call per line on standard input, {"id":…,"cmd":…,"args":…,"window":…}, and
// writes one JSON line per reply ({"id":…,"ok":…} or {"id":…,"err":…}) and per event
// ({"event":…,"payload":…}, with "to" when sent to one window) on standard output. Logs go to
// standard error. Ends at the end of input or on an exit request ({"exit":code} is written last),
// once every started call has answered. KX_HARNESS_FAST_BROKER shortens the DXtrade session's waits
// for a loopback platform; KX_HARNESS_KEYRING_LIMIT_MS sets the keyring's answer limit in
// milliseconds; KX_HARNESS_TWS_REQUEST_MS and KX_HARNESS_TWS_MAX_ANSWER set TWS's request limit in
// milliseconds and the most messages of one answer;
// KX_HARNESS_EXTRA_CA names the PEM file of a test authority whose QUIC and
// WebSocket peers are trusted.
#include "app/app_handle.hpp"
#include "app/config.hpp"
#include "app/console_log.hpp"
#include "app/dispatch.hpp"
#include "app/lib.hpp"
#include "app/state.hpp"
#include "app/trading_cmds.hpp"
#include "core/debug.hpp"
#include "core/dx_fast_timings.hpp"
#include "core/ibkr/ibkr.hpp"
#include "core/keyring.hpp"
#include "jsonbound/json_depth.hpp"
#include "depthscope/quic_client.hpp"
#include "depthscope/ws_client.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>
#include <poll.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

class Output {
public:
    void line(const Json& j) {
        const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        std::lock_guard lk(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

// JSON text embedded as a value; text that is not JSON is carried as a string.
Json value_of(const std::string& text) {
    auto v = jsonbound::parse_bounded<Json>(text);
    return v ? std::move(*v) : Json(text);
}

class HarnessHandle final : public app::AppHandle {
public:
    HarnessHandle(Output& out, rt::Runtime& runtime, std::shared_ptr<app::CombinedState> state)
        : out_(out), runtime_(runtime), state_(std::move(state)) {}

    void emit(std::string event, std::string payload) override {
        out_.line(Json{{"event", event}, {"payload", value_of(payload)}});
    }
    void emit_to(std::string label, std::string event, std::string payload) override {
        out_.line(Json{{"event", event}, {"to", label}, {"payload", value_of(payload)}});
    }
    void exit(int code) override {
        std::lock_guard lk(mutex_);
        if (!exit_code_) exit_code_ = code;
        cv_.notify_all();
    }
    std::shared_ptr<app::CombinedState> state() override { return state_; }
    rt::Runtime& runtime() override { return runtime_; }
    shell::App* windows() override { return nullptr; }
    std::size_t window_count() override { return 0; }

    std::optional<int> exit_code() {
        std::lock_guard lk(mutex_);
        return exit_code_;
    }
    void started() {
        std::lock_guard lk(mutex_);
        ++pending_;
    }
    void answered() {
        std::lock_guard lk(mutex_);
        --pending_;
        cv_.notify_all();
    }
    // Waits until every started call has answered; false after the timeout.
    bool drain(std::chrono::seconds timeout) {
        std::unique_lock lk(mutex_);
        return cv_.wait_for(lk, timeout, [&] { return pending_ == 0; });
    }

private:
    Output& out_;
    rt::Runtime& runtime_;
    std::shared_ptr<app::CombinedState> state_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<int> exit_code_;
    int pending_ = 0;
};

void handle_line(HarnessHandle& handle, Output& out, const std::string& text) {
    auto parsed = jsonbound::parse_bounded<Json>(text);
    if (!parsed) {
        out.line(Json{{"id", nullptr}, {"err", "invalid request line: " + parsed.error()}});
        return;
    }
    Json req = std::move(*parsed);
    if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
        out.line(Json{{"id", nullptr}, {"err", "invalid request line"}});
        return;
    }
    const Json id = req.contains("id") ? req["id"] : Json(nullptr);
    const std::string cmd = req["cmd"].get<std::string>();
    const std::string window = req.contains("window") && req["window"].is_string() ? req["window"].get<std::string>()
                                                                                  : std::string("main");
    const Json args = req.contains("args") ? req["args"] : Json::object();
    handle.started();
    HarnessHandle* h = &handle;
    app::Call call(cmd, window, args.dump(), [h, &out, id](app::Call::Reply r) {
        if (r) out.line(Json{{"id", id}, {"ok", value_of(*r)}});
        else out.line(Json{{"id", id}, {"err", r.error()}});
        h->answered();
    });
    if (!app::dispatch_command(handle, call)) call.reject(shell::not_found_text(cmd));
}

}  // namespace

int main() {
    app::limit_allocator_arenas();  // as the program does
    auto logger = spdlog::stderr_color_mt("kestrix2", spdlog::color_mode::never);
    logger->set_level(spdlog::level::info);
    logger->set_formatter(app::console_formatter());
    spdlog::set_default_logger(logger);

    if (std::getenv("KX_HARNESS_FAST_BROKER")) {
        // A loopback platform answers at once: the platform's long waits only slow the tests down.
        app::trading_cmds::set_dxtrade_session_options(dxsession::fast_options());
    }
    {
        // TWS's request limit and the bound of one answer, for a test whose long answer must end
        // at the bound, not at a limit a busy machine can reach first.
        core::ibkr::Timings t;
        if (const char* ms = std::getenv("KX_HARNESS_TWS_REQUEST_MS"))
            t.tws.request_timeout = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
        if (const char* n = std::getenv("KX_HARNESS_TWS_MAX_ANSWER"))
            t.tws.max_answer_messages = std::strtoull(n, nullptr, 10);
        app::trading_cmds::set_ibkr_timings(t);
    }
    if (const char* ca = std::getenv("KX_HARNESS_EXTRA_CA")) {
        // The loopback QUIC and WebSocket peers present certificates of a test authority.
        std::ifstream in(ca, std::ios::binary);
        std::ostringstream pem;
        pem << in.rdbuf();
        depthscope::quic_client::set_extra_trust_anchors({pem.str()});
        depthscope::ws_client::set_extra_trust_anchors({pem.str()});
    }
    if (const char* ms = std::getenv("KX_HARNESS_KEYRING_LIMIT_MS")) {
        // How long a keyring call may go unanswered, for tests whose keyring never answers.
        core::keyring::set_answer_limit(std::chrono::milliseconds(std::strtoll(ms, nullptr, 10)));
    }
    app::Kestrix2Config config = app::Kestrix2Config::load();
    core::debug::init(config.debug.log_file, std::getenv("KESTRIX_DEBUG") != nullptr);
    app::apply_dx_tunables(config.debug);

    Output out;
    rt::Runtime runtime;
    auto state = std::make_shared<app::CombinedState>(std::move(config));
    auto handle = std::make_shared<HarnessHandle>(out, runtime, state);

    std::string buffer;
    bool eof = false;
    while (!eof && !handle->exit_code()) {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 100);
        if (ready <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            eof = true;
        } else {
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line.find_first_not_of(" \t\r") != std::string::npos) handle_line(*handle, out, line);
        }
        if (eof && buffer.find_first_not_of(" \t\r\n") != std::string::npos) handle_line(*handle, out, buffer);
    }
    const bool drained = handle->drain(std::chrono::seconds(30));
    app::trading_cmds::end_session_at_exit(*state);
    runtime.shutdown();
    const int code = handle->exit_code().value_or(0);
    if (handle->exit_code()) out.line(Json{{"exit", code}});
    if (!drained) {
        std::fprintf(stderr, "dispatch harness: calls still unanswered at the end\n");
        return 1;
    }
    return code;
}
