#pragma once
// DXtrade-only wire records: what the platform's stream bodies and REST replies carry beyond the
// broker records of core/types.hpp.
//
// Every record reads from a JSON object or from a positional array of its field values
// (json_read::read_fields). Field kinds are strict: a field with a default takes it when its key is
// absent, and a null there is a type error; optional fields read null as none; required fields fail
// the record when absent. Read with json_read::from_value<R>(value) or from_text<R>(text).
#include "core/json_read.hpp"
#include "core/types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace core::dxtrade::types {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
namespace jr = core::json_read;

struct QuoteWire {
    std::optional<std::string> symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> mark_price;
    std::optional<std::int64_t> date;
    bool operator==(const QuoteWire&) const = default;
};

struct TradeWire {
    std::optional<std::string> symbol;
    std::optional<double> last;
    std::optional<std::int64_t> volume;
    std::optional<std::int64_t> quantity;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> last_direction;
    bool operator==(const TradeWire&) const = default;
};

// The day prices read through deserialize_nan_as_none (numbers, or numbers sent as strings).
struct SummaryWire {
    std::optional<std::string> symbol;
    std::optional<double> day_high;
    std::optional<double> day_low;
    std::optional<double> day_open;
    std::optional<double> day_close_price;
    std::optional<double> prev_day_close;
    std::optional<std::int64_t> open_interest;
    std::optional<std::int64_t> quantity;
    bool operator==(const SummaryWire&) const = default;
};

struct DxTradeAccount {
    Json id;  // required; a null is kept
    std::optional<std::string> account_code;
    std::optional<bool> paper_money;
    std::optional<std::string> cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    std::optional<std::string> currency;
    bool operator==(const DxTradeAccount&) const = default;

    // The broker-neutral account; the id becomes value_to_string of the wire id.
    core::types::Account into_normalized() &&;
};

struct AccountsBody {
    std::optional<DxTradeAccount> current_account;
    std::vector<DxTradeAccount> available_accounts;
    bool operator==(const AccountsBody&) const = default;
};

struct AccountMetricsBody {
    std::optional<core::types::AccountMetrics> all_metrics;
    bool operator==(const AccountMetricsBody&) const = default;
};

struct LadderSymbolWire {
    std::string symbol;        // required
    std::string model_filter;  // required
    bool operator==(const LadderSymbolWire&) const = default;
};

struct LadderExchangeWire {
    std::string exchange_code;  // required
    std::int64_t size = 0;
    bool operator==(const LadderExchangeWire&) const = default;
};

struct LadderLevelWire {
    double price = 0;       // required
    std::int64_t size = 0;  // required
    std::vector<LadderExchangeWire> market_maker_t_os;
    bool operator==(const LadderLevelWire&) const = default;
};

struct LadderBookWire {
    LadderSymbolWire order_book_symbol;  // required
    std::vector<LadderLevelWire> bids;
    std::vector<LadderLevelWire> asks;
    bool operator==(const LadderBookWire&) const = default;
};

struct TimeAndSaleEntryWire {
    std::int64_t time = 0;  // required, epoch ms
    std::optional<std::string> exchange_code;
    double price = 0;  // required
    double size = 0;   // required
    std::optional<std::string> sale_type;  // key "type"
    bool operator==(const TimeAndSaleEntryWire&) const = default;
};

struct TimeAndSaleSymbolWire {
    std::string symbol;  // required
    std::vector<TimeAndSaleEntryWire> list;
    bool operator==(const TimeAndSaleSymbolWire&) const = default;
};

// One locate in the platform's order form. Only order_id is required; the rest default when absent.
struct ShortLocateOrderWire {
    std::int64_t order_id = 0;
    std::string account_id;
    std::string account_code;
    std::int64_t created_time = 0;
    std::string state;
    std::string symbol;
    std::int64_t requested_quantity = 0;
    std::int64_t offer_quantity = 0;
    std::int64_t filled_quantity = 0;
    double offer_price = 0;
    double fill_price = 0;
    double total_price = 0;
    std::string provider;
    std::int64_t expires_in = 0;
    std::optional<std::string> reject_reason;
    bool operator==(const ShortLocateOrderWire&) const = default;
};

