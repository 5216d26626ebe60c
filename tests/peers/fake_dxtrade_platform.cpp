/*
 * Plays the trading platform on top of the peer it owns: HTTP requests go through handle, and each
 * accepted WebSocket runs through run_ws on its connection's thread. One plain mutex guards the
 * settings, sessions, scripts, account lists and recorded frames; a function named _locked expects
 * its caller to hold it, and taking it again there would deadlock. An order, cancel, close or
 * switch changes the lists under that lock and queues the new frames on the open streams before
 * its HTTP answer is returned. A stream gets its priming frames, then the steps of its script, and
 * is then read until it ends. Recorded frames and ended streams signal frames_cv_, which
 * await_frame and pongs_of wait on.
 */
#include "fake_dxtrade_platform.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

namespace peers {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Pads the number to the 12 digits of the last group: 2 gives
// 00000000-0000-4000-8000-000000000002. The min keeps the unsigned subtraction from wrapping when
// the number is longer than that.
std::string fmt_tracking(std::size_t n) {
    const std::string digits = std::to_string(n);
    return "00000000-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, digits.size()), '0') + digits;
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Decides whether an order can still be cancelled or filled further. Orders taken here stay
// WORKING when part-filled; the other two states can come in with lists a test supplies. An order
// without a status counts as finished.
bool working(const nlohmann::json& order) {
    const std::string status = order.value("status", "");
    return status == "WORKING" || status == "PARTIAL" || status == "NEW";
}

// The answer has status 200 even when its body reports a failure; refusals with another status are
// built by hand in the handlers.
Reply json_reply(const json& body, Headers extra = {}) {
    extra.emplace_back("Content-Type", "application/json");
    return {200, "OK", std::move(extra), body.dump()};
}

// The session cookie a request carries, if any.
std::optional<std::string> session_cookie(const SeenRequest& r) {
    const auto cookie = r.header("Cookie");
    if (!cookie) return std::nullopt;
    const auto at = cookie->find("SESSION=");
    // The name has to start the header or follow a space, so the tail of a longer name such as
    // XSESSION= is not taken for it. From "A=1; SESSION=sess-3; B=2" the result is sess-3.
    if (at == std::string::npos || (at != 0 && (*cookie)[at - 1] != ' ')) return std::nullopt;
    const auto start = at + 8;
    // When no ';' follows, npos minus start is still longer than what is left, so substr runs to
    // the end of the header.
    return cookie->substr(start, cookie->find(';', start) - start);
}

}  // namespace

// Wraps a body in the stream's JSON envelope. The body is not parsed, so a malformed one goes out
// as given.
std::string envelope(const std::string& type, const std::string& body_json, const std::optional<std::string>& account_id) {
    json e = json::object();
    e["type"] = type;
    if (account_id) e["accountId"] = *account_id;
    // The body goes in as text so that a test can send exactly the JSON it wants.
    std::string text = e.dump();
    // Drops the closing brace to make room for the body: {"type":"ORDERS"} with [] becomes
    // {"type":"ORDERS","body":[]}. The type is set in every case, so the comma follows a member.
    text.pop_back();
    return text + ",\"body\":" + body_json + "}";
}

// The length counts bytes, not characters, and leaves out the bar: {"a":1} becomes 7|{"a":1}.
std::string prefixed(const std::string& envelope_text) { return std::to_string(envelope_text.size()) + "|" + envelope_text; }

// Decodes a query part, where '+' stands for a space: "a%20b+c" becomes "a b c".
std::string url_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Two characters must follow the '%'; one too near the end is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// Returns the first value given for the key. An absent key gives none, while a key without '='
// gives an empty string: in "/x?a=1&b", b is present and empty. Values are decoded, but the key is
// compared as it was sent.
std::optional<std::string> query_value(const std::string& target, const std::string& key) {
    const auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::size_t start = q + 1;
    while (start <= target.size()) {
        const auto end = std::min(target.find('&', start), target.size());
        const auto pair = target.substr(start, end - start);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) return eq == std::string::npos ? std::string() : url_decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// The callbacks keep a pointer to this object and run on the peer's threads, so each of them takes
// the mutex before touching shared state.
FakeDxTrade::FakeDxTrade(const TestCa* tls) : peer_(tls) {
    peer_.on_http([this](const SeenRequest& r) { return handle(r); });
    peer_.on_upgrade([this](const SeenRequest&) -> std::optional<Reply> {
        std::lock_guard lock(mutex_);
        // The gate is asked at each upgrade, so a status set between two connections refuses the
        // later one and leaves open streams alone.
        if (settings_.upgrade_status) return Reply{*settings_.upgrade_status, "Forbidden", {}, "upgrade refused"};
        return std::nullopt;
    });
    peer_.on_ws([this](WsConn& c) { run_ws(c); });
}

// Hands out a copy, so the caller can read it without the lock; changing the copy has no effect on
// the platform.
FakeDxTrade::Settings FakeDxTrade::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// Sets a fixed answer for a path, whatever the method or query. It stays in force for later
// requests and takes the place of the built-in behaviour; a second call for the same path replaces
// it.
void FakeDxTrade::reply(const std::string& path, Reply r) {
    std::lock_guard lock(mutex_);
    replies_.insert_or_assign(path, std::move(r));
}

// Scripts queue up, and each new stream takes one from the front. A stream that finds the queue
// empty is just primed and read.
void FakeDxTrade::script_next_ws(std::vector<WsStep> steps) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(steps));
}

