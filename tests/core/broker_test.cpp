// The broker contracts: default operations, the streamer's start, the end of a stream.
#include "core/broker.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include "support/patience.hpp"

namespace {

using namespace std::chrono_literals;
using core::BrokerEvent;
using core::Error;

// Implements only what a connector must; everything else is the contract's default.
class MinimalHandle final : public core::BrokerHandle {
public:
    core::Result<std::string> place_order(const std::string&, const std::string&, double, const std::string&,
                                          std::optional<double>, std::optional<double>, const std::string&,
                                          const std::optional<std::string>&,
                                          const std::optional<std::string>&) override {
        return "placed";
    }
    core::Result<std::string> cancel_order(const std::string&, const std::string&) override { return "cancelled"; }
    core::Result<std::string> close_position(const std::string&, const std::string&) override { return "closed"; }
    core::Result<std::vector<core::types::SymbolSuggest>> search_symbol(const std::string&) override {
        return std::vector<core::types::SymbolSuggest>{};
    }
    core::Result<core::types::Instrument> get_instrument_info(const std::string&) override {
        return std::unexpected(Error::http("no such symbol"));
    }
    core::Status switch_account(const std::string&) override { return {}; }
    std::string_view broker_name() const override { return "minimal"; }
};

TEST(BrokerHandle, DefaultOperations) {
    // Held through the base type, so the calls below reach the inherited defaults wherever the
    // class above overrides nothing.
    std::shared_ptr<core::BrokerHandle> h = std::make_shared<MinimalHandle>();
    EXPECT_TRUE(h->subscribe_quotes({"AAPL"}));
    EXPECT_TRUE(h->subscribe_depth({"AAPL"}, {"MSFT"}));
    EXPECT_TRUE(h->subscribe_timeandsale({}, {"MSFT"}));
    EXPECT_TRUE(h->request_order_history(0, 1700000000000));
    auto positions = h->get_positions();
    ASSERT_TRUE(positions);
    EXPECT_TRUE(positions->empty());
    auto orders = h->get_orders();
    ASSERT_TRUE(orders);
    EXPECT_TRUE(orders->empty());
    // The three short-locate operations are the defaults that refuse; the subscriptions and the
    // history request above report success without doing anything the caller can see. All three
    // must give the same error, and its text form adds the "HTTP error: " prefix.
    const std::vector<core::Status> locates = {h->request_short_locate("GME", 100, "LOC"),
                                               h->accept_short_locate("L1"), h->decline_short_locate("L1")};
    for (const auto& r : locates) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::http("Short locate not supported"));
        EXPECT_EQ(r.error().to_string(), "HTTP error: Short locate not supported");
    }
    h->disconnect();  // does nothing, and may be repeated
    h->disconnect();
    EXPECT_EQ(h->broker_name(), "minimal");
    EXPECT_EQ(*h->place_order("AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY", std::nullopt,
                              std::nullopt),
              "placed");
}

// Feeds a fixed list of events from its own thread, then drops its sender.
class ListStreamer final : public core::BrokerStreamer {
public:
    // The counter is optional. When given, it must outlive the streamer, because the destructor
    // lowers it through the pointer.
    explicit ListStreamer(std::vector<BrokerEvent> events, std::atomic<int>* live = nullptr)
        : events_(std::move(events)), live_(live) {}
    ~ListStreamer() override {
        if (live_) --*live_;
    }

private:
    // Callable on an expiring streamer only, which is why the events can be moved out of it rather
    // than copied.
    core::Result<core::BrokerStream> start_threads() && override {
        auto [tx, rx] = rt::event_channel<BrokerEvent>();
        // The closure owns the only sender. When the loop ends, the closure is destroyed with the
        // thread and the channel closes, which is how the reader learns that the stream is over.
        // The lambda is mutable because sending and moving the events out both change its
        // captures.
        std::jthread t([tx = std::move(tx), events = std::move(events_)]() mutable {
            for (auto& e : events) {
                if (!tx.send(std::move(e))) return;
            }
        });
        return core::BrokerStream{std::move(t), std::move(rx)};
    }
    std::vector<BrokerEvent> events_;
    std::atomic<int>* live_;
};

TEST(BrokerStreamer, StartConsumesTheStreamerAndTheStreamEndsWithItsThread) {
    std::atomic<int> live{1};
    std::unique_ptr<core::BrokerStreamer> s = std::make_unique<ListStreamer>(
        std::vector<BrokerEvent>{core::ev::AccountSwitched{"A1"}, core::ev::Heartbeat{},
                                 core::ev::OrderRejection{"c", "AAPL", "no"}},
        &live);
    auto stream = core::BrokerStreamer::start(std::move(s));
    ASSERT_TRUE(stream) << stream.error().to_string();
    // The thread is running or already done at this point, so it can use only what was moved into
    // it, never the streamer's members.
    EXPECT_EQ(live.load(), 0);  // the streamer itself is gone once started
    std::vector<std::string> kinds;
    for (;;) {
        // The wait is bounded so that a stream which never closes fails the test instead of
        // hanging it. Events sent before the sender went away are still delivered: three arrive,
        // and the next call reports Closed.
        auto e = stream->events.recv_for(kxtest::kPatience);
        if (!e) {
            EXPECT_EQ(e.error(), rt::RecvError::Closed);
            break;
        }
        kinds.emplace_back(core::event_kind_name(*e));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"AccountSwitched", "Heartbeat", "OrderRejection"}));
    // This receive has no time limit, so it would block for good if the closed state were not
    // kept.
    EXPECT_FALSE(stream->events.recv().has_value());  // closed stays closed
    stream->thread.join();

    // A streamer can be started once; the moved-from pointer is refused, not dereferenced.
    auto again = core::BrokerStreamer::start(nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Error::Kind::Config);
}

