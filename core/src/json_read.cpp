/*
 * Parses JSON text into a tree and reads typed values out of it, with errors that name the place.
 * While parsing, keys repeated within one object are recorded under that object's JSON Pointer,
 * because the tree keeps a single value per key. A reader walking the tree carries a Ctx chain,
 * from which the same pointer is rebuilt to look those repeats up, so parse and Ctx::pointer must
 * spell pointers alike. The readers in kind return the value or an error text that ends in the
 * readable path.
 */
#include "core/json_read.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace core::json_read {

namespace {

// Decides whether Ctx::path may write a key bare after a dot. ASCII only; an empty key fails, so
// it is shown quoted.
bool is_identifier(std::string_view k) {
    if (k.empty()) return false;
    for (char ch : k) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '_' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

// JSON Pointer escaping: "a/b~c" becomes "a~1b~0c". A single pass keeps the '~' of an inserted
// "~1" from being escaped again.
std::string pointer_token(std::string_view k) {
    std::string out;
    out.reserve(k.size());
    for (char ch : k) {
        if (ch == '~') out += "~0";
        else if (ch == '/') out += "~1";
        else out += ch;
    }
    return out;
}

}  // namespace

// One line without spaces. Bytes that are not valid UTF-8 are replaced, where the default handler
// would throw in the middle of building an error message.
std::string compact(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Written for people: key orders, index 2, key "limit price" gives $.orders[2]["limit price"]. The
// parent links are raw pointers, so each enclosing Ctx must still be alive.
std::string Ctx::path() const {
    std::vector<const Ctx*> chain;
    for (const Ctx* c = this; c; c = c->parent_) chain.push_back(c);
    std::string out = "$";
    // The chain was collected from the leaf upwards, hence the reverse walk.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const Ctx& c = **it;
        if (c.tag_ == Tag::Key) {
            if (is_identifier(c.key_)) {
                out += '.';
                out += c.key_;
            } else {
                out += '[';
                out += compact(Json(std::string(c.key_)));
                out += ']';
            }
        } else if (c.tag_ == Tag::Index) {
            out += fmt::format("[{}]", c.index_);
        }
    }
    return out;
}

// Written for lookup: the place shown above as $.orders[2]["limit price"] is "/orders/2/limit
// price" here, and the root is the empty string. The result must match pointer_of_top in parse, or
// duplicates are not found.
std::string Ctx::pointer() const {
    std::vector<const Ctx*> chain;
    for (const Ctx* c = this; c; c = c->parent_) chain.push_back(c);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const Ctx& c = **it;
        if (c.tag_ == Tag::Key) {
            out += '/';
            out += pointer_token(c.key_);
        } else if (c.tag_ == Tag::Index) {
            out += fmt::format("/{}", c.index_);
        }
    }
    return out;
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean {}", v.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer {}", compact(v));
        case Json::value_t::number_float: return fmt::format("floating-point number {}", compact(v));
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            constexpr std::size_t kMax = 40;  // a message names the value; it does not repeat a payload
            if (s.size() <= kMax) return "string " + compact(v);
            // The cut counts bytes and can split a multi-byte character; compact replaces the
            // broken end.
            auto q = compact(Json(s.substr(0, kMax)));
            // Goes in before the closing quote, so the dots stand inside the quoted text.
            q.insert(q.size() - 1, "...");
            return "string " + q;
        }
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::binary: return "binary";
        case Json::value_t::discarded: return "discarded value";
    }
    return "value";
}

// For a value of the wrong JSON kind; value_error is for the right kind with an unacceptable
// value.
std::unexpected<std::string> type_error(const Json& v, std::string_view expected, const Ctx& c) {
    return std::unexpected(fmt::format("invalid type: {}, expected {} at {}", describe(v), expected, c.path()));
}

std::unexpected<std::string> value_error(std::string_view what, std::string_view expected, const Ctx& c) {
    return std::unexpected(fmt::format("invalid value: {}, expected {} at {}", what, expected, c.path()));
}

namespace detail {

// The pointer is built only if the document had a repeat at all. The result points into the
// duplicates map and lives no longer than its entry there.
const std::vector<std::string>* duplicates_at(const Ctx& c) {
    const DuplicateKeys* d = c.duplicates();
    if (!d || d->empty()) return nullptr;
    auto it = d->find(c.pointer());
    return it == d->end() ? nullptr : &it->second;
}

std::string duplicate_error(std::string_view key, std::string_view record, const Ctx& c) {
    return fmt::format("duplicate field {} in {} at {}", compact(Json(std::string(key))), record, c.path());
}

std::string missing_error(std::string_view key, std::string_view record, const Ctx& c) {
    return fmt::format("missing field {} in {} at {}", compact(Json(std::string(key))), record, c.path());
}

std::string length_error(std::size_t found, std::string_view record, std::size_t least, std::size_t most,
                         const Ctx& c) {
    // Bounds 2 and 2 read "2"; 2 and 4 read "2 to 4".
    const std::string want = least == most ? fmt::format("{}", most) : fmt::format("{} to {}", least, most);
    return fmt::format("invalid length: array of {}, expected {} with {} elements at {}", found, record, want,
                       c.path());
}

}  // namespace detail

