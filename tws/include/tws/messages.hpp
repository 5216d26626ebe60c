#pragma once
// What the client sends and what it hands over: plain records of the TWS API messages it uses.
// Only the fields the system reads are kept; text is valid UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tws {

// Server versions where a message the client uses changes shape.
namespace ver {
inline constexpr int kMin = 100;  // length-prefixed handshake
inline constexpr int kFractionalPositions = 101;
inline constexpr int kPeggedToBenchmark = 102;  // order conditions and adjusted orders
inline constexpr int kModelsSupport = 103;
inline constexpr int kExtOperator = 105;
inline constexpr int kSoftDollarTier = 106;
inline constexpr int kMatchingSymbols = 108;
inline constexpr int kMdSizeMultiplier = 110;
inline constexpr int kCashQty = 111;
inline constexpr int kRegulatorySnapshot = 114;
inline constexpr int kAggGroup = 121;
inline constexpr int kPnl = 127;
inline constexpr int kUnrealizedPnl = 129;
inline constexpr int kMarketCapPrice = 131;
inline constexpr int kRealizedPnl = 135;
inline constexpr int kLastLiquidity = 136;
inline constexpr int kTickByTick = 137;
inline constexpr int kDecisionMaker = 138;
inline constexpr int kMifidExecution = 139;
inline constexpr int kTickByTickIgnoreSize = 140;
inline constexpr int kAutoPriceForHedge = 141;
inline constexpr int kOrderContainer = 145;
inline constexpr int kSmartDepth = 146;
inline constexpr int kDPegOrders = 148;
inline constexpr int kMktDepthPrimExchange = 149;
inline constexpr int kCompletedOrders = 150;
inline constexpr int kPriceMgmtAlgo = 151;
inline constexpr int kEncodeMsgAscii7 = 153;  // error texts and long names escape non-ASCII as \uXXXX
inline constexpr int kDuration = 158;
inline constexpr int kPostToAts = 160;
inline constexpr int kAutoCancelParent = 162;
inline constexpr int kSizeRules = 164;
inline constexpr int kAdvancedOrderReject = 166;
inline constexpr int kManualOrderTime = 169;
inline constexpr int kPegBestPegMidOffsets = 170;
inline constexpr int kBondIssuerId = 176;
// The newest shape this client speaks. Far later servers switch to binary message ids,
// which this client does not read, so the range it offers ends here.
inline constexpr int kMax = kBondIssuerId;
}  // namespace ver

// Message ids on the wire.
namespace in {
inline constexpr int kTickPrice = 1, kTickSize = 2, kOrderStatus = 3, kErrMsg = 4, kOpenOrder = 5, kNextValidId = 9,
                     kContractData = 10, kExecutionData = 11, kMarketDepth = 12, kMarketDepthL2 = 13,
                     kManagedAccts = 15, kTickGeneric = 45, kTickString = 46, kContractDataEnd = 52, kOpenOrderEnd = 53,
                     kExecutionDataEnd = 55, kCommissionReport = 59, kPositionData = 61, kPositionEnd = 62,
                     kAccountSummary = 63, kAccountSummaryEnd = 64, kSymbolSamples = 79, kTickReqParams = 81, kPnl = 94,
                     kTickByTick = 99, kCompletedOrder = 101, kCompletedOrdersEnd = 102;
}
namespace out {
inline constexpr int kReqMktData = 1, kCancelMktData = 2, kPlaceOrder = 3, kCancelOrder = 4, kReqExecutions = 7,
                     kReqContractData = 9,
                     kReqMktDepth = 10, kCancelMktDepth = 11, kReqAllOpenOrders = 16, kReqManagedAccts = 17,
                     kReqPositions = 61, kReqAccountSummary = 62, kCancelAccountSummary = 63, kCancelPositions = 64,
                     kStartApi = 71, kReqMatchingSymbols = 81, kReqPnl = 92, kCancelPnl = 93, kReqTickByTick = 97,
                     kCancelTickByTick = 98, kReqCompletedOrders = 99;
}

struct Contract {
    int con_id = 0;
    std::string symbol;
    std::string sec_type;  // "STK", "OPT", ...
    std::string last_trade_date;
    double strike = 0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
    std::string description;  // matching-symbol answers from version 176 on
    bool operator==(const Contract&) const = default;
};

// A US stock routed by the broker's smart router.
Contract stock_contract(std::string symbol);

// The order fields this system sends and reads; everything else stays at the plain defaults
// of a market or limit order.
struct Order {
    std::string action;  // "BUY", "SELL", "SSHORT", "SLONG"
    double total_quantity = 0;
    std::string order_type;  // "MKT", "LMT", "STP", "STP LMT", ...
    std::optional<double> limit_price;
    std::optional<double> aux_price;
    std::string tif;
    std::string account;
    bool operator==(const Order&) const = default;
};

// Where a record stands in the order TWS sent the session's messages, counted by the connection:
// of two records of one order the later one is TWS's newer word, whichever route (the order
// stream or a request's answer) brought each. Records compare equal whatever it says.
struct Arrival {
    std::uint64_t seq = 0;  // 0: not a record TWS sent
    bool operator==(const Arrival&) const { return true; }
};

