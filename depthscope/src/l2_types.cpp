#include "depthscope/l2_types.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "depthscope/msgpack.hpp"

namespace depthscope {
namespace {

using msgpack::Reader;
using msgpack::Type;
using msgpack::Value;

bool fail(std::string& err, std::string text) {
    err = std::move(text);
    return false;
}

bool malformed(std::string& err, const Reader& r) {
    return fail(err, r.fault() == msgpack::Fault::Reserved
                         ? "malformed MessagePack: reserved marker 0xc1"
                         : "malformed MessagePack: unexpected end of input");
}

bool invalid_type(std::string& err, const Value& v, std::string_view expected) {
    return fail(err, "invalid type: " + msgpack::describe(v) + ", expected " + std::string(expected));
}

bool invalid_integer(std::string& err, const Value& v, std::string_view expected) {
    return fail(err, "invalid value: " + msgpack::describe(v) + ", expected " + std::string(expected));
}

// ---- value kinds ----

bool read_text(const Value& v, std::string& out, std::string& err) {
    if (!v.is_text()) return invalid_type(err, v, "a string");
    if (!msgpack::valid_utf8(v.bytes)) {
        return fail(err, v.type == Type::Bin ? "invalid value: byte array, expected a string"
                                             : "invalid value: string with invalid UTF-8, expected a string");
    }
    out.assign(v.bytes);
    return true;
}

// A number of any form as a double; false for any other value.
[[gnu::always_inline]] inline bool number_of(const Value& v, double& out) noexcept {
    switch (v.type) {
        case Type::Float: out = v.f; return true;
        case Type::Unsigned: out = static_cast<double>(v.u); return true;
        case Type::Signed: out = static_cast<double>(v.i); return true;
        default: return false;
    }
}

bool read_f64(const Value& v, double& out, std::string& err) {
    return number_of(v, out) || invalid_type(err, v, "f64");
}

bool read_i64(const Value& v, std::int64_t& out, std::string& err) {
    if (!v.is_integer()) return invalid_type(err, v, "i64");
    if (!v.to_i64(out)) return invalid_integer(err, v, "i64");
    return true;
}

bool read_i32(const Value& v, std::int32_t& out, std::string& err) {
    if (!v.is_integer()) return invalid_type(err, v, "i32");
    std::int64_t wide = 0;
    if (!v.to_i64(wide) || wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max())
        return invalid_integer(err, v, "i32");
    out = static_cast<std::int32_t>(wide);
    return true;
}

// ---- keys ----

// A key of up to 16 bytes packed into two words, so matching a field is two compares.
struct KeyTag {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::size_t len = 0;
    constexpr bool operator==(const KeyTag&) const = default;
};

constexpr KeyTag make_tag(std::string_view s) {
    KeyTag t;
    t.len = s.size();
    if (s.size() > 16) return t;  // longer than every field name: matches none
    for (std::size_t k = 0; k < s.size(); ++k) {
        const auto b = static_cast<std::uint64_t>(static_cast<unsigned char>(s[k]));
        if (k < 8) {
            t.lo |= b << (8 * k);
        } else {
            t.hi |= b << (8 * (k - 8));
        }
    }
    return t;
}

// Same result as make_tag; loads whole words when the buffer runs on past the key.
inline KeyTag key_tag(std::string_view s, const std::uint8_t* buffer_end) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    if constexpr (std::endian::native == std::endian::little) {
        if (s.size() <= 16 && buffer_end - p >= 16) {
            KeyTag t;
            t.len = s.size();
            std::memcpy(&t.lo, p, 8);
            std::memcpy(&t.hi, p + 8, 8);
            if (s.size() < 8) {
                t.lo &= (std::uint64_t{1} << (8 * s.size())) - 1;
                t.hi = 0;
            } else if (s.size() == 8) {
                t.hi = 0;
            } else if (s.size() < 16) {
                t.hi &= (std::uint64_t{1} << (8 * (s.size() - 8))) - 1;
            }
            return t;
        }
    }
    return make_tag(s);
}

constexpr KeyTag kSeqTag = make_tag("seq");
constexpr KeyTag kTypeTag = make_tag("type");
constexpr KeyTag kDepthTag = make_tag("depth");

// Skips what follows a header already read: the elements of an array or map.
bool skip_rest(Reader& r, const Value& v) {
    if (v.type == Type::Array) return r.skip(v.count());
    if (v.type == Type::Map) return r.skip(2 * v.count());
    return true;
}

// ---- struct fields ----

template <class T>
struct Field {
    KeyTag tag;
    std::string_view name;
    bool required;
    bool (*set)(T&, Reader&, const Value&, std::string&);
    void (*reset)(T&);  // back to the value of an absent field; optional fields only
};

template <class T>
constexpr Field<T> field(std::string_view name, bool (*set)(T&, Reader&, const Value&, std::string&)) {
    return Field<T>{make_tag(name), name, true, set, nullptr};
}

template <class T>
constexpr Field<T> optional_field(std::string_view name, bool (*set)(T&, Reader&, const Value&, std::string&),
                                  void (*reset)(T&)) {
    return Field<T>{make_tag(name), name, false, set, reset};
}

template <class T, std::string T::*M>
bool text(T& o, Reader&, const Value& v, std::string& err) { return read_text(v, o.*M, err); }
template <class T, double T::*M>
bool f64(T& o, Reader&, const Value& v, std::string& err) { return read_f64(v, o.*M, err); }
template <class T, std::int32_t T::*M>
bool i32(T& o, Reader&, const Value& v, std::string& err) { return read_i32(v, o.*M, err); }
template <class T, std::int64_t T::*M>
bool i64(T& o, Reader&, const Value& v, std::string& err) { return read_i64(v, o.*M, err); }
template <class T, std::optional<std::string> T::*M>
bool opt_text(T& o, Reader&, const Value& v, std::string& err) {
    if (v.type == Type::Nil) {
        (o.*M).reset();
        return true;
    }
    std::string s;
    if (!read_text(v, s, err)) return false;
    o.*M = std::move(s);
    return true;
}

template <class T, std::string T::*M>
void clear_text(T& o) { (o.*M).clear(); }
template <class T, std::optional<std::string> T::*M>
void clear_opt_text(T& o) { (o.*M).reset(); }

// A record filled again keeps nothing of its last message: optional fields this one left out
// go back to their defaults.
template <class T, std::size_t N>
void reset_absent(const std::array<Field<T>, N>& fields, std::uint32_t seen, T& out) {
    for (std::size_t k = 0; k < N; ++k)
        if (!fields[k].required && !(seen & (1u << k))) fields[k].reset(out);
}

template <class T, std::size_t N>
int find_field(const std::array<Field<T>, N>& fields, const KeyTag& tag) noexcept {
    for (std::size_t k = 0; k < N; ++k)
        if (fields[k].tag == tag) return static_cast<int>(k);
    return -1;
}

// One entry of a struct whose value header `v` is read; `r` stands after that header.
// Unknown keys report false in `known` and are left to the caller.
template <class T, std::size_t N>
bool apply_field(const std::array<Field<T>, N>& fields, T& out, std::uint32_t& seen, const KeyTag& tag,
                 Reader& r, const Value& v, bool& known, std::string& err) {
    const int idx = find_field(fields, tag);
    known = idx >= 0;
    if (!known) return true;
    const std::uint32_t bit = 1u << idx;
    const auto& f = fields[static_cast<std::size_t>(idx)];
    if (seen & bit) return fail(err, "duplicate field `" + std::string(f.name) + "`");
    seen |= bit;
    return f.set(out, r, v, err);
}

template <class T, std::size_t N>
bool check_missing(const std::array<Field<T>, N>& fields, std::uint32_t seen, std::string& err) {
    for (std::size_t k = 0; k < N; ++k)
        if (fields[k].required && !(seen & (1u << k)))
            return fail(err, "missing field `" + std::string(fields[k].name) + "`");
    return true;
}

// ---- the server's own forms, read straight ----

// A key as the server writes it, a fixstr, packed like a KeyTag: marker byte then the name.
constexpr KeyTag fixstr_key(std::string_view name) {
    KeyTag t;
    t.len = name.size() + 1;
    t.lo = 0xa0u | name.size();
    for (std::size_t k = 0; k < name.size(); ++k) {
        const auto b = static_cast<std::uint64_t>(static_cast<unsigned char>(name[k]));
        if (k + 1 < 8) {
            t.lo |= b << (8 * (k + 1));
        } else {
            t.hi |= b << (8 * (k + 1 - 8));
        }
    }
    return t;
}

constexpr KeyTag kSeqKey = fixstr_key("seq");
constexpr KeyTag kTypeKey = fixstr_key("type");
constexpr KeyTag kDepthValue = fixstr_key("depth");
constexpr std::array<KeyTag, 7> kDepthKeys{fixstr_key("symbol"), fixstr_key("position"), fixstr_key("operation"),
                                           fixstr_key("side"),   fixstr_key("price"),    fixstr_key("size"),
                                           fixstr_key("exchange")};

// True, and past the key, when the reader stands at exactly this fixstr key. Any other form of
// the key (a longer string header, binary) is left to the caller's general read.
[[gnu::always_inline]] inline bool take_fixstr_key(Reader& r, const KeyTag& key) noexcept {
    if constexpr (std::endian::native != std::endian::little) return false;
    const std::uint8_t* p = r.position();
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    if (r.remaining() < 16) {
        // The last keys of a message: no whole words to load.
        if (r.remaining() < key.len) return false;
        for (std::size_t k = 0; k < key.len; ++k) {
            const std::uint64_t b = p[k];
            if (k < 8) {
                lo |= b << (8 * k);
            } else {
                hi |= b << (8 * (k - 8));
            }
        }
        return lo == key.lo && hi == key.hi && r.advance(key.len);
    }
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + 8, 8);
    if (key.len < 8) {
        lo &= (std::uint64_t{1} << (8 * key.len)) - 1;
        hi = 0;
    } else if (key.len == 8) {
        hi = 0;
    } else if (key.len < 16) {
        hi &= (std::uint64_t{1} << (8 * (key.len - 8))) - 1;
    }
    return lo == key.lo && hi == key.hi && r.advance(key.len);
}

