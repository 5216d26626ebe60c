/*
 * Interprets the bodies the platform sends back and turns them into values, errors or log text; it
 * sends nothing and keeps no state. The readers of login, symbol search and instrument data report
 * an unreadable body as an error. The pre-check line and the locate checks instead treat it as a
 * body that says nothing, through a discarded JSON value. Refusals are worded from the platform's
 * own text where it gives one.
 */
#include "core/dxtrade/answers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <initializer_list>

#include "core/dxtrade/types.hpp"
#include "core/json_read.hpp"
#include "core/replies.hpp"

namespace core::dxtrade::answers {

namespace {

// JSON text from the platform read with the depth limit of json_read; none when it does not read.
nlohmann::json parse_or_discarded(std::string_view text) {
    json_read::DuplicateKeys dups;
    auto parsed = json_read::parse(text, dups);
    // A discarded value is neither an object nor a string, so member lookups find nothing in it.
    // Callers that must tell bad JSON from JSON without a reason ask is_discarded() first.
    return parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
}

// The pointer leads into `j` and is valid only while `j` lives. It is null for a non-object, a
// missing key or a member that is not text; an empty text is still returned.
const nlohmann::json* text_member(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? &*it : nullptr;
}

// The first of `keys` whose member is a text that is not empty.
std::optional<std::string> first_text(const nlohmann::json& j, std::initializer_list<const char*> keys) {
    // The order of the keys is their priority, and an empty text does not stop the search:
    // {"message":"","error":"No funds"} gives "No funds".
    for (const char* key : keys) {
        const auto* text = text_member(j, key);
        if (text && !text->get_ref<const std::string&>().empty()) return text->get<std::string>();
    }
    return std::nullopt;
}

// What the platform says in refusing a request, in its own words: the message of a JSON body, or a
// body of plain text. None for an empty body, a page of markup (a proxy's error page) or JSON that
// gives no reason.
std::optional<std::string> refusal_words(std::string_view body) {
    const auto begin = body.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return std::nullopt;
    // A character other than white space is known to exist here, so the second search cannot fail.
    // Trimming comes first so that markup after blank lines is still recognised by its first
    // character.
    body = body.substr(begin, body.find_last_not_of(" \t\r\n") - begin + 1);
    if (body.front() == '<') return std::nullopt;
    const auto j = parse_or_discarded(body);
    if (j.is_discarded()) return std::string(body);
    // An empty JSON string falls through to first_text, which finds no members in it and returns
    // none.
    if (j.is_string() && !j.get_ref<const std::string&>().empty()) return j.get<std::string>();
    return first_text(j, {"message", "error", "description"});
}

}  // namespace

std::expected<void, Error> login(std::string_view body) {
    auto parsed = jsonbound::parse_bounded<nlohmann::json>(body);
    if (!parsed) return std::unexpected(Error::login(fmt::format("Failed to parse login response: {}", parsed.error())));
    const nlohmann::json& answer = *parsed;
    const auto ptr = nlohmann::json::json_pointer("/loginInfoTO/successful");
    // Only a boolean true counts as success; a missing member, the text "true" or a number is a
    // failed login. contains() goes first because at() throws on a missing path.
    if (answer.contains(ptr) && answer.at(ptr).is_boolean() && answer.at(ptr).get<bool>()) return {};
    return std::unexpected(Error::login(
        fmt::format("Login failed: {}", answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace))));
}

std::string precheck_line(std::uint16_t status, std::string_view body) {
    const auto j = parse_or_discarded(body);
    // Each member is checked with contains() before it is read, since operator[] on a const object
    // must not be given a missing key.
    if (j.is_object() && j.contains("resultingBP") && j["resultingBP"].is_number()) {
        // A missing effect prints as 0.0000, the same as a real zero.
        const double effect = j.contains("estimatedBPEffect") && j["estimatedBPEffect"].is_number()
                                  ? j["estimatedBPEffect"].get<double>()
                                  : 0.0;
        bool pdt = false;
        if (j.contains("metrics") && j["metrics"].is_object()) {
            const auto& m = j["metrics"];
            if (m.contains("potentialDayTrader") && m["potentialDayTrader"].is_boolean())
                pdt = m["potentialDayTrader"].get<bool>();
        }
        return fmt::format("[order] pre-check ({}): resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}", status,
                           j["resultingBP"].get<double>(), effect, pdt);
    }
    // Precision on a text is a maximum length, so at most 500 characters of the body reach the
    // line.
    return fmt::format("[order] pre-check response ({}): {:.500}", status, body);
}

