/*
 * Loads a JSON contract file by its bare name and turns its parts into core records for tests to
 * compare or write again. Parts the core can read go through its text reader, while accounts,
 * quotes and short locates are assembled field by field; the snapshot builder joins both into one
 * application state. An unopened file, a rejected record or an unknown locate status is recorded
 * as a test failure and the code carries on, whereas malformed JSON or a wrongly typed field
 * throws.
 */
#pragma once
// The trading records of the contract files in tests/contract, read back into the core's records
// with its own readers, so that tests can write them again with the back end's writers.
#include "core/json_read.hpp"
#include "core/state.hpp"
#include "core/types.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kx_contract {

using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace jr = core::json_read;
namespace types = core::types;

inline fs::path contract_path(const std::string& name) { return fs::path(KX_CONTRACT_DIR) / (name + ".json"); }

// The expectation does not stop the function: for a missing file the name is reported first, and
// then parsing the empty text throws. The ordered JSON type keeps the keys in the file's order.
inline OJson contract(const std::string& name) {
    std::ifstream in(contract_path(name));
    EXPECT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    return OJson::parse(text.str());
}

template <class T>
T read(const OJson& v, const std::string& where) {
    // The value is dumped to text again because the core's reader takes text. On a rejection the
    // caller gets a default T, so its later checks still run next to the reported reason.
    auto r = jr::from_text<T>(v.dump());
    EXPECT_TRUE(r.has_value()) << where << ": " << (r ? "" : r.error());
    return r ? *r : T{};
}

// Records the core has writers for but no readers (the platform never sends them in this form).
template <class T>
std::optional<T> opt(const OJson& v, const char* key) {
    // Null is the one accepted form of "no value". A key that is absent altogether makes at()
    // throw, so a contract file has to spell out each optional field.
    return v.at(key).is_null() ? std::nullopt : std::optional<T>(v.at(key).get<T>());
}

inline types::Account account(const OJson& v) {
    // The values are matched to the record's fields by position, so this order must follow the
    // declaration of the type.
    return {v.at("id").get<std::string>(),     opt<std::string>(v, "accountCode"),
            opt<bool>(v, "paperMoney"),        opt<std::string>(v, "cashType"),
            opt<std::vector<std::string>>(v, "tradeAssetTypes"), opt<std::string>(v, "currency")};
}

inline types::PriceQuote quote(const OJson& v) {
    return {v.at("symbol").get<std::string>(), opt<double>(v, "bid"), opt<double>(v, "ask"), opt<double>(v, "last"),
            opt<std::int64_t>(v, "timestamp"), opt<std::int64_t>(v, "volume")};
}

inline types::ShortLocateRequest locate(const OJson& v) {
    types::ShortLocateRequest r;
    r.id = v.at("id").get<std::string>();
    r.symbol = v.at("symbol").get<std::string>();
    r.requested_quantity = v.at("requestedQuantity").get<std::int64_t>();
    r.destination = v.at("destination").get<std::string>();
    using S = types::ShortLocateStatus;
    bool known = false;
    // Each state is compared by the core's own text for it, so the spellings are not repeated
    // here. A state added to the enum must join this list, or its records are reported as unknown.
    for (S s : {S::Pending, S::Quoted, S::Accepted, S::Declined, S::Expired, S::Failed}) {
        if (types::json_text(s) == v.at("status").get<std::string>()) {
            r.status = s;
            known = true;
        }
    }
    EXPECT_TRUE(known) << v.at("status");
    if (const OJson& q = v.at("quote"); !q.is_null())
        r.quote = types::ShortLocateQuote{q.at("availableQuantity").get<std::int64_t>(), q.at("ratePerShare").get<double>(),
                                          q.at("totalCost").get<double>(), q.at("expiresAt").get<std::string>()};
    r.created_at = v.at("createdAt").get<std::string>();
    return r;
}

inline std::vector<types::ShortLocateRequest> locates(const OJson& v) {
    std::vector<types::ShortLocateRequest> out;
    for (const OJson& item : v) out.push_back(locate(item));
    return out;
}

// The snapshot as the reducer's writer lays it out, built from the file's own parts.
inline core::AppState snapshot_from(const OJson& s, const std::string& where) {
    core::AppState st;
    // The value is const, so operator[] cannot add a missing key and requires that it exists. The
    // file must therefore hold each key read here, with null where there is no value.
    if (!s["current_account"].is_null()) st.current_account = account(s["current_account"]);
    for (const OJson& a : s["accounts"]) st.accounts.push_back(account(a));
    if (!s["metrics"].is_null()) st.metrics = read<types::AccountMetrics>(s["metrics"], where + ".metrics");
    // A list still on its way after a change of account is null.
    st.positions_pending = s["positions"].is_null();
    // Null and an empty array differ: null sets the pending flag and leaves the list untouched,
    // while [] clears the flag and reads as an empty list.
    if (!st.positions_pending) st.positions = read<std::vector<types::Position>>(s["positions"], where + ".positions");
    st.orders_pending = s["orders"].is_null();
    if (!st.orders_pending) st.orders = read<std::vector<types::Order>>(s["orders"], where + ".orders");
    st.instruments = read<std::vector<types::Instrument>>(s["instruments"], where + ".instruments");
    for (const auto& [symbol, q] : s["prices"].items()) st.prices[symbol] = quote(q);
    st.connected = s["connected"].get<bool>();
    st.status = s["status"].get<std::string>();
    st.short_locate_requests = locates(s["short_locate_requests"]);
    return st;
}

}  // namespace kx_contract
