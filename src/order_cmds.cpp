/*
 * Carries out the trading requests of the page: placing, cancelling and closing orders, looking up
 * symbols and subscribing to quotes. The order commands first check the request's text, then enter
 * the account gate, then compare the request with the locked snapshot of the account, and at the
 * end run the blocking broker call as a pool job. The refusal helpers return nothing when a value
 * is accepted and the error text when it is not, so a command stops at the first text it gets.
 * Snapshot locks end before the broker is called, while the gate pass lasts until its answer is
 * in.
 */
#include "app/order_cmds.hpp"

#include "app/state.hpp"
#include "cmd_support.hpp"
#include "core/debug.hpp"
#include "core/debug_fmt.hpp"
#include "core/replies.hpp"
#include "logtext/logtext.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace app::trading_cmds {

namespace {

namespace asio = boost::asio;
using OJson = nlohmann::ordered_json;
using cmd::on_pool;
using cmd::read;
using cmd::task_error;
using Broker = std::shared_ptr<core::BrokerHandle>;

constexpr std::string_view kNotConnected = "Not connected";

// The snapshot and the handle may name different accounts until a switch has settled.
std::string switching(std::string_view what) { return fmt::format("Account switch in progress: {} not sent", what); }

// The account the page showed when the trader acted must still be the one in use: a switch, asked
// for or the broker's own, may have come between the click and here.
std::optional<std::string> account_refusal(const std::optional<std::string>& shown,
                                           const std::optional<std::string>& current, std::string_view what) {
    // A caller that names no account skips the comparison altogether. Otherwise both texts must be
    // equal, and an empty current account counts as a mismatch with a message of its own.
    if (!shown || shown == current) return std::nullopt;
    if (!current) return fmt::format("No account in use: {} for {} not sent", what, *shown);
    return fmt::format("Account changed to {}: {} for {} not sent", *current, what, *shown);
}

// 100 and 0.5 as written, without the ".0" of a whole number.
std::string quantity_text(double q) {
    std::string text = core::dbg::number(q);
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

// The answer of a blocking broker call that replies with text.
Answer reply_text(const std::expected<core::Result<std::string>, std::string>& r) {
    // Two layers can fail. The outer one is the pool task itself, worded by task_error; the inner
    // one is the broker's own error, passed on as its text. Testing the outer layer first is what
    // makes the single dereference below it valid.
    if (!r) return std::unexpected(task_error(r.error()));
    if (!*r) return std::unexpected((*r).error().to_string());
    return OJson(**r);
}

// Scans for the exact symbol, so callers upper-case it first. The pointer refers into the
// snapshot's own list: use it only while the snapshot lock is held, and copy out what is needed
// later, as the callers do with the id. Null means the instrument is not listed, and the step
// checks then use their defaults.
const core::types::Instrument* instrument_of(const core::AppState& s, const std::string& symbol) {
    for (const auto& i : s.instruments)
        if (i.symbol == symbol) return &i;
    return nullptr;
}

// An unknown borrow status becomes JSON null, whereas a missing description or symbol becomes an
// empty string. The ordered JSON type keeps the keys in the order written here.
OJson search_answer(const std::optional<std::string>& symbol, const std::optional<std::string>& description,
                    const std::optional<std::string>& borrow_status) {
    return OJson{{"borrow_status", borrow_status ? OJson(*borrow_status) : OJson(nullptr)},
                 {"description", description.value_or("")},
                 {"symbol", symbol.value_or("")}};
}

OJson search_answer(const core::types::Instrument& i) {
    return search_answer(i.symbol, i.description, borrow_status_from(i.additional_fields));
}

constexpr std::size_t kMaxIdentifierBytes = 64;
// Far above any order a venue takes in one piece, so it stops only a slip of the keyboard (2^53
// shares, a price typed into the quantity) before a broker sees it.
constexpr double kMaxQuantity = 100000000.0;

// The comparison is exact and case-sensitive: "buy" is not "BUY".
bool one_of(const std::string& text, std::initializer_list<std::string_view> known) {
    return std::ranges::find(known, text) != known.end();
}

// A value from the page, quoted for an error text and cut short (on a character boundary).
std::string shown(const std::string& text) {
    constexpr std::size_t kMax = 32;
    if (text.size() <= kMax) return fmt::format("\"{}\"", text);
    // UTF-8 continuation bytes have the top bits 10, so the cut moves back until it stands on the
    // first byte of a character. If a three-byte character fills bytes 30 to 32, the cut goes from
    // 32 to 30 and the whole character is left out.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("\"{}...\"", text.substr(0, cut));
}

// `value` is a whole number of `step`s, at least one (to the binary error of both numbers), and few
// enough of them that every count is exact.
bool on_step(double value, double step) {
    constexpr double kMaxSteps = 1e14;
    const double steps = value / step;
    // A zero step gives infinity or NaN here and is refused. Below half a step the count would
    // round to zero, which is not a whole step.
    if (!std::isfinite(steps) || steps < 0.5 || steps > kMaxSteps) return false;
    // The tolerance is relative to the count. 0.3 in steps of 0.1 comes out a hair under 3 in
    // binary and passes, while 10.005 in steps of 0.01 is 1000.5 steps and fails by a half.
    return std::fabs(steps - std::round(steps)) <= 1e-9 * std::round(steps);
}

// The increment the instrument gives, else the market's: US equities trade in cents from $1.00 up
// and in hundredths of a cent below.
double price_step(const core::types::Instrument* instrument, double price) {
    // A missing, zero, negative or non-finite increment is ignored, since dividing by it in
    // on_step would refuse any price.
    if (instrument && instrument->price_increment && *instrument->price_increment > 0 &&
        std::isfinite(*instrument->price_increment))
        return *instrument->price_increment;
    return price >= 1 ? 0.01 : 0.0001;
}

// Prices the broker could only refuse or move: finer than the increment, or below one step of it.
std::optional<std::string> price_step_refusal(const PlaceOrderArgs& o, const core::types::Instrument* instrument) {
    // Both prices are checked whenever they are present, whatever the order type, so a stray stop
    // price on a LIMIT order can refuse it. Each gets its own step: with no instrument increment,
    // a limit of 10.005 is measured in cents and refused, while 0.1234 is 1234 steps of 0.0001 and
    // passes.
    for (const auto& [what, price] : {std::pair{"limit", o.price}, std::pair{"stop", o.stop_price}}) {
        if (!price) continue;
        const double step = price_step(instrument, *price);
        if (!on_step(*price, step))
            return fmt::format("Invalid {} price {}: not a whole number of the price increment {}", what, *price, step);
    }
    return std::nullopt;
}

// The instrument's quantity increment, else a ten-thousandth of a share, the finest fraction either
// broker takes.
std::optional<std::string> quantity_step_refusal(double quantity, const core::types::Instrument* instrument) {
    double step = 0.0001;
    // With an instrument increment of 1, a quantity of 2.5 is refused; with the default step it is
    // 25000 steps and passes.
    if (instrument && instrument->quantity_increment && *instrument->quantity_increment > 0 &&
        std::isfinite(*instrument->quantity_increment))
        step = *instrument->quantity_increment;
    if (on_step(quantity, step)) return std::nullopt;
    return fmt::format("Invalid quantity {}: not a whole number of the quantity increment {}", quantity, step);
}

// `what` is "limit" or "stop".
std::optional<std::string> price_refusal(std::string_view what, std::string_view order_type,
                                         const std::optional<double>& price) {
    // The capital is made by ASCII arithmetic, so the word must be non-empty and start with a
    // lower-case letter: "limit" becomes "Limit".
    if (!price)
        return fmt::format("{}{} price required for {} orders", static_cast<char>(what.front() - 'a' + 'A'),
                           what.substr(1), order_type);
    // Infinity is caught by the finite test, and the negated comparison would refuse NaN as well,
    // because NaN compares false with everything.
    if (!std::isfinite(*price) || !(*price > 0))
        return fmt::format("Invalid {} price {}: must be a finite number above 0", what, *price);
    return std::nullopt;
}

}  // namespace

// Shared by symbols, account IDs, order IDs and position codes. The length is counted in bytes,
// not characters, and the messages name the field without repeating the refused text.
std::optional<std::string> identifier_refusal(std::string_view field, const std::string& text) {
    if (text.empty()) return fmt::format("Invalid {}: must not be empty", field);
    if (text.size() > kMaxIdentifierBytes)
        return fmt::format("Invalid {}: longer than {} bytes", field, kMaxIdentifierBytes);
    if (logtext::has_control_or_format(text)) return fmt::format("Invalid {}: contains a control character", field);
    return std::nullopt;
}

std::optional<std::string> symbol_refusal(const std::string& text) {
    if (auto r = identifier_refusal("symbol", text)) return r;
    // A no-break space, a full-width letter or a look-alike from another script shows as a symbol
    // and names another one, or none, on the wire.
    if (!std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F; }))
        return std::string("Invalid symbol: only ASCII letters, digits and punctuation are allowed");
    // Reading the first and last character needs a non-empty text, which identifier_refusal has
    // already ensured. A space inside the symbol is accepted.
    if (text.front() == ' ' || text.back() == ' ') return std::string("Invalid symbol: starts or ends with a space");
    return std::nullopt;
}

