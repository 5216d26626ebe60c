// Throughput of the DXtrade stream decoder: Atmosphere frames in, broker events out.
#include "core/dxtrade/framing.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace core::dxtrade::types;

constexpr int kSymbols = 50;

std::string symbol(int i) { return "SYM" + std::to_string(i); }

// The prefix is the envelope's length in bytes, without the bar: {"a":1} becomes 7|{"a":1}.
std::string prefixed(const std::string& envelope) { return std::to_string(envelope.size()) + "|" + envelope; }

// One order as the platform sends it: camelCase keys, ids as numbers, a leg, several optional fields.
std::string order_json(std::mt19937& rng, int id) {
    const int sym = static_cast<int>(rng() % kSymbols);
    const double px = 10.0 + static_cast<double>(rng() % 50000) / 100.0;
    const int qty = 1 + static_cast<int>(rng() % 500);
    const bool sell = rng() % 2;
    const char* status = (rng() % 4 == 0) ? "COMPLETED" : "WORKING";
    // Doubled braces are literal ones for fmt, and the numbered fields let one value appear in
    // several places. The leg's quantity is positive while the order's own carries the side: a
    // sell of 20 has 20 in the leg and -20 outside. The chain id is id - 1.
    return fmt::format(
        R"({{"account":"ACC1","orderId":{0},"orderCode":"0A{0}","version":{1},"clientOrderId":"web-{0}",)"
        R"("actionCode":"NEW","legCount":1,"type":"LIMIT","status":"{2}","finalStatus":false,"tif":"DAY",)"
        R"("legs":[{{"instrument":"{3}","positionEffect":"OPEN","price":{4},"legRatio":1,"quantity":{5},)"
        R"("filledQuantity":0,"remainingQuantity":{5},"averagePrice":"NaN"}}],"orderChainId":{6},)"
        R"("quantity":{7},"limitPrice":{4},"averagePrice":"NaN","filledQuantity":0,"remainingQuantity":{5},)"
        R"("instruments":{{"{3}":{{"id":{8},"symbol":"{3}"}}}},"createdTime":1700000000000,)"
        R"("modifiedTime":1700000000500,"timeInForce":"DAY"}})",
        id, 1 + rng() % 3, status, symbol(sym), px, qty, id - 1, sell ? -qty : qty, 500 + sym);
}

std::string position_json(std::mt19937& rng, int i) {
    // Ranges from -1000 to 999, so long, short and now and then flat positions occur. The cost
    // takes the same sign: -100 shares cost -10125.
    const int qty = static_cast<int>(rng() % 2000) - 1000;
    return fmt::format(
        R"({{"uid":"pos-{0}","accountId":"ACC1","positionKey":{{"instrumentId":{1},"positionCode":"PC{0}"}},)"
        R"("quantity":{2},"cost":{3},"costBasis":{3},"openCost":{3},"marginRate":0.25,"time":1700000000000,)"
        R"("modifiedTime":1700000001000,"userLogin":"trader","takeProfit":null,"stopLoss":null}})",
        i, 500 + i, qty, qty * 101.25);
}

// Joins the items into a JSON array, with a comma before each but the first; no items give []. The
// body goes in as an argument, so its braces are not read as format fields.
std::string list_envelope(const char* type, const std::vector<std::string>& items) {
    std::string body = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) body += ',';
        body += items[i];
    }
    body += ']';
    return fmt::format(R"({{"type":"{}","accountId":"ACC1","body":{}}})", type, body);
}

// A stream of frames in a trading session's proportions: quotes and trades most often, order lists
// (a few orders each) and position lists in between, metrics now and then.
struct Stream {
    std::vector<std::string> frames;
    // Counts envelopes, not frames, because a quote frame holds two.
    std::size_t messages = 0;
    std::size_t bytes = 0;
};

