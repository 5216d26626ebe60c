/*
 * Turns arbitrary bytes into one bounded line of text and tells whether text is UTF-8 or holds
 * control characters. The strict decoder beneath reports a bad byte as itself with length 1, so
 * the loops over it move on whatever the input. escape copies runs of plain bytes whole and
 * decodes only what lies between them; stderr_line writes its result with a line feed.
 */
#include "logtext/logtext.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace logtext {

namespace {

struct Decoded {
    char32_t cp;      // the byte itself when not `whole`
    std::size_t len;  // 1 when not `whole`
    bool whole;
};

// One strict UTF-8 character at `i` (no overlong forms, no surrogates, nothing above U+10FFFF).
Decoded decode(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    char32_t cp = 0;
    // Bounds for the second byte alone. The lead byte narrows them: E0 80 would be overlong, and
    // ED A0 would start a surrogate.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {b0, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut short gives up only its first byte; the bytes after it are then decoded
        // on their own.
        if (i + k >= s.size()) return {b0, 1, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {b0, 1, false};
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // E2 82 AC: cp goes 0x2, 0x82, 0x20AC, with length 3.
    return {cp, need + 1, true};
}

bool plain(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

}  // namespace

bool is_control_or_format(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp == 0xAD || cp == 0x061C || cp == 0x180E || cp == 0xFEFF) return true;
    if ((cp >= 0x0600 && cp <= 0x0605) || cp == 0x06DD || cp == 0x070F) return true;
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E)) return true;
    if ((cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F)) return true;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
    if (cp == 0x110BD || cp == 0x110CD || (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A))
        return true;
    return cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        if (!d.whole) return false;
        i += d.len;
    }
    return true;
}

bool has_control_or_format(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        // A stray byte is judged by its own value: 0x9B lies in the C1 range and counts, 0xE9 does
        // not.
        if (is_control_or_format(d.cp)) return true;
        i += d.len;
    }
    return false;
}

std::string escape(std::string_view text, std::size_t max_bytes) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes) + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
        if (run > i) {
            // The subtraction cannot wrap, as both branches keep out.size() within max_bytes.
            const std::size_t take = std::min(run - i, max_bytes - out.size());
            out.append(text.substr(i, take));
            i += take;
            if (i < run) break;
            continue;
        }
        const Decoded d = decode(text, i);
        std::string piece;
        if (!d.whole)
            piece = fmt::format("\\x{{{:x}}}", static_cast<unsigned>(d.cp));
        else if (d.cp == '\n')
            piece = "\\n";
        else if (d.cp == '\r')
            piece = "\\r";
        else if (is_control_or_format(d.cp))
            piece = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
        else
            piece = text.substr(i, d.len);
        // A piece goes in whole or not at all, so neither an escape nor a character is split.
        if (out.size() + piece.size() > max_bytes) break;
        out += piece;
        i += d.len;
    }
    // The count is of input bytes, and the note comes on top of max_bytes: "abcdef" with 4 gives
    // "abcd [cut: 2 more bytes]".
    if (i < text.size()) out += fmt::format(" [cut: {} more bytes]", text.size() - i);
    return out;
}

void stderr_line(std::string_view line) {
    // Escaped before the line feed is added, or that would be escaped as well.
    std::string text = escape(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace logtext
