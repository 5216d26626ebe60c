/*
 * Converts parsed JSON into the DXtrade wire structs, writes close-position requests back to JSON
 * and renders the structs as debug text. Each reader hands a constexpr field table to read_fields
 * together with the value, the context and the struct's name; the kind in a table entry decides
 * how that value is read, so nested records and lists are described there too. Loosely typed
 * values go through value_to_string and deserialize_nan_as_none. An account is read first and then
 * moved into the shared account type by into_normalized. The functions keep no mutable state
 * between calls.
 */
#include "core/dxtrade/types.hpp"

#include "core/debug_fmt.hpp"
#include "core/json_write.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace core::dxtrade::types {

namespace k = json_read::kind;
using json_read::compact;
using json_read::field;
using json_read::fields;
using json_read::read_fields;

// ---- converters ----

namespace {

// A plain ASCII range test instead of std::isdigit: it does not depend on the locale, and a
// negative char is simply not a digit rather than undefined behavior.
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Compares without regard to ASCII case, but folds only `a`. The second argument must already be
// lower case: "INF" matches "inf", while nothing can match a `b` written as "Inf".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// The float grammar the platform's numbers-as-strings follow: [+-] then inf, infinity or nan in any
// case, or digits with an optional point (at least one digit) and an optional exponent. No blanks.
std::optional<double> parse_float_text(std::string_view s) {
    // The sign is taken off by hand because std::from_chars does not accept a leading '+'. It is
    // multiplied back in at the end, so "-0" still gives negative zero. A second sign is left in
    // the text and fails the digit check below.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    // The words are compared after the sign has been removed, so "-Infinity" gives negative
    // infinity. For nan the sign is accepted and then dropped.
    if (iequals(s, "inf") || iequals(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
    if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // The text is checked against the grammar here before std::from_chars sees it. The digit
    // counts are kept because the out-of-range branch needs them to find the size of the number.
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // At least one digit must stand on either side of the point: "5." and ".5" pass, while ".",
    // "e5" and the empty text left by a lone sign are refused.
    if (int_digits + frac_digits == 0) return std::nullopt;
    const std::size_t mantissa_end = i;
    // Stays 0 when there is no exponent, so the magnitude computed further down then rests on the
    // mantissa alone.
    std::int64_t exp10 = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        // The index moves past the sign inside the subscript, so exp_start marks the first place
        // where an exponent digit may stand.
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        const std::size_t exp_start = i;
        while (i < s.size() && is_digit(s[i])) {
            if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (s[i] - '0');  // saturates; only the sign matters then
            ++i;
        }
        // An exponent mark needs digits after it. Without this check "1e" and "1e+" would reach
        // std::from_chars, which could read the 1 and stop before the mark.
        if (i == exp_start) return std::nullopt;
        if (exp_negative) exp10 = -exp10;
    }
    // The whole text has to be used up: a trailing blank, a unit or a second point makes the value
    // invalid instead of being ignored.
    if (i != s.size()) return std::nullopt;

    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // On this error std::from_chars leaves `value` unchanged and does not say whether the number
    // was too large or too small, so the direction is worked out from the text.
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero, by the magnitude of the first
        // non-zero digit.
        std::int64_t magnitude = exp10;
        // Skips leading zeros and the point, so `j` ends on the first digit that counts. It stays
        // inside the mantissa, so the exponent digits are not mistaken for it.
        std::size_t j = 0;
        while (j < mantissa_end && (s[j] == '0' || s[j] == '.')) ++j;
        // The number is seen as 0.d... times ten to `magnitude`. For "1e400" one integer digit
        // remains, so 400 + 1 = 401 and the result is infinity. For "0.001e-400", int_digits is 1
        // and j is 4, so 4 - 1 - 1 = 2 is subtracted, giving -402 and therefore zero.
        if (j < int_digits) magnitude += static_cast<std::int64_t>(int_digits - j);
        else magnitude -= static_cast<std::int64_t>(j - int_digits - 1);
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    // Applies to the out-of-range results as well: "-1e400" becomes negative infinity.
    return sign * value;
}

}  // namespace

// Gives a plain text form of a value whose JSON type may vary, such as an id sent as 42 or as
// "42"; both give the same text, because a string is returned without its quotes. Null becomes an
// empty string, and booleans, arrays and objects fall back to compact JSON.
std::string value_to_string(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return {};
        case Json::value_t::string: return v.get_ref<const std::string&>();
        // Signed and unsigned integers are separate types in the JSON library. Each is read at its
        // own width, so large unsigned values keep their digits and do not turn negative.
        case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case Json::value_t::number_float: return dbg::number(v.get<double>());
        default: return compact(v);
    }
}