Stream make_stream(int orders_per_list) {
    // The same generator picks the frame types and fills in the orders, so streams with 5 and 50
    // orders per list need not have the same sequence of frame types.
    std::mt19937 rng(7);
    Stream s;
    int next_id = 1000;
    for (int i = 0; i < 400; ++i) {
        std::string frame;
        // Twenty equally likely values: on average 120 of the 400 frames are order lists, 80
        // position lists, 120 quote and trade pairs, 40 metrics and 40 pings.
        const int pick = static_cast<int>(rng() % 20);
        if (pick < 6) {  // ORDERS
            std::vector<std::string> orders;
            // Ids go up by two across the whole stream, starting at 1002. They stay unique and
            // even, so the odd chain ids (1001 for the first order) never equal an order id.
            for (int k = 0; k < orders_per_list; ++k) orders.push_back(order_json(rng, next_id += 2));
            frame = prefixed(list_envelope("ORDERS", orders));
        } else if (pick < 10) {  // POSITIONS
            std::vector<std::string> positions;
            for (int k = 0; k < 8; ++k) positions.push_back(position_json(rng, k));
            frame = prefixed(list_envelope("POSITIONS", positions));
        } else if (pick < 16) {  // QUOTE, two messages in one frame
            // The quote and the trade share this symbol. Their envelopes are joined without a
            // separator, so only the first one's length prefix tells where the second begins.
            const int a = static_cast<int>(rng() % kSymbols);
            frame = prefixed(fmt::format(R"({{"type":"QUOTE","body":[{{"symbol":"{}","bid":101.25,"ask":101.27,)"
                                         R"("markPrice":101.26,"date":1700000000123}}]}})",
                                         symbol(a))) +
                    prefixed(fmt::format(R"({{"type":"TRADE","body":[{{"symbol":"{}","last":101.26,"volume":{},)"
                                         R"("quantity":100,"time":1700000000124,"lastDirection":1}}]}})",
                                         symbol(a), rng() % 100000));
            // Accounts for the second envelope; the first is counted below with the other frame
            // types.
            ++s.messages;
        } else if (pick < 18) {  // ACCOUNT_METRICS
            frame = prefixed(R"({"type":"ACCOUNT_METRICS","accountId":"ACC1","body":{"allMetrics":{)"
                             R"("availableFunds":50000.5,"openPl":-120.25,"equity":100250.75,"initialMargin":2500,)"
                             R"("maintenanceMargin":2000,"netLiquidation":100250.75,"cashWithoutLoan":50000,)"
                             R"("stockBuyingPower":200000,"settledFunds":49000,"dayClosedPl":350.5,"dayNetPl":230.25,)"
                             R"("dayOpenPl":-120.25}}})");
        } else {  // a heartbeat-like type outside the catalogue
            frame = prefixed(R"({"type":"PING","body":{"t":1700000000000}})");
        }
        ++s.messages;
        // The size has to be read before the frame is moved into the list.
        s.bytes += frame.size();
        s.frames.push_back(std::move(frame));
    }
    return s;
}

void run(benchmark::State& state, const Stream& s) {
    std::size_t events = 0;
    for (auto _ : state) {
        // A new framer for each pass, so no leftover bytes reach the next one. Within a pass it
        // must stay the same object, since a cut envelope is completed by the following feed.
        AtmosphereFramer framer;
        for (const auto& f : s.frames) {
            auto parsed = framer.feed(f);
            // The conversion is called on an rvalue and may use up the message, which is not
            // needed afterwards. Summing the event counts gives the loop a result that cannot be
            // dropped.
            for (auto& m : parsed.messages) events += std::move(m).into_broker_events().size();
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
    // events has grown over all passes, so it is divided by the messages of all passes.
    state.counters["events/msg"] =
        static_cast<double>(events) / static_cast<double>(state.iterations() * s.messages);
}

// Messages per second for the mixed stream (order lists of 5 orders).
void BM_DxFramesToEvents_Mix(benchmark::State& state) {
    // Static, so the stream is built once even when the library calls this function again with
    // another iteration count.
    static const Stream s = make_stream(5);
    run(state, s);
}
BENCHMARK(BM_DxFramesToEvents_Mix);

// The same mix with order lists of 50 orders (the connect's snapshot, a busy account).
void BM_DxFramesToEvents_BigOrderLists(benchmark::State& state) {
    static const Stream s = make_stream(50);
    run(state, s);
}
BENCHMARK(BM_DxFramesToEvents_BigOrderLists);

// The mixed stream with every frame cut in two: each envelope is carried over and completed.
void BM_DxFramesToEvents_SplitFrames(benchmark::State& state) {
    static const Stream s = [] {
        Stream whole = make_stream(5);
        Stream split;
        // Cutting frames changes neither the messages nor the bytes, so the totals are carried
        // over and the rates compare directly with the uncut mix.
        split.messages = whole.messages;
        split.bytes = whole.bytes;
        for (const auto& f : whole.frames) {
            // For an odd length the second half gets the extra byte: 101 bytes become 50 and 51.
            split.frames.push_back(f.substr(0, f.size() / 2));
            split.frames.push_back(f.substr(f.size() / 2));
        }
        return split;
    }();
    run(state, s);
}
BENCHMARK(BM_DxFramesToEvents_SplitFrames);

}  // namespace
