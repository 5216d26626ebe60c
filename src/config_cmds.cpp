/*
 * Implements the application's settings, debug, symbol and panel-window commands. Getters copy
 * values out of the shared configuration under its lock; those that show secrets read the keyring
 * first, so that lock is not held while the keyring is slow. Savers change the configuration under
 * the same lock and keep it until a blocking-pool job has written the file, so writes cannot
 * overtake each other. Passwords and API keys go to the keyring, and the page gets a mask plus a
 * state word in their place. Market-data saves may also reopen the running session, and panels are
 * hidden on close so that opening them again reuses the window.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 misreads Asio's coroutine frame delete
#include "app/config_cmds.hpp"

#include "app/l2_cmds.hpp"
#include "app/l2_payloads.hpp"
#include "app/state.hpp"
#include "core/debug.hpp"
#include "app/keyring_call.hpp"
#include "core/keyring.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace app {

namespace asio = boost::asio;

std::string ToggleDebugResult::to_json() const {
    // The path in log_file may hold bytes that are not UTF-8. The default handler would make dump
    // throw on them; replace puts U+FFFD in their place. The -1 asks for compact output on one
    // line.
    return nlohmann::ordered_json{{"enabled", enabled}, {"log_file", log_file}}.dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- payloads ----

nlohmann::ordered_json ConfigPayload::to_json() const {
    using J = nlohmann::ordered_json;
    // Unset optionals are written as null, so each key is present whatever the settings hold. The
    // two action fields are left out because they only travel from the page to read_record.
    return J{{"broker_type", broker_type},
             {"base_url", base_url},
             {"username", username},
             {"password", password},
             {"gateway_address", gateway_address},
             {"client_id", client_id ? J(*client_id) : J(nullptr)},
             {"account_id", account_id},
             {"allow_live", allow_live},
             {"theme", theme ? J(*theme) : J(nullptr)},
             {"auto_connect_broker", auto_connect_broker},
             {"auto_reconnect", auto_reconnect},
             {"debug_log_file", debug_log_file},
             {"username_state", username_state},
             {"password_state", password_state},
             {"keyring_error", keyring_error ? J(*keyring_error) : J(nullptr)}};
}

core::json_read::Result<ConfigPayload> read_record(const nlohmann::json& v, const core::json_read::Ctx& c,
                                                   std::type_identity<ConfigPayload>) {
    namespace jr = core::json_read;
    namespace k = jr::kind;
    using R = ConfigPayload;
    // The counterpart of to_json, except that the state words and keyring_error are answers only
    // and have no row here, while username_action and password_action are requests only. A new
    // setting needs a row here, a key in to_json and a line in both get_config and save_config.
    static constexpr auto table = jr::fields(
        jr::field<&R::broker_type, k::Text>("broker_type"), jr::field<&R::base_url, k::Text>("base_url", true),
        jr::field<&R::username, k::Text>("username", true), jr::field<&R::password, k::Text>("password", true),
        jr::field<&R::gateway_address, k::Text>("gateway_address"),
        jr::field<&R::client_id, k::SmallInteger>("client_id"),
        jr::field<&R::account_id, k::Text>("account_id", true), jr::field<&R::allow_live, k::Flag>("allow_live", true),
        jr::field<&R::theme, k::Text>("theme"), jr::field<&R::auto_connect_broker, k::Flag>("auto_connect_broker"),
        jr::field<&R::auto_reconnect, k::Flag>("auto_reconnect"),
        jr::field<&R::debug_log_file, k::Text>("debug_log_file"),
        jr::field<&R::username_action, k::Text>("username_action"),
        jr::field<&R::password_action, k::Text>("password_action"));
    return jr::read_object(v, c, "ConfigPayload", table);
}

nlohmann::ordered_json OrderSettingsPayload::to_json() const {
    return nlohmann::ordered_json{{"default_order_type", default_order_type},
                                  {"default_quantity", default_quantity},
                                  {"default_tif", default_tif},
                                  {"default_price_offset", default_price_offset},
                                  {"close_order_type", close_order_type},
                                  {"close_price_offset", close_price_offset}};
}

core::json_read::Result<OrderSettingsPayload> read_record(const nlohmann::json& v, const core::json_read::Ctx& c,
                                                          std::type_identity<OrderSettingsPayload>) {
    namespace jr = core::json_read;
    namespace k = jr::kind;
    using R = OrderSettingsPayload;
    // These six names match the keys to_json writes, so a record the page got can be sent back as
    // it is. Renaming one side alone breaks that.
    static constexpr auto table =
        jr::fields(jr::field<&R::default_order_type, k::Text>("default_order_type", true),
                   jr::field<&R::default_quantity, k::Number>("default_quantity", true),
                   jr::field<&R::default_tif, k::Text>("default_tif", true),
                   jr::field<&R::default_price_offset, k::Number>("default_price_offset", true),
                   jr::field<&R::close_order_type, k::Text>("close_order_type", true),
                   jr::field<&R::close_price_offset, k::Number>("close_price_offset", true));
    return jr::read_object(v, c, "OrderSettingsPayload", table);
}

nlohmann::ordered_json UiSettingsPayload::to_json() const {
    using J = nlohmann::ordered_json;
    return J{{"splash_timeout_secs", splash_timeout_secs},
             {"theme", theme ? J(*theme) : J(nullptr)},
             {"auto_connect_broker", auto_connect_broker}};
}

// A save without keyring trouble answers null. With the error "X" and key_may_be_stored set, the
// answer is {"keyringError": "X", "apiKeyMayBeStored": true}; the second key is left out when
// false, so a reader must treat its absence as no.
nlohmann::ordered_json L2SaveReply::to_json() const {
    if (!keyring_error) return nullptr;
    nlohmann::ordered_json out{{"keyringError", *keyring_error}};
    if (key_may_be_stored) out["apiKeyMayBeStored"] = true;
    return out;
}

// As get_l2_settings fills it, api_key is the mask or empty text, not the key itself. Here depth
// is reported only; save_l2_settings leaves the stored depth alone.
nlohmann::ordered_json L2SettingsPayload::to_json() const {
    return nlohmann::ordered_json{{"remote", remote},
                                  {"api_key", api_key},
                                  {"protocol", protocol},
                                  {"quic_url", quic_url},
                                  {"tunnel_quic_url", tunnel_quic_url},
                                  {"tunnel_ibkr_host", tunnel_ibkr_host},
                                  {"broker_tunnel", broker_tunnel},
                                  {"luld_enabled", luld_enabled},
                                  {"depth", depth},
                                  {"market_data_source", market_data_source},
                                  {"api_key_state", api_key_state},
                                  {"api_key_error", api_key_error ? nlohmann::ordered_json(*api_key_error)
                                                                  : nlohmann::ordered_json(nullptr)}};
}

namespace config_cmds {

namespace {

// The texts are views, so they must point at storage that outlives the Panel, as the constants
// below do; build copies them into strings for the shell.
struct Panel {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    int width, height, min_width, min_height;
};

// The four numbers are width, height and then the two minimums, so this panel opens at 420 by 600
// with a minimum of 300 by 200.
constexpr Panel kDetached{kDetachedPanel, "index.html?view=detached", "Positions & Orders", 420, 600, 300, 200};
constexpr Panel kLocator{kLocatorPanel, "index.html?view=locator", "Short Locates", 700, 260, 500, 180};

std::string missing(std::string_view label) { return fmt::format("window {} not found", label); }

// Shows, pins and focuses an existing panel, stopping at the first step that fails.
std::expected<void, std::string> reveal(shell::App& app, std::string_view label, bool always_on_top) {
    // The shell calls answer only yes or no, so a refusal at any of the three steps is reported as
    // the window not being found.
    if (!app.show_window(label)) return std::unexpected(missing(label));
    if (!app.set_always_on_top(label, always_on_top)) return std::unexpected(missing(label));
    if (!app.focus_window(label)) return std::unexpected(missing(label));
    return {};
}

// The WindowConfig values are given by position, and their order must follow the struct's. A
// refusal by open_window is reported as a label already in use, which is why callers test
// has_window first.
std::expected<void, std::string> build(shell::App& app, const Panel& p, bool always_on_top) {
    shell::WindowConfig cfg{std::string(p.label), std::string(p.url), std::string(p.title), p.width, p.height,
                            p.min_width, p.min_height, true, always_on_top, true};
    if (!app.open_window(cfg)) return std::unexpected(fmt::format("a window labelled {} already exists", p.label));
    return {};
}

// A panel that was never opened counts as hidden already, so closing it succeeds. An error is left
// only for a window that exists but cannot be hidden.
std::expected<void, std::string> hide(shell::App& app, std::string_view label) {
    if (app.has_window(label) && !app.hide_window(label)) return std::unexpected(missing(label));
    return {};
}

}  // namespace

// ---- settings commands ----

namespace {

// Runs blocking work (keyring, file writes) off the async workers. The function owns what it uses.
template <class F>
auto blocking(AppHandle& app, F f) {
    return rt::spawn_blocking(app.runtime().blocking_pool(), std::move(f));
}

// The blocking job writes its own copy of the record.
Async<void> save_file(AppHandle& app, Kestrix2Config cfg) {
    auto write = [cfg = std::move(cfg)]() -> Result<void> { return cfg.save(); };
    return blocking(app, std::move(write));
}

// The payload is the JSON text null: the event says that bindings may have changed, and a listener
// that wants them has to ask.
void announce_hotkeys(AppHandle& app) { app.emit("hotkeys-updated", "null"); }

// A secret as the getters show it: the mask when one is stored or when the keyring could not say
// (sent back, the mask keeps whatever is stored), "" when none is; and the state that tells these
// apart.
struct Shown {
    // Set by shown() only together with the unknown state; for a stored or absent secret it stays
    // empty.
    std::string text;
    std::string state;
    std::optional<std::string> why;
};

using Stored = std::expected<std::optional<std::string>, std::string>;

// Stored has three outcomes: an error when the keyring could not say, an empty optional when there
// is no entry, and a text. An entry holding empty text is shown the same way as no entry.
Shown shown(const Stored& read) {
    if (!read) return {std::string(kSecretMask), std::string(kSecretUnknown), read.error()};
    if (*read && !(*read)->empty()) return {std::string(kSecretMask), std::string(kSecretStored), std::nullopt};
    return {std::string(), std::string(kSecretNone), std::nullopt};
}

// One login entry: none when it is not stored; the error's text when the keyring could not say.
Stored stored(const core::keyring::Outcome<std::string>& read) {
    if (read) return std::optional(*read);
    // A missing entry is a proper answer and must not become an error, or a fresh installation
    // would show its login as unknown instead of absent.
    if (read.error().kind == core::keyring::KeyringError::Kind::NoEntry) return std::nullopt;
    return std::unexpected(read.error().to_string());
}

std::expected<void, std::string> check_action(std::string_view name, const std::optional<std::string>& action,
                                              std::string_view text) {
    // An absent action is valid: login_steps and api_key_action then work out the change from the
    // text itself. A named action must match one of the three words exactly, so "Replace" is
    // refused.
    if (!action) return {};
    if (*action != kKeep && *action != kReplace && *action != kDelete)
        return std::unexpected(fmt::format("{} must be \"keep\", \"replace\" or \"delete\"", name));
    // The mask is what the page was shown, never a secret the user typed.
    if (*action == kReplace && text == kSecretMask)
        return std::unexpected(fmt::format("{} \"replace\" needs the new text, not the mask", name));
    return {};
}

// The user name is checked first, and its error hides any error of the password. Running this
// before login_steps matters because that function takes any word other than keep and replace as a
// delete.
std::expected<void, std::string> check_login_actions(const ConfigPayload& p) {
    if (auto u = check_action("username_action", p.username_action, p.username); !u) return u;
    return check_action("password_action", p.password_action, p.password);
}

// What save_config does to the broker login. Named actions act on each entry on its own (an absent
// one keeps). Without them the mask keeps an entry (a user name the keyring could not read is
// shown as the mask too); otherwise a non-empty field stores both texts.
std::vector<core::config::LoginChange> login_steps(const ConfigPayload& p) {
    std::vector<core::config::LoginChange> steps;
    // Turns one named action into a LoginChange. Keep adds nothing, replace carries the new text,
    // and whatever is left becomes an empty optional, which stands for deleting the entry.
    auto step = [&](std::string_view user, std::string_view action, const std::string& text) {
        if (action == kKeep) return;
        steps.push_back({std::string(user), action == kReplace ? std::optional(text) : std::nullopt});
    };
    // One named action switches the mask rules off for both entries. With username_action
    // "delete", no password_action and "abc" in the password field, the only step is the removal
    // of the user name, and "abc" is not stored.
    if (p.username_action || p.password_action) {
        step("username", p.username_action ? std::string_view(*p.username_action) : kKeep, p.username);
        step("password", p.password_action ? std::string_view(*p.password_action) : kKeep, p.password);
        return steps;
    }
    // Two empty fields ask for nothing, so a form without a login does not erase the stored one.
    // Deleting an entry takes a named action.
    if (p.username.empty() && p.password.empty()) return steps;
    const bool user_kept = p.username == kSecretMask;
    // A masked password is kept. With "trader1" as user name there is one step, replacing the user
    // name; with an empty or masked user name there is none.
    if (p.password == kSecretMask) {
        // A user name that could not be read is shown empty by older pages: sent back with the
        // mask, it keeps both.
        if (!user_kept && !p.username.empty()) step("username", kReplace, p.username);
        return steps;
    }
    // Here the password field holds real input. "trader1" with "abc" gives two steps, user name
    // first; the mask with "abc" gives only the password step, so the mask itself is never stored
    // as a user name.
    if (!user_kept) step("username", kReplace, p.username);
    step("password", kReplace, p.password);
    return steps;
}

// The change of the market-data API key a save asks for.
std::string_view api_key_action(const std::string& key, const std::optional<std::string>& action) {
    // Without a named action the mask keeps the key, empty text deletes it and other text replaces
    // it; unlike the login fields, an empty field here is a request to delete. The view returned
    // may point into the action argument, so that argument must outlive its use.
    if (action) return *action;
    return key == kSecretMask ? kKeep : (key.empty() ? kDelete : kReplace);
}

core::keyring::Outcome<void> change_api_key(core::keyring::Conversation& c, std::string_view action,
                                            const std::string& key) {
    // Must not be called with keep: whatever is not replace is carried out as a delete.
    // save_l2_settings skips the call for keep.
    auto entry = core::keyring::Entry::create(L2_KEYRING_SERVICE, L2_KEYRING_USER);
    if (!entry) return std::unexpected(entry.error());
    if (action == kReplace) return c.set_password(*entry, key);
    auto gone = c.delete_credential(*entry);
    // Deleting a key that is not stored succeeds.
    if (!gone && gone.error().kind == core::keyring::KeyringError::Kind::NoEntry) return {};
    return gone;
}

// Hands the call to the keyring in the turn the command took when it arrived, so calls of commands
// sent one after the other reach the keyring in that order; the turn ends once it is handed over.
template <class R, class F>
asio::awaitable<KeyringCall<R>> in_keyring_turn(std::optional<rt::AsyncMutex<>::Place> turn, F make) {
    // The guard lives until this coroutine returns, so make() runs inside the turn while the
    // caller waits for the keyring's result outside it. A slow answer thus does not hold back the
    // next command's handover. Without a place, make() runs at once.
    std::optional<rt::AsyncGuard<void>> held;
    if (turn) {
        auto claiming = std::move(*turn).claim();
        held.emplace(co_await std::move(claiming));
    }
    co_return make();
}

}  // namespace

std::string default_broker_type() { return "dxtrade"; }

Async<ConfigPayload> get_config(AppHandle&, CombinedState& state, std::optional<rt::AsyncMutex<>::Place> turn) {
    // Both entries in one call, shared with a connect's read of them, the configuration not locked
    // meanwhile: a slow keyring holds up no one else. A getter never waits on a person at an unlock
    // prompt.
    using core::config::LoginEntries;
    // Only the handover happens in the turn. What comes back is the running call, and its result
    // is awaited separately below.
    auto handing = in_keyring_turn<LoginEntries>(std::move(turn), [] {
        core::keyring::CallOptions read = core::config::login_read();
        read.patience = core::keyring::Patience::Answer;
        return KeyringCall<LoginEntries>(std::move(read), core::config::read_login);
    });
    KeyringCall<LoginEntries> reading = co_await std::move(handing);
    auto waiting = reading.result();
    const auto login = co_await std::move(waiting);
    // A call that failed as a whole makes both entries unknown with the same reason. If it
    // succeeded, each entry is judged on its own, so the user name can be known while the password
    // is not.
    const Stored user = login ? stored(login->username) : std::unexpected(login.error().to_string());
    const Stored password = login ? stored(login->password) : std::unexpected(login.error().to_string());

    // Taken only after the keyring has answered; the lock then covers nothing but copying.
    auto cfg = co_await state.config.lock();
    ConfigPayload p;
    p.broker_type = std::string(core::config::to_string(cfg->broker.broker_type));
    p.base_url = cfg->broker.base_url;
    // A user name that could not be read is the mask too: sent back unnamed, it is kept.
    if (!user) p.username = std::string(kSecretMask);
    else if (*user) p.username = **user;
    // The outer test asks whether the keyring answered, the inner one whether an entry exists:
    // error gives unknown, no entry gives none, a text gives stored.
    p.username_state = user ? std::string(*user ? kSecretStored : kSecretNone) : std::string(kSecretUnknown);
    const Shown pw = shown(password);
    p.password = pw.text;
    p.password_state = pw.state;
    // There is one slot for two possible reasons, and the user name's wins. When the whole call
    // failed the two are the same anyway.
    if (!user) p.keyring_error = user.error();
    else if (pw.why) p.keyring_error = pw.why;
    // An unset address or account is shown as empty text, and save_config does not store empty
    // text for either, so opening and saving the form leaves them unset.
    p.gateway_address = cfg->broker.gateway_address.value_or("");
    p.client_id = cfg->broker.client_id;
    p.account_id = cfg->account.id.value_or("");
    p.allow_live = cfg->account.allow_live;
    p.theme = cfg->theme;
    p.auto_connect_broker = cfg->ui.auto_connect_broker;
    p.auto_reconnect = cfg->ui.auto_reconnect;
    p.debug_log_file = cfg->debug.log_file;
    co_return p;
}

// The order is validation, keyring, file. A refused action or a failed login change returns before
// the configuration or the file is touched. The two places were taken by the caller, and each is
// claimed only when its stage is reached.
Async<void> save_config(AppHandle& app, CombinedState& state, ConfigPayload p,
                        std::optional<rt::AsyncMutex<>::Place> turn, std::optional<rt::AsyncMutex<>::Place> apply) {
    if (auto checked = check_login_actions(p); !checked) co_return std::unexpected(checked.error());
    auto steps = login_steps(p);
    if (!steps.empty()) {
        // Tells which step change_login has reached. The keyring job writes it while this
        // coroutine may read it after giving up on the call, so it is atomic, and both sides share
        // ownership because the job can outlast the wait.
        auto at = std::make_shared<std::atomic<std::size_t>>(0);
        // Whole or not at all: a failure leaves the login stored before, and the answer says so.
        auto handing = in_keyring_turn<std::optional<std::string>>(std::move(turn), [steps, at] {
            return KeyringCall<std::optional<std::string>>(
                core::config::change_login_options(),
                [steps, at](core::keyring::Conversation& c) { return core::config::change_login(c, steps, *at); });
        });
        KeyringCall<std::optional<std::string>> storing = co_await std::move(handing);
        auto waiting = storing.result();
        // Failure comes in two layers: an error means that the call itself did not finish, and a
        // text inside a successful result is change_login's own report. In the first case the
        // counter picks the step to blame: with user name and password steps and a counter of 1,
        // the password. The index relies on steps not being empty.
        const auto stored_login = co_await std::move(waiting);
        // A call that ran out is reported against the step it was on.
        const std::optional<std::string> failed =
            stored_login ? *stored_login
                         : std::optional(core::config::login_change_failure(steps[at->load()], stored_login.error()));
        if (failed)
            co_return std::unexpected(
                fmt::format("Failed to save credentials: {}", core::Error::config(*failed).to_string()));
    }
    // When there were no login steps, the keyring place is still held here. It is given up before
    // the wait for the file, which has nothing to do with the keyring.
    turn.reset();
    // Only the exact text "ibkr" selects Ibkr; any other text, empty included, becomes DxTrade
    // without an error.
    const auto type = p.broker_type == "ibkr" ? core::config::BrokerType::Ibkr : core::config::BrokerType::DxTrade;

    // The file takes the saves in the order they were sent.
    std::optional<rt::AsyncGuard<void>> in_order;
    if (apply) {
        auto claiming = std::move(*apply).claim();
        in_order.emplace(co_await std::move(claiming));
    }
    // Held until the file is written, so no other command can change the settings between the copy
    // taken below and its return to the live record.
    auto live = co_await state.config.lock();
    // Edits go to a copy, which replaces the live record only once the file is written; after a
    // failed write the program keeps running on the old settings. Copying also carries over what
    // the payload does not mention, such as hotkeys and order settings.
    Kestrix2Config next = *live;
    // Starts the broker section afresh, so nothing of the previous broker stays behind. Only the
    // fields set below come from the page, and the login is not among them.
    next.broker = core::config::BrokerConfig{};
    next.broker.broker_type = type;
    next.broker.base_url = p.base_url;
    if (!p.gateway_address.empty()) next.broker.gateway_address = p.gateway_address;
    next.broker.client_id = p.client_id;
    next.account.id = p.account_id.empty() ? std::nullopt : std::optional<std::string>(p.account_id);
    next.account.allow_live = p.allow_live;
    next.theme = p.theme;
    next.ui.auto_connect_broker = p.auto_connect_broker;
    next.ui.auto_reconnect = p.auto_reconnect;
    // An empty name keeps the current log file; it does not clear it.
    if (!p.debug_log_file.empty()) next.debug.log_file = p.debug_log_file;
    // The log is set up again only when its name changed, and the current flag is passed along so
    // that a new file does not switch debugging on or off.
    if (next.debug.log_file != live->debug.log_file)
        core::debug::init(next.debug.log_file, core::debug::DEBUG_ENABLED.load(std::memory_order_relaxed));

    auto saving = save_file(app, next);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(fmt::format("Failed to save config: {}", saved.error()));
    *live = std::move(next);
    // Both locks go before the event, so a listener that answers it by asking for the settings
    // finds them free and already updated.
    live.unlock();
    in_order.reset();
    announce_hotkeys(app);
    co_return Result<void>{};
}

Async<std::vector<core::config::HotkeyBinding>> get_hotkeys(CombinedState& state) {
    auto cfg = co_await state.config.lock();
    // Returns a copy, because the guard ends with this coroutine and a reference would then be
    // read without the lock.
    co_return cfg->hotkeys;
}

// The list replaces the stored one as a whole, so a caller must send the bindings it wants to keep
// as well.
Async<void> save_hotkeys(AppHandle& app, CombinedState& state, std::vector<core::config::HotkeyBinding> hotkeys) {
    auto cfg = co_await state.config.lock();
    cfg->hotkeys = std::move(hotkeys);
    // The job gets its own copy, yet the lock stays until the write is done: released earlier, a
    // second save could reach the disk first and be overwritten by this older one.
    auto saving = save_file(app, *cfg);
    auto saved = co_await std::move(saving);
    cfg.unlock();
    if (!saved) co_return saved;
    // Reached only after a successful write, with the lock already released so that a listener can
    // fetch the bindings.
    announce_hotkeys(app);
    co_return Result<void>{};
}

Async<OrderSettingsPayload> get_order_settings(CombinedState& state) {
    auto cfg = co_await state.config.lock();
    const OrderConfig& o = cfg->orders;
    // Filled by position, in the order of the payload's fields. The two order types and the two
    // offsets are easy to swap, and the compiler would not object.
    co_return OrderSettingsPayload{o.default_order_type, o.default_quantity,   o.default_tif,
                                   o.default_price_offset, o.close_order_type, o.close_price_offset};
}

Async<void> save_order_settings(AppHandle& app, CombinedState& state, OrderSettingsPayload s) {
    auto cfg = co_await state.config.lock();
    // Also by position, here in the order of OrderConfig. The whole section is replaced, so a
    // field added to OrderConfig must be added here too or it falls back to its default on each
    // save.
    cfg->orders = OrderConfig{std::move(s.default_order_type), s.default_quantity, std::move(s.default_tif),
                              s.default_price_offset, std::move(s.close_order_type), s.close_price_offset};
    auto saving = save_file(app, *cfg);
    // The guard lives until the coroutine ends, which keeps the configuration locked through the
    // write. The result of the write is the command's result.
    co_return co_await std::move(saving);
}

Async<UiSettingsPayload> get_ui_settings(CombinedState& state) {
    auto cfg = co_await state.config.lock();
    // The theme in the ui section wins and the general one is the fallback: with none in ui and
    // "dark" in general, the page gets "dark".
    co_return UiSettingsPayload{cfg->ui.splash_timeout_secs, cfg->ui.theme ? cfg->ui.theme : cfg->theme,
                                cfg->ui.auto_connect_broker};
}

Async<void> save_theme(AppHandle& app, CombinedState& state, std::string theme) {
    auto cfg = co_await state.config.lock();
    // Empty text and "default" both clear the setting, so the standard theme is stored as no theme
    // and get_config reports it as null.
    if (theme.empty() || theme == "default") cfg->theme.reset();
    else cfg->theme = std::move(theme);
    auto saving = save_file(app, *cfg);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(fmt::format("Failed to save config: {}", saved.error()));
    co_return Result<void>{};
}

Async<void> close_window(AppHandle& app) {
    // Ends the whole application with exit code 0, not just one window.
    app.exit(0);
    co_return Result<void>{};
}

Async<L2SettingsPayload> get_l2_settings(AppHandle&, CombinedState& state) {
    // A getter answers within one limit: a read that waits on a person at the unlock prompt (this
    // one's, or a connect's that it shares) leaves the key unknown, and the reason says so.
    core::keyring::CallOptions read = api_key_read();
    read.patience = core::keyring::Patience::Answer;
    KeyringCall<ApiKeyEntries> reading(std::move(read), read_api_key_entries);
    auto waiting = reading.result();
    const auto entries = co_await std::move(waiting);
    // The strict reading counts a key as absent only when no entry is stored; other failures come
    // out as unknown with their reason. For a missing main entry, the fallback service's entry,
    // read in the same call, decides.
    Shown k = shown(api_key_of(entries, true));
    auto cfg = co_await state.config.lock();
    // A reference into the locked record, valid only while cfg is held. The strings are copied
    // into the answer before the guard goes.
    const L2Config& l2 = cfg->l2;
    co_return L2SettingsPayload{l2.remote,           std::move(k.text),     l2.protocol,     l2.quic_url,
                                l2.tunnel_quic_url,  l2.tunnel_ibkr_host,   l2.broker_tunnel, l2.luld_enabled,
                                l2.depth,            l2.market_data_source, std::move(k.state), std::move(k.why)};
}

// Stores the key, then the file, then reopens the session if needed. A keyring failure does not
// stop the save but travels in the reply, whereas a failed file write ends the command before any
// reconnect.
Async<L2SaveReply> save_l2_settings(AppHandle& app, CombinedState& state, L2SettingsArgs a) {
    if (auto checked = check_action("apiKeyAction", a.api_key_action, a.api_key); !checked)
        co_return std::unexpected(checked.error());
    const std::string_view action = api_key_action(a.api_key, a.api_key_action);
    // Without a usable keyring the other settings are still worth keeping.
    L2SaveReply out;
    // Becomes true when the wait ended because a later market-data command took over. The settings
    // are still saved then, but reopening the session is left to that command.
    bool gave_way = false;
    bool key_changed = false;
    if (action != kKeep) {
        // In this command's turn of the market data: a connect after it reads the key it stores.
        l2_cmds::TurnWait turn = l2_cmds::turn_wait(state);
        core::keyring::CallOptions write;
        write.changes = true;
        write.person = turn.person;
        write.asked = turn.asked;
        // Shared between this coroutine and the spawned task, as is the outcome below: the wait
        // may end early while the task is still using both.
        auto call = std::make_shared<KeyringCall<void>>(
            std::move(write), [action = std::string(action), key = a.api_key](core::keyring::Conversation& c) {
                return change_api_key(c, action, key);
            });
        // The optional stays empty until the task reports, which keeps "no answer yet" apart from
        // success and failure. While it is empty, neither the changed flag nor an error is set
        // below.
        auto outcome = std::make_shared<std::optional<core::keyring::Outcome<void>>>();
        rt::Task<void> work = rt::spawn(app.runtime().executor(), await_into(call, outcome));
        auto waiting = l2_cmds::wait_in_turn(app, state, turn, std::move(work), "to store the API key");
        gave_way = !co_await std::move(waiting);
        key_changed = *outcome && (**outcome).has_value();
        if (*outcome && !**outcome) {
            core::keyring::KeyringError e = (**outcome).error();
            // It stopped waiting for a later market-data command while the person had the prompt.
            if (gave_way)
                e.cause = fmt::format("{}{}", core::keyring::kWaitsAtPrompt,
                                      e.may_be_done ? "; the change may still be made" : "");
            // The action picks the verb, giving "Failed to delete API key: ..." or "Failed to save
            // API key: ...".
            out.keyring_error = fmt::format("Failed to {} API key: {}", action == kDelete ? "delete" : "save", e.to_string());
            out.key_may_be_stored = e.may_be_done;
            spdlog::warn("[l2] settings saved without the API key: {}", *out.keyring_error);
        }
    }

    // What the market-data session is opened with; the broker tunnel is the broker's own.
    const auto session_settings = [](const L2Config& c) {
        // make_tuple copies the strings, so the tuple taken before the update stays intact when
        // the fields are moved over below. A setting that affects the session must be added here,
        // or changing it will not reopen the session.
        return std::make_tuple(c.remote, c.protocol, c.quic_url, c.tunnel_quic_url, c.tunnel_ibkr_host, c.luld_enabled,
                               c.market_data_source);
    };
    // A new or deleted key calls for a reconnect even if the other settings are the same.
    bool session_changed = key_changed;
    {
        // The block ends the lock before the reconnect, so other commands can use the
        // configuration while the session is being opened.
        auto cfg = co_await state.config.lock();
        L2Config& l2 = cfg->l2;
        const auto before = session_settings(l2);
        l2.remote = std::move(a.remote);
        l2.protocol = std::move(a.protocol);
        l2.quic_url = std::move(a.quic_url);
        l2.tunnel_quic_url = std::move(a.tunnel_quic_url);
        l2.tunnel_ibkr_host = std::move(a.tunnel_ibkr_host);
        l2.broker_tunnel = a.broker_tunnel;
        l2.luld_enabled = a.luld_enabled;
        l2.market_data_source = std::move(a.market_data_source);
        // If only broker_tunnel changed, the tuples are equal and the running session is left
        // alone; a new quic_url makes them differ.
        session_changed = session_changed || session_settings(l2) != before;
        auto saving = save_file(app, *cfg);
        auto saved = co_await std::move(saving);
        if (!saved) co_return std::unexpected(saved.error());
    }
    // A later market-data command decides what runs now.
    if (gave_way) co_return out;
    // A save that changes nothing the session uses leaves it running, its tape and book with it.
    if (!session_changed) co_return out;

    std::optional<std::string> symbol;
    {
        // The symbol is copied out and this lock released before the next one is taken, so the two
        // are not held together.
        auto active = co_await state.active_symbol.lock();
        symbol = *active;
    }
    if (!symbol) co_return out;
    {
        auto connected = co_await state.l2_connected.lock();
        // With no session open there is nothing to reopen; the saved settings wait for the next
        // connect.
        if (!*connected) co_return out;
    }
    auto reconnect = l2_cmds::connect_l2_for_symbol(app, state, std::move(*symbol));
    auto reconnected = co_await std::move(reconnect);
    if (!reconnected) {
        // An error result has no room for the reply, so the keyring's reason is appended in
        // brackets; otherwise the user would not learn that the key change failed as well.
        if (!out.keyring_error) co_return std::unexpected(reconnected.error());
        co_return std::unexpected(fmt::format("{} ({})", reconnected.error(), *out.keyring_error));
    }
    co_return out;
}

Async<void> connect_symbol(AppHandle& app, CombinedState& state, std::string symbol) {
    // Names are compared and stored in normalized form from here on. A name with nothing left
    // after that is refused before any state changes.
    auto normalized = l2_cmds::normalize_symbol(symbol);
    if (!normalized) co_return std::unexpected(std::string(l2_cmds::kSymbolEmpty));
    const std::string sym = std::move(*normalized);
    for (auto* figure : {&state.vwap, &state.vwap_notional, &state.vwap_volume, &state.total_volume}) {
        // Each guard lasts one pass of the loop, so only one of the four locks is held at a time.
        // This comes before the connect, so nothing the new session adds is wiped.
        auto guard = co_await figure->lock();
        *guard = 0.0;
    }
    auto connect = l2_cmds::connect_l2_for_symbol(app, state, sym);
    auto connected = co_await std::move(connect);
    // A later command decides instead, or the key could not be read: nothing of this one shows, and
    // the session before it runs on.
    if (!connected && l2_cmds::changed_nothing(connected.error())) co_return std::unexpected(connected.error());
    // Other failures are not fatal: the symbol becomes the active one, the session is marked as
    // not connected and the page is told, then the command goes on with the broker alone.
    if (!connected) {
        spdlog::warn("L2 connection failed for {}: {} \u2014 continuing with broker only", sym, connected.error());
        {
            auto active = co_await state.active_symbol.lock();
            *active = sym;
        }
        {
            auto flag = co_await state.l2_connected.lock();
            *flag = false;
        }
        app.emit("l2-connection-status", payload_text(l2_unavailable_json(sym)));
    }
    // Reached with or without market data, so a symbol gets its broker quotes either way and the
    // command reports success.
    auto quotes = l2_cmds::subscribe_broker_quotes(app, state, sym);
    co_await std::move(quotes);
    co_return Result<void>{};
}

std::string get_version() { return std::string(kBuildVersion); }

std::expected<void, std::string> open_detached_panel(shell::App& app, bool always_on_top) {
    // An existing panel, hidden or visible, is brought back instead of built. Its event handler is
    // still in place, so it is set only on the build path below.
    if (app.has_window(kDetachedPanel)) return reveal(app, kDetachedPanel, always_on_top);
    if (auto built = build(app, kDetached, always_on_top); !built) return built;
    // The handler holds app by reference, so app must outlive the window.
    app.set_event_handler(kDetachedPanel, [&app](shell::WindowEvent& ev) { on_detached_panel_event(app, ev); });
    return {};
}

std::expected<void, std::string> close_detached_panel(shell::App& app) { return hide(app, kDetachedPanel); }

std::expected<void, std::string> open_locator_panel(shell::App& app, bool always_on_top) {
    // Counted before anything is built, so the logged number leaves out the window this call may
    // add.
    const std::size_t windows = app.window_count();
    if (app.has_window(kLocatorPanel)) {
        spdlog::info("[diag/locator] open_locator_panel REUSE windows={} always_on_top={}", windows, always_on_top);
        return reveal(app, kLocatorPanel, always_on_top);
    }
    spdlog::info("[diag/locator] open_locator_panel BUILD existing_windows={} always_on_top={}", windows,
                 always_on_top);
    // steady_clock does not jump when the system time is adjusted, so the measured build time
    // stays meaningful.
    const auto started = std::chrono::steady_clock::now();
    if (auto built = build(app, kLocator, always_on_top); !built) {
        spdlog::warn("[diag/locator] BUILD FAILED: {}", built.error());
        return built;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    spdlog::info("[diag/locator] BUILD OK label={} elapsed_ms={}", kLocatorPanel, elapsed);
    app.set_event_handler(kLocatorPanel, [&app](shell::WindowEvent& ev) { on_locator_panel_event(app, ev); });
    return {};
}

std::expected<void, std::string> close_locator_panel(shell::App& app) { return hide(app, kLocatorPanel); }

ToggleDebugResult toggle_debug() {
    auto& flag = core::debug::DEBUG_ENABLED;
    bool was = flag.load(std::memory_order_relaxed);
    // A failed exchange reloads was, so the retry flips the value actually there. Two toggles at
    // the same time thus cancel out, off to on to off, where a plain load and store could lose
    // one. Afterwards was holds the value that was replaced.
    while (!flag.compare_exchange_weak(was, !was, std::memory_order_relaxed)) {
    }
    const bool now = !was;
    std::string path;
    // Without a log path the result carries empty text, so the page can tell that there is no file
    // to show.
    if (auto p = core::debug::LOG_PATH.get()) path = p->string();
    core::debug::write_line(now ? "[debug] Debug logging ENABLED by user" : "[debug] Debug logging DISABLED by user");
    return {now, path};
}

void on_main_window_event(shell::App& app, shell::WindowEvent& ev) {
    // Closing the main window ends the application, hidden panels included; without this they
    // could keep it running out of sight.
    if (ev.kind == shell::WindowEvent::Kind::CloseRequested) app.exit(0);
}

void on_detached_panel_event(shell::App& app, shell::WindowEvent& ev) {
    if (ev.kind != shell::WindowEvent::Kind::CloseRequested) return;
    // Stops the shell from destroying the window. It is hidden instead, so open_detached_panel can
    // reveal it later, and the event tells the page that the panel is gone from view.
    ev.prevent_close = true;
    app.hide_window(kDetachedPanel);
    app.emit("detached-panel-closed", "null");
}

void on_locator_panel_event(shell::App& app, shell::WindowEvent& ev) {
    using Kind = shell::WindowEvent::Kind;
    // Only a close request changes anything; the other kinds listed are just logged, and kinds not
    // listed are ignored.
    switch (ev.kind) {
        case Kind::CloseRequested:
            spdlog::info("[diag/locator] WindowEvent::CloseRequested");
            // As with the detached panel, the window must survive the close request, or the next
            // open would have to build it anew.
            ev.prevent_close = true;
            app.hide_window(kLocatorPanel);
            app.emit("locator-panel-closed", "null");
            break;
        case Kind::Destroyed: spdlog::info("[diag/locator] WindowEvent::Destroyed"); break;
        case Kind::Focused: spdlog::info("[diag/locator] WindowEvent::Focused({})", ev.focused); break;
        case Kind::ScaleFactorChanged:
            spdlog::info("[diag/locator] WindowEvent::ScaleFactorChanged({})", ev.scale_factor);
            break;
    }
}

}  // namespace config_cmds
}  // namespace app