// Counts rather than sets a flag: each call lets one hold pass, and a call made before the hold is
// reached is kept for it. Hold steps and held switches draw on the same count.
void FakeDxTrade::release() {
    std::lock_guard lock(mutex_);
    ++releases_;
}

void FakeDxTrade::release_orders() {
    std::lock_guard lock(mutex_);
    // The flag stays set, so orders held now and those that would be held later all go ahead.
    orders_released_ = true;
    // The exchange empties the list first, so a second call cannot take the same order twice. The
    // replies are dropped because those clients' connections were closed long before.
    for (const auto& r : std::exchange(lost_orders_, {})) take_order_locked(r);
}

// Completes the market orders that part_fill left open: one for 10 with 4 filled gets the other 6.
// Limit and stop orders are left working.
void FakeDxTrade::fill_rest() {
    std::lock_guard lock(mutex_);
    const std::string& account = settings_.current_account;
    bool filled = false;
    for (auto& order : orders_locked(account)) {
        if (order.value("type", "") != "MARKET" || !working(order)) continue;
        // The code kept on the first leg leads the fill to the position the order names; without
        // one, fill_locked looks by symbol.
        const bool legs = order.contains("legs") && order["legs"].is_array() && !order["legs"].empty();
        const std::string code = legs ? order["legs"][0].value("positionCode", "") : "";
        fill_locked(account, order, settings_.fill_price, code);
        filled = true;
    }
    // One update after the loop shows all the fills together, and nothing is sent when no order
    // was open.
    if (filled) stream_account_locked(account, true);
}

// Polls go() under the lock, giving the lock up for 10 ms at a time so that the call which makes
// it true can get in. It returns with the lock held whether go() came true or the patience ran
// out, so a caller that needs to know must look again. Settings read before the call may have
// changed by then.
template <class F>
void FakeDxTrade::hold_locked(std::unique_lock<std::mutex>& lock, F go) {
    // Other requests go on meanwhile.
    const auto until = std::chrono::steady_clock::now() + kxtest::kPatience;
    while (!go() && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        std::this_thread::sleep_for(10ms);
        lock.lock();
    }
}

// Takes effect at the next stream, and there only when stale_session_closes is set. Open streams
// go on, and handle does not look at sessions.
void FakeDxTrade::expire_sessions() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

// Matches on the start of the target, query included, so "/api/orders" also finds
// /api/orders/cancel. The peer keeps this record itself, so the platform's mutex is not needed.
std::vector<SeenRequest> FakeDxTrade::requests_to(const std::string& prefix) const {
    std::vector<SeenRequest> out;
    for (auto& r : peer_.requests())
        if (r.target.starts_with(prefix)) out.push_back(std::move(r));
    return out;
}

std::vector<ClientFrame> FakeDxTrade::client_frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

// Searches all frames recorded so far, so a text that arrived before the call succeeds at once.
// Binary messages do not count. The wait gives the mutex up, which lets the stream threads record
// new frames.
bool FakeDxTrade::await_frame(const std::string& text, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return frames_cv_.wait_for(lock, limit, [&] {
        return std::ranges::any_of(frames_, [&](const ClientFrame& f) { return f.text && f.data.find(text) != std::string::npos; });
    });
}

