// libFuzzer target: no input may crash the envelope decoder, and its fast path must agree
// with the general rules on every input, also into an envelope that holds the last input's
// message (as the clients keep theirs), which a refused input leaves as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "depthscope/l2_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    depthscope::L2Envelope fast;
    depthscope::L2Envelope general;
    std::string fast_error;
    std::string general_error;
    const bool ok = depthscope::decode_envelope(bytes, fast, fast_error);
    const bool general_ok = depthscope::detail::decode_envelope_general(bytes, general, general_error);
    if (ok != general_ok) std::abort();
    if (!ok && (fast_error.empty() || fast_error != general_error)) std::abort();
    // A NaN makes a message unequal to itself; only compare those that can be compared.
    if (ok && fast == fast && !(fast == general)) std::abort();

    static depthscope::L2Envelope kept;
    const depthscope::L2Envelope before = kept;
    std::string kept_error;
    if (depthscope::decode_envelope(bytes, kept, kept_error) != ok) std::abort();
    if (!ok && before == before && !(kept == before)) std::abort();
    if (ok && kept == kept && !(kept == general)) std::abort();
    return 0;
}
