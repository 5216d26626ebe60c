// libFuzzer target: a JSON text frame from the market-data server over WebSocket, through the
// client's own handling of text frames.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ws_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    volatile auto kind = depthscope::ws_client::classify_text(text);
    (void)kind;
    return 0;
}
