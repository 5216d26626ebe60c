#pragma once
// The broker-neutral trading records, their JSON readers and writers, and three
// converters.
//
// JSON keys keep the DXtrade platform's camelCase. Writers put every field in declaration order,
// none as null, NaN and infinities as null (Order's last four fields are not written). Readers
// (Order, OrderLeg, Position, PositionKey, Instrument, AccountMetrics) skip unknown keys and fail
// the record, and any list holding it, on a value of the wrong kind:
//
//   auto order = json_read::from_value<types::Order>(value);           // from a parsed value
//   auto list  = json_read::from_text<std::vector<types::Position>>(t); // from text: repeated keys fail
//   nlohmann::ordered_json j = order;  std::string s = json_write::text(order);
#include "core/json_read.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace core::json_write {
class Writer;
}

namespace core::types {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

struct Account {
    std::string id;
    std::optional<std::string> account_code;
    std::optional<bool> paper_money;
    std::optional<std::string> cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    std::optional<std::string> currency;
    bool operator==(const Account&) const = default;
};

struct AccountMetrics {
    std::optional<double> available_funds;
    std::optional<double> open_pl;
    std::optional<double> equity;
    std::optional<double> initial_margin;
    std::optional<double> maintenance_margin;
    std::optional<double> net_liquidation;
    std::optional<double> cash_without_loan;
    std::optional<double> stock_buying_power;
    std::optional<double> settled_funds;
    std::optional<double> day_closed_pl;
    std::optional<double> day_net_pl;
    std::optional<double> day_open_pl;
    bool operator==(const AccountMetrics&) const = default;
};

struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> position_effect;
    std::optional<double> price;
    std::optional<double> leg_ratio;
    std::optional<double> quantity;
    std::optional<double> filled_quantity;
    std::optional<double> remaining_quantity;
    std::optional<double> average_price;
    bool operator==(const OrderLeg&) const = default;
};

struct Order {
    std::optional<std::string> account;
    std::optional<std::string> order_id;  // id text
    std::optional<std::string> order_code;
    std::optional<std::int64_t> version;
    std::optional<std::string> client_order_id;
    std::optional<std::string> action_code;
    std::optional<std::int64_t> leg_count;
    std::optional<std::string> order_type;  // key "type"
    std::optional<std::string> instrument;  // the symbol
    std::optional<std::string> status;
    std::optional<bool> final_status;
    std::optional<std::string> side;
    std::optional<std::string> tif;
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<std::string> issue_time;
    std::optional<std::string> transaction_time;
    std::optional<std::string> order_chain_id;  // id text
    std::optional<double> quantity;             // nan-tolerant
    std::optional<double> limit_price;          // nan-tolerant
    std::optional<double> average_price;        // nan-tolerant
    std::optional<double> filled_quantity;      // nan-tolerant
    std::optional<double> remaining_quantity;   // nan-tolerant
    std::optional<std::string> reject_reason;
    std::optional<std::string> time_in_force;
    // The broker's own id of the order where order ids can repeat (Interactive Brokers); the key is
    // left out of the JSON when there is none.
    std::optional<std::string> perm_id;  // id text
    // Read, never written:
    std::optional<Json> instruments;
    std::optional<std::int64_t> created_time;  // epoch ms
    std::optional<std::int64_t> modified_time;
    std::optional<std::int64_t> last_fill_time;
    bool operator==(const Order&) const = default;
};

struct PositionKey {
    std::optional<std::string> instrument_id;  // id text
    std::optional<std::string> position_code;
    bool operator==(const PositionKey&) const = default;
};

struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> account_id;
    std::optional<PositionKey> position_key;
    std::optional<double> quantity;  // signed: negative for a short position
    std::optional<double> cost;
    std::optional<double> cost_basis;
    std::optional<double> open_cost;
    std::optional<double> margin_rate;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> modified_time;
    std::optional<std::string> user_login;
    std::optional<Json> take_profit;
    std::optional<Json> stop_loss;
    std::optional<std::string> symbol;
    bool operator==(const Position&) const = default;
};

struct Instrument {
    std::optional<std::string> id;  // id text
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> instrument_type;  // key "type"
    std::optional<std::string> subtype;
    std::optional<std::string> currency;
    std::optional<std::int32_t> currency_precision;
    std::optional<std::int32_t> precision;
    std::optional<double> pips_size;
    std::optional<double> quantity_increment;
    std::optional<std::int32_t> quantity_precision;
    std::optional<double> price_increment;
    std::optional<double> lot_size;
    std::optional<double> multiplier;
    std::optional<bool> open;
    std::optional<std::string> trading_hours;
    std::optional<std::map<std::string, std::string>> additional_fields;
    bool operator==(const Instrument&) const = default;
};