// Checks what the order says on its own, without any account state, so it can run before the gate
// and the lock are taken. Price and quantity steps depend on the instrument and are checked later
// under the snapshot lock. close_symbol_position runs it too, on the order it has built itself.
std::optional<std::string> order_refusal(const PlaceOrderArgs& o) {
    if (auto r = symbol_refusal(o.symbol)) return r;
    if (!one_of(o.side, {"BUY", "SELL"})) return fmt::format("Invalid side {}: must be BUY or SELL", shown(o.side));
    if (!one_of(o.order_type, {"MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT"}))
        return fmt::format("Invalid order type {}: must be MARKET, LIMIT, STOP_MARKET or STOP_LIMIT",
                           shown(o.order_type));
    // Written as a negated range so that NaN is refused: both comparisons are false for it. The
    // upper limit itself is still accepted.
    if (!(o.quantity > 0 && o.quantity <= kMaxQuantity))
        return fmt::format("Invalid quantity {}: must be a number above 0 and at most {}", o.quantity, kMaxQuantity);
    // A LIMIT order needs the limit price, STOP_MARKET the stop price and STOP_LIMIT both. A price
    // the type does not need is not looked at here.
    if (o.order_type == "LIMIT" || o.order_type == "STOP_LIMIT")
        if (auto r = price_refusal("limit", o.order_type, o.price)) return r;
    if (o.order_type == "STOP_MARKET" || o.order_type == "STOP_LIMIT")
        if (auto r = price_refusal("stop", o.order_type, o.stop_price)) return r;
    if (!one_of(o.tif, {"DAY", "GTC", "GTX", "IOC"}))
        return fmt::format("Invalid time in force {}: must be DAY, GTC, GTX or IOC", shown(o.tif));
    return std::nullopt;
}