// The stack mirrors the containers open at each parser event. Repeats are added to whatever the
// map already holds, and those found before a syntax error stay in it.
Result<Json> parse(std::string_view text, DuplicateKeys& duplicates) {
    struct Frame {
        bool object = false;
        std::string token;        // this container's key or index inside its parent
        std::size_t next_index = 0;
        std::unordered_set<std::string> seen;
    };
    std::vector<Frame> stack;
    auto pointer_of_top = [&] {
        std::string p;
        // Starts at 1 because the root container has no token; its pointer is empty.
        for (std::size_t i = 1; i < stack.size(); ++i) {
            p += '/';
            p += pointer_token(stack[i].token);
        }
        return p;
    };
    std::string last_key;
    auto on_event = [&](int /*depth*/, Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                Frame f;
                f.object = ev == Json::parse_event_t::object_start;
                if (!stack.empty()) {
                    // In {"a":[1,{"b":1,"b":2}]} the array takes token "a", the inner object takes
                    // "1", and the second "b" is recorded under "/a/1".
                    f.token = stack.back().object ? last_key : std::to_string(stack.back().next_index);
                }
                stack.push_back(std::move(f));
                break;
            }
            case Json::parse_event_t::key: {
                last_key = parsed.get<std::string>();
                Frame& f = stack.back();
                if (!f.seen.insert(last_key).second) {
                    auto& keys = duplicates[pointer_of_top()];
                    // Lists a key once however often it repeats. Two objects under a repeated key
                    // also share one pointer, and so one list.
                    if (std::find(keys.begin(), keys.end(), last_key) == keys.end()) keys.push_back(last_key);
                }
                break;
            }
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                stack.pop_back();
                // A closed container counts as one element of its parent array, which is on top
                // only after the pop.
                if (!stack.empty() && !stack.back().object) ++stack.back().next_index;
                break;
            case Json::parse_event_t::value:
                if (!stack.empty() && !stack.back().object) ++stack.back().next_index;
                break;
        }
    };
    try {
        return jsonbound::parse_bounded<Json>(text, on_event);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("JSON read failed: {}", e.what()));
    }
}

namespace kind {

namespace {

// A whole number beyond the signed 64-bit range arrives as a floating-point value: the parser keeps
// only what fits. It is an integer out of range, not a number of the wrong kind. The bound is
// inclusive because -9223372036854775809 and below round to -2^63 itself.
std::optional<std::string> integer_out_of_range(const Json& v) {
    if (!v.is_number_float()) return std::nullopt;
    const double d = v.get<double>();
    constexpr double kTwo63 = 9223372036854775808.0;
    // Fractions and NaN are left to the caller's type error, as is a value in range such as 3.0 by
    // the next test.
    if (std::isnan(d) || (std::isfinite(d) && d != std::floor(d))) return std::nullopt;
    if (d > -kTwo63 && d < kTwo63) return std::nullopt;
    return fmt::format("integer {} out of range", compact(v));
}

}  // namespace

Result<std::int64_t> Integer::read(const Json& v, const Ctx& c) {
    if (auto big = integer_out_of_range(v)) return value_error(*big, name, c);
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Checked before the cast, which would turn 9223372036854775808 into a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return value_error(fmt::format("integer {} out of range", u), name, c);
        }
        return static_cast<std::int64_t>(u);
    }
    return type_error(v, name, c);
}

Result<std::int32_t> SmallInteger::read(const Json& v, const Ctx& c) {
    if (auto big = integer_out_of_range(v)) return value_error(*big, name, c);
    if (!v.is_number_integer()) return type_error(v, name, c);  // is_number_integer covers unsigned
    // Unsigned values are compared as unsigned: read as int64_t, 18446744073709551615 would become
    // -1 and pass the range check below.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return value_error(fmt::format("integer {} out of range", u), name, c);
        }
        return static_cast<std::int32_t>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
        return value_error(fmt::format("integer {} out of range", i), name, c);
    }
    return static_cast<std::int32_t>(i);
}

// Takes integers too, but beyond 2^53 they may round: 9007199254740993 becomes 9007199254740992.
Result<double> Number::read(const Json& v, const Ctx& c) {
    switch (v.type()) {
        case Json::value_t::number_float: return v.get<double>();
        case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
        default: return type_error(v, name, c);
    }
}

// No conversion: 0, 1 and "true" are type errors.
Result<bool> Flag::read(const Json& v, const Ctx& c) {
    if (!v.is_boolean()) return type_error(v, name, c);
    return v.get<bool>();
}

Result<std::string> Text::read(const Json& v, const Ctx& c) {
    if (!v.is_string()) return type_error(v, name, c);
    return v.get_ref<const std::string&>();
}

}  // namespace kind

}  // namespace core::json_read
