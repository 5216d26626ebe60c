// The fake DXtrade platform as a program of its own, for tests outside C++: it listens on loopback,
// prints {"base_url": ...} first, then one JSON line per request it answered (method, path, query and
// body), and ends when its standard input closes. Its order flow is on: orders, fills, cancels and
// positions go back on the stream as the platform sends them. A --frame of ORDERS or POSITIONS gives
// the account's lists, which that flow then changes; other frames go out after the priming ones.
// --hedging makes the account a hedging one: a position per opening order, closes by position code.
// --part-fill, --lost-answers and --rejected-orders set the platform's settings of those names.
#include "fake_dxtrade_platform.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

void print(const json& line) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

json query_of(const std::string& target) {
    json out = json::object();
    const auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::size_t start = q + 1;
    while (start < target.size()) {
        const auto end = std::min(target.find('&', start), target.size());
        const auto pair = target.substr(start, end - start);
        const auto eq = pair.find('=');
        const auto key = peers::url_decode(pair.substr(0, eq));
        if (!key.empty()) out[key] = eq == std::string::npos ? std::string() : peers::url_decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    peers::FakeDxTrade platform;
    platform.configure([](auto& s) { s.stream_orders = true; });
    std::vector<peers::WsStep> extra;
    const auto account = platform.settings().current_account;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--hold") {
            extra.push_back(peers::WsStep::hold());
            continue;
        }
        if (std::string(argv[i]) == "--hedging") {
            platform.configure([](auto& s) { s.hedging = true; });
            continue;
        }
        if (std::string(argv[i]) == "--part-fill" && i + 1 < argc) {
            const double part = std::strtod(argv[++i], nullptr);
            platform.configure([&](auto& s) { s.part_fill = part; });
            continue;
        }
        if ((std::string(argv[i]) == "--lost-answers" || std::string(argv[i]) == "--rejected-orders") && i + 1 < argc) {
            const bool lost = std::string(argv[i]) == "--lost-answers";
            const int n = std::atoi(argv[++i]);
            platform.configure([&](auto& s) { (lost ? s.lost_answers : s.rejected_orders) = n; });
            continue;
        }
        if (std::string(argv[i]) != "--frame" || i + 2 >= argc) {
            std::fprintf(stderr,
                         "usage: kx_fake_dxtrade [--frame TYPE BODY | --hold | --hedging | --part-fill F | "
                         "--lost-answers N | --rejected-orders N]...\n");
            return 2;
        }
        if (!json::accept(argv[i + 2])) {
            std::fprintf(stderr, "kx_fake_dxtrade: the body of %s is not JSON\n", argv[i + 1]);
            return 2;
        }
        const std::string type = argv[i + 1];
        const std::string body = argv[i + 2];
        if (type == "ORDERS" || type == "POSITIONS")
            platform.configure([&](auto& s) { (type == "ORDERS" ? s.orders : s.positions)[account] = body; });
        else
            extra.push_back(peers::WsStep::send(peers::prefixed(peers::envelope(type, body, account))));
        i += 2;
    }
    if (!extra.empty()) platform.script_next_ws(std::move(extra));
    print(json{{"base_url", platform.base_url()}});
    std::size_t printed = 0;
    char chunk[4096];
    // A line of input: "orders" lets the orders whose answers were lost be taken, "fill" fills the
    // rest of part-filled orders, any other line lets the stream go past one hold.
    std::string command;
    for (;;) {
        // The peer records requests without telling anyone: look for new ones between reads of stdin.
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 5);
        const auto seen = platform.requests();
        for (; printed < seen.size(); ++printed) {
            const auto& r = seen[printed];
            print(json{{"method", r.method},
                       {"path", r.target.substr(0, r.target.find('?'))},
                       {"query", query_of(r.target)},
                       {"body", r.body}});
        }
        if (ready < 0) return 1;
        if (ready == 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) return 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                command += chunk[i];
                continue;
            }
            if (command == "orders") platform.release_orders();
            else if (command == "fill") platform.fill_rest();
            else platform.release();
            command.clear();
        }
    }
}
