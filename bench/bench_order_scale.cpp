// Measures what N open orders cost the windowless back end against the fake TWS: for a connect, an
// account switch and one order-status change, the "state-update" events and bytes the page is sent,
// the back end's CPU time and its resident memory (after each step and once idle).
//
//   bench_order_scale <dispatch harness program> [N ...]     (default N: 10 1000 10000)
//   bench_order_scale <dispatch harness program> dx [N ...]  (the fake DXtrade platform instead;
//       it needs the test Secret Service: run it under scripts/keyring-session.sh)
//
// Each step ends when its reply has come and the back end has written nothing for a second, or
// after a time limit (reported as "limit").
#include "fake_dxtrade_platform.hpp"
#include "fake_tws.hpp"
#include "proc_stat.hpp"

#include "app/config.hpp"
#include "core/keyring.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Output must pause this long after the reply before a step counts as finished, so each step that
// ends normally lasts at least a second.
constexpr auto kQuiet = std::chrono::seconds(1);
// Upper bound for one step, which also stops a back end that never falls silent.
constexpr auto kStepLimit = std::chrono::seconds(120);

// The cost of one step: bytes add up the "state-update" lines without their newlines, CPU time is
// the difference over the step, and memory is the value at its end.
struct Step {
    std::size_t updates = 0;
    std::size_t bytes = 0;
    double cpu_s = 0;
    long rss_kib = 0;
    bool limited = false;
};

// Converts the process's clock ticks to seconds: 250 ticks at 100 a second give 2.5. An unreadable
// stat file gives 0.
double cpu_seconds(pid_t pid) {
    const auto st = procstat::read_stat(fmt::format("/proc/{}/stat", pid));
    return st ? static_cast<double>(st->ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) : 0;
}

// Takes the number after "VmRSS:"; atol skips the blanks before it and stops at the unit. The
// result is 0 when the file or the line is not there.
long rss_kib(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Owns the back-end process and the parent's two pipe ends. Calls go to its stdin and its stdout
// is read back, one JSON text per line.
class Child {
public:
    // HOME and XDG_CONFIG_HOME are pointed below root, so the process works on its own settings.
    // The configuration must therefore be saved under root/cfg before the child is created.
    Child(const std::string& program, const fs::path& root, bool fast_broker = false) {
        fs::create_directories(root / "home");
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // Diagnostics go to a file so they do not mix with the JSON lines on stdout. If the
            // file can't be opened, the child keeps the parent's stderr.
            const int err = ::open((root / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) ::dup2(err, 2);
            ::close(in[1]);
            ::close(out[0]);
            ::setenv("HOME", (root / "home").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
            if (fast_broker) ::setenv("KX_HARNESS_FAST_BROKER", "1", 1);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // By now the parent has closed the child's pipe ends. With no write end of its own left
        // open, it sees end of file on from_ once the child's side is closed.
        to_ = in[1];
        from_ = out[0];
    }
    // The process is killed without a shutdown call, then waited for so that no zombie remains.
    ~Child() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(to_);
        ::close(from_);
    }
    pid_t pid() const { return pid_; }

    // Sends the call, then reads until its reply has come and a second passes without output.
    Step run(const std::string& cmd, const nlohmann::json& args, const std::function<void()>& after_send = {}) {
        // Ids rise by one per step, so a late reply to an earlier call can't end the current one.
        const int id = ++next_id_;
        // Read before the call is written, so the cost of receiving and parsing it falls within
        // the step.
        const double cpu0 = cpu_seconds(pid_);
        // An empty command sends nothing, and `replied` starts out true below; such a step ends on
        // silence alone.
        if (!cmd.empty()) {
            const std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}, {"window", "main"}}.dump() + "\n";
            (void)!::write(to_, line.data(), line.size());
        }
        // Runs after the CPU reading but before any output is read, so the work it sets off in the
        // back end belongs to this step.
        if (after_send) after_send();
        Step step;
        bool replied = cmd.empty();
        const auto start = Clock::now();
        auto last = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            // Checked on every turn, even while output keeps coming, so a steady stream of events
            // can't hold the step open.
            if (now - start > kStepLimit) {
                step.limited = true;
                break;
            }
            // Silence before the reply does not count: a slow call with no output for several
            // seconds is still waited for.
            if (replied && now - last >= kQuiet) break;
            pollfd p{from_, POLLIN, 0};
            // The short timeout brings the loop back to the two checks above about every 100 ms
            // when nothing arrives.
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[1 << 16];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            // End of file or a read error ends the step without setting the limit mark.
            if (n <= 0) break;
            last = Clock::now();
            buf_.append(chunk, static_cast<std::size_t>(n));
            // One read may hold several lines or only part of one. Complete lines are handled
            // here, and an unfinished tail stays in buf_ for the next read, even if that comes in
            // the next step.
            for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
                const std::string_view line(buf_.data(), nl);
                // A text search is enough to recognise an event, so large snapshots are counted
                // without being parsed and the bench can keep up with the pipe.
                if (line.find("\"event\":\"state-update\"") != std::string_view::npos) {
                    ++step.updates;
                    step.bytes += line.size();
                } else if (line.find("\"event\":") == std::string_view::npos) {
                    // Parsing is told not to throw; text that is not JSON gives a value that fails
                    // the is_object test and is passed over.
                    auto j = nlohmann::json::parse(line, nullptr, false);
                    if (j.is_object() && j.contains("id") && j["id"] == id) replied = true;
                }
                // `line` is a view into buf_, so it must not be used after this erase.
                buf_.erase(0, nl + 1);
            }
        }
        step.cpu_s = cpu_seconds(pid_) - cpu0;
        step.rss_kib = rss_kib(pid_);
        return step;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int next_id_ = 0;
    std::string buf_;
};