// The looser form shared by SHORT_LOCATE_UPDATE, _QUOTE, _STATUS and _REQUEST; all optional.
struct ShortLocateUpdateBody {
    std::optional<std::string> id;
    std::optional<std::string> request_id;
    std::optional<std::string> symbol;
    std::optional<std::int64_t> requested_quantity;
    std::optional<std::int64_t> quantity;
    std::optional<std::string> destination;
    std::optional<std::string> status;
    std::optional<std::int64_t> available_quantity;
    std::optional<double> rate;
    std::optional<double> rate_per_share;
    std::optional<double> total_cost;
    std::optional<std::string> expires_at;
    std::optional<std::int64_t> expiration_time;
    std::optional<std::int64_t> created_time;
    std::optional<std::string> message;
    bool operator==(const ShortLocateUpdateBody&) const = default;
};

struct ShortLocateDestinationsBody {
    std::vector<std::string> destination_codes;
    bool operator==(const ShortLocateDestinationsBody&) const = default;
};

struct UserSettingsBody {
    std::map<std::string, std::string> settings;  // required
    bool operator==(const UserSettingsBody&) const = default;
};

// account id -> asset type -> route code
using DefaultRoutesMap = std::map<std::string, std::map<std::string, std::string>>;

struct DefaultRoutesBody {
    DefaultRoutesMap default_routes;  // required
    bool operator==(const DefaultRoutesBody&) const = default;
};

struct DxTradeSuggest {
    std::optional<Json> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> suggest_type;  // key "type"
    std::optional<std::string> exchange;
    std::optional<double> tick_size;
    bool operator==(const DxTradeSuggest&) const = default;
};

// The result object of a symbol search.
struct MultiAssetRoot {
    std::vector<DxTradeSuggest> suggests;
    bool operator==(const MultiAssetRoot&) const = default;
};

// Built from MESSAGE bodies by the decoder, never read by key.
struct OrderRejection {
    std::string order_code;
    std::string symbol;
    std::string reason;
    bool operator==(const OrderRejection&) const = default;
};

// Written only, as the close-position request body; a none field is left out, not written as null.
struct ClosePositionKey {
    std::optional<std::string> account_id;
    std::optional<std::string> position_code;
    std::optional<std::string> symbol;
    bool operator==(const ClosePositionKey&) const = default;
};

struct ClosePositionRequest {
    ClosePositionKey position_key;
    std::string request_id;
    bool operator==(const ClosePositionRequest&) const = default;
};

// ---- converters ----

// A JSON value as text: null empty, a string itself, a number its JSON text (1.5, 12345), anything
// else compact JSON with object keys in byte order. Never fails.
std::string value_to_string(const Json& v);

// An optional number that may come as a string: null, NaN, "NaN" and "nan" give none; another
// string is parsed as a float ("12.5", "+1e3", "inf", and "NAN", which gives NaN itself). A string
// that does not parse gives "invalid float literal" (or "cannot parse float from empty string"); a
// flag, array or object an invalid-type error expecting `a float or the string "NaN"`.
jr::Result<std::optional<double>> deserialize_nan_as_none(const Json& v, const jr::Ctx& c = jr::Ctx{});

// Reader kind for the converter above (the member is already optional).
struct NanOrNumberString {
    using type = std::optional<double>;
    static constexpr std::string_view name = "a float or the string \"NaN\"";
    static jr::Result<type> read(const Json& v, const jr::Ctx& c) { return deserialize_nan_as_none(v, c); }
};

// ---- readers (found by json_read through argument-dependent lookup) ----

