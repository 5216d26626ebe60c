// The DXtrade connect: login (or the saved session), the primed stream, the account, the live-account
// guard and the default stock route; the result is the handle, the streamer and the first snapshot.
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/debug.hpp"
#include "core/dxtrade/session.hpp"
#include "core/dxtrade/tunables.hpp"
#include "core/dxtrade/wire.hpp"
#include "handle_util.hpp"

namespace core::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;
using detail::stderr_line;

// Renders an optional for the log lines, so an absent value reads as None and can't be mistaken
// for an account or route literally named that.
std::string optional_debug(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({})", ws::quote_debug(*v)) : std::string("None");
}

// Looks up the account's entry first and then its "STOCK" entry, with find at both levels so a
// lookup never inserts into the state. An absent account, an account without routes and an account
// with routes but no "STOCK" one all give nullopt, which the caller answers with a fallback.
std::optional<std::string> route_for(const AppState& state, const std::optional<std::string>& account) {
    if (!account) return std::nullopt;
    const auto acc = state.default_routes.find(*account);
    if (acc == state.default_routes.end()) return std::nullopt;
    const auto route = acc->second.find("STOCK");
    if (route == acc->second.end()) return std::nullopt;
    return route->second;
}

void log_locates(std::string_view what, const AppState& s) {
    stderr_line(fmt::format("[connect] {}: {} destinations, {} requests", what,
                            s.short_locate_destinations.size(), s.short_locate_requests.size()));
}

// What the platform pushed after the switch, read into the snapshot.
void drain(ws::Primed& p, const Timings& t) {
    // The short read timeout lets the loop look at the clock again on a quiet stream; a read begun
    // just before the deadline may overrun it by about one such timeout.
    ws::set_read_timeout(p.socket, t.drain_read_timeout);
    const auto until = Clock::now() + t.drain;
    while (Clock::now() < until) {
        auto m = ws::ws_read(p.socket);
        if (!m) {
            // A timeout only means nothing has arrived yet, so the wait goes on until the
            // deadline. Any other read error ends the drain without being reported to the caller.
            if (m.error().is_timeout()) continue;
            break;
        }
        if (m->kind == ws::Message::Kind::Close) break;
        if (m->kind != ws::Message::Kind::Text) continue;
        // One text frame may hold several messages or only part of one. The stream's own framer
        // keeps the unfinished rest, so the same framer has to see the frames in order.
        for (auto& message : p.framer.feed(m->data).messages) ws::apply_message(p.state, std::move(message));
    }
    // Restores the normal timeout on each way out of the loop, since the socket is later handed to
    // the streamer.
    ws::set_read_timeout(p.socket, t.read_timeout);
}

// A reused session that the platform no longer accepts can still be upgraded, then stays silent or
// closes: without the accounts it is no session.
std::expected<ws::Primed, Error> reuse_handshake(const std::string& base, const ws::PersistedSession& saved,
                                                 const std::optional<std::string>& tracking_id,
                                                 const SessionOptions& options) {
    auto primed = ws::handshake(base, saved.cookies.to_header_string(), tracking_id, options);
    // An error from the handshake itself passes through unchanged; only a handshake that succeeded
    // without accounts is turned into an error here. Either way the caller falls back to a fresh
    // login.
    if (primed && !primed->accounts_seen)
        return std::unexpected(Error::websocket("the platform sent no ACCOUNTS during priming"));
    return primed;
}

