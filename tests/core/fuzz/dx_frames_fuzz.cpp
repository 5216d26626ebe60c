// libFuzzer target: DXtrade frames through framing, decoding, broker events and the snapshot.
// The input is a sequence of frames separated by 0xFF bytes (never part of UTF-8 text); the first
// byte picks whether debug logging is on, so the diagnostic formatting runs too.
#include "core/debug.hpp"
#include "core/dxtrade/framing.hpp"
#include "core/state.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace core::dxtrade::types;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    core::debug::DEBUG_ENABLED.store((data[0] & 1) != 0);
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The whole input as one frame on its own.
    for (auto& m : parse_atmosphere_frame(input).messages) std::move(m).into_broker_events();

    // The frames through one connection's framer (a small cap, so dropping is reached), into a snapshot.
    AtmosphereFramer framer(4096);
    core::AppState state;
    while (true) {
        const auto cut = input.find('\xff');
        for (auto& m : framer.feed(input.substr(0, cut)).messages) {
            for (auto& e : std::move(m).into_broker_events()) state.apply(std::move(e));
        }
        if (cut == std::string_view::npos) break;
        input.remove_prefix(cut + 1);
    }
    (void)state.to_json_text();
    return 0;
}
