#pragma once
// DXtrade stream messages: the envelope as received and the message it decodes into.
//
// Decoding never fails: a type outside the catalogue, or a body that does not read, becomes
// Unknown, which keeps the type text and the raw body. Diagnostic lines go to the debug log.
#include "core/broker_event.hpp"
#include "core/dxtrade/types.hpp"
#include "core/types.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace core::dxtrade::types {

struct DxTradeMessage {
    struct Accounts {
        AccountsBody body;
        bool operator==(const Accounts&) const = default;
    };
    struct AccountSwitched {
        std::string account_id;
        bool operator==(const AccountSwitched&) const = default;
    };
    struct AccountMetrics {
        std::string account_id;
        core::types::AccountMetrics metrics;
        bool operator==(const AccountMetrics&) const = default;
    };
    struct Orders {
        std::string account_id;
        std::vector<core::types::Order> orders;
        bool operator==(const Orders&) const = default;
    };
    struct Positions {
        std::string account_id;
        std::vector<core::types::Position> positions;
        bool operator==(const Positions&) const = default;
    };
    struct Instruments {
        std::vector<core::types::Instrument> instruments;
        bool operator==(const Instruments&) const = default;
    };
    struct Quotes {
        std::vector<core::types::PriceQuote> quotes;
        bool operator==(const Quotes&) const = default;
    };
    struct Trades {
        std::vector<core::types::PriceQuote> quotes;
        bool operator==(const Trades&) const = default;
    };
    struct Summaries {
        std::vector<core::types::PriceQuote> quotes;  // always empty: summaries never change a price
        bool operator==(const Summaries&) const = default;
    };
    struct ShortLocateDestinations {
        std::vector<std::string> destinations;
        bool operator==(const ShortLocateDestinations&) const = default;
    };
    struct ShortLocateUpdate {
        core::types::ShortLocateRequest request;
        bool operator==(const ShortLocateUpdate&) const = default;
    };
    struct ShortLocateOrders {
        std::vector<core::types::ShortLocateRequest> requests;
        bool operator==(const ShortLocateOrders&) const = default;
    };
    struct DefaultRoutes {
        DefaultRoutesMap routes;
        bool operator==(const DefaultRoutes&) const = default;
    };
    struct UserSettings {
        std::map<std::string, std::string> settings;
        bool operator==(const UserSettings&) const = default;
    };
    struct Ladder {
        std::vector<LadderBookWire> books;
        bool operator==(const Ladder&) const = default;
    };
    struct TimeAndSale {
        std::vector<TimeAndSaleSymbolWire> groups;
        bool operator==(const TimeAndSale&) const = default;
    };
    struct OrderRejectReasons {
        std::vector<OrderRejection> rejections;
        bool operator==(const OrderRejectReasons&) const = default;
    };
    struct Unknown {
        std::string msg_type;
        Json raw;
        bool operator==(const Unknown&) const = default;
    };

    using Variant = std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, Quotes,
                                 Trades, Summaries, ShortLocateDestinations, ShortLocateUpdate, ShortLocateOrders,
                                 DefaultRoutes, UserSettings, Ladder, TimeAndSale, OrderRejectReasons, Unknown>;
    Variant value;

    // The variant's name ("Accounts", "Orders", "Unknown", ...); the reader counts messages by it.
    std::string_view kind_name() const;

    // The broker events the message reports, in order: none, one, or one per item. Never fails; an
    // Unknown message gives none and a debug-log line.
    std::vector<core::BrokerEvent> into_broker_events() &&;

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }

    bool operator==(const DxTradeMessage&) const = default;
};

// One server message as received: its type, account id and body.
struct WsEnvelope {
    std::string msg_type;  // key "type", required
    Json account_id;       // key "accountId"; null when absent
    Json body;             // null when absent

    // Looks the type up in the catalogue and reads the body; never fails.
    DxTradeMessage into_message() &&;
};

jr::Result<WsEnvelope> read_record(const Json& v, const jr::Ctx& c, std::type_identity<WsEnvelope>);

// Reads one envelope from the text of a frame part: an object (or positional array) with nothing but
// whitespace after it. A repeated "type", "accountId" or "body" key is an error. Without
// `explain_failure`, a text that is not JSON fails with an empty error, found without building one.
jr::Result<WsEnvelope> parse_envelope(std::string_view text, bool explain_failure = true);

}  // namespace core::dxtrade::types
