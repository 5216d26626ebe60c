/*
 * Opens a TWS session and runs up to three spawned coroutines over it, for depth, trades and RT
 * Volume, each turning stream items into updates on a channel. All three run through stream_loop,
 * which requests, reads, and requests again after a delay until a handler ends it or the receiver
 * is gone. connect has to come first, because the subscribe calls need its client. The trades and
 * RT Volume tasks are coupled by one atomic flag: while it is false, RT Volume prints are sent
 * into the trades channel too.
 */
#pragma GCC diagnostic ignored "-Wnull-dereference"  // false positives in inlined Asio code
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "depthscope/ibkr.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <variant>

#include "module_log.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "tws/async.hpp"

namespace depthscope::ibkr {

namespace asio = boost::asio;
using detail::log;
using spdlog::level::level_enum;

namespace {

constexpr std::string_view kTarget = "depthscope::ibkr";
constexpr int kConnectAttempts = 10;

// Atomic because it can be set while tasks are running. Each wait reads it anew, so a change takes
// effect from the next wait and not in the middle of one.
std::atomic<long long> g_resubscribe_ms{2000};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// --- the number grammar of RT Volume fields ---

// Optional sign, digits with an optional point (a digit on at least one side), an optional
// exponent; or, after the sign, inf, infinity or nan in any case.
std::optional<double> parse_decimal(std::string_view s) {
    // The sign is taken off first because std::from_chars refuses a leading '+'. It is put back on
    // the result at the end, for the words as well as for the numbers.
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Words are settled here by an exact match. Left to std::from_chars, forms such as "nan(1)"
    // would pass too.
    if (std::isalpha(static_cast<unsigned char>(s[0]))) {
        std::string lower;
        for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        double v;
        if (lower == "inf" || lower == "infinity") v = std::numeric_limits<double>::infinity();
        else if (lower == "nan") v = std::numeric_limits<double>::quiet_NaN();
        else return std::nullopt;
        return negative ? -v : v;
    }
    // The shape is checked by hand before the conversion. digits counts both sides of the point,
    // so "5." and ".5" pass with one digit each, while "." has none and is refused.
    std::size_t i = 0, digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Remembered only for the range error below, where it tells a number that is too small from
    // one that is too large.
    bool negative_exponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
        const std::size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        // An exponent mark needs a digit after it: "1e" and "1e+" are refused instead of being
        // read as 1.
        if (i == start) return std::nullopt;
    }
    // Anything left over, a trailing space included, refuses the whole field.
    if (i != s.size()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // std::from_chars reports the same error for too large and too small and leaves v unset, so
    // the exponent's sign picks the result: "1e400" becomes infinity and "1e-400" becomes 0.
    if (ec == std::errc::result_out_of_range)
        v = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
    else if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return negative ? -v : v;
}

// Optional sign and at least one digit, within the 64-bit range.
std::optional<long long> parse_integer(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Catches both an empty field and a lone sign, which the digit check below would let through
    // because its loop would have nothing to look at.
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Parsed with its sign so that the smallest value fits.
    std::string text = negative ? "-" + std::string(s) : std::string(s);
    long long v = 0;
    // Only digits are left by now, so overflow is what can still fail: "9223372036854775808" is
    // refused, while the same digits with a minus sign fit.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The local time of day of a millisecond epoch time, "%H:%M:%S"; none outside the years our
// date library represents (-32767 to 32767).
std::optional<std::string> local_time_of_day(long long epoch_ms) {
    long long secs = epoch_ms / 1000;
    // Division truncates toward zero, so a negative time with a remainder is moved down to the
    // second it falls in: -1500 ms gives -1, then -2.
    if (epoch_ms % 1000 < 0) --secs;
    constexpr long long kLimit = 32767LL * 366 * 86400;  // beyond this the year check would overflow
    if (secs > kLimit || secs < -kLimit) return std::nullopt;
    const auto t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // Converts in the time zone of the process, and gives null when the year does not fit the tm
    // structure.
    if (!::localtime_r(&t, &tm)) return std::nullopt;
    const long long year = tm.tm_year + 1900LL;
    if (year < -32767 || year > 32767) return std::nullopt;
    // Eight characters and the terminator are needed, so strftime has room and its returned length
    // is the length of the text.
    char buf[16];
    const auto n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return std::string(buf, n);
}

// --- the stream loop that the three tasks share ---

struct StreamTexts {
    // These texts are format strings read at run time, so the compiler does not check them. A text
    // with more placeholders than the arguments listed beside it makes fmt throw when the line is
    // logged.
    std::string_view failed;      // WARN: symbol, error
    std::string_view active;      // INFO: symbol
    std::string_view item_error;  // WARN: symbol, error
    std::string_view ended;       // WARN: symbol
    std::string_view stopping;    // DEBUG: symbol
};

// A handler's answer to stream_loop. Next reads the following item, End finishes the whole task
// with no new request, and Default also reads on, but first logs the item if it is an error.
enum class Step { Next, End, Default };

using Subscription = tws::AsyncSubscription<tws::StreamItem>;
using Request = std::function<std::expected<Subscription, tws::Error>()>;
using ItemHandler = std::function<asio::awaitable<Step>(tws::StreamItem&)>;
using EndHandler = std::function<asio::awaitable<void>()>;

// The finished text is passed as the argument of a plain "{}", so braces inside a symbol or an
// error message are not taken for placeholders.
template <class... A>
void log_text(level_enum lvl, std::string_view text, const A&... args) {
    log(kTarget, lvl, "{}", fmt::format(fmt::runtime(text), args...));
}

// Requests, reads until the stream ends, and requests again after the delay, until the
// handler ends the task or the channel's receiver is gone. `up` hears whether the request
// is live: true after a successful request, false after a failed one and at the end of the
// stream; `ended`, when given, runs once a stream has ended, before the wait.
asio::awaitable<void> stream_loop(std::string symbol, StreamTexts texts, Request request, ItemHandler handle,
                                  std::function<bool()> receiver_gone, std::function<void(bool)> up,
                                  EndHandler ended = {}) {
    for (;;) {
        bool stream_ended = false;
        {  // the subscription is released (its cancel sent) before the wait
            auto sub = request();
            if (!sub) {
                log_text(level_enum::warn, texts.failed, symbol, sub.error().text());
                up(false);
            } else {
                // Called before the first item is read, so it reports an accepted request and not
                // arriving data. depth_task is content with that; trades_task waits for a real
                // trade.
                up(true);
                log_text(level_enum::info, texts.active, symbol);
                for (;;) {
                    auto item = co_await sub->next();
                    // An empty item is the end of the stream and leads to a new request. Errors
                    // arrive as ordinary items, so after one of them the same stream is read on
                    // unless the handler says End.
                    if (!item) break;
                    const Step step = co_await handle(*item);
                    // Leaves at once, without up(false) or ended. Flags keep the value they have
                    // at this point, so a handler that wants one changed must do it before
                    // returning End, as trades_task does.
                    if (step == Step::End) co_return;
                    if (step == Step::Default)
                        if (auto* e = std::get_if<tws::ItemError>(&*item))
                            log_text(level_enum::warn, texts.item_error, symbol, e->text());
                }
                log_text(level_enum::warn, texts.ended, symbol);
                up(false);
                stream_ended = true;
            }
        }
        // Skipped after a failed request, which delivered nothing that would need tidying up. An
        // empty std::function tests false, so tasks without such a handler pass over this.
        if (stream_ended && ended) co_await ended();
        // Needed on the failure path above all: a task whose requests keep being refused sends
        // nothing, so no failed send would ever tell it that the receiver is gone.
        if (receiver_gone()) {
            log_text(level_enum::debug, texts.stopping, symbol);
            co_return;
        }
        co_await rt::sleep(resubscribe_delay());
    }
}

// --- the three tasks ---

asio::awaitable<void> depth_task(tws::Contract contract, std::string symbol, ClientRef client, std::int32_t rows,
                                 rt::AsyncSender<DepthUpdate> tx, SharedFlag depth_flag) {
    static constexpr StreamTexts texts{
        "Failed to subscribe to market depth for {}: {}, retrying in 2s...",
        "Market depth subscription active for {}",
        "Depth error for {}: {}",
        "Market depth stream ended for {}, re-subscribing in 2s...",
        "Depth receiver dropped for {}, stopping retry loop",
    };
    // Called once for each attempt, so contract is passed as it stands and must not be moved away;
    // a second request would otherwise go out with an emptied one.
    Request request = [&] { return tws::async_market_depth(*client, contract, rows, true); };
    // A coroutine lambda reaches its captures through its closure object, which must outlive each
    // call. stream_loop keeps the closure in its own frame while it awaits the answer.
    ItemHandler handle = [&](tws::StreamItem& item) -> asio::awaitable<Step> {
        if (auto* row = std::get_if<tws::DepthRow>(&item)) {
            auto update = depth_update(*row);
            const bool sent = co_await tx.send(std::move(update));
            if (sent) co_return Step::Next;
            log(kTarget, level_enum::debug, "Depth receiver dropped for {}", symbol);
            co_return Step::End;
        }
        if (auto* n = std::get_if<tws::Notice>(&item)) {
            log(kTarget, level_enum::warn, "Depth notice for {}: {}", symbol, n->message);
            co_return Step::Next;
        }
        // Errors get here and are logged by stream_loop with the task's own text; other kinds of
        // item pass without a word.
        co_return Step::Default;
    };
    std::function<bool()> gone = [&] { return tx.is_closed(); };
    // The flag follows the request: true once it is accepted, false when it is refused or its
    // stream ends. Error items and notices leave it alone.
    std::function<void(bool)> up = [&](bool live) { depth_flag->store(live); };
    // The next answer describes the book afresh: the rows of a stream that ended must not stay
    // beside it. A gone receiver has no book to clear, and is found in the check that follows.
    EndHandler clear = [&]() -> asio::awaitable<void> {
        DepthUpdate update;
        update.operation = DepthOperation::Clear;
        const bool sent = co_await tx.send(std::move(update));
        (void)sent;
    };
    // The lambdas hold references to this coroutine's parameters and locals. Awaiting the loop
    // here, instead of spawning it, keeps them alive for as long as it runs.
    co_await stream_loop(symbol, texts, request, handle, gone, up, clear);
}

// Streams single trades and keeps the live flag for rtvolume_task. The flag turns true with a
// trade that arrives, and false with an error item, a refused request or the end of the stream, so
// RT Volume prints fill each of those gaps.
asio::awaitable<void> trades_task(tws::Contract contract, std::string symbol, ClientRef client,
                                  rt::AsyncSender<TradeUpdate> tx, SharedFlag live) {
    static constexpr StreamTexts texts{
        "Failed to subscribe to trades for {}: {}, retrying in 2s...",
        "Trade tick subscription active for {}",
        "Trade tick error for {}: {}",
        "Trade tick stream ended for {}, re-subscribing in 2s...",
        "Trade receiver dropped for {}, stopping retry loop",
    };
    Request request = [&] { return tws::async_tick_by_tick(*client, contract, "AllLast", 0, false); };
    ItemHandler handle = [&](tws::StreamItem& item) -> asio::awaitable<Step> {
        if (auto* t = std::get_if<tws::TickTrade>(&item)) {
            // Set before the send, which may have to wait: otherwise the RT Volume task could add
            // its copy of this print to the same channel in the meantime.
            live->store(true);
            auto trade = trade_update(*t);
            const bool sent = co_await tx.send(std::move(trade));
            if (sent) co_return Step::Next;
            log(kTarget, level_enum::debug, "Trade receiver dropped for {}", symbol);
            co_return Step::End;
        }
        if (auto* e = std::get_if<tws::ItemError>(&item)) {
            // An error stops the trades of this request (a refused contract, the limit on
            // tick-by-tick requests, ...): the RT Volume reports carry the tape until trades come again.
            live->store(false);
            // This code is looked for in the error's text and ends the task for good, since asking
            // again would bring the same refusal. The flag was cleared just before, so the
            // fallback stays on. Other errors are logged and the stream is read on.
            if (contains(e->text(), "10189")) {
                log(kTarget, level_enum::warn,
                    "Tick-by-tick not supported for {} — using RT Volume fallback for T&S", symbol);
                co_return Step::End;
            }
        }
        co_return Step::Default;
    };
    std::function<bool()> gone = [&] { return tx.is_closed(); };
    // An accepted request says nothing yet: only a trade that arrives counts as live.
    std::function<void(bool)> up = [&](bool on) {
        if (!on) live->store(false);
    };
    co_await stream_loop(symbol, texts, request, handle, gone, up);
}

// Sends two sorts of update on one channel: the total volume with a VWAP of 0.0, and the VWAP with
// a total volume of 0.0. When trades is given, it also passes the prints found in the reports to
// the trades channel while tick-by-tick is not live.
asio::awaitable<void> rtvolume_task(tws::Contract contract, std::string symbol, ClientRef client,
                                    rt::AsyncSender<RtVolumeUpdate> tx, std::optional<RtVolumeTrades> trades) {
    static constexpr StreamTexts texts{
        "Failed to subscribe to RT Volume for {}: {}, retrying in 2s...",
        "RT Volume subscription active for {}",
        "RT Volume tick error for {}: {}",
        "RT Volume stream ended for {}, re-subscribing in 2s...",
        "RtVolume receiver dropped for {}, stopping retry loop",
    };
    constexpr int kVolume = 8, kRtVolume = 48;
    Request request = [&] { return tws::async_market_data(*client, contract, "233", false, false); };
    ItemHandler handle = [&](tws::StreamItem& item) -> asio::awaitable<Step> {
        if (auto* s = std::get_if<tws::TickSize>(&item); s && s->tick_type == kVolume) {
            // The reported size is scaled by 100 before it is sent: 1250 becomes 125000.
            RtVolumeUpdate volume{s->size * 100, 0.0};
            const bool sent = co_await tx.send(volume);
            if (sent) co_return Step::Next;
            log(kTarget, level_enum::debug, "Volume receiver dropped for {}", symbol);
            co_return Step::End;
        }
        if (auto* s = std::get_if<tws::TickString>(&item); s && s->tick_type == kRtVolume) {
            auto report = parse_rt_volume(s->value);
            // A report that does not parse is dropped without a log line, and the stream goes on.
            if (!report) co_return Step::Next;
            // The figures go out whatever the live flag says; the flag decides only about the
            // print. Their receiver is also the one whose loss ends this task.
            const bool sent = co_await tx.send(report->figures);
            if (!sent) {
                log(kTarget, level_enum::debug, "RtVolume receiver dropped for {}", symbol);
                co_return Step::End;
            }
            // While tick-by-tick delivers, the same print already came with its exchange.
            if (trades && !trades->tick_by_tick_live->load()) {
                const bool ignored = co_await trades->sender.send(std::move(report->trade));
                (void)ignored;  // a gone trades receiver does not stop the figures
            }
            co_return Step::Next;
        }
        co_return std::holds_alternative<tws::ItemError>(item) ? Step::Default : Step::Next;
    };
    std::function<bool()> gone = [&] { return tx.is_closed(); };
    // Nothing follows the state of this request, so the loop's reports go nowhere.
    std::function<void(bool)> up = [](bool) {};
    co_await stream_loop(symbol, texts, request, handle, gone, up);
}

}  // namespace

void set_resubscribe_delay(std::chrono::milliseconds delay) { g_resubscribe_ms.store(delay.count()); }
std::chrono::milliseconds resubscribe_delay() { return std::chrono::milliseconds(g_resubscribe_ms.load()); }

// --- conversions ---

std::int64_t size_from_f64(double size) noexcept {
    // NaN has to be caught first. It compares false with both limits and would reach the cast,
    // where converting it is undefined.
    if (std::isnan(size)) return 0;
    // 2^63 is the first double above the largest 64-bit integer.
    constexpr double kTop = 9223372036854775808.0;
    if (size >= kTop) return std::numeric_limits<std::int64_t>::max();
    if (size <= -kTop) return std::numeric_limits<std::int64_t>::min();
    // The value is within range here and loses its fraction toward zero: 2.9 gives 2 and -2.9
    // gives -2.
    return static_cast<std::int64_t>(size);
}

DepthUpdate depth_update(const tws::DepthRow& row) {
    DepthUpdate u;
    // A row without a market maker gets an empty exchange text.
    u.exchange = row.market_maker.value_or(std::string());
    u.price = row.price;
    u.size = size_from_f64(row.size);
    u.position = row.position;
    u.side = depth_side_from_code(row.side);
    u.operation = depth_operation_from_code(row.operation);
    return u;
}

std::string utc_time_of_day(long long epoch_seconds) {
    // The remainder takes the sign of the time, so moments before 1970 are wrapped into the day:
    // -1 becomes 86399 and prints as 23:59:59.
    long long s = epoch_seconds % 86400;
    if (s < 0) s += 86400;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

TradeUpdate trade_update(const tws::TickTrade& trade) {
    return TradeUpdate{utc_time_of_day(trade.time), trade.price, size_from_f64(trade.size), trade.exchange};
}

// Reads price, size, time in milliseconds and VWAP from fields 0, 1, 2 and 4; field 3 is not used.
// For example "10.5;3;;900;10.4" gives a print of 3 at 10.5 with an empty time, and a VWAP of
// 10.4.
std::optional<RtVolumeReport> parse_rt_volume(std::string_view text) {
    std::vector<std::string_view> fields;
    // Empty fields are kept, so that later ones stay at their positions: "a;;b" splits into three.
    // An empty text gives one empty field and then fails the count.
    for (std::size_t start = 0;;) {
        const auto end = text.find(';', start);
        fields.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (fields.size() < 5) return std::nullopt;
    auto price = parse_decimal(fields[0]);
    auto size = parse_decimal(fields[1]);
    auto vwap = parse_decimal(fields[4]);
    if (!price || !size || !vwap) return std::nullopt;
    std::string time;
    // A time that is not an integer leaves the print's time empty, but an integer that no date can
    // be made of refuses the whole report.
    if (auto ms = parse_integer(fields[2])) {
        auto t = local_time_of_day(*ms);
        if (!t) return std::nullopt;
        time = std::move(*t);
    }
    return RtVolumeReport{RtVolumeUpdate{0.0, *vwap}, TradeUpdate{std::move(time), *price, size_from_f64(*size), ""}};
}

// --- the session's parts ---

asio::awaitable<std::expected<ClientRef, std::string>> connect(const config::Args& args) {
    // Tries up to ten client ids, counting up from the configured one, and moves on only while the
    // failure looks like an id already taken. Any other failure ends the search, and the caller
    // gets the text of the last error.
    const std::string address = fmt::format("{}:{}", args.host_or_default(), args.ibkr_port.value_or(4001));
    const int base = args.client_id;
    std::string last_error;
    for (int k = 0; k < kConnectAttempts; ++k) {
        if (k > 0 && base > INT_MAX - k) break;  // no further id to try
        const int id = base + k;
        // Attempts are counted from one, so the second one, k = 1, is logged as "retry 2/10".
        const std::string suffix = k == 0 ? std::string() : fmt::format(", retry {}/{}", k + 1, kConnectAttempts);
        log(kTarget, level_enum::info, "Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
        const tws::ConnectOptions options;
        auto r = co_await tws::async_connect(address, id, options);
        if (r) {
            if (k > 0)
                log(kTarget, level_enum::warn, "Connected with alternate client_id={} (original {} was in use)", id,
                    base);
            else
                log(kTarget, level_enum::info, "Connected to IBKR at {}", address);
            co_return std::move(*r);
        }
        last_error = r.error().text();
        // The cause is recognised by its text alone. A connection closed early is treated as a
        // taken id as well, so it also leads to the next one.
        const bool id_refused =
            contains(last_error, "326") || contains(last_error, "already in use") || contains(last_error, "early eof");
        // The last attempt leaves here too, before the warning that would announce a further id.
        if (!id_refused || k == kConnectAttempts - 1) break;
        log(kTarget, level_enum::warn, "Client ID {} in use, trying {}", id, id + 1);
    }
    co_return std::unexpected(std::move(last_error));
}

asio::awaitable<std::expected<std::pair<rt::AsyncReceiver<DepthUpdate>, SharedFlag>, std::string>>
subscribe_depth(const ClientRef& client, const std::string& symbol, std::int32_t rows) {
    // No path here returns an error: a refused request shows up only inside the task, which logs
    // it and tries again.
    auto contract = tws::stock_contract(symbol);
    auto [tx, rx] = rt::channel<DepthUpdate>(kDepthCapacity);
    // True from the start, before the task has asked for anything; the first answer then confirms
    // or clears it.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    log(kTarget, level_enum::info, "Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    auto ex = co_await asio::this_coro::executor;
    // The task outlives this call, so it gets its own copies and moved values, never references to
    // the parameters.
    rt::spawn(ex, depth_task(std::move(contract), symbol, client, rows, std::move(tx), flag));
    co_return std::pair(std::move(rx), std::move(flag));
}

asio::awaitable<TradesStart> subscribe_trades(const ClientRef& client, const std::string& symbol) {
    auto contract = tws::stock_contract(symbol);
    auto [tx, rx] = rt::channel<TradeUpdate>(kTradesCapacity);
    // False until the first trade arrives, so RT Volume prints carry the tape from the beginning.
    auto live = std::make_shared<std::atomic<bool>>(false);
    log(kTarget, level_enum::info, "Subscribing to tick-by-tick trades for {}", symbol);
    auto ex = co_await asio::this_coro::executor;
    // The sender is copied here and not moved, because the caller gets it too and can hand it to
    // the RT Volume task, which then writes to the same channel.
    rt::spawn(ex, trades_task(std::move(contract), symbol, client, tx, live));
    co_return TradesStart{std::move(tx), std::move(rx), std::move(live)};
}

asio::awaitable<rt::AsyncReceiver<RtVolumeUpdate>> subscribe_rtvolume(const ClientRef& client,
                                                                      const std::string& symbol,
                                                                      std::optional<RtVolumeTrades> trades) {
    auto contract = tws::stock_contract(symbol);
    auto [tx, rx] = rt::channel<RtVolumeUpdate>(kRtVolumeCapacity);
    log(kTarget, level_enum::info, "Subscribing to RT Volume for {}", symbol);
    auto ex = co_await asio::this_coro::executor;
    rt::spawn(ex, rtvolume_task(std::move(contract), symbol, client, std::move(tx), std::move(trades)));
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    co_return std::move(rx);
}

asio::awaitable<ContractDetails> fetch_company_info(const ClientRef& client, const std::string& symbol) {
    auto contract = tws::stock_contract(symbol);
    auto r = co_await tws::async_contract_details(client, std::move(contract));
    // A failed request and an empty answer both end as nullopt; only the log tells them apart.
    if (!r) {
        log(kTarget, level_enum::warn, "Failed to fetch contract details for {}: {}", symbol, r.error().text());
        co_return std::nullopt;
    }
    if (r->empty()) {
        log(kTarget, level_enum::warn, "No contract details found for {}", symbol);
        co_return std::nullopt;
    }
    // When several contracts match, the first one is taken. The check above makes sure there is
    // one.
    const auto& d = r->front();
    log(kTarget, level_enum::info, "{}: {} | {} / {}", symbol, d.long_name, d.industry, d.category);
    co_return std::make_tuple(d.long_name, d.industry, d.category);
}

}  // namespace depthscope::ibkr
