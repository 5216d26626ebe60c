/*
 * Turns broker and trading state into JSON text and emits it as window events. The diag_emit and
 * emit_auto_reconnect paths go through timed_emit, which logs each outcome and absorbs standard
 * exceptions. The state-update and connection-status emitters call the app directly, so whatever
 * is thrown there reaches their caller. Nothing is kept between calls.
 */
#include "app/trading_events.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <functional>

namespace app {

namespace {

using OJson = nlohmann::ordered_json;

OJson payload_json(const DiagPayload& payload) {
    return std::visit(
        [](const auto& p) -> OJson {
            using P = std::decay_t<decltype(p)>;
            // This type builds its own object; the other alternatives rely on a JSON conversion,
            // so a new one without such a conversion fails to compile.
            if constexpr (std::is_same_v<P, BrokerConnectionPayload>) {
                return p.to_json();
            } else {
                return OJson(p);
            }
        },
        payload);
}

// Strict: text that is not UTF-8 fails here instead of reaching the page altered.
std::string strict_text(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::strict); }

// Rendering happens inside the try, so a payload that is not UTF-8 ends as a logged ERR with no
// event sent.
void timed_emit(AppHandle& app, std::string_view event, const std::function<std::string()>& render,
                std::string_view site) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
        app.emit(std::string(event), render());
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Taken before the window count, so the time covers rendering and emitting only.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    const std::size_t windows = app.window_count();
    if (error.empty())
        spdlog::info("[diag/emit] site={} event={} dest=ALL windows={} elapsed_us={} ok", site, event, windows,
                     elapsed);
    else
        spdlog::warn("[diag/emit] site={} event={} dest=ALL windows={} elapsed_us={} ERR={}", site, event, windows,
                     elapsed, error);
}

}  // namespace

OJson BrokerConnectionPayload::to_json() const {
    // A missing account is written as null, so the key is present either way.
    return OJson{{"connected", connected}, {"account", account ? OJson(*account) : OJson(nullptr)}, {"status", status}};
}

std::string_view broker_label(core::config::BrokerType type) {
    return type == core::config::BrokerType::Ibkr ? "IBKR" : "dxTrade";
}

std::string connected_status(core::config::BrokerType type) { return fmt::format("{}: Connected", broker_label(type)); }

std::string unmanaged_account_status(core::config::BrokerType type, std::string_view configured,
                                     std::string_view used) {
    return fmt::format("{}: Connected to {} \u2014 account {} in Settings is not one TWS manages", broker_label(type),
                       used, configured);
}

void diag_emit(AppHandle& app, std::string_view event, const DiagPayload& payload, std::string_view site) {
    timed_emit(app, event, [&] { return strict_text(payload_json(payload)); }, site);
}

void emit_auto_reconnect(AppHandle& app) {
    timed_emit(app, "auto-reconnect", [] { return std::string("{}"); }, "stream/auto-reconnect");
}

std::string state_update_text(const core::AppState& snapshot) {
    std::string text;
    // A size guess to limit regrowth: 10 orders reserve 9216 bytes, and longer text still fits by
    // growing.
    text.reserve(snapshot.orders.size() * 512 + 4096);
    core::json_write::Writer w(text);
    w.raw(R"({"state":)");
    w.value(snapshot);
    w.raw("}");
    return text;
}

void emit_state_update(AppHandle& app, const core::AppState& snapshot) {
    app.emit_to("main", "state-update", state_update_text(snapshot));
}

void emit_connection_status(AppHandle& app, const BrokerConnectionPayload& payload) {
    // Invalid UTF-8 becomes replacement characters here, so a badly encoded status text still goes
    // out, unlike in diag_emit.
    app.emit("connection-status", payload.to_json().dump(-1, ' ', false, OJson::error_handler_t::replace));
}

}  // namespace app