struct PriceQuote {
    std::string symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> last;
    std::optional<std::int64_t> timestamp;
    std::optional<std::int64_t> volume;
    bool operator==(const PriceQuote&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

struct ShortLocateQuote {
    std::int64_t available_quantity = 0;
    double rate_per_share = 0;
    double total_cost = 0;
    std::string expires_at;
    bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    std::int64_t requested_quantity = 0;
    std::string destination;
    ShortLocateStatus status = ShortLocateStatus::Pending;
    std::optional<ShortLocateQuote> quote;
    std::string created_at;
    bool operator==(const ShortLocateRequest&) const = default;
};

// One hit of a symbol search; no JSON form.
struct SymbolSuggest {
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> instrument_type;
    std::optional<std::string> exchange;
    std::optional<double> tick_size;
    bool operator==(const SymbolSuggest&) const = default;
};

// ---- converters ----

// Optional numbers that the platform may send as "NaN" (or anything else that is not a number).
namespace nan_as_none {
// Absent (nullptr), null, a string, a flag, an array or an object: none. A number: its value.
std::optional<double> read(const Json* v);
inline std::optional<double> read(const Json& v) { return read(&v); }
// A present finite number as a JSON number; none, NaN and infinities as null.
OJson write(const std::optional<double>& v);
}  // namespace nan_as_none

// Identifiers that may arrive as text or as numbers.
namespace string_or_number {
// Absent or null: none. A string: itself. An integer: its digits. Another number: its shortest
// round-trip text, always with a '.' or an exponent (3.0, 1.5, 1e21). Anything else: compact JSON.
std::optional<std::string> read(const Json* v);
inline std::optional<std::string> read(const Json& v) { return read(&v); }
// Present text as a JSON string, none as null.
OJson write(const std::optional<std::string>& v);
}  // namespace string_or_number

// Epoch milliseconds to "%Y-%m-%dT%H:%M:%SZ" in UTC, milliseconds dropped. The empty text for an
// instant before 1970 that is not a whole second, or outside the years -262144 to 262143.
std::string epoch_ms_to_iso(std::int64_t ms);

// Reader kinds for the two converters (they never fail; the member type is already optional).
struct NanTolerant {
    using type = std::optional<double>;
    static constexpr std::string_view name = "nan-tolerant number";
    static json_read::Result<type> read(const Json& v, const json_read::Ctx&) { return nan_as_none::read(v); }
};
struct IdText {
    using type = std::optional<std::string>;
    static constexpr std::string_view name = "id text";
    static json_read::Result<type> read(const Json& v, const json_read::Ctx&) {
        return string_or_number::read(v);
    }
};

// ---- ShortLocateStatus ----

std::string_view json_text(ShortLocateStatus s);    // "PENDING", ...
std::string_view member_name(ShortLocateStatus s);  // "Pending", ...

// ---- readers (found by json_read through argument-dependent lookup) ----

json_read::Result<AccountMetrics> read_record(const Json&, const json_read::Ctx&, std::type_identity<AccountMetrics>);
json_read::Result<OrderLeg> read_record(const Json&, const json_read::Ctx&, std::type_identity<OrderLeg>);
json_read::Result<Order> read_record(const Json&, const json_read::Ctx&, std::type_identity<Order>);
json_read::Result<PositionKey> read_record(const Json&, const json_read::Ctx&, std::type_identity<PositionKey>);
json_read::Result<Position> read_record(const Json&, const json_read::Ctx&, std::type_identity<Position>);
json_read::Result<Instrument> read_record(const Json&, const json_read::Ctx&, std::type_identity<Instrument>);

// ---- writers (nlohmann's ADL hook: `OJson j = record;`) ----

void to_json(OJson& j, const Account& v);
void to_json(OJson& j, const AccountMetrics& v);
void to_json(OJson& j, const OrderLeg& v);
void to_json(OJson& j, const Order& v);
void to_json(OJson& j, const PositionKey& v);
void to_json(OJson& j, const Position& v);
void to_json(OJson& j, const Instrument& v);
void to_json(OJson& j, const PriceQuote& v);
void to_json(OJson& j, const ShortLocateQuote& v);
void to_json(OJson& j, const ShortLocateRequest& v);
void to_json(OJson& j, ShortLocateStatus v);

// ---- the same, appended as text (json_write::Writer) ----

void write_json(json_write::Writer& w, const Account& v);
void write_json(json_write::Writer& w, const AccountMetrics& v);
void write_json(json_write::Writer& w, const OrderLeg& v);
void write_json(json_write::Writer& w, const Order& v);
void write_json(json_write::Writer& w, const PositionKey& v);
void write_json(json_write::Writer& w, const Position& v);
void write_json(json_write::Writer& w, const Instrument& v);
void write_json(json_write::Writer& w, const PriceQuote& v);
void write_json(json_write::Writer& w, const ShortLocateQuote& v);
void write_json(json_write::Writer& w, const ShortLocateRequest& v);
void write_json(json_write::Writer& w, ShortLocateStatus v);

// ---- debug forms (core::dbg::format uses these) ----

std::string debug_string(const Account& v);
std::string debug_string(const AccountMetrics& v);
std::string debug_string(const OrderLeg& v);
std::string debug_string(const Order& v);
std::string debug_string(const PositionKey& v);
std::string debug_string(const Position& v);
std::string debug_string(const Instrument& v);
std::string debug_string(const PriceQuote& v);
std::string debug_string(const ShortLocateQuote& v);
std::string debug_string(const ShortLocateRequest& v);
std::string debug_string(const SymbolSuggest& v);
std::string debug_string(ShortLocateStatus v);  // the member name

}  // namespace core::types
