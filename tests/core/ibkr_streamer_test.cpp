// IbkrStreamer: order, P&L and position events, and how the three threads end.
#include <gtest/gtest.h>

#include "ibkr_fixture.hpp"
#include "support/patience.hpp"

using namespace ibkr_test;
using peers::FakeTws;

namespace {

std::vector<std::string> ids(const core::ev::Orders& e) {
    std::vector<std::string> out;
    for (const auto& o : e.orders) out.push_back(o.order_id.value_or("?"));
    return out;
}

std::vector<std::string> ids(const core::AppState& s) {
    std::vector<std::string> out;
    for (const auto& o : s.orders) out.push_back(o.order_id.value_or("?"));
    return out;
}

}  // namespace

// A change sends the changed order alone, and the snapshot keeps every order: those the connect
// read and those the stream learned stay, the changed one carries its newest status, another
// account's orders stay out, and a record sent again as it was is no event.
TEST(IbkrStreamer, EveryOrderStaysAndTheChangedOneIsUpdated) {
    FakeTws fake(accounts("DU111,DU222"));
    fake.set_open_orders({tws_order(500), tws_order(501), tws_order(502, "DU222")});
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    ASSERT_TRUE(fake.with_session([](peers::TwsSession& t) { t.order_status(500, {"Filled", 100, 0, 10.75}); }));
    auto filled = next_of<core::ev::Orders>(*s.stream);
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->account_id, "DU111");
    EXPECT_EQ(ids(*filled), std::vector<std::string>{"500"});
    EXPECT_TRUE(s.state.apply(*filled));
    EXPECT_EQ(ids(s.state), (std::vector<std::string>{"500", "501"}));
    ASSERT_TRUE(find(s.state.orders, "500") && find(s.state.orders, "501"));
    EXPECT_EQ(find(s.state.orders, "500")->status, "FILLED");
    EXPECT_EQ(find(s.state.orders, "500")->remaining_quantity, 0);
    EXPECT_EQ(find(s.state.orders, "501")->status, "WORKING");

    ASSERT_TRUE(fake.with_session([](peers::TwsSession& t) {
        t.order_status(500, {"Filled", 100, 0, 10.75});  // sent again as it was: no event
        t.open_order(tws_order(501));
        t.order_status(8, {"Submitted", 40, 60, 10.25});  // before its open order: no event yet
        peers::FakeTwsExecution fill;  // the fill that status counts
        fill.order_id = 8;
        fill.client_id = t.client_id();
        fill.shares = fill.cum_qty = 40;
        fill.price = fill.avg_price = 10.25;
        t.execution(-1, fill);
        t.error(8, 2109, "Order Event Warning");
        t.open_order(tws_order(8));
    }));
    auto opened = next_of<core::ev::Orders>(*s.stream);
    ASSERT_TRUE(opened);
    EXPECT_EQ(ids(*opened), std::vector<std::string>{"8"});
    EXPECT_TRUE(s.state.apply(*opened));
    EXPECT_EQ(ids(s.state), (std::vector<std::string>{"500", "501", "8"}));
    ASSERT_TRUE(find(s.state.orders, "8"));
    EXPECT_EQ(find(s.state.orders, "8")->status, "WORKING");
    EXPECT_EQ(find(s.state.orders, "8")->filled_quantity, 40);
    EXPECT_EQ(find(s.state.orders, "8")->average_price, 10.25);
    // Executions and notices made no event of their own: the next one is the fill.
    ASSERT_TRUE(fake.with_session([](peers::TwsSession& t) { t.order_status(8, {"Filled", 100, 0, 10.75}); }));
    auto next = next_of<core::ev::Orders>(*s.stream);
    ASSERT_TRUE(next);
    EXPECT_EQ(ids(*next), std::vector<std::string>{"8"});
    EXPECT_TRUE(s.state.apply(*next));
    ASSERT_EQ(s.state.orders.size(), 3u);
    EXPECT_EQ(find(s.state.orders, "8")->status, "FILLED");
    EXPECT_EQ(find(s.state.orders, "500")->status, "FILLED");
    s.handle->disconnect();
}

