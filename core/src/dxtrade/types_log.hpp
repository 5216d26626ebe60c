#pragma once
// Debug-log helpers of the DXtrade decoder: nothing is formatted while debug logging is off.
#include "core/debug.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace core::dxtrade::types::detail {

inline bool debug_on() { return core::debug::DEBUG_ENABLED.load(std::memory_order_relaxed); }

template <class... A>
void dlog(fmt::format_string<A...> f, A&&... a) {
    if (debug_on()) core::debug::write_line(fmt::format(f, std::forward<A>(a)...));
}

// The first `n` characters (code points, not bytes) of a text; bytes that are not UTF-8 count one each.
inline std::string_view cut_chars(std::string_view s, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) == 0x80 && i > 0) continue;  // continuation byte of the character before
        if (chars == n) return s.substr(0, i);
        ++chars;
    }
    return s;
}

}  // namespace core::dxtrade::types::detail
