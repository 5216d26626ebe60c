/*
 * Turns WebSocket and HTTP traffic into log lines and hands the traffic itself on to the caller.
 * While the wire log is on, ws_read, ws_send, log_http_tx and http_consume_logged build one line
 * per message, request or response. HTTP headers and bodies pass through the mask functions first
 * and are then quoted or hex-dumped, because quoting and truncation would break up the text the
 * masks search for. Masks work on copies, so what the callers get back still holds the real
 * values. The quoting rests on one UTF-8 decoder, which also repairs invalid bytes.
 */
#include "core/dxtrade/wire.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/dxtrade/tunables.hpp"
#include "logtext/logtext.hpp"

namespace core::dxtrade::ws {

namespace {

// Relaxed order is enough because the flag only gates logging and publishes no other data.
bool wire_on() { return WIRE_LOG_ENABLED.load(std::memory_order_relaxed); }

// Folds ASCII letters only, independent of locale. The size check must come first, since
// std::equal reads as many characters from b as a has.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Result of one decoding step. When ok is false, cp is U+FFFD and len still tells the caller how
// far to move on.
struct Decoded {
    char32_t cp;
    std::size_t len;  // bytes consumed; for a bad sequence, its maximal valid prefix (at least 1)
    bool ok;
};

// One UTF-8 scalar at `i`; invalid sequences report how many bytes belong to the bad part.
Decoded decode_one(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    // Bounds for the second byte only. The lead bytes E0 and F0 raise lo to reject overlong forms,
    // ED lowers hi to keep out surrogates, and F4 lowers it to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Lone continuation bytes, the overlong leads C0 and C1, and F5 and above can start no
        // sequence, so one byte is consumed.
        return {0xFFFD, 1, false};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {0xFFFD, k, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        // On a bad byte k counts just the bytes before it, so that byte is decoded afresh. E2 82
        // 41 gives a bad sequence of length 2, and the 41 then comes out as the letter A.
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {0xFFFD, k, false};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool needs_unicode_escape(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    // Invisible format characters that would hide what a line really holds.
    return cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// End (one past the closing quote) of the JSON string starting at `i`, or npos.
std::size_t json_string_end(std::string_view s, std::size_t i) {
    for (std::size_t k = i + 1; k < s.size(); ++k) {
        if (s[k] == '\\') {
            // Steps over the escaped character, so an escaped quote does not end the string. A
            // backslash as the last byte runs off the end and gives npos.
            ++k;
        } else if (s[k] == '"') {
            return k + 1;
        }
    }
    return std::string_view::npos;
}

bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Valid input is copied unchanged. Otherwise each bad sequence, not each bad byte, becomes one
// U+FFFD, so the result is valid UTF-8 and can go to quote_valid.
std::string utf8_lossy(std::string_view bytes) {
    if (logtext::is_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_one(bytes, i);
        if (d.ok)
            out.append(bytes.substr(i, d.len));
        else
            out += "\xEF\xBF\xBD";
        // len is at least 1 even for a bad sequence, so the loop always advances.
        i += d.len;
    }
    return out;
}

namespace {

// Quoted debug form of text already known to be valid UTF-8.
std::string quote_valid(std::string_view valid) {
    std::string out;
    out.reserve(valid.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < valid.size();) {
        std::size_t run = i;
        // Plain printable ASCII is copied in whole runs. Bytes of 0x80 and above fail this test
        // whether char is signed or not, and fall through to the decoder.
        while (run < valid.size() && valid[run] >= 0x20 && valid[run] < 0x7F && valid[run] != '\\' &&
               valid[run] != '"')
            ++run;
        if (run > i) {
            out.append(valid.substr(i, run - i));
            i = run;
            continue;
        }
        const char c = valid[i];
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
            ++i;
            continue;
        }
        const auto d = decode_one(valid, i);
        if (d.cp == '\t')
            out += "\\t";
        else if (needs_unicode_escape(d.cp))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
        else
            out.append(valid.substr(i, d.len));
        i += d.len;
    }
    out += '"';
    return out;
}

}  // namespace

std::string quote_debug(std::string_view text) {
    if (logtext::is_utf8(text)) return quote_valid(text);
    return quote_valid(utf8_lossy(text));
}

// Valid UTF-8 is shown as quoted text, anything else as hex. The limit counts raw bytes for hex,
// but for text it counts bytes after line breaks are replaced and before quoting, so the printed
// line can be longer than the limit.
std::string render_payload(std::string_view bytes) {
    constexpr std::size_t L = kWireLogLimit;
    if (!logtext::is_utf8(bytes)) {
        static constexpr char digits[] = "0123456789abcdef";
        const std::size_t n = bytes.size();
        const std::size_t take = std::min(n, L);
        std::string hex;
        hex.reserve(take * 2);
        for (std::size_t i = 0; i < take; ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            hex += digits[b >> 4];
            hex += digits[b & 0x0F];
        }
        if (n <= L) return "hex=" + hex;
        return fmt::format("hex(truncated {}/{})={}", L, n, hex);
    }
    std::string text;
    text.reserve(bytes.size() + 16);
    for (std::size_t i = 0; i < bytes.size();) {
        // Clamping npos to the size lets the last piece, which has no line break after it, take
        // the same path as the others.
        const auto brk = std::min(bytes.find_first_of("\r\n", i), bytes.size());
        text.append(bytes.substr(i, brk - i));
        if (brk == bytes.size()) break;
        // A line break becomes two characters, backslash and letter, and adds one to the length m.
        // quote_valid later doubles that backslash.
        text += bytes[brk] == '\n' ? "\\n" : "\\r";
        i = brk + 1;
    }
    const std::size_t m = text.size();
    if (m <= L) return "text=" + quote_valid(text);
    // text[cut] is the first byte left out. While it is a continuation byte the cut would split a
    // character, so it moves back: landing on the third byte of a three-byte character drops two
    // more bytes. The label still reports L.
    std::size_t cut = L;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("text(truncated {}/{})={}", L, m, quote_valid(std::string_view(text).substr(0, cut)));
}

std::string close_code_name(std::uint16_t code) {
    switch (code) {
        case 1000: return "Normal";
        case 1001: return "Away";
        case 1002: return "Protocol";
        case 1003: return "Unsupported";
        case 1005: return "Status";
        case 1006: return "Abnormal";
        case 1007: return "Invalid";
        case 1008: return "Policy";
        case 1009: return "Size";
        case 1010: return "Extension";
        case 1011: return "Error";
        case 1012: return "Restart";
        case 1013: return "Again";
        case 1015: return "Tls";
        default: break;
    }
    // Codes that match neither a name nor a range end up as Bad, for example 1004, 1014, 999 and
    // 5000.
    if (code >= 1016 && code <= 2999) return fmt::format("Reserved({})", code);
    if (code >= 3000 && code <= 3999) return fmt::format("Iana({})", code);
    if (code >= 4000 && code <= 4999) return fmt::format("Library({})", code);
    return fmt::format("Bad({})", code);
}

// The opcode view points at a string literal and the payload is an owned copy, so both outlive the
// message.
std::pair<std::string_view, std::string> ws_message_payload(const Message& message) {
    switch (message.kind) {
        case Message::Kind::Text: return {"Text", message.data};
        case Message::Kind::Binary: return {"Binary", message.data};
        case Message::Kind::Ping: return {"Ping", message.data};
        case Message::Kind::Pong: return {"Pong", message.data};
        case Message::Kind::Close:
            if (!message.close) return {"Close", {}};
            // A close frame's payload here is text built for the log, so the len that ws_read and
            // ws_send print counts this text, not the bytes of the frame.
            return {"Close", fmt::format("code={} reason={}", close_code_name(message.close->code),
                                         quote_debug(message.close->reason))};
        case Message::Kind::Frame: return {"Frame", {}};
    }
    return {"Frame", {}};
}

// Keeps cookie names and separators and masks each value from the first '=' on: "a=1; b=x=y" keeps
// "a=" and "; b=" with a mask after each. A piece without '=' is copied as it is.
std::string mask_cookie_header(std::string_view value) {
    std::string out;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos) end = value.size();
        const auto piece = value.substr(start, end - start);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            out.append(piece);
        else
            out.append(piece.substr(0, eq + 1)).append(kMask);
        if (end == value.size()) break;
        out += ';';
        start = end + 1;
    }
    return out;
}

// Masks just the leading name=value pair. Everything from the first ';' on, such as Path or
// Expires, is attributes and stays readable.
std::string mask_set_cookie_header(std::string_view value) {
    const auto semi = value.find(';');
    const auto pair = value.substr(0, semi);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::string(value);
    std::string out(pair.substr(0, eq + 1));
    out.append(kMask);
    if (semi != std::string_view::npos) out.append(value.substr(semi));
    return out;
}

// Copies the body token by token and replaces the value after each "password" key. Strings are
// taken whole, so the word inside a longer string does not match.
std::string mask_password_in_json(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '"') {
            out += body[i++];
            continue;
        }
        const std::size_t end = json_string_end(body, i);
        if (end == std::string_view::npos) {
            out.append(body.substr(i));
            break;
        }
        const auto token = body.substr(i, end - i);
        out.append(token);
        i = end;
        // The comparison includes both quotes and is case-sensitive, so "password2" and "Password"
        // pass through.
        if (token != "\"password\"") continue;
        std::size_t k = i;
        while (k < body.size() && json_ws(body[k])) ++k;
        // Without a colon the token is a value, not a key. Here i still stands right after it, so
        // the main loop copies the whitespace that was only looked at.
        if (k >= body.size() || body[k] != ':') continue;
        ++k;
        while (k < body.size() && json_ws(body[k])) ++k;
        out.append(body.substr(i, k - i));
        // Skip the value, whatever its kind.
        std::size_t v = k;
        if (v < body.size() && body[v] == '"') {
            v = json_string_end(body, v);
            // An unterminated value is masked through to the end of the body.
            if (v == std::string_view::npos) v = body.size();
        } else {
            // Finds the end of a non-string value by nesting depth. In {"password":[1,2],"x":3}
            // the comma inside the brackets is at depth 1 and is skipped; the one after the
            // bracket is at depth 0 and ends the value.
            int depth = 0;
            while (v < body.size()) {
                const char c = body[v];
                if (c == '"') {
                    // Strings inside the value are jumped over, so brackets and commas in them do
                    // not count.
                    const auto e = json_string_end(body, v);
                    v = e == std::string_view::npos ? body.size() : e;
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                if (c == '}' || c == ']') {
                    // This bracket closes the object around the key, so it stays for the main loop
                    // to copy.
                    if (depth == 0) break;
                    --depth;
                }
                if (c == ',' && depth == 0) break;
                ++v;
            }
        }
        // The mask goes in as a quoted string even where the value was a number, an object or
        // null.
        out += '"';
        out.append(kMask);
        out += '"';
        i = v;
    }
    return out;
}

// Masks the first content attribute found after each name="csrf", so it relies on the name
// standing before the content. Text without a complete match is returned unchanged.
std::string mask_csrf_meta(std::string_view body) {
    static constexpr std::string_view kName = R"(name="csrf")";
    static constexpr std::string_view kContent = R"(content=")";
    std::string out(body);
    std::size_t pos = 0;
    while ((pos = out.find(kName, pos)) != std::string::npos) {
        const auto c = out.find(kContent, pos);
        if (c == std::string::npos) break;
        const auto start = c + kContent.size();
        const auto end = out.find('"', start);
        if (end == std::string::npos) break;
        out.replace(start, end - start, kMask);
        // Resumes after the mask, since the replacement may have changed the length and shifted
        // what follows.
        pos = start + kMask.size();
    }
    return out;
}

