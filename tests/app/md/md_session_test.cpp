// The market-data session end to end: the windowless back end (tests/app/harness) against the
// fake market-data server on loopback, over QUIC and over WebSocket.
#include "../dispatch/harness_client.hpp"
#include "app/config.hpp"
#include "app/config_cmds.hpp"
#include "core/keyring.hpp"
#include "fake_dxtrade_platform.hpp"
#include "fake_tws.hpp"
#include "tws/tws_fixture.hpp"
#include "md_server.hpp"
#include "md_ws_server.hpp"
#include "udp_relay.hpp"
#include "pki.hpp"
#include "support/patience.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace asio = boost::asio;
using kx_test::Harness;
using kx_test::OJson;
using kx_test::TempDir;
using nlohmann::json;

// The fake servers send messages as MessagePack, so tests write them as JSON and convert them here
// just before sending.
std::vector<std::uint8_t> msgpack(const json& j) { return json::to_msgpack(j); }

// The symbol is a fixed X that no test connects. An event naming AAPL or ALFA therefore shows that
// the back end puts in its session's symbol, not the one in the message.
json trade_msg(std::uint64_t seq, const std::string& time, double price, std::int64_t size) {
    return {{"seq", seq}, {"type", "trade"}, {"symbol", "X"}, {"time", time},
            {"price", price}, {"size", size}, {"exchange", "Q"}};
}
// The operation is fixed at 0, with which these tests put rows into the book. Position counts per
// side, so bid 0 and ask 0 are separate rows.
json depth_msg(std::uint64_t seq, int position, const std::string& side, double price, std::int64_t size,
               const std::string& exchange) {
    return {{"seq", seq},   {"type", "depth"}, {"symbol", "X"},         {"position", position}, {"operation", 0},
            {"side", side}, {"price", price},  {"size", size},          {"exchange", exchange}};
}
json status_msg(std::uint64_t seq, const std::string& text) {
    return {{"seq", seq}, {"type", "depth_status"}, {"symbol", "X"}, {"message", text}};
}

// Waits (bounded) until `ready` holds.
template <class F>
bool eventually(F ready, std::chrono::seconds limit = kxtest::kPatience) {
    // The deadline is taken once from the steady clock, so changes of the system time do not
    // stretch or shorten the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        // The condition is tried before the deadline is looked at, so even a limit of zero gives
        // it one try.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// The [l2] table of a configuration file, and a back end started on it.
struct L2Table {
    // The defaults point at port 1 on loopback, where the tests run no server. A test replaces the
    // address of the transport it uses; the others keep an endpoint that leads nowhere.
    std::string protocol = "ws";
    std::string remote = "ws://127.0.0.1:1";
    std::string quic_url = "quic://127.0.0.1:1";
    std::string tunnel_quic_url = "quic://127.0.0.1:1";
    std::string tunnel_ibkr_host;
    std::string market_data_source = "ibkr";
    bool luld_enabled = false;
};

// Starts the back end as a separate process on a configuration file and talks to it through
// commands and events. Events of all names arrive in one stream, so those passed over while
// waiting for another name are kept in a shared buffer, and tests can check each name in its own
// order.
class MdSession : public ::testing::Test {
protected:
    // Without `keyring` the back end finds no Secret Service.
    std::unique_ptr<Harness> start(const L2Table& t, std::map<std::string, std::string> env = {},
                                   bool keyring = false, const std::string& broker_url = {}) {
        // The table is laid over the defaults and saved before the process starts, because the
        // back end takes its settings from that file.
        app::Kestrix2Config cfg = app::Kestrix2Config::defaults();
        cfg.l2.protocol = t.protocol;
        cfg.l2.remote = t.remote;
        cfg.l2.quic_url = t.quic_url;
        cfg.l2.tunnel_quic_url = t.tunnel_quic_url;
        cfg.l2.tunnel_ibkr_host = t.tunnel_ibkr_host;
        cfg.l2.market_data_source = t.market_data_source;
        cfg.l2.luld_enabled = t.luld_enabled;
        // A broker address also brings an account id; without one, both keep their defaults.
        if (!broker_url.empty()) {
            cfg.broker.base_url = broker_url;
            cfg.account.id = "PAPER-1";
        }
        const auto saved = cfg.save_to(dir_.path() / "cfg" / "kestrix2" / "config.toml");
        EXPECT_TRUE(saved.has_value()) << saved.error();
        // Some tests start one back end per case. Events left over from the previous process must
        // not answer a wait on the new one.
        seen_.clear();
        // The bus address leads to a socket that does not exist, so the back end cannot reach the
        // developer's own keyring. try_emplace leaves an address given by the caller in place.
        if (!keyring) env.try_emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kx-bus");
        return std::make_unique<Harness>(dir_.path(), std::move(env));
    }

    // The payload of the next event `name` of the running back end, also one that came before the
    // last reply; the test fails when none comes. Events of other names stay for later.
    OJson event(Harness& h, const std::string& name) {
        // Each round empties the harness into the buffer, looks for the oldest match and, failing
        // that, waits for one. A waited-for event goes into the buffer too and is picked up in the
        // next round, so an older one of the same name would still come first.
        for (;;) {
            for (auto& e : h.take_events()) seen_.push_back(std::move(e));
            auto it = std::find_if(seen_.begin(), seen_.end(), [&](const OJson& e) { return e["event"] == name; });
            if (it != seen_.end()) {
                // The payload is copied out before the erase, which destroys the element it lives
                // in.
                OJson payload = (*it)["payload"];
                seen_.erase(it);
                return payload;
            }
            auto e = h.await_event(name);
            if (!e) {
                // Records the failure with the back end's error output and returns null. Loops in
                // the tests check for null so that they stop instead of waiting again.
                ADD_FAILURE() << "no event " << name << "\n" << h.stderr_text();
                return OJson();
            }
            // What arrived while waiting is added before the awaited event, which keeps the buffer
            // in order of arrival.
            for (auto& earlier : h.take_events()) seen_.push_back(std::move(earlier));
            seen_.push_back(std::move(*e));
        }
    }
public:
    // These two public forwarders let free helpers such as ladder_where and level_two use the
    // protected methods of a fixture passed to them.
    OJson next_event(Harness& h, const std::string& name) { return event(h, name); }
    std::unique_ptr<Harness> start_on(const L2Table& t) { return start(t); }

protected:
    // Every event not yet taken, in arrival order.
    std::vector<OJson> rest(Harness& h) {
        // Does not wait: it hands over what has arrived so far and empties the buffer. Tests that
        // must see everything call finish() on the back end first.
        for (auto& e : h.take_events()) seen_.push_back(std::move(e));
        std::vector<OJson> out(seen_.begin(), seen_.end());
        seen_.clear();
        return out;
    }

    // Shared by event() and rest(): what either one returns is gone for the other.
    std::deque<OJson> seen_;
    TempDir dir_;
};

const OJson kNull = OJson::parse("null");

// Checks the exact refusal of each connect command. The symbol is looked at first, then what the
// source or protocol needs: a key for the tunnel, a connected broker for the broker source. A
// no-break space counts as blank.
TEST_F(MdSession, ErrorTextsAndTheStateAFailedConnectLeaves) {
    struct Case {
        const char* what;
        L2Table table;
        const char* cmd;
        OJson args;
        std::string error;  // empty: the call succeeds
    };
    L2Table tunnel;
    tunnel.protocol = "quic-tunnel";
    L2Table broker;
    broker.market_data_source = "broker";
    const Case cases[] = {
        {"blank symbol", {}, "connect_symbol", {{"symbol", " \t\u00a0"}}, "Symbol cannot be empty"},
        {"blank symbol, level 1", {}, "connect_l1", {{"symbol", ""}}, "Symbol cannot be empty"},
        {"blank symbol, level 2", {}, "connect_l2", {{"symbol", "  "}, {"depth", 5}}, "Symbol cannot be empty"},
        {"tunnel without a key", tunnel, "connect_l2", {{"symbol", "abc"}, {"depth", 5}},
         "API key is required for quic-tunnel mode"},
        {"tunnel without a key, level 1", tunnel, "connect_l1", {{"symbol", "abc"}},
         "API key is required for quic-tunnel mode"},
        {"broker source without a broker", broker, "connect_l2", {{"symbol", "abc"}, {"depth", 5}},
         "Broker market data needs a connected broker"},
        {"broker source without a broker, level 1", broker, "connect_l1", {{"symbol", "abc"}},
         "Broker market data needs a connected broker"},
    };
    // A new back end per case, so no case sees the state a failed connect left behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = start(c.table);
        EXPECT_EQ(h->call(c.cmd, c.args), (OJson{{"err", c.error}}));
        // Nothing announced a session: the failure is the answer.
        h->finish();
        // The process has finished, so the list is complete and the absence of a status event
        // means something.
        for (const auto& e : rest(*h)) EXPECT_NE(e["event"], "l2-connection-status") << e.dump();
    }
}

