/*
 * Builds a MessagePack byte string piece by piece in one growing vector. Each method appends at
 * the end and returns the same object, so calls chain in the order the bytes must appear. The
 * container headers write only a count, so the caller must follow them with that many elements, or
 * pairs for a map.
 */
#pragma once
// Hand-written MessagePack bytes for tests: every encoding form can be chosen explicitly.
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace mp {

struct Bytes {
    std::vector<std::uint8_t> b;

    Bytes& raw(std::initializer_list<int> xs) {
        for (int x : xs) b.push_back(static_cast<std::uint8_t>(x));
        return *this;
    }
    // Writes the low n bytes of v, highest first, the byte order MessagePack uses: be(300, 2)
    // appends 01 2c.
    Bytes& be(std::uint64_t v, int n) {
        for (int k = n - 1; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        return *this;
    }
    Bytes& map(std::uint32_t n) {
        if (n < 16) return raw({0x80 | static_cast<int>(n)});
        raw({0xde});
        return be(n, 2);
    }
    Bytes& arr(std::uint32_t n) {
        if (n < 16) return raw({0x90 | static_cast<int>(n)});
        raw({0xdc});
        return be(n, 2);
    }
    // The header form follows the byte length: 31 bytes give the single byte bf, 32 give d9 20.
    Bytes& str(std::string_view s) {
        if (s.size() < 32) {
            raw({0xa0 | static_cast<int>(s.size())});
        } else if (s.size() < 256) {
            raw({0xd9});
            be(s.size(), 1);
        } else {
            raw({0xda});
            be(s.size(), 2);
        }
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // The length takes one byte, so s may hold at most 255 bytes.
    Bytes& bin(std::string_view s) {
        raw({0xc4});
        be(s.size(), 1);
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Smallest unsigned form, as a typical encoder writes it.
    Bytes& uint(std::uint64_t v) {
        if (v < 128) return raw({static_cast<int>(v)});
        if (v < 256) return raw({0xcc}).be(v, 1);
        if (v < 65536) return raw({0xcd}).be(v, 2);
        if (v < 4294967296ull) return raw({0xce}).be(v, 4);
        return raw({0xcf}).be(v, 8);
    }
    // Takes the nine-byte form whatever the value, even for 5, which uint writes as one byte.
    Bytes& i64(std::int64_t v) { return raw({0xd3}).be(static_cast<std::uint64_t>(v), 8); }
    Bytes& f64(double d) { return raw({0xcb}).be(std::bit_cast<std::uint64_t>(d), 8); }
    Bytes& f32(float f) { return raw({0xca}).be(std::bit_cast<std::uint32_t>(f), 4); }
    Bytes& nil() { return raw({0xc0}); }
    Bytes& kv(std::string_view k, std::string_view v) { return str(k).str(v); }
    Bytes& append(const Bytes& o) {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
};

}  // namespace mp