// The key `tag` in any form: the fast compare for the fixstr the server writes, else the general
// read (a longer header, or binary).
[[gnu::always_inline]] inline bool take_key(Reader& r, const KeyTag& fixstr, const KeyTag& tag) noexcept {
    if (take_fixstr_key(r, fixstr)) return true;
    Value key;
    return r.read(key) && key.is_text() && key_tag(key.bytes, r.end()) == tag;
}

// The value forms the server writes for a depth row are tried first; any other form goes through
// the general read. False where the general rules would refuse the value too.
[[gnu::always_inline]] inline bool take_text(Reader& r, std::string_view& out) noexcept {
    if (r.read_fixstr(out)) return msgpack::valid_utf8(out);
    Value v;
    if (!r.read(v) || !v.is_text()) return false;
    out = v.bytes;
    return msgpack::valid_utf8(out);
}

[[gnu::always_inline]] inline bool take_int(Reader& r, std::int64_t& out) noexcept {
    if (std::uint64_t u = 0; r.read_uint(u)) {  // at most 32 bits
        out = static_cast<std::int64_t>(u);
        return true;
    }
    Value v;
    return r.read(v) && v.to_i64(out);
}

[[gnu::always_inline]] inline bool take_price(Reader& r, double& out) noexcept {
    if (r.read_float64(out)) return true;
    Value v;
    return r.read(v) && number_of(v, out);
}

