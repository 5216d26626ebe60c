// The streaming loop fed by a real DXtrade session from the fake platform: the broker's depth,
// prints and volume reach the interface for the active symbol only, the snapshot follows the stream,
// and the end of the stream is reported.
#include "app/state.hpp"
#include "app/trading_cmds.hpp"
#include "app/trading_events.hpp"
#include "core/dx_session_support.hpp"
#include "depthscope/metrics.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using OJson = nlohmann::ordered_json;
using peers::WsStep;

// One recorded emit. The payload is kept parsed, so spacing does not matter, but ordered_json
// compares objects with their keys in order: an expected payload must list its keys in the order
// they are emitted.
struct Emitted {
    std::string event;
    std::string to;  // empty: every window
    OJson payload;
};

// The application as the loop sees it, recording what it emits.
class Recorder final : public app::AppHandle {
public:
    // The state may be null, as in the DiagEmit test; the recorder only hands it out. The runtime
    // is held by reference and must outlive the recorder.
    Recorder(rt::Runtime& rt, std::shared_ptr<app::CombinedState> s) : rt_(rt), state_(std::move(s)) {}
    // An emit without a label is stored with an empty target, which is how the tests tell a
    // broadcast from an emit to one window.
    void emit(std::string event, std::string payload) override { record(std::move(event), "", payload); }
    void emit_to(std::string label, std::string event, std::string payload) override {
        record(std::move(event), std::move(label), payload);
    }
    void exit(int) override {}
    std::shared_ptr<app::CombinedState> state() override { return state_; }
    rt::Runtime& runtime() override { return rt_; }
    // There is no window shell behind these tests, so code under test gets null here and must do
    // without it.
    shell::App* windows() override { return nullptr; }
    std::size_t window_count() override { return open_windows; }
    // Set by the test before the code under test runs; it only feeds window_count(), which the
    // emit log prints.
    std::size_t open_windows = 0;

    // Returns copies in the order of emission, taken under the lock, so the result stays valid
    // while more events come in.
    std::vector<Emitted> named(const std::string& event) {
        std::lock_guard lk(mutex_);
        std::vector<Emitted> out;
        for (const auto& e : all_)
            if (e.event == event) out.push_back(e);
        return out;
    }
    // Event names only, across all targets, for checks on what came last or whether anything else
    // was sent.
    std::vector<std::string> order() {
        std::lock_guard lk(mutex_);
        std::vector<std::string> out;
        for (const auto& e : all_) out.push_back(e.event);
        return out;
    }

private:
    // Parses at the moment of the emit, so a payload that is not valid JSON throws right there
    // instead of turning up later as a failed comparison.
    void record(std::string event, std::string to, const std::string& payload) {
        std::lock_guard lk(mutex_);
        all_.push_back({std::move(event), std::move(to), OJson::parse(payload)});
    }
    rt::Runtime& rt_;
    std::shared_ptr<app::CombinedState> state_;
    // Guards all_, which the loop thread appends to.
    std::mutex mutex_;
    std::vector<Emitted> all_;
};

std::string frame(const std::string& type, const std::string& body) {
    return peers::prefixed(peers::envelope(type, body));
}

// Holds what the loop and the test share: the application state and the recorder. Both live as
// long as the fixture, so a test that calls run() twice starts the second run with the state the
// first one left behind.
struct BrokerStream : dxsession::PlatformTest {
    // Connects, then runs the loop on its own thread until the platform ends the stream.
    void run(const std::vector<WsStep>& after_connect, const std::optional<std::string>& active,
             std::chrono::milliseconds recv_timeout = std::chrono::milliseconds(100)) {
        // Keeps the platform quiet until release() below. No scripted frame can arrive before the
        // active symbol and the broker state are set.
        std::vector<WsStep> steps = {WsStep::hold()};
        steps.insert(steps.end(), after_connect.begin(), after_connect.end());
        // The loop ends because of this close. Without it the join below would have nothing to
        // wait for but an outside end of the stream.
        steps.push_back(WsStep::close(1000, "done"));
        // The script has to be in place before connect() opens the socket that plays it.
        platform.script_next_ws(steps);
        auto session = connect(config("PAPER-1"));
        // An ASSERT in a helper leaves only run(), not the test that called it, so the checks
        // after run() still execute and fail as well.
        ASSERT_TRUE(session) << session.error().to_string();
        *state->active_symbol.lock_blocking() = active;
        *state->app_state.lock_blocking() = session->state;
        *state->broker.lock_blocking() = session->handle;
        *state->broker_connected.lock_blocking() = true;
        // Capturing by reference is sound because session and recv_timeout stay alive until the
        // join at the end of this function.
        std::thread loop([&] {
            app::trading_cmds::stream_broker_events(state, recorder, std::move(session->streamer), {recv_timeout});
        });
        platform.release();
        // Once this returns the loop has handled everything, including the end of the stream, so
        // the tests can read the recorder and the state without waiting.
        loop.join();
    }