std::string lost_answer(std::string_view what, std::string_view why) {
    // The qualified name is needed: inside this namespace the two-argument function hides the one
    // in core.
    return core::lost_answer(what, why, "the platform");
}

// Below 400 the body is handed back without being looked at. With `what` as "Order" and status
// 422, a body {"message":"Market closed"} gives "Order rejected: Market closed", and an empty body
// gives "Order rejected: HTTP 422".
std::expected<std::string, Error> reply_or_rejection(std::uint16_t status, std::string body, std::string_view what) {
    if (status < 400) return body;
    // The status says nothing a trader can act on where the platform gives its reason.
    if (const auto words = refusal_words(body))
        return std::unexpected(Error::http(fmt::format("{} rejected: {}", what, *words)));
    return std::unexpected(Error::http(fmt::format("{} rejected: HTTP {}", what, status)));
}

std::expected<std::vector<core::types::SymbolSuggest>, Error> suggestions(std::string_view body) {
    json_read::DuplicateKeys dups;
    auto parsed = json_read::parse(body, dups);
    if (!parsed) return std::unexpected(Error::http(fmt::format("search_symbol parse error: {}", parsed.error())));
    if (!parsed->is_object())
        return std::unexpected(Error::http("search_symbol parse error: invalid type: expected a JSON object"));
    std::vector<core::types::SymbolSuggest> out;
    const auto root = parsed->find("root");
    // An object without "root" is an empty result, not an error; a "root" of the wrong shape is an
    // error.
    if (root == parsed->end()) return out;
    auto read = json_read::from_value<types::MultiAssetRoot>(*root);
    if (!read) return std::unexpected(Error::http(fmt::format("search_symbol parse error: {}", read.error())));
    for (const auto& s : read->suggests) {
        core::types::SymbolSuggest item;
        if (s.id) item.id = types::value_to_string(*s.id);
        item.symbol = s.name;
        item.description = s.description;
        item.instrument_type = s.suggest_type;
        item.exchange = s.exchange;
        item.tick_size = s.tick_size;
        out.push_back(std::move(item));
    }
    return out;
}

std::expected<core::types::Instrument, Error> instrument(std::string_view body) {
    auto read = json_read::from_text<core::types::Instrument>(body);
    if (!read) return std::unexpected(Error::http(fmt::format("get_instrument_info parse error: {}", read.error())));
    return std::move(*read);
}

// The text alone decides: a non-empty "message" or "error" counts as a refusal whatever other
// members the object has. Plain text or markup gives none.
std::optional<std::string> locate_refusal(std::string_view body, std::string_view label) {
    const auto j = parse_or_discarded(body);
    if (j.is_discarded()) return std::nullopt;
    if (const auto reason = first_text(j, {"message", "error"}))
        return fmt::format("REJECTED: {} rejected by broker ({})", label, *reason);
    return std::nullopt;
}

std::optional<std::string> locate_rejection(std::string_view body) {
    const auto j = parse_or_discarded(body);
    const auto* verdict = j.is_discarded() ? nullptr : text_member(j, "status");
    // The comparison is exact and case-sensitive, so any other status, or none, means no
    // rejection.
    if (!verdict || (*verdict != "FAILED" && *verdict != "ERROR")) return std::nullopt;
    const auto* message = text_member(j, "message");
    // The default stands in only for a missing or non-text message; an empty one is returned as it
    // is.
    return message ? message->get<std::string>() : std::string("unknown error");
}

}  // namespace core::dxtrade::answers
