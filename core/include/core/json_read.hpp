#pragma once
// Strict JSON readers: the one toolkit behind every record reader (the broker records here, and the
// DXtrade wire records).
//
// A *kind* is a small type with `type` (the C++ value it reads), `name` (the expected kind named in
// error messages) and `static Result<type> read(const Json&, const Ctx&)`. Kinds are strict:
//   kind::Integer       signed 64-bit; a JSON integer in range. 5.5, 5.0 and 1e3 (floats in the text,
//                       or float values in a built value) are type errors.
//   kind::SmallInteger  signed 32-bit, read like Integer.
//   kind::Number        double; any JSON number, integers converted.
//   kind::Flag, kind::Text, kind::Any (the value itself), kind::List<K>, kind::Map<K> (text keys),
//   kind::Optional<K>   (null -> none), kind::Record<R> (a nested record, see below).
//
// A record R is readable when `read_record(const Json&, const Ctx&, std::type_identity<R>)` is found
// by argument-dependent lookup (declare it next to the struct). It is usually one call of
// `read_object` with a table made by `fields(field<&R::member, Kind>("key"), ...)`:
//   - keys that the table does not list are skipped with their value;
//   - a member of type std::optional<Kind::type> is none when its key is absent or its value null;
//   - a value of the wrong kind fails the record, and so every list or record holding it;
//   - a field marked required must be present;
//   - when reading JSON text, a key of the table given twice in one object is an error (a parsed
//     value holds each key once, the last occurrence).
// `read_fields` reads the same table from an object or from a positional array of the field values
// in declaration order (the DXtrade wire records accept both).
//
// Entry points: from_value<T>(json) and from_text<T>(text), where T is a record, a std::vector of
// records, or any type that kind_for maps. Nothing here throws: errors are texts that name the
// problem, the expected kind and where it sits ("$.legs[0].price").
#include "jsonbound/json_depth.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core::json_read {

using Json = nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// Keys given more than once in JSON text: object's JSON pointer -> the repeated keys.
using DuplicateKeys = std::unordered_map<std::string, std::vector<std::string>>;

// Where a value sits in the document being read. Cheap to make: a child refers to its parent, so a
// Ctx must not outlive the call that made it. Paths are only built for errors and duplicate checks.
class Ctx {
public:
    Ctx() = default;
    explicit Ctx(const DuplicateKeys* duplicates) : dups_(duplicates) {}

    Ctx key(std::string_view k) const {
        Ctx c(dups_);
        c.parent_ = this;
        c.key_ = k;
        c.tag_ = Tag::Key;
        return c;
    }
    Ctx index(std::size_t i) const {
        Ctx c(dups_);
        c.parent_ = this;
        c.index_ = i;
        c.tag_ = Tag::Index;
        return c;
    }

    std::string path() const;     // for messages: "$", "$.legs[0].price", "$[\"a b\"]"
    std::string pointer() const;  // RFC 6901 JSON pointer; "" for the root
    const DuplicateKeys* duplicates() const { return dups_; }

private:
    enum class Tag : std::uint8_t { Root, Key, Index };
    const Ctx* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    Tag tag_ = Tag::Root;
    const DuplicateKeys* dups_ = nullptr;
};

// What a value is, for messages: `string "12"`, `floating-point number 5.5`, `object`.
std::string describe(const Json& v);
// One-line JSON text of a value for messages and logs; invalid UTF-8 is replaced, never thrown.
std::string compact(const Json& v);
// "invalid type: <found>, expected <expected> at <path>"
std::unexpected<std::string> type_error(const Json& v, std::string_view expected, const Ctx& c);
// "invalid value: <what>, expected <expected> at <path>"
std::unexpected<std::string> value_error(std::string_view what, std::string_view expected, const Ctx& c);

// Parses JSON text, recording keys given twice in one object. Syntax errors and nesting deeper than
// jsonbound::kMaxDepth come back as text.
Result<Json> parse(std::string_view text, DuplicateKeys& duplicates);