// Reads a number that may arrive as a JSON number or as text, with null and NaN both meaning "no
// value". An empty optional is therefore a success; failure is the unexpected branch, with a
// message. Infinity is kept as a value, and booleans, arrays and objects give a type error.
jr::Result<std::optional<double>> deserialize_nan_as_none(const Json& v, const jr::Ctx& c) {
    switch (v.type()) {
        case Json::value_t::null: return std::nullopt;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) return std::nullopt;
            return d;
        }
        // Conversion to double is exact up to 2^53; larger integers are rounded to the nearest
        // representable double.
        case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // These two spellings are compared exactly and before parsing, since parse_float_text
            // would return NaN as a number rather than as an absent value.
            if (s == "NaN" || s == "nan") return std::nullopt;
            // Tested separately to give empty text its own message; parse_float_text would also
            // refuse it, but as an invalid literal.
            if (s.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
            auto d = parse_float_text(s);
            if (!d) return std::unexpected(std::string("invalid float literal"));
            return *d;
        }
        default: return jr::type_error(v, NanOrNumberString::name, c);
    }
}

// Callable only on an rvalue, because the strings and the asset type list are moved out. The
// source account must not be read for those fields afterwards. The id is converted rather than
// moved, as it is still raw JSON here and becomes text.
core::types::Account DxTradeAccount::into_normalized() && {
    core::types::Account a;
    a.id = value_to_string(id);
    a.account_code = std::move(account_code);
    a.paper_money = paper_money;
    a.cash_type = std::move(cash_type);
    a.trade_asset_types = std::move(trade_asset_types);
    a.currency = std::move(currency);
    return a;
}

// ---- readers ----
// Tables list the fields in declaration order: the positional array form depends on it.

jr::Result<QuoteWire> read_record(const Json& v, const jr::Ctx& c, std::type_identity<QuoteWire>) {
    using R = QuoteWire;
    // The table is static constexpr, so it is built at compile time and shared by all calls. Each
    // entry ties a member pointer and a value kind to a JSON key. No entry is marked required
    // here.
    static constexpr auto table =
        fields(field<&R::symbol, k::Text>("symbol"), field<&R::bid, k::Number>("bid"),
               field<&R::ask, k::Number>("ask"), field<&R::mark_price, k::Number>("markPrice"),
               field<&R::date, k::Integer>("date"));
    return read_fields(v, c, "QuoteWire", table);
}

// The std::type_identity parameter carries no data. It selects the overload, since functions
// cannot be told apart by return type alone; a new record type needs its own overload with its own
// tag.
jr::Result<TradeWire> read_record(const Json& v, const jr::Ctx& c, std::type_identity<TradeWire>) {
    using R = TradeWire;
    static constexpr auto table =
        fields(field<&R::symbol, k::Text>("symbol"), field<&R::last, k::Number>("last"),
               field<&R::volume, k::Integer>("volume"), field<&R::quantity, k::Integer>("quantity"),
               field<&R::time, k::Integer>("time"), field<&R::last_direction, k::Integer>("lastDirection"));
    return read_fields(v, c, "TradeWire", table);
}