// The count is a total since the start, not a number of new requests: to wait for a second login,
// ask for 2.
bool FakeDxTrade::await_requests(const std::string& prefix, std::size_t count, std::chrono::milliseconds limit) const {
    // The peer records requests without telling anyone: look again every few milliseconds.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looking before checking the clock gives even a zero limit one real look.
        if (requests_to(prefix).size() >= count) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Connections are numbered from 1 in the order run_ws counted them. The pongs are stored when the
// stream ends, so none means it was still running at the limit, while an empty list means it ended
// without a pong.
std::optional<std::vector<std::string>> FakeDxTrade::pongs_of(std::size_t connection,
                                                               std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    if (!frames_cv_.wait_for(lock, limit, [&] { return ended_pongs_.contains(connection); })) return std::nullopt;
    return ended_pongs_.at(connection);
}

std::size_t FakeDxTrade::orders_ahead_of_precheck() const {
    std::lock_guard lock(mutex_);
    return orders_ahead_of_precheck_;
}

std::size_t FakeDxTrade::ws_connections() const {
    std::lock_guard lock(mutex_);
    return ws_count_;
}

std::string FakeDxTrade::tracking_id_of(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    return connection_tracking_locked(connection);
}

// The first stream gets the configured id and later ones an id made from their number, so a test
// can tell a fresh id after a reconnect from the first one.
std::string FakeDxTrade::connection_tracking_locked(std::size_t connection) const {
    if (connection <= 1) return settings_.tracking_id;
    return fmt_tracking(connection);
}

std::vector<std::string> FakeDxTrade::priming_frames(const std::string& tracking_id) const {
    std::lock_guard lock(mutex_);
    return priming_frames_locked(tracking_id);
}

// Builds what a new stream receives, in sending order: the tracking id, the accounts, the user's
// settings with the default routes, the current account's own frames, and the locate destinations.
std::vector<std::string> FakeDxTrade::priming_frames_locked(const std::string& tracking_id) const {
    const auto& s = settings_;
    const auto account_json = [](const PlatformAccount& a) {
        json j = {{"id", a.id}, {"currency", "USD"}};
        if (a.paper_money) j["paperMoney"] = *a.paper_money;
        return j;
    };
    json available = json::array();
    // Stays null when the current account is not among the configured ones.
    json current = nullptr;
    for (const auto& a : s.accounts) {
        available.push_back(account_json(a));
        if (a.id == s.current_account) current = account_json(a);
    }
    std::vector<std::string> frames;
    // This first frame is no JSON envelope: it is the id's length, a bar, the id and a closing
    // bar.
    frames.push_back(std::to_string(tracking_id.size()) + "|" + tracking_id + "|");
    frames.push_back(prefixed(envelope("ACCOUNTS", json{{"currentAccount", current}, {"availableAccounts", available}}.dump())));
    // Two envelopes share one message here, so a client has to split by the length prefixes
    // instead of taking a message for one envelope.
    frames.push_back(prefixed(envelope("USER_SETTINGS", json{{"settings", s.user_settings}}.dump())) +
                     prefixed(envelope("ZIRO_DEFAULT_BROKERAGE_ROUTING", json{{"defaultRoutes", s.default_routes}}.dump())));
    for (auto& f : account_frames_locked()) frames.push_back(std::move(f));
    frames.push_back(prefixed(envelope("SHORT_LOCATE_DESTINATIONS", json{{"destinationCodes", s.locate_destinations}}.dump())));
    return frames;
}

// Returns the live list of an account, so changes made through the reference last as long as the
// order flow is on.
json& FakeDxTrade::orders_locked(const std::string& account) const {
    // Without an order flow nothing changes the lists: they follow the settings.
    auto [it, added] = order_lists_.try_emplace(account);
    // With the order flow on, the settings are read at an account's first use and a later change
    // to them is not seen. With it off, each call parses them again and overwrites the list.
    if (added || !settings_.stream_orders) {
        const auto given = settings_.orders.find(account);
        // An account with no list of its own starts with one working order. Its ids are numbers,
        // while orders taken over HTTP carry strings; cancel_order_locked copes with both.
        it->second = given != settings_.orders.end()
                         ? json::parse(given->second)
                         : json::parse(R"([{"orderId":501,"orderChainId":501,"status":"WORKING","side":"BUY",)"
                                       R"("instrument":"AAPL","quantity":10,"timeInForce":"DAY"}])");
    }
    return it->second;
}

// Follows the same rule as orders_locked: read once with the order flow on, read again at each
// call without it.
json& FakeDxTrade::positions_locked(const std::string& account) const {
    auto [it, added] = position_lists_.try_emplace(account);
    if (added || !settings_.stream_orders) {
        const auto given = settings_.positions.find(account);
        if (given != settings_.positions.end()) {
            it->second = json::parse(given->second);
        } else {
            const auto quantity = settings_.position_quantity.find(account);
            const auto code = settings_.position_code.find(account);
            // The stand-by position is 100 under PC-1 unless the settings give a quantity or code
            // for the account. It has no symbol, so a fill finds it by its code.
            it->second = json::array(
                {{{"uid", "pos-1"},
                  {"quantity", quantity != settings_.position_quantity.end() ? quantity->second : 100},
                  {"positionKey",
                   {{"instrumentId", 7},
                    {"positionCode", code != settings_.position_code.end() ? code->second : std::string("PC-1")}}}}});
        }
    }
    return it->second;
}

// Used for priming and after a switch, so both show the same three frames. The account is the
// current one at the time of the call, and the metrics are fixed figures.
std::vector<std::string> FakeDxTrade::account_frames_locked() const {
    const std::string& acc = settings_.current_account;
    return {
        prefixed(envelope("ACCOUNT_METRICS", R"({"allMetrics":{"equity":25000.5,"availableFunds":20000}})", acc)),
        prefixed(envelope("POSITIONS", positions_locked(acc).dump(), acc)),
        prefixed(envelope("ORDERS", orders_locked(acc).dump(), acc)),
    };
}

namespace {

// Now, as the platform writes an order's times (milliseconds, UTC).
std::string now_iso() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Seconds and milliseconds come from one clock reading, so they cannot disagree at the turn of
    // a second: 5250 ms gives 5 s and .250.
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

}  // namespace

// Sends whole lists rather than changes, to every open stream. Positions go ahead of orders, and
// are left out when the change did not touch them. push_text just queues, so the lock is not held
// for a slow client.
void FakeDxTrade::stream_account_locked(const std::string& account, bool positions) {
    std::vector<std::string> frames;
    if (positions) frames.push_back(prefixed(envelope("POSITIONS", positions_locked(account).dump(), account)));
    frames.push_back(prefixed(envelope("ORDERS", orders_locked(account).dump(), account)));
    for (WsConn* conn : open_streams_)
        for (const auto& f : frames) conn->push_text(f);
}

namespace {

bool held_under(const json& position, const std::string& code) {
    return position.contains("positionKey") && position["positionKey"].value("positionCode", "") == code;
}

// Looks at the first leg alone; a leg that names no effect does not count as opening.
bool opening(const json& order) {
    return order.contains("legs") && !order["legs"].empty() && order["legs"][0].value("positionEffect", "") == "OPENING";
}

}  // namespace

// Fills an order, wholly or in part, and books the result on the account's positions. It changes
// both but streams nothing; the caller does that once the order is in its list.
void FakeDxTrade::fill_locked(const std::string& account, json& order, double price, const std::string& code,
                              double part) {
    const double ordered = order.value("quantity", 0.0);
    const double filled_before = order.value("filledQuantity", 0.0);
    // A part below 1 is a share of the ordered quantity, rounded to whole units: 0.4 of 10 fills
    // 4. Otherwise the fill takes what is left, here 6.
    const double quantity = part < 1 ? std::round(ordered * part) : ordered - filled_before;
    const double signed_quantity = order.value("side", "BUY") == "SELL" ? -quantity : quantity;
    const double filled = filled_before + quantity;
    // A part-filled order stays WORKING, which is what lets fill_rest find it and a cancel
    // succeed.
    order["status"] = filled < ordered ? "WORKING" : "FILLED";
    order["filledQuantity"] = filled;
    // Weights the earlier average by what was filled before: 4 at 100 and then 6 at 110 give (400
    // + 660) / 10 = 106.
    order["averagePrice"] = (filled_before * order.value("averagePrice", price) + quantity * price) / filled;
    order["transactionTime"] = now_iso();
    // The position the order names, else that of the symbol or the one held under that code (a
    // close names its code). A hedging account opens a position for every opening order.
    const std::string symbol = order.value("instrument", "");
    json& list = positions_locked(account);
    // A code rules this out, since such an order names a position that exists.
    const bool fresh = code.empty() && settings_.hedging && opening(order);
    auto held = fresh ? list.end() : std::find_if(list.begin(), list.end(), [&](const json& p) {
        if (!code.empty()) return held_under(p, code);
        return p.value("symbol", "") == symbol || held_under(p, symbol);
    });
    if (held == list.end()) {
        // A hedging position is named after its order, so two orders in one symbol stay apart.
        // Otherwise the symbol names it, as in PC-AAPL, and later fills in that symbol meet in it.
        const std::string id = fresh ? order.value("orderId", symbol) : symbol;
        list.push_back({{"uid", "pos-" + id},
                        {"symbol", symbol},
                        {"quantity", signed_quantity},
                        {"costBasis", price},
                        {"positionKey", {{"positionCode", "PC-" + id}}}});
        return;
    }
    // Long is positive and short negative. Holding 100 at 10, a buy of 100 at 12 gives 200 at 11,
    // while a sale of 30 leaves 70 with the cost still 10.
    const double before = (*held).value("quantity", 0.0);
    const double after = before + signed_quantity;
    // The tolerance absorbs rounding in the sums. A flat position leaves the list, so the next
    // frame omits it instead of showing a zero.
    if (std::abs(after) < 1e-9) {
        list.erase(held);
        return;
    }
    // A fill that adds to the position moves its average; one that reduces it does not.
    if (before == 0 || (before > 0) == (signed_quantity > 0))
        (*held)["costBasis"] = (std::abs(before) * (*held).value("costBasis", price) + quantity * price) / std::abs(after);
    (*held)["quantity"] = after;
}

// Checks an order, books it and streams the result. handle calls it for a live request and
// release_orders for one whose answer was lost; both hold the lock.
Reply FakeDxTrade::take_order_locked(const SeenRequest& r) {
    // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test
    // below and ends as a 400.
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("legs") || !body["legs"].is_array() || body["legs"].empty())
        return {400, "Bad Request", {}, R"({"error":"malformed order"})"};
    const std::string account = body.value("accountId", settings_.current_account);
    const json& leg = body["legs"][0];
    const std::string code = leg.value("positionCode", "");
    // Checked before an id is drawn, so an order for an unknown position uses up no number and
    // leaves no trace on the stream.
    if (!code.empty() && std::none_of(positions_locked(account).begin(), positions_locked(account).end(),
                                      [&](const json& p) { return held_under(p, code); }))
        return {404, "Not Found", {}, R"({"error":"no such position in this account"})"};
    const std::string id = std::to_string(next_order_id_++);
    // The request carries the side in the sign, the platform's order in a field of its own: -5
    // becomes SELL with quantity 5.
    const double signed_quantity = body.value("quantity", 0.0);
    json order = {{"orderId", id},
                  {"orderChainId", id},
                  {"status", "WORKING"},
                  {"side", signed_quantity < 0 ? "SELL" : "BUY"},
                  {"type", body.value("orderType", "")},
                  {"instrument", leg.value("symbol", "")},
                  {"quantity", std::abs(signed_quantity)},
                  {"filledQuantity", 0},
                  {"timeInForce", body.value("timeInForce", "")},
                  {"legs", json::array({{{"instrument", leg.value("symbol", "")},
                                         {"positionEffect", leg.value("positionEffect", "OPENING")}}})},
                  {"issueTime", now_iso()},
                  {"transactionTime", now_iso()}};
    // Kept on the leg so that fill_rest can later fill the same position.
    if (!code.empty()) order["legs"][0]["positionCode"] = code;
    if (body.contains("limitPrice")) order["limitPrice"] = body["limitPrice"];
    if (body.contains("stopPrice")) order["stopPrice"] = body["stopPrice"];
    // The HTTP answer still says ACCEPTED; the client learns of the rejection from the stream,
    // which shows the order as REJECTED once and then a list without it.
    if (settings_.rejected_orders > 0) {
        --settings_.rejected_orders;
        order["status"] = "REJECTED";
        json& list = orders_locked(account);
        list.push_back(std::move(order));
        stream_account_locked(account, false);
        // The order just added is still the last one, because the lock is held throughout.
        list.erase(list.end() - 1);
        stream_account_locked(account, false);
        return json_reply({{"orderId", id}, {"status", "ACCEPTED"}});
    }
    const bool market = order["type"] == "MARKET";
    // Filled before it joins the list, so the first frame that shows a market order already has
    // its fill. Other types stay WORKING with nothing filled.
    if (market) fill_locked(account, order, settings_.fill_price, code, settings_.part_fill);
    orders_locked(account).push_back(std::move(order));
    stream_account_locked(account, market);
    return json_reply({{"orderId", id}, {"status", "ACCEPTED"}});
}

