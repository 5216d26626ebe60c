/*
 * Routes a named call from a window to its handler and sees that the call is answered. Inline
 * commands run and answer on the calling thread. Task commands have their arguments parsed and
 * prechecked first, then run as coroutines on the runtime, where each handler decodes its
 * arguments, awaits a command body and returns a Reply of JSON or error text. Commands whose order
 * matters reserve their places in queues held by CombinedState before the task is spawned, because
 * tasks may start in any order.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 misreads Asio's coroutine frame delete
#include "app/dispatch.hpp"

#include "app/config_cmds.hpp"
#include "app/diag_cmds.hpp"
#include "app/ipc_args.hpp"
#include "app/l2_cmds.hpp"
#include "app/l2_depth_cmds.hpp"
#include "app/locate_cmds.hpp"
#include "app/order_cmds.hpp"
#include "app/shell_handle.hpp"
#include "app/state.hpp"
#include "app/trading_cmds.hpp"
#include "core/json_read.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

namespace app {

namespace {

namespace asio = boost::asio;
using ipc::Json;
using Reply = Call::Reply;
template <class T>
using Result = config_cmds::Result<T>;

// Everything a task command has: the application, the shared state, the call and its arguments.
struct TaskCall {
    // Shared ownership, because the task runs on after dispatch_command has returned; the handlers
    // pass plain references to these objects into the command bodies.
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<CombinedState> state;
    Call call;
    Json args;
    // The market-data commands' place in the order they were sent, and when they were sent.
    std::optional<rt::AsyncMutex<>::Place> place;
    // Filled in for each task command, but read only when `place` is set: run_task then publishes
    // it for as long as the body runs.
    std::chrono::steady_clock::time_point sent;
    // The login commands' places in the order they were sent: for the keyring, for the file.
    std::optional<rt::AsyncMutex<>::Place> login_turn;
    // Set for Login::Save alone; a Login::Read command gets just the first of the two places.
    std::optional<rt::AsyncMutex<>::Place> login_apply;

    const std::string& name() const { return call.command(); }
};

using TaskBody = asio::awaitable<Reply> (*)(TaskCall&);
using InlineBody = void (*)(AppHandle&, const Call&);
// Why the arguments are refused before the command takes its turn; none when they pass.
using Precheck = std::optional<std::string> (*)(const Json& args);

// Read reserves a place in login_turn; Save reserves one in login_turn and one in login_apply.
enum class Login { None, Read, Save };

// One row of the command table. Exactly one of the two bodies is set. The fields after them count
// for task commands only, since dispatch_command runs an inline body before it looks at them.
struct Command {
    std::string_view name;
    InlineBody inline_body = nullptr;
    TaskBody task_body = nullptr;
    bool in_order = false;  // changes the market-data session: takes its turn in the order sent
    Login login = Login::None;  // reads or saves the broker login: in the order sent
    Precheck precheck = nullptr;
};

// A market-data symbol is checked as an order's is: a refused one reaches no source, no log line
// and no earlier connect (which a command taking its turn would end). An empty one, or one that is
// no text, is the body's to refuse.
std::optional<std::string> md_symbol_refusal(const Json& args) {
    // An empty result means "go on", not "valid". With {"symbol": 5} or no symbol at all the
    // precheck passes, and the handler's own decoding then answers with its usual argument error.
    const auto it = args.find("symbol");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    const auto trimmed = l2_cmds::normalize_symbol(it->get_ref<const std::string&>());
    if (!trimmed) return std::nullopt;
    // The normalized text is checked rather than the raw argument, so what normalizing removes
    // cannot cause a refusal.
    return trading_cmds::symbol_refusal(*trimmed);
}

// Compact text with non-ASCII characters left as they are. Invalid UTF-8 is replaced by U+FFFD;
// the library's default handler would throw instead, and the command's result would be lost.
std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Taken by result types that have a to_json member. A vector has none, so the hotkey list needs
// the overload below; a new result type with neither fails to compile in reply.
template <class T>
Json to_wire(const T& v)
    requires requires { { v.to_json() } -> std::convertible_to<Json>; }
{
    return v.to_json();
}
Json to_wire(const std::vector<core::config::HotkeyBinding>& list) {
    // Made an array from the start, so that an empty list goes out as [] and not as null.
    Json out = Json::array();
    for (const auto& h : list) {
        Json e;
        to_json(e, h);
        out.push_back(std::move(e));
    }
    return out;
}

Reply reply(const Result<void>& r) {
    if (!r) return std::unexpected(r.error());
    // A command without a result answers with the JSON text null, since the receiver expects JSON
    // on success as well.
    return std::string("null");
}
template <class T>
Reply reply(const Result<T>& r) {
    // Error texts pass through unchanged and are not JSON-encoded; only values go through to_wire.
    if (!r) return std::unexpected(r.error());
    return json_text(to_wire(*r));
}

// An argument read by a record reader (objects, lists of records).
template <class R>
std::expected<R, std::string> record_arg(const Json& args, std::string_view cmd, std::string_view key) {
    // The value found is dumped to text and parsed again to become the Json type that the record
    // readers take. A missing key is an error here, with no default.
    auto it = args.find(key);
    if (it == args.end())
        return std::unexpected(ipc::invalid_args(cmd, key, fmt::format("command {} missing required key {}", cmd, key)));
    // The arguments were parsed with the depth bound, so this copy cannot recurse too deep.
    auto r = core::json_read::from_value<R>(core::json_read::Json::parse(it->dump()));
    // The reader knows only the record, so its error is wrapped with the command and the key to
    // show which argument was at fault.
    if (!r) return std::unexpected(ipc::invalid_args(cmd, key, r.error()));
    return r;
}

// ---- inline commands ----

void answer(const Call& call, const std::expected<void, std::string>& r) {
    if (r) call.resolve("null");
    else call.reject(r.error());
}

constexpr std::string_view kNoWindows = "No windows in this process";

void open_panel(AppHandle& app, const Call& call, std::expected<void, std::string> (*open)(shell::App&, bool)) {
    const auto args = ipc::parse_args(call.command(), call.args_json());
    if (!args) return call.reject(args.error());
    // Arguments are decoded before the windows are looked up, so a wrong alwaysOnTop is reported
    // even in a process that has no windows.
    auto on_top = ipc::arg<bool>(*args, call.command(), "alwaysOnTop");
    if (!on_top) return call.reject(on_top.error());
    shell::App* windows = app.windows();
    if (!windows) return call.reject(std::string(kNoWindows));
    // The panel function runs here on the dispatching thread, and the call is answered before
    // dispatch_command returns.
    answer(call, open(*windows, *on_top));
}

// Hiding a panel that does not exist does nothing; without windows none exists.
void close_panel(AppHandle& app, const Call& call, std::expected<void, std::string> (*close)(shell::App&)) {
    shell::App* windows = app.windows();
    if (!windows) return call.resolve("null");
    answer(call, close(*windows));
}

// Being inline, it needs no application state and answers even before that state has been set up.
void get_version(AppHandle&, const Call& call) { call.resolve(json_text(Json(config_cmds::get_version()))); }
void open_detached_panel(AppHandle& app, const Call& call) { open_panel(app, call, &config_cmds::open_detached_panel); }
void close_detached_panel(AppHandle& app, const Call& call) { close_panel(app, call, &config_cmds::close_detached_panel); }
void open_locator_panel(AppHandle& app, const Call& call) { open_panel(app, call, &config_cmds::open_locator_panel); }
void close_locator_panel(AppHandle& app, const Call& call) { close_panel(app, call, &config_cmds::close_locator_panel); }
void toggle_debug(AppHandle&, const Call& call) { call.resolve(config_cmds::toggle_debug().to_json()); }

// ---- task commands: arguments decoded in table order, then the body ----

asio::awaitable<Reply> get_hotkeys(TaskCall& c) {
    // Calling the body only builds an awaitable; the co_await runs it. Awaitables are move-only,
    // hence the std::move. The references handed over stay valid because `c` lives in run_task's
    // frame until after the answer. Most handlers below follow this shape.
    auto body = config_cmds::get_hotkeys(*c.state);
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> get_config(TaskCall& c) {
    // std::exchange hands the place over and leaves nullopt behind. A plain move would leave an
    // optional that still counts as set, holding a moved-from place.
    auto body = config_cmds::get_config(*c.app, *c.state, std::exchange(c.login_turn, std::nullopt));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> save_config(TaskCall& c) {
    auto config = record_arg<ConfigPayload>(c.args, c.name(), "config");
    // On this path the two login places stay in `c` and are destroyed together with the task,
    // after the error has been answered.
    if (!config) co_return std::unexpected(config.error());
    auto body = config_cmds::save_config(*c.app, *c.state, std::move(*config), std::exchange(c.login_turn, std::nullopt),
                                         std::exchange(c.login_apply, std::nullopt));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> get_l2_settings(TaskCall& c) {
    auto body = config_cmds::get_l2_settings(*c.app, *c.state);
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> save_l2_settings(TaskCall& c) {
    L2SettingsArgs a;
    const std::string_view cmd = c.name();
    auto text = [&](std::string_view key, std::string& out) -> std::expected<void, std::string> {
        auto v = ipc::arg<std::string>(c.args, cmd, key);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    };
    auto flag = [&](std::string_view key, bool& out) -> std::expected<void, std::string> {
        auto v = ipc::arg<bool>(c.args, cmd, key);
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
    };
    // opt_arg gives an expected that holds an optional: no value is a success with an empty
    // optional, and only the outer expected carries a failure.
    auto optional_text = [&](std::string_view key, std::optional<std::string>& out) -> std::expected<void, std::string> {
        auto v = ipc::opt_arg<std::string>(c.args, cmd, key);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    };
    // A braced list is evaluated in written order, so all ten arguments are decoded before the
    // loop looks at the first result. If apiKey and quicUrl are both wrong, the answer is apiKey's
    // error. The half-filled struct is then dropped without reaching the body.
    for (auto r : {text("remote", a.remote), text("apiKey", a.api_key), text("protocol", a.protocol),
                   text("quicUrl", a.quic_url), text("tunnelQuicUrl", a.tunnel_quic_url),
                   text("tunnelIbkrHost", a.tunnel_ibkr_host), flag("brokerTunnel", a.broker_tunnel),
                   flag("luldEnabled", a.luld_enabled), text("marketDataSource", a.market_data_source),
                   optional_text("apiKeyAction", a.api_key_action)}) {
        if (!r) co_return std::unexpected(r.error());
    }
    auto body = config_cmds::save_l2_settings(*c.app, *c.state, std::move(a));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> close_window(TaskCall& c) {
    auto body = config_cmds::close_window(*c.app);
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> save_theme(TaskCall& c) {
    auto theme = ipc::arg<std::string>(c.args, c.name(), "theme");
    if (!theme) co_return std::unexpected(theme.error());
    auto body = config_cmds::save_theme(*c.app, *c.state, std::move(*theme));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> get_ui_settings(TaskCall& c) {
    auto body = config_cmds::get_ui_settings(*c.state);
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> get_order_settings(TaskCall& c) {
    auto body = config_cmds::get_order_settings(*c.state);
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> save_order_settings(TaskCall& c) {
    // The settings arrive as one nested object, so they go through the record reader and not
    // through ipc::arg, which the single values use.
    auto settings = record_arg<OrderSettingsPayload>(c.args, c.name(), "settings");
    if (!settings) co_return std::unexpected(settings.error());
    auto body = config_cmds::save_order_settings(*c.app, *c.state, std::move(*settings));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> save_hotkeys(TaskCall& c) {
    auto hotkeys = record_arg<std::vector<core::config::HotkeyBinding>>(c.args, c.name(), "hotkeys");
    if (!hotkeys) co_return std::unexpected(hotkeys.error());
    auto body = config_cmds::save_hotkeys(*c.app, *c.state, std::move(*hotkeys));
    auto r = co_await std::move(body);
    co_return reply(r);
}

// ---- broker session ----

Reply reply(const trading_cmds::Answer& r) {
    // The value is JSON already and needs no to_wire. As a non-template, this overload also wins
    // over the generic one wherever both would fit.
    if (!r) return std::unexpected(r.error());
    return json_text(*r);
}

asio::awaitable<Reply> connect_broker(TaskCall& c) {
    // Unlike the other bodies, this one gets the shared pointers themselves, so it can keep the
    // application and the state alive beyond this command.
    auto body = trading_cmds::connect_broker(c.app, c.state);
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> disconnect_broker(TaskCall& c) {
    auto body = trading_cmds::disconnect_broker(*c.app, *c.state);
    co_await std::move(body);
    // The body returns nothing, so a disconnect has no error of its own to report; only an
    // exception, caught in run_task, would reject the call.
    co_return std::string("null");
}

asio::awaitable<Reply> switch_account(TaskCall& c) {
    auto account = ipc::arg<std::string>(c.args, c.name(), "accountId");
    if (!account) co_return std::unexpected(account.error());
    auto body = trading_cmds::switch_account(*c.app, *c.state, std::move(*account));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> get_trading_state(TaskCall& c) {
    auto body = trading_cmds::get_trading_state(*c.state);
    auto r = co_await std::move(body);
    // The body's result is plain JSON with no error side, so it is turned into text directly.
    co_return json_text(r);
}

asio::awaitable<Reply> refresh(TaskCall& c) {
    auto body = trading_cmds::do_refresh(*c.app, *c.state);
    co_await std::move(body);
    co_return std::string("null");
}

asio::awaitable<Reply> get_session_orders(TaskCall& c) {
    auto body = trading_cmds::get_session_orders(*c.app);
    auto r = co_await std::move(body);
    co_return reply(r);
}

// ---- orders, search, short locates ----

// Each argument of `keys` decoded into its slot, in order; the first failure is the answer.
template <class... T, class... K>
std::expected<void, std::string> args_into(const TaskCall& c, std::pair<K, T*>... slots) {
    // Each slot pairs a JSON key with a pointer, and the pointer's type decides what ipc::arg is
    // asked for. The comma fold runs left to right; after a failure the remaining slots return at
    // once. If place_order is sent a good symbol and a bad side, symbol is filled, side's error is
    // the answer, and orderType and quantity keep their initial values.
    std::expected<void, std::string> r;
    auto one = [&](auto key, auto* out) {
        if (!r) return;
        auto v = ipc::arg<std::remove_pointer_t<decltype(out)>>(c.args, c.name(), key);
        if (!v) r = std::unexpected(v.error());
        else *out = std::move(*v);
    };
    (one(slots.first, slots.second), ...);
    return r;
}

asio::awaitable<Reply> place_order(TaskCall& c) {
    trading_cmds::PlaceOrderArgs a;
    // Decoding follows a fixed order: symbol, side, orderType, quantity, price, stopPrice, tif,
    // accountId. When several are wrong, the caller sees the error of the first in that order, so
    // moving a step changes which error is reported.
    auto decoded = args_into(c, std::pair{"symbol", &a.symbol}, std::pair{"side", &a.side},
                             std::pair{"orderType", &a.order_type}, std::pair{"quantity", &a.quantity});
    if (!decoded) co_return std::unexpected(decoded.error());
    auto price = ipc::opt_arg<double>(c.args, c.name(), "price");
    if (!price) co_return std::unexpected(price.error());
    auto stop = ipc::opt_arg<double>(c.args, c.name(), "stopPrice");
    if (!stop) co_return std::unexpected(stop.error());
    auto tif = ipc::arg<std::string>(c.args, c.name(), "tif");
    if (!tif) co_return std::unexpected(tif.error());
    auto account = ipc::opt_arg<std::string>(c.args, c.name(), "accountId");
    if (!account) co_return std::unexpected(account.error());
    a.price = *price;
    a.stop_price = *stop;
    a.tif = std::move(*tif);
    a.account_id = std::move(*account);
    // Reached only when every argument has decoded, so a malformed call never gets as far as the
    // order code.
    auto body = trading_cmds::place_order(*c.app, *c.state, std::move(a));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> cancel_order(TaskCall& c) {
    auto id = ipc::arg<std::string>(c.args, c.name(), "orderChainId");
    if (!id) co_return std::unexpected(id.error());
    auto account = ipc::opt_arg<std::string>(c.args, c.name(), "accountId");
    // Passing this test does not mean an account was given: the optional inside may be empty, and
    // it goes on to the body in that state.
    if (!account) co_return std::unexpected(account.error());
    auto body = trading_cmds::cancel_order(*c.app, *c.state, std::move(*id), std::move(*account));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> close_symbol_position(TaskCall& c) {
    std::string symbol;
    double fraction = 0;
    auto decoded = args_into(c, std::pair{"symbol", &symbol}, std::pair{"fraction", &fraction});
    if (!decoded) co_return std::unexpected(decoded.error());
    auto price = ipc::opt_arg<double>(c.args, c.name(), "price");
    if (!price) co_return std::unexpected(price.error());
    auto code = ipc::opt_arg<std::string>(c.args, c.name(), "positionCode");
    if (!code) co_return std::unexpected(code.error());
    auto account = ipc::opt_arg<std::string>(c.args, c.name(), "accountId");
    if (!account) co_return std::unexpected(account.error());
    // Here the symbol leads and the position code is optional; close_position requires both and
    // passes the code first.
    auto body = trading_cmds::close_symbol_position(*c.app, *c.state, std::move(symbol), fraction, *price,
                                                    std::move(*code), std::move(*account));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> close_position(TaskCall& c) {
    std::string code, symbol;
    auto decoded = args_into(c, std::pair{"positionCode", &code}, std::pair{"symbol", &symbol});
    if (!decoded) co_return std::unexpected(decoded.error());
    auto account = ipc::opt_arg<std::string>(c.args, c.name(), "accountId");
    if (!account) co_return std::unexpected(account.error());
    // Code and symbol are both strings, so swapping them would still compile. The body takes the
    // code first.
    auto body = trading_cmds::close_position(*c.app, *c.state, std::move(code), std::move(symbol), std::move(*account));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> search_symbol(TaskCall& c) {
    auto query = ipc::arg<std::string>(c.args, c.name(), "query");
    if (!query) co_return std::unexpected(query.error());
    auto body = trading_cmds::search_symbol(*c.app, *c.state, std::move(*query));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> subscribe_quotes(TaskCall& c) {
    // The list is decoded as a whole: one failure refuses the call, and no part of it is
    // subscribed.
    auto symbols = ipc::arg<std::vector<std::string>>(c.args, c.name(), "symbols");
    if (!symbols) co_return std::unexpected(symbols.error());
    auto body = trading_cmds::subscribe_quotes(*c.app, *c.state, std::move(*symbols));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> get_short_locate_destinations(TaskCall& c) {
    auto body = trading_cmds::get_short_locate_destinations(*c.app, *c.state);
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> get_short_locate_requests(TaskCall& c) {
    auto body = trading_cmds::get_short_locate_requests(*c.app, *c.state);
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> request_short_locate(TaskCall& c) {
    std::string symbol, destination;
    std::int64_t quantity = 0;
    // The keys are decoded in the order symbol, quantity, destination, which is also the order of
    // the body's parameters.
    auto decoded = args_into(c, std::pair{"symbol", &symbol}, std::pair{"quantity", &quantity},
                             std::pair{"destination", &destination});
    if (!decoded) co_return std::unexpected(decoded.error());
    auto body = trading_cmds::request_short_locate(*c.app, *c.state, std::move(symbol), quantity, std::move(destination));
    auto r = co_await std::move(body);
    co_return reply(r);
}

using LocateAction = asio::awaitable<trading_cmds::Answer> (*)(AppHandle&, CombinedState&, std::string);

asio::awaitable<Reply> locate_action(TaskCall& c, LocateAction action) {
    // Accepting and declining share this decoding. Errors still name the command that was really
    // called, because c.name() comes from the call and not from this function.
    auto id = ipc::arg<std::string>(c.args, c.name(), "locateId");
    if (!id) co_return std::unexpected(id.error());
    auto body = action(*c.app, *c.state, std::move(*id));
    auto r = co_await std::move(body);
    co_return reply(r);
}

// Not a coroutine itself: it returns locate_action's awaitable. That is allowed because `c` refers
// to run_task's own object, which outlives this wrapper's frame.
asio::awaitable<Reply> accept_short_locate(TaskCall& c) {
    return locate_action(c, &trading_cmds::accept_short_locate);
}
asio::awaitable<Reply> decline_short_locate(TaskCall& c) {
    return locate_action(c, &trading_cmds::decline_short_locate);
}

// ---- diagnostics and DXtrade stream settings ----

asio::awaitable<Reply> diag_log(TaskCall& c) {
    auto msg = ipc::arg<std::string>(c.args, c.name(), "msg");
    if (!msg) co_return std::unexpected(msg.error());
    // The qualification is needed: a bare diag_log would find this handler instead of the function
    // that writes the line.
    diag_cmds::diag_log(*msg);
    co_return std::string("null");
}

// The label comes from the call itself, not from an argument, so the answer is the window the call
// was made for.
asio::awaitable<Reply> diag_get_window_label(TaskCall& c) { co_return reply(diag_cmds::diag_get_window_label(c.call.window())); }

asio::awaitable<Reply> diag_ping_locator(TaskCall& c) {
    auto tick = ipc::arg<std::uint64_t>(c.args, c.name(), "tick");
    if (!tick) co_return std::unexpected(tick.error());
    // The tick only goes into the log line beside the window's label; the answer is the backend's
    // clock in milliseconds.
    co_return reply(diag_cmds::diag_ping_locator(c.call.window(), *tick));
}

asio::awaitable<Reply> dxtrade_get_tunables(TaskCall&) { co_return reply(diag_cmds::dxtrade_get_tunables()); }

// Shared by the three interval commands, which differ only in `which`. That value ends up as a row
// number in the setter table of diag_cmds.
asio::awaitable<Reply> set_interval(TaskCall& c, diag_cmds::Interval which) {
    auto secs = ipc::arg<std::uint64_t>(c.args, c.name(), "secs");
    if (!secs) co_return std::unexpected(secs.error());
    auto body = diag_cmds::set_interval(*c.state, which, *secs);
    auto r = co_await std::move(body);
    co_return reply(r);
}

// The boolean counterpart of set_interval: the argument key is "enabled", and Switch picks the
// row.
asio::awaitable<Reply> set_switch(TaskCall& c, diag_cmds::Switch which) {
    auto enabled = ipc::arg<bool>(c.args, c.name(), "enabled");
    if (!enabled) co_return std::unexpected(enabled.error());
    auto body = diag_cmds::set_switch(*c.state, which, *enabled);
    auto r = co_await std::move(body);
    co_return reply(r);
}

// This wrapper and those after it tie a command name to one enumerator and return the shared
// coroutine's awaitable without awaiting it.
asio::awaitable<Reply> dxtrade_set_keepalive_secs(TaskCall& c) { return set_interval(c, diag_cmds::Interval::Keepalive); }
asio::awaitable<Reply> dxtrade_set_http_refresh_secs(TaskCall& c) {
    return set_interval(c, diag_cmds::Interval::HttpRefresh);
}
asio::awaitable<Reply> dxtrade_set_periodic_log_secs(TaskCall& c) {
    return set_interval(c, diag_cmds::Interval::PeriodicLog);
}
asio::awaitable<Reply> dxtrade_set_wire_log(TaskCall& c) { return set_switch(c, diag_cmds::Switch::WireLog); }
asio::awaitable<Reply> dxtrade_set_reuse_http_session(TaskCall& c) {
    return set_switch(c, diag_cmds::Switch::ReuseHttpSession);
}
asio::awaitable<Reply> dxtrade_set_reuse_tracking_id(TaskCall& c) {
    return set_switch(c, diag_cmds::Switch::ReuseTrackingId);
}

// ---- market-data session ----

asio::awaitable<Reply> connect_l1(TaskCall& c) {
    // Dispatch has already run md_symbol_refusal on this symbol, but that check lets a missing or
    // non-text one through, so the decoding here must still be able to refuse it.
    auto symbol = ipc::arg<std::string>(c.args, c.name(), "symbol");
    if (!symbol) co_return std::unexpected(symbol.error());
    auto body = l2_cmds::connect_l1(*c.app, *c.state, std::move(*symbol));
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> connect_l2(TaskCall& c) {
    auto symbol = ipc::arg<std::string>(c.args, c.name(), "symbol");
    if (!symbol) co_return std::unexpected(symbol.error());
    // Decoded after the symbol, so a call with both wrong is answered with the symbol's error.
    auto depth = ipc::arg<std::uint64_t>(c.args, c.name(), "depth");
    if (!depth) co_return std::unexpected(depth.error());
    auto body = l2_cmds::connect_l2(*c.app, *c.state, std::move(*symbol), *depth);
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> disconnect_l2(TaskCall& c) {
    auto body = l2_cmds::disconnect_l2(*c.app, *c.state);
    // Its row is marked in_order, so run_task already holds the market-data turn here, and a
    // connect sent earlier has finished its body.
    co_await std::move(body);
    co_return std::string("null");
}

asio::awaitable<Reply> set_l2_depth(TaskCall& c) {
    auto depth = ipc::arg<std::uint64_t>(c.args, c.name(), "depth");
    if (!depth) co_return std::unexpected(depth.error());
    auto body = l2_cmds::set_l2_depth(*c.app, *c.state, *depth);
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> toggle_depth_off(TaskCall& c) {
    auto body = l2_cmds::toggle_depth_off(*c.app, *c.state);
    // Switching depth off yields no result to pass on, while toggle_depth_on may answer with an
    // error.
    co_await std::move(body);
    co_return std::string("null");
}

asio::awaitable<Reply> toggle_depth_on(TaskCall& c) {
    auto body = l2_cmds::toggle_depth_on(*c.app, *c.state);
    auto r = co_await std::move(body);
    co_return reply(r);
}

asio::awaitable<Reply> connect_symbol(TaskCall& c) {
    auto symbol = ipc::arg<std::string>(c.args, c.name(), "symbol");
    if (!symbol) co_return std::unexpected(symbol.error());
    // The body lives in config_cmds, yet the command takes its turn with the other market-data
    // commands, since the order depends on its table row alone.
    auto body = config_cmds::connect_symbol(*c.app, *c.state, std::move(*symbol));
    auto r = co_await std::move(body);
    co_return reply(r);
}

// The commands in the order their names are compared. The trading and market-data commands join
// at their places once their bodies exist; until then their names are not commands.
constexpr std::array kCommands{
    Command{"connect_broker", nullptr, &connect_broker},
    Command{"disconnect_broker", nullptr, &disconnect_broker},
    Command{"switch_account", nullptr, &switch_account},
    Command{"get_trading_state", nullptr, &get_trading_state},
    Command{"place_order", nullptr, &place_order},
    Command{"cancel_order", nullptr, &cancel_order},
    Command{"close_symbol_position", nullptr, &close_symbol_position},
    Command{"close_position", nullptr, &close_position},
    Command{"search_symbol", nullptr, &search_symbol},
    Command{"subscribe_quotes", nullptr, &subscribe_quotes},
    Command{"refresh", nullptr, &refresh},
    Command{"get_hotkeys", nullptr, &get_hotkeys},
    Command{"get_short_locate_destinations", nullptr, &get_short_locate_destinations},
    Command{"get_short_locate_requests", nullptr, &get_short_locate_requests},
    Command{"request_short_locate", nullptr, &request_short_locate},
    Command{"accept_short_locate", nullptr, &accept_short_locate},
    Command{"decline_short_locate", nullptr, &decline_short_locate},
    Command{"get_session_orders", nullptr, &get_session_orders},
    Command{"diag_log", nullptr, &diag_log},
    Command{"diag_get_window_label", nullptr, &diag_get_window_label},
    Command{"diag_ping_locator", nullptr, &diag_ping_locator},
    Command{"dxtrade_get_tunables", nullptr, &dxtrade_get_tunables},
    Command{"dxtrade_set_keepalive_secs", nullptr, &dxtrade_set_keepalive_secs},
    Command{"dxtrade_set_http_refresh_secs", nullptr, &dxtrade_set_http_refresh_secs},
    Command{"dxtrade_set_periodic_log_secs", nullptr, &dxtrade_set_periodic_log_secs},
    Command{"dxtrade_set_wire_log", nullptr, &dxtrade_set_wire_log},
    Command{"dxtrade_set_reuse_http_session", nullptr, &dxtrade_set_reuse_http_session},
    Command{"dxtrade_set_reuse_tracking_id", nullptr, &dxtrade_set_reuse_tracking_id},
    Command{"connect_l1", nullptr, &connect_l1, true, Login::None, &md_symbol_refusal},
    Command{"connect_l2", nullptr, &connect_l2, true, Login::None, &md_symbol_refusal},
    Command{"disconnect_l2", nullptr, &disconnect_l2, true},
    Command{"set_l2_depth", nullptr, &set_l2_depth, true},
    Command{"toggle_depth_off", nullptr, &toggle_depth_off, true},
    Command{"toggle_depth_on", nullptr, &toggle_depth_on, true},
    Command{"get_config", nullptr, &get_config, false, Login::Read},
    Command{"save_config", nullptr, &save_config, false, Login::Save},
    Command{"get_l2_settings", nullptr, &get_l2_settings},
    Command{"save_l2_settings", nullptr, &save_l2_settings, true},
    Command{"get_version", &get_version, nullptr},
    Command{"connect_symbol", nullptr, &connect_symbol, true, Login::None, &md_symbol_refusal},
    Command{"close_window", nullptr, &close_window},
    Command{"save_theme", nullptr, &save_theme},
    Command{"get_ui_settings", nullptr, &get_ui_settings},
    Command{"get_order_settings", nullptr, &get_order_settings},
    Command{"save_order_settings", nullptr, &save_order_settings},
    Command{"save_hotkeys", nullptr, &save_hotkeys},
    Command{"open_detached_panel", &open_detached_panel, nullptr},
    Command{"close_detached_panel", &close_detached_panel, nullptr},
    Command{"open_locator_panel", &open_locator_panel, nullptr},
    Command{"close_locator_panel", &close_locator_panel, nullptr},
    Command{"toggle_debug", &toggle_debug, nullptr},
};

// Takes the call by value so that the coroutine frame owns what the handlers refer to: the
// application, the state and the parsed arguments. The steps are to wait for the turn if there is
// one, run the body, clear the turn's mark and answer.
asio::awaitable<void> run_task(TaskCall c, TaskBody body) {
    // Held to the end, past the answer: the next command's effects and answer come after these.
    std::optional<rt::AsyncGuard<void>> turn;
    if (c.place) {
        // Waits for the turn reserved on arrival. If A was sent before B, B waits here until A's
        // task has ended, even when B's task is the first to start.
        auto claiming = std::move(*c.place).claim();
        c.place.reset();
        turn.emplace(co_await std::move(claiming));
        // Stored only once the turn is held, so the mark belongs to the command that is running
        // and not to one still waiting.
        c.state->l2_turn_sent.store(c.sent);
    }
    Reply r;
    // The handler call is inside the try as well as the await, because the wrappers that are no
    // coroutines run at once. An exception from either becomes the error answer; without this the
    // call would be left unanswered.
    try {
        auto work = body(c);
        r = co_await std::move(work);
    } catch (const std::exception& e) {
        r = std::unexpected(fmt::format("Command {} failed: {}", c.name(), e.what()));
    }
    // Cleared while the lock is still held. Done after its release, this could wipe the mark the
    // next command has just stored.
    if (turn) c.state->l2_turn_sent.store({});
    // Decoding errors, body errors and results all meet here, so a handler must return its Reply
    // and never answer the call itself.
    c.call.answer(std::move(r));
}

}  // namespace

// True means the call is taken care of, whether it was resolved, rejected or handed to a task, so
// it says nothing about success. False means the name is unknown and the call has not been
// answered; that is left to the caller.
bool dispatch_command(AppHandle& app, const Call& call) {
    const std::string_view name = call.command();
    for (const Command& cmd : kCommands) {
        if (cmd.name != name) continue;
        // Comes before the state check and the argument parsing, so an inline body must do its own
        // parsing, as open_panel does.
        if (cmd.inline_body) {
            cmd.inline_body(app, call);
            return true;
        }
        auto state = app.state();
        if (!state) {
            call.reject("The application state is not set up yet");
            return true;
        }
        auto args = ipc::parse_args(name, call.args_json());
        if (!args) {
            call.reject(args.error());
            return true;
        }
        // Placed ahead of the reservations: a refused command takes no place in a queue and
        // signals no arrival, so the commands before it go on undisturbed.
        if (cmd.precheck) {
            if (auto refused = cmd.precheck(*args)) {
                call.reject(std::move(*refused));
                return true;
            }
        }
        rt::Runtime& runtime = app.runtime();
        // From here on the state must be reached through task.state, since `state` has been moved
        // from. shared_from_this requires the AppHandle to be owned by a shared_ptr already.
        TaskCall task{app.shared_from_this(), std::move(state), call, std::move(*args), std::nullopt,
                      std::chrono::steady_clock::now(), std::nullopt, std::nullopt};
        // Taken here, as the call arrives: the tasks themselves may start in any order.
        if (cmd.in_order) {
            // Reserved before the arrival is signalled, so whoever the signal wakes finds this
            // command already in the queue.
            task.place.emplace(task.state->l2_connect_lock.reserve());
            task.state->l2_arrival.send({});
        }
        // Reserving does not wait, so places follow the order of the dispatch calls. For
        // get_config followed by save_config, the read is ahead of the save in login_turn, while
        // the save alone enters login_apply.
        if (cmd.login != Login::None) task.login_turn.emplace(task.state->login_turn.reserve());
        if (cmd.login == Login::Save) task.login_apply.emplace(task.state->login_apply.reserve());
        // Returns without waiting for the task; the answer comes later through the copy of the
        // call that the task carries.
        rt::spawn(runtime.executor(), run_task(std::move(task), cmd.task_body));
        return true;
    }
    return false;
}

// Adapts a window's invocation to a Call and dispatches that. An unknown name gives false and
// leaves the invocation unanswered.
bool dispatch_command(shell::App& app, const shell::Invocation& inv) {
    // The invocation is captured by copy because a task may answer after this function has
    // returned, when the reference would no longer be valid.
    Call call(inv.command(), inv.window(), inv.args_json(), [inv](Call::Reply r) {
        if (r) inv.resolve(std::move(*r));
        else inv.reject(std::move(r.error()));
    });
    return dispatch_command(*shell_handle(app), call);
}

}  // namespace app
