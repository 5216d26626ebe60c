// The DXtrade reader thread: stream messages to broker events, heartbeats while the socket is quiet,
// pongs, the "X" keepalive, the HTTP session refresh and periodic statistics.
#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/dxtrade/session.hpp"
#include "core/dxtrade/tunables.hpp"
#include "core/dxtrade/wire.hpp"

namespace core::dxtrade {

namespace ws {

namespace {

using Clock = std::chrono::steady_clock;

// Fractions are cut off, so 29.9 s counts as 29. A negative duration becomes 0, since the cast to
// unsigned would turn it into a huge number.
std::uint64_t whole_secs(Clock::duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// With an interval of 30, 29.9 s is not yet due and 30.0 s is. An interval that interval_active
// rejects is never due, however long ago the timer was set.
bool due(Clock::time_point since, Clock::time_point now, std::uint64_t interval) {
    return interval_active(interval) && whole_secs(now - since) >= interval;
}

std::string interval_text(std::uint64_t secs) { return interval_active(secs) ? std::to_string(secs) : "DISABLED"; }

// The text serves the disconnect log line only; the reader does not choose its course by it.
std::string error_category(const WsError& e) {
    switch (e.kind) {
        case WsError::Kind::ConnectionClosed: return "ConnectionClosed";
        case WsError::Kind::AlreadyClosed: return "AlreadyClosed";
        case WsError::Kind::Io: return "Io/" + (e.io_kind.empty() ? std::string("Other") : e.io_kind);
        case WsError::Kind::TimedOut: return "Io/TimedOut";
        case WsError::Kind::Protocol: return "Protocol";
        case WsError::Kind::Tls: return "Tls";
        case WsError::Kind::Http: return "Http";
        case WsError::Kind::Url: return "Url";
    }
    // Reached only when kind holds a value that none of the cases names.
    return "Other";
}

// Runs on the reader thread and blocks it: while the request is under way no socket message is
// read and no keepalive is sent, so refresh_timeout also bounds how long the stream may stall.
// Failures are only logged; the caller gets no result and the stream goes on.
void refresh_session(const SessionRefresher& r, SessionStats& stats, const Timings& timings) {
    const auto start = Clock::now();
    std::string cookie;
    {
        // The lock covers just the copy of the cookies. Holding it across the request would block
        // other users of the jar for the whole network round trip.
        std::lock_guard lock(r.cookie_jar->mutex);
        cookie = r.cookie_jar->value.to_header_string();
    }
    const std::string url = r.base_url + "/api/users/settings";
    const HeaderList headers = {
        {"Accept", "application/json"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", r.csrf_token},
        {"X-Atmosphere-tracking-id", r.tracking_id},
        {"Cookie", cookie},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
    };
    log_http_tx("GET", url, headers, std::nullopt);
    auto response = r.agent.send("GET", url, headers, std::nullopt, timings.refresh_timeout);
    if (response) {
        auto consumed = http_consume_logged(std::move(*response));
        std::size_t merged = 0;
        {
            // Locked again for the merge. The jar may have changed during the request, so the new
            // cookies are merged into its present content and do not replace it with the copy
            // taken earlier.
            std::lock_guard lock(r.cookie_jar->mutex);
            for (const auto& [name, value] : consumed.headers) {  // names arrive in lower case
                if (name != "set-cookie") continue;
                r.cookie_jar->value.merge_set_cookie_header(value);
                ++merged;
            }
        }
        // Cookies have been merged by now whatever the status, so even an error reply can update
        // the jar. Anything below 400 counts as success, redirects included.
        if (consumed.status < 400) {
            if (merged > 0) debug::write_line(fmt::format("[ws] HTTP session refresh: {} Set-Cookie headers merged", merged));
            debug::log(fmt::format("[ws] HTTP session refresh OK (status={})", consumed.status));
        } else {
            debug::write_line(fmt::format("[ws] HTTP session refresh FAILED: HTTP {} (cookies updated: {})",
                                          consumed.status, merged > 0));
        }
    } else {
        debug::write_line(
            fmt::format("[ws] HTTP session refresh FAILED: {} (connection/timeout error)", response.error().text));
    }
    // The refresh counts as a send in the statistics, dated at its start, and is recorded for a
    // failed request as well.
    stats.last_send_at = start;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    debug::write_line(fmt::format("[ws/diag] http_refresh complete session_age={}s elapsed_ms={}",
                                  stats.session_age_secs(), elapsed));
}

std::string close_text(const std::optional<CloseFrame>& frame) {
    if (!frame) return "(no frame)";
    return fmt::format("code={} reason={}", close_code_name(frame->code), quote_debug(frame->reason));
}

}  // namespace

// Body of the reader thread, which owns the socket, the framer and the sending end of the channel.
// A pass makes one read, handles its outcome, then checks the three timers. Timers are looked at
// only after a read returns, so on a quiet socket the read timeout sets how late they can fire.
// The function returns when a stop is requested, the receiver is gone, the server closes or a read
// fails.
void stream(std::stop_token stop, WebSocket socket, types::AtmosphereFramer framer, BrokerEventSender sender,
            std::optional<SessionRefresher> refresher, Timings timings) {
    SessionStats stats;
    const auto thread_start = Clock::now();
    auto keepalive_timer = thread_start;
    auto periodic_timer = thread_start;
    // Backdated so that the first refresh comes early: with an interval of 60 s and a head start
    // of 20 s it is due after 40 s, and later ones are 60 s apart.
    auto refresh_timer = thread_start - timings.refresh_head_start;

    // Every exit: the statistics line, then the close (only when this side starts it).
    const auto finish = [&](std::string_view label, std::string_view reason, bool local_close) {
        stats.dump(label);
        log_ws_close_local(reason);
        if (local_close) (void)socket.send(Message::close_with(std::nullopt));
    };
    // Stops at the first failed send and drops the remaining events. An empty list returns true,
    // so a message without events says nothing about whether the receiver is still there.
    const auto send_all = [&](std::vector<BrokerEvent> events) {
        for (auto& e : events)
            if (!sender.send(std::move(e))) return false;
        return true;
    };

    for (;;) {
        auto m = ws_read(socket);
        if (m) {
            switch (m->kind) {
                case Message::Kind::Text: {
                    auto frame = framer.feed(m->data);
                    // A frame that completes no message is still counted, without a type, so that
                    // its bytes are not missing from the totals.
                    if (frame.messages.empty()) stats.record_recv(std::nullopt, m->data.size());
                    bool first = true;
                    for (auto& message : frame.messages) {
                        // Points into message, so it must be used before message is moved into
                        // into_broker_events below.
                        const auto* unknown = message.get_if<types::DxTradeMessage::Unknown>();
                        // The frame's size is charged to its first message only. A 900-byte frame
                        // with three messages records 900, 0 and 0, which keeps the byte total
                        // right while the message count rises by three.
                        const std::uint64_t bytes = first ? m->data.size() : 0;
                        if (unknown) stats.record_unknown_recv(unknown->msg_type, bytes);
                        else stats.record_recv(message.kind_name(), bytes);
                        first = false;
                        if (!send_all(std::move(message).into_broker_events())) {
                            finish("CHANNEL_DISCONNECTED", "channel_disconnected", true);
                            return;
                        }
                    }
                    break;
                }
                case Message::Kind::Ping: {
                    // The client has already queued the pong; a second one from here would answer twice.
                    ++stats.pings;
                    // The pong queued by the client counts as a send in the statistics.
                    stats.last_send_at = Clock::now();
                    debug::write_line(fmt::format("[ws/diag] WS_PING received ping#{} session_age={}s pong_sent=true",
                                                  stats.pings, stats.session_age_secs()));
                    break;
                }
                case Message::Kind::Pong:
                    debug::write_line(fmt::format("[ws/diag] WS_PONG received session_age={}s", stats.session_age_secs()));
                    break;
                case Message::Kind::Close:
                    debug::write_line(fmt::format("[ws/diag] DISCONNECT_CAUSE=server_close_frame {}", close_text(m->close)));
                    stats.dump("DISCONNECT_SERVER_CLOSE");
                    debug::write_line(fmt::format("[ws/diag] stream EXIT reason=server_close_frame session_age={}s",
                                                  stats.session_age_secs()));
                    // The client has already answered the server's close frame.
                    log_ws_close_local("stream_exit/server_close_frame");
                    return;
                case Message::Kind::Binary:
                case Message::Kind::Frame:
                    break;
            }
            // Pings, pongs and binary frames send nothing: without this check a platform that pings
            // more often than the read timeout would keep a reader nobody listens to alive.
            if (stop.stop_requested() || !sender.is_open()) {
                finish("CHANNEL_DISCONNECTED", "channel_disconnected", true);
                return;
            }
        } else if (m.error().is_timeout()) {
            // A quiet socket becomes a heartbeat for the consumer. The send also shows whether the
            // receiver still exists, and after a stop request it is skipped because the left
            // operand already decides.
            if (stop.stop_requested() || !sender.send(ev::Heartbeat{})) {
                finish("CHANNEL_DISCONNECTED_ON_TIMEOUT", "channel_disconnected_on_timeout", true);
                return;
            }
        } else {
            // Any read error other than a timeout ends the reader; there is no retry here. The
            // close frame below is a best effort on a socket that may already be dead, hence the
            // ignored result.
            debug::write_line(fmt::format("[ws/diag] DISCONNECT_CAUSE=read_error category={} err={}",
                                          error_category(m.error()), m.error().text));
            stats.dump("DISCONNECT_READ_ERR");
            debug::write_line(
                fmt::format("[ws/diag] stream EXIT reason=read_error session_age={}s", stats.session_age_secs()));
            log_ws_close_local("stream_exit/read_error");
            (void)socket.send(Message::close_with(std::nullopt));
            return;
        }

        // Loaded anew on each pass, so a changed setting reaches a running stream without a
        // restart.
        const auto keepalive = KEEPALIVE_SECS.load(std::memory_order_relaxed);
        const auto refresh = HTTP_REFRESH_SECS.load(std::memory_order_relaxed);
        const auto periodic = PERIODIC_LOG_SECS.load(std::memory_order_relaxed);
        auto now = Clock::now();
        if (due(keepalive_timer, now, keepalive)) {
            if (auto sent = ws_send(socket, Message::text("X")); sent) {
                // Must be worked out before last_x_at is overwritten on the next line; -1 marks
                // the first keepalive of the session.
                const long long since = stats.last_x_at ? static_cast<long long>(whole_secs(now - *stats.last_x_at)) : -1;
                stats.last_x_at = now;
                stats.last_send_at = now;
                ++stats.x_sent;
                debug::write_line(fmt::format(
                    "[ws/diag] keepalive X sent session_age={}s elapsed_since_last_X={}s total_X={}",
                    stats.session_age_secs(), since, stats.x_sent));
            } else {
                ++stats.x_fail;
                debug::write_line(fmt::format("[ws/diag] keepalive X SEND FAILED session_age={}s err={}",
                                              stats.session_age_secs(), sent.error().text));
            }
            // Restarted after a failed send too, so the next attempt waits a full interval and is
            // not repeated on each pass. The failure itself does not end the loop.
            keepalive_timer = now;
        }
        if (due(refresh_timer, now, refresh)) {
            if (refresher) refresh_session(*refresher, stats, timings);
            // Uses the time from before the request, so the interval runs from start to start and
            // a slow refresh does not lengthen it. The timer also restarts when there is no
            // refresher.
            refresh_timer = now;
        }
        // Read again because the refresh may have blocked for a while and the earlier value would
        // be stale.
        now = Clock::now();
        if (due(periodic_timer, now, periodic)) {
            stats.dump("PERIODIC");
            periodic_timer = now;
        }
    }
}

}  // namespace ws

DxTradeStreamer::DxTradeStreamer(ws::WebSocket socket, types::AtmosphereFramer framer,
                                 std::optional<ws::SessionRefresher> refresher, Timings timings)
    : socket_(std::move(socket)), framer_(std::move(framer)), refresher_(std::move(refresher)), timings_(timings) {}

// Consumes the streamer: socket, framer and refresher are moved into the thread, so it can be
// called only once.
Result<BrokerStream> DxTradeStreamer::start_threads() && {
    // Set before the thread starts, because the loop needs reads that time out to send heartbeats
    // and to reach its timers on a quiet socket.
    ws::set_read_timeout(socket_, timings_.stream_read_timeout);
    auto [tx, rx] = rt::event_channel<BrokerEvent>(kBrokerEventCapacity);
    debug::write_line(fmt::format("[ws/diag] stream START keepalive_secs={} http_refresh_secs={} periodic_log_secs={}",
                                  ws::interval_text(ws::KEEPALIVE_SECS.load()),
                                  ws::interval_text(ws::HTTP_REFRESH_SECS.load()),
                                  ws::PERIODIC_LOG_SECS.load()));
    try {
        // std::jthread passes its own stop token as the first argument of stream, which is why
        // none is listed here. The thread and the receiving end go to BrokerStream together.
        std::jthread thread(ws::stream, std::move(socket_), std::move(framer_), std::move(tx), std::move(refresher_),
                            timings_);
        return BrokerStream(std::move(thread), std::move(rx));
    } catch (const std::system_error& e) {
        // A thread that cannot be created is reported as an error result, not as an exception.
        return std::unexpected(Error::websocket(fmt::format("could not start the stream reader: {}", e.what())));
    }
}

}  // namespace core::dxtrade