// Turns a fraction of a holding into the quantity to send. The sign of the holding is dropped,
// because the caller chooses the side from it. NaN fails the first test and is refused like zero.
std::expected<double, std::string> close_quantity(double fraction, double quantity) {
    // Closing "none" of a position must not send a one-share order nobody asked for.
    if (!(fraction > 0)) return std::unexpected(fmt::format("Invalid fraction {}: must be greater than 0", fraction));
    const double whole = std::fabs(quantity);
    // A fraction of 1 or more sends the exact holding, including any part of a share, and never
    // more than is held.
    if (fraction >= 1) return whole;
    // Rounds up to whole shares, at least one, then caps at the holding. Half of 5 is 2.5 and
    // becomes 3; a tenth of 3 becomes 1; half of 0.4 would become 1 and is capped at 0.4.
    return std::min(std::max(std::ceil(fraction * whole), 1.0), whole);
}

std::optional<std::string> borrow_status_from(const std::optional<std::map<std::string, std::string>>& fields) {
    if (!fields) return std::nullopt;
    // The first key containing the text decides, in the map's sorted order. Only the exact value
    // "true" gives ETB and any other gives HTB; with no such key the status stays unknown.
    for (const auto& [key, value] : *fields)
        if (key.find("EASY_TO_BORROW") != std::string::npos) return value == "true" ? "ETB" : "HTB";
    return std::nullopt;
}