// Stores a default stock route for the target account, first over the open stream and, only if
// that write fails, by a REST PUT. Nothing is returned: a failure is logged and the connect goes
// on.
void repair_stock_route(ws::Primed& p, const HttpAgent& agent, const std::string& base, const std::string& csrf,
                        const auth::CookieJar& jar, const std::string& target, const std::string& repair_route,
                        const Timings& t) {
    // The account is part of the key, so each account has its own setting: for account 42 the key
    // is "DEFAULT_ORDER_ROUTE_42 STOCK", with a space before STOCK.
    const std::string key = fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", target);
    debug::log(fmt::format("[connect] USER_SETTINGS missing STOCK route — setting {}={}", key, repair_route));
    const nlohmann::json settings = {{key, repair_route}};
    const std::string message =
        detail::compact(nlohmann::json{{"type", "SAVE_USER_SETTINGS"}, {"body", {{"settings", settings}}}});
    debug::log(fmt::format("[ws] Writing user settings: {}", message));
    auto sent = ws::ws_send(p.socket, ws::Message::text(message));
    // Success means only that the frame was written. No answer is read here; the pause gives the
    // platform time to take the setting in.
    if (sent) {
        debug::log("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
        std::this_thread::sleep_for(t.settings_settle);
        return;
    }
    debug::log(fmt::format("[connect] WS settings write failed: {} — trying REST fallback",
                           Error::websocket(sent.error().text).to_string()));
    // The REST body carries the same settings object without the type and body wrapper that the
    // stream message needs.
    const std::string body = detail::compact(nlohmann::json{{"settings", settings}});
    const std::string url = base + "/api/users/settings";
    const HeaderList headers = {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"X-CSRF-Token", csrf},
        {"Cookie", jar.to_header_string()},
    };
    ws::log_http_tx("PUT", url, headers, body);
    auto r = agent.send("PUT", url, headers, body);
    if (!r) {
        stderr_line(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}", r.error().text));
        return;
    }
    auto consumed = ws::http_consume_logged(std::move(*r));
    // Statuses below 400 go to the debug log with the body cut to 200 characters; from 400 on, the
    // warning goes to stderr with the whole body.
    if (consumed.status < 400)
        debug::log(fmt::format("[connect] userSettings REST response ({}): {:.200}", consumed.status, consumed.body));
    else
        stderr_line(fmt::format("[connect] WARNING: userSettings REST {} {}", consumed.status, consumed.body));
}

}  // namespace

// Loads the stored credentials and hands over to connect_with_login. They are needed even when a
// saved session ends up being reused, because failing to load them returns before that choice is
// made.
std::expected<BrokerSession, Error> connect(const config::Config& config, const SessionOptions& options) {
    auto login = config::load_credentials();
    if (!login) return std::unexpected(login.error());
    return connect_with_login(config, login->first, login->second, options);
}