// Masks before it shortens, so a token lying across the cut is replaced whole instead of leaving
// its first part visible.
std::string shown_body(std::string_view body, std::string_view token) {
    std::string out = mask_csrf_meta(body);
    // An empty token would match at every position and the loop would never end.
    if (!token.empty()) {
        for (std::size_t pos = 0; (pos = out.find(token, pos)) != std::string::npos; pos += kMask.size())
            out.replace(pos, token.size(), kMask);
    }
    if (out.size() <= kShownBodyMax) return out;
    std::size_t cut = kShownBodyMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // Counted from the adjusted cut and before the resize, so it includes the bytes of a character
    // the cut stepped back over.
    const std::size_t left = out.size() - cut;
    out.resize(cut);
    out += fmt::format("... ({} more bytes)", left);
    return out;
}

std::string render_headers(const HeaderList& headers, bool opaque_binary) {
    std::string out;
    for (const auto& [name, value] : headers) {
        if (!out.empty()) out += ", ";
        std::string shown;
        const bool visible = std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
        // Comes before the name checks, so with opaque_binary even a cookie holding other bytes
        // shows as the placeholder. Without the flag such values go on to masking and quote_debug.
        if (opaque_binary && !visible)
            shown = "<binary>";
        else if (iequals(name, "cookie"))
            shown = mask_cookie_header(value);
        else if (iequals(name, "set-cookie"))
            shown = mask_set_cookie_header(value);
        else if (iequals(name, "x-csrf-token"))
            shown = kMask;
        else
            shown = value;
        out += name;
        out += '=';
        out += quote_debug(shown);
    }
    return out;
}