jr::Result<SummaryWire> read_record(const Json& v, const jr::Ctx& c, std::type_identity<SummaryWire>) {
    using R = SummaryWire;
    using N = NanOrNumberString;
    // The day prices use NanOrNumberString instead of k::Number, the kind whose name
    // deserialize_nan_as_none reports in its type error. Changing them to k::Number would change
    // how text and NaN prices are read. Open interest and quantity are plain integers.
    static constexpr auto table = fields(
        field<&R::symbol, k::Text>("symbol"), field<&R::day_high, N>("dayHigh"), field<&R::day_low, N>("dayLow"),
        field<&R::day_open, N>("dayOpen"), field<&R::day_close_price, N>("dayClosePrice"),
        field<&R::prev_day_close, N>("prevDayClose"), field<&R::open_interest, k::Integer>("openInterest"),
        field<&R::quantity, k::Integer>("quantity"));
    return read_fields(v, c, "SummaryWire", table);
}

jr::Result<DxTradeAccount> read_record(const Json& v, const jr::Ctx& c, std::type_identity<DxTradeAccount>) {
    using R = DxTradeAccount;
    // The id is the one required field and is read as k::Any, which leaves its JSON type open;
    // into_normalized later turns it into text through value_to_string.
    static constexpr auto table =
        fields(field<&R::id, k::Any>("id", /*required=*/true), field<&R::account_code, k::Text>("accountCode"),
               field<&R::paper_money, k::Flag>("paperMoney"), field<&R::cash_type, k::Text>("cashType"),
               field<&R::trade_asset_types, k::List<k::Text>>("tradeAssetTypes"),
               field<&R::currency, k::Text>("currency"));
    return read_fields(v, c, "DxTradeAccount", table);
}

jr::Result<AccountsBody> read_record(const Json& v, const jr::Ctx& c, std::type_identity<AccountsBody>) {
    using R = AccountsBody;
    // The current account and the entries of the list use the same record kind, so a change to the
    // DxTradeAccount table affects both.
    static constexpr auto table =
        fields(field<&R::current_account, k::Record<DxTradeAccount>>("currentAccount"),
               field<&R::available_accounts, k::List<k::Record<DxTradeAccount>>>("availableAccounts"));
    return read_fields(v, c, "AccountsBody", table);
}

jr::Result<AccountMetricsBody> read_record(const Json& v, const jr::Ctx& c, std::type_identity<AccountMetricsBody>) {
    using R = AccountMetricsBody;
    // The inner record is core::types::AccountMetrics, a type from outside this namespace, so its
    // fields are not described by a table here.
    static constexpr auto table =
        fields(field<&R::all_metrics, k::Record<core::types::AccountMetrics>>("allMetrics"));
    return read_fields(v, c, "AccountMetricsBody", table);
}

jr::Result<LadderSymbolWire> read_record(const Json& v, const jr::Ctx& c, std::type_identity<LadderSymbolWire>) {
    using R = LadderSymbolWire;
    // Both parts are required: a ladder symbol without its modelFilter is not accepted as a
    // record.
    static constexpr auto table = fields(field<&R::symbol, k::Text>("symbol", true),
                                         field<&R::model_filter, k::Text>("modelFilter", true));
    return read_fields(v, c, "LadderSymbolWire", table);
}

jr::Result<LadderExchangeWire> read_record(const Json& v, const jr::Ctx& c, std::type_identity<LadderExchangeWire>) {
    using R = LadderExchangeWire;
    // The exchange code must be present while the size may be missing, so users of this record
    // have to allow for an entry without a size.
    static constexpr auto table =
        fields(field<&R::exchange_code, k::Text>("exchangeCode", true), field<&R::size, k::Integer>("size"));
    return read_fields(v, c, "LadderExchangeWire", table);
}