    // Declared first because the recorder below is built from it and keeps a reference; members
    // are destroyed in reverse order, so the runtime goes last.
    rt::Runtime runtime{rt::Runtime::Options{2, {}}};
    std::shared_ptr<app::CombinedState> state =
        std::make_shared<app::CombinedState>(app::Kestrix2Config::defaults());
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(runtime, state);
};

// AAPL has bids but no asks, so spread and best ask must come out null. Its lower bid stands
// first, which tells "first level" apart from "highest price". The MSFT book is complete and must
// still be dropped.
const std::string kLadder = R"([
    {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},
     "bids":[{"price":10.0,"size":50},{"price":10.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},{"exchangeCode":"ARCA","size":100}]}]},
    {"orderBookSymbol":{"symbol":"MSFT","modelFilter":"ORDER"},"bids":[{"price":1,"size":1}],"asks":[{"price":2,"size":1}]}
])";
// The first print has size 0: it is shown as a trade but adds nothing to the average price. The
// last one has no exchange and must come out with an empty one. The MSFT print is large enough to
// spoil every sum if it slipped through.
const std::string kPrints = R"([
    {"symbol":"AAPL","list":[{"time":1700000000123,"price":9,"size":0,"exchangeCode":"Q"},
                             {"time":1700000001000,"price":10,"size":100,"exchangeCode":"Q"},
                             {"time":1720000000999,"price":11,"size":300}]},
    {"symbol":"MSFT","list":[{"time":1,"price":500,"size":1000}]}
])";
// The second AAPL quote has no volume and must not reset the 1200 of the first; the 999 belongs to
// the other symbol.
const std::string kVolumes =
    R"([{"symbol":"AAPL","last":10.2,"volume":1200,"time":8},{"symbol":"MSFT","last":1,"volume":999,"time":8},{"symbol":"AAPL","last":10.3,"time":9}])";