// Cancels by chain id within the account the query names. The order stays in the list as
// CANCELLED, and positions are not sent because none changed.
Reply FakeDxTrade::cancel_order_locked(const SeenRequest& r) {
    const std::string account = query_value(r.target, "accountId").value_or("");
    const std::string chain = query_value(r.target, "orderChainId").value_or("");
    json& list = orders_locked(account);
    // The id may be a string or a number. Dumping 501 gives the same text as the query, but
    // dumping a string would add quotes, hence the two ways.
    auto order = std::find_if(list.begin(), list.end(), [&](const json& o) {
        return o.contains("orderChainId") && (o["orderChainId"].is_string() ? o["orderChainId"].get<std::string>()
                                                                              : o["orderChainId"].dump()) == chain;
    });
    if (order == list.end()) return {404, "Not Found", {}, R"({"error":"no such order in this account"})"};
    // An order that is found but already filled or cancelled is a conflict, which a client can
    // tell from the 404 of an unknown one.
    if (!working(*order)) return {409, "Conflict", {}, R"({"error":"the order is no longer working"})"};
    (*order)["status"] = "CANCELLED";
    (*order)["transactionTime"] = now_iso();
    stream_account_locked(account, false);
    return json_reply({{"status", "OK"}});
}

// Closes a whole position by its code with a market order on the other side. The request's own
// quantity, if it has one, is not read.
Reply FakeDxTrade::close_position_locked(const SeenRequest& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("positionKey")) return {400, "Bad Request", {}, R"({"error":"malformed close"})"};
    const std::string account = body["positionKey"].value("accountId", "");
    const std::string code = body["positionKey"].value("positionCode", "");
    json& list = positions_locked(account);
    auto held = std::find_if(list.begin(), list.end(), [&](const json& p) {
        return p.contains("positionKey") && p["positionKey"].value("positionCode", "") == code;
    });
    if (held == list.end()) return {404, "Not Found", {}, R"({"error":"no such position in this account"})"};
    // Read before the fill, which removes the position and leaves the iterator unusable. A holding
    // of 100 leads to SELL 100, one of -40 to BUY 40.
    const double quantity = (*held).value("quantity", 0.0);
    const std::string id = std::to_string(next_order_id_++);
    json order = {{"orderId", id},
                  {"orderChainId", id},
                  {"side", quantity > 0 ? "SELL" : "BUY"},
                  {"type", "MARKET"},
                  {"instrument", code},
                  {"quantity", std::abs(quantity)},
                  {"legs", json::array({{{"instrument", code}, {"positionEffect", "CLOSING"}}})},
                  {"issueTime", now_iso()}};
    // The settings' part_fill is not passed on here, so it does not apply to these closes. The
    // fill also gives the order its status.
    fill_locked(account, order, settings_.fill_price, code);
    orders_locked(account).push_back(std::move(order));
    stream_account_locked(account, true);
    return json_reply({{"status", "OK"}});
}

