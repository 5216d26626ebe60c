#pragma once
// How the broker session tells the interface about itself: the connection payload and its status
// texts, the snapshot event, the timed emitter that records every emit of the session events.
#include "app/app_handle.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "core/types.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app {

// Payload of "connection-status".
struct BrokerConnectionPayload {
    bool connected = false;
    std::optional<std::string> account;
    std::string status;

    nlohmann::ordered_json to_json() const;
};

inline constexpr std::string_view kStatusDisconnected = "Disconnected";
inline constexpr std::string_view kStatusReconnecting = "Disconnected \u2014 reconnecting...";
inline constexpr std::string_view kStatusServerClosed = "Disconnected (server closed connection)";

// "IBKR" or "dxTrade", from the configured broker type.
std::string_view broker_label(core::config::BrokerType type);
// "{label}: Connected".
std::string connected_status(core::config::BrokerType type);
// The connected status when the broker put another account in place of the configured one.
std::string unmanaged_account_status(core::config::BrokerType type, std::string_view configured,
                                     std::string_view used);

// What diag_emit carries: the connection payload, one short-locate request, or destination codes.
using DiagPayload = std::variant<BrokerConnectionPayload, core::types::ShortLocateRequest, std::vector<std::string>>;

// Emits to every window and writes one "[diag/emit] " record with the time it took and the window
// count. A payload that cannot be written as JSON is not sent; the record then says why.
void diag_emit(AppHandle& app, std::string_view event, const DiagPayload& payload, std::string_view site);

// "auto-reconnect" with an empty object, recorded like diag_emit under "stream/auto-reconnect".
void emit_auto_reconnect(AppHandle& app);

// "state-update" addressed to "main": {"state": <the whole snapshot>}.
void emit_state_update(AppHandle& app, const core::AppState& snapshot);
// Its payload text.
std::string state_update_text(const core::AppState& snapshot);

// "connection-status" to every window without a record.
void emit_connection_status(AppHandle& app, const BrokerConnectionPayload& payload);

}  // namespace app
