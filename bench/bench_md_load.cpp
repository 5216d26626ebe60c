// The market-data tasks under load, end to end: the fake server on loopback, the WebSocket client
// and the depth and trades tasks of the application, events recorded as the shell would get them.
// The process runs with the program's allocator settings.
//   - flood: depth rows paced at a rate (in 1 ms slices), optionally with half a second at a higher
//     rate half-way; by the end of the 3 s: rows sent and applied, the runtime threads' CPU per
//     applied row and its ratio to decoding and applying the same rows alone on one thread, the
//     ladders' rate and largest gap (the tick is 100 ms), and the book's largest age at a ladder:
//     how long the oldest row that ladder did not yet show had been sent (0 when it showed all);
//   - prints: trades sent as fast as the server can write; prints per second until the last one
//     has reached the main window in a "trades-batch";
//   - paced: trades and depth rows at a steady rate, as a live feed sends them; the CPU the
//     runtime's threads spend and how often they are switched out, per message (a thread woken
//     for every message costs far more than the message's own work).
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code

#include "app/l2_tasks.hpp"
#include "app/state.hpp"
#include "decode_apply.hpp"
#include "depthscope/l2_types.hpp"
#include "depthscope/ws_client.hpp"
#include "md_ws_server.hpp"
#include "proc_stat.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Recorder final : public app::AppHandle {
public:
    Recorder(rt::Runtime& rt, std::shared_ptr<app::CombinedState> s) : rt_(rt), state_(std::move(s)) {}
    void emit(std::string, std::string) override {}
    void emit_to(std::string, std::string event, std::string payload) override {
        const auto now = Clock::now();
        if (event == "depth-update") {
            constexpr std::string_view key = "\"update_count\":";
            const auto at = payload.find(key);
            const std::uint64_t count = at == std::string::npos ? 0 : std::stoull(payload.substr(at + key.size(), 24));
            std::lock_guard lk(m_);
            ladders_.push_back({now, count});
        } else if (event == "trades-batch") {
            std::size_t n = 0;
            for (std::size_t at = payload.find("{\"time\""); at != std::string::npos; at = payload.find("{\"time\"", at + 1)) ++n;
            prints_.fetch_add(n);
            last_print_.store(now.time_since_epoch().count());
        }
    }
    void exit(int) override {}
    std::shared_ptr<app::CombinedState> state() override { return state_; }
    rt::Runtime& runtime() override { return rt_; }
    shell::App* windows() override { return nullptr; }
    std::size_t window_count() override { return 0; }

    struct Ladder {
        Clock::time_point at;
        std::uint64_t update_count;
    };
    std::vector<Ladder> ladders() {
        std::lock_guard lk(m_);
        return ladders_;
    }
    std::atomic<std::size_t> prints_{0};
    std::atomic<Clock::rep> last_print_{0};

private:
    rt::Runtime& rt_;
    std::shared_ptr<app::CombinedState> state_;
    std::mutex m_;
    std::vector<Ladder> ladders_;
};

// CPU ticks (user + system) and context switches (voluntary + forced) of some threads of this process.
struct ThreadCost {
    long ticks = 0;
    long switches = 0;
};
ThreadCost cost_of(const std::set<pid_t>& tids) {
    ThreadCost c;
    for (pid_t tid : tids) {
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        if (auto st = procstat::read_stat(task + "/stat")) c.ticks += st->ticks;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                c.switches += std::stol(line.substr(line.find(':') + 1));
    }
    return c;
}