// With a thousand orders a change is still one order's event, and the open-order list TWS sends
// again when asked for it makes none. The list a refresh reads keeps the filled order TWS no
// longer lists as open.
TEST(IbkrStreamer, AChangeAmongAThousandOrdersIsThatOrderAlone) {
    FakeTws fake;
    std::vector<peers::FakeTwsOrder> orders;
    for (int id = 1; id <= 1000; ++id) orders.push_back(tws_order(id));
    fake.set_open_orders(orders);
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    ASSERT_EQ(s.state.orders.size(), 1000u);
    ASSERT_TRUE(fake.with_session([](peers::TwsSession& t) { t.order_status(500, {"Filled", 100, 0, 10.75}); }));
    auto filled = next_of<core::ev::Orders>(*s.stream);
    ASSERT_TRUE(filled);
    EXPECT_EQ(ids(*filled), std::vector<std::string>{"500"});
    EXPECT_TRUE(s.state.apply(*filled));

    orders.erase(orders.begin() + 499);
    fake.set_open_orders(orders);
    auto listed = s.handle->get_orders();  // TWS answers with every open order, on the stream too
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 1000u);
    EXPECT_EQ((*listed)[499].order_id, "500");
    EXPECT_EQ((*listed)[499].status, "FILLED");
    // What the refresh read goes out through the stream, as one list, after what the stream sent.
    auto relisted = next_of<core::ev::Orders>(*s.stream);
    ASSERT_TRUE(relisted);
    EXPECT_FALSE(relisted->changes_only);
    EXPECT_EQ(relisted->orders, *listed);
    (void)s.state.apply(*relisted);
    EXPECT_EQ(s.state.orders, *listed);
    ASSERT_TRUE(fake.with_session([](peers::TwsSession& t) { t.order_status(7, {"Cancelled", 0, 100, 0}); }));
    auto cancelled = next_of<core::ev::Orders>(*s.stream);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(ids(*cancelled), std::vector<std::string>{"7"});
    EXPECT_TRUE(s.state.apply(*cancelled));
    ASSERT_EQ(s.state.orders.size(), 1000u);
    EXPECT_EQ(s.state.orders[499].status, "FILLED");
    EXPECT_EQ(s.state.orders[6].status, "CANCELLED");
    EXPECT_EQ(s.state.orders[7].status, "WORKING");
    s.handle->disconnect();
}

// Orders placed outside this client session can share an order id; each stays its own, and a
// status goes to the order whose permanent id it carries.
TEST(IbkrStreamer, OrdersSharingAnOrderIdStaySeparate) {
    FakeTws fake;
    auto buy = tws_order(0);
    buy.perm_id = 901;
    auto sell = tws_order(0);
    sell.perm_id = 902;
    sell.symbol = "MSFT";
    sell.action = "SELL";
    sell.quantity = 30;
    fake.set_open_orders({buy, sell});
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    ASSERT_TRUE(fake.with_session([](peers::TwsSession& t) { t.order_status(0, {"Submitted", 60, 40, 10.5, 901}); }));
    auto filled = next_of<core::ev::Orders>(*s.stream);
    ASSERT_TRUE(filled);
    // The snapshot tells orders apart by order id alone: it is sent both.
    EXPECT_TRUE(s.state.apply(*filled));
    const auto& shown = s.state.orders;
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].instrument, "AAPL");
    EXPECT_EQ(shown[0].filled_quantity, 60);
    EXPECT_EQ(shown[1].instrument, "MSFT");
    EXPECT_EQ(shown[1].side, "SELL");
    EXPECT_FALSE(shown[1].filled_quantity.has_value());
    s.handle->disconnect();
}

