// What a "state-update" costs with N orders on the account: applying one changed order to the
// snapshot, and writing the whole snapshot as the page's payload (the one part that grows with N).
#include "app/trading_events.hpp"
#include "core/state.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace core;

types::Order order(int id, const char* status = "WORKING") {
    types::Order o;
    o.account = "DU111";
    o.order_id = std::to_string(id);
    o.order_chain_id = o.order_id;
    o.instrument = "SYM" + std::to_string(id % 500);
    o.order_type = "LIMIT";
    o.side = id % 2 ? "BUY" : "SELL";
    o.tif = "DAY";
    o.time_in_force = "DAY";
    o.status = status;
    o.quantity = 100;
    o.limit_price = 10.0 + id % 100;
    o.filled_quantity = 0;
    o.remaining_quantity = 100;
    return o;
}

AppState with_orders(int n) {
    AppState s;
    types::Account a;
    a.id = "DU111";
    s.apply(ev::Accounts{a, {a}});
    ev::Orders e{"DU111", {}};
    for (int i = 1; i <= n; ++i) e.orders.push_back(order(i));
    s.apply(std::move(e));
    return s;
}

// One order's change reaching the snapshot.
void BM_ApplyOneChangedOrder(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    AppState s = with_orders(n);
    int i = 0;
    for (auto _ : st) {
        ev::Orders e{"DU111", {order(1 + i % n, i % 2 ? "FILLED" : "WORKING")}, true};
        benchmark::DoNotOptimize(s.apply(std::move(e)));
        ++i;
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ApplyOneChangedOrder)->Arg(10)->Arg(1000)->Arg(10000);

// The whole snapshot written as the payload, once per display frame at most.
void BM_StateUpdateText(benchmark::State& st) {
    const AppState s = with_orders(static_cast<int>(st.range(0)));
    std::size_t bytes = 0;
    for (auto _ : st) {
        auto text = app::state_update_text(s);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_StateUpdateText)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