// A failed read is returned without a log line, and the payload is copied only while logging is
// on.
std::expected<Message, WsError> ws_read(WebSocket& socket) {
    auto message = socket.read();
    if (message && wire_on()) {
        const auto [opcode, payload] = ws_message_payload(*message);
        debug::write_line(
            fmt::format("[wire/ws-rx] opcode={} len={} {}", opcode, payload.size(), render_payload(payload)));
    }
    return message;
}

std::expected<void, WsError> ws_send(WebSocket& socket, const Message& message) {
    // Logged before the send, so a line here shows an attempt, not a delivery.
    if (wire_on()) {
        const auto [opcode, payload] = ws_message_payload(message);
        debug::write_line(
            fmt::format("[wire/ws-tx] opcode={} len={} {}", opcode, payload.size(), render_payload(payload)));
    }
    return socket.send(message);
}

void set_read_timeout(WebSocket& socket, std::optional<std::chrono::milliseconds> timeout) {
    socket.set_read_timeout(timeout);
}

void log_ws_close_local(std::string_view reason) {
    if (!wire_on()) return;
    debug::write_line(fmt::format("[wire/ws-tx] opcode=Close len=0 local_initiated reason={}", reason));
}

// An absent body shows as <no-body>, which keeps it distinct from an empty one. The password is
// masked while the body is still plain JSON, before render_payload escapes its quotes.
void log_http_tx(std::string_view method, std::string_view url, const HeaderList& headers,
                 std::optional<std::string_view> body) {
    if (!wire_on()) return;
    debug::write_line(fmt::format("[wire/http-tx] method={} url={} headers=[{}] {}", method, url,
                                  render_headers(headers),
                                  body ? render_payload(mask_password_in_json(*body)) : std::string("<no-body>")));
}

ConsumedResponse http_consume_logged(HttpResponse response) {
    ConsumedResponse out;
    out.headers = std::move(response.headers);
    out.status = response.status;
    // Invalid bytes are replaced here, so the caller gets valid UTF-8 and the log line shows text,
    // not hex. The CSRF token is masked in the log copy only, and out.body keeps it.
    if (response.body) out.body = utf8_lossy(*response.body);
    if (wire_on())
        debug::write_line(fmt::format("[wire/http-rx] status={} headers=[{}] {}", out.status,
                                      render_headers(out.headers), render_payload(mask_csrf_meta(out.body))));
    return out;
}

}  // namespace core::dxtrade::ws