// The arguments are taken by value because the coroutine suspends and may outlast the caller's
// copies. The app and the state are references and must outlive it.
asio::awaitable<Answer> place_order(AppHandle& app, CombinedState& st, PlaceOrderArgs a) {
    // Logged ahead of the checks, so refused requests leave a trace too.
    core::debug::log(fmt::format("[order] place_order: symbol={} side={} type={} qty={} price={} stop={} tif={}",
                                 a.symbol, a.side, a.order_type, quantity_text(a.quantity), core::dbg::format(a.price),
                                 core::dbg::format(a.stop_price), a.tif));
    if (auto refused = order_refusal(a)) co_return std::unexpected(std::move(*refused));
    if (a.account_id)
        if (auto refused = identifier_refusal("account ID", *a.account_id)) co_return std::unexpected(std::move(*refused));
    const auto gate = st.account_gate.current();
    // The pass is a local of the coroutine and so lives until the broker has answered. An empty
    // pass means an account switch is under way. The gate is declared first, so it is destroyed
    // after the pass taken from it.
    auto pass = gate->enter_order();
    if (!pass) co_return std::unexpected(switching("order"));
    std::optional<std::string> effect, instrument;
    {
        // The block ends the lock before the broker call, which may take long. Without a snapshot
        // there is no current account: a request that names one is refused, and one that names
        // none goes on with the default steps and no instrument id.
        auto snapshot = co_await st.app_state.lock();
        const auto current = *snapshot ? (*snapshot)->current_account_id() : std::nullopt;
        if (auto refused = account_refusal(a.account_id, current, "order")) co_return std::unexpected(std::move(*refused));
        const std::string symbol = cmd::upper(a.symbol);
        const auto* known = *snapshot ? instrument_of(**snapshot, symbol) : nullptr;
        if (auto refused = quantity_step_refusal(a.quantity, known)) co_return std::unexpected(std::move(*refused));
        if (auto refused = price_step_refusal(a, known)) co_return std::unexpected(std::move(*refused));
        if (*snapshot) {
            instrument = known ? known->id : std::nullopt;
            const auto& positions = (*snapshot)->positions;
            const auto it = std::ranges::find_if(positions, [&](const auto& p) { return p.symbol == symbol; });
            if (it != positions.end() && it->quantity) {
                const double q = *it->quantity;
                // An order against the held position is sent as closing: a BUY when the quantity
                // is -10, or a SELL when it is 10. A BUY on top of 10 leaves the effect empty.
                if ((q > 0 && a.side == "SELL") || (q < 0 && a.side == "BUY")) effect = "CLOSING";
            }
        }
    }
    Broker broker = co_await read(st.broker);
    if (!broker) co_return std::unexpected(std::string(kNotConnected));
    // The job runs apart from this coroutine, so it owns everything it uses: the broker handle and
    // the order are moved in, the rest copied.
    auto job = on_pool(app, [broker = std::move(broker), a = std::move(a), effect, instrument] {
        return broker->place_order(a.symbol, a.side, a.quantity, a.order_type, a.price, a.stop_price, a.tif, effect,
                                   instrument);
    });
    auto r = co_await std::move(job);
    co_return reply_text(r);
}

