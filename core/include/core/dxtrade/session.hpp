#pragma once
// A DXtrade session: the WebSocket handshake that primes the first snapshot, the reader thread that
// turns the stream into broker events, and the connect that ties login, stream and handle together.
#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "core/broker.hpp"
#include "core/config.hpp"
#include "core/dxtrade/framing.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/websocket.hpp"
#include "core/error.hpp"
#include "core/state.hpp"

namespace core::dxtrade {

// Every wait and time limit of a session. The defaults are the platform's; tests shorten them.
struct Timings {
    using ms = std::chrono::milliseconds;
    ms priming{12000};                // first priming phase
    ms priming_after_accounts{3000};  // once the accounts arrived
    ms read_timeout{15000};           // the socket's read timeout outside the reader
    ms stream_read_timeout{5000};     // the reader's: also the heartbeat period of a quiet socket
    ms refresh_timeout{10000};        // one session refresh request
    ms refresh_head_start{15000};     // the first refresh comes this much earlier than the interval
    ms switch_settle{2000};           // sleep after the account switch
    ms drain{2000};                   // reading what the switch pushed
    ms drain_read_timeout{500};
    ms settings_settle{500};  // after the stock-route settings write
    ms request_timeout{30000};
    ms connect_timeout{30000};
    ms precheck_timeout{kPrecheckTimeout};
    ms reuse_idle{HttpAgentOptions{}.reuse_idle_limit};  // a kept connection older carries no order
};

struct SessionOptions {
    Timings timings;
    std::string extra_ca_pem;  // trusted beside the system's roots (tests use a CA made at run time)
};

}  // namespace core::dxtrade

namespace core::dxtrade::ws {

// The primed start of a session. The framer travels with the socket: an envelope split over the
// last priming frame and the first frame the reader sees is completed, not lost.
struct Primed {
    AppState state;
    std::string tracking_id;  // empty when no frame carried one
    WebSocket socket;
    types::AtmosphereFramer framer;
    bool accounts_seen = false;
};

std::string upgrade_url(const std::string& base_url, const std::string& tracking_id);

std::expected<Primed, Error> handshake(const std::string& base_url, const std::string& cookie_header,
                                       const std::optional<std::string>& tracking_id,
                                       const SessionOptions& options = {});

void apply_message(AppState& state, types::DxTradeMessage message);

struct SessionRefresher {
    std::string base_url;
    std::string csrf_token;
    std::string tracking_id;
    SharedCookieJar cookie_jar;
    SharedAccountId account_id;
    HttpAgent agent;  // the handle's: a refresh goes out on the session's kept connections
};

// The reader thread's body: runs until the receiver is gone, a stop is requested, the server closes
// or a read fails. Both of the first two are checked at every turn, whatever the turn read.
void stream(std::stop_token stop, WebSocket socket, types::AtmosphereFramer framer, BrokerEventSender sender,
            std::optional<SessionRefresher> refresher, Timings timings);

}  // namespace core::dxtrade::ws

namespace core::dxtrade {

class DxTradeStreamer final : public BrokerStreamer {
public:
    DxTradeStreamer(ws::WebSocket socket, types::AtmosphereFramer framer, std::optional<ws::SessionRefresher> refresher,
                    Timings timings = {});

private:
    Result<BrokerStream> start_threads() && override;

    ws::WebSocket socket_;
    types::AtmosphereFramer framer_;
    std::optional<ws::SessionRefresher> refresher_;
    Timings timings_;
};

// Logs in with the broker login from the desktop keyring, opens and primes the stream, selects the
// configured account and checks it against the live-account guard.
std::expected<BrokerSession, Error> connect(const config::Config& config, const SessionOptions& options = {});
// The same with a login given by the caller.
std::expected<BrokerSession, Error> connect_with_login(const config::Config& config, const std::string& username,
                                                       const std::string& password,
                                                       const SessionOptions& options = {});

}  // namespace core::dxtrade
