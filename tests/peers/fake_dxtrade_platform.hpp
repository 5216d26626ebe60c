#pragma once
// A whole fake DXtrade platform on loopback, over FakePeer (HTTP and WebSocket on one port, plain or
// TLS): login page with its CSRF meta tag, login, account switch, user settings, the REST endpoints
// of orders, lookups, subscriptions and short locates, and the Atmosphere stream that primes a
// session with its accounts, settings, routes, metrics, positions and orders. Each stream connection
// then runs the next scripted list of steps, if any, and records what the client sends. After a
// switch to another account every open stream hears of it, as from the platform: ACCOUNT_SWITCHED, then the new
// account's metrics, positions and orders (once the stream's script has run).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_dxtrade.hpp"
#include "../support/patience.hpp"

namespace peers {

struct PlatformAccount {
    std::string id;
    std::optional<bool> paper_money;  // none: the key is left out
};

struct WsStep {
    enum class Kind { Send, SendBinary, Ping, Close, Reset, Wait, Hold, AwaitClient, Silence };
    Kind kind = Kind::Send;
    std::string data;  // Send/SendBinary/Ping payload, Close reason, AwaitClient text to find
    std::uint16_t code = 1000;
    std::chrono::milliseconds delay{0};

    static WsStep make(Kind k, std::string d = {}, std::uint16_t c = 1000, std::chrono::milliseconds w = {}) {
        WsStep s;
        s.kind = k;
        s.data = std::move(d);
        s.code = c;
        s.delay = w;
        return s;
    }
    static WsStep send(std::string text) { return make(Kind::Send, std::move(text)); }
    static WsStep binary(std::string bytes) { return make(Kind::SendBinary, std::move(bytes)); }
    static WsStep ping(std::string payload) { return make(Kind::Ping, std::move(payload)); }
    static WsStep close(std::uint16_t code, std::string reason) { return make(Kind::Close, std::move(reason), code); }
    static WsStep reset() { return make(Kind::Reset); }
    static WsStep wait(std::chrono::milliseconds d) { return make(Kind::Wait, {}, 0, d); }
    // Waits until the test calls release().
    static WsStep hold() { return make(Kind::Hold); }
    // Reads (and records) client messages until a text message containing `text` arrived.
    static WsStep await_client(std::string text) { return make(Kind::AwaitClient, std::move(text)); }
    // Sends nothing more; reads (and records) what the client sends until it closes.
    static WsStep silence() { return make(Kind::Silence); }
};

struct ClientFrame {
    std::size_t connection = 0;  // 1 for the first stream connection
    bool text = true;
    std::string data;
};

// Frame builders, as the platform writes them.
std::string envelope(const std::string& type, const std::string& body_json,
                     const std::optional<std::string>& account_id = std::nullopt);
// "<length>|<envelope>"
std::string prefixed(const std::string& envelope_text);

class FakeDxTrade {
public:
    struct Settings {
        std::string username = "trader";
        std::string password = "s3cret";
        std::string csrf_token = "csrf-7f3a";
        std::vector<PlatformAccount> accounts = {{"PAPER-1", true}, {"LIVE-1", false}};
        std::string current_account = "PAPER-1";
        std::set<std::string> refuse_switch_to;
        // false: an account switch is answered 200 but the platform stays where it is, silently
        bool apply_switch = true;
        // This many account switches wait for release() before they are taken and answered.
        int held_switches = 0;
        // This many orders (POST /api/orders/single) wait for release_orders() before they are taken
        // and answered, as a platform slow to answer them.
        int held_orders = 0;
        std::map<std::string, int> position_quantity;  // of the one position, by account; 100 when absent
        std::map<std::string, std::string> position_code;  // of the one position, by account; "PC-1" when absent
        // An account's orders or positions as a JSON array, replacing the built-in ones above.
        std::map<std::string, std::string> orders, positions;
        // The platform's own order flow. Each order it takes goes back on every open stream in the
        // account's whole order list (ORDERS), working; a market order fills at once at
        // `fill_price` and moves the position (POSITIONS); a cancel streams the order cancelled; a
        // close by position code fills a closing market order. Each order gets an id of its own.
        // Off: orders are answered ("9001") and never streamed.
        bool stream_orders = false;
        double fill_price = 187.45;
        // A hedging account: each opening order that fills becomes a position of its own under a
        // new code, and a closing order whose leg names a position code closes that position alone
        // (one naming a code the account does not hold is refused).
        bool hedging = false;
        // A market order fills this share of its quantity at once and works on for the rest, which
        // fill_rest() fills.
        double part_fill = 1;
        // This many orders are taken with their answer lost (the connection closes unanswered); the
        // platform lists and fills them only at release_orders().
        int lost_answers = 0;
        // This many orders are answered, streamed REJECTED, and left out of the next list.
        int rejected_orders = 0;
        std::map<std::string, std::string> user_settings;
        std::map<std::string, std::map<std::string, std::string>> default_routes = {{"PAPER-1", {{"STOCK", "ARCA"}}},
                                                                                    {"LIVE-1", {{"STOCK", "NSDQ"}}}};
        std::vector<std::string> locate_destinations = {"LOCATE-A"};
        std::string tracking_id = "5c1d2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";  // of the first connection
        bool prime = true;                   // push the priming frames on every stream connection
        bool stale_session_closes = true;    // an unknown session cookie: 101, then a close at once
        std::optional<unsigned> upgrade_status;  // answer upgrades with this status instead of 101
    };