// Follows the order of place_order, but needs a current account even when the caller names none,
// because the broker's cancel call takes one.
asio::awaitable<Answer> cancel_order(AppHandle& app, CombinedState& st, std::string order_chain_id,
                                     std::optional<std::string> account_id) {
    if (auto refused = identifier_refusal("order ID", order_chain_id)) co_return std::unexpected(std::move(*refused));
    if (account_id)
        if (auto refused = identifier_refusal("account ID", *account_id)) co_return std::unexpected(std::move(*refused));
    const auto gate = st.account_gate.current();
    auto pass = gate->enter_order();
    if (!pass) co_return std::unexpected(switching("cancel"));
    Broker broker = co_await read(st.broker);
    if (!broker) co_return std::unexpected(std::string(kNotConnected));
    std::optional<std::string> account;
    {
        auto snapshot = co_await st.app_state.lock();
        if (*snapshot) account = (*snapshot)->current_account_id();
    }
    if (!account) co_return std::unexpected(std::string("No account ID available"));
    // The current account is known to exist by now, so the one refusal left is a mismatch.
    if (auto refused = account_refusal(account_id, account, "cancel")) co_return std::unexpected(std::move(*refused));
    // The account sent is the one read from the snapshot, not the caller's text.
    auto job = on_pool(app, [broker = std::move(broker), account = std::move(*account),
                             id = std::move(order_chain_id)] { return broker->cancel_order(account, id); });
    auto r = co_await std::move(job);
    co_return reply_text(r);
}

// Closes by position code and leaves side and quantity to the broker. The code must be listed in
// the current snapshot, otherwise nothing is sent.
asio::awaitable<Answer> close_position(AppHandle& app, CombinedState& st, std::string position_code,
                                       std::string symbol, std::optional<std::string> account_id) {
    if (auto refused = identifier_refusal("position code", position_code)) co_return std::unexpected(std::move(*refused));
    if (auto refused = symbol_refusal(symbol)) co_return std::unexpected(std::move(*refused));
    if (account_id)
        if (auto refused = identifier_refusal("account ID", *account_id)) co_return std::unexpected(std::move(*refused));
    const auto gate = st.account_gate.current();
    auto pass = gate->enter_order();
    if (!pass) co_return std::unexpected(switching("close"));
    Broker broker = co_await read(st.broker);
    if (!broker) co_return std::unexpected(std::string(kNotConnected));
    {
        // The broker closes the code in the account it is on: a code of another account (the one
        // shown before a switch) would close whatever position carries it there.
        auto snapshot = co_await st.app_state.lock();
        const auto current = *snapshot ? (*snapshot)->current_account_id() : std::nullopt;
        if (auto refused = account_refusal(account_id, current, "close")) co_return std::unexpected(std::move(*refused));
        // Without a snapshot nothing counts as listed, and positions without a key never match.
        const bool listed = *snapshot && std::ranges::any_of((*snapshot)->positions, [&](const auto& p) {
            return p.position_key && p.position_key->position_code == position_code;
        });
        if (!listed)
            co_return std::unexpected(
                fmt::format("No position found for {} in {}", position_code, current.value_or("the account in use")));
    }
    auto job = on_pool(app, [broker = std::move(broker), code = std::move(position_code), symbol = std::move(symbol)] {
        return broker->close_position(code, symbol);
    });
    auto r = co_await std::move(job);
    co_return reply_text(r);
}