namespace kind {

struct Integer {
    using type = std::int64_t;
    static constexpr std::string_view name = "integer";
    static Result<type> read(const Json& v, const Ctx& c);
};
struct SmallInteger {
    using type = std::int32_t;
    static constexpr std::string_view name = "small integer (32-bit)";
    static Result<type> read(const Json& v, const Ctx& c);
};
struct Number {
    using type = double;
    static constexpr std::string_view name = "number";
    static Result<type> read(const Json& v, const Ctx& c);
};
struct Flag {
    using type = bool;
    static constexpr std::string_view name = "flag (boolean)";
    static Result<type> read(const Json& v, const Ctx& c);
};
struct Text {
    using type = std::string;
    static constexpr std::string_view name = "text (string)";
    static Result<type> read(const Json& v, const Ctx& c);
};
struct Any {
    using type = Json;
    static constexpr std::string_view name = "any JSON value";
    static Result<type> read(const Json& v, const Ctx&) { return v; }
};

template <class K>
struct Optional {
    using type = std::optional<typename K::type>;
    static constexpr std::string_view name = K::name;
    static Result<type> read(const Json& v, const Ctx& c) {
        if (v.is_null()) return type{};
        auto r = K::read(v, c);
        if (!r) return std::unexpected(std::move(r.error()));
        return type(std::move(*r));
    }
};

template <class K>
struct List {
    using type = std::vector<typename K::type>;
    static constexpr std::string_view name = "list (array)";
    static Result<type> read(const Json& v, const Ctx& c) {
        if (!v.is_array()) return type_error(v, name, c);
        type out;
        out.reserve(v.size());
        std::size_t i = 0;
        for (const auto& item : v.get_ref<const Json::array_t&>()) {
            auto r = K::read(item, c.index(i++));
            if (!r) return std::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// An object read as a map from its keys to values of kind K (the last of a repeated key wins).
template <class K>
struct Map {
    using type = std::map<std::string, typename K::type>;
    static constexpr std::string_view name = "map (object)";
    static Result<type> read(const Json& v, const Ctx& c) {
        if (!v.is_object()) return type_error(v, name, c);
        type out;
        for (const auto& [k, item] : v.get_ref<const Json::object_t&>()) {
            auto r = K::read(item, c.key(k));
            if (!r) return std::unexpected(std::move(r.error()));
            out.emplace_hint(out.end(), k, std::move(*r));
        }
        return out;
    }
};
using TextMap = Map<Text>;

template <class R>
struct Record {
    using type = R;
    static constexpr std::string_view name = "record (object)";
    static Result<R> read(const Json& v, const Ctx& c) {
        return read_record(v, c, std::type_identity<R>{});  // found by ADL next to R
    }
};

}  // namespace kind

// The kind that reads a C++ type: records, and the standard types above.
template <class T>
struct kind_for {
    using type = kind::Record<T>;
};
template <class T>
using kind_for_t = typename kind_for<T>::type;
template <> struct kind_for<std::int64_t> { using type = kind::Integer; };
template <> struct kind_for<std::int32_t> { using type = kind::SmallInteger; };
template <> struct kind_for<double> { using type = kind::Number; };
template <> struct kind_for<bool> { using type = kind::Flag; };
template <> struct kind_for<std::string> { using type = kind::Text; };
template <> struct kind_for<Json> { using type = kind::Any; };
template <class T> struct kind_for<std::optional<T>> { using type = kind::Optional<kind_for_t<T>>; };
template <class T> struct kind_for<std::vector<T>> { using type = kind::List<kind_for_t<T>>; };
template <class T> struct kind_for<std::map<std::string, T>> { using type = kind::Map<kind_for_t<T>>; };

// ---- record tables ----

template <class R>
struct FieldSpec {
    std::string_view key;
    Status (*read)(const Json& v, R& out, const Ctx& c) = nullptr;
    bool required = false;
    std::size_t decl = 0;  // position in the declaration order (set by `fields`)
};

namespace detail {

template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
    using owner = R;
    using value = T;
};

template <auto Member, class K>
Status read_member(const Json& v, typename member_traits<decltype(Member)>::owner& out, const Ctx& c) {
    using T = typename member_traits<decltype(Member)>::value;
    if constexpr (std::is_same_v<T, typename K::type>) {
        auto r = K::read(v, c);
        if (!r) return std::unexpected(std::move(r.error()));
        out.*Member = std::move(*r);
    } else {
        static_assert(std::is_same_v<T, std::optional<typename K::type>>,
                      "a field's member must be the kind's type or an optional of it");
        if (v.is_null()) {
            out.*Member = std::nullopt;
            return {};
        }
        auto r = K::read(v, c);
        if (!r) return std::unexpected(std::move(r.error()));
        out.*Member = std::move(*r);
    }
    return {};
}

// The repeated keys of the object at `c`, when reading text that had any; else null.
const std::vector<std::string>* duplicates_at(const Ctx& c);
std::string duplicate_error(std::string_view key, std::string_view record, const Ctx& c);
std::string missing_error(std::string_view key, std::string_view record, const Ctx& c);
std::string length_error(std::size_t found, std::string_view record, std::size_t least, std::size_t most,
                         const Ctx& c);

}  // namespace detail

// One field of a record table: the member, the kind that reads it, its JSON key.
template <auto Member, class K>
constexpr FieldSpec<typename detail::member_traits<decltype(Member)>::owner> field(std::string_view key,
                                                                                   bool required = false) {
    return {key, &detail::read_member<Member, K>, required};
}

// A record table, sorted by key for lookup; a key listed twice does not compile.
template <class R, class... More>
constexpr std::array<FieldSpec<R>, 1 + sizeof...(More)> fields(FieldSpec<R> first, More... more) {
    std::array<FieldSpec<R>, 1 + sizeof...(More)> t{first, more...};
    for (std::size_t i = 0; i < t.size(); ++i) t[i].decl = i;
    std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (t[i - 1].key == t[i].key) throw "json_read::fields: a key is listed twice";
    }
    return t;
}

// Reads one record from an object by its table (see the top of this file).
template <class R, std::size_t N>
Result<R> read_object(const Json& v, const Ctx& c, std::string_view record,
                      const std::array<FieldSpec<R>, N>& table) {
    static_assert(N <= 64, "read_object tracks at most 64 fields");
    auto find = [&](std::string_view k) -> const FieldSpec<R>* {
        auto it = std::lower_bound(table.begin(), table.end(), k,
                                   [](const FieldSpec<R>& f, std::string_view x) { return f.key < x; });
        return (it != table.end() && it->key == k) ? &*it : nullptr;
    };
    if (!v.is_object()) return type_error(v, std::string(record) + " (object)", c);
    if (const auto* dups = detail::duplicates_at(c)) {
        for (const auto& k : *dups) {
            if (find(k)) return std::unexpected(detail::duplicate_error(k, record, c));
        }
    }
    R out{};
    std::uint64_t seen = 0;
    for (const auto& [k, item] : v.get_ref<const Json::object_t&>()) {
        const FieldSpec<R>* f = find(k);
        if (!f) continue;
        if (auto r = f->read(item, out, c.key(f->key)); !r) return std::unexpected(std::move(r.error()));
        seen |= std::uint64_t{1} << static_cast<std::size_t>(f - table.data());
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].required && !(seen & (std::uint64_t{1} << i))) {
            return std::unexpected(detail::missing_error(table[i].key, record, c));
        }
    }
    return out;
}

