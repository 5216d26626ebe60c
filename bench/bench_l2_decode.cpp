// Decoding the market-data server's MessagePack messages, as the QUIC and WebSocket clients do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "depthscope/l2_types.hpp"

namespace {

// The server writes "seq" and "type" first, then the fields in their order: ordered_json keeps that.
using json = nlohmann::ordered_json;
const char* const kExchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "BYX"};

std::vector<std::vector<std::uint8_t>> depth_messages() {
    std::vector<std::vector<std::uint8_t>> out;
    for (int k = 0; k < 1024; ++k) {
        out.push_back(json::to_msgpack(json{{"seq", 1000000 + k},
                                            {"type", "depth"},
                                            {"symbol", "AAPL"},
                                            {"position", k % 50},
                                            {"operation", k % 3},
                                            {"side", k % 2 ? "bid" : "ask"},
                                            {"price", 189.25 + (k % 50) * 0.01},
                                            {"size", 100 * (k % 17 + 1)},
                                            {"exchange", kExchanges[k % 8]}}));
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> trade_messages() {
    std::vector<std::vector<std::uint8_t>> out;
    for (int k = 0; k < 1024; ++k) {
        out.push_back(json::to_msgpack(json{{"seq", 2000000 + k},
                                            {"type", "trade"},
                                            {"symbol", "AAPL"},
                                            {"time", "09:30:01.123"},
                                            {"price", 189.25 + (k % 30) * 0.01},
                                            {"size", k % 500 + 1},
                                            {"exchange", kExchanges[k % 8]}}));
    }
    return out;
}

void run(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& msgs, std::int64_t rows_per_msg) {
    depthscope::L2Envelope env;
    std::string err;
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto& m = msgs[i++ & 1023];
        bool ok = depthscope::decode_envelope(m, env, err);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(env);
        bytes += m.size();
    }
    state.SetItemsProcessed(state.iterations() * rows_per_msg);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_DecodeDepth(benchmark::State& state) {
    static const auto msgs = depth_messages();
    run(state, msgs, 1);
}
BENCHMARK(BM_DecodeDepth);

// The same messages with keys sorted, which takes the decoder's general path.
void BM_DecodeDepthSortedKeys(benchmark::State& state) {
    static const auto msgs = [] {
        auto v = depth_messages();
        for (auto& m : v) m = nlohmann::json::to_msgpack(nlohmann::json::from_msgpack(m));
        return v;
    }();
    run(state, msgs, 1);
}
BENCHMARK(BM_DecodeDepthSortedKeys);

void BM_DecodeTrade(benchmark::State& state) {
    static const auto msgs = trade_messages();
    run(state, msgs, 1);
}
BENCHMARK(BM_DecodeTrade);

// A full-book snapshot; items are rows (bids plus asks).
void BM_DecodeSnapshot(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    json bids = json::array(), asks = json::array();
    for (int k = 0; k < rows; ++k) {
        bids.push_back(json::array({k, "bid", 189.25 - k * 0.01, 100 + k, kExchanges[k % 8]}));
        asks.push_back(json{{"position", k}, {"side", "ask"}, {"price", 189.26 + k * 0.01}, {"size", 100 + k},
                            {"exchange", kExchanges[k % 8]}});
    }
    std::vector<std::vector<std::uint8_t>> msgs(
        1024, json::to_msgpack(json{{"seq", 1}, {"type", "snapshot"}, {"symbol", "AAPL"}, {"bids", bids}, {"asks", asks}}));
    run(state, msgs, 2 * rows);
}
BENCHMARK(BM_DecodeSnapshot)->Arg(50)->Arg(1000);

}  // namespace
