/*
 * Turns strings and doubles into text for debug output, without keeping any state. A string comes
 * back in double quotes with its control characters escaped; a double is split into sign, digits
 * and exponent, then laid out as a plain decimal or in exponent form depending on its size.
 */
#include "core/debug_fmt.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace core::dbg {

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char ch : s) {
        const auto u = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{{{:x}}}", u);
                else out += ch;
        }
    }
    out += '"';
    return out;
}

std::string number(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form, e.g. "-1.234e+33", then laid out.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (ec != std::errc()) return fmt::format("{}", d);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e)) {
        if (ch != '.') digits += ch;
    }
    int exp10 = 0;
    std::string_view es = sci.substr(e + 1);
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);  // from_chars rejects a leading '+'
    std::from_chars(es.data(), es.data() + es.size(), exp10);
    const int n = static_cast<int>(digits.size());
    // For "1.234e+01" the digits are 1234 and kk is 2, which gives 12.34.
    const int kk = exp10 + 1;  // position of the decimal point relative to the first digit
    // Whole numbers are padded with zeros: 1500 has digits 15 and kk 4, so it prints as 1500.0.
    if (n <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // 0.00012 has digits 12 and kk -3, so three zeros follow the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (n == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out += digits.front();
        out += '.';
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

}  // namespace core::dbg