// Builds the opposite order for a position found by symbol, by code or by both, for all or part of
// it. Side and quantity come from the snapshot, so unlike place_order it cannot go on without one.
asio::awaitable<Answer> close_symbol_position(AppHandle& app, CombinedState& st, std::string symbol, double fraction,
                                              std::optional<double> price, std::optional<std::string> position_code,
                                              std::optional<std::string> account_id) {
    if (auto refused = symbol_refusal(symbol)) co_return std::unexpected(std::move(*refused));
    if (position_code)
        if (auto refused = identifier_refusal("position code", *position_code))
            co_return std::unexpected(std::move(*refused));
    if (account_id)
        if (auto refused = identifier_refusal("account ID", *account_id)) co_return std::unexpected(std::move(*refused));
    const std::string upper = cmd::upper(symbol);
    // Messages keep the symbol as the caller typed it; matching and sending use the upper-case
    // form.
    const std::string named = position_code ? fmt::format("{} ({})", symbol, *position_code) : symbol;
    const auto gate = st.account_gate.current();
    auto pass = gate->enter_order();
    if (!pass) co_return std::unexpected(switching("close"));
    PlaceOrderArgs order;
    std::optional<std::string> instrument;
    // Declared outside the locked block because the claim is made under the lock but settled after
    // the broker has answered.
    std::optional<CloseGuard::Claim> claim;
    {
        auto snapshot = co_await st.app_state.lock();
        if (!*snapshot) co_return std::unexpected(std::string(kNotConnected));
        const core::AppState& s = **snapshot;
        if (auto refused = account_refusal(account_id, s.current_account_id(), "close"))
            co_return std::unexpected(std::move(*refused));
        const auto code_of = [](const core::types::Position& p) {
            return p.position_key ? p.position_key->position_code : std::nullopt;
        };
        // A hedging account holds several positions in one symbol: without a code the close could
        // take any of them, so it names one or the symbol must have only one.
        std::vector<const core::types::Position*> found;
        for (const auto& p : s.positions) {
            // A given code must match exactly, and the symbol must agree only if the position has
            // one. Without a code, the upper-cased text may match either the symbol or the
            // position code.
            const bool match = position_code ? code_of(p) == position_code && (!p.symbol || *p.symbol == upper)
                                             : p.symbol == upper || code_of(p) == upper;
            if (match) found.push_back(&p);
        }
        if (found.empty()) co_return std::unexpected(fmt::format("No position found for {}", named));
        if (found.size() > 1)
            co_return std::unexpected(
                fmt::format("{} is held in {} positions: name the one to close by its position code", symbol,
                            found.size()));
        const core::types::Position& held = *found.front();
        // A position without a quantity counts as zero and is refused below, so the side is never
        // chosen from an unknown sign.
        const double q = held.quantity.value_or(0);
        if (q == 0) co_return std::unexpected(fmt::format("Position for {} has zero quantity", named));
        const auto quantity = close_quantity(fraction, q);
        if (!quantity) co_return std::unexpected(quantity.error());
        // Example: a holding of -7 with fraction 0.5 gives BUY 4, as LIMIT when a price came with
        // the request and MARKET otherwise. The account stays empty here because it was compared
        // above.
        order = PlaceOrderArgs{.symbol = upper,
                               .side = q > 0 ? "SELL" : "BUY",
                               .order_type = price ? "LIMIT" : "MARKET",
                               .quantity = *quantity,
                               .price = price,
                               .stop_price = std::nullopt,
                               .tif = "DAY",
                               .account_id = std::nullopt};
        // Upper-casing can lengthen a symbol, and the position's size comes from the broker: its
        // quantity is sent as it holds it, in whatever step.
        if (auto refused = order_refusal(order)) co_return std::unexpected(std::move(*refused));
        const auto* known = instrument_of(s, upper);
        if (auto refused = price_step_refusal(order, known)) co_return std::unexpected(std::move(*refused));
        instrument = known ? known->id : std::nullopt;
        // Taken last, after the other checks on the position, so a request they refuse never makes
        // a claim. It happens while the snapshot is still locked, because it reads the position by
        // reference.
        claim.emplace(st.closes.begin(s, held, upper, order.side));
        if (!*claim)
            co_return std::unexpected(fmt::format(
                "A close of {} is already under way: nothing more is sent until the platform reports it", named));
    }
    Broker broker = co_await read(st.broker);
    if (!broker) co_return std::unexpected(std::string(kNotConnected));
    auto job = on_pool(app, [broker = std::move(broker), o = std::move(order), instrument, code = position_code] {
        // With a code the order is tied to that one position; without one it is an ordinary order
        // marked as closing, which is enough because the symbol was found to have a single
        // position.
        if (code) return broker->place_closing_order(*code, o.symbol, o.side, o.quantity, o.order_type, o.price, instrument);
        return broker->place_order(o.symbol, o.side, o.quantity, o.order_type, o.price, o.stop_price, o.tif,
                                   std::string("CLOSING"), instrument);
    });
    auto r = co_await std::move(job);
    // An accepted order keeps the claim together with the broker's reply. A plain refusal or a
    // failed task reaches neither call to keep.
    if (r && *r) claim->keep(**r);
    // The platform may have taken it: it stays under way until the platform tells.
    else if (r && core::is_lost_answer((*r).error().to_string())) claim->keep(std::nullopt);
    co_return reply_text(r);
}

