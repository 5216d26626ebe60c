/*
 * Takes the process from its command line to its exit status. main_entry parses the flags and
 * calls run, which sets up logging, configuration and tunables, builds the shell context on a
 * large stack, creates the application and enters its loop. After the loop the trading session is
 * ended first, then a detached thread drains the order log and shuts the runtime down while run
 * waits for a bounded time. If that time runs out, the process leaves without unwinding, because
 * the thread may still be using shared objects.
 */
#include "app/lib.hpp"

#include "app/config.hpp"
#include "app/config_cmds.hpp"
#include "app/console_log.hpp"
#include "app/dispatch.hpp"
#include "app/shell_context.hpp"
#include "app/state.hpp"
#include "app/trading_cmds.hpp"
#include "file_util.hpp"
#include "core/debug.hpp"
#include "core/dxtrade/tunables.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

#include <CLI/CLI.hpp>
#include <malloc.h>
#include <pthread.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

namespace app {

namespace {

// The status run returns when the console log, the shell context or the application cannot be
// made.
constexpr int kFatal = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

bool install_console_log() {
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset, so only a non-empty value turns colour off.
    const bool color = !(no_color && *no_color);
    try {
        // This also registers the name with spdlog, which throws if it is already taken, so a
        // second call in one process would return false.
        auto logger = spdlog::stdout_color_mt("kestrix2", color ? spdlog::color_mode::automatic
                                                                 : spdlog::color_mode::never);
        logger->set_level(spdlog::level::info);
        logger->set_formatter(console_formatter());
        spdlog::set_default_logger(logger);
        return true;
    } catch (const spdlog::spdlog_ex& e) {
        std::fprintf(stderr, "cannot install the console log: %s\n", e.what());
        return false;
    }
}

// An unset or malformed variable leaves the target as it was. Relaxed order is enough for a lone
// number that publishes no other data.
void apply_env_override(const char* name, std::atomic<std::uint64_t>& target) {
    if (auto v = parse_env_secs(std::getenv(name))) target.store(*v, std::memory_order_relaxed);
}

// Builds the shell context on a thread of its own with an 8 MiB stack.
std::optional<shell::Context> context_on_big_stack() {
    struct Job {
        std::optional<shell::Context> ctx;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            // An exception leaving a thread's entry function would end the process, so its text is
            // carried back in the job instead.
            try {
                j->ctx = build_shell_context();
            } catch (const std::exception& e) {
                j->error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return std::nullopt;
    }
    // The job lives on this function's stack: the join keeps it alive while the thread writes to
    // it, and makes the result visible before it is read.
    pthread_join(thread, nullptr);
    if (!job.ctx) std::fprintf(stderr, "building the shell context failed: %s\n", job.error.c_str());
    return std::move(job.ctx);
}

// Orders still queued for the order log are written, within `limit`.
void drain_order_log(CombinedState& state, std::chrono::milliseconds limit) {
    std::optional<OrderLogger> logger;
    {
        auto guard = state.order_logger.lock_blocking();
        // The logger is taken out under the lock but shut down after its release, so nobody waits
        // on the lock for the whole drain. Moving from an optional leaves it engaged, hence the
        // reset.
        logger = std::move(*guard);
        guard->reset();
    }
    if (logger && !logger->shutdown_and_wait(limit))
        std::fprintf(stderr, "[order-logger] queue not fully written at exit\n");
}

constexpr std::chrono::milliseconds kDrainLimit{4000};
constexpr std::chrono::milliseconds kStopLimit{2000};

}  // namespace

Teardown end_after_loop(shell::App& app, std::chrono::milliseconds drain_limit,
                        std::chrono::milliseconds stop_limit) {
    // The work runs on a thread of its own that shares what it touches: a job that never returns
    // (a keyring prompt nobody answers) then holds up only that thread, never the exit.
    auto state = app.state<CombinedState>();
    auto runtime = app.state<rt::Runtime>();
    auto finished = std::make_shared<std::promise<void>>();
    Teardown t{false, finished->get_future().share()};
    std::thread([state = std::move(state), runtime = std::move(runtime), finished, drain_limit]() mutable {
        try {
            if (state) drain_order_log(*state, drain_limit);
            if (runtime) runtime->shutdown();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[exit] stopping background work failed: %s\n", e.what());
        }
        // The last reference may be the application's, never this thread's once it reports.
        state.reset();
        runtime.reset();
        // Reached after a caught exception too, so a ready future means that the work has ended,
        // not that it succeeded.
        finished->set_value();
    }).detach();
    // One wait covers both steps. With 4000 ms and 2000 ms the total is 6 s: a log drained in 1 s
    // leaves the runtime up to 5 s to stop.
    t.in_time = t.done.wait_for(drain_limit + stop_limit) == std::future_status::ready;
    return t;
}

// Accepts decimal digits with at most one leading plus, which from_chars would refuse by itself.
// "+15" gives 15 and "0" gives 0; "-5", "++5", "15s", an empty text and a number beyond 64 bits
// give nothing.
std::optional<std::uint64_t> parse_env_secs(const char* value) {
    if (!value) return std::nullopt;
    std::string_view s(value);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return out;
}

void apply_dx_tunables(const DebugConfig& debug) {
    namespace ws = core::dxtrade::ws;
    ws::set_keepalive_secs(debug.dx_keepalive_secs);
    ws::set_http_refresh_secs(debug.dx_http_refresh_secs);
    ws::set_periodic_log_secs(debug.dx_periodic_log_secs);
    ws::set_wire_log(debug.dx_wire_log_enabled);
    ws::set_reuse_http_session(debug.dx_reuse_http_session);
    ws::set_reuse_tracking_id(debug.dx_reuse_tracking_id);
    // The environment comes after the configuration so that it wins. Only the three intervals can
    // be overridden this way; the switches above come from the configuration alone.
    apply_env_override("DXTRADE_KEEPALIVE_SECS", ws::KEEPALIVE_SECS);
    apply_env_override("DXTRADE_HTTP_REFRESH_SECS", ws::HTTP_REFRESH_SECS);
    apply_env_override("DXTRADE_PERIODIC_LOG_SECS", ws::PERIODIC_LOG_SECS);
}

int run() {
    if (!install_console_log()) return kFatal;
    Kestrix2Config config = Kestrix2Config::load();
    spdlog::info("Starting kestrix2 v{}", kBuildVersion);
    const auto engine = shell::engine_version();
    spdlog::info("[diag/env] os={} arch={} family={} webview_version={}", "linux", "x86_64", "unix",
                 engine ? "Some(\"" + *engine + "\")" : std::string("None"));

    // Only the variable's presence counts: KESTRIX_DEBUG set to "0" or to nothing still turns this
    // on.
    core::debug::init(config.debug.log_file, std::getenv("KESTRIX_DEBUG") != nullptr);

    apply_dx_tunables(config.debug);

    auto context = context_on_big_stack();
    if (!context) return kFatal;

    std::string error;
    shell::App::Options options;
    // Without a configuration folder the data_dir option keeps its default. Failures in this block
    // are logged and startup goes on.
    if (const auto dir = config_dir()) {
        // WebKit would create the folder world-readable; it holds the configuration and the order log.
        if (auto made = file_util::create_private_dirs(*dir); !made)
            spdlog::warn("Could not create the configuration folder {}: {}", dir->string(), made.error());
        // An earlier run may have left them readable by others; a save would narrow only the file.
        std::vector<std::pair<std::filesystem::path, mode_t>> owner_only{{*dir, 0700}};
        if (const auto file = config_path()) owner_only.emplace_back(*file, 0600);
        for (const auto& [path, allowed] : owner_only)
            if (auto narrowed = file_util::narrow_to(path, allowed); !narrowed)
                spdlog::warn("Could not make {} owner-only: {}", path.string(), narrowed.error());
        options.data_dir = (*dir / "webview").string();
    }
    options.on_navigation_refused = [](const std::string& label, const std::string& uri) {
        spdlog::warn("[shell] window {} may not leave the application page; refused {}", label, uri);
    };
    auto app = shell::App::create(std::move(*context), std::move(options), error);
    if (!app) {
        std::fprintf(stderr, "error while running the application: %s\n", error.c_str());
        return kFatal;
    }
    auto runtime = std::make_shared<rt::Runtime>();
    app->manage(runtime);
    // Installed before the window is opened. The bare pointer stays good because this function
    // holds the application until it returns.
    app->set_command_handler([a = app.get()](const shell::Invocation& call) { return dispatch_command(*a, call); });
    app->open_window(app->context().main_window);
    // The configuration is moved away here, so anything that reads it, such as the debug settings
    // above, has to come earlier.
    setup_app(*app, std::move(config));

    const int code = app->run();
    // Has to precede end_after_loop, which takes the order logger out of the state and shuts the
    // runtime down.
    if (auto state = app->state<CombinedState>()) trading_cmds::end_session_at_exit(*state);
    // Gives up this function's share, so that the application's is the one left once the teardown
    // thread has dropped its own.
    runtime.reset();
    if (!end_after_loop(*app, kDrainLimit, kStopLimit).in_time) {
        spdlog::warn("[exit] background work did not end within {} s; leaving without it",
                     std::chrono::duration_cast<std::chrono::seconds>(kDrainLimit + kStopLimit).count());
        // _Exit runs no destructors or exit handlers and need not flush streams, so the log and
        // the stdio buffers are written out first.
        spdlog::default_logger()->flush();
        std::fflush(nullptr);
        // Unwinding would destroy what the unfinished work still uses.
        std::_Exit(code);
    }
    return code;
}

void limit_allocator_arenas() {
    // glibc gives threads that allocate at once arenas of their own (up to eight per core) and keeps
    // what each one freed, so after a burst of big states the idle process held several times its
    // live memory. Two arenas measured no slower on the market-data paths.
    ::mallopt(M_ARENA_MAX, 2);
}

int main_entry(int argc, char** argv) {
    // Comes first, before this program starts threads, since the limit governs the arenas made
    // from then on.
    limit_allocator_arenas();
    CLI::App cli("Talvern Trader 2 — Combined Trading + L2", "kestrix2");
    bool debug = false;
    // With overrides disabled, "--debug=false" is a parse error and ends with status 2 rather than
    // quietly switching the flag off.
    cli.add_flag("-d,--debug", debug, "Enable debug logging to stderr")->disable_flag_override();
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << cli.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    // Set before run starts any thread, as changing the environment while another thread reads it
    // is a data race; run picks the variable up for core::debug::init.
    if (debug) ::setenv("KESTRIX_DEBUG", "1", 1);
    return run();
}

}  // namespace app