void FakeDxTrade::switch_locked(const std::string& id) {
    // Has to come first: account_frames_locked reads the current account, and would otherwise
    // announce the old one's lists.
    settings_.current_account = id;
    // The announcement goes ahead of the lists, so a client knows the account has changed before
    // it sees the new data.
    std::vector<std::string> announced = {prefixed(envelope("ACCOUNT_SWITCHED", json{{"accountId", id}}.dump()))};
    for (auto& f : account_frames_locked()) announced.push_back(std::move(f));
    for (WsConn* conn : open_streams_)
        for (const auto& f : announced) conn->push_text(f);
}

// Switches without a client's request and without the checks handle makes, so the id need not be
// among the configured accounts.
void FakeDxTrade::switch_unasked(const std::string& id) {
    std::lock_guard lock(mutex_);
    switch_locked(id);
}

// Answers one HTTP request in stages: note an order that outran its pre-check, wait out any hold,
// use a fixed reply if one is set, and otherwise act as the platform. The lock is held from the
// second stage on, except while a hold sleeps.
Reply FakeDxTrade::handle(const SeenRequest& r) {
    const std::string path = path_of(r.target);
    // Looked for before the platform's lock: the pre-check's own thread may still need it.
    const bool order_ahead = r.method == "POST" && path == "/api/orders/single" &&
                             !peer_.arrived([&](const SeenRequest& q) {
                                 // The equal body ties a pre-check to this order, so one made for
                                 // a different order does not count.
                                 return path_of(q.target) == "/api/prospectiveMetrics/orders/single" && q.body == r.body;
                             });
    std::unique_lock lock(mutex_);
    if (order_ahead) ++orders_ahead_of_precheck_;
    if (r.method == "POST" && path == "/api/accounts/switch" && settings_.held_switches > 0) {
        // Counted down before the wait, because other requests run during it and would otherwise
        // be held on the same count.
        --settings_.held_switches;
        hold_locked(lock, [&] { return releases_ > 0; });
        // The hold may have ended by running out of time, and then there is no release to use up.
        if (releases_ > 0) --releases_;
    }
    if (r.method == "POST" && path == "/api/orders/single" && settings_.held_orders > 0) {
        --settings_.held_orders;
        // Waits on a flag that stays set, so one release_orders lets all held orders go, unlike
        // switches, which need a release each.
        hold_locked(lock, [&] { return orders_released_; });
    }
    // Looked up after the holds, so a fixed reply set while the request waited is the one it gets.
    if (const auto it = replies_.find(path); it != replies_.end()) return it->second;

    if (r.method == "GET" && path == "/") {
        const std::string page = "<html><head><meta name=\"csrf\" content=\"" + settings_.csrf_token +
                                 "\"><title>Platform</title></head><body></body></html>";
        return {200, "OK", {{"Content-Type", "text/html"}, {"Set-Cookie", "DXCOOKIE=page; Path=/"}}, page};
    }
    if (r.method == "POST" && path == "/api/auth/login") {
        const auto body = json::parse(r.body, nullptr, false);
        const bool ok = body.is_object() && body.value("username", "") == settings_.username &&
                        body.value("password", "") == settings_.password;
        // A failed login is still a 200; the client has to read the successful field.
        if (!ok) return json_reply({{"loginInfoTO", {{"successful", false}, {"reason", "INVALID_CREDENTIALS"}}}});
        const std::string session = "sess-" + std::to_string(++session_counter_);
        // Earlier sessions stay valid beside the new one until expire_sessions clears them.
        sessions_.insert(session);
        return json_reply({{"loginInfoTO", {{"successful", true}}}},
                          {{"Set-Cookie", "SESSION=" + session + "; Path=/; HttpOnly"}});
    }
    if (r.method == "POST" && path == "/api/accounts/switch") {
        const auto id = query_value(r.target, "accountId").value_or("");
        const bool known = std::ranges::any_of(settings_.accounts, [&](const auto& a) { return a.id == id; });
        // The token must be the one the start page carries. A missing header compares unequal to
        // it and is refused as well.
        if (!known || settings_.refuse_switch_to.contains(id) || r.header("X-CSRF-Token") != settings_.csrf_token)
            return {403, "Forbidden", {}, R"({"error":"switch refused"})"};
        // A switch to the account already current changes nothing and announces nothing.
        if (settings_.apply_switch && id != settings_.current_account) switch_locked(id);
        // Sent even when apply_switch is off, so a test can have a switch that is answered as done
        // while the stream stays on the old account.
        return json_reply(json::object(), {{"Set-Cookie", "ACCOUNT=" + id + "; Path=/"}});
    }
    if (path == "/api/users/settings") {
        if (r.method == "PUT") {
            const auto body = json::parse(r.body, nullptr, false);
            if (!body.is_object() || !body.contains("settings") || !body["settings"].is_object())
                return {400, "Bad Request", {}, "bad settings"};
            // Merges into the stored settings: keys not sent keep their values, and values that
            // are not strings are passed over without an error.
            for (const auto& [k, v] : body["settings"].items())
                if (v.is_string()) settings_.user_settings[k] = v.get<std::string>();
            return json_reply(json::object());
        }
        // Each read hands out a new cookie value, r1, then r2, so a test can see whether the
        // client took up the latest.
        return json_reply({{"settings", settings_.user_settings}},
                          {{"Set-Cookie", "REFRESH=r" + std::to_string(++refresh_counter_) + "; Path=/"}});
    }
    // Stands before the normal order path, so the order is not booked yet. The request is kept
    // whole and the connection dropped; the order shows on the stream after the next
    // release_orders.
    if (settings_.stream_orders && r.method == "POST" && path == "/api/orders/single" && settings_.lost_answers > 0) {
        --settings_.lost_answers;
        lost_orders_.push_back(r);
        Reply lost;
        lost.drop = true;
        return lost;
    }
    if (settings_.stream_orders && r.method == "POST" && path == "/api/orders/single") return take_order_locked(r);
    if (settings_.stream_orders && r.method == "DELETE" && path == "/api/orders/cancel") return cancel_order_locked(r);
    if (settings_.stream_orders && r.method == "POST" && path == "/api/positions/close") return close_position_locked(r);
    // Reached with the order flow off: the order is accepted under a fixed id and no list changes.
    if (path == "/api/orders/single") return json_reply({{"orderId", "9001"}, {"status", "ACCEPTED"}});
    if (path == "/api/prospectiveMetrics/orders/single")
        return json_reply({{"resultingBP", 12345.678}, {"estimatedBPEffect", -1000.5}, {"metrics", {{"potentialDayTrader", false}}}});
    if (path == "/api/suggest/multiasset")
        return json_reply({{"root", {{"suggests", json::array({{{"id", 7}, {"name", "AAPL"}, {"description", "Apple"},
                                                                 {"type", "STOCK"}, {"exchange", "NSDQ"}, {"tickSize", 0.01}}})}}}});
    if (path == "/api/instruments/info")
        return json_reply({{"symbol", query_value(r.target, "symbol").value_or("")}, {"description", "Apple Inc"}, {"id", 7}});
    // Any other path is answered as a success, including cancels and closes while the order flow
    // is off.
    return json_reply({{"status", "OK"}});
}