jr::Result<LadderLevelWire> read_record(const Json& v, const jr::Ctx& c, std::type_identity<LadderLevelWire>) {
    using R = LadderLevelWire;
    // Price and size are required for a level, but the breakdown per exchange in marketMakerTOs is
    // optional.
    static constexpr auto table =
        fields(field<&R::price, k::Number>("price", true), field<&R::size, k::Integer>("size", true),
               field<&R::market_maker_t_os, k::List<k::Record<LadderExchangeWire>>>("marketMakerTOs"));
    return read_fields(v, c, "LadderLevelWire", table);
}

jr::Result<LadderBookWire> read_record(const Json& v, const jr::Ctx& c, std::type_identity<LadderBookWire>) {
    using R = LadderBookWire;
    // The book must name its symbol, while either side may be missing. The nesting runs from book
    // to level to exchange entry, each step read by its own overload.
    static constexpr auto table =
        fields(field<&R::order_book_symbol, k::Record<LadderSymbolWire>>("orderBookSymbol", true),
               field<&R::bids, k::List<k::Record<LadderLevelWire>>>("bids"),
               field<&R::asks, k::List<k::Record<LadderLevelWire>>>("asks"));
    return read_fields(v, c, "LadderBookWire", table);
}

jr::Result<TimeAndSaleEntryWire> read_record(const Json& v, const jr::Ctx& c,
                                             std::type_identity<TimeAndSaleEntryWire>) {
    using R = TimeAndSaleEntryWire;
    // Size is read as k::Number here, unlike the integer size of a ladder level. The JSON key
    // "type" is stored in sale_type, so a search for the key does not lead to the member name.
    static constexpr auto table =
        fields(field<&R::time, k::Integer>("time", true), field<&R::exchange_code, k::Text>("exchangeCode"),
               field<&R::price, k::Number>("price", true), field<&R::size, k::Number>("size", true),
               field<&R::sale_type, k::Text>("type"));
    return read_fields(v, c, "TimeAndSaleEntryWire", table);
}

jr::Result<TimeAndSaleSymbolWire> read_record(const Json& v, const jr::Ctx& c,
                                              std::type_identity<TimeAndSaleSymbolWire>) {
    using R = TimeAndSaleSymbolWire;
    // The symbol is required because it is given once for the whole list; the entries have no
    // symbol field of their own.
    static constexpr auto table = fields(field<&R::symbol, k::Text>("symbol", true),
                                         field<&R::list, k::List<k::Record<TimeAndSaleEntryWire>>>("list"));
    return read_fields(v, c, "TimeAndSaleSymbolWire", table);
}

jr::Result<ShortLocateOrderWire> read_record(const Json& v, const jr::Ctx& c,
                                             std::type_identity<ShortLocateOrderWire>) {
    using R = ShortLocateOrderWire;
    // Only the order id is required. Quantities are integers and prices are numbers, and any of
    // them may be missing from a message.
    static constexpr auto table = fields(
        field<&R::order_id, k::Integer>("orderId", true), field<&R::account_id, k::Text>("accountId"),
        field<&R::account_code, k::Text>("accountCode"), field<&R::created_time, k::Integer>("createdTime"),
        field<&R::state, k::Text>("state"), field<&R::symbol, k::Text>("symbol"),
        field<&R::requested_quantity, k::Integer>("requestedQuantity"),
        field<&R::offer_quantity, k::Integer>("offerQuantity"),
        field<&R::filled_quantity, k::Integer>("filledQuantity"), field<&R::offer_price, k::Number>("offerPrice"),
        field<&R::fill_price, k::Number>("fillPrice"), field<&R::total_price, k::Number>("totalPrice"),
        field<&R::provider, k::Text>("provider"), field<&R::expires_in, k::Integer>("expiresIn"),
        field<&R::reject_reason, k::Text>("rejectReason"));
    return read_fields(v, c, "ShortLocateOrderWire", table);
}