// Symbols repeat every 500 ids and prices every 100: id 501 becomes SYM1 at 11.0, and id 250
// becomes SYM250 at 60.0.
peers::FakeTwsOrder open_order(int id) {
    peers::FakeTwsOrder o;
    o.order_id = id;
    o.account = "DU111";
    o.symbol = "SYM" + std::to_string(id % 500);
    o.quantity = 100;
    o.limit_price = 10.0 + id % 100;
    o.status = peers::FakeTwsOrderStatus{"Submitted", 0, 100, 0};
    return o;
}

// Bytes are shown in decimal megabytes and memory in MiB. Flushing after each row shows progress
// during long runs.
void print(std::size_t n, const char* what, const Step& s) {
    fmt::print("{:>6} {:<14} {:>8} {:>12.1f} {:>8.2f} {:>9.1f}{}\n", n, what, s.updates,
               static_cast<double>(s.bytes) / 1e6, s.cpu_s, static_cast<double>(s.rss_kib) / 1024.0,
               s.limited ? "  (limit)" : "");
    std::fflush(stdout);
}

// Runs the steps for one size against a fresh fake server. All n orders belong to DU111, with ids
// 1 to n.
void measure(const std::string& program, std::size_t n) {
    peers::FakeTws::Options opt;
    opt.accounts = "DU111,DU222";
    peers::FakeTws fake(opt);
    std::vector<peers::FakeTwsOrder> orders;
    for (std::size_t i = 0; i < n; ++i) orders.push_back(open_order(static_cast<int>(i + 1)));
    fake.set_open_orders(orders);
    fake.set_positions({{"DU111", 265598, "AAPL", 200, 10.5}, {"DU222", 272093, "MSFT", 50, 300}});
    fake.set_summary({{"DU111", "NetLiquidation", "100000.5", "USD"}});

    // The process id and the size keep the directories of parallel runs and of successive sizes
    // apart.
    const fs::path root = fs::temp_directory_path() / fmt::format("kx-order-scale-{}-{}", ::getpid(), n);
    fs::create_directories(root);
    auto cfg = app::Kestrix2Config::defaults();
    cfg.broker.broker_type = core::config::BrokerType::Ibkr;
    cfg.broker.gateway_address = fake.address();
    cfg.broker.client_id = 1;
    cfg.ui.auto_reconnect = false;
    cfg.debug.log_file = (root / "debug.log").string();
    if (!cfg.save_to(root / "cfg" / "kestrix2" / "config.toml")) std::abort();
    {
        // The inner scope ends the child before its directory is removed and before the fake
        // server it talks to is destroyed.
        Child child(program, root);
        print(n, "connect", child.run("connect_broker", nlohmann::json::object()));
        print(n, "status change", child.run("", nullptr, [&] {
                  fake.with_session([&](peers::TwsSession& s) {
                      // Picks an order in the middle of the list, such as 6 of 10 or 501 of 1000,
                      // and reports its 100 shares as filled with none remaining.
                      s.order_status(static_cast<int>(n / 2 + 1), {"Filled", 100, 0, 10.5});
                  });
              }));
        // DU222 has a position but no open orders, so this step leaves the long list and the next
        // one returns to it.
        print(n, "switch", child.run("switch_account", {{"accountId", "DU222"}}));
        print(n, "switch back", child.run("switch_account", {{"accountId", "DU111"}}));
        // Whatever the back end writes during the sleep waits in the pipe and is counted by the
        // next step, whose CPU reading starts only after the sleep.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        print(n, "idle 3 s", child.run("", nullptr));
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

// The platform's order list: every order of the account, as its ORDERS message carries it.
std::string dx_orders(std::size_t n, std::size_t filled) {
    // `filled` is a position counted from 1, so 0 marks no order. The marked order gets version 2
    // and COMPLETED; the others stay at version 1 and WORKING.
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 1; i <= n; ++i)
        list.push_back({{"account", "PAPER-1"},
                        {"orderId", i},
                        {"orderCode", "0A" + std::to_string(i)},
                        {"version", i == filled ? 2 : 1},
                        {"status", i == filled ? "COMPLETED" : "WORKING"},
                        {"side", "BUY"},
                        {"instrument", "SYM" + std::to_string(i % 500)},
                        {"quantity", 100},
                        {"limitPrice", 10.0 + static_cast<double>(i % 100)},
                        {"timeInForce", "DAY"}});
    return peers::prefixed(peers::envelope("ORDERS", list.dump(), "PAPER-1"));
}

void measure_dx(const std::string& program, std::size_t n) {
    // The login is put into the keyring before the child starts. Without a working Secret Service
    // the whole program exits with status 2.
    for (const char* key : {"username", "password"}) {
        auto e = core::keyring::Entry::create("kestrix", key);
        if (!e || !e->set_password(std::string(key) == "username" ? "trader" : "s3cret")) {
            std::fprintf(stderr, "no Secret Service: run under scripts/keyring-session.sh\n");
            std::exit(2);
        }
    }
    peers::FakeDxTrade platform;
    // The first list goes out with every order working. The script then holds until release() is
    // called, and the second list differs in one order only, for example number 6 of 10.
    platform.script_next_ws({peers::WsStep::send(dx_orders(n, 0)), peers::WsStep::hold(),
                             peers::WsStep::send(dx_orders(n, n / 2 + 1)), peers::WsStep::silence()});
    const fs::path root = fs::temp_directory_path() / fmt::format("kx-dx-order-scale-{}-{}", ::getpid(), n);
    fs::create_directories(root);
    auto cfg = app::Kestrix2Config::defaults();
    cfg.broker.base_url = platform.base_url();
    cfg.account.id = "PAPER-1";
    cfg.ui.auto_reconnect = false;
    cfg.debug.log_file = (root / "debug.log").string();
    if (!cfg.save_to(root / "cfg" / "kestrix2" / "config.toml")) std::abort();
    {
        Child child(program, root, true);
        print(n, "dx connect", child.run("connect_broker", nlohmann::json::object()));
        // Releasing from the callback puts the changed list inside this step's measurement. The
        // platform sends all n orders again, not just the changed one.
        print(n, "dx one change", child.run("", nullptr, [&] { platform.release(); }));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        print(n, "dx idle 3 s", child.run("", nullptr));
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <dispatch harness program> [open orders ...]\n", argv[0]);
        return 2;
    }
    // The word "dx" takes up one argument, so the sizes then start at index 3 instead of 2.
    const bool dx = argc > 2 && std::string(argv[2]) == "dx";
    std::vector<std::size_t> sizes;
    for (int i = dx ? 3 : 2; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
    // The defaults apply only when no size is given; the dx run leaves out 10000.
    if (sizes.empty()) sizes = dx ? std::vector<std::size_t>{10, 1000} : std::vector<std::size_t>{10, 1000, 10000};
    fmt::print("{:>6} {:<14} {:>8} {:>12} {:>8} {:>9}\n", "orders", "step", "updates", "MB to page", "CPU s",
               "RSS MiB");
    for (auto n : sizes) dx ? measure_dx(argv[1], n) : measure(argv[1], n);
}