// Runs one step of a script. True goes on to the next step; false ends the script, because the
// stream is over or the step has already read it to its end.
bool FakeDxTrade::run_step(WsConn& conn, std::size_t index, const WsStep& step) {
    switch (step.kind) {
        case WsStep::Kind::Send: return conn.send_text(step.data);
        case WsStep::Kind::SendBinary: return conn.send_binary(step.data);
        case WsStep::Kind::Ping: return conn.ping(step.data);
        // Reading on after the close takes in the client's last messages and its own close frame.
        case WsStep::Kind::Close: conn.close(step.code, step.data); read_rest(conn, index); return false;
        case WsStep::Kind::Reset: conn.reset(); return false;
        case WsStep::Kind::Wait: return conn.wait(step.delay);
        case WsStep::Kind::Silence: read_rest(conn, index); return false;
        case WsStep::Kind::Hold:
            for (;;) {
                {
                    // Locked for the look at the count alone. Keeping the lock through the wait
                    // would block release(), and the hold could not end.
                    std::lock_guard lock(mutex_);
                    if (releases_ > 0) {
                        --releases_;
                        return true;
                    }
                }
                if (!conn.wait(10ms)) return false;
            }
        // Records each message it reads, matching or not, so client_frames stays complete. A
        // message read by an earlier step is not looked at again.
        case WsStep::Kind::AwaitClient:
            for (;;) {
                auto m = conn.read();
                if (!m) return false;
                std::lock_guard lock(mutex_);
                frames_.push_back({index, m->first, m->second});
                frames_cv_.notify_all();
                if (m->first && m->second.find(step.data) != std::string::npos) return true;
            }
    }
    return false;
}