jr::Result<ShortLocateUpdateBody> read_record(const Json& v, const jr::Ctx& c,
                                              std::type_identity<ShortLocateUpdateBody>) {
    using R = ShortLocateUpdateBody;
    // Nothing is required, so an empty object has no missing field to complain about, and callers
    // must check what they use. Note the two expiry fields of different kinds: expiresAt is text
    // and expirationTime is an integer.
    static constexpr auto table = fields(
        field<&R::id, k::Text>("id"), field<&R::request_id, k::Text>("requestId"),
        field<&R::symbol, k::Text>("symbol"), field<&R::requested_quantity, k::Integer>("requestedQuantity"),
        field<&R::quantity, k::Integer>("quantity"), field<&R::destination, k::Text>("destination"),
        field<&R::status, k::Text>("status"), field<&R::available_quantity, k::Integer>("availableQuantity"),
        field<&R::rate, k::Number>("rate"), field<&R::rate_per_share, k::Number>("ratePerShare"),
        field<&R::total_cost, k::Number>("totalCost"), field<&R::expires_at, k::Text>("expiresAt"),
        field<&R::expiration_time, k::Integer>("expirationTime"),
        field<&R::created_time, k::Integer>("createdTime"), field<&R::message, k::Text>("message"));
    return read_fields(v, c, "ShortLocateUpdateBody", table);
}

jr::Result<ShortLocateDestinationsBody> read_record(const Json& v, const jr::Ctx& c,
                                                    std::type_identity<ShortLocateDestinationsBody>) {
    using R = ShortLocateDestinationsBody;
    static constexpr auto table = fields(field<&R::destination_codes, k::List<k::Text>>("destinationCodes"));
    return read_fields(v, c, "ShortLocateDestinationsBody", table);
}

jr::Result<UserSettingsBody> read_record(const Json& v, const jr::Ctx& c, std::type_identity<UserSettingsBody>) {
    using R = UserSettingsBody;
    // The settings key is required, so a body without it is an error and is not taken for an empty
    // set of settings.
    static constexpr auto table = fields(field<&R::settings, k::TextMap>("settings", true));
    return read_fields(v, c, "UserSettingsBody", table);
}

jr::Result<DefaultRoutesBody> read_record(const Json& v, const jr::Ctx& c, std::type_identity<DefaultRoutesBody>) {
    using R = DefaultRoutesBody;
    // A map whose values are themselves text maps, so a route is found with two keys, one after
    // the other. The outer key is required.
    static constexpr auto table = fields(field<&R::default_routes, k::Map<k::TextMap>>("defaultRoutes", true));
    return read_fields(v, c, "DefaultRoutesBody", table);
}

jr::Result<DxTradeSuggest> read_record(const Json& v, const jr::Ctx& c, std::type_identity<DxTradeSuggest>) {
    using R = DxTradeSuggest;
    // Unlike the account id, this k::Any id may be missing. The JSON key "type" goes into
    // suggest_type.
    static constexpr auto table =
        fields(field<&R::id, k::Any>("id"), field<&R::name, k::Text>("name"),
               field<&R::description, k::Text>("description"), field<&R::suggest_type, k::Text>("type"),
               field<&R::exchange, k::Text>("exchange"), field<&R::tick_size, k::Number>("tickSize"));
    return read_fields(v, c, "DxTradeSuggest", table);
}

jr::Result<MultiAssetRoot> read_record(const Json& v, const jr::Ctx& c, std::type_identity<MultiAssetRoot>) {
    using R = MultiAssetRoot;
    static constexpr auto table = fields(field<&R::suggests, k::List<k::Record<DxTradeSuggest>>>("suggests"));
    return read_fields(v, c, "MultiAssetRoot", table);
}

// ---- writers ----

void to_json(OJson& j, const ClosePositionKey& v) {
    // Starts from an explicit empty object, so a key with nothing set is written as {} rather than
    // null. Unset members are left out altogether: with only a symbol set, the object has the
    // single key "symbol".
    j = OJson::object();
    if (v.account_id) j["accountId"] = *v.account_id;
    if (v.position_code) j["positionCode"] = *v.position_code;
    if (v.symbol) j["symbol"] = *v.symbol;
}

