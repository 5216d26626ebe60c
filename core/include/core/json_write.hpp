#pragma once
// JSON writers for records: output keeps the order in which fields are put (nlohmann::ordered_json).
//   json_write::value(x)   optional -> null when none; double -> null when NaN or infinite;
//                          vector -> array; map with text keys -> object; nlohmann::json -> the same
//                          value (objects keep their sorted keys); a record -> its to_json (ADL).
//   json_write::Object     builds an object in put order: Object(n).put("key", x)...take().
//   json_write::text(x)    compact JSON text; invalid UTF-8 in texts is replaced, never thrown.
//   json_write::sorted(j)  the same value with every object's keys sorted by name (plain json).
#include <nlohmann/json.hpp>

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
    OJson take() { return std::move(j_); }

private:
    OJson j_;
};

template <class T>
std::string text(const T& v) {
    return value(v).dump(-1, ' ', false, OJson::error_handler_t::replace);
}

inline nlohmann::json sorted(const OJson& j) { return nlohmann::json(j); }

}  // namespace core::json_write
