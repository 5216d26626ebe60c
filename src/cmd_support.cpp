/*
 * Upper-cases UTF-8 text one character at a time through the C wide-character functions, under a
 * locale switched in for the calling thread alone; if that locale can't be had, only ASCII letters
 * change.
 */
#include "cmd_support.hpp"

#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>
#include <locale.h>

namespace app::cmd {

namespace {

locale_t utf8_locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

std::string upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t loc = utf8_locale();
    if (!loc) {
        for (char c : text) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        return out;
    }
    // Every path from here must reach the uselocale call at the end, or the thread keeps this
    // locale.
    const locale_t previous = uselocale(loc);
    std::mbstate_t in{};
    for (std::size_t i = 0; i < text.size();) {
        wchar_t wc = 0;
        std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &in);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            // Copies one byte and retries from the next; the state is cleared because a failed or
            // cut-off decode leaves it unusable.
            out += text[i++];
            in = std::mbstate_t{};
            continue;
        }
        if (n == 0) n = 1;  // NUL
        i += n;
        if (wc == L'\u00DF') {  // sharp s has no one-letter capital
            out += "SS";
            continue;
        }
        char buf[MB_LEN_MAX];
        std::mbstate_t o{};
        const std::size_t k = std::wcrtomb(buf, static_cast<wchar_t>(std::towupper(static_cast<wint_t>(wc))), &o);
        if (k != static_cast<std::size_t>(-1)) out.append(buf, k);
    }
    uselocale(previous);
    return out;
}

}  // namespace app::cmd