void to_json(OJson& j, const ClosePositionRequest& v) {
    // The position key is written as a nested object by the overload above, so its unset members
    // are missing from the request too.
    j = json_write::Object(2).put("positionKey", v.position_key).put("requestId", v.request_id).take();
}

// ---- debug forms ----

namespace {
// Wraps compact JSON text in dbg::Raw, which gives field() a type distinct from an ordinary string
// for values that are already formatted.
dbg::Raw raw(const Json& v) { return dbg::Raw{compact(v)}; }
// Keeps an absent value apart from a JSON null: the first stays an empty optional, the second
// becomes the raw text null.
std::optional<dbg::Raw> raw(const std::optional<Json>& v) {
    if (!v) return std::nullopt;
    return raw(*v);
}
}  // namespace

// Labels in the debug forms are the C++ member names, not the JSON keys: mark_price here is
// markPrice on the wire. Fields follow the order of the reader's table, which makes the two easy
// to compare.
std::string debug_string(const QuoteWire& v) {
    return dbg::Struct("QuoteWire")
        .field("symbol", v.symbol)
        .field("bid", v.bid)
        .field("ask", v.ask)
        .field("mark_price", v.mark_price)
        .field("date", v.date)
        .str();
}

std::string debug_string(const TradeWire& v) {
    return dbg::Struct("TradeWire")
        .field("symbol", v.symbol)
        .field("last", v.last)
        .field("volume", v.volume)
        .field("quantity", v.quantity)
        .field("time", v.time)
        .field("last_direction", v.last_direction)
        .str();
}

std::string debug_string(const SummaryWire& v) {
    return dbg::Struct("SummaryWire")
        .field("symbol", v.symbol)
        .field("day_high", v.day_high)
        .field("day_low", v.day_low)
        .field("day_open", v.day_open)
        .field("day_close_price", v.day_close_price)
        .field("prev_day_close", v.prev_day_close)
        .field("open_interest", v.open_interest)
        .field("quantity", v.quantity)
        .str();
}

// The id goes through raw() because it is still untyped JSON, so text and numeric ids can be told
// apart in the output, unlike after value_to_string.
std::string debug_string(const DxTradeAccount& v) {
    return dbg::Struct("DxTradeAccount")
        .field("id", raw(v.id))
        .field("account_code", v.account_code)
        .field("paper_money", v.paper_money)
        .field("cash_type", v.cash_type)
        .field("trade_asset_types", v.trade_asset_types)
        .field("currency", v.currency)
        .str();
}

// Nested accounts are passed to field() as they are, so their format comes from the account's own
// debug form and need not be repeated here.
std::string debug_string(const AccountsBody& v) {
    return dbg::Struct("AccountsBody")
        .field("current_account", v.current_account)
        .field("available_accounts", v.available_accounts)
        .str();
}

std::string debug_string(const AccountMetricsBody& v) {
    return dbg::Struct("AccountMetricsBody").field("all_metrics", v.all_metrics).str();
}

std::string debug_string(const LadderSymbolWire& v) {
    return dbg::Struct("LadderSymbolWire").field("symbol", v.symbol).field("model_filter", v.model_filter).str();
}

std::string debug_string(const LadderExchangeWire& v) {
    return dbg::Struct("LadderExchangeWire").field("exchange_code", v.exchange_code).field("size", v.size).str();
}

std::string debug_string(const LadderLevelWire& v) {
    return dbg::Struct("LadderLevelWire")
        .field("price", v.price)
        .field("size", v.size)
        .field("market_maker_t_os", v.market_maker_t_os)
        .str();
}

std::string debug_string(const LadderBookWire& v) {
    return dbg::Struct("LadderBookWire")
        .field("order_book_symbol", v.order_book_symbol)
        .field("bids", v.bids)
        .field("asks", v.asks)
        .str();
}

