// The fake TWS as a program of its own, for trying any TWS API client against it: it listens on
// loopback, prints {"port": ..., "address": ...} first, then one JSON line per message it receives
// (session number, message id and every field), answers each with its default answer, and ends
// when its standard input closes.
//
//   kx_fake_tws [--server-version N] [--accounts DU111,DU222] [--next-valid-id N]
//               [--flood order-status|notices|big-frames]
//                                (asked for every open order, floods until the client goes)
#include "fake_tws.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

std::mutex g_out;

void print(const json& line) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lk(g_out);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool read_int(const char* text, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 1'000'000'000) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    peers::FakeTws::Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--server-version" && has_value && read_int(argv[i + 1], o.server_version)) {
            ++i;
        } else if (arg == "--next-valid-id" && has_value && read_int(argv[i + 1], o.next_valid_id)) {
            ++i;
        } else if (arg == "--accounts" && has_value) {
            o.accounts = argv[++i];
        } else if (arg == "--flood" && has_value && (argv[i + 1] == std::string("order-status") ||
                                                      argv[i + 1] == std::string("notices") ||
                                                      argv[i + 1] == std::string("big-frames"))) {
            const std::string kind = argv[++i];
            o.flood = kind == "notices"      ? peers::FakeTws::Flood::Notices
                      : kind == "big-frames" ? peers::FakeTws::Flood::BigFrames
                                             : peers::FakeTws::Flood::OrderStatus;
        } else {
            std::fprintf(stderr,
                         "usage: kx_fake_tws [--server-version N] [--accounts A,B] [--next-valid-id N] "
                         "[--flood order-status|notices|big-frames]\n");
            return 2;
        }
    }
    peers::FakeTws tws(o);
    // A few contracts to look up and search for.
    tws.set_contracts({{265598, "AAPL", "STK", "USD", "", "APPLE INC", "Technology", "Computers", 0.01,
                        "20261214:0400-20261214:2000;20261215:0400-20261215:2000"},
                       {272093, "MSFT", "STK", "USD", "", "MICROSOFT CORP", "Technology", "Software", 0.01,
                        "20261214:0400-20261214:2000;20261215:0400-20261215:2000"}});
    tws.set_symbols({{265598, "AAPL", "STK", "NASDAQ", "USD", "APPLE INC"},
                     {272093, "MSFT", "STK", "NASDAQ", "USD", "MICROSOFT CORP"}});
    tws.watch([](const peers::TwsFrame& f) {
        print(json{{"session", f.session}, {"id", f.id()}, {"fields", f.fields}});
    });
    print(json{{"port", tws.port()}, {"address", tws.address()}});
    char chunk[4096];
    while (::read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
    }
    return 0;
}
