/*
 * Defines std::expected and std::unexpected when the library does not announce its own, which is
 * why <version> comes before the test of __cpp_lib_expected. A function returns a plain value on
 * success, or wraps its error in unexpected, whose converting constructors copy or move it into
 * the expected. The caller asks has_value() first, then reads the value or the error. For a void
 * result there is no value to store, so a specialization keeps just an optional error.
 */
#pragma once
// libstdc++ 12 hides std::expected from clang 14, which lacks the conditionally trivial special
// members it is written with. The fuzz build is the one place compiled by clang (for libFuzzer), so
// it gets this small stand-in with the part of the interface the project uses. Force-included.
#include <version>

#if !defined(__cpp_lib_expected)
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    // The constraint keeps this forwarding constructor away from another unexpected, which must go
    // to the copy or move constructor instead of being wrapped as an error.
    template <class Err = E>
        requires(!is_same_v<remove_cvref_t<Err>, unexpected> && is_constructible_v<E, Err>)
    constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
    constexpr const E& error() const& noexcept { return e_; }
    constexpr E& error() & noexcept { return e_; }
    constexpr E&& error() && noexcept { return std::move(e_); }

private:
    E e_;
};
// Takes its argument by value, so a string literal deduces E as const char* rather than an array
// type.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected()
        requires is_default_constructible_v<T>
        : v_(in_place_index<0>) {}
    // Leaves expected itself to the copy and move constructors. An unexpected argument matches the
    // overloads below.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
                 is_constructible_v<T, U>)
    constexpr expected(U&& u) : v_(in_place_index<0>, std::forward<U>(u)) {}
    // G may differ from E: an unexpected<const char*> can fill an expected whose error is a
    // std::string.
    template <class G>
    constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u.error())) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr T& operator*() & { return std::get<0>(v_); }
    constexpr const T& operator*() const& { return std::get<0>(v_); }
    constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
    constexpr T* operator->() { return &std::get<0>(v_); }
    constexpr const T* operator->() const { return &std::get<0>(v_); }
    constexpr T& value() & { return std::get<0>(v_); }
    constexpr const T& value() const& { return std::get<0>(v_); }
    constexpr T&& value() && { return std::get<0>(std::move(v_)); }
    constexpr E& error() & { return std::get<1>(v_); }
    constexpr const E& error() const& { return std::get<1>(v_); }
    constexpr E&& error() && { return std::get<1>(std::move(v_)); }
    template <class U>
    constexpr T value_or(U&& u) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(u));
    }

private:
    // Index 0 is the value and index 1 the error. Access goes by index, so T and E may be the same
    // type.
    variant<T, E> v_;
};

template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : e_(in_place, std::move(u.error())) {}

    constexpr bool has_value() const noexcept { return !e_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}
    constexpr void value() const {}
    constexpr E& error() & { return *e_; }
    constexpr const E& error() const& { return *e_; }
    constexpr E&& error() && { return std::move(*e_); }

private:
    // Empty means success, so error() may be called only after has_value() has returned false.
    optional<E> e_;
};

}  // namespace std
#endif