// TWS's reason for a rejection is outside text. Escaped control and format characters stay as TWS
// wrote them, in the order's reason and in the line on standard error; raw ones are escaped there;
// and the line stays one line.
TEST(IbkrStreamer, ARejectionReasonForgesNoLineAndKeepsItsEscapes) {
    FakeTws fake;
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    const std::string escaped = "Order rejected - reason:\\u000a[IBKR] ORDER 1 FILLED\\u001b[2J \\u202eNIGRAM";
    const std::string raw = " and\n[ibkr] order 1 filled\x1b[2J";
    fake.on(3, [&](peers::TwsSession& t, const peers::TwsFrame& f) {
        const int id = std::stoi(f.at(1));
        t.open_order(tws_order(id));
        t.error(id, 201, escaped + raw);
    });
    testing::internal::CaptureStderr();
    auto placed =
        s.handle->place_order("AAPL", "BUY", 100, "LIMIT", 10.0, std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().to_string();
    const std::string id = placed->substr(6, placed->find(' ', 6) - 6);  // "Order N submitted"
    const core::types::Order* shown = nullptr;
    std::optional<core::ev::Orders> last;
    while (!shown) {
        last = next_of<core::ev::Orders>(*s.stream);
        if (!last) break;
        const auto* o = find(*last, id);
        if (o && o->status == "REJECTED") shown = o;
    }
    s.handle->disconnect();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(shown) << err;
    EXPECT_EQ(shown->reject_reason, escaped + raw);
    const std::string line = "[ibkr] order " + id + " rejected: TWS error 201: " + escaped +
                             " and\\n[ibkr] order 1 filled\\u{1b}[2J\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find("\n[ibkr] order 1 filled"), std::string::npos);
}

// After a switch the stream announces it, then sends only the new account's orders, positions and
// figures; the P&L subscription moves to the new account.
TEST(IbkrStreamer, AfterASwitchEveryStreamFollowsTheNewAccount) {
    // The test scripts each account's figures itself.
    auto options = accounts("DU111,DU222");
    options.stream_answers = false;
    FakeTws fake(options);
    fake.set_positions({{"DU111", 1, "AAPL", 1, 1}, {"DU222", 2, "IBM", 3, 4}});
    fake.set_open_orders({tws_order(8), tws_order(9, "DU222")});
    fake.set_summary({{"DU111", "NetLiquidation", "111", "USD"}, {"DU222", "NetLiquidation", "222", "USD"}});
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    const std::string first_pnl = fake.frames(92)[0].at(1);
    ASSERT_TRUE(s.handle->switch_account("DU222"));

    // Events of DU111 may come before the announcement, never after it.
    bool announced = false;
    std::optional<core::ev::Orders> orders;
    std::optional<core::ev::Positions> positions;
    std::optional<core::ev::AccountMetrics> metrics;
    const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
    while (!(orders && positions && metrics) && std::chrono::steady_clock::now() < deadline) {
        auto e = s.stream->events.recv_for(deadline - std::chrono::steady_clock::now());
        if (!e) break;
        if (auto* sw = std::get_if<core::ev::AccountSwitched>(&*e)) {
            EXPECT_EQ(sw->account_id, "DU222");
            announced = true;
        } else if (auto* o = std::get_if<core::ev::Orders>(&*e); o && announced) {
            orders = *o;
        } else if (auto* p = std::get_if<core::ev::Positions>(&*e); p && announced) {
            positions = *p;
        } else if (auto* m = std::get_if<core::ev::AccountMetrics>(&*e); m && announced) {
            metrics = *m;
        }
    }
    ASSERT_TRUE(orders && positions && metrics) << announced;
    EXPECT_EQ(orders->account_id, "DU222");
    EXPECT_EQ(ids(*orders), std::vector<std::string>{"9"});
    EXPECT_EQ(positions->account_id, "DU222");
    ASSERT_EQ(positions->positions.size(), 1u);
    EXPECT_EQ(positions->positions[0].symbol, "IBM");
    EXPECT_EQ(metrics->account_id, "DU222");
    EXPECT_EQ(metrics->metrics.net_liquidation, 222);

    ASSERT_TRUE(fake.wait_frames(92, 2, kxtest::kPatience));
    const auto moved = fake.frames(92)[1];
    EXPECT_EQ(moved.at(2), "DU222");
    ASSERT_TRUE(fake.wait_frames(93, 1, kxtest::kPatience));
    EXPECT_EQ(fake.frames(93)[0].at(1), first_pnl);
    ASSERT_TRUE(fake.with_session([&](peers::TwsSession& t) {
        t.pnl(std::stoi(first_pnl), -1, 0, 0);
        t.pnl(std::stoi(moved.at(1)), 5, 6, 7);
    }));
    auto m = next_of<core::ev::AccountMetrics>(*s.stream);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->account_id, "DU222");
    EXPECT_EQ(m->metrics.day_net_pl, 5);
    EXPECT_EQ(m->metrics.net_liquidation, 222);
    s.handle->disconnect();
}

TEST(IbkrStreamer, ProfitAndLossMetricsFollowTheServerVersion) {
    struct Case {
        int v;
        std::optional<double> open_pl;
        double closed;
    };
    for (Case c : {Case{128, std::nullopt, 0.0}, Case{130, 6.0, 0.0}, Case{176, 6.0, 7.0}}) {
        SCOPED_TRACE(c.v);
        auto o = accounts("DU111", c.v);
        o.stream_answers = false;
        FakeTws fake(o);
        auto s = start(fake);
        ASSERT_TRUE(s.stream);
        const auto req = fake.frames(92)[0].at(1);
        // First without a usable summary, then with one.
        ASSERT_TRUE(fake.with_session([&](peers::TwsSession& t) { t.pnl(std::stoi(req), -5, 6, 7); }));
        auto bare = next_of<core::ev::AccountMetrics>(*s.stream);
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->metrics.open_pl, c.open_pl);
        EXPECT_EQ(bare->metrics.day_closed_pl, c.closed);
        EXPECT_EQ(bare->metrics.day_net_pl, -5);
        EXPECT_FALSE(bare->metrics.net_liquidation.has_value());
        EXPECT_FALSE(bare->metrics.settled_funds.has_value());
        EXPECT_FALSE(bare->metrics.day_open_pl.has_value());
        fake.set_summary({{"DU111", "NetLiquidation", "1000", "USD"}, {"DU111", "UnrealizedPnL", "99", "USD"}});
        ASSERT_TRUE(fake.with_session([&](peers::TwsSession& t) { t.pnl(std::stoi(req), -4, 6, 7); }));
        auto full = next_of<core::ev::AccountMetrics>(*s.stream);
        ASSERT_TRUE(full);
        EXPECT_EQ(full->metrics.net_liquidation, 1000);
        EXPECT_EQ(full->metrics.open_pl, c.open_pl);  // from the P&L update, not the summary
        s.handle->disconnect();
    }
}

