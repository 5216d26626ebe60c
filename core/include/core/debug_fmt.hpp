#pragma once
// The debug text form of values for diagnostic lines (the "[state]" trace and the like):
//   text            "quoted", with \" \\ \n \r \t \0 and \u{1b} escapes
//   optional        None, Some(x)
//   number          shortest text that reads back, always with a '.' or an exponent: 1.5, 3.0, 1e21
//   list            [a, b]
//   map             {k: v, k2: v2}
//   pair            (a, b)
//   JSON value      compact JSON text
//   record          Name { field: value, ... }   (dbg::Struct; records provide debug_string(const R&))
// Anything else is formatted by `debug_string(v)`, found by argument-dependent lookup.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core::dbg {

// Text in debug form.
std::string quote(std::string_view s);
// The shortest decimal text that reads back as the same double, always with a decimal point or an
// exponent: 3.0, 1.5, 0.001, 1e16, 1.5e-7, -0.0; NaN, inf, -inf.
std::string number(double d);

// Printed verbatim (for values that already have a text form, such as compact JSON).
struct Raw {
    std::string text;
};

template <class T>
std::string format(const T& v);

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V, class C, class A> struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
}  // namespace detail

template <class T>
std::string format(const T& v) {
    if constexpr (requires { v.is_discarded(); typename T::error_handler_t; }) {
        // a JSON value (it would also convert to text implicitly, and throw unless it is a string)
        return v.dump(-1, ' ', false, T::error_handler_t::replace);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return quote(std::string_view(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return number(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Raw>) {
        return v.text;
    } else if constexpr (detail::is_optional<T>::value) {
        return v ? "Some(" + format(*v) + ")" : std::string("None");
    } else if constexpr (detail::is_vector<T>::value) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            out += format(item);
        }
        return out + "]";
    } else if constexpr (detail::is_map<T>::value) {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, item] : v) {
            if (!first) out += ", ";
            first = false;
            out += format(k);
            out += ": ";
            out += format(item);
        }
        return out + "}";
    } else if constexpr (detail::is_pair<T>::value) {
        return "(" + format(v.first) + ", " + format(v.second) + ")";
    } else {
        return debug_string(v);  // records and enumerations, by argument-dependent lookup
    }
}

// Builds "Name { a: 1, b: None }".
class Struct {
public:
    explicit Struct(std::string_view name) : out_(name) {}
    template <class T>
    Struct& field(std::string_view name, const T& v) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        out_ += format(v);
        return *this;
    }
    std::string str() const { return first_ ? out_ : out_ + " }"; }

private:
    std::string out_;
    bool first_ = true;
};

}  // namespace core::dbg