// A market-data symbol is checked as an order's is, before anything connects: one holding a control
// or format character or any other character outside printable ASCII, or longer than any symbol, is
// refused, and nothing is announced or logged.
TEST_F(MdSession, SymbolsThatCouldForgeALineAreRefusedBeforeAnythingConnects) {
    // One back end takes all the refused symbols, and then a good one, which shows that the
    // refusals left it able to connect.
    auto h = start({});
    const std::string control = "Invalid symbol: contains a control character";
    // The text with an embedded zero byte needs its explicit length of 5, as the literal alone
    // would end after "AA". The long one is 10 << 20 bytes, that is 10 MiB. Line separators and
    // direction overrides count as control characters; full-width letters fall under the ASCII
    // rule.
    const std::pair<std::string, std::string> symbols[] = {
        {"AAPL\x1b[2J", control},
        {"AAPL\nFORGED [IBKR] ORDER 1 FILLED", control},
        {std::string("AA\0PL", 5), control},
        {"AA\u2028PL", control},
        {"\u202eLPAA", control},
        {std::string(10 << 20, 'A'), "Invalid symbol: longer than 64 bytes"},
        // As an order's symbol: printable ASCII only.
        {"AA\u00A0PL", "Invalid symbol: only ASCII letters, digits and punctuation are allowed"},
        {"\uFF21\uFF21\uFF30\uFF2C", "Invalid symbol: only ASCII letters, digits and punctuation are allowed"},
    };
    for (const auto& [symbol, error] : symbols) {
        const std::pair<const char*, OJson> calls[] = {{"connect_l1", {{"symbol", symbol}}},
                                                       {"connect_l2", {{"symbol", symbol}, {"depth", 10}}},
                                                       {"connect_symbol", {{"symbol", symbol}}}};
        // Each symbol goes through all three connect commands, so a check missing from one of them
        // would show, and the command's name is printed with the failure.
        for (const auto& [cmd, args] : calls) EXPECT_EQ(h->call(cmd, args), (OJson{{"err", error}})) << cmd;
    }
    // A symbol with blanks around it is still taken as before.
    EXPECT_EQ(h->call("connect_l1", {{"symbol", " msft\n"}}), (OJson{{"ok", kNull}}));
    // The blank and the newline around the symbol are trimmed and the letters raised to upper case
    // before the session is announced.
    EXPECT_EQ(event(*h, "l2-connection-status")["symbol"], "MSFT");
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
    h->finish();
    // Among all events of the run, any symbol named must be MSFT. The message is cut to 200
    // characters because a failing event could carry the 10 MiB symbol.
    for (const auto& e : rest(*h)) {
        const OJson& p = e["payload"];
        if (p.is_object() && p.contains("symbol") && !p["symbol"].is_null()) {
            EXPECT_EQ(p["symbol"], "MSFT") << e.dump().substr(0, 200);
        }
    }
    const std::string err = h->stderr_text();
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    // Searching for the newline together with the word finds a forged line start, which is what
    // the symbol would produce if logged raw.
    EXPECT_EQ(err.find("\nFORGED"), std::string::npos) << err.substr(0, 2000);
    // 1 << 20 is 1 MiB, a tenth of the long symbol, so even a single logged copy would break this
    // bound.
    EXPECT_LT(err.size(), 1u << 20);
}

// The two setups that make connect_l2 answer with an error let connect_symbol succeed. The caller
// learns of the missing market data from a status event with connected false, and the cause goes
// to the log.
TEST_F(MdSession, ConnectSymbolGoesOnWithoutMarketDataAndSaysSo) {
    L2Table tunnel;
    tunnel.protocol = "quic-tunnel";
    L2Table broker;
    broker.market_data_source = "broker";
    struct Case {
        L2Table table;
        std::string error;
    };
    for (const Case& c : {Case{tunnel, "API key is required for quic-tunnel mode"},
                          Case{broker, "Broker market data needs a connected broker"}}) {
        auto h = start(c.table);
        EXPECT_EQ(h->call("connect_symbol", {{"symbol", " abc "}}), (OJson{{"ok", kNull}}));
        // Taken right after the reply without waiting, so the status event has to come ahead of
        // the reply.
        const auto events = rest(*h);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["event"], "l2-connection-status");
        EXPECT_EQ(events[0]["payload"].dump(), R"({"connected":false,"symbol":"ABC","protocol":null,"level":null})");
        // The failed session's symbol is the one a disconnect reports.
        EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
        // The failed connect left ABC as the active symbol. This payload has no "level" key,
        // unlike the one a connect sends.
        EXPECT_EQ(event(*h, "l2-connection-status").dump(), R"({"connected":false,"symbol":"ABC","protocol":null})");
        // The error output is read after the process has ended, so the log line is in it whatever
        // the buffering.
        h->finish();
        EXPECT_NE(h->stderr_text().find("L2 connection failed for ABC: " + c.error +
                                        " \u2014 continuing with broker only"),
                  std::string::npos)
            << h->stderr_text();
    }
}

// With no connect before it, the disconnect still succeeds and still reports, with a null symbol.
TEST_F(MdSession, DisconnectBeforeAnyConnectReportsNoSymbol) {
    auto h = start({});
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status").dump(), R"({"connected":false,"symbol":null,"protocol":null})");
}

// ---- WebSocket ----