// An error or warning from TWS; id -1 for notices about the connection itself.
struct Notice {
    int id = -1;
    int code = 0;
    std::string message;
    std::string advanced_reject;  // JSON text, from version 166 on
    Arrival arrival{};  // stamped for notices that name an id
    // "TWS error {code}: {message}"
    std::string text() const;
    // 2100-2199: informational warnings (data farm state, and the like).
    bool is_warning() const { return code >= 2100 && code < 2200; }
    // 202 confirms a cancel; 161, 10147 and 10148 refuse one (not cancellable, not found).
    bool answers_cancel() const { return code == 202 || code == 161 || code == 10147 || code == 10148; }
    bool operator==(const Notice&) const = default;
};

struct OrderStatus {
    int order_id = 0;
    std::string status;
    double filled = 0;
    double remaining = 0;
    double avg_fill_price = 0;
    long long perm_id = 0;
    int parent_id = 0;
    double last_fill_price = 0;
    int client_id = 0;
    std::string why_held;
    Arrival arrival{};
    bool operator==(const OrderStatus&) const = default;
};

struct OpenOrder {
    int order_id = 0;
    long long perm_id = 0;  // TWS's own id of the order: unlike order ids, never shared; 0 when not given
    int client_id = 0;      // the API client that placed it (0: TWS itself); order ids are that client's
    Contract contract;
    Order order;
    std::string status;  // the order state's status
    Arrival arrival{};
    bool operator==(const OpenOrder&) const = default;
};

// An order TWS has done with today (filled, cancelled, refused), as its completed-orders answer
// gives it: no order id or client id, the permanent id tells it.
struct CompletedOrder {
    long long perm_id = 0;
    Contract contract;
    Order order;
    std::string status;  // the order state's status: "Filled", "Cancelled", "Inactive", ...
    double filled_quantity = 0;
    std::string completed_time;
    std::string completed_status;  // TWS's words on how it ended
    Arrival arrival{};
    bool operator==(const CompletedOrder&) const = default;
};

// One fill. `req_id` is -1 for a fill reported as it happens, else the execution request's id.
struct ExecutionData {
    int req_id = -1;
    int order_id = 0;
    Contract contract;
    std::string exec_id;
    std::string time;
    std::string account;
    std::string side;  // "BOT" or "SLD"
    double shares = 0;
    double price = 0;
    long long perm_id = 0;
    int client_id = 0;
    double cum_qty = 0;    // the order's fills so far, this one included
    double avg_price = 0;  // their average price
    Arrival arrival{};
    bool operator==(const ExecutionData&) const = default;
};

// Which of the day's fills an execution request asks for; an empty field matches every fill.
struct ExecutionFilter {
    int client_id = 0;
    std::string account;
    std::string time;  // "yyyymmdd hh:mm:ss": fills after it
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string side;
};
struct CommissionReport {
    std::string exec_id;
    bool operator==(const CommissionReport&) const = default;
};

// A message the client could not decode, handed to the stream it belonged to.
struct Undecodable {
    int msg_id = 0;
    std::string reason;
    bool operator==(const Undecodable&) const = default;
};

// What the order-update stream delivers.
using OrderUpdate = std::variant<OpenOrder, OrderStatus, ExecutionData, CommissionReport, Notice, Undecodable>;

struct PositionRow {
    std::string account;
    Contract contract;
    double position = 0;
    double avg_cost = 0;
    bool operator==(const PositionRow&) const = default;
};

struct AccountSummaryRow {
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
    bool operator==(const AccountSummaryRow&) const = default;
};

struct Pnl {
    double daily = 0;
    std::optional<double> unrealized;  // version 129 on
    std::optional<double> realized;    // version 135 on
    bool operator==(const Pnl&) const = default;
};

struct ContractDescription {
    Contract contract;
    std::vector<std::string> derivative_sec_types;
    bool operator==(const ContractDescription&) const = default;
};

struct ContractDetails {
    Contract contract;
    std::string market_name;
    double min_tick = 0;
    std::string order_types;
    std::string valid_exchanges;
    std::string long_name;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;  // periods separated by ";"
    std::string liquid_hours;
    bool operator==(const ContractDetails&) const = default;
};

// One row of market depth; `market_maker` is set for rows that name one (L2 rows).
struct DepthRow {
    int position = 0;
    std::optional<std::string> market_maker;
    int operation = 0;  // 0 insert, 1 update, 2 delete
    int side = 0;       // 0 ask, 1 bid
    double price = 0;
    double size = 0;
    bool smart_depth = false;
    bool operator==(const DepthRow&) const = default;
};

// A tick-by-tick trade ("Last" or "AllLast").
struct TickTrade {
    long long time = 0;  // seconds since the Unix epoch
    double price = 0;
    double size = 0;
    int attributes = 0;
    std::string exchange;
    std::string special_conditions;
    bool operator==(const TickTrade&) const = default;
};

struct TickPrice {
    int tick_type = 0;
    double price = 0;
    double size = 0;
    int attributes = 0;
    bool operator==(const TickPrice&) const = default;
};
struct TickSize {
    int tick_type = 0;
    double size = 0;
    bool operator==(const TickSize&) const = default;
};
struct TickString {
    int tick_type = 0;
    std::string value;
    bool operator==(const TickString&) const = default;
};
struct TickGeneric {
    int tick_type = 0;
    double value = 0;
    bool operator==(const TickGeneric&) const = default;
};

// An error TWS reported for a streaming request (not a 2100-2199 warning, which arrives as Notice).
struct ItemError {
    Notice notice;
    std::string text() const { return notice.text(); }
    bool operator==(const ItemError&) const = default;
};

// What a market-data stream (depth, tick-by-tick, market data) delivers.
using StreamItem = std::variant<DepthRow, TickTrade, TickPrice, TickSize, TickString, TickGeneric, Notice, ItemError>;

}  // namespace tws