// Runs the whole connect in a fixed order: saved session or login, account switch, live-account
// guard, route repair, then the hand-over to handle and streamer. Each step relies on the state
// the one before left in p, jar and csrf. An early error return leaves no handle or streamer
// behind.
std::expected<BrokerSession, Error> connect_with_login(const config::Config& config, const std::string& username,
                                                       const std::string& password, const SessionOptions& options) {
    const Timings& t = options.timings;
    HttpAgentOptions agent_options;
    agent_options.user_agent = std::string(auth::kUserAgent);
    agent_options.timeout = t.request_timeout;
    agent_options.connect_timeout = t.connect_timeout;
    agent_options.max_redirects = 5;
    agent_options.extra_ca_pem = options.extra_ca_pem;
    agent_options.reuse_idle_limit = t.reuse_idle;
    HttpAgent agent(agent_options);

    // Trailing slashes are cut because paths such as "/api/users/settings" are appended directly,
    // and a doubled slash would result otherwise.
    std::string base = config.broker.base_url;
    while (base.ends_with('/')) base.pop_back();

    const bool reuse_session = ws::REUSE_HTTP_SESSION.load();
    const bool reuse_tracking = ws::REUSE_TRACKING_ID.load();
    std::optional<ws::PersistedSession> saved;
    {
        // The saved session is copied out under the lock, so the mutex isn't held during the
        // network calls that follow.
        std::lock_guard lock(ws::PERSISTED_SESSION.mutex);
        saved = ws::PERSISTED_SESSION.session;
    }
    std::optional<std::string> offer;
    // The tracking id has its own switch: it can be offered to a fresh login's handshake even when
    // reuse of the HTTP session is off.
    if (reuse_tracking && saved && !saved->tracking_id.empty()) offer = saved->tracking_id;

    auth::CookieJar jar;
    std::string csrf;
    std::optional<ws::Primed> primed;
    if (reuse_session && saved && !saved->cookies.cookies().empty()) {
        debug::write_line("[connect] reusing persisted HTTP session — skipping preflight + login");
        auto reused = reuse_handshake(base, *saved, offer, options);
        if (reused) {
            // The jar and token are taken over only once the handshake has succeeded, so a failed
            // attempt leaves both empty for the login below.
            jar = saved->cookies;
            csrf = saved->csrf_token;
            primed.emplace(std::move(*reused));
        } else {
            debug::write_line(fmt::format("[connect] reused-session handshake FAILED: {} — falling back to fresh login",
                                          reused.error().to_string()));
            // The refused session is dropped so that the next connect doesn't try it again, and
            // the tracking id that belonged to it isn't offered to the fresh handshake either.
            ws::clear_persisted_session();
            offer.reset();
        }
    }
    // Preflight comes first because it yields the CSRF token, and the handshake comes last because
    // its Cookie header is built from the jar that both earlier steps were given.
    if (!primed) {
        auto token = auth::preflight(agent, base, jar);
        if (!token) return std::unexpected(token.error());
        csrf = std::move(*token);
        if (auto logged_in = auth::login(agent, base, username, password, jar); !logged_in)
            return std::unexpected(logged_in.error());
        auto fresh = ws::handshake(base, jar.to_header_string(), offer, options);
        if (!fresh) return std::unexpected(fresh.error());
        primed.emplace(std::move(*fresh));
    }
    ws::Primed& p = *primed;

    // The account to select.
    std::optional<std::string> target = config.account.id;
    // Without a configured account, the one the platform reports is selected. The switch request
    // is then still sent, but current equals target and no new stream is needed.
    if (!target) target = p.state.current_account_id();
    if (target) {
        const auto current = p.state.current_account_id();
        // Compares optionals, so a platform that reports no current account also counts as needing
        // a new stream.
        const bool needs_new_ws = current != target;
        stderr_line(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}", *target,
                                optional_debug(current), needs_new_ws));
        log_locates("Pre-drain short locate", p.state);
        auto switched = auth::switch_account(agent, base, csrf, *target, jar);
        if (!switched) return std::unexpected(switched.error());
        // Going on would give the handle the configured account while the platform (and the guard)
        // stays on another.
        if (*switched >= 400) return std::unexpected(detail::switch_refused(*switched));
        // The order matters: the platform gets time to act on the switch, then drain reads what it
        // pushed into p.state, and only then are the locate lists copied below.
        std::this_thread::sleep_for(t.switch_settle);
        drain(p, t);
        log_locates("Post-drain short locate", p.state);
        if (needs_new_ws) {
            // Copies, because replacing primed below destroys the old state along with its lists.
            auto kept_destinations = p.state.short_locate_destinations;
            auto kept_requests = p.state.short_locate_requests;
            stderr_line(fmt::format("[connect] Saved {} destinations and {} locates before new WS",
                                    kept_destinations.size(), kept_requests.size()));
            debug::write_line("[wire/ws-tx] opcode=Close len=0 local_initiated reason=account_switch");
            (void)p.socket.send(ws::Message::close_with(std::nullopt));
            std::optional<std::string> again;
            // Must be read before the new handshake replaces p, since the id belongs to the old
            // stream.
            if (ws::REUSE_TRACKING_ID.load() && !p.tracking_id.empty()) again = p.tracking_id;
            auto next = ws::handshake(base, jar.to_header_string(), again, options);
            if (!next) return std::unexpected(next.error());
            // emplace builds the new value in the optional's own storage, so p now refers to the
            // new stream and its state.
            primed.emplace(std::move(*next));
            log_locates("New WS handshake", p.state);
            // Saved entries only fill a gap and are never mixed with new ones. With 12 saved
            // destinations, a new stream that brought none gets the 12, while one that brought 3
            // keeps just its 3. Requests are treated the same way, independently.
            if (p.state.short_locate_destinations.empty() && !kept_destinations.empty()) {
                debug::log(fmt::format("[connect] Merging {} saved short locate destinations from pre-switch WS",
                                       kept_destinations.size()));
                p.state.short_locate_destinations = std::move(kept_destinations);
            }
            if (p.state.short_locate_requests.empty() && !kept_requests.empty()) {
                debug::log(fmt::format("[connect] Merging {} saved short locate requests from pre-switch WS",
                                       kept_requests.size()));
                p.state.short_locate_requests = std::move(kept_requests);
            }
        }
        log_locates("Final short locate", p.state);
        // An accepted switch that left the platform elsewhere: the guard below would pass that other
        // account while orders named this one.
        if (const auto now = p.state.current_account_id(); now != target)
            return std::unexpected(detail::switch_not_applied(*target, now));
    }

    // Unless live accounts are allowed, only an account explicitly marked as paper money passes. A
    // missing account and a missing paper_money flag are both refused, so unknown counts as live.
    // This has to stay after the switch, because it judges the account finally selected.
    if (!config.account.allow_live) {
        if (!p.state.current_account) return std::unexpected(Error::live_account_guard("unknown", std::nullopt));
        if (p.state.current_account->paper_money != true)
            return std::unexpected(
                Error::live_account_guard(p.state.current_account->id, p.state.current_account->paper_money));
    }

    const auto default_route = route_for(p.state, p.state.current_account_id());
    const bool has_route = p.state.has_user_route();
    debug::log(fmt::format("[connect] default_stock_route={} user_has_stock_route={}", optional_debug(default_route),
                           has_route));
    std::optional<std::string> route = default_route;
    // The repair value is the account's own default route if the platform sent one, else "SMART".
    // With no default, the handle gets "SMART" too, whether or not the platform accepted the
    // setting; an existing default is kept as it is.
    if (!has_route && target) {
        const std::string repair = route_for(p.state, target).value_or("SMART");
        repair_stock_route(p, agent, base, csrf, jar, *target, repair, t);
        if (!route) route = repair;
    }

    const std::string header = jar.to_header_string();
    // Only the cookie names are logged, since the values would give away the session.
    debug::write_line(fmt::format("[connect] Final cookie keys: {}", detail::cookie_names(header)));
    {
        std::lock_guard lock(ws::PERSISTED_SESSION.mutex);
        // Saved only after the guard has passed, and before jar is moved from below. The next
        // connect reads this copy.
        ws::PERSISTED_SESSION.session = ws::PersistedSession{p.tracking_id, csrf, jar};
        debug::write_line("[ws/diag] persisted session saved");
    }

    // The handle and the refresher hold the same jar and account objects, so cookies merged by one
    // are seen by the other. Each access needs the mutex inside Locked.
    auto shared_jar = std::make_shared<Locked<auth::CookieJar>>();
    shared_jar->value = std::move(jar);
    auto shared_account = std::make_shared<Locked<std::optional<std::string>>>();
    // The account the platform reports and the guard passed.
    shared_account->value = p.state.current_account_id();
    // Has to be built before agent is moved into the handle on the next statement.
    ws::SessionRefresher refresher{base, csrf, p.tracking_id, shared_jar, shared_account, agent};
    auto handle = std::make_shared<DxTradeHandle>(base, csrf, p.tracking_id, route, std::move(agent), shared_jar,
                                                  shared_account, t.precheck_timeout);
    auto streamer =
        std::make_unique<DxTradeStreamer>(std::move(p.socket), std::move(p.framer), std::move(refresher), t);
    // The state is moved out last, after the account id, the routes, the socket and the framer
    // have been taken from p.
    return BrokerSession{std::move(p.state), std::move(handle), std::move(streamer)};
}

}  // namespace core::dxtrade