bool fits_i32(std::int64_t v) noexcept {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// The symbol is the same in every row and the side one of two: a text left as it is costs less
// than writing it again.
[[gnu::always_inline]] inline void set_text(std::string& to, std::string_view from) {
    bool same = to.size() == from.size();
    for (std::size_t k = 0; same && k < from.size(); ++k) same = to[k] == from[k];
    if (!same) to.assign(from);
}

// ---- snapshot entries ----

using SE = SnapshotEntry;
constexpr std::array<Field<SE>, 5> kEntryFields{{
    field<SE>("position", i32<SE, &SE::position>),
    field<SE>("side", text<SE, &SE::side>),
    field<SE>("price", f64<SE, &SE::price>),
    field<SE>("size", i64<SE, &SE::size>),
    optional_field<SE>("exchange", text<SE, &SE::exchange>, clear_text<SE, &SE::exchange>),
}};

constexpr std::array<KeyTag, 5> kEntryKeys{fixstr_key("position"), fixstr_key("side"), fixstr_key("price"),
                                           fixstr_key("size"), fixstr_key("exchange")};

[[gnu::always_inline]] inline bool entry_key(Reader& r, const Value& v, std::size_t k) noexcept {
    return v.type == Type::Array || take_key(r, kEntryKeys[k], kEntryFields[k].tag);
}

// A row in the forms the server writes: its fields as an array, or as a map in declared order,
// "exchange" last or left out. False, with `e` as it was, for anything else.
bool entry_as_written(Reader& r, const Value& v, SnapshotEntry& e) noexcept {
    if ((v.type != Type::Array && v.type != Type::Map) || v.count() < 4 || v.count() > 5) return false;
    std::string_view side, exchange;
    std::int64_t position = 0, size = 0;
    double price = 0.0;
    if (!entry_key(r, v, 0) || !take_int(r, position) || !fits_i32(position)) return false;
    if (!entry_key(r, v, 1) || !take_text(r, side)) return false;
    if (!entry_key(r, v, 2) || !take_price(r, price)) return false;
    if (!entry_key(r, v, 3) || !take_int(r, size)) return false;
    if (v.count() == 5 && (!entry_key(r, v, 4) || !take_text(r, exchange))) return false;
    e.position = static_cast<std::int32_t>(position);
    set_text(e.side, side);
    e.price = price;
    e.size = size;
    set_text(e.exchange, exchange);
    return true;
}

bool read_entry(Reader& r, const Value& v, SnapshotEntry& e, std::string& err) {
    if (Reader fast = r; entry_as_written(fast, v, e)) {
        r = fast;
        return true;
    }
    if (v.type == Type::Array) {
        if (v.count() < 4 || v.count() > 5)
            return fail(err, "invalid length " + std::to_string(v.count()) +
                                 ", expected struct SnapshotEntry with 5 elements");
        for (std::size_t k = 0; k < v.count(); ++k) {
            Value ev;
            if (!r.read(ev)) return malformed(err, r);
            if (!kEntryFields[k].set(e, r, ev, err)) return false;
        }
        if (v.count() == 4) e.exchange.clear();
        return true;
    }
    if (v.type != Type::Map) return invalid_type(err, v, "struct SnapshotEntry");
    std::uint32_t seen = 0;
    for (std::uint64_t k = 0; k < v.count(); ++k) {
        Value key;
        if (!r.read(key)) return malformed(err, r);
        if (!key.is_text()) return invalid_type(err, key, "field identifier");
        Value val;
        if (!r.read(val)) return malformed(err, r);
        bool known = false;
        if (!apply_field(kEntryFields, e, seen, key_tag(key.bytes, r.end()), r, val, known, err)) return false;
        if (!known && !skip_rest(r, val)) return malformed(err, r);
    }
    reset_absent(kEntryFields, seen, e);
    return check_missing(kEntryFields, seen, err);
}

template <class T, std::vector<SnapshotEntry> T::*M>
bool entries(T& o, Reader& r, const Value& v, std::string& err) {
    if (v.type != Type::Array) return invalid_type(err, v, "a sequence");
    // The rows a list already holds are filled again: their strings keep their room.
    auto& list = o.*M;
    const std::size_t had = list.size();
    if (v.count() > had) list.reserve(std::min<std::uint64_t>(v.count(), r.remaining()));
    for (std::uint64_t k = 0; k < v.count(); ++k) {
        Value ev;
        if (!r.read(ev)) return malformed(err, r);
        if (!read_entry(r, ev, k < had ? list[k] : list.emplace_back(), err)) return false;
    }
    list.resize(v.count());
    return true;
}

// ---- message variants ----

using M = L2Message;
constexpr std::array<Field<M::Depth>, 7> kDepthFields{{
    field<M::Depth>("symbol", text<M::Depth, &M::Depth::symbol>),
    field<M::Depth>("position", i32<M::Depth, &M::Depth::position>),
    field<M::Depth>("operation", i32<M::Depth, &M::Depth::operation>),
    field<M::Depth>("side", text<M::Depth, &M::Depth::side>),
    field<M::Depth>("price", f64<M::Depth, &M::Depth::price>),
    field<M::Depth>("size", i64<M::Depth, &M::Depth::size>),
    optional_field<M::Depth>("exchange", text<M::Depth, &M::Depth::exchange>,
                              clear_text<M::Depth, &M::Depth::exchange>),
}};
constexpr std::array<Field<M::Trade>, 5> kTradeFields{{
    field<M::Trade>("symbol", text<M::Trade, &M::Trade::symbol>),
    field<M::Trade>("time", text<M::Trade, &M::Trade::time>),
    field<M::Trade>("price", f64<M::Trade, &M::Trade::price>),
    field<M::Trade>("size", i64<M::Trade, &M::Trade::size>),
    optional_field<M::Trade>("exchange", text<M::Trade, &M::Trade::exchange>,
                              clear_text<M::Trade, &M::Trade::exchange>),
}};
constexpr std::array<Field<M::RtVolume>, 3> kRtVolumeFields{{
    field<M::RtVolume>("symbol", text<M::RtVolume, &M::RtVolume::symbol>),
    field<M::RtVolume>("total_volume", f64<M::RtVolume, &M::RtVolume::total_volume>),
    field<M::RtVolume>("vwap", f64<M::RtVolume, &M::RtVolume::vwap>),
}};
constexpr std::array<Field<M::ContractInfo>, 4> kContractInfoFields{{
    field<M::ContractInfo>("symbol", text<M::ContractInfo, &M::ContractInfo::symbol>),
    field<M::ContractInfo>("long_name", text<M::ContractInfo, &M::ContractInfo::long_name>),
    field<M::ContractInfo>("industry", text<M::ContractInfo, &M::ContractInfo::industry>),
    field<M::ContractInfo>("category", text<M::ContractInfo, &M::ContractInfo::category>),
}};
constexpr std::array<Field<M::Snapshot>, 3> kSnapshotFields{{
    field<M::Snapshot>("symbol", text<M::Snapshot, &M::Snapshot::symbol>),
    field<M::Snapshot>("bids", entries<M::Snapshot, &M::Snapshot::bids>),
    field<M::Snapshot>("asks", entries<M::Snapshot, &M::Snapshot::asks>),
}};
constexpr std::array<Field<M::DepthStatus>, 2> kDepthStatusFields{{
    field<M::DepthStatus>("symbol", text<M::DepthStatus, &M::DepthStatus::symbol>),
    field<M::DepthStatus>("message", text<M::DepthStatus, &M::DepthStatus::message>),
}};
constexpr std::array<Field<M::Luld>, 4> kLuldFields{{
    field<M::Luld>("symbol", text<M::Luld, &M::Luld::symbol>),
    field<M::Luld>("limit_up", f64<M::Luld, &M::Luld::limit_up>),
    field<M::Luld>("limit_down", f64<M::Luld, &M::Luld::limit_down>),
    optional_field<M::Luld>("indicator", opt_text<M::Luld, &M::Luld::indicator>,
                             clear_opt_text<M::Luld, &M::Luld::indicator>),
}};

constexpr std::array<std::string_view, 7> kVariantNames{"depth",    "trade",        "rt_volume", "contract_info",
                                                        "snapshot", "depth_status", "luld"};

// The entries of the top-level map other than "seq", kept until the variant is known: the key,
// the value's header, and where the value's elements (if any) begin.
struct Aside {
    KeyTag tag;
    std::string_view key;
    Value value;
    const std::uint8_t* after_header;
};

class AsideList {
public:
    Aside& next() {
        if (n_ < inline_.size()) return inline_[n_++];
        if (more_.empty()) more_.assign(inline_.begin(), inline_.end());
        ++n_;
        return more_.emplace_back();
    }
    std::size_t size() const { return n_; }
    const Aside& operator[](std::size_t k) const { return more_.empty() ? inline_[k] : more_[k]; }

private:
    std::array<Aside, 16> inline_;
    std::vector<Aside> more_;
    std::size_t n_ = 0;
};

bool read_tag(const Value& v, int& variant, std::string& err) {
    if (v.is_text()) {
        for (std::size_t k = 0; k < kVariantNames.size(); ++k) {
            if (v.bytes == kVariantNames[k]) {
                variant = static_cast<int>(k);
                return true;
            }
        }
        return fail(err, "unknown variant `" + msgpack::printable(v.bytes) +
                             "`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, "
                             "`snapshot`, `depth_status`, `luld`");
    }
    // Only these three integer forms carry a variant number on the wire.
    if (v.type == Type::Unsigned && (v.marker <= 0x7f || v.marker == 0xcc || v.marker == 0xcf)) {
        if (v.u >= kVariantNames.size())
            return fail(err, "invalid value: integer `" + std::to_string(v.u) +
                                 "`, expected variant index 0 <= i < 7");
        variant = static_cast<int>(v.u);
        return true;
    }
    return invalid_type(err, v, "variant identifier");
}

template <class T, std::size_t N>
bool decode_body(const AsideList& aside, const std::uint8_t* end, const std::array<Field<T>, N>& fields,
                 L2Message& out, std::string& err) {
    T& body = out.body.template emplace<T>();
    std::uint32_t seen = 0;
    for (std::size_t k = 0; k < aside.size(); ++k) {
        const Aside& a = aside[k];
        Reader vr(a.after_header, end);
        bool known = false;
        if (!apply_field(fields, body, seen, a.tag, vr, a.value, known, err)) return false;
    }
    return check_missing(fields, seen, err);
}

// The usual server message starts with "seq" and "type" and has each key once. For such a
// message a single streaming pass gives the same result as the full rules; at the first thing
// it does not expect, it gives up and the full decoder runs (and words the error).
template <class T, std::size_t N>
bool stream_body(Reader& r, std::uint64_t entries, const std::array<Field<T>, N>& fields, L2Message& out) {
    T* held = std::get_if<T>(&out.body);
    T& body = held ? *held : out.body.template emplace<T>();
    std::uint32_t seen = 0;
    std::uint32_t required = 0;
    for (std::size_t k = 0; k < N; ++k)
        if (fields[k].required) required |= 1u << k;
    std::size_t hint = 0;
    std::string ignored;
    for (std::uint64_t e = 0; e < entries; ++e) {
        Value key;
        if (!r.read(key) || !key.is_text()) return false;
        const KeyTag tag = key_tag(key.bytes, r.end());
        if (tag == kSeqTag || tag == kTypeTag) return false;
        Value v;
        if (!r.read(v)) return false;
        // Fields mostly come in their declared order: start looking after the last one found.
        int idx = -1;
        for (std::size_t j = 0; j < N; ++j) {
            const std::size_t f = (hint + j) % N;
            if (fields[f].tag == tag) {
                idx = static_cast<int>(f);
                break;
            }
        }
        if (idx < 0) {
            if (!skip_rest(r, v)) return false;
            continue;
        }
        const std::uint32_t bit = 1u << idx;
        if (seen & bit) return false;
        seen |= bit;
        hint = static_cast<std::size_t>(idx) + 1;
        if (!fields[static_cast<std::size_t>(idx)].set(body, r, v, ignored)) return false;
    }
    if (!r.at_end() || (seen & required) != required) return false;
    reset_absent(fields, seen, body);
    return true;
}

[[gnu::always_inline]] inline bool depth_key(Reader& r, std::size_t k) noexcept {
    return take_key(r, kDepthKeys[k], kDepthFields[k].tag);
}

// A depth row as views into the message.
struct DepthRow {
    std::string_view symbol, side, exchange;
    std::int64_t position = 0, operation = 0, size = 0;
    double price = 0.0;
};

// Copies a row that passed whole into the caller's record, into the strings it already holds.
void store_depth(const DepthRow& row, std::uint64_t seq, L2Envelope& out) {
    auto* d = std::get_if<L2Message::Depth>(&out.message.body);
    if (!d) d = &out.message.body.emplace<L2Message::Depth>();
    set_text(d->symbol, row.symbol);
    d->position = static_cast<std::int32_t>(row.position);
    d->operation = static_cast<std::int32_t>(row.operation);
    set_text(d->side, row.side);
    d->price = row.price;
    d->size = row.size;
    set_text(d->exchange, row.exchange);
    out.seq = seq;
}

// The server's own layout of a depth message, the bulk of the feed: each field once, in declared
// order, "exchange" last or left out. The values are read as views into the bytes and copied into
// `out` only once the whole message has passed, into the strings `out` already holds.
bool depth_in_order(Reader& r, std::uint64_t entries, std::uint64_t seq, L2Envelope& out) {
    if (entries != kDepthFields.size() && entries != kDepthFields.size() - 1) return false;
    DepthRow row;
    if (!depth_key(r, 0) || !take_text(r, row.symbol)) return false;
    if (!depth_key(r, 1) || !take_int(r, row.position) || !fits_i32(row.position)) return false;
    if (!depth_key(r, 2) || !take_int(r, row.operation) || !fits_i32(row.operation)) return false;
    if (!depth_key(r, 3) || !take_text(r, row.side)) return false;
    if (!depth_key(r, 4) || !take_price(r, row.price)) return false;
    if (!depth_key(r, 5) || !take_int(r, row.size)) return false;
    if (entries == kDepthFields.size() && (!depth_key(r, 6) || !take_text(r, row.exchange))) return false;
    if (!r.at_end()) return false;
    store_depth(row, seq, out);
    return true;
}

// A depth message whose keys come in another order, "seq" and "type" among them: one pass over
// views as above, each key once. Another variant, a key twice or a value of another form leaves
// the message to the full rules.
bool depth_any_order(Reader r, std::uint64_t entries, L2Envelope& out) {
    constexpr std::size_t kSeq = kDepthFields.size();
    constexpr std::size_t kType = kSeq + 1;
    constexpr std::array<KeyTag, kType + 1> tags{kDepthFields[0].tag, kDepthFields[1].tag, kDepthFields[2].tag,
                                                 kDepthFields[3].tag, kDepthFields[4].tag, kDepthFields[5].tag,
                                                 kDepthFields[6].tag, kSeqTag,             kTypeTag};
    DepthRow row;
    std::uint64_t seq = 0;
    std::uint32_t seen = 0;
    std::size_t hint = 0;
    for (std::uint64_t e = 0; e < entries; ++e) {
        Value v;
        std::string_view key;
        if (!r.read_fixstr(key)) {
            if (!r.read(v) || !v.is_text()) return false;
            key = v.bytes;
        }
        const KeyTag tag = key_tag(key, r.end());
        std::size_t idx = tags.size();
        for (std::size_t j = 0; j < tags.size(); ++j) {
            const std::size_t f = (hint + j) % tags.size();
            if (tags[f] == tag) {
                idx = f;
                break;
            }
        }
        if (idx == tags.size()) {
            if (!r.read(v) || !skip_rest(r, v)) return false;
            continue;
        }
        if (seen & (1u << idx)) return false;
        seen |= 1u << idx;
        hint = idx + 1;
        bool ok = false;
        switch (idx) {
            case 0: ok = take_text(r, row.symbol); break;
            case 1: ok = take_int(r, row.position) && fits_i32(row.position); break;
            case 2: ok = take_int(r, row.operation) && fits_i32(row.operation); break;
            case 3: ok = take_text(r, row.side); break;
            case 4: ok = take_price(r, row.price); break;
            case 5: ok = take_int(r, row.size); break;
            case 6: ok = take_text(r, row.exchange); break;
            case kSeq: ok = r.read(v) && v.to_u64(seq); break;
            default:
                ok = take_fixstr_key(r, kDepthValue) ||
                     (r.read(v) && v.is_text() && key_tag(v.bytes, r.end()) == kDepthTag);
                break;
        }
        if (!ok) return false;
    }
    constexpr std::uint32_t kAllRequired = 0x3fu | 1u << kSeq | 1u << kType;  // all but "exchange"
    if (!r.at_end() || (seen & kAllRequired) != kAllRequired) return false;
    store_depth(row, seq, out);
    return true;
}

constexpr std::array<KeyTag, 5> kTradeKeys{fixstr_key("symbol"), fixstr_key("time"), fixstr_key("price"),
                                           fixstr_key("size"), fixstr_key("exchange")};

[[gnu::always_inline]] inline bool trade_key(Reader& r, std::size_t k) noexcept {
    return take_key(r, kTradeKeys[k], kTradeFields[k].tag);
}

// The server's own layout of a trade, read as depth_in_order reads a depth row.
bool trade_in_order(Reader& r, std::uint64_t entries, std::uint64_t seq, L2Envelope& out) {
    if (entries != kTradeFields.size() && entries != kTradeFields.size() - 1) return false;
    std::string_view symbol, time, exchange;
    std::int64_t size = 0;
    double price = 0.0;
    if (!trade_key(r, 0) || !take_text(r, symbol)) return false;
    if (!trade_key(r, 1) || !take_text(r, time)) return false;
    if (!trade_key(r, 2) || !take_price(r, price)) return false;
    if (!trade_key(r, 3) || !take_int(r, size)) return false;
    if (entries == kTradeFields.size() && (!trade_key(r, 4) || !take_text(r, exchange))) return false;
    if (!r.at_end()) return false;
    auto* t = std::get_if<L2Message::Trade>(&out.message.body);
    if (!t) t = &out.message.body.emplace<L2Message::Trade>();
    set_text(t->symbol, symbol);
    set_text(t->time, time);
    t->price = price;
    t->size = size;
    set_text(t->exchange, exchange);
    out.seq = seq;
    return true;
}

// What the general fast path fills before it takes the place of the caller's message, which it
// then holds: row lists and strings keep their room from one message of a kind to the next, and
// the caller's message stays as it was when the fast path gives up.
L2Message& spare_message() {
    thread_local L2Message spare;
    return spare;
}

bool decode_fast(std::span<const std::uint8_t> bytes, L2Envelope& out) {
    Reader r(bytes);
    Value top;
    if (!bytes.empty() && (bytes[0] & 0xf0u) == 0x80u) {  // a map of up to 15 entries
        top.type = Type::Map;
        top.u = bytes[0] & 0x0fu;
        r.advance(1);
    } else if (!r.read(top) || top.type != Type::Map) {
        return false;
    }
    if (top.count() < 2) return false;
    const Reader fields = r;
    // "seq" then "type", in the forms the server writes first; a depth row in another order has a
    // path of its own, anything else goes to the full rules.
    std::uint64_t seq = 0;
    int variant = -1;
    Value v;
    if (!take_key(r, kSeqKey, kSeqTag) || !r.read(v) || !v.to_u64(seq) || !take_key(r, kTypeKey, kTypeTag))
        return depth_any_order(fields, top.count(), out);
    if (take_fixstr_key(r, kDepthValue)) {
        variant = 0;
    } else {
        std::string ignored;
        if (!r.read(v)) return false;
        if (v.is_text() && key_tag(v.bytes, r.end()) == kDepthTag) {
            variant = 0;
        } else if (!read_tag(v, variant, ignored)) {
            return false;
        }
    }
    const std::uint64_t rest = top.count() - 2;
    if (variant == 0) {
        Reader body = r;
        if (depth_in_order(body, rest, seq, out)) return true;
    } else if (variant == 1) {
        Reader body = r;
        if (trade_in_order(body, rest, seq, out)) return true;
    }
    L2Message& message = spare_message();
    bool ok = false;
    switch (variant) {
        case 0: ok = stream_body(r, rest, kDepthFields, message); break;
        case 1: ok = stream_body(r, rest, kTradeFields, message); break;
        case 2: ok = stream_body(r, rest, kRtVolumeFields, message); break;
        case 3: ok = stream_body(r, rest, kContractInfoFields, message); break;
        case 4: ok = stream_body(r, rest, kSnapshotFields, message); break;
        case 5: ok = stream_body(r, rest, kDepthStatusFields, message); break;
        default: ok = stream_body(r, rest, kLuldFields, message); break;
    }
    if (!ok) return false;
    out.seq = seq;
    std::swap(out.message.body, message.body);
    return true;
}

}  // namespace

