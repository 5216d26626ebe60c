// The trading records inside the contract files in tests/contract (the snapshot of "state-update",
// the short-locate events, the session orders and the short-locate requests), which the front end's
// tests feed into its store. Each is read with the records' readers and written back with their
// writers: the text must come out unchanged, so a key the page reads cannot drift from the writer.
#include "contract_records.hpp"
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

using namespace kx_contract;

TEST(ContractRecords, SnapshotsComeBackFromTheWriterUnchanged) {
    const OJson events = contract("state-update");
    const OJson results = contract("commands/get_trading_state");
    std::vector<std::pair<std::string, OJson>> states;
    for (const auto& [name, payload] : events.items()) states.emplace_back("state-update " + name, payload["state"]);
    for (const auto& [name, result] : results.items()) {
        // No broker was ever connected: no snapshot at all.
        if (!result["state"].is_null()) states.emplace_back("get_trading_state " + name, result["state"]);
    }
    ASSERT_EQ(states.size(), 6u);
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