TEST_F(BrokerStream, ActiveSymbolGetsDepthPrintsAndVolume) {
    // The order of the frames shapes the expected depth payload: the volume comes first, so the
    // depth update already carries 1200, and the prints come last, so its vwap is still 0.
    run({WsStep::send(frame("TRADE", kVolumes)), WsStep::send(frame("LADDER", kLadder)),
         WsStep::send(frame("TIME_AND_SALE", kPrints))},
        "AAPL");

    const auto depth = recorder->named("depth-update");
    // One update for a frame with two books: the one for MSFT is not sent on.
    ASSERT_EQ(depth.size(), 1u);
    EXPECT_EQ(depth[0].to, "main");
    // Levels as received: unsorted, unmerged; the first level is the "best".
    depthscope::MetricsTracker fresh;
    const std::vector<depthscope::AggregatedLevel> bids = {{10.0, 50, {}}, {10.5, 300, {{"NSDQ", 200}, {"ARCA", 100}}}};
    // The expected figures come from a new tracker given the same levels. This checks what the
    // loop feeds into the tracker and passes on, not the formulas themselves.
    const auto m = fresh.update(bids, {}, 10.0);
    const OJson expected = {
        {"bids", OJson::parse(R"([{"price":10.0,"total_size":50,"exchanges":[]},
                                  {"price":10.5,"total_size":300,"exchanges":[["NSDQ",200],["ARCA",100]]}])")},
        {"asks", OJson::array()},
        {"spread", nullptr},
        {"best_bid", 10.0},
        {"best_ask", nullptr},
        {"update_count", 0},
        {"pressure", m.pressure},
        {"pressure_z", m.pressure_z ? OJson(*m.pressure_z) : OJson(nullptr)},
        {"cum100", m.cum100},
        {"cum20", m.cum20},
        {"cum5", m.cum5},
        {"upticks", m.upticks},
        {"downticks", m.downticks},
        {"total_volume", 1200.0},  // the last quote without a volume left it alone
        {"vwap", 0.0}};
    EXPECT_EQ(depth[0].payload, expected);

    const auto trades = recorder->named("trade-update");
    ASSERT_EQ(trades.size(), 3u);
    // Times are shown in US Eastern time, daylight saving included. 1700000000123 is 22:13:20.123
    // UTC in November, five hours ahead of 17:13:20.123; the third print is 09:46:40.999 UTC in
    // July, only four hours ahead of 05:46:40.999.
    EXPECT_EQ(trades[0].payload, OJson::parse(R"({"time":"17:13:20.123","price":9.0,"size":0.0,"exchange":"Q"})"));
    EXPECT_EQ(trades[1].payload, OJson::parse(R"({"time":"17:13:21.000","price":10.0,"size":100.0,"exchange":"Q"})"));
    EXPECT_EQ(trades[2].payload, OJson::parse(R"({"time":"05:46:40.999","price":11.0,"size":300.0,"exchange":""})"));
    for (const auto& t : trades) EXPECT_EQ(t.to, "main");
    // 9 x 0 + 10 x 100 + 11 x 300 = 4300 over 0 + 100 + 300 = 400 shares, which gives 4300 / 400 =
    // 10.75.
    EXPECT_DOUBLE_EQ(*state->vwap_notional.lock_blocking(), 4300.0);
    EXPECT_DOUBLE_EQ(*state->vwap_volume.lock_blocking(), 400.0);
    EXPECT_DOUBLE_EQ(*state->vwap.lock_blocking(), 10.75);
    EXPECT_DOUBLE_EQ(*state->total_volume.lock_blocking(), 1200.0);

    // The quotes still reached the snapshot, for both symbols.
    const auto snapshot = *state->app_state.lock_blocking();
    ASSERT_TRUE(snapshot);
    const OJson prices = snapshot->to_json()["prices"];
    EXPECT_TRUE(prices.contains("AAPL") && prices.contains("MSFT")) << prices;

    // The platform ended the stream: the loss is reported last, and the session is gone.
    const auto order = recorder->order();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "connection-status");
    EXPECT_EQ(recorder->named("connection-status").back().payload,
              OJson::parse(R"x({"connected":false,"account":null,"status":"Disconnected (server closed connection)"})x"));
    EXPECT_FALSE(*state->broker_connected.lock_blocking());
    EXPECT_FALSE(*state->broker.lock_blocking());
}

// "aapl" shows that the active symbol is matched by exact case; the second pass has no active
// symbol at all.
TEST_F(BrokerStream, OtherOrNoActiveSymbolChangesNothing) {
    for (const auto& active : {std::optional<std::string>("aapl"), std::optional<std::string>()}) {
        SCOPED_TRACE(active.value_or("<none>"));
        // A new recorder for each pass, since the emptiness checks below must not see events from
        // the pass before.
        recorder = std::make_shared<Recorder>(runtime, state);
        run({WsStep::send(frame("TRADE", kVolumes)), WsStep::send(frame("LADDER", kLadder)),
             WsStep::send(frame("TIME_AND_SALE", kPrints))},
            active);
        EXPECT_TRUE(recorder->named("depth-update").empty());
        EXPECT_TRUE(recorder->named("trade-update").empty());
        EXPECT_EQ(*state->total_volume.lock_blocking(), 0.0);
        EXPECT_EQ(*state->vwap_volume.lock_blocking(), 0.0);
        EXPECT_EQ(*state->vwap.lock_blocking(), 0.0);
        // The counterpart to the empty lists above: it proves that the frames did arrive and were
        // left out on purpose.
        EXPECT_FALSE(recorder->named("state-update").empty()) << "the quotes still change the snapshot";
    }
}

