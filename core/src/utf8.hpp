/*
 * Walks the bytes once, taking each sequence's length from its lead byte and rejecting the text at
 * the first malformed sequence.
 */
#pragma once
// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF); NUL is valid.
#include <string_view>

namespace core::detail {

inline bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // Leads C0 and C1 could only encode values below 0x80, so excluding them here spares
            // two-byte forms a later range check.
            n = 1;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // Index i + n is the sequence's last byte; a truncated tail fails before s[i + k] reads
        // past the end.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        // E0 80 80 decodes to 0, under 0x800; F4 90 80 80 gives 0x110000, over the limit.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace core::detail