// Looks in the cheapest place first: the snapshot's instruments, then the broker's search, then
// its instrument information. A symbol none of them knows is answered with JSON null, not an
// error.
asio::awaitable<Answer> search_symbol(AppHandle& app, CombinedState& st, std::string query) {
    const std::string upper = cmd::upper(query);
    {
        auto snapshot = co_await st.app_state.lock();
        if (*snapshot) {
            const auto& list = (*snapshot)->instruments;
            // The exact match goes first, so that "A" does not settle on an "AA" listed before it.
            auto it = std::ranges::find_if(list, [&](const auto& i) { return i.symbol == upper; });
            if (it == list.end())
                it = std::ranges::find_if(list, [&](const auto& i) { return i.symbol && cmd::upper(*i.symbol).starts_with(upper); });
            if (it != list.end()) co_return search_answer(*it);
        }
    }
    Broker broker = co_await read(st.broker);
    if (!broker) co_return std::unexpected(std::string(kNotConnected));

    // The broker handle is copied, not moved, because the instrument lookup further down still
    // needs it.
    auto search = on_pool(app, [broker, upper] { return broker->search_symbol(upper); });
    auto hits = co_await std::move(search);
    if (!hits) co_return std::unexpected(task_error(hits.error()));
    // A failed search is not the answer: the instrument information may still know the symbol.
    if (*hits && !(*hits)->empty()) {
        const auto& list = **hits;
        auto it = std::ranges::find_if(list, [&](const auto& h) { return h.symbol == upper; });
        // Without an exact match the broker's first hit is taken; the list is known to be
        // non-empty here. Hits supply no borrow status, so that field is null.
        if (it == list.end()) it = list.begin();
        co_return search_answer(it->symbol, it->description, std::nullopt);
    }

    auto info = on_pool(app, [broker = std::move(broker), upper] { return broker->get_instrument_info(upper); });
    auto instrument = co_await std::move(info);
    if (!instrument) co_return std::unexpected(task_error(instrument.error()));
    if (!*instrument) co_return OJson(nullptr);
    co_return search_answer(**instrument);
}

// Sends no order, so it takes neither the gate nor the snapshot. The symbols are passed on as they
// came, and success is answered with JSON null.
asio::awaitable<Answer> subscribe_quotes(AppHandle& app, CombinedState& st, std::vector<std::string> symbols) {
    Broker broker = co_await read(st.broker);
    if (!broker) co_return std::unexpected(std::string(kNotConnected));
    auto job = on_pool(app, [broker = std::move(broker), symbols = std::move(symbols)] {
        return broker->subscribe_quotes(symbols);
    });
    auto r = co_await std::move(job);
    if (!r) co_return std::unexpected(task_error(r.error()));
    if (!*r) co_return std::unexpected(fmt::format("Subscribe failed: {}", (*r).error().to_string()));
    co_return OJson(nullptr);
}

}  // namespace app::trading_cmds
