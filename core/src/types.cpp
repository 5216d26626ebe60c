/*
 * Carries broker records between JSON, C++ structs and debug text. Reading goes through
 * compile-time tables that tie a JSON key to a member and a kind of value. Writing goes through
 * put_fields templates, each run by to_json for a tree and by write_json for text, so that both
 * forms carry the same keys. debug_string prints the same records under their C++ member names. A
 * new member therefore has to be added to each of these by hand, together with the field count
 * passed to fields_tree. The converters at the top accept loosely typed numbers and ids, and a
 * helper turns epoch milliseconds into ISO text.
 */
#include "core/types.hpp"

#include "core/debug_fmt.hpp"
#include "core/json_write.hpp"

#include <fmt/format.h>

namespace core::types {

namespace jr = json_read;
namespace k = json_read::kind;
using json_read::field;
using json_write::Object;

// ---- converters ----

std::optional<double> nan_as_none::read(const Json* v) {
    // A missing key gives no value, and so does anything that is not a JSON number: null and the
    // string "NaN" both end in the default branch, with no error raised. The number 5 is read as
    // 5.0.
    if (!v) return std::nullopt;
    switch (v->type()) {
        case Json::value_t::number_float: return v->get<double>();
        // Integers beyond 2^53 in size may be rounded by the cast: 9007199254740993 becomes
        // 9007199254740992.
        case Json::value_t::number_integer: return static_cast<double>(v->get<std::int64_t>());
        case Json::value_t::number_unsigned: return static_cast<double>(v->get<std::uint64_t>());
        default: return std::nullopt;
    }
}

OJson nan_as_none::write(const std::optional<double>& v) { return json_write::value(v); }

// Lets an id arrive as text or as a number and compare equal afterwards: "42" and 42 both become
// the text 42. Null and a missing key both give no value.
std::optional<std::string> string_or_number::read(const Json* v) {
    if (!v) return std::nullopt;
    switch (v->type()) {
        case Json::value_t::null: return std::nullopt;
        case Json::value_t::string: return v->get_ref<const std::string&>();
        case Json::value_t::number_integer: return std::to_string(v->get<std::int64_t>());
        // Unsigned numbers have their own branch because those above the signed 64-bit maximum
        // would not survive a read as std::int64_t. 18446744073709551615 keeps all its digits
        // here.
        case Json::value_t::number_unsigned: return std::to_string(v->get<std::uint64_t>());
        case Json::value_t::number_float: return dbg::number(v->get<double>());
        // Booleans, arrays and objects are kept as compact JSON text, so true becomes the text
        // true. The replace handler puts a replacement character where a string holds invalid
        // UTF-8; the default handler would throw.
        default: return v->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// Whether the value arrived as a number is not remembered, so an id read from 42 is written from
// its text.
OJson string_or_number::write(const std::optional<std::string>& v) { return json_write::value(v); }

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
struct Civil {
    // The year is 64 bits wide because a millisecond count can reach years in the hundreds of
    // millions. The month runs from 1 to 12 and the day from 1 to 31.
    std::int64_t y;
    unsigned m, d;
};
// Works in eras of 400 years, 146097 days each, with years that begin on 1 March so that the leap
// day falls last. Day 0 becomes 719468, which is era 4, day 135080 of the era, year 369 of it, and
// day 306 of that year. That is month index 10, day 1, hence 1 January, and the year 1969 is
// raised to 1970.
Civil civil_from_days(std::int64_t z) {
    // Moves the origin from 1970-01-01 to 1 March of year 0, the start of an era.
    z += 719468;
    // C++ division truncates toward zero, so negative values are shifted first to round down. For
    // z = -1 this gives era -1, and the day within the era is then 146096, its last.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    // The three corrections take out the leap days before the division by 365, which keeps the
    // year of the era within 0 to 399. For day 135080 they give 135080 - 92 + 3 - 0 = 134991, and
    // so year 369.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    // Day of the year counted from 1 March, 0 to 365. The bracket holds the days of the full years
    // before it, leap days included.
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // From March on, five months in a row have 153 days together, which makes the month index a
    // plain division. 0 is March and 11 is February; day 306 gives 1532 / 153 = 10, January.
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    return {m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

// Gives UTC text to the second, or an empty string when the time cannot be expressed. Callers have
// to be ready for the empty result. Milliseconds after 1970 are dropped: 1500 gives
// 1970-01-01T00:00:01Z.
std::string epoch_ms_to_iso(std::int64_t ms) {
    const std::int64_t secs = ms / 1000;  // truncated toward zero
    const std::int64_t rem = ms % 1000;
    // Truncation would move such a time forward to the next second. So -1 gives an empty string,
    // while -1000 is a whole second and gives 1969-12-31T23:59:59Z.
    if (rem < 0) return {};  // before 1970 and not a whole second
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    // Before 1970 the remainder of the day is negative, so one day is borrowed. For -1 second, day
    // 0 and second -1 become day -1 and second 86399.
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    const Civil c = civil_from_days(days);
    // Years outside this range are refused with an empty string. Within it, year 33 is written
    // 0033, year -5 is written -0005 and year 10000 is written +10000.
    if (c.y < -262144 || c.y > 262143) return {};
    // %Y: at least four digits; years past 9999 carry an explicit sign, as ISO 8601 asks.
    std::string year = c.y < 0 ? fmt::format("-{:04}", -c.y) : c.y > 9999 ? fmt::format("+{}", c.y)
                                                                          : fmt::format("{:04}", c.y);
    // For second 3725 of the day this writes 01:02:05: 3725 / 3600 is 1, 62 % 60 is 2 and 3725 %
    // 60 is 5.
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, c.m, c.d, sod / 3600, sod / 60 % 60, sod % 60);
}

// ---- ShortLocateStatus ----

std::string_view json_text(ShortLocateStatus s) {
    // With no default branch, a compiler that checks enum switches can point out a status added
    // later. The return after the switch answers for a value outside the enumerators.
    switch (s) {
        case ShortLocateStatus::Pending: return "PENDING";
        case ShortLocateStatus::Quoted: return "QUOTED";
        case ShortLocateStatus::Accepted: return "ACCEPTED";
        case ShortLocateStatus::Declined: return "DECLINED";
        case ShortLocateStatus::Expired: return "EXPIRED";
        case ShortLocateStatus::Failed: return "FAILED";
    }
    return "PENDING";
}

// The spelling for traces and debug text; json_text holds the one for JSON. A new status needs a
// line in both.
std::string_view member_name(ShortLocateStatus s) {
    switch (s) {
        case ShortLocateStatus::Pending: return "Pending";
        case ShortLocateStatus::Quoted: return "Quoted";
        case ShortLocateStatus::Accepted: return "Accepted";
        case ShortLocateStatus::Declined: return "Declined";
        case ShortLocateStatus::Expired: return "Expired";
        case ShortLocateStatus::Failed: return "Failed";
    }
    return "Pending";
}

// ---- readers ----

jr::Result<AccountMetrics> read_record(const Json& v, const jr::Ctx& c, std::type_identity<AccountMetrics>) {
    using R = AccountMetrics;
    // The table is built at compile time and shared by all calls. Each entry ties a member, named
    // by pointer, to the kind of value expected and to its JSON key. The unused type_identity
    // parameter picks the overload, since functions cannot be overloaded on return type alone.
    static constexpr auto table = jr::fields(
        field<&R::available_funds, k::Number>("availableFunds"), field<&R::open_pl, k::Number>("openPl"),
        field<&R::equity, k::Number>("equity"), field<&R::initial_margin, k::Number>("initialMargin"),
        field<&R::maintenance_margin, k::Number>("maintenanceMargin"),
        field<&R::net_liquidation, k::Number>("netLiquidation"),
        field<&R::cash_without_loan, k::Number>("cashWithoutLoan"),
        field<&R::stock_buying_power, k::Number>("stockBuyingPower"),
        field<&R::settled_funds, k::Number>("settledFunds"), field<&R::day_closed_pl, k::Number>("dayClosedPl"),
        field<&R::day_net_pl, k::Number>("dayNetPl"), field<&R::day_open_pl, k::Number>("dayOpenPl"));
    return jr::read_object(v, c, "AccountMetrics", table);
}

jr::Result<OrderLeg> read_record(const Json& v, const jr::Ctx& c, std::type_identity<OrderLeg>) {
    using R = OrderLeg;
    // The numeric fields of a leg are NanTolerant, where AccountMetrics uses plain Number. A
    // change of kind here alters which messages are accepted, not just how a value is stored.
    static constexpr auto table = jr::fields(
        field<&R::instrument, k::Text>("instrument"), field<&R::position_effect, k::Text>("positionEffect"),
        field<&R::price, NanTolerant>("price"), field<&R::leg_ratio, NanTolerant>("legRatio"),
        field<&R::quantity, NanTolerant>("quantity"), field<&R::filled_quantity, NanTolerant>("filledQuantity"),
        field<&R::remaining_quantity, NanTolerant>("remainingQuantity"),
        field<&R::average_price, NanTolerant>("averagePrice"));
    return jr::read_object(v, c, "OrderLeg", table);
}

jr::Result<Order> read_record(const Json& v, const jr::Ctx& c, std::type_identity<Order>) {
    using R = Order;
    // orderId, orderChainId and permId are read as IdText, while orderCode and clientOrderId have
    // to be text. The key "type" lands in order_type. "tif" and "timeInForce" fill separate
    // members, with neither standing in for the other. The legs are read one by one through the
    // OrderLeg reader above.
    static constexpr auto table = jr::fields(
        field<&R::account, k::Text>("account"), field<&R::order_id, IdText>("orderId"),
        field<&R::order_code, k::Text>("orderCode"), field<&R::version, k::Integer>("version"),
        field<&R::client_order_id, k::Text>("clientOrderId"), field<&R::action_code, k::Text>("actionCode"),
        field<&R::leg_count, k::Integer>("legCount"), field<&R::order_type, k::Text>("type"),
        field<&R::instrument, k::Text>("instrument"), field<&R::status, k::Text>("status"),
        field<&R::final_status, k::Flag>("finalStatus"), field<&R::side, k::Text>("side"),
        field<&R::tif, k::Text>("tif"), field<&R::legs, k::List<k::Record<OrderLeg>>>("legs"),
        field<&R::issue_time, k::Text>("issueTime"), field<&R::transaction_time, k::Text>("transactionTime"),
        field<&R::order_chain_id, IdText>("orderChainId"), field<&R::quantity, NanTolerant>("quantity"),
        field<&R::limit_price, NanTolerant>("limitPrice"), field<&R::average_price, NanTolerant>("averagePrice"),
        field<&R::filled_quantity, NanTolerant>("filledQuantity"),
        field<&R::remaining_quantity, NanTolerant>("remainingQuantity"),
        field<&R::reject_reason, k::Text>("rejectReason"), field<&R::time_in_force, k::Text>("timeInForce"),
        field<&R::perm_id, IdText>("permId"), field<&R::instruments, k::Any>("instruments"),
        field<&R::created_time, k::Integer>("createdTime"), field<&R::modified_time, k::Integer>("modifiedTime"),
        field<&R::last_fill_time, k::Integer>("lastFillTime"));
    return jr::read_object(v, c, "Order", table);
}

jr::Result<PositionKey> read_record(const Json& v, const jr::Ctx& c, std::type_identity<PositionKey>) {
    using R = PositionKey;
    // The instrument id has the same kind as Instrument's id below. The state code matches the two
    // by comparing them to find a position's symbol, so their kinds should change together.
    static constexpr auto table = jr::fields(field<&R::instrument_id, IdText>("instrumentId"),
                                             field<&R::position_code, k::Text>("positionCode"));
    return jr::read_object(v, c, "PositionKey", table);
}

jr::Result<Position> read_record(const Json& v, const jr::Ctx& c, std::type_identity<Position>) {
    using R = Position;
    // Quantities and costs are plain Number here, unlike those of an Order. takeProfit and
    // stopLoss are read as Any, so no particular shape is asked of them. A symbol in the message
    // is kept; one that is missing can be filled in later from the instruments.
    static constexpr auto table = jr::fields(
        field<&R::uid, k::Text>("uid"), field<&R::account_id, k::Text>("accountId"),
        field<&R::position_key, k::Record<PositionKey>>("positionKey"), field<&R::quantity, k::Number>("quantity"),
        field<&R::cost, k::Number>("cost"), field<&R::cost_basis, k::Number>("costBasis"),
        field<&R::open_cost, k::Number>("openCost"), field<&R::margin_rate, k::Number>("marginRate"),
        field<&R::time, k::Integer>("time"), field<&R::modified_time, k::Integer>("modifiedTime"),
        field<&R::user_login, k::Text>("userLogin"), field<&R::take_profit, k::Any>("takeProfit"),
        field<&R::stop_loss, k::Any>("stopLoss"), field<&R::symbol, k::Text>("symbol"));
    return jr::read_object(v, c, "Position", table);
}

jr::Result<Instrument> read_record(const Json& v, const jr::Ctx& c, std::type_identity<Instrument>) {
    using R = Instrument;
    // The three precisions are SmallInteger, while increments and sizes are Number because they
    // can be fractions. The key "type" lands in instrument_type.
    static constexpr auto table = jr::fields(
        field<&R::id, IdText>("id"), field<&R::symbol, k::Text>("symbol"),
        field<&R::description, k::Text>("description"), field<&R::instrument_type, k::Text>("type"),
        field<&R::subtype, k::Text>("subtype"), field<&R::currency, k::Text>("currency"),
        field<&R::currency_precision, k::SmallInteger>("currencyPrecision"),
        field<&R::precision, k::SmallInteger>("precision"), field<&R::pips_size, k::Number>("pipsSize"),
        field<&R::quantity_increment, k::Number>("quantityIncrement"),
        field<&R::quantity_precision, k::SmallInteger>("quantityPrecision"),
        field<&R::price_increment, k::Number>("priceIncrement"), field<&R::lot_size, k::Number>("lotSize"),
        field<&R::multiplier, k::Number>("multiplier"), field<&R::open, k::Flag>("open"),
        field<&R::trading_hours, k::Text>("tradingHours"),
        field<&R::additional_fields, k::TextMap>("additionalFields"));
    return jr::read_object(v, c, "Instrument", table);
}

// ---- writers ----

template <class O>
void put_fields(O& o, const Account& v) {
    o.put("id", v.id)
        .put("accountCode", v.account_code)
        .put("paperMoney", v.paper_money)
        .put("cashType", v.cash_type)
        .put("tradeAssetTypes", v.trade_asset_types)
        .put("currency", v.currency);
}

// The keys repeat those of the AccountMetrics reader. Nothing ties the two lists together at
// compile time, so a renamed key has to be changed in both.
template <class O>
void put_fields(O& o, const AccountMetrics& v) {
    o.put("availableFunds", v.available_funds)
        .put("openPl", v.open_pl)
        .put("equity", v.equity)
        .put("initialMargin", v.initial_margin)
        .put("maintenanceMargin", v.maintenance_margin)
        .put("netLiquidation", v.net_liquidation)
        .put("cashWithoutLoan", v.cash_without_loan)
        .put("stockBuyingPower", v.stock_buying_power)
        .put("settledFunds", v.settled_funds)
        .put("dayClosedPl", v.day_closed_pl)
        .put("dayNetPl", v.day_net_pl)
        .put("dayOpenPl", v.day_open_pl);
}

template <class O>
void put_fields(O& o, const OrderLeg& v) {
    o.put("instrument", v.instrument)
        .put("positionEffect", v.position_effect)
        .put("price", v.price)
        .put("legRatio", v.leg_ratio)
        .put("quantity", v.quantity)
        .put("filledQuantity", v.filled_quantity)
        .put("remainingQuantity", v.remaining_quantity)
        .put("averagePrice", v.average_price);
}

// permId goes through put_present where the other keys use put. It still counts toward the 25 that
// to_json passes for an Order.
template <class O>
void put_fields(O& o, const Order& v) {
    // instruments, createdTime, modifiedTime and lastFillTime are read but never written.
    o.put("account", v.account)
        .put("orderId", v.order_id)
        .put("orderCode", v.order_code)
        .put("version", v.version)
        .put("clientOrderId", v.client_order_id)
        .put("actionCode", v.action_code)
        .put("legCount", v.leg_count)
        .put("type", v.order_type)
        .put("instrument", v.instrument)
        .put("status", v.status)
        .put("finalStatus", v.final_status)
        .put("side", v.side)
        .put("tif", v.tif)
        .put("legs", v.legs)
        .put("issueTime", v.issue_time)
        .put("transactionTime", v.transaction_time)
        .put("orderChainId", v.order_chain_id)
        .put("quantity", v.quantity)
        .put("limitPrice", v.limit_price)
        .put("averagePrice", v.average_price)
        .put("filledQuantity", v.filled_quantity)
        .put("remainingQuantity", v.remaining_quantity)
        .put("rejectReason", v.reject_reason)
        .put("timeInForce", v.time_in_force)
        .put_present("permId", v.perm_id);
}

template <class O>
void put_fields(O& o, const PositionKey& v) {
    o.put("instrumentId", v.instrument_id)
        .put("positionCode", v.position_code);
}

// positionKey is a record of its own and is written through the PositionKey overloads. The symbol
// may have come from the instrument list instead of the broker's position message.
template <class O>
void put_fields(O& o, const Position& v) {
    o.put("uid", v.uid)
        .put("accountId", v.account_id)
        .put("positionKey", v.position_key)
        .put("quantity", v.quantity)
        .put("cost", v.cost)
        .put("costBasis", v.cost_basis)
        .put("openCost", v.open_cost)
        .put("marginRate", v.margin_rate)
        .put("time", v.time)
        .put("modifiedTime", v.modified_time)
        .put("userLogin", v.user_login)
        .put("takeProfit", v.take_profit)
        .put("stopLoss", v.stop_loss)
        .put("symbol", v.symbol);
}

// The member instrument_type goes out under the key "type", the same key the reader takes it from.
template <class O>
void put_fields(O& o, const Instrument& v) {
    o.put("id", v.id)
        .put("symbol", v.symbol)
        .put("description", v.description)
        .put("type", v.instrument_type)
        .put("subtype", v.subtype)
        .put("currency", v.currency)
        .put("currencyPrecision", v.currency_precision)
        .put("precision", v.precision)
        .put("pipsSize", v.pips_size)
        .put("quantityIncrement", v.quantity_increment)
        .put("quantityPrecision", v.quantity_precision)
        .put("priceIncrement", v.price_increment)
        .put("lotSize", v.lot_size)
        .put("multiplier", v.multiplier)
        .put("open", v.open)
        .put("tradingHours", v.trading_hours)
        .put("additionalFields", v.additional_fields);
}

// These are merged values when the quote comes from the state's price table: each field is the
// latest one received, so bid, ask and last need not stem from the same update.
template <class O>
void put_fields(O& o, const PriceQuote& v) {
    o.put("symbol", v.symbol)
        .put("bid", v.bid)
        .put("ask", v.ask)
        .put("last", v.last)
        .put("timestamp", v.timestamp)
        .put("volume", v.volume);
}

template <class O>
void put_fields(O& o, const ShortLocateQuote& v) {
    o.put("availableQuantity", v.available_quantity)
        .put("ratePerShare", v.rate_per_share)
        .put("totalCost", v.total_cost)
        .put("expiresAt", v.expires_at);
}

// The status is written as upper-case text through the enum overloads further down, and the quote
// as a nested record.
template <class O>
void put_fields(O& o, const ShortLocateRequest& v) {
    o.put("id", v.id)
        .put("symbol", v.symbol)
        .put("requestedQuantity", v.requested_quantity)
        .put("destination", v.destination)
        .put("status", v.status)
        .put("quote", v.quote)
        .put("createdAt", v.created_at);
}

// In each pair below, the number given to fields_tree equals the count of put calls in the
// matching put_fields, here 6. It has to be changed by hand when a field is added or removed;
// write_json takes no count.
void to_json(OJson& j, const Account& v) { j = json_write::fields_tree(v, 6); }
void write_json(json_write::Writer& w, const Account& v) { json_write::fields_text(w, v); }
void to_json(OJson& j, const AccountMetrics& v) { j = json_write::fields_tree(v, 12); }
void write_json(json_write::Writer& w, const AccountMetrics& v) { json_write::fields_text(w, v); }
void to_json(OJson& j, const OrderLeg& v) { j = json_write::fields_tree(v, 8); }
void write_json(json_write::Writer& w, const OrderLeg& v) { json_write::fields_text(w, v); }
// 25 is 24 put calls and one put_present. The reader's table has 29 entries; the difference is the
// four members that are read but not written.
void to_json(OJson& j, const Order& v) { j = json_write::fields_tree(v, 25); }
void write_json(json_write::Writer& w, const Order& v) { json_write::fields_text(w, v); }
void to_json(OJson& j, const PositionKey& v) { j = json_write::fields_tree(v, 2); }
void write_json(json_write::Writer& w, const PositionKey& v) { json_write::fields_text(w, v); }
void to_json(OJson& j, const Position& v) { j = json_write::fields_tree(v, 14); }
void write_json(json_write::Writer& w, const Position& v) { json_write::fields_text(w, v); }
// 17 here matches both the put calls and the entries in the reader's table, as Instrument is
// written back in full.
void to_json(OJson& j, const Instrument& v) { j = json_write::fields_tree(v, 17); }
void write_json(json_write::Writer& w, const Instrument& v) { json_write::fields_text(w, v); }
void to_json(OJson& j, const PriceQuote& v) { j = json_write::fields_tree(v, 6); }
void write_json(json_write::Writer& w, const PriceQuote& v) { json_write::fields_text(w, v); }
void to_json(OJson& j, const ShortLocateQuote& v) { j = json_write::fields_tree(v, 4); }
void write_json(json_write::Writer& w, const ShortLocateQuote& v) { json_write::fields_text(w, v); }
void to_json(OJson& j, const ShortLocateRequest& v) { j = json_write::fields_tree(v, 7); }
void write_json(json_write::Writer& w, const ShortLocateRequest& v) { json_write::fields_text(w, v); }

// Without this overload the JSON library would by default write the enum as its number. The name
// keeps the output independent of the order of the enumerators.
void to_json(OJson& j, ShortLocateStatus v) { j = std::string(json_text(v)); }
// Shares json_text with the tree form, so the two cannot spell a status differently.
void write_json(json_write::Writer& w, ShortLocateStatus v) { w.string(json_text(v)); }

// ---- debug forms ----

std::string debug_string(ShortLocateStatus v) { return std::string(member_name(v)); }

// Debug text uses the C++ member names, such as account_code, where the JSON has accountCode. A
// search through logs therefore needs the member spelling.
std::string debug_string(const Account& v) {
    return dbg::Struct("Account")
        .field("id", v.id)
        .field("account_code", v.account_code)
        .field("paper_money", v.paper_money)
        .field("cash_type", v.cash_type)
        .field("trade_asset_types", v.trade_asset_types)
        .field("currency", v.currency)
        .str();
}

std::string debug_string(const AccountMetrics& v) {
    return dbg::Struct("AccountMetrics")
        .field("available_funds", v.available_funds)
        .field("open_pl", v.open_pl)
        .field("equity", v.equity)
        .field("initial_margin", v.initial_margin)
        .field("maintenance_margin", v.maintenance_margin)
        .field("net_liquidation", v.net_liquidation)
        .field("cash_without_loan", v.cash_without_loan)
        .field("stock_buying_power", v.stock_buying_power)
        .field("settled_funds", v.settled_funds)
        .field("day_closed_pl", v.day_closed_pl)
        .field("day_net_pl", v.day_net_pl)
        .field("day_open_pl", v.day_open_pl)
        .str();
}

std::string debug_string(const OrderLeg& v) {
    return dbg::Struct("OrderLeg")
        .field("instrument", v.instrument)
        .field("position_effect", v.position_effect)
        .field("price", v.price)
        .field("leg_ratio", v.leg_ratio)
        .field("quantity", v.quantity)
        .field("filled_quantity", v.filled_quantity)
        .field("remaining_quantity", v.remaining_quantity)
        .field("average_price", v.average_price)
        .str();
}

// Lists all 29 members, including instruments and the three time fields that the JSON writer
// leaves out, so this is the form to look at when checking what was read. permId is listed like
// the rest, with no special handling.
std::string debug_string(const Order& v) {
    return dbg::Struct("Order")
        .field("account", v.account)
        .field("order_id", v.order_id)
        .field("order_code", v.order_code)
        .field("version", v.version)
        .field("client_order_id", v.client_order_id)
        .field("action_code", v.action_code)
        .field("leg_count", v.leg_count)
        .field("order_type", v.order_type)
        .field("instrument", v.instrument)
        .field("status", v.status)
        .field("final_status", v.final_status)
        .field("side", v.side)
        .field("tif", v.tif)
        .field("legs", v.legs)
        .field("issue_time", v.issue_time)
        .field("transaction_time", v.transaction_time)
        .field("order_chain_id", v.order_chain_id)
        .field("quantity", v.quantity)
        .field("limit_price", v.limit_price)
        .field("average_price", v.average_price)
        .field("filled_quantity", v.filled_quantity)
        .field("remaining_quantity", v.remaining_quantity)
        .field("reject_reason", v.reject_reason)
        .field("time_in_force", v.time_in_force)
        .field("perm_id", v.perm_id)
        .field("instruments", v.instruments)
        .field("created_time", v.created_time)
        .field("modified_time", v.modified_time)
        .field("last_fill_time", v.last_fill_time)
        .str();
}

std::string debug_string(const PositionKey& v) {
    return dbg::Struct("PositionKey")
        .field("instrument_id", v.instrument_id)
        .field("position_code", v.position_code)
        .str();
}

// The nested position_key is passed whole, and its own debug_string above gives its form.
std::string debug_string(const Position& v) {
    return dbg::Struct("Position")
        .field("uid", v.uid)
        .field("account_id", v.account_id)
        .field("position_key", v.position_key)
        .field("quantity", v.quantity)
        .field("cost", v.cost)
        .field("cost_basis", v.cost_basis)
        .field("open_cost", v.open_cost)
        .field("margin_rate", v.margin_rate)
        .field("time", v.time)
        .field("modified_time", v.modified_time)
        .field("user_login", v.user_login)
        .field("take_profit", v.take_profit)
        .field("stop_loss", v.stop_loss)
        .field("symbol", v.symbol)
        .str();
}

// The type appears as instrument_type here, not under the JSON key "type".
std::string debug_string(const Instrument& v) {
    return dbg::Struct("Instrument")
        .field("id", v.id)
        .field("symbol", v.symbol)
        .field("description", v.description)
        .field("instrument_type", v.instrument_type)
        .field("subtype", v.subtype)
        .field("currency", v.currency)
        .field("currency_precision", v.currency_precision)
        .field("precision", v.precision)
        .field("pips_size", v.pips_size)
        .field("quantity_increment", v.quantity_increment)
        .field("quantity_precision", v.quantity_precision)
        .field("price_increment", v.price_increment)
        .field("lot_size", v.lot_size)
        .field("multiplier", v.multiplier)
        .field("open", v.open)
        .field("trading_hours", v.trading_hours)
        .field("additional_fields", v.additional_fields)
        .str();
}

std::string debug_string(const PriceQuote& v) {
    return dbg::Struct("PriceQuote")
        .field("symbol", v.symbol)
        .field("bid", v.bid)
        .field("ask", v.ask)
        .field("last", v.last)
        .field("timestamp", v.timestamp)
        .field("volume", v.volume)
        .str();
}

std::string debug_string(const ShortLocateQuote& v) {
    return dbg::Struct("ShortLocateQuote")
        .field("available_quantity", v.available_quantity)
        .field("rate_per_share", v.rate_per_share)
        .field("total_cost", v.total_cost)
        .field("expires_at", v.expires_at)
        .str();
}

// The status shows as a member name such as Quoted, where the JSON has QUOTED.
std::string debug_string(const ShortLocateRequest& v) {
    return dbg::Struct("ShortLocateRequest")
        .field("id", v.id)
        .field("symbol", v.symbol)
        .field("requested_quantity", v.requested_quantity)
        .field("destination", v.destination)
        .field("status", v.status)
        .field("quote", v.quote)
        .field("created_at", v.created_at)
        .str();
}

std::string debug_string(const SymbolSuggest& v) {
    return dbg::Struct("SymbolSuggest")
        .field("id", v.id)
        .field("symbol", v.symbol)
        .field("description", v.description)
        .field("instrument_type", v.instrument_type)
        .field("exchange", v.exchange)
        .field("tick_size", v.tick_size)
        .str();
}

}  // namespace core::types