TEST_F(MdSession, WebSocketLevelTwoEventsArriveInOrder) {
    peers::MdWsServer srv;
    L2Table t;
    t.remote = srv.url("/stream");
    t.luld_enabled = true;
    auto h = start(t);
    EXPECT_EQ(h->call("connect_l2", {{"symbol", "aapl"}, {"depth", 3}}), (OJson{{"ok", kNull}}));
    // The status goes out before any data, with the symbol in upper case and the protocol as
    // configured.
    EXPECT_EQ(event(*h, "l2-connection-status").dump(),
              R"({"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})");
    EXPECT_EQ(event(*h, "luld-connection-status").dump(), R"({"connected":true})");
    // The reply does not wait for the server to have read the subscriptions, so the test does.
    // Frames sent earlier might find no subscribed session.
    ASSERT_TRUE(eventually([&] { return srv.requests().size() >= 2; }));
    EXPECT_EQ(srv.requests(), (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})",
                                                        R"({"action":"subscribe_luld","symbol":"AAPL"})"}));

    // Rows at two prices per side, one of them on two exchanges; a crossed ask is left out.
    srv.send_binary(msgpack(depth_msg(1, 0, "bid", 10.00, 100, "Q")));
    // A second bid row at the price of the first but from another exchange: the ladder joins the
    // two into one level of 100 + 300 = 400.
    srv.send_binary(msgpack(depth_msg(2, 1, "bid", 10.00, 300, "P")));
    srv.send_binary(msgpack(depth_msg(3, 2, "bid", 9.99, 50, "N")));
    srv.send_binary(msgpack(depth_msg(4, 0, "ask", 10.02, 70, "Q")));
    // This ask at 9.98 lies below the best bid of 10.00, so it is hidden from the levels but still
    // counts in update_count and best_ask.
    srv.send_binary(msgpack(depth_msg(5, 1, "ask", 9.98, 10, "Z")));
    srv.send_binary(msgpack(trade_msg(6, "09:30:00.001", 10.01, 5)));
    srv.send_binary(msgpack(trade_msg(7, "09:30:00.002", 10.02, 6)));
    srv.send_binary(msgpack(status_msg(8, "Depth limited to 10 rows")));
    srv.send_binary(msgpack({{"seq", 9}, {"type", "contract_info"}, {"symbol", "X"}, {"long_name", "Apple Inc"},
                             {"industry", "Technology"}, {"category", "Computers"}}));
    srv.send_binary(msgpack({{"seq", 10}, {"type", "luld"}, {"symbol", "X"}, {"limit_up", 11.0},
                             {"limit_down", 9.0}, {"indicator", "A"}}));

    // Each stream in its own order; the ladder once every row is in.
    OJson depth;
    // The five rows may be spread over several ticks, so earlier ladders are skipped until the
    // count reaches 5. The limit of 50 stops the loop if that count is not reached.
    for (int i = 0; i < 50 && depth.is_null(); ++i) {
        auto d = event(*h, "depth-update");
        if (d.is_null()) break;
        if (d["update_count"] == 5) depth = d;
    }
    ASSERT_FALSE(depth.is_null());
    // P stands ahead of Q inside the level although its row came second, so the exchanges are not
    // listed in order of arrival.
    EXPECT_EQ(depth["bids"].dump(),
              R"([{"price":10.0,"total_size":400,"exchanges":[["P",300],["Q",100]]},)"
              R"({"price":9.99,"total_size":50,"exchanges":[["N",50]]}])");
    EXPECT_EQ(depth["asks"].dump(), R"([{"price":10.02,"total_size":70,"exchanges":[["Q",70]]}])");
    EXPECT_EQ(depth["best_ask"], 9.98);
    // The spread is taken from the unfiltered book: 9.98 - 10.00 = -0.02. It is compared with a
    // tolerance because these prices have no exact binary form.
    EXPECT_NEAR(depth["spread"].get<double>(), -0.02, 1e-9);
    // Two frames can fall into one tick or two: what matters is the prints and their order.
    OJson trades = OJson::array();
    // Gathers prints until both are in, whichever way the ticks split them.
    while (trades.size() < 2) {
        auto batch = event(*h, "trades-batch");
        if (!batch.is_array()) break;
        for (auto& p : batch) trades.push_back(p);
    }
    EXPECT_EQ(trades.dump(), R"([{"time":"09:30:00.001","price":10.01,"size":5.0,"exchange":"Q"},)"
                             R"({"time":"09:30:00.002","price":10.02,"size":6.0,"exchange":"Q"}])");
    EXPECT_EQ(event(*h, "depth-status"), "Depth limited to 10 rows");
    EXPECT_EQ(event(*h, "company-info").dump(),
              R"({"long_name":"Apple Inc","industry":"Technology","category":"Computers"})");
    // The message carried an indicator of "A", but the event has null there; the symbol is the
    // session's, not the X of the message.
    EXPECT_EQ(event(*h, "luld-update").dump(),
              R"({"symbol":"AAPL","limit_up":11.0,"limit_down":9.0,"indicator":null})");
}

TEST_F(MdSession, WebSocketLevelOneHasNoLadderAndAnyOtherProtocolTextMeansWebSocket) {
    peers::MdWsServer srv;
    L2Table t;
    // The protocol is matched with its case, so this text falls through to WebSocket. The status
    // event repeats the configured text, not the transport in use.
    t.protocol = "QUIC";  // not exactly "quic"
    t.remote = srv.url();
    auto h = start(t);
    EXPECT_EQ(h->call("connect_l1", {{"symbol", "msft"}}), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status").dump(),
              R"({"connected":true,"symbol":"MSFT","protocol":"QUIC","level":"l1"})");
    ASSERT_TRUE(eventually([&] { return !srv.requests().empty(); }));
    EXPECT_EQ(srv.requests()[0], R"({"action":"subscribe_l1","symbol":"MSFT"})");
    srv.send_binary(msgpack(depth_msg(1, 0, "bid", 10.00, 100, "Q")));
    // The print follows the depth row on the same connection, so once its batch is out the row has
    // reached the client as well, and a missing ladder is not just a late one.
    srv.send_binary(msgpack(trade_msg(2, "10:00:00", 10.0, 1)));
    EXPECT_EQ(event(*h, "trades-batch").size(), 1u);
    // Ending the process first makes the following list complete, so a late ladder would still be
    // caught.
    h->finish();
    for (const auto& e : rest(*h)) EXPECT_NE(e["event"], "depth-update") << e.dump();
}

// The old session's server floods every stream while the session moves to another server
// (saving the settings reconnects through the same tear-down as a symbol change): once the reply
// is out, nothing of the old session may follow.
TEST_F(MdSession, NoEventOfTheOldSessionFollowsTheTearDown) {
    peers::MdWsServer old_server, new_server;
    L2Table t;
    t.remote = old_server.url();
    t.luld_enabled = true;
    auto h = start(t);
    EXPECT_EQ(h->call("connect_symbol", {{"symbol", "OLD"}}), (OJson{{"ok", kNull}}));
    ASSERT_TRUE(eventually([&] { return old_server.requests().size() >= 2; }));
    ASSERT_EQ(event(*h, "luld-connection-status").dump(), R"({"connected":true})");

    // Written by the test thread and read by the flooding one, hence atomic.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        // The sequence limit ends the thread by itself should the flag not be cleared. Each round
        // feeds four streams, and the depth rows move through positions 0 to 49.
        for (std::uint64_t seq = 1; flooding.load() && seq < 200000; ++seq) {
            old_server.send_binary(msgpack(trade_msg(seq, "OLD", 1.0, 1)));
            old_server.send_binary(msgpack(depth_msg(seq, static_cast<int>(seq % 50), "bid", 1.0, 1, "OLD")));
            old_server.send_binary(msgpack(status_msg(seq, "OLD")));
            old_server.send_binary(msgpack({{"seq", seq}, {"type", "luld"}, {"symbol", "X"}, {"limit_up", 2.0},
                                            {"limit_down", 1.0}}));
        }
    });
    // Waits until prints and bands of the old session are really arriving. Without this the
    // settings could be saved before there was anything to cut off.
    ASSERT_FALSE(event(*h, "trades-batch").is_null());
    ASSERT_FALSE(event(*h, "luld-update").is_null());
    const OJson settings{{"remote", new_server.url()}, {"apiKey", std::string(app::kSecretMask)},
                         {"protocol", "ws"}, {"quicUrl", t.quic_url}, {"tunnelQuicUrl", t.tunnel_quic_url},
                         {"tunnelIbkrHost", ""}, {"brokerTunnel", false}, {"luldEnabled", true},
                         {"marketDataSource", "ibkr"}};
    const auto reply = h->call("save_l2_settings", settings);
    // The number of output lines at the moment of the reply is the dividing mark: lines from this
    // index on came after the tear-down had been reported as done.
    const auto after_reply = h->lines().size();
    // The flood runs on past the reply, so the old server is still sending when the session has
    // already moved. It is stopped here and joined before the results are compared.
    flooding = false;
    flood.join();
    EXPECT_EQ(reply, (OJson{{"ok", kNull}}));
    // Throws away the old session's buffered events, so the next "depth-status" found can be the
    // new server's.
    rest(*h);

    // The new session's own status text marks the end of what is read.
    ASSERT_TRUE(eventually([&] { return new_server.requests().size() >= 2; }));
    // A marker sent by the new server: once it has come through, the output between the reply and
    // this point can be judged.
    new_server.send_binary(msgpack(status_msg(1, "new session")));
    ASSERT_EQ(event(*h, "depth-status"), "new session");
    const auto& lines = h->lines();
    ASSERT_GE(lines.size(), after_reply);
    // "OLD" is in the prints, rows, status texts and symbol of the first session. The new server
    // has sent no band yet, so any luld-update here would be a leftover.
    for (std::size_t i = after_reply; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("OLD"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("luld-update"), std::string::npos) << lines[i];
    }

    // A new symbol on the new server: its own session, its own LULD band.
    EXPECT_EQ(h->call("connect_symbol", {{"symbol", "new"}}), (OJson{{"ok", kNull}}));
    // Exactly one LULD subscription for NEW: none would mean the band was not asked for again, two
    // that a second session was opened.
    ASSERT_TRUE(eventually([&] {
        const auto r = new_server.requests();
        return std::count(r.begin(), r.end(), std::string(R"({"action":"subscribe_luld","symbol":"NEW"})")) == 1;
    }));
    // The limits 3.0 and 2.0 differ from the flood's 2.0 and 1.0, so a band left from the old
    // session could not pass for this one.
    new_server.send_binary(msgpack({{"seq", 2}, {"type", "luld"}, {"symbol", "X"}, {"limit_up", 3.0},
                                    {"limit_down", 2.0}}));
    EXPECT_EQ(event(*h, "luld-update").dump(), R"({"symbol":"NEW","limit_up":3.0,"limit_down":2.0,"indicator":null})");
}