// A subscribed client of a fresh server with the depth and trades tasks running on it.
struct Session {
    Session() : state(std::make_shared<app::CombinedState>(app::Kestrix2Config::defaults())) {
        spdlog::set_level(spdlog::level::err);
        app = std::make_shared<Recorder>(runtime, state);
        auto [tx, rx] = rt::watch<bool>(false);
        stop.emplace(std::move(tx));
        std::promise<depthscope::L2Subscription> made;
        auto fut = made.get_future();
        auto start = [](std::string url, rt::WatchReceiver<bool> r,
                        std::promise<depthscope::L2Subscription> out) -> boost::asio::awaitable<void> {
            auto starting = depthscope::ws_client::subscribe(url, "AAPL", std::nullopt, false, false, r);
            out.set_value(co_await std::move(starting));
        };
        rt::spawn(runtime.executor(), start(srv.url(), rx, std::move(made)));
        auto sub = fut.get();
        while (!sub.connected->load()) std::this_thread::sleep_for(2ms);
        connected = sub.connected;
        control.emplace(std::move(sub.control));
        depth = rt::spawn(runtime.executor(), app::l2_tasks::depth_background(app, state, std::move(sub.depth), rx));
        trades = rt::spawn(runtime.executor(), app::l2_tasks::trades_background(app, std::move(sub.trades), rx));
    }
    ~Session() {
        stop->send(true);
        for (auto* t : {&*depth, &*trades}) {
            auto waiting = [](rt::Task<void>& task) -> boost::asio::awaitable<void> { (void)co_await task.wait_for(5s); };
            std::promise<void> done;
            auto fut = done.get_future();
            auto body = [](boost::asio::awaitable<void> w, std::promise<void> p) -> boost::asio::awaitable<void> {
                co_await std::move(w);
                p.set_value();
            };
            rt::spawn(runtime.executor(), body(waiting(*t), std::move(done)));
            fut.wait();
        }
    }

    std::set<pid_t> before = procstat::threads_of(::getpid());
    rt::Runtime runtime;
    std::set<pid_t> workers = [this] {  // the runtime's own threads: the server's comes after
        std::set<pid_t> out;
        for (pid_t t : procstat::threads_of(::getpid()))
            if (!before.count(t)) out.insert(t);
        return out;
    }();
    peers::MdWsServer srv;
    std::set<pid_t> server = [this] {  // the fake server's thread
        std::set<pid_t> out;
        for (pid_t t : procstat::threads_of(::getpid()))
            if (!before.count(t) && !workers.count(t)) out.insert(t);
        return out;
    }();
    std::shared_ptr<app::CombinedState> state;
    std::shared_ptr<Recorder> app;
    std::optional<rt::WatchSender<bool>> stop;
    depthscope::SharedFlag connected;
    std::optional<rt::AsyncSender<depthscope::ControlCommand>> control;
    std::optional<rt::Task<void>> depth, trades;
};

// A depth row as the server writes it: "seq" and "type" first, then the fields in their order.
std::vector<std::uint8_t> depth_row(std::uint64_t i) {
    const bool bid = i % 2 == 0;
    const auto pos = static_cast<int>(i / 2 % 50);
    nlohmann::ordered_json j = {{"seq", i + 1}, {"type", "depth"}, {"symbol", "AAPL"}, {"position", pos},
                                {"operation", 1}, {"side", bid ? "bid" : "ask"},
                                {"price", bid ? 100.0 - pos * 0.01 : 100.01 + pos * 0.01},
                                {"size", 100 + static_cast<std::int64_t>(i % 977)}, {"exchange", "NSDQ"}};
    return nlohmann::ordered_json::to_msgpack(j);
}

