// Market-data commands sent close together through the real dispatcher, with the real shared state
// and runtime, against the fake market-data server and a fake TWS on loopback. Each command takes
// effect in the order it was sent: the last connect wins, and a disconnect or depth-off sent after
// a command is never undone by it.
#include "app/dispatch.hpp"
#include "app/l2_cmds.hpp"
#include "app/state.hpp"
#include "depthscope/ibkr.hpp"
#include "event_recorder.hpp"
#include "fake_tws.hpp"
#include "md_ws_server.hpp"
#include "state_runner.hpp"
#include "support/patience.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using kx_test::Recorder;
using Reply = app::Call::Reply;

constexpr int kPairs = 30;

using kxtest::eventually;

// "<event> <payload>" split.
std::string name_of(const std::string& e) { return e.substr(0, e.find(' ')); }
json payload_of(const std::string& e) { return json::parse(e.substr(e.find(' ') + 1)); }

const Reply kOk = std::string("null");

class MdRaces : public kx_test::RuntimeTest {
protected:
    void SetUp() override {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        saved_xdg_ = xdg ? std::optional<std::string>(xdg) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "cfg").c_str(), 1);
        auto cfg = app::Kestrix2Config::defaults();
        cfg.l2.market_data_source = "server";
        cfg.l2.protocol = "ws";
        cfg.l2.remote = srv_.url();
        cfg.l2.luld_enabled = true;
        state_ = std::make_shared<app::CombinedState>(cfg);
        app_ = std::make_shared<Recorder>(runtime_, state_);
    }
    void TearDown() override {
        run(app::l2_cmds::disconnect_l2_inner(*app_, *state_));
        if (saved_xdg_) {
            ::setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    // Sends a command as the page does; the answer arrives in the future.
    std::future<Reply> send(const std::string& cmd, const json& args = json::object()) {
        return kx_test::send_command(*app_, cmd, args.dump());
    }
    Reply answer(std::future<Reply>& f) {
        if (f.wait_for(kxtest::kPatience) != std::future_status::ready) throw std::runtime_error("no answer");
        return f.get();
    }

    bool slot_filled(app::TaskSlot& slot) {
        auto reading = [](app::TaskSlot& s) -> boost::asio::awaitable<bool> {
            auto g = co_await s.lock();
            co_return g->has_value();
        };
        return run(reading(slot));
    }
    bool has_shutdown_sender() {
        auto reading = [](app::ShutdownSlot& s) -> boost::asio::awaitable<bool> {
            auto g = co_await s.lock();
            co_return g->has_value();
        };
        return run(reading(state_->l2_shutdown));
    }
    // Every event recorded from now on, kept across calls.
    std::vector<std::string>& events() {
        for (auto& e : app_->take()) seen_.push_back(std::move(e));
        return seen_;
    }
    bool seen(const std::string& part) {
        const auto& all = events();
        return std::any_of(all.begin(), all.end(), [&](const std::string& e) { return e.find(part) != std::string::npos; });
    }
    std::vector<json> statuses() {
        std::vector<json> out;
        for (const auto& e : events())
            if (name_of(e) == "l2-connection-status") out.push_back(payload_of(e));
        return out;
    }
    // The depth state the page was told last: the level of the last "depth-toggle" or connected
    // "l2-connection-status", none when nothing says.
    std::string level_shown() {
        std::string level;
        for (const auto& e : events()) {
            const auto n = name_of(e);
            if (n == "depth-toggle" || (n == "l2-connection-status" && payload_of(e)["connected"] == true))
                level = payload_of(e)["level"].get<std::string>();
        }
        return level;
    }

    peers::MdWsServer srv_;
    kx_test::TempDir dir_;
    std::optional<std::string> saved_xdg_;
    std::shared_ptr<app::CombinedState> state_;
    std::shared_ptr<Recorder> app_;
    std::vector<std::string> seen_;
};

// Two commands, the first held up at a point it reaches before it changes anything (the stored
// depth is locked, as a slow keyring or network holds a command up): the second, sent after it,
// still takes effect after it.
TEST_F(MdRaces, TheSecondOfTwoCommandsTakesEffectSecond) {
    constexpr int kReqMktDepth = 10, kCancelMktDepth = 11;
    enum class Setup { None, ServerSession, DirectSession };
    struct Case {
        const char* what;
        Setup setup;
        std::string first;
        json first_args;
        std::string second;
        json second_args;
        std::vector<std::string> announced;        // the sessions announced connected, in order
        std::optional<std::string> connected_to;  // none: disconnected at the end
        std::string level;                         // the depth the page shows at the end, connected
    };
    const json none = json::object();
    const std::vector<Case> cases = {
        {"connect A, then connect B", Setup::None, "connect_l2", {{"symbol", "A"}, {"depth", 10}}, "connect_l1",
         {{"symbol", "B"}}, {"A", "B"}, "B", "l1"},
        {"connect, then disconnect", Setup::None, "connect_symbol", {{"symbol", "A"}}, "disconnect_l2", none,
         {"A"}, std::nullopt, ""},
        {"connect, then depth off", Setup::None, "connect_l2", {{"symbol", "A"}, {"depth", 10}}, "toggle_depth_off",
         none, {"A"}, "A", "l1"},
        {"depth on, then disconnect", Setup::ServerSession, "toggle_depth_on", none, "disconnect_l2", none,
         {"S"}, std::nullopt, ""},
        {"direct depth on, then disconnect", Setup::DirectSession, "toggle_depth_on", none, "disconnect_l2", none,
         {}, std::nullopt, ""},
        {"direct depth on, then connect", Setup::DirectSession, "toggle_depth_on", none, "connect_l1",
         {{"symbol", "B"}}, {"B"}, "B", "l1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peers::FakeTws tws;
        tws.on(kReqMktDepth, [](peers::TwsSession& s, const peers::TwsFrame& f) {
            s.depth_l2(std::stoi(f.at(2)), 0, "ARCA", 0, 1, 187.25, 300);
        });
        if (c.setup == Setup::ServerSession) {
            auto connected = send("connect_l2", {{"symbol", "S"}, {"depth", 10}});
            ASSERT_EQ(answer(connected), kOk);
            ASSERT_TRUE(eventually([&] { return srv_.open_sessions() == 1; }));
        } else if (c.setup == Setup::DirectSession) {
            auto args = depthscope::config::Args::defaults();
            args.ibkr_host = "127.0.0.1";
            args.ibkr_port = tws.port();
            auto client = run(depthscope::ibkr::connect(args));
            ASSERT_TRUE(client.has_value()) << client.error();
            put(state_->ibkr_client, *client);
            put(state_->active_symbol, std::optional<std::string>("AAPL"));
            auto [stop_tx, stop_rx] = rt::watch(false);
            put(state_->l2_shutdown, std::optional<rt::WatchSender<bool>>(std::move(stop_tx)));
        }
        (void)events();
        seen_.clear();

        std::future<Reply> first, second;
        {
            auto held = state_->l2_depth.try_lock();
            ASSERT_TRUE(held.has_value());
            first = send(c.first, c.first_args);
            second = send(c.second, c.second_args);
            // The second has answered, or waits for its turn behind the first.
            ASSERT_TRUE(eventually([&] {
                return second.wait_for(0s) == std::future_status::ready || state_->l2_connect_lock.waiting() > 0;
            }));
        }
        EXPECT_EQ(answer(first), kOk);
        EXPECT_EQ(answer(second), kOk);

        const auto told = statuses();
        ASSERT_FALSE(told.empty());
        std::vector<std::string> announced;
        for (const auto& s : told)
            if (s["connected"] == true) announced.push_back(s["symbol"].get<std::string>());
        EXPECT_EQ(announced, c.announced);
        EXPECT_EQ(told.back()["connected"], c.connected_to.has_value()) << told.back();
        EXPECT_EQ(get(state_->l2_connected), c.connected_to.has_value());
        EXPECT_EQ(has_shutdown_sender(), c.connected_to.has_value());
        EXPECT_EQ(get(state_->ibkr_client), nullptr);
        if (c.connected_to) {
            EXPECT_EQ(told.back()["symbol"], *c.connected_to);
            EXPECT_EQ(get(state_->active_symbol), c.connected_to);
            EXPECT_EQ(level_shown(), c.level);
        }
        EXPECT_EQ(slot_filled(state_->depth_task), c.connected_to && c.level == "l2") << "depth flows";
        if (c.setup == Setup::DirectSession) {
            // Depth was switched on on the direct session, and ended with it.
            ASSERT_TRUE(tws.wait_frames(kReqMktDepth, 1, kxtest::kPatience));
            EXPECT_EQ(tws.frames(kReqMktDepth).back().at(4), "AAPL");
            // Its next row finds no reader: the subscription is cancelled, unless the whole TWS
            // session has been let go.
            const int req = std::stoi(tws.frames(kReqMktDepth).back().at(2));
            const bool open =
                tws.with_session([&](peers::TwsSession& s) { s.depth_l2(req, 1, "NSDQ", 0, 1, 2.5, 100); });
            EXPECT_TRUE(eventually([&] {
                return !tws.frames(kCancelMktDepth).empty() || !tws.with_session([](peers::TwsSession&) {});
            })) << "the direct session's depth goes on (session open at the last row: " << open << ")";
        }
        EXPECT_TRUE(eventually([&] { return srv_.open_sessions() == (c.connected_to ? 1u : 0u); }))
            << srv_.open_sessions() << " server sessions";
        const std::string toggled = c.first == "toggle_depth_on" ? "l2" : "l1";
        for (const auto& e : events()) {
            if (name_of(e) != "depth-toggle") continue;
            EXPECT_EQ(payload_of(e)["level"], toggled) << e;
        }

        auto ended = send("disconnect_l2");
        ASSERT_EQ(answer(ended), kOk);
        ASSERT_TRUE(eventually([&] { return srv_.open_sessions() == 0; }));
        (void)events();
        seen_.clear();
    }
}

// Connects sent in a row: each is announced in the order sent, and the last one is what runs.
TEST_F(MdRaces, PipelinedConnectsTakeEffectInTheOrderSent) {
    constexpr int kConnects = 20;
    std::vector<std::future<Reply>> replies;
    std::vector<std::string> sent;
    for (int i = 0; i < kConnects; ++i) {
        sent.push_back("P" + std::to_string(i));
        replies.push_back(send("connect_symbol", {{"symbol", sent.back()}}));
    }
    for (auto& r : replies) EXPECT_EQ(answer(r), kOk);
    std::vector<std::string> announced;
    for (const auto& s : statuses()) {
        EXPECT_EQ(s["connected"], true) << s;
        announced.push_back(s["symbol"].get<std::string>());
    }
    EXPECT_EQ(announced, sent);
    EXPECT_EQ(get(state_->active_symbol), sent.back());
    const std::string subscribe = R"({"action":"subscribe","symbol":")" + sent.back() + R"("})";
    EXPECT_TRUE(eventually([&] {
        const auto requests = srv_.requests();
        return srv_.open_sessions() == 1 && !requests.empty() &&
               std::find(requests.begin(), requests.end(), subscribe) != requests.end();
    })) << "the last connect's WebSocket is not the one left";
}

// A connect and a disconnect sent together, either one first, many times: the last one sent says
// what runs. A session announced connected is subscribed at the server and its prints arrive; one
// announced disconnected has closed its WebSocket. Nothing of the session is announced after both
// answers.
TEST_F(MdRaces, ADisconnectTakesTurnsWithAConnect) {
    for (int i = 0; i < kPairs; ++i) {
        SCOPED_TRACE(i);
        const std::string symbol = "SYM" + std::to_string(i);
        const bool disconnect_last = i % 2 == 0;
        std::future<Reply> connected_reply, disconnected_reply;
        if (disconnect_last) {
            connected_reply = send("connect_l2", {{"symbol", symbol}, {"depth", 10}});
            disconnected_reply = send("disconnect_l2");
        } else {
            disconnected_reply = send("disconnect_l2");
            connected_reply = send("connect_l2", {{"symbol", symbol}, {"depth", 10}});
        }
        ASSERT_EQ(answer(connected_reply), kOk);
        ASSERT_EQ(answer(disconnected_reply), kOk);
        const std::vector<std::string> answered = std::exchange(events(), {});

        std::optional<bool> announced;
        for (const auto& e : answered)
            if (name_of(e) == "l2-connection-status") announced = payload_of(e)["connected"].get<bool>();
        ASSERT_TRUE(announced.has_value());
        EXPECT_EQ(*announced, !disconnect_last);
        EXPECT_EQ(get(state_->l2_connected), *announced);
        EXPECT_EQ(has_shutdown_sender(), *announced);
        EXPECT_EQ(get(state_->l2_control).has_value(), *announced);
        if (*announced) {
            const std::string subscribe = R"({"action":"subscribe","symbol":")" + symbol + R"("})";
            ASSERT_TRUE(eventually([&] {
                const auto requests = srv_.requests();
                return srv_.open_sessions() == 1 &&
                       std::find(requests.begin(), requests.end(), subscribe) != requests.end();
            })) << "announced connected, but no WebSocket is subscribed to " << symbol;
            const std::string time = "T" + std::to_string(i);
            srv_.send_binary(json::to_msgpack(json{{"seq", 1}, {"type", "trade"}, {"symbol", symbol}, {"time", time},
                                                   {"price", 10.0}, {"size", 1}, {"exchange", "Q"}}));
            ASSERT_TRUE(eventually([&] { return seen(R"("time":")" + time + R"(")"); })) << "no prints arrive";
        } else {
            ASSERT_TRUE(eventually([&] { return srv_.open_sessions() == 0; }))
                << "announced disconnected, but the WebSocket stays open";
        }
        for (const auto& e : events()) {
            EXPECT_NE(name_of(e), "l2-connection-status") << "after both answers: " << e;
            // A session's LULD task may announce itself after the connect has answered; it never
            // announces its end then.
            if (name_of(e) == "luld-connection-status") {
                EXPECT_TRUE(*announced) << "after both answers: " << e;
                EXPECT_EQ(payload_of(e)["connected"], true) << "after both answers: " << e;
            }
        }
        seen_.clear();
    }
}

// Depth off sent together with a connect, either one first: the one sent last says whether depth
// flows, and a depth task runs exactly when the page shows Level 2.
TEST_F(MdRaces, DepthOffTakesTurnsWithAConnect) {
    auto base = send("connect_l2", {{"symbol", "BASE"}, {"depth", 10}});
    ASSERT_EQ(answer(base), kOk);
    for (int i = 0; i < kPairs; ++i) {
        SCOPED_TRACE(i);
        (void)events();
        seen_.clear();
        const bool off_last = i % 2 == 0;
        const json args = {{"symbol", "OFF" + std::to_string(i)}, {"depth", 10}};
        std::future<Reply> connected_reply, off_reply;
        if (off_last) {
            connected_reply = send("connect_l2", args);
            off_reply = send("toggle_depth_off");
        } else {
            off_reply = send("toggle_depth_off");
            connected_reply = send("connect_l2", args);
        }
        ASSERT_EQ(answer(connected_reply), kOk);
        ASSERT_EQ(answer(off_reply), kOk);

        const std::string level = level_shown();
        EXPECT_EQ(level, off_last ? "l1" : "l2");
        EXPECT_EQ(slot_filled(state_->depth_task), level == "l2") << "the page shows " << level;
    }
}

// The same at the one point where it went wrong: depth off arrives just as a connect has announced
// its session and is about to start the session's depth task. It comes after the connect.
TEST_F(MdRaces, DepthOffAsAConnectStartsItsTasksComesAfterIt) {
    auto base = send("connect_l2", {{"symbol", "BASE"}, {"depth", 10}});
    ASSERT_EQ(answer(base), kOk);
    std::optional<std::future<Reply>> off;
    app_->after_emit = [&](const std::string& e) {
        if (off || !e.starts_with(R"(l2-connection-status {"connected":true,"symbol":"NEXT")")) return;
        off = send("toggle_depth_off");
        // The connect goes on once the toggle has answered or waits for its turn.
        EXPECT_TRUE(eventually([&] {
            return off->wait_for(0s) == std::future_status::ready || state_->l2_connect_lock.waiting() > 0;
        }));
    };
    (void)events();
    seen_.clear();
    auto next = send("connect_l2", {{"symbol", "NEXT"}, {"depth", 10}});
    ASSERT_EQ(answer(next), kOk);
    ASSERT_TRUE(off.has_value());
    ASSERT_EQ(answer(*off), kOk);
    app_->after_emit = nullptr;

    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(name_of(e));
    std::erase_if(names, [](const std::string& n) { return n != "l2-connection-status" && n != "depth-toggle"; });
    EXPECT_EQ(names, (std::vector<std::string>{"l2-connection-status", "depth-toggle"}));
    EXPECT_FALSE(slot_filled(state_->depth_task)) << "the page shows depth off while a depth task runs";
}

}  // namespace