TEST_F(MdSession, ConnectsIssuedTogetherTakeTurnsAndTheLastOneStays) {
    peers::MdWsServer srv;
    L2Table t;
    t.remote = srv.url();
    auto h = start(t);
    // Both commands are written before any reply is read, so the second is waiting while the first
    // still runs.
    h->send_raw(OJson{{"id", 101}, {"cmd", "connect_symbol"}, {"args", {{"symbol", "AAA"}}}}.dump());
    h->send_raw(OJson{{"id", 102}, {"cmd", "connect_symbol"}, {"args", {{"symbol", "BBB"}}}}.dump());
    // In the order sent: the first answers first.
    EXPECT_EQ(h->reply(101), (OJson{{"ok", kNull}}));
    // Waiting for reply 101 sets aside the lines that came before it; an answer to 102 among them
    // would mean that the second command overtook the first.
    for (const auto& aside : h->rest()) EXPECT_NE(aside.value("id", OJson()), 102) << "the second answered first";
    EXPECT_EQ(h->reply(102), (OJson{{"ok", kNull}}));
    // Each connect announced its own session once, in the order sent; the second one stays.
    const auto first = event(*h, "l2-connection-status");
    const auto second = event(*h, "l2-connection-status");
    EXPECT_EQ(first["connected"], true);
    EXPECT_EQ(second["connected"], true);
    EXPECT_EQ(first["symbol"], "AAA");
    EXPECT_EQ(second["symbol"], "BBB");
    const std::string subscribe = R"({"action":"subscribe","symbol":"BBB"})";
    // The most recent request must be the one for BBB. Once it is, a status message from the
    // server belongs to the session that stayed.
    ASSERT_TRUE(eventually([&] {
        const auto r = srv.requests();
        return !r.empty() && r.back() == subscribe;
    }));
    srv.send_binary(msgpack(status_msg(1, "one session")));
    EXPECT_EQ(event(*h, "depth-status"), "one session");
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status")["symbol"], "BBB");
}