// A connector thread that never stops on its own: it ends when a send fails.
class EndlessStreamer final : public core::BrokerStreamer {
    core::Result<core::BrokerStream> start_threads() && override {
        auto [tx, rx] = rt::event_channel<BrokerEvent>();
        // The closure takes no stop token, so the stop request a jthread makes on destruction does
        // not reach it. The loop ends just when a send fails, that is, once the receiver is gone;
        // joining while the receiver is still alive would wait forever.
        std::jthread t([tx = std::move(tx)]() mutable {
            while (tx.send(core::ev::Heartbeat{})) std::this_thread::sleep_for(1ms);
        });
        return core::BrokerStream{std::move(t), std::move(rx)};
    }
};

TEST(BrokerStreamer, DroppingOrReplacingTheStreamStopsAndJoinsItsThread) {
    auto stream = core::BrokerStreamer::start(std::make_unique<EndlessStreamer>());
    ASSERT_TRUE(stream);
    auto first = stream->events.recv_for(kxtest::kPatience);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<core::ev::Heartbeat>(*first));
    // Replacing: the old receiver goes before the old thread is joined.
    auto second = core::BrokerStreamer::start(std::make_unique<EndlessStreamer>());
    ASSERT_TRUE(second);
    *stream = std::move(*second);
    // An event after the assignment shows that the second stream's receiver and thread both
    // arrived intact.
    EXPECT_TRUE(stream->events.recv_for(kxtest::kPatience));
    // Dropping: same order.
    { core::BrokerStream gone = std::move(*stream); }
    // The join took place in the destructor at the closing brace above. What remains here is a
    // moved-from thread, which has nothing left to join.
    EXPECT_FALSE(stream->thread.joinable());
}

// A connector's shape: each turn blocks in a socket read with a timeout, then sends what it got (a
// heartbeat when the read timed out).
class ReadingStreamer final : public core::BrokerStreamer {
public:
    // The descriptor is borrowed: the streamer does not close it, and it must stay open until the
    // thread has been joined. The test closes both ends after dropping the stream.
    ReadingStreamer(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

private:
    core::Result<core::BrokerStream> start_threads() && override {
        // The seconds field is fixed at zero, so the timeout has to stay below one second; 200 ms
        // becomes 200,000 microseconds.
        timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(timeout_).count())};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto [tx, rx] = rt::event_channel<BrokerEvent>();
        // The descriptor is captured by value because the streamer is destroyed before start
        // returns, while the thread goes on reading.
        std::jthread t([tx = std::move(tx), fd = fd_]() mutable {
            char buf[64];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // Zero means the peer closed its end. A timed-out read returns -1 with EAGAIN or
                // EWOULDBLOCK and falls through to the heartbeat; other errors end the thread.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
                // This is the one place where the thread notices a dropped receiver, so a drop can
                // take as long as the read in progress.
                if (!tx.send(core::ev::Heartbeat{})) return;
            }
        });
        return core::BrokerStream{std::move(t), std::move(rx)};
    }
    int fd_;
    std::chrono::milliseconds timeout_;
};

TEST(BrokerStreamer, DroppingWaitsForTheNextSendAndNoLongerThanOneReadTimeout) {
    int fds[2];
    // The thread reads from fds[0] and the test writes to fds[1], so the test decides when a read
    // returns early.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    constexpr auto kReadTimeout = 200ms;
    auto stream = core::BrokerStreamer::start(std::make_unique<ReadingStreamer>(fds[0], kReadTimeout));
    ASSERT_TRUE(stream);
    // One turn completes, so the thread is back in a read when the stream is dropped.
    ASSERT_EQ(::send(fds[1], "x", 1, 0), 1);
    ASSERT_TRUE(stream->events.recv_for(kxtest::kPatience));
    const auto start = std::chrono::steady_clock::now();
    { core::BrokerStream gone = std::move(*stream); }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(stream->thread.joinable());
    // The thread ends at its next turn; a drop that waited on it otherwise would never end.
    EXPECT_LT(waited, kxtest::kPatience / 2) << "the drop must end with the thread's current read";
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(BrokerEvent, KindsInOrder) {
    // The list must follow the order of the variant's alternatives, since index() is the position
    // there: Accounts is 0, Depth is 10 and Heartbeat is 14. Inserting or reordering an
    // alternative shifts the numbers after it.
    const std::vector<BrokerEvent> all = {
        core::ev::Accounts{},        core::ev::AccountSwitched{},    core::ev::AccountMetrics{},
        core::ev::Orders{},          core::ev::Positions{},          core::ev::Instruments{},
        core::ev::PriceUpdate{},     core::ev::ShortLocateDestinations{}, core::ev::ShortLocateUpdate{},
        core::ev::OrderRejection{},  core::ev::Depth{"S", {{1.5, 300, {{"NSDQ", 200}, {"ARCA", 100}}}}, {}},
        core::ev::TimeAndSale{},     core::ev::DefaultRoutes{},      core::ev::UserSettings{},
        core::ev::Heartbeat{}};
    ASSERT_EQ(all.size(), 15u);
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].index(), i);
    EXPECT_EQ(core::event_kind_name(all.front()), "Accounts");
    EXPECT_EQ(core::event_kind_name(all.back()), "Heartbeat");
    const auto& depth = std::get<core::ev::Depth>(all[10]);
    EXPECT_EQ(depth.bids[0].exchanges[1].exchange, "ARCA");
}

}  // namespace
