// What a depth row costs with no transport and no thread hand-over: decoding its message and
// applying it to a book on one thread. The measurement programs report their pipelines' CPU per row
// beside it.
#pragma once

#include "depthscope/book.hpp"
#include "depthscope/l2_types.hpp"

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace decodeapply {

inline double this_thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds per row to decode the messages (depth rows) and apply their rows to a book, on this
// thread alone: the best of a few rounds, as a busy machine slows some of them. 0 when a message
// does not decode.
inline double seconds_per_row(const std::vector<std::vector<std::uint8_t>>& msgs) {
    depthscope::L2Book book("AAPL");
    depthscope::L2Envelope env;
    std::string err;
    double best = 0;
    for (int round = 0; round < 9; ++round) {
        const double c0 = this_thread_cpu_seconds();
        for (int pass = 0; pass < 8; ++pass) {
            for (const auto& m : msgs) {
                if (!depthscope::decode_envelope(m, env, err)) return 0;
                auto& d = std::get<depthscope::L2Message::Depth>(env.message.body);
                book.apply(depthscope::DepthUpdate{std::move(d.exchange), d.price, d.size, d.position,
                                                   depthscope::depth_side_from_text(d.side),
                                                   depthscope::depth_operation_from_code(d.operation)});
            }
        }
        const double per_row = (this_thread_cpu_seconds() - c0) / static_cast<double>(8 * msgs.size());
        if (round == 0 || per_row < best) best = per_row;
    }
    benchmark::DoNotOptimize(book.update_count);
    return best;
}

}  // namespace decodeapply
