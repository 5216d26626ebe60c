// The session's WebSocket: the upgrade as the platform's browser client sends it, then the priming
// reads that fill the first snapshot.
#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/dxtrade/session.hpp"
#include "core/dxtrade/tunables.hpp"
#include "core/dxtrade/wire.hpp"

namespace core::dxtrade::ws {

namespace {

using Clock = std::chrono::steady_clock;

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

std::string authority_of(const std::string& base_url) {
    const auto sep = base_url.find("://");
    if (sep == std::string::npos) return base_url;
    const auto start = sep + 3;
    return base_url.substr(start, base_url.find('/', start) - start);
}

// The explicit length 3 keeps the NUL in the searched set; a plain literal would end before it.
bool is_header_safe(std::string_view v) {
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HeaderList lower_names(const HeaderList& headers) {
    HeaderList out = headers;
    for (auto& [name, value] : out)
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Reads until `deadline`, a close or a broken connection, applying every message. Returns when
// `stop_on_accounts` is set and an accounts message arrived.
void prime(Primed& p, Clock::time_point deadline, bool first_phase) {
    // The deadline is looked at only between reads, so a quiet socket can overrun it by about one
    // read timeout.
    while (Clock::now() <= deadline) {
        auto m = ws_read(p.socket);
        if (!m) {
            // A timeout only means that nothing came yet. Any other read error ends the priming
            // without an error of its own, and what was applied so far stays.
            if (m.error().is_timeout()) continue;
            return;
        }
        if (m->kind == Message::Kind::Close) return;
        if (m->kind != Message::Kind::Text) continue;
        auto frame = p.framer.feed(m->data);
        // In the first phase a newer id replaces the one held; later an id is taken only if none
        // came before.
        if (frame.tracking_id && (first_phase || p.tracking_id.empty())) p.tracking_id = std::move(*frame.tracking_id);
        bool accounts = false;
        for (auto& message : frame.messages) {
            // Looked at before the next line moves the message away.
            accounts = accounts || message.get_if<types::DxTradeMessage::Accounts>() != nullptr;
            apply_message(p.state, std::move(message));
        }
        if (accounts) p.accounts_seen = true;
        // Checked after the whole frame, so messages behind the accounts one are applied too.
        if (first_phase && accounts) return;
    }
}

}  // namespace

std::string upgrade_url(const std::string& base_url, const std::string& tracking_id) {
    const std::string ws_base = replace_all(replace_all(base_url, "https://", "wss://"), "http://", "ws://");
    return fmt::format(
        "{}/client/connector?X-Atmosphere-tracking-id={}&X-Atmosphere-Framework=2.3.2-javascript"
        "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
        "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false",
        ws_base, tracking_id);
}

// One message can yield several events; they are applied in order and their results dropped.
void apply_message(AppState& state, types::DxTradeMessage message) {
    for (auto& event : std::move(message).into_broker_events()) (void)state.apply(std::move(event));
}

std::expected<Primed, Error> handshake(const std::string& base_url, const std::string& cookie_header,
                                       const std::optional<std::string>& tracking_id,
                                       const SessionOptions& options) {
    if (tracking_id) debug::write_line(fmt::format("[ws/diag] handshake reusing tracking-id={}", *tracking_id));
    const std::string url = upgrade_url(base_url, tracking_id.value_or("0"));
    if (!url.starts_with("ws://") && !url.starts_with("wss://"))
        return std::unexpected(Error::websocket(fmt::format("Failed to build WS request: URL scheme is not supported")));
    // Both texts become header values, where a line break would start another header.
    for (const auto* v : {&base_url, &cookie_header})
        if (!is_header_safe(*v))
            return std::unexpected(Error::websocket("Failed to build WS request: failed to parse header value"));

    ConnectOptions connect;
    connect.headers = {
        {"Host", authority_of(base_url)},
        {"Cookie", cookie_header},
        {"Origin", base_url},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", ""},  // the client puts its own fresh key here
    };
    connect.extra_ca_pem = options.extra_ca_pem;
    connect.timeout = options.timings.connect_timeout;
    connect.max_redirects = 3;
    connect.on_request = [](const std::string& u, const HeaderList& headers) {
        if (WIRE_LOG_ENABLED.load(std::memory_order_relaxed))
            debug::write_line(
                fmt::format("[wire/ws-handshake-tx] url={} headers=[{}]", u, render_headers(lower_names(headers), true)));
    };
    auto opened = WebSocket::connect(url, connect);
    if (!opened) return std::unexpected(Error::websocket(opened.error().text));
    auto& [socket, response] = *opened;
    if (WIRE_LOG_ENABLED.load(std::memory_order_relaxed))
        debug::write_line(fmt::format("[wire/ws-handshake] status={} headers=[{}]", response.status,
                                      render_headers(response.headers, true)));

    // The id starts empty even when one was reused, so it stays empty unless the server sends one.
    Primed p{AppState{}, {}, std::move(socket), types::AtmosphereFramer{}, false};
    // Set before priming, whose loop needs reads that return to see its deadline.
    set_read_timeout(p.socket, options.timings.read_timeout);
    prime(p, Clock::now() + options.timings.priming, true);
    if (p.accounts_seen) prime(p, Clock::now() + options.timings.priming_after_accounts, false);
    // Set even when no accounts message came; `accounts_seen` is what tells the caller.
    p.state.connected = true;
    p.state.status = "Connected";
    return p;
}

}  // namespace core::dxtrade::ws
