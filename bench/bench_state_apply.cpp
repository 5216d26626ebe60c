// Throughput of the snapshot reducer over a broker stream of price updates and order lists.
#include "core/state.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace core;

// Events applied per timed iteration; the rate at the end multiplies by it.
constexpr std::size_t kBatch = 4096;
constexpr int kSymbols = 200;
constexpr int kOrdersPerList = 25;

std::string symbol(int i) { return "SYM" + std::to_string(i); }

// Adds the account first, then SYM0 to SYM199, the same range from which the generated events draw
// their symbols.
AppState primed() {
    AppState s;
    types::Account a;
    a.id = "ACC1";
    s.apply(ev::Accounts{a, {a}});
    for (int i = 0; i < kSymbols; ++i) {
        types::Instrument ins;
        ins.id = std::to_string(i);
        ins.symbol = symbol(i);
        s.apply(ev::Instruments{{ins}});
    }
    return s;
}

// Draws a symbol and a price, then one of three shapes with equal chance. Fields that a shape does
// not set keep their defaults, so the reducer gets partial quotes.
ev::PriceUpdate make_price(std::mt19937& rng) {
    std::uniform_int_distribution<int> sym(0, kSymbols - 1);
    std::uniform_real_distribution<double> px(10, 500);
    types::PriceQuote q;
    q.symbol = symbol(sym(rng));
    const double p = px(rng);
    switch (rng() % 3) {  // quotes carry bid and ask, trades last and volume
        case 0: q.bid = p; q.ask = p + 0.01; break;
        case 1: q.last = p; q.volume = static_cast<std::int64_t>(rng() % 100000); break;
        default: q.bid = p; q.ask = p + 0.02; q.last = p + 0.01; q.timestamp = 1700000000000; break;
    }
    return ev::PriceUpdate{std::move(q)};
}

// The caller owns next_id and it keeps rising, so no order id comes twice: the first list holds 1
// to 25, the second 26 to 50.
ev::Orders make_orders(std::mt19937& rng, int& next_id) {
    ev::Orders e;
    e.account_id = "ACC1";
    e.orders.reserve(kOrdersPerList);
    for (int i = 0; i < kOrdersPerList; ++i) {
        types::Order o;
        o.account = "ACC1";
        o.order_id = std::to_string(next_id++);
        o.order_code = "C" + *o.order_id;
        o.instrument = symbol(static_cast<int>(rng() % kSymbols));
        o.status = "WORKING";
        o.side = i % 2 ? "BUY" : "SELL";
        o.order_type = "LIMIT";
        o.quantity = 100;
        o.limit_price = 12.5;
        o.legs = std::vector<types::OrderLeg>{types::OrderLeg{o.instrument, "OPEN", 12.5, 1, 100, 0, 100, {}}};
        e.orders.push_back(std::move(o));
    }
    return e;
}

// Applies batches of events made by `make`; the making is not timed.
template <class Make>
void run(benchmark::State& st, Make make) {
    // One state serves all iterations of a call, so later batches meet whatever the earlier ones
    // left in it.
    AppState s = primed();
    // The fixed seed gives the same sequence of events on every run, which keeps results
    // comparable.
    std::mt19937 rng(42);
    std::vector<BrokerEvent> batch;
    std::size_t changed = 0;
    for (auto _ : st) {
        // The timer is paused once per batch, not per event, which spreads the cost of pausing
        // over 4096 events.
        st.PauseTiming();
        batch.clear();
        for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(make(rng));
        st.ResumeTiming();
        // Events are moved into the reducer, so a batch can be applied only once and is rebuilt on
        // the next turn.
        for (auto& e : batch) changed += s.apply(std::move(e));
    }
    benchmark::DoNotOptimize(changed);
    // kIsRate divides the total by the elapsed time. An order list counts as one event although it
    // carries 25 orders.
    st.counters["events/s"] = benchmark::Counter(static_cast<double>(st.iterations()) * kBatch,
                                                 benchmark::Counter::kIsRate);
}

void BM_ApplyPriceUpdates(benchmark::State& st) {
    run(st, [](std::mt19937& rng) -> BrokerEvent { return make_price(rng); });
}

void BM_ApplyOrderLists(benchmark::State& st) {
    // Lives outside the lambda and is captured by reference, so the ids carry on from batch to
    // batch.
    int next_id = 1;
    run(st, [&](std::mt19937& rng) -> BrokerEvent { return make_orders(rng, next_id); });
}

// What a busy DXtrade stream looks like: mostly prices, an order list now and then.
void BM_ApplyMixedStream(benchmark::State& st) {
    int next_id = 1;
    run(st, [&](std::mt19937& rng) -> BrokerEvent {
        // On average one event in 20 is a list, about 205 in a batch of 4096.
        if (rng() % 20 == 0) return make_orders(rng, next_id);
        return make_price(rng);
    });
}

}  // namespace

BENCHMARK(BM_ApplyPriceUpdates);
BENCHMARK(BM_ApplyOrderLists);
BENCHMARK(BM_ApplyMixedStream);