void BM_DepthFlood(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));   // rows per second
    const auto burst = static_cast<double>(state.range(1));  // rows per second for half a second half-way
    constexpr auto kRun = 3s;
    constexpr auto kAfter = 500ms;  // ladders after the run still show whether the book caught up
    std::vector<std::vector<std::uint8_t>> rows;
    for (std::uint64_t i = 0; i < 5000; ++i) rows.push_back(depth_row(i));
    const double alone = decodeapply::seconds_per_row(rows);
    // The rows framed once: at a burst's rate, building each slice's messages anew kept this thread
    // busy enough to fall behind its own schedule.
    std::vector<std::string> framed;
    for (const auto& r : rows) framed.push_back(peers::MdWsServer::binary_frame(r));
    const long hz = ::sysconf(_SC_CLK_TCK);
    for (auto _ : state) {
        Session s;
        struct Slice {
            Clock::time_point at;
            std::uint64_t sent;  // rows sent by then
        };
        std::vector<Slice> slices;
        slices.reserve(8000);
        const auto c0 = cost_of(s.workers);
        const auto srv0 = cost_of(s.server);
        const auto t0 = Clock::now();
        std::uint64_t sent = 0;
        while (Clock::now() - t0 < kRun) {
            const auto now = Clock::now();
            const double elapsed = std::chrono::duration<double>(now - t0).count();
            // The rows due by now: the steady rate, and the burst's extra over its half second.
            const double in_burst = burst > 0 ? std::clamp(elapsed - 1.25, 0.0, 0.5) : 0.0;
            const auto due = static_cast<std::uint64_t>(elapsed * rate + in_burst * (burst - rate));
            std::string slice;
            for (; sent < due; ++sent) slice += framed[sent % framed.size()];
            if (!slice.empty()) s.srv.send_wire(std::move(slice));
            slices.push_back({now, sent});
            std::this_thread::sleep_for(1ms);
        }
        const auto t1 = Clock::now();
        std::uint64_t applied = 0;
        {
            auto book = s.state->l2_book.lock_blocking();
            applied = book->update_count;
        }
        const auto c1 = cost_of(s.workers);
        const auto srv1 = cost_of(s.server);
        std::this_thread::sleep_for(kAfter);
        const double secs = std::chrono::duration<double>(t1 - t0).count();
        double max_gap = 0, max_age = 0;
        std::size_t during = 0;
        const auto ladders = s.app->ladders();
        for (std::size_t i = 0; i < ladders.size(); ++i) {
            const auto& l = ladders[i];
            if (i > 0 && l.at <= t1) {
                ++during;
                max_gap = std::max(max_gap, std::chrono::duration<double, std::milli>(l.at - ladders[i - 1].at).count());
            }
            // The first row this ladder did not show: when was it sent?
            auto first_missing = std::upper_bound(slices.begin(), slices.end(), l.update_count,
                                                  [](std::uint64_t u, const Slice& sl) { return u < sl.sent; });
            if (first_missing != slices.end() && first_missing->at < l.at)
                max_age = std::max(max_age, std::chrono::duration<double, std::milli>(l.at - first_missing->at).count());
        }
        const double cpu = static_cast<double>(c1.ticks - c0.ticks) / static_cast<double>(hz);
        const double per_row = applied > 0 ? cpu / static_cast<double>(applied) : 0;
        state.counters["rows_sent"] = static_cast<double>(sent);
        state.counters["applied_pct"] = sent > 0 ? 100.0 * static_cast<double>(applied) / static_cast<double>(sent) : 0;
        state.counters["cpu_pct"] = 100.0 * cpu / secs;
        state.counters["server_cpu_pct"] = 100.0 * static_cast<double>(srv1.ticks - srv0.ticks) / static_cast<double>(hz) / secs;
        state.counters["us_per_row"] = 1e6 * per_row;
        state.counters["switches_per_row"] = applied > 0 ? static_cast<double>(c1.switches - c0.switches) / static_cast<double>(applied) : 0;
        state.counters["alone_us_per_row"] = 1e6 * alone;
        state.counters["x_decode_apply"] = alone > 0 ? per_row / alone : 0;
        state.counters["ladders_per_s"] = static_cast<double>(during) / secs;
        state.counters["max_gap_ms"] = max_gap;
        state.counters["max_age_ms"] = max_age;
    }
}
BENCHMARK(BM_DepthFlood)
    ->ArgNames({"rows_per_s", "burst_rows_per_s"})
    ->Args({100000, 0})
    ->Args({300000, 0})
    ->Args({300000, 600000})
    ->Args({300000, 900000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> trade(std::uint64_t i) {
    nlohmann::ordered_json j = {{"seq", i + 1}, {"type", "trade"}, {"symbol", "AAPL"}, {"time", "09:30:00.123"},
                                {"price", 100.0 + static_cast<double>(i % 100) * 0.01}, {"size", 100}, {"exchange", "Q"}};
    return nlohmann::ordered_json::to_msgpack(j);
}

void BM_PrintsEndToEnd(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::vector<std::uint8_t>> prints;
    for (std::size_t i = 0; i < n; ++i) prints.push_back(trade(i));
    double rate = 0;
    for (auto _ : state) {
        Session s;
        const auto t0 = Clock::now();
        for (const auto& p : prints) s.srv.send_binary(p);
        const auto limit = t0 + 60s;
        while (s.app->prints_.load() < n && Clock::now() < limit) std::this_thread::sleep_for(1ms);
        if (s.app->prints_.load() != n) state.SkipWithError("prints were lost");
        const auto last = Clock::time_point(Clock::duration(s.app->last_print_.load()));
        const double secs = std::chrono::duration<double>(last - t0).count();
        state.SetIterationTime(secs);
        rate = static_cast<double>(n) / secs;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());
    state.counters["prints_per_s"] = rate;
}
BENCHMARK(BM_PrintsEndToEnd)->ArgName("prints")->Arg(200000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);


// A live feed's pace: every 2 ms the server catches up to the rates, as the window measurement's
// feed does. Reports the runtime threads' CPU (% of a core) and context switches per message.
void BM_PacedFeedCpu(benchmark::State& state) {
    const auto trades_per_s = static_cast<std::uint64_t>(state.range(0));
    const auto rows_per_s = static_cast<std::uint64_t>(state.range(1));
    constexpr auto kRun = 4s;
    std::vector<std::vector<std::uint8_t>> rows, prints;
    for (std::uint64_t i = 0; i < 1000; ++i) rows.push_back(depth_row(i)), prints.push_back(trade(i));
    const long hz = ::sysconf(_SC_CLK_TCK);
    for (auto _ : state) {
        Session s;
        const auto c0 = cost_of(s.workers);
        const auto t0 = Clock::now();
        std::uint64_t sent_rows = 0, sent_trades = 0;
        while (Clock::now() - t0 < kRun) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            for (const auto due = static_cast<std::uint64_t>(elapsed * static_cast<double>(rows_per_s)); sent_rows < due; ++sent_rows)
                s.srv.send_binary(rows[sent_rows % rows.size()]);
            for (const auto due = static_cast<std::uint64_t>(elapsed * static_cast<double>(trades_per_s)); sent_trades < due; ++sent_trades)
                s.srv.send_binary(prints[sent_trades % prints.size()]);
            std::this_thread::sleep_for(2ms);
        }
        const auto limit = Clock::now() + 60s;
        while (s.app->prints_.load() < sent_trades && Clock::now() < limit) std::this_thread::sleep_for(1ms);
        const auto c1 = cost_of(s.workers);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s.app->prints_.load() != sent_trades) state.SkipWithError("prints were lost");
        const auto msgs = static_cast<double>(std::max<std::uint64_t>(1, sent_rows + sent_trades));
        state.counters["cpu_pct"] = 100.0 * static_cast<double>(c1.ticks - c0.ticks) / static_cast<double>(hz) / secs;
        state.counters["cpu_us_per_msg"] = 1e6 * static_cast<double>(c1.ticks - c0.ticks) / static_cast<double>(hz) / msgs;
        state.counters["switches_per_msg"] = static_cast<double>(c1.switches - c0.switches) / msgs;
        state.counters["ladders"] = static_cast<double>(s.app->ladders().size());
    }
}
BENCHMARK(BM_PacedFeedCpu)
    ->ArgNames({"trades_per_s", "rows_per_s"})
    ->Args({3000, 0})
    ->Args({0, 100})
    ->Args({3000, 100})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