    explicit FakeDxTrade(const TestCa* tls = nullptr);

    std::string base_url() const { return peer_.http_url(); }
    FakePeer& peer() { return peer_; }

    // Changes the settings under the platform's lock.
    template <class F>
    void configure(F&& f) {
        std::lock_guard lock(mutex_);
        f(settings_);
    }
    Settings settings() const;

    // The answer of one REST path (without query), replacing the built-in one.
    void reply(const std::string& path, Reply r);
    // Steps for the next stream connection, after its priming frames; one list per connection.
    void script_next_ws(std::vector<WsStep> steps);
    // Lets one held step go on.
    void release();
    // Lets every held order go on, and every one held from now until the count runs out.
    void release_orders();
    // Fills the rest of every part-filled market order at `fill_price`.
    void fill_rest();
    // Switches to `id` on the platform's own account, as another window of the same login would,
    // and announces it on every open stream.
    void switch_unasked(const std::string& id);
    // Forgets every session: their cookies no longer open a stream.
    void expire_sessions();

    std::vector<SeenRequest> requests() const { return peer_.requests(); }
    // Requests whose target starts with `prefix`.
    std::vector<SeenRequest> requests_to(const std::string& prefix) const;
    std::vector<ClientFrame> client_frames() const;
    // Waits (bounded) until a client text message containing `text` was recorded.
    bool await_frame(const std::string& text, std::chrono::milliseconds limit = kxtest::kPatience) const;
    // Waits (bounded) until `count` requests to targets starting with `prefix` arrived.
    bool await_requests(const std::string& prefix, std::size_t count,
                        std::chrono::milliseconds limit = kxtest::kPatience) const;
    std::size_t ws_connections() const;
    // Orders that reached the platform before their pre-check (the same body) had.
    std::size_t orders_ahead_of_precheck() const;
    // The pong payloads the n-th stream connection (from 1) received, once that connection has
    // ended; none when it has not ended within `limit`.
    std::optional<std::vector<std::string>> pongs_of(std::size_t connection,
                                                     std::chrono::milliseconds limit = kxtest::kPatience) const;
    // The priming frames the platform sends for the current account.
    std::vector<std::string> priming_frames(const std::string& tracking_id) const;
    // The tracking id the platform gives the n-th stream connection (from 1) when offered none.
    std::string tracking_id_of(std::size_t connection) const;

private:
    Reply handle(const SeenRequest& r);
    // Waits, the lock let go meanwhile, at most the common patience, until `go` holds.
    template <class F>
    void hold_locked(std::unique_lock<std::mutex>& lock, F go);
    void run_ws(WsConn& conn);
    void run_ws_steps(WsConn& conn, std::size_t index, bool stale, const std::vector<std::string>& frames,
                      const std::vector<WsStep>& steps);
    void read_rest(WsConn& conn, std::size_t index);
    bool run_step(WsConn& conn, std::size_t index, const WsStep& step);
    std::vector<std::string> priming_frames_locked(const std::string& tracking_id) const;
    // Metrics, positions and orders of the current account.
    std::vector<std::string> account_frames_locked() const;
    // The account's order and position lists, from the settings (at first use, with the order flow on).
    nlohmann::json& orders_locked(const std::string& account) const;
    nlohmann::json& positions_locked(const std::string& account) const;
    // The order flow: each answers the request and streams what changed.
    Reply take_order_locked(const SeenRequest& r);
    Reply cancel_order_locked(const SeenRequest& r);
    Reply close_position_locked(const SeenRequest& r);
    // Fills `order` (of `account`) at `price` and moves the position it names by `code`, else the
    // one of its symbol or held under that code; on a hedging account an opening order makes one.
    // `part` of its quantity, or what is left of it.
    void fill_locked(const std::string& account, nlohmann::json& order, double price, const std::string& code = {},
                     double part = 1);
    void stream_account_locked(const std::string& account, bool positions);
    void switch_locked(const std::string& id);
    std::string connection_tracking_locked(std::size_t connection) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable frames_cv_;
    Settings settings_;
    std::map<std::string, Reply> replies_;
    std::vector<std::vector<WsStep>> scripts_;
    std::set<std::string> sessions_;
    unsigned session_counter_ = 0;
    unsigned refresh_counter_ = 0;
    unsigned releases_ = 0;
    bool orders_released_ = false;
    std::vector<SeenRequest> lost_orders_;  // taken, unanswered, not yet listed
    std::size_t ws_count_ = 0;
    std::vector<ClientFrame> frames_;
    std::set<WsConn*> open_streams_;  // the streams an account switch is announced on
    std::map<std::size_t, std::vector<std::string>> ended_pongs_;  // by connection, once ended
    mutable std::map<std::string, nlohmann::json> order_lists_, position_lists_;  // by account
    long long next_order_id_ = 9001;
    std::size_t orders_ahead_of_precheck_ = 0;
    FakePeer peer_;  // last: its threads stop before the rest goes
};

// Percent-decoding of a query value, and one value of a target's query.
std::string url_decode(const std::string& s);
std::optional<std::string> query_value(const std::string& target, const std::string& key);

}  // namespace peers
