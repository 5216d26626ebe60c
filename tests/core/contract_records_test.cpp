// The trading records inside the contract files in tests/contract (the snapshot of "state-update",
// the short-locate events, the session orders and the short-locate requests), which the front end's
// tests feed into its store. Each is read with the records' readers and written back with their
// writers: the text must come out unchanged, so a key the page reads cannot drift from the writer.
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/state.hpp"
#include "core/types.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace jr = core::json_read;
namespace types = core::types;

OJson contract(const std::string& name) {
    std::ifstream in(fs::path(KX_CONTRACT_DIR) / (name + ".json"));
    EXPECT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    return OJson::parse(text.str());
}

template <class T>
T read(const OJson& v, const std::string& where) {
    auto r = jr::from_text<T>(v.dump());
    EXPECT_TRUE(r.has_value()) << where << ": " << (r ? "" : r.error());
    return r ? *r : T{};
}

// Records the core has writers for but no readers (the platform never sends them in this form).
template <class T>
std::optional<T> opt(const OJson& v, const char* key) {
    return v.at(key).is_null() ? std::nullopt : std::optional<T>(v.at(key).get<T>());
}

types::Account account(const OJson& v) {
    return {v.at("id").get<std::string>(),     opt<std::string>(v, "accountCode"),
            opt<bool>(v, "paperMoney"),        opt<std::string>(v, "cashType"),
            opt<std::vector<std::string>>(v, "tradeAssetTypes"), opt<std::string>(v, "currency")};
}

types::PriceQuote quote(const OJson& v) {
    return {v.at("symbol").get<std::string>(), opt<double>(v, "bid"), opt<double>(v, "ask"), opt<double>(v, "last"),
            opt<std::int64_t>(v, "timestamp"), opt<std::int64_t>(v, "volume")};
}

types::ShortLocateRequest locate(const OJson& v) {
    types::ShortLocateRequest r;
    r.id = v.at("id").get<std::string>();
    r.symbol = v.at("symbol").get<std::string>();
    r.requested_quantity = v.at("requestedQuantity").get<std::int64_t>();
    r.destination = v.at("destination").get<std::string>();
    using S = types::ShortLocateStatus;
    bool known = false;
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

std::vector<types::ShortLocateRequest> locates(const OJson& v) {
    std::vector<types::ShortLocateRequest> out;
    for (const OJson& item : v) out.push_back(locate(item));
    return out;
}

// The snapshot as the reducer's writer lays it out, built from the file's own parts.
core::AppState snapshot_from(const OJson& s, const std::string& where) {
    core::AppState st;
    if (!s["current_account"].is_null()) st.current_account = account(s["current_account"]);
    for (const OJson& a : s["accounts"]) st.accounts.push_back(account(a));
    if (!s["metrics"].is_null()) st.metrics = read<types::AccountMetrics>(s["metrics"], where + ".metrics");
    st.positions = read<std::vector<types::Position>>(s["positions"], where + ".positions");
    st.orders = read<std::vector<types::Order>>(s["orders"], where + ".orders");
    st.instruments = read<std::vector<types::Instrument>>(s["instruments"], where + ".instruments");
    for (const auto& [symbol, q] : s["prices"].items()) st.prices[symbol] = quote(q);
    st.connected = s["connected"].get<bool>();
    st.status = s["status"].get<std::string>();
    st.short_locate_requests = locates(s["short_locate_requests"]);
    return st;
}

TEST(ContractRecords, SnapshotsComeBackFromTheWriterUnchanged) {
    const OJson events = contract("state-update");
    const OJson results = contract("commands/get_trading_state");
    std::vector<std::pair<std::string, OJson>> states;
    for (const auto& [name, payload] : events.items()) states.emplace_back("state-update " + name, payload["state"]);
    for (const auto& [name, result] : results.items()) {
        // No broker was ever connected: no snapshot at all.
        if (!result["state"].is_null()) states.emplace_back("get_trading_state " + name, result["state"]);
    }
    ASSERT_EQ(states.size(), 4u);
    for (const auto& [where, state] : states) {
        const core::AppState st = snapshot_from(state, where);
        EXPECT_EQ(st.to_json().dump(), state.dump()) << where;
    }
}

TEST(ContractRecords, ListsAndShortLocateEventsComeBackUnchanged) {
    struct File {
        const char* name;
        bool list_of_requests;  // else a list of orders, or one request per case
        bool one_per_case;
    };
    const File files[] = {
        {"short-locate-update", true, true},
        {"commands/get_short_locate_requests", true, false},
        {"commands/get_session_orders", false, false},
    };
    for (const File& f : files) {
        const OJson cases = contract(f.name);
        for (const auto& [name, value] : cases.items()) {
            const std::string where = std::string(f.name) + " " + name;
            std::string written;
            if (f.one_per_case)
                written = core::json_write::text(locate(value));
            else if (f.list_of_requests)
                written = core::json_write::text(locates(value));
            else
                written = core::json_write::text(read<std::vector<types::Order>>(value, where));
            EXPECT_EQ(written, value.dump()) << where;
        }
    }
}

}  // namespace
