// Items per second through the broker-event channel, one producer thread and one receiver.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "runtime/event_channel.hpp"

namespace {

// The sender is moved into the producer's closure, so it goes away with that thread, and the
// receiving loop relies on this to end. Channel setup and thread start fall inside the timed loop,
// spread over the batch of 10000 items.
void BM_EventChannelOneProducer(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto [tx, rx] = rt::event_channel<std::string>();
        std::thread producer([batch, s = std::move(tx)]() mutable {
            for (int i = 0; i < batch; ++i) s.send("event payload of a typical size, say forty bytes");
        });
        std::size_t n = 0;
        while (auto v = rx.recv()) n += v->size();
        producer.join();
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}
BENCHMARK(BM_EventChannelOneProducer)->Arg(10000)->UseRealTime();

}  // namespace
