// The snapshot refresh of an Interactive Brokers session in process, beside the session's own order
// stream, against the fake TWS.
#include "app/state.hpp"
#include "app/trading_cmds.hpp"
#include "core/ibkr/ibkr.hpp"
#include "event_recorder.hpp"
#include "fake_tws.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/patience.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ibkr_refresh {

using namespace std::chrono_literals;

// The status the order `id` shows in a "state-update" line of the recorder; none when it is not there.
std::optional<std::string> status_in(const std::string& line, const std::string& id) {
    if (!line.starts_with("state-update ")) return std::nullopt;
    const auto j = nlohmann::json::parse(line.substr(13));
    for (const auto& o : j["state"]["orders"])
        if (o["orderId"] == id) return o["status"].get<std::string>();
    return std::nullopt;
}

// A refresh reads TWS's open orders; a fill the order stream delivers after that read and before the
// refresh applies what it read is TWS's newer word, and what the page is shown of the order never
// moves back from it. The race is made certain: from the moment TWS answers the refresh, the
// runtime's one worker is held, so the refresh applies its list only once the fill, which TWS sends
// as soon as the refresh's read is over (the blocking pool's one thread is then free), has reached
// the snapshot.
TEST(IbkrRefresh, AFillTheStreamDeliversDuringARefreshIsNeverUndone) {
    peers::FakeTws fake;
    auto working = peers::other_clients_order(7, 70007, 7, "AAPL", 10);  // whose it is does not matter here
    const int placed_by = *working.client_id;
    working.quantity = 100;
    working.status = peers::FakeTwsOrderStatus{"Submitted", 0, 100, 0};
    fake.set_open_orders({working});

    rt::Runtime runtime{rt::Runtime::Options{1, {1, std::chrono::milliseconds(10'000)}}};
    auto state = std::make_shared<app::CombinedState>(app::Kestrix2Config::defaults());
    auto recorder = std::make_shared<kx_test::Recorder>(runtime, state);
    std::mutex mu;
    std::condition_variable cv;
    bool filled_shown = false;
    recorder->after_emit = [&](const std::string& line) {
        if (status_in(line, "7") != "FILLED") return;
        std::lock_guard lk(mu);
        filled_shown = true;
        cv.notify_all();
    };

    core::config::Config cfg;
    cfg.broker.broker_type = core::config::BrokerType::Ibkr;
    cfg.broker.gateway_address = fake.address();
    cfg.broker.client_id = 1;
    core::ibkr::Timings t;
    t.order_idle = 5ms;
    t.poll_step = 20ms;
    t.tws.connect_timeout = t.tws.handshake_timeout = t.tws.request_timeout = kxtest::kPatience;
    testing::internal::CaptureStderr();
    auto session = core::ibkr::connect(cfg, t);
    ASSERT_TRUE(session) << session.error().to_string();
    *state->app_state.lock_blocking() = session->state;
    *state->broker.lock_blocking() = session->handle;
    *state->broker_connected.lock_blocking() = true;
    std::thread loop([&, streamer = std::move(session->streamer)]() mutable {
        app::trading_cmds::stream_broker_events(state, recorder, std::move(streamer), {100ms});
    });

    bool held = false, released = false;
    fake.on(16, [&](peers::TwsSession& s, const peers::TwsFrame&) {
        // The worker is taken before the answer goes out: the refresh cannot apply its list yet.
        boost::asio::post(runtime.executor(), [&] {
            std::unique_lock lk(mu);
            held = true;
            cv.notify_all();
            EXPECT_TRUE(cv.wait_for(lk, 2 * kxtest::kPatience, [&] { return released; }));
        });
        {
            std::unique_lock lk(mu);
            EXPECT_TRUE(cv.wait_for(lk, kxtest::kPatience, [&] { return held; }));
        }
        // Queued behind the refresh's read on the pool's one thread: TWS fills the order once the
        // read has its list, and the worker is let go once the fill shows.
        runtime.blocking_pool().submit([&] {
            EXPECT_TRUE(fake.with_session(
                [&](peers::TwsSession& tws) { tws.order_status(7, {"Filled", 100, 0, 10.5, 70007}, placed_by); }));
            std::unique_lock lk(mu);
            EXPECT_TRUE(cv.wait_for(lk, kxtest::kPatience, [&] { return filled_shown; }));
            released = true;
            cv.notify_all();
        });
        s.open_order(working);
        auto listed = *working.status;
        listed.perm_id = 70007;
        s.order_status(7, listed, placed_by);
        s.open_order_end();
    });

    auto refreshed = std::make_shared<std::promise<void>>();
    auto done = refreshed->get_future();
    auto refresh = [](std::shared_ptr<kx_test::Recorder> app, std::shared_ptr<app::CombinedState> st,
                      std::shared_ptr<std::promise<void>> p) -> boost::asio::awaitable<void> {
        co_await app::trading_cmds::do_refresh(*app, *st);
        p->set_value();
    };
    rt::spawn(runtime.executor(), refresh(recorder, state, refreshed));
    ASSERT_EQ(done.wait_for(2 * kxtest::kPatience), std::future_status::ready);
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(filled_shown);
    }
    {
        auto snapshot = state->app_state.lock_blocking();
        ASSERT_TRUE(*snapshot);
        ASSERT_EQ((*snapshot)->orders.size(), 1u);
        EXPECT_EQ((*snapshot)->orders[0].status, "FILLED");
        EXPECT_EQ((*snapshot)->orders[0].filled_quantity, 100);
    }

    session->handle->disconnect();
    loop.join();
    testing::internal::GetCapturedStderr();
    // Once the page was shown the fill, no state it was sent took it back.
    bool seen = false;
    for (const auto& line : recorder->take()) {
        const auto status = status_in(line, "7");
        if (!status) continue;
        if (seen) {
            EXPECT_EQ(*status, "FILLED") << line;
        }
        seen = seen || *status == "FILLED";
    }
    EXPECT_TRUE(seen);
}

}  // namespace ibkr_refresh
