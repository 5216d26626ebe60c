// Market data from the fake server over QUIC on loopback into the depth
// channel of a live client subscription: framed streams (reliable: every
// message must arrive) and datagrams sent flat out (loss reported). The
// server, the messages, the drain and the figures are those of the WebSocket
// feed benchmark (feed_support.hpp).
#include "quic_feed.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace feedbench;

Feed& feed() {
  static Feed f;
  return f;
}

void BM_FramedStreamsToDepthChannel(benchmark::State& state) {
  auto& f = feed();
  const int n = static_cast<int>(state.range(0));
  const auto frames = Feed::framed(depth_messages(n));  // framed once, as a server keeps its frames
  measure_reliable(state, f, n, [&] { f.send_frames(frames); });
}
BENCHMARK(BM_FramedStreamsToDepthChannel)->Arg(kFeedMessages)->UseManualTime()->Unit(benchmark::kMillisecond);

// The server offers datagrams as fast as its send queue takes them; what the
// client cannot keep up with is lost, and the loss is reported.
void BM_DatagramsToDepthChannel(benchmark::State& state) {
  auto& f = feed();
  const int n = static_cast<int>(state.range(0));
  const auto msgs = depth_messages(n);
  const double alone = alone_seconds_per_row();
  Tally tally;
  for (auto _ : state) {
    state.SetIterationTime(tally.run(f, n, std::chrono::milliseconds(300), [&] { f.send_datagrams(msgs); }));
  }
  tally.report(state, alone);
}
BENCHMARK(BM_DatagramsToDepthChannel)->Arg(kFeedMessages)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
