// libFuzzer target: one message as a TWS server sends it, through the client's decoder. The first
// byte picks the server version the message is read for (the fields differ between versions);
// the rest is the message's payload, its fields separated by NUL bytes, the message id first.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "connection.hpp"
#include "tws/messages.hpp"
#include "tws/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int span = tws::ver::kMax - tws::ver::kMin + 1;
    const int version = tws::ver::kMin + data[0] % span;
    const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto message = tws::detail::decode(tws::wire::split_fields(payload), version);
    // What an undecodable message tells its request must be readable text.
    if (const auto* failed = std::get_if<tws::detail::Failed>(&message)) {
        volatile std::size_t n = failed->what.reason.size();
        (void)n;
    }
    return 0;
}
