// libFuzzer target: the bytes of a market-data WebSocket connection, through the client's frame
// reader, arriving in pieces whose sizes the input's first byte chooses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ws_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Gives 1 to 64, never 0, so the outer loop always advances: a first byte of 63 gives 64, and
    // 64 gives 1.
    const std::size_t piece = data[0] % 64 + 1;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    depthscope::ws_client::WsFrameReader reader;
    std::vector<std::uint8_t> buffer;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        buffer.insert(buffer.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
        at += n;
        // One piece may complete several frames, so the reader is asked again until it returns no
        // event.
        for (;;) {
            std::size_t used = 0;
            const auto ev = reader.next(buffer, used);
            // A count beyond the buffer would make the erase below run past its end; abort makes
            // the fuzzer report it.
            if (used > buffer.size()) std::abort();
            if (ev && ev->kind != depthscope::ws_client::WsEvent::Kind::Error) {
                volatile std::uint8_t sink = 0;
                // Reads each payload byte, so that a sanitizer can catch a payload pointing at
                // invalid memory.
                for (auto b : ev->payload) sink = static_cast<std::uint8_t>(sink ^ b);
                (void)sink;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(used));
            if (!ev) break;
        }
    }
    return 0;
}
