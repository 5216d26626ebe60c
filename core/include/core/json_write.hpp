#pragma once
// JSON writers for records: output keeps the order in which fields are put (nlohmann::ordered_json).
//   json_write::value(x)   optional -> null when none; double -> null when NaN or infinite;
//                          vector -> array; map with text keys -> object; nlohmann::json -> the same
//                          value (objects keep their sorted keys); a record -> its to_json (ADL).
//   json_write::Object     builds an object in put order: Object(n).put("key", x)...take().
//   json_write::text(x)    compact JSON text; invalid UTF-8 in texts is replaced, never thrown.
//   json_write::Writer     appends that same text to a string without building the value first
//                          (big payloads): a record is written by its write_json (ADL), or through
//                          its to_json when it has none.
//   json_write::sorted(j)  the same value with every object's keys sorted by name (plain json).
//
// A record gives both forms from one field list: `template <class O> void put_fields(O&, const R&)`
// calling o.put(key, x) in order (o.put_present(key, optional) leaves the key out when empty), with
// to_json = fields_tree(v, n) and write_json = fields_text(w, v).
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core::json_write {

using OJson = nlohmann::ordered_json;

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class V, class C, class A> struct is_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
}  // namespace detail

template <class T>
OJson value(const T& v) {
    if constexpr (std::is_same_v<T, OJson>) {
        return v;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return OJson(v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, bool> || std::is_integral_v<T>) {
        return OJson(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return OJson(std::string(std::string_view(v)));
    } else if constexpr (std::is_floating_point_v<T>) {
        return std::isfinite(v) ? OJson(static_cast<double>(v)) : OJson(nullptr);
    } else if constexpr (detail::is_optional<T>::value) {
        return v ? value(*v) : OJson(nullptr);
    } else if constexpr (detail::is_vector<T>::value) {
        OJson out = OJson::array();
        auto& a = out.get_ref<OJson::array_t&>();
        a.reserve(v.size());
        for (const auto& item : v) a.push_back(value(item));
        return out;
    } else if constexpr (detail::is_map<T>::value) {
        OJson out = OJson::object();
        auto& o = out.get_ref<OJson::object_t&>();
        o.reserve(v.size());
        for (const auto& [k, item] : v) o.emplace_back(k, value(item));  // keys are unique already
        return out;
    } else {
        OJson out;
        to_json(out, v);  // a record, by argument-dependent lookup
        return out;
    }
}

// An object whose keys come out in the order they are put. Keys must be distinct.
class Object {
public:
    explicit Object(std::size_t expected_fields = 0) : j_(OJson::object()) {
        j_.get_ref<OJson::object_t&>().reserve(expected_fields);
    }
    template <class T>
    Object& put(std::string_view key, const T& v) {
        j_.get_ref<OJson::object_t&>().emplace_back(std::string(key), value(v));
        return *this;
    }
    // The key only when the value is there.
    template <class T>
    Object& put_present(std::string_view key, const std::optional<T>& v) {
        return v ? put(key, *v) : *this;
    }
    OJson take() { return std::move(j_); }

private:
    OJson j_;
};

// Compact JSON text appended to a string: the bytes OJson::dump(-1, ' ', false, replace) gives for
// value(x), written straight from x.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    template <class T>
    void value(const T& v) {
        if constexpr (std::is_same_v<T, OJson> || std::is_same_v<T, nlohmann::json>) {
            out_ += v.dump(-1, ' ', false, OJson::error_handler_t::replace);
        } else if constexpr (std::is_same_v<T, bool>) {
            out_ += v ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
            char buf[24];
            const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
            out_.append(buf, static_cast<std::size_t>(end - buf));
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            string(std::string_view(v));
        } else if constexpr (std::is_floating_point_v<T>) {
            number(static_cast<double>(v));
        } else if constexpr (detail::is_optional<T>::value) {
            if (v) value(*v);
            else null();
        } else if constexpr (detail::is_vector<T>::value) {
            out_ += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out_ += ',';
                first = false;
                value(item);
            }
            out_ += ']';
        } else if constexpr (detail::is_map<T>::value) {
            out_ += '{';
            bool first = true;
            for (const auto& [k, item] : v) {
                if (!first) out_ += ',';
                first = false;
                string(k);
                out_ += ':';
                value(item);
            }
            out_ += '}';
        } else if constexpr (requires(Writer& w) { write_json(w, v); }) {
            write_json(*this, v);  // a record, by argument-dependent lookup
        } else {
            value(json_write::value(v));
        }
    }

    void null() { out_ += "null"; }
    // NaN and infinities as null; others in the shortest form that reads back the same.
    void number(double v);
    // Quoted and escaped; bytes that are not UTF-8 become U+FFFD, as the tree's text does.
    void string(std::string_view s);
    void raw(std::string_view s) { out_ += s; }

private:
    std::string& out_;
};

// An object written in put order: ObjectWriter o(w); o.put("key", x)...; o.end();
class ObjectWriter {
public:
    explicit ObjectWriter(Writer& w) : w_(w) { w_.raw("{"); }
    template <class T>
    ObjectWriter& put(std::string_view k, const T& v) {
        key(k).value(v);
        return *this;
    }
    // The key alone: its value is written next, straight to the writer (a nested object or array).
    Writer& key(std::string_view k) {
        if (!first_) w_.raw(",");
        first_ = false;
        w_.string(k);
        w_.raw(":");
        return w_;
    }
    template <class T>
    ObjectWriter& put_present(std::string_view key, const std::optional<T>& v) {
        return v ? put(key, *v) : *this;
    }
    void end() { w_.raw("}"); }

private:
    Writer& w_;
    bool first_ = true;
};

// A record's two forms from its one field list, put_fields(o, v), found by argument-dependent lookup.
template <class T>
OJson fields_tree(const T& v, std::size_t expected_fields) {
    Object o(expected_fields);
    put_fields(o, v);
    return o.take();
}
template <class T>
void fields_text(Writer& w, const T& v) {
    ObjectWriter o(w);
    put_fields(o, v);
    o.end();
}

template <class T>
std::string text(const T& v) {
    std::string out;
    Writer(out).value(v);
    return out;
}

inline nlohmann::json sorted(const OJson& j) { return nlohmann::json(j); }

}  // namespace core::json_write