// Reads one record from an object by its table (as read_object), or from an array whose elements are
// the field values in declaration order. A missing trailing element leaves the field's default (none
// when optional); a missing required one, or an element beyond the last field, is a length error.
template <class R, std::size_t N>
Result<R> read_fields(const Json& v, const Ctx& c, std::string_view record,
                      const std::array<FieldSpec<R>, N>& table) {
    if (v.is_object()) return read_object(v, c, record, table);
    if (!v.is_array()) return type_error(v, std::string(record) + " (object or array)", c);
    std::array<const FieldSpec<R>*, N> by_decl{};
    std::size_t least = 0;  // elements up to the last required field
    for (const auto& f : table) {
        by_decl[f.decl] = &f;
        if (f.required) least = std::max(least, f.decl + 1);
    }
    const auto& items = v.get_ref<const Json::array_t&>();
    if (items.size() < least || items.size() > N) {
        return std::unexpected(detail::length_error(items.size(), record, least, N, c));
    }
    R out{};
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto r = by_decl[i]->read(items[i], out, c.index(i)); !r) return std::unexpected(std::move(r.error()));
    }
    return out;
}

// ---- entry points ----

template <class K>
Result<typename K::type> read_as(const Json& v, const Ctx& c = Ctx{}) {
    return K::read(v, c);
}

// Reads T from a parsed value.
template <class T>
Result<T> from_value(const Json& v) {
    return kind_for_t<T>::read(v, Ctx{});
}

// Reads T from JSON text; a key of a record's table given twice in one object is an error.
template <class T>
Result<T> from_text(std::string_view text) {
    DuplicateKeys dups;
    auto v = parse(text, dups);
    if (!v) return std::unexpected(std::move(v.error()));
    return kind_for_t<T>::read(*v, Ctx(dups.empty() ? nullptr : &dups));
}

}  // namespace core::json_read