TEST(IbkrStreamer, DisconnectEndsAllThreeAndClosesTheChannel) {
    FakeTws fake;
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    testing::internal::CaptureStderr();
    s.handle->disconnect();
    // Drain until every sender is gone.
    const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
    bool closed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = s.stream->events.recv_for(100ms);
        if (!e && e.error() == rt::RecvError::Closed) {
            closed = true;
            break;
        }
    }
    s.stream->thread.join();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    for (const char* line : {"[ibkr] order stream thread exited\n", "[ibkr] P&L stream thread exited\n",
                             "[ibkr] position polling thread exited\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
    EXPECT_TRUE(fake.wait_closed_sessions(1, kxtest::kPatience));
}

TEST(IbkrStreamer, DroppingTheReceiverEndsThePollingThread) {
    FakeTws fake;
    auto s = start(fake);
    ASSERT_TRUE(s.stream);
    auto thread = std::move(s.stream->thread);
    testing::internal::CaptureStderr();
    s.stream.reset();  // the application stops listening
    thread.join();     // its next send fails within one poll
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ibkr] position polling thread exited"), std::string::npos) << err;
    s.handle->disconnect();
}

// TWS closing or resetting the connection ends all three threads, so the channel closes and the
// application learns the session is gone; a positions read cut short by that end is never sent.
TEST(IbkrStreamer, TheConnectionsEndClosesTheChannel) {
    enum class End { Close, Reset, CloseDuringPositions };
    struct Case {
        const char* name;
        End end;
    };
    for (Case c : {Case{"close", End::Close}, Case{"reset", End::Reset},
                   Case{"close during positions", End::CloseDuringPositions}}) {
        SCOPED_TRACE(c.name);
        FakeTws fake;
        fake.set_positions({{"DU111", 1, "AAPL", 5, 10}, {"DU111", 2, "IBM", 3, 4}});
        auto t = fast();
        if (c.end != End::CloseDuringPositions) {
            // The next poll is further away than the test waits: the wait itself must notice the end.
            t.poll_step = 200ms;
            t.poll_steps = static_cast<int>(2 * kxtest::kPatience / t.poll_step);
        }
        auto s = start(fake, t);
        ASSERT_TRUE(s.stream);
        testing::internal::CaptureStderr();
        if (c.end == End::CloseDuringPositions) {
            fake.on(61, [](peers::TwsSession& tws, const peers::TwsFrame&) {
                tws.position({"DU111", 1, "AAPL", 5, 10});  // one of two, then the end
                tws.close();
            });
        } else {
            EXPECT_TRUE(fake.with_session([&](peers::TwsSession& tws) {
                if (c.end == End::Reset)
                    tws.reset();
                else
                    tws.close();
            }));
        }
        const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
        bool closed = false;
        int cut_short = 0;  // positions events that are not the account's two
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            auto e = s.stream->events.recv_for(100ms);
            if (e) {
                if (auto* p = std::get_if<core::ev::Positions>(&*e); p && p->positions.size() != 2) ++cut_short;
            } else {
                closed = e.error() == rt::RecvError::Closed;
            }
        }
        if (closed) s.stream->thread.join();
        const auto err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(closed);
        EXPECT_EQ(cut_short, 0);
        if (closed) {
            for (const char* line : {"[ibkr] order stream thread exited\n", "[ibkr] P&L stream thread exited\n",
                                     "[ibkr] position polling thread exited\n"})
                EXPECT_NE(err.find(line), std::string::npos) << line << err;
        }
        s.handle->disconnect();
        if (!closed) s.stream->thread.join();  // the flag ends what the connection's end did not
    }
}