jr::Result<QuoteWire> read_record(const Json&, const jr::Ctx&, std::type_identity<QuoteWire>);
jr::Result<TradeWire> read_record(const Json&, const jr::Ctx&, std::type_identity<TradeWire>);
jr::Result<SummaryWire> read_record(const Json&, const jr::Ctx&, std::type_identity<SummaryWire>);
jr::Result<DxTradeAccount> read_record(const Json&, const jr::Ctx&, std::type_identity<DxTradeAccount>);
jr::Result<AccountsBody> read_record(const Json&, const jr::Ctx&, std::type_identity<AccountsBody>);
jr::Result<AccountMetricsBody> read_record(const Json&, const jr::Ctx&, std::type_identity<AccountMetricsBody>);
jr::Result<LadderSymbolWire> read_record(const Json&, const jr::Ctx&, std::type_identity<LadderSymbolWire>);
jr::Result<LadderExchangeWire> read_record(const Json&, const jr::Ctx&, std::type_identity<LadderExchangeWire>);
jr::Result<LadderLevelWire> read_record(const Json&, const jr::Ctx&, std::type_identity<LadderLevelWire>);
jr::Result<LadderBookWire> read_record(const Json&, const jr::Ctx&, std::type_identity<LadderBookWire>);
jr::Result<TimeAndSaleEntryWire> read_record(const Json&, const jr::Ctx&, std::type_identity<TimeAndSaleEntryWire>);
jr::Result<TimeAndSaleSymbolWire> read_record(const Json&, const jr::Ctx&, std::type_identity<TimeAndSaleSymbolWire>);
jr::Result<ShortLocateOrderWire> read_record(const Json&, const jr::Ctx&, std::type_identity<ShortLocateOrderWire>);
jr::Result<ShortLocateUpdateBody> read_record(const Json&, const jr::Ctx&, std::type_identity<ShortLocateUpdateBody>);
jr::Result<ShortLocateDestinationsBody> read_record(const Json&, const jr::Ctx&, std::type_identity<ShortLocateDestinationsBody>);
jr::Result<UserSettingsBody> read_record(const Json&, const jr::Ctx&, std::type_identity<UserSettingsBody>);
jr::Result<DefaultRoutesBody> read_record(const Json&, const jr::Ctx&, std::type_identity<DefaultRoutesBody>);
jr::Result<DxTradeSuggest> read_record(const Json&, const jr::Ctx&, std::type_identity<DxTradeSuggest>);
jr::Result<MultiAssetRoot> read_record(const Json&, const jr::Ctx&, std::type_identity<MultiAssetRoot>);

// ---- writers ----

void to_json(OJson& j, const ClosePositionKey& v);
void to_json(OJson& j, const ClosePositionRequest& v);

// ---- debug forms (diagnostic text: type name and fields) ----

std::string debug_string(const QuoteWire& v);
std::string debug_string(const TradeWire& v);
std::string debug_string(const SummaryWire& v);
std::string debug_string(const DxTradeAccount& v);
std::string debug_string(const AccountsBody& v);
std::string debug_string(const AccountMetricsBody& v);
std::string debug_string(const LadderSymbolWire& v);
std::string debug_string(const LadderExchangeWire& v);
std::string debug_string(const LadderLevelWire& v);
std::string debug_string(const LadderBookWire& v);
std::string debug_string(const TimeAndSaleEntryWire& v);
std::string debug_string(const TimeAndSaleSymbolWire& v);
std::string debug_string(const ShortLocateOrderWire& v);
std::string debug_string(const ShortLocateUpdateBody& v);
std::string debug_string(const ShortLocateDestinationsBody& v);
std::string debug_string(const UserSettingsBody& v);
std::string debug_string(const DefaultRoutesBody& v);
std::string debug_string(const DxTradeSuggest& v);
std::string debug_string(const MultiAssetRoot& v);
std::string debug_string(const OrderRejection& v);
std::string debug_string(const ClosePositionKey& v);
std::string debug_string(const ClosePositionRequest& v);

}  // namespace core::dxtrade::types
