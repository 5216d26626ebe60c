// The session's cookie jar and what the answers' cookies and login page give it.
#include "core/dxtrade/auth.hpp"

namespace core::dxtrade::auth {

namespace {

// Returns a view into the caller's text, so the result is valid only as long as that text. Text of
// nothing but whitespace gives an empty view.
std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Header names are case-insensitive, so ASCII capitals are folded before comparing.
bool is_set_cookie(std::string_view name) {
    static constexpr std::string_view kName = "set-cookie";
    if (name.size() != kName.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return false;
    }
    return true;
}

}  // namespace

std::string CookieJar::to_header_string() const {
    std::string out;
    for (const auto& [name, value] : cookies_) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

// Keeps only the pair before the first ';' and splits it at the first '=', so "id = x=y; Path=/"
// stores id with the value "x=y". A pair without '=' is ignored, and a repeated name replaces the
// older value.
void CookieJar::merge_set_cookie_header(std::string_view value) {
    const auto pair = value.substr(0, value.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    cookies_.insert_or_assign(std::string(trim(pair.substr(0, eq))), std::string(trim(pair.substr(eq + 1))));
}

void merge_set_cookies(CookieJar& jar, const HeaderList& headers) {
    for (const auto& [name, value] : headers)
        if (is_set_cookie(name)) jar.merge_set_cookie_header(value);
}

// Finds the csrf marker, then the next content attribute after it: name="csrf" content="abc" gives
// abc. A missing marker, attribute or closing quote gives an empty string.
std::string scrape_csrf_token(std::string_view page) {
    const auto name = page.find(R"(name="csrf")");
    if (name == std::string_view::npos) return {};
    static constexpr std::string_view kContent = R"(content=")";
    const auto content = page.find(kContent, name);
    if (content == std::string_view::npos) return {};
    const auto start = content + kContent.size();
    const auto end = page.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start, end - start));
}

}  // namespace core::dxtrade::auth
