// Throughput of the wire log's payload rendering and the debug log's line building (stamp, escapes,
// bound): both run for every DXtrade message in either direction while the wire log is on.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/debug.hpp"
#include "core/dxtrade/wire.hpp"

namespace {

std::string json_frame(std::size_t size) {
    std::string s = R"({"type":"QUOTE","accountId":"12345","body":[)";
    while (s.size() < size) s += R"({"symbol":"ACME","bid":101.25,"ask":101.27,"last":101.26},)" "\n";
    s += "]}";
    return s;
}

void BM_RenderTextPayload(benchmark::State& state) {
    const std::string payload = json_frame(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(core::dxtrade::ws::render_payload(payload));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_RenderTextPayload)->Arg(256)->Arg(4096)->Arg(65536);

void BM_RenderBinaryPayload(benchmark::State& state) {
    std::string payload(static_cast<std::size_t>(state.range(0)), '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 0x80);
    for (auto _ : state) benchmark::DoNotOptimize(core::dxtrade::ws::render_payload(payload));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_RenderBinaryPayload)->Arg(1024)->Arg(20000);

void BM_MaskLoginBody(benchmark::State& state) {
    const std::string body = R"({"password":"correct horse battery staple","username":"trader@example"})";
    for (auto _ : state) benchmark::DoNotOptimize(core::dxtrade::ws::mask_password_in_json(body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MaskLoginBody);

void BM_DebugFormatLine(benchmark::State& state) {
    const std::string message = "[ws/diag] tunable updated: keepalive_secs=30";
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(core::debug::format_line(now, message));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DebugFormatLine);

// A wire-log line as the debug log writes it: every byte of the rendered frame is checked for what
// must be escaped.
void BM_DebugFormatWireLine(benchmark::State& state) {
    const std::string message =
        "[wire/ws] rx " + core::dxtrade::ws::render_payload(json_frame(static_cast<std::size_t>(state.range(0))));
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(core::debug::format_line(now, message));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_DebugFormatWireLine)->Arg(256)->Arg(16384);

}  // namespace