// Prints sale_type under the member name, although the value came from the key "type".
std::string debug_string(const TimeAndSaleEntryWire& v) {
    return dbg::Struct("TimeAndSaleEntryWire")
        .field("time", v.time)
        .field("exchange_code", v.exchange_code)
        .field("price", v.price)
        .field("size", v.size)
        .field("sale_type", v.sale_type)
        .str();
}

std::string debug_string(const TimeAndSaleSymbolWire& v) {
    return dbg::Struct("TimeAndSaleSymbolWire").field("symbol", v.symbol).field("list", v.list).str();
}

std::string debug_string(const ShortLocateOrderWire& v) {
    return dbg::Struct("ShortLocateOrderWire")
        .field("order_id", v.order_id)
        .field("account_id", v.account_id)
        .field("account_code", v.account_code)
        .field("created_time", v.created_time)
        .field("state", v.state)
        .field("symbol", v.symbol)
        .field("requested_quantity", v.requested_quantity)
        .field("offer_quantity", v.offer_quantity)
        .field("filled_quantity", v.filled_quantity)
        .field("offer_price", v.offer_price)
        .field("fill_price", v.fill_price)
        .field("total_price", v.total_price)
        .field("provider", v.provider)
        .field("expires_in", v.expires_in)
        .field("reject_reason", v.reject_reason)
        .str();
}

// Both expiry members are printed, since either may be the one that was filled.
std::string debug_string(const ShortLocateUpdateBody& v) {
    return dbg::Struct("ShortLocateUpdateBody")
        .field("id", v.id)
        .field("request_id", v.request_id)
        .field("symbol", v.symbol)
        .field("requested_quantity", v.requested_quantity)
        .field("quantity", v.quantity)
        .field("destination", v.destination)
        .field("status", v.status)
        .field("available_quantity", v.available_quantity)
        .field("rate", v.rate)
        .field("rate_per_share", v.rate_per_share)
        .field("total_cost", v.total_cost)
        .field("expires_at", v.expires_at)
        .field("expiration_time", v.expiration_time)
        .field("created_time", v.created_time)
        .field("message", v.message)
        .str();
}

std::string debug_string(const ShortLocateDestinationsBody& v) {
    return dbg::Struct("ShortLocateDestinationsBody").field("destination_codes", v.destination_codes).str();
}

std::string debug_string(const UserSettingsBody& v) {
    return dbg::Struct("UserSettingsBody").field("settings", v.settings).str();
}

std::string debug_string(const DefaultRoutesBody& v) {
    return dbg::Struct("DefaultRoutesBody").field("default_routes", v.default_routes).str();
}

// Uses raw() for the untyped id, as the account form does; the other members are already typed.
std::string debug_string(const DxTradeSuggest& v) {
    return dbg::Struct("DxTradeSuggest")
        .field("id", raw(v.id))
        .field("name", v.name)
        .field("description", v.description)
        .field("suggest_type", v.suggest_type)
        .field("exchange", v.exchange)
        .field("tick_size", v.tick_size)
        .str();
}

std::string debug_string(const MultiAssetRoot& v) {
    return dbg::Struct("MultiAssetRoot").field("suggests", v.suggests).str();
}

// This struct has a debug form but no field table among the readers above, so a new member has to
// be added here by hand.
std::string debug_string(const OrderRejection& v) {
    return dbg::Struct("OrderRejection")
        .field("order_code", v.order_code)
        .field("symbol", v.symbol)
        .field("reason", v.reason)
        .str();
}

// Shows all three members even when they are unset, whereas to_json leaves unset ones out; the
// debug text is therefore not the JSON that is sent.
std::string debug_string(const ClosePositionKey& v) {
    return dbg::Struct("ClosePositionKey")
        .field("account_id", v.account_id)
        .field("position_code", v.position_code)
        .field("symbol", v.symbol)
        .str();
}

std::string debug_string(const ClosePositionRequest& v) {
    return dbg::Struct("ClosePositionRequest")
        .field("position_key", v.position_key)
        .field("request_id", v.request_id)
        .str();
}

}  // namespace core::dxtrade::types