// Runs without an active symbol, because these events belong to the account and must not be
// filtered by symbol.
TEST_F(BrokerStream, ShortLocateEventsAreReemittedToEveryWindow) {
    run({WsStep::send(frame("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["LOC-B","LOC-C"]})"))}, std::nullopt);
    const auto dest = recorder->named("short-locate-destinations");
    ASSERT_EQ(dest.size(), 1u);
    EXPECT_EQ(dest[0].to, "");
    // The window gets the bare list, without the destinationCodes object around it.
    EXPECT_EQ(dest[0].payload, OJson::parse(R"(["LOC-B","LOC-C"])"));
}

// Console records of the test, "level text" per line.
class ConsoleCapture {
public:
    // Replaces the process-wide default logger, so records from every thread that uses it land
    // here. The old logger is saved before the swap.
    ConsoleCapture() : previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
        // Level name, a space, then the text: the regular expressions in the tests rely on exactly
        // this form.
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }
    // The sink writes into out_ by reference, so the default logger must be switched back before
    // out_ is destroyed.
    ~ConsoleCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(BrokerStream, SilenceIsRecordedAtTheFirstAndEveryTwelfthTimeout) {
    ConsoleCapture console;
    // No heartbeat from the reader while the platform is silent.
    options.timings.stream_read_timeout = std::chrono::milliseconds(3000);
    // 700 ms of silence at 10 ms per wait allows up to about 70 timeouts. The third record needs
    // only 24, which leaves room for a slow machine.
    run({WsStep::wait(std::chrono::milliseconds(700))}, std::nullopt, std::chrono::milliseconds(10));
    const std::string text = console.text();
    std::vector<std::uint64_t> counts;
    // The ">=5s" is fixed text in the record and does not follow the 10 ms used here. iter=0 says
    // that no broker event had been handled.
    const std::regex record("info \\[diag/stream\\] recv_timeout \\(no broker events for >=5s\\) iter=0 timeouts=([0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), record); it != std::sregex_iterator(); ++it)
        counts.push_back(std::stoull((*it)[1].str()));
    ASSERT_GE(counts.size(), 3u) << text;
    // Expected counts are 1, 12, 24, 36 and so on: the first timeout, then each multiple of
    // twelve.
    for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], i == 0 ? 1u : 12u * i) << text;
    EXPECT_NE(text.find("warning [diag/stream] channel disconnected \u2014 server closed connection iter=0 timeouts="),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("[diag/stream] heartbeat"), std::string::npos) << text;
}

// Two emits through the same path: one that can be sent and one that cannot. Both must leave a log
// record, but only the first may reach the windows.
TEST(DiagEmit, RecordsEveryEmitAndSendsNoTextThatIsNotUtf8) {
    // Optional, so that the test can put the normal logger back before its checks run.
    std::optional<ConsoleCapture> console(std::in_place);

    rt::Runtime runtime{rt::Runtime::Options{2, {}}};
    auto recorder = std::make_shared<Recorder>(runtime, nullptr);
    // Turns up as windows=3 in both log records.
    recorder->open_windows = 3;
    app::diag_emit(*recorder, "connection-status", app::BrokerConnectionPayload{true, std::nullopt, "dxTrade: Connected"},
                   "connect_broker/post-connect");
    core::types::ShortLocateRequest bad;
    bad.id = "L1";
    // The bytes FF and FE never occur in UTF-8, so this symbol cannot be written as JSON text.
    bad.symbol = "\xff\xfe";
    app::diag_emit(*recorder, "short-locate-update", bad, "stream/locate-update");
    // Copied out first, because the reset on the next line destroys the stream that holds it.
    const std::string log = console->text();
    console.reset();

    const auto sent = recorder->order();
    // The bad request is missing here: it was logged with ERR and not sent, not even in a repaired
    // form. ASSERT, because the next check takes element 0.
    ASSERT_EQ(sent, std::vector<std::string>{"connection-status"});
    EXPECT_EQ(recorder->named("connection-status")[0].payload,
              OJson::parse(R"({"connected":true,"account":null,"status":"dxTrade: Connected"})"));
    EXPECT_TRUE(std::regex_search(log, std::regex("info \\[diag/emit\\] site=connect_broker/post-connect "
                                                  "event=connection-status dest=ALL windows=3 elapsed_us=[0-9]+ ok\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("warning \\[diag/emit\\] site=stream/locate-update "
                                                  "event=short-locate-update dest=ALL windows=3 elapsed_us=[0-9]+ ERR=.+\n")))
        << log;
}

}  // namespace