bool decode_envelope(std::span<const std::uint8_t> bytes, L2Envelope& out, std::string& error) {
    return decode_fast(bytes, out) || detail::decode_envelope_general(bytes, out, error);
}

namespace detail {

bool decode_envelope_general(std::span<const std::uint8_t> bytes, L2Envelope& out, std::string& error) {
    Reader r(bytes);
    Value top;
    if (!r.read(top)) return malformed(error, r);
    if (top.type != Type::Map) return invalid_type(error, top, "struct L2Envelope");

    // Pass 1: "seq" as it comes, everything else set aside; this also checks the whole structure.
    bool have_seq = false;
    std::uint64_t seq = 0;
    AsideList aside;
    for (std::uint64_t k = 0; k < top.count(); ++k) {
        Value key;
        if (!r.read(key)) return malformed(error, r);
        if (!key.is_text()) return invalid_type(error, key, "field identifier");
        const KeyTag tag = key_tag(key.bytes, r.end());
        if (tag == kSeqTag) {
            if (have_seq) return fail(error, "duplicate field `seq`");
            Value v;
            if (!r.read(v)) return malformed(error, r);
            if (!v.is_integer()) return invalid_type(error, v, "u64");
            if (!v.to_u64(seq)) return invalid_integer(error, v, "u64");
            have_seq = true;
        } else {
            Aside& a = aside.next();
            a.tag = tag;
            a.key = key.bytes;
            if (!r.read(a.value)) return malformed(error, r);
            a.after_header = r.position();
            if (!skip_rest(r, a.value)) return malformed(error, r);
        }
    }
    if (!r.at_end()) return fail(error, "malformed MessagePack: trailing bytes after the message");
    if (!have_seq) return fail(error, "missing field `seq`");

    // Pass 2: the variant.
    int variant = -1;
    for (std::size_t k = 0; k < aside.size(); ++k) {
        if (aside[k].tag != kTypeTag) continue;
        if (variant >= 0) return fail(error, "duplicate field `type`");
        if (!read_tag(aside[k].value, variant, error)) return false;
    }
    if (variant < 0) return fail(error, "missing field `type`");

    // Pass 3: the variant's fields.
    L2Message message;
    bool ok = false;
    switch (variant) {
        case 0: ok = decode_body(aside, r.end(), kDepthFields, message, error); break;
        case 1: ok = decode_body(aside, r.end(), kTradeFields, message, error); break;
        case 2: ok = decode_body(aside, r.end(), kRtVolumeFields, message, error); break;
        case 3: ok = decode_body(aside, r.end(), kContractInfoFields, message, error); break;
        case 4: ok = decode_body(aside, r.end(), kSnapshotFields, message, error); break;
        case 5: ok = decode_body(aside, r.end(), kDepthStatusFields, message, error); break;
        default: ok = decode_body(aside, r.end(), kLuldFields, message, error); break;
    }
    if (!ok) return false;
    out.seq = seq;
    out.message = std::move(message);
    return true;
}

}  // namespace detail

#if defined(__cpp_lib_expected)
std::expected<L2Envelope, std::string> L2Envelope::decode(std::span<const std::uint8_t> bytes) {
    L2Envelope env;
    std::string error;
    if (!decode_envelope(bytes, env, error)) return std::unexpected(std::move(error));
    return env;
}
#endif

}  // namespace depthscope