// The market-data server killed, or frozen with its connection left open: the page is told the
// feed is lost rather than left with a book that no longer moves, and told again once the client
// is back.
TEST_F(MdSession, ALostWebSocketFeedIsToldAndSoIsItsReturn) {
    // A case is a pair of actions on the server: how the feed is lost, and what has to happen
    // before the client can return.
    struct Case {
        const char* what;
        std::function<void(peers::MdWsServer&)> lose, restore;
    };
    // After a reset the server still accepts connections, so the client comes back without help
    // and that case restores nothing. A frozen server has to be thawed first.
    const Case cases[] = {
        {"killed", [](peers::MdWsServer& s) { s.reset(); }, [](peers::MdWsServer&) {}},
        {"frozen", [](peers::MdWsServer& s) { s.freeze(); }, [](peers::MdWsServer& s) { s.thaw(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peers::MdWsServer srv;
        L2Table t;
        t.remote = srv.url();
        auto h = start(t);
        EXPECT_EQ(h->call("connect_l2", {{"symbol", "alfa"}, {"depth", 10}}), (OJson{{"ok", kNull}}));
        ASSERT_TRUE(eventually([&] { return srv.open_sessions() == 1 && !srv.requests().empty(); }));
        srv.send_binary(msgpack(depth_msg(1, 0, "bid", 187.42, 100, "Q")));
        // A ladder shows that data is flowing, so the following loss is that of a working feed and
        // not of one still starting.
        ASSERT_FALSE(event(*h, "depth-update").is_null());
        // Takes everything that has arrived so far and checks that a healthy start does not
        // announce itself as a feed status.
        for (const auto& e : rest(*h)) EXPECT_NE(e["event"], "l2-feed-status") << "a live feed reported " << e.dump();

        c.lose(srv);
        EXPECT_EQ(event(*h, "l2-feed-status").dump(), R"({"symbol":"ALFA","live":false})");
        c.restore(srv);
        EXPECT_EQ(event(*h, "l2-feed-status").dump(), R"({"symbol":"ALFA","live":true})");
        // The feed came back on a new connection; the frozen one was given up, not resumed.
        EXPECT_EQ(srv.sessions(), 2u);
        EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
        // A disconnect that was asked for is not a lost feed, so it brings no feed status.
        for (const auto& e : rest(*h)) EXPECT_NE(e["event"], "l2-feed-status") << e.dump();
    }
}

// ---- the broker's own feed ----

class MdBrokerSession : public MdSession {
protected:
    // The broker login is read from the keyring, so the credentials must be stored before a test
    // starts the back end. Without the test keyring the skip leaves SetUp at once and the test
    // body does not run.
    void SetUp() override {
        if (!std::getenv("KX_TEST_KEYRING")) GTEST_SKIP() << "needs the test Secret Service (scripts/test.sh)";
        for (const auto& [user, secret] : {std::pair{"username", "trader"}, std::pair{"password", "s3cret"}}) {
            auto e = core::keyring::Entry::create("kestrix", user);
            ASSERT_TRUE(e.has_value());
            ASSERT_TRUE(e->set_password(secret).has_value());
        }
    }
    // The bodies of the subscription requests to `path` so far.
    std::vector<std::string> bodies(const std::string& path) {
        // Returns every body sent to the path so far, so tests can compare the whole list, its
        // last entry or its growth.
        std::vector<std::string> out;
        for (const auto& r : platform_.requests_to(path)) out.push_back(r.body);
        return out;
    }

    peers::FakeDxTrade platform_;
};

TEST_F(MdBrokerSession, SubscribesWhatWasAskedAndForwardsThePrints) {
    // The stream waits for the test before it sends two prints of the symbol.
    platform_.script_next_ws(
        {peers::WsStep::hold(),
         peers::WsStep::send(peers::prefixed(peers::envelope(
             "TIME_AND_SALE", R"([{"symbol":"AAPL","list":[{"time":1700000000000,"price":187.3,"size":100,)"
                              R"("exchangeCode":"Q"},{"time":1700000000500,"price":187.4,"size":50,"exchangeCode":"P"}]}])"))),
         peers::WsStep::silence()});
    // With the broker as the source the session opens no market-data connection of its own; it
    // subscribes over the broker session, which must be connected first.
    L2Table t;
    t.market_data_source = "broker";
    // Unlike the other starts, this one allows the keyring, where the login is, and gives the
    // address of the fake platform.
    auto h = start(t, {{"KX_HARNESS_FAST_BROKER", "1"}}, true, platform_.base_url());
    ASSERT_EQ(h->call("connect_broker"), (OJson{{"ok", kNull}})) << h->stderr_text();

    // Level 1: prints and quotes, no depth.
    EXPECT_EQ(h->call("connect_l1", {{"symbol", " aapl"}}), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status").dump(),
              R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l1"})");
    // Each list is compared whole, so this also shows that the first connect had nothing to
    // unsubscribe.
    EXPECT_EQ(bodies("/api/timeandsale"), std::vector<std::string>{R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})"});
    EXPECT_TRUE(bodies("/api/marketdepth").empty());
    EXPECT_EQ(bodies("/api/marketdata"), std::vector<std::string>{R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})"});

    // Level 2: the tear-down takes the symbol off first, then depth comes with the rest.
    EXPECT_EQ(h->call("connect_l2", {{"symbol", "aapl"}, {"depth", 5}}), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status").dump(),
              R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})");
    const std::string order_add = R"({"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"})";
    // The depth removal goes out although Level 1 had not subscribed any depth: the tear-down
    // takes off both streams without regard to the level. The add follows as a separate request.
    EXPECT_EQ(bodies("/api/marketdepth"),
              (std::vector<std::string>{R"({"symbolsToAdd":[],"symbolsToRemove":[)" + order_add + "]}",
                                        R"({"symbolsToAdd":[)" + order_add + R"(],"symbolsToRemove":[]})"}));
    // Three requests: the add of Level 1, the removal at the tear-down and the add of Level 2.
    EXPECT_EQ(bodies("/api/timeandsale").size(), 3u);

    // The broker's prints reach the main window one by one, in order.
    platform_.release();
    // The broker feed uses "trade-update" with one print per event, where the other sources send
    // "trades-batch". The stream was held until now, so the prints find the Level 2 session open.
    const auto first = event(*h, "trade-update");
    const auto second = event(*h, "trade-update");
    EXPECT_EQ(first["price"], 187.3);
    EXPECT_EQ(first["exchange"], "Q");
    EXPECT_EQ(second["price"], 187.4);
    EXPECT_EQ(second["size"], 50.0);

    // The disconnect takes depth and prints off and keeps the quotes.
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status").dump(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
    EXPECT_EQ(bodies("/api/marketdepth").back(), R"({"symbolsToAdd":[],"symbolsToRemove":[)" + order_add + "]}");
    EXPECT_EQ(bodies("/api/timeandsale").back(), R"({"symbolsToAdd":[],"symbolsToRemove":["AAPL"]})");
    // One request from each of the two connects. Neither the tear-down nor the disconnect adds
    // one, because the quotes stay subscribed.
    EXPECT_EQ(bodies("/api/marketdata").size(), 2u);

    // The toolbar's symbol command subscribes quotes on top of the session.
    EXPECT_EQ(h->call("connect_symbol", {{"symbol", "msft"}}), (OJson{{"ok", kNull}}));
    EXPECT_EQ(bodies("/api/marketdata").back(), R"({"symbolsToAdd":["MSFT"],"symbolsToRemove":[]})");
    EXPECT_EQ(h->call("disconnect_broker"), (OJson{{"ok", kNull}}));
}

// The broker's stream ends: the session it fed is told its feed is lost. The next broker session
// subscribes the symbol again, as the session had it, and the feed is back.
TEST_F(MdBrokerSession, AFeedLostWithTheBrokerIsSubscribedAgainOnItsNextSession) {
    // The script has to be in place before connect_broker opens the stream it applies to. The
    // stream stays open until the test releases it, then closes normally.
    platform_.script_next_ws({peers::WsStep::hold(), peers::WsStep::close(1000, "bye")});
    L2Table t;
    t.market_data_source = "broker";
    auto h = start(t, {{"KX_HARNESS_FAST_BROKER", "1"}}, true, platform_.base_url());
    ASSERT_EQ(h->call("connect_broker"), (OJson{{"ok", kNull}})) << h->stderr_text();
    // Takes the connected-true event out of the way, so the next "connection-status" read below is
    // the one for the loss.
    EXPECT_EQ(event(*h, "connection-status")["connected"], true);
    EXPECT_EQ(h->call("connect_l2", {{"symbol", "alfa"}, {"depth", 10}}), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status")["protocol"], "broker");
    // The counts before the loss; the subscriptions of the next broker session are measured
    // against them.
    const auto depth_asks = bodies("/api/marketdepth").size();
    const auto print_asks = bodies("/api/timeandsale").size();

    platform_.release();
    EXPECT_EQ(event(*h, "connection-status")["connected"], false);
    // The market-data session outlives the broker's: it is told that its feed is gone and keeps
    // its symbol for the next broker session.
    EXPECT_EQ(event(*h, "l2-feed-status").dump(), R"({"symbol":"ALFA","live":false})");

    platform_.script_next_ws({peers::WsStep::silence()});
    ASSERT_EQ(h->call("connect_broker"), (OJson{{"ok", kNull}})) << h->stderr_text();
    EXPECT_EQ(event(*h, "l2-feed-status").dump(), R"({"symbol":"ALFA","live":true})");
    // Exactly one more request. The new broker session starts without subscriptions, so an add is
    // enough and no removal comes before it.
    ASSERT_EQ(bodies("/api/marketdepth").size(), depth_asks + 1);
    // Index depth_asks - 1 is the last request before the loss, that is the original subscription;
    // the repeated one must match it exactly.
    EXPECT_EQ(bodies("/api/marketdepth").back(), bodies("/api/marketdepth")[depth_asks - 1]);
    ASSERT_EQ(bodies("/api/timeandsale").size(), print_asks + 1);
    EXPECT_EQ(bodies("/api/timeandsale").back(), R"({"symbolsToAdd":["ALFA"],"symbolsToRemove":[]})");

    // Depth switched off stays off on the broker's next session; a disconnect says the feed is gone.
    EXPECT_EQ(h->call("toggle_depth_off"), (OJson{{"ok", kNull}}));
    EXPECT_EQ(h->call("disconnect_broker"), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-feed-status").dump(), R"({"symbol":"ALFA","live":false})");
    platform_.script_next_ws({peers::WsStep::silence()});
    // Counted after depth was switched off and the broker left, so requests those two steps may
    // send are not taken for a new subscription.
    const auto before = bodies("/api/marketdepth").size();
    ASSERT_EQ(h->call("connect_broker"), (OJson{{"ok", kNull}})) << h->stderr_text();
    EXPECT_EQ(event(*h, "l2-feed-status").dump(), R"({"symbol":"ALFA","live":true})");
    // The feed is reported live on the strength of the prints alone; no depth request was sent.
    EXPECT_EQ(bodies("/api/marketdepth").size(), before);
    EXPECT_EQ(h->call("disconnect_broker"), (OJson{{"ok", kNull}}));
}

// ---- QUIC ----

class MdQuicSession : public MdSession {
protected:
    // The order matters: the certificate authority is written to a file for the back end, the I/O
    // thread starts, and then the server is created on that thread's context.
    void SetUp() override {
        pki_ = peers::make_pki({"localhost"}, {"127.0.0.1"});
        pem_ = dir_.path() / "ca.pem";
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before a back end is told to read it.
        std::ofstream(pem_) << pki_.ca_pem;
        // The context has no work yet; the guard in work_ keeps run() from returning before the
        // server is started.
        io_thread_ = std::thread([this] { ctx_.run(); });
        // SetUp runs on a finished object, so this virtual call reaches a derived fixture's
        // options; from a constructor it would not.
        srv_ = peers::MdServer::start(ctx_.get_executor(), pki_, server_options());
    }
    void TearDown() override {
        // A derived fixture that skips does so before it calls this SetUp. There is then no server
        // and no running thread, and so nothing to take down.
        if (!srv_) return;
        // The server is driven by its one thread; it stops there too.
        auto stopped = asio::post(ctx_, asio::use_future([srv = srv_] { srv->stop(); }));
        // The stop has to have run before the context is stopped: a handler posted to a stopped
        // context is not run, and this wait would not end.
        stopped.wait();
        srv_.reset();
        work_.reset();
        // Ends run() even if handlers are still pending, so that the join below returns.
        ctx_.stop();
        io_thread_.join();
    }
    virtual peers::MdServer::Options server_options() { return {}; }
    // Runs the server's coroutine on the I/O thread and waits for it, so frames sent by successive
    // calls leave in the order of the calls.
    void send_frame(const json& message) {
        const auto bytes = msgpack(message);
        auto sent = asio::co_spawn(ctx_, srv_->send_frame(bytes), asio::use_future);
        ASSERT_EQ(sent.wait_for(kxtest::kPatience), std::future_status::ready);
        ASSERT_TRUE(sent.get());
    }
    // Takes the table by value, fixes protocol and address to the fixture's server and names the
    // certificate authority through the environment, so the back end can verify the server.
    std::unique_ptr<Harness> start_quic(L2Table t) {
        t.protocol = "quic";
        t.quic_url = srv_->url();
        return start(t, {{"KX_HARNESS_EXTRA_CA", pem_.string()}});
    }

    peers::Pki pki_;
    std::filesystem::path pem_;
    asio::io_context ctx_;
    // Held in an optional so that TearDown can release the guard before the object goes. It is
    // built from ctx_, which therefore has to be declared above it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ctx_.get_executor()};
    std::thread io_thread_;
    std::shared_ptr<peers::MdServer> srv_;
};

TEST_F(MdQuicSession, LevelTwoEventsArriveInOrder) {
    auto h = start_quic({});
    EXPECT_EQ(h->call("connect_symbol", {{"symbol", "aapl"}}), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status").dump(),
              R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})");
    // The subscription is the second line the server receives, so the test waits for two, and for
    // a session, without which there is nobody to send datagrams to.
    ASSERT_TRUE(eventually([&] { return srv_->lines().size() >= 2 && srv_->session(); }));
    EXPECT_EQ(srv_->lines()[1], R"({"action":"subscribe","symbol":"AAPL"})");

    // Datagrams keep their order on loopback; each framed stream stands alone.
    for (const json& m : {depth_msg(1, 0, "bid", 20.0, 100, "Q"), depth_msg(2, 0, "ask", 20.05, 200, "P"),
                          trade_msg(3, "09:30:00.100", 20.01, 10), trade_msg(4, "09:30:00.200", 20.02, 20),
                          trade_msg(5, "09:30:00.300", 20.03, 30),
                          json{{"seq", 6}, {"type", "rt_volume"}, {"symbol", "X"}, {"total_volume", 5000.0},
                               {"vwap", 20.02}}})
        ASSERT_TRUE(srv_->send_datagram(msgpack(m)));
    send_frame(status_msg(7, "quic status"));
    std::vector<OJson> prints;
    // Three prints may share a tick or be split over several; they are gathered first and compared
    // afterwards.
    while (prints.size() < 3) {
        auto batch = event(*h, "trades-batch");
        if (batch.is_null()) break;
        for (auto& p : batch) prints.push_back(p);
    }
    ASSERT_EQ(prints.size(), 3u);
    EXPECT_EQ(prints[0]["time"], "09:30:00.100");
    EXPECT_EQ(prints[1]["time"], "09:30:00.200");
    EXPECT_EQ(prints[2]["time"], "09:30:00.300");
    EXPECT_EQ(event(*h, "depth-status"), "quic status");

    // The session volume and VWAP reach the ladder once the volume task has stored them.
    OJson depth;
    // Volume and VWAP are stored without an event of their own. Each round adds a bid row to bring
    // about another ladder, until one carries the stored volume. Sequence numbers go on from the
    // frame's 7, starting at 7 + 1 = 8.
    for (int row = 1; row < 40 && depth.is_null(); ++row) {
        ASSERT_TRUE(srv_->send_datagram(msgpack(depth_msg(7 + row, row, "bid", 19.0, 5, "N"))));
        auto d = event(*h, "depth-update");
        if (d.is_null()) break;
        if (d["total_volume"] == 5000.0) depth = d;
    }
    ASSERT_FALSE(depth.is_null());
    EXPECT_EQ(depth["best_bid"], 20.0);
    EXPECT_EQ(depth["best_ask"], 20.05);
    EXPECT_EQ(depth["vwap"], 20.02);
    // The rows added by the loop are at 19.0, below this level, so the top still shows just the
    // first row's 100.
    EXPECT_EQ(depth["bids"][0].dump(), R"({"price":20.0,"total_size":100,"exchanges":[["Q",100]]})");

    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status").dump(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
}

TEST_F(MdQuicSession, AnUnreachableServerStillConnects) {
    L2Table t;
    t.protocol = "quic";
    // Nothing answers at this address. The connect succeeds all the same, and connected true in
    // the status speaks of the session, not of a link to the server.
    t.quic_url = "quic://127.0.0.1:1";
    auto h = start(t);
    EXPECT_EQ(h->call("connect_l2", {{"symbol", "abc"}, {"depth", 40}}), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status").dump(),
              R"({"connected":true,"symbol":"ABC","protocol":"quic","level":"l2"})");
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
}

// The server's packets stop with no close (its machine gone): the client's PINGs go unanswered, the
// loss reaches the page within seconds, and the return once the server answers again.
TEST_F(MdQuicSession, AServerThatFallsSilentShowsAsALostFeedUntilItAnswers) {
    // The relay sits between back end and server, so the packets can be stopped without either
    // side closing the connection.
    peers::UdpRelay path(srv_->endpoint().port());
    L2Table t;
    t.protocol = "quic";
    // The address is the relay's, which is why this test does not use start_quic, whose address is
    // the server's own.
    t.quic_url = path.url();
    auto h = start(t, {{"KX_HARNESS_EXTRA_CA", pem_.string()}});
    EXPECT_EQ(h->call("connect_l2", {{"symbol", "alfa"}, {"depth", 10}}), (OJson{{"ok", kNull}}));
    // One authentication is the starting count; the return of the feed is later recognised by the
    // second.
    ASSERT_TRUE(eventually([&] { return srv_->session() != nullptr && srv_->auths() == 1; }));
    ASSERT_TRUE(srv_->send_datagram(msgpack(depth_msg(1, 0, "bid", 187.42, 100, "Q"))));
    ASSERT_FALSE(event(*h, "depth-update").is_null());

    const auto t0 = std::chrono::steady_clock::now();
    path.cut();
    EXPECT_EQ(event(*h, "l2-feed-status").dump(), R"({"symbol":"ALFA","live":false})");
    // The loss must be reported before the transport's own idle timeout would have ended the
    // connection, so it has to be noticed by something quicker.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, quic::TransportConfig{}.idle_timeout);
    path.mend();
    EXPECT_EQ(event(*h, "l2-feed-status").dump(), R"({"symbol":"ALFA","live":true})");
    // The client came back with a new connection that authenticated again, although the path was
    // mended.
    EXPECT_EQ(srv_->auths(), 2u);
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
}

// ---- direct TWS through the tunnel ----

class MdTunnelSession : public MdQuicSession {
protected:
    // The skip has to come before the base SetUp, because TearDown takes an empty srv_ to mean
    // that nothing was started.
    void SetUp() override {
        if (!std::getenv("KX_TEST_KEYRING")) GTEST_SKIP() << "needs the test Secret Service (scripts/test.sh)";
        MdQuicSession::SetUp();
        tws_.set_contracts({tws_test::apple()});
        // Answers every depth request with a single row. The request id is echoed from the
        // request, from field 2 here and field 1 for tick-by-tick, so that the client can match
        // the answer to its stream.
        tws_.on(kReqMktDepth, [](peers::TwsSession& s, const peers::TwsFrame& f) {
            s.depth_l2(std::stoi(f.fields.at(2)), 0, "ARCA", 0, 1, 187.25, 300);
        });
        tws_.on(kReqTickByTick, [](peers::TwsSession& s, const peers::TwsFrame& f) {
            s.tick_by_tick_last(std::stoi(f.fields.at(1)), kEvening, 187.5, 200, "NASDAQ");
        });
    }
    // The tunnel's "ibkr" service leads to the fake TWS.
    peers::MdServer::Options server_options() override {
        // Called from the base SetUp. The fake TWS is a data member and so already built, which
        // makes its port known at this point.
        peers::MdServer::Options opt;
        opt.service_target = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tws_.port());
        return opt;
    }
    void store_key(const std::string& key) {
        auto e = core::keyring::Entry::create(app::L2_KEYRING_SERVICE, app::L2_KEYRING_USER);
        ASSERT_TRUE(e.has_value());
        ASSERT_TRUE(e->set_password(key).has_value());
    }
    // LULD is switched on here on purpose to show how a direct session, which has no such stream,
    // reports it.
    L2Table tunnel(std::string host) {
        L2Table t;
        t.protocol = "quic-tunnel";
        t.tunnel_quic_url = srv_->url();
        t.tunnel_ibkr_host = std::move(host);
        t.luld_enabled = true;
        return t;
    }

    static constexpr int kReqMktDepth = 10, kReqTickByTick = 97;
    // The value leaves 80000 seconds over whole days: 22 hours, 13 minutes and 20 seconds. The
    // print's time is expected as "22:13:20".
    static constexpr long long kEvening = 1797286400;  // 2026-12-14 22:13:20 UTC
    // Stream data only as each test scripts it: a default RT-volume print would race the scripted trade.
    peers::FakeTws tws_{[] {
        peers::FakeTws::Options o;
        o.stream_answers = false;
        return o;
    }()};
};

TEST_F(MdTunnelSession, TheTunnelNeedsItsHost) {
    store_key("tunnel-key");
    auto h = start(tunnel(""), {{"KX_HARNESS_EXTRA_CA", pem_.string()}}, true);
    EXPECT_EQ(h->call("connect_l2", {{"symbol", "aapl"}, {"depth", 5}}),
              (OJson{{"err", "Tunnel IBKR Host is required for quic-tunnel mode"}}));
    // The missing host is found before the tunnel is dialled, so the server has seen no connection
    // at all.
    EXPECT_EQ(srv_->connections("talvern-tunnel"), 0u);
}

TEST_F(MdTunnelSession, DirectTwsSessionThroughTheTunnel) {
    store_key("tunnel-key");
    // The host name need not resolve on this machine: the fake server leads the tunnel's service
    // to the fake TWS, and the name is looked for again in the log.
    auto h = start(tunnel("tws.internal"), {{"KX_HARNESS_EXTRA_CA", pem_.string()}}, true);
    EXPECT_EQ(h->call("connect_l2", {{"symbol", "aapl"}, {"depth", 25}}), (OJson{{"ok", kNull}})) << h->stderr_text();
    EXPECT_EQ(event(*h, "l2-connection-status").dump(),
              R"({"connected":true,"symbol":"AAPL","protocol":"quic-tunnel","level":"l2"})");
    // No LULD stream on a direct session: on at once, and off at once.
    EXPECT_EQ(event(*h, "luld-connection-status").dump(), R"({"connected":true})");
    EXPECT_EQ(event(*h, "luld-connection-status").dump(), R"({"connected":false})");
    EXPECT_EQ(event(*h, "company-info").dump(),
              R"({"long_name":"APPLE INC","industry":"Technology","category":"Computers"})");
    // The print comes from the scripted tick answer, its time turned from epoch seconds into a
    // clock time.
    EXPECT_EQ(event(*h, "trades-batch").dump(),
              R"([{"time":"22:13:20","price":187.5,"size":200.0,"exchange":"NASDAQ"}])");
    EXPECT_EQ(event(*h, "depth-update")["bids"].dump(),
              R"([{"price":187.25,"total_size":300,"exchanges":[["ARCA",300]]}])");
    EXPECT_EQ(srv_->auths(), 1u);
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status").dump(), R"({"connected":false,"symbol":"AAPL","protocol":null})");

    // Level 1 asks TWS for no depth.
    EXPECT_EQ(h->call("connect_l1", {{"symbol", "aapl"}}), (OJson{{"ok", kNull}}));
    EXPECT_EQ(event(*h, "l2-connection-status").dump(),
              R"({"connected":true,"symbol":"AAPL","protocol":"quic-tunnel","level":"l1"})");
    // Waiting for a print shows that the Level 1 streams have been requested, so the frame count
    // on the next line is not read too early.
    EXPECT_FALSE(event(*h, "trades-batch").is_null());
    // The one depth request is that of the Level 2 session before; Level 1 added none.
    EXPECT_EQ(tws_.frames(kReqMktDepth).size(), 1u);
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
    h->finish();
    const std::string log = h->stderr_text();
    EXPECT_NE(log.find("Subscribing to market depth for AAPL (25 rows, smart_depth=true)"), std::string::npos) << log;
    EXPECT_NE(log.find("-> tws.internal"), std::string::npos) << log;
    // The key must have been used, since the tunnel authenticated, and still may not appear
    // anywhere in the error output.
    EXPECT_EQ(log.find("tunnel-key"), std::string::npos) << "the key stays out of the log";
}

// The direct TWS session ends, whether TWS drops it or the tunnel carrying it is lost: its streams
// end with it, and the page is told the feed is lost.
TEST_F(MdTunnelSession, AnEndedTwsSessionShowsAsALostFeed) {
    store_key("tunnel-key");
    // One back end serves both cases, so the second connect also shows that a new session can be
    // opened after one that was lost.
    auto h = start(tunnel("tws.internal"), {{"KX_HARNESS_EXTRA_CA", pem_.string()}}, true);
    struct Case {
        const char* what;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"TWS drops the session", [&] { tws_.with_session([](peers::TwsSession& s) { s.close(); }); }},
        {"the tunnel is lost", [&] { srv_->drop_all(0, "gone"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(h->call("connect_l2", {{"symbol", "alfa"}, {"depth", 10}}), (OJson{{"ok", kNull}}));
        // A ladder shows the direct session is up and streaming before it is ended.
        ASSERT_FALSE(event(*h, "depth-update").is_null());
        c.end();
        // Unlike the server feeds, no return is awaited here; the next case, or the disconnect,
        // takes over from the lost session.
        EXPECT_EQ(event(*h, "l2-feed-status").dump(), R"({"symbol":"ALFA","live":false})");
    }
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
}

// A tunnel whose "ibkr" service is no TWS: the session cannot be opened, and the connect says so.
class MdEchoTunnelSession : public MdQuicSession {
protected:
    // Uses the base server options, which name no target for the tunnel's service, so the TWS
    // handshake finds no TWS behind it.
    void SetUp() override {
        if (!std::getenv("KX_TEST_KEYRING")) GTEST_SKIP() << "needs the test Secret Service (scripts/test.sh)";
        MdQuicSession::SetUp();
    }
};

TEST_F(MdEchoTunnelSession, ATwsSessionThatCannotOpenFailsTheConnect) {
    auto e = core::keyring::Entry::create(app::L2_KEYRING_SERVICE, app::L2_KEYRING_USER);
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(e->set_password("tunnel-key").has_value());
    L2Table t;
    t.protocol = "quic-tunnel";
    t.tunnel_quic_url = srv_->url();
    t.tunnel_ibkr_host = "tws.internal";
    auto h = start(t, {{"KX_HARNESS_EXTRA_CA", pem_.string()}}, true);
    struct Case {
        const char* cmd;
        OJson args;
        const char* prefix;
    };
    // The prefix tells which level failed. What follows it is the cause, whose wording is not
    // fixed here.
    for (const Case& c : {Case{"connect_l2", {{"symbol", "abc"}, {"depth", 5}}, "IBKR connect via tunnel failed: "},
                          Case{"connect_l1", {{"symbol", "abc"}}, "IBKR L1 connect via tunnel failed: "}}) {
        const auto r = h->call(c.cmd, c.args);
        ASSERT_TRUE(r.contains("err")) << r.dump();
        EXPECT_TRUE(r["err"].get<std::string>().starts_with(c.prefix)) << r.dump();
    }
    // Nothing was announced, and the failed session's tunnel ends with the next tear-down.
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
    // The symbol of the failed connect is the one reported, as with the other failed connects.
    EXPECT_EQ(event(*h, "l2-connection-status").dump(), R"({"connected":false,"symbol":"ABC","protocol":null})");
    // The disconnect's own event has been taken, so any status left over would come from one of
    // the failed connects.
    for (const auto& ev : rest(*h)) EXPECT_NE(ev["event"], "l2-connection-status") << ev.dump();
}

}  // namespace

namespace {

// The next "depth-update" that `wanted` accepts; null when none came.
template <class F>
OJson ladder_where(MdSession& t, Harness& h, F wanted) {
    // Ladders that do not fit are dropped for good, so after a match the test goes on with newer
    // ones. The loop ends after 200 of them or when no more come.
    for (int i = 0; i < 200; ++i) {
        OJson d = t.next_event(h, "depth-update");
        if (d.is_null()) break;
        if (wanted(d)) return d;
    }
    return OJson();
}

// A back end on the WebSocket server with a Level 2 session of depth 10 that has subscribed;
// none when the connect failed.
std::unique_ptr<Harness> level_two(MdSession& t, peers::MdWsServer& srv, const std::string& symbol) {
    L2Table table;
    table.remote = srv.url();
    auto h = t.start_on(table);
    if (h->call("connect_l2", {{"symbol", symbol}, {"depth", 10}}) != OJson{{"ok", kNull}}) return nullptr;
    // The reply can come before the server has read the subscription. Waiting for it means that a
    // caller may send data at once.
    if (!eventually([&] { return !srv.requests().empty(); })) return nullptr;
    return h;
}

// Prices step away from bid_top by a cent. With a top of 10.0 and 15 rows a side, bids run from
// 10.00 down to 9.86 and asks from 10.01 up to 10.15, so no ask is crossed and none is hidden.
json snapshot_msg(std::uint64_t seq, int bids, int asks, double bid_top) {
    json b = json::array(), a = json::array();
    for (int i = 0; i < bids; ++i) b.push_back(json::array({i, "bid", bid_top - 0.01 * i, 100, "Q"}));
    for (int i = 0; i < asks; ++i) a.push_back(json::array({i, "ask", bid_top + 0.01 * (i + 1), 100, "P"}));
    return {{"seq", seq}, {"type", "snapshot"}, {"symbol", "X"}, {"bids", b}, {"asks", a}};
}

}  // namespace

// The depth selector on a server session: the new depth goes to the server as a control command,
// the ladder is re-cut at the next tick from the same book, and nothing reconnects.
TEST_F(MdSession, DepthChangesLiveWithoutAReconnect) {
    peers::MdWsServer srv;
    auto h = level_two(*this, srv, "aapl");
    ASSERT_TRUE(h);
    srv.send_binary(msgpack(snapshot_msg(1, 15, 15, 10.0)));
    // 15 bids and 15 asks make 30 counted rows, so this ladder is built from the whole snapshot.
    auto first = ladder_where(*this, *h, [](const OJson& d) { return d["update_count"] == 30; });
    ASSERT_FALSE(first.is_null());
    EXPECT_EQ(first["bids"].size(), 10u);
    EXPECT_EQ(first["asks"].size(), 10u);

    EXPECT_EQ(h->call("set_l2_depth", {{"depth", 20}}), (OJson{{"ok", kNull}}));
    // Ladders cut to the old depth may still be on their way; the first with another number of
    // bids is the re-cut one.
    auto wider = ladder_where(*this, *h, [](const OJson& d) { return d["bids"].size() != 10; });
    ASSERT_FALSE(wider.is_null());
    // The depth is now 20 but the book has 15 rows a side, so all of them are shown.
    EXPECT_EQ(wider["bids"].size(), 15u);
    EXPECT_EQ(wider["asks"].size(), 15u);
    // Still 30: the wider ladder was cut from the rows already held, without new data from the
    // server.
    EXPECT_EQ(wider["update_count"], 30);
    ASSERT_TRUE(eventually([&] { return srv.requests().size() >= 2; }));
    EXPECT_EQ(srv.requests()[1], R"({"action":"set_depth","depth":20,"symbol":"AAPL"})");

    // 31 is one above the limit. The refusal comes back as the error of the call and also as a
    // status text for the page.
    EXPECT_EQ(h->call("set_l2_depth", {{"depth", 31}}), (OJson{{"err", "Maximum depth is 30 levels"}}));
    EXPECT_EQ(next_event(*h, "depth-status"), "Maximum depth is 30 levels");
    EXPECT_EQ(srv.sessions(), 1u);
    // The accepted depth was written to the configuration file, and the refused one did not
    // replace it.
    EXPECT_NE(kx_test::slurp(h->config_file()).find("depth = 20\n"), std::string::npos);
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
}

// Depth off stops the ladder only: prints keep coming. Depth on opens Level 2 again.
TEST_F(MdSession, DepthOffKeepsTradesFlowingAndDepthOnReconnects) {
    peers::MdWsServer srv;
    auto h = level_two(*this, srv, "msft");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->call("toggle_depth_off"), (OJson{{"ok", kNull}}));
    EXPECT_EQ(next_event(*h, "depth-toggle").dump(), R"({"level":"l1"})");
    (void)rest(*h);  // the ladder the toggle asked for may still be on its way

    // A row sent while depth is off; the prints behind it show that the connection has moved past
    // it.
    srv.send_binary(msgpack(depth_msg(1, 0, "bid", 10.0, 100, "Q")));
    for (int i = 0; i < 3; ++i) srv.send_binary(msgpack(trade_msg(2 + i, "10:00:0" + std::to_string(i), 10.0, 1 + i)));
    std::size_t prints = 0;
    // Prints may come in one batch or several. The counter supplies the expected time of each, so
    // a gap or a swap fails at the first print concerned.
    while (prints < 3) {
        auto batch = next_event(*h, "trades-batch");
        ASSERT_TRUE(batch.is_array());
        for (const auto& p : batch) EXPECT_EQ(p["time"], "10:00:0" + std::to_string(prints++));
    }
    for (const auto& e : rest(*h)) EXPECT_NE(e["event"], "depth-update") << e.dump();

    EXPECT_EQ(h->call("toggle_depth_on"), (OJson{{"ok", kNull}}));
    EXPECT_EQ(next_event(*h, "depth-toggle").dump(), R"({"level":"l2"})");
    // Switching depth on opens a second connection, unlike a change of depth, which stays on the
    // first.
    ASSERT_TRUE(eventually([&] { return srv.sessions() == 2; }));
    // Sequence numbers start again at 1 on the new connection. The price of 10.5 tells this row
    // from the 10.0 sent while depth was off.
    srv.send_binary(msgpack(depth_msg(1, 0, "bid", 10.5, 100, "Q")));
    // A ladder without rows may come first, so the wait is for one that has a bid.
    auto ladder = ladder_where(*this, *h, [](const OJson& d) { return !d["bids"].empty(); });
    ASSERT_FALSE(ladder.is_null());
    EXPECT_EQ(ladder["best_bid"], 10.5);
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
}

// After the server drops the connection, the client's new connection starts a clean book: rows
// of the old connection are gone from the ladder.
TEST_F(MdSession, ANewConnectionsSnapshotStartsFromACleanBook) {
    peers::MdWsServer srv;
    auto h = level_two(*this, srv, "aapl");
    ASSERT_TRUE(h);
    srv.send_binary(msgpack(snapshot_msg(1, 5, 5, 10.0)));
    ASSERT_FALSE(ladder_where(*this, *h, [](const OJson& d) { return d["bids"].size() == 5; }).is_null());

    srv.close(1001);
    // Waits for the second subscription as well as the second connection, so the snapshot is not
    // sent to a client that has yet to ask for it.
    ASSERT_TRUE(eventually([&] { return srv.sessions() == 2 && srv.requests().size() >= 2; }));
    srv.send_binary(msgpack(snapshot_msg(1, 1, 1, 20.0)));
    // A ladder of the old book may still arrive; the new one is recognised by its top bid of 20.0.
    auto fresh = ladder_where(*this, *h, [](const OJson& d) {
        return !d["bids"].empty() && d["bids"][0]["price"] == 20.0;
    });
    ASSERT_FALSE(fresh.is_null());
    // The old bids, 10.00 down to 9.96, would rank below 20.00 and make this 6 if they had
    // survived. The bid side is the telling one, since old asks would be hidden as crossed.
    EXPECT_EQ(fresh["bids"].size(), 1u);
    EXPECT_EQ(fresh["asks"].size(), 1u);
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
}

// Prints sent faster than the tick arrive complete and in order, in batches of at most 512.
TEST_F(MdSession, ABurstOfPrintsArrivesWholeInBoundedBatches) {
    peers::MdWsServer srv;
    auto h = level_two(*this, srv, "aapl");
    ASSERT_TRUE(h);
    // Two full batches and one print more, 2 * 512 + 1, so the burst cannot fit into fewer than
    // three batches.
    constexpr int kPrints = 1025;
    for (int i = 0; i < kPrints; ++i) srv.send_binary(msgpack(trade_msg(i + 1, std::to_string(i), 10.0, i + 1)));
    int seen = 0;
    while (seen < kPrints) {
        auto batch = next_event(*h, "trades-batch");
        ASSERT_TRUE(batch.is_array());
        // An empty batch would not move the counter on, so it fails here instead of going round
        // the loop again.
        ASSERT_FALSE(batch.empty());
        ASSERT_LE(batch.size(), 512u);
        // Print i carries the text of i as its time, and the counter runs on across batches, so a
        // lost, doubled or swapped print fails at its place.
        for (const auto& p : batch) ASSERT_EQ(p["time"], std::to_string(seen++));
    }
    EXPECT_EQ(h->call("disconnect_l2"), (OJson{{"ok", kNull}}));
}