// Keeps a stream open after its script. Queued texts go out while the connection waits in read, so
// this is also when account updates reach the client. The lock is taken per message, not across
// the read.
void FakeDxTrade::read_rest(WsConn& conn, std::size_t index) {
    while (auto m = conn.read()) {
        std::lock_guard lock(mutex_);
        frames_.push_back({index, m->first, m->second});
        frames_cv_.notify_all();
    }
}

// Prepares a stream under the lock, runs it without the lock, and notes its end.
void FakeDxTrade::run_ws(WsConn& conn) {
    std::size_t index = 0;
    bool stale = false;
    std::vector<std::string> frames;
    std::vector<WsStep> steps;
    {
        std::lock_guard lock(mutex_);
        index = ++ws_count_;
        const auto session = session_cookie(conn.upgrade());
        // A stream is stale when it carries no session or one the platform does not know, which is
        // also the case after expire_sessions.
        stale = settings_.stale_session_closes && (!session || !sessions_.contains(*session));
        // The platform keeps a tracking id the client offers and gives a fresh one for "0".
        const auto offered = query_value(conn.upgrade().target, "X-Atmosphere-tracking-id").value_or("0");
        if (settings_.prime) frames = priming_frames_locked(offered == "0" ? connection_tracking_locked(index) : offered);
        // The script is taken even when the stream is stale and will not run it, so the next
        // stream gets the one after.
        if (!scripts_.empty()) {
            steps = std::move(scripts_.front());
            scripts_.erase(scripts_.begin());
        }
    }
    // Called outside the locked block, since the steps take the mutex themselves and may run for
    // long.
    run_ws_steps(conn, index, stale, frames, steps);
    std::lock_guard lock(mutex_);
    // Reached however the steps ended, by a refusal, a failed send or a full run, so pongs_of is
    // woken in each case.
    ended_pongs_[index] = conn.pongs();
    frames_cv_.notify_all();
}

void FakeDxTrade::run_ws_steps(WsConn& conn, std::size_t index, bool stale, const std::vector<std::string>& frames,
                               const std::vector<WsStep>& steps) {
    if (stale) {
        // 1008 is WebSocket's policy violation code.
        conn.close(1008, "session expired");
        read_rest(conn, index);
        return;
    }
    for (const auto& f : frames)
        if (!conn.send_text(f)) return;
    {
        // Listed after the priming frames have gone out, so an update queued by another thread
        // cannot overtake them.
        std::lock_guard lock(mutex_);
        open_streams_.insert(&conn);
    }
    // Takes the stream off the list on every way out, before the connection goes away. Its lock
    // makes sure no other thread is pushing to the pointer at that moment.
    struct Unlist {
        FakeDxTrade* self;
        WsConn* conn;
        ~Unlist() {
            std::lock_guard lock(self->mutex_);
            self->open_streams_.erase(conn);
        }
    } unlist{this, &conn};
    for (const auto& step : steps)
        if (!run_step(conn, index, step)) return;
    read_rest(conn, index);
}

}  // namespace peers
