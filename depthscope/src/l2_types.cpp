#include "depthscope/l2_types.hpp"

#include <algorithm>
#include <array>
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

bool read_f64(const Value& v, double& out, std::string& err) {
    switch (v.type) {
        case Type::Float: out = v.f; return true;
        case Type::Unsigned: out = static_cast<double>(v.u); return true;
        case Type::Signed: out = static_cast<double>(v.i); return true;
        default: return invalid_type(err, v, "f64");
    }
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

// ---- struct fields ----

template <class T>
struct Field {
    std::string_view name;
    bool required;
    bool (*set)(T&, Reader&, const Value&, std::string&);
};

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

template <class T, std::size_t N>
int find_field(const std::array<Field<T>, N>& fields, std::string_view key) {
    for (std::size_t k = 0; k < N; ++k)
        if (fields[k].name == key) return static_cast<int>(k);
    return -1;
}

// One field entry of a struct; unknown keys report false in `known` and are left to the caller.
template <class T, std::size_t N>
bool apply_field(const std::array<Field<T>, N>& fields, T& out, std::uint32_t& seen, std::string_view key,
                 Reader& value_reader, bool& known, std::string& err) {
    const int idx = find_field(fields, key);
    known = idx >= 0;
    if (!known) return true;
    const std::uint32_t bit = 1u << idx;
    if (seen & bit) return fail(err, "duplicate field `" + std::string(key) + "`");
    seen |= bit;
    Value v;
    if (!value_reader.read(v)) return malformed(err, value_reader);
    return fields[static_cast<std::size_t>(idx)].set(out, value_reader, v, err);
}

template <class T, std::size_t N>
bool check_missing(const std::array<Field<T>, N>& fields, std::uint32_t seen, std::string& err) {
    for (std::size_t k = 0; k < N; ++k)
        if (fields[k].required && !(seen & (1u << k)))
            return fail(err, "missing field `" + std::string(fields[k].name) + "`");
    return true;
}

// ---- snapshot entries ----

using SE = SnapshotEntry;
constexpr std::array<Field<SE>, 5> kEntryFields{{
    {"position", true, i32<SE, &SE::position>},
    {"side", true, text<SE, &SE::side>},
    {"price", true, f64<SE, &SE::price>},
    {"size", true, i64<SE, &SE::size>},
    {"exchange", false, text<SE, &SE::exchange>},
}};

bool read_entry(Reader& r, const Value& v, SnapshotEntry& e, std::string& err) {
    if (v.type == Type::Array) {
        if (v.count() < 4 || v.count() > 5)
            return fail(err, "invalid length " + std::to_string(v.count()) +
                                 ", expected struct SnapshotEntry with 5 elements");
        for (std::size_t k = 0; k < v.count(); ++k) {
            Value ev;
            if (!r.read(ev)) return malformed(err, r);
            if (!kEntryFields[k].set(e, r, ev, err)) return false;
        }
        return true;
    }
    if (v.type != Type::Map) return invalid_type(err, v, "struct SnapshotEntry");
    std::uint32_t seen = 0;
    for (std::uint64_t k = 0; k < v.count(); ++k) {
        Value key;
        if (!r.read(key)) return malformed(err, r);
        if (!key.is_text()) return invalid_type(err, key, "field identifier");
        bool known = false;
        if (!apply_field(kEntryFields, e, seen, key.bytes, r, known, err)) return false;
        if (!known && !r.skip()) return malformed(err, r);
    }
    return check_missing(kEntryFields, seen, err);
}

template <class T, std::vector<SnapshotEntry> T::*M>
bool entries(T& o, Reader& r, const Value& v, std::string& err) {
    if (v.type != Type::Array) return invalid_type(err, v, "a sequence");
    auto& list = o.*M;
    list.clear();
    list.reserve(std::min<std::uint64_t>(v.count(), r.remaining()));
    for (std::uint64_t k = 0; k < v.count(); ++k) {
        Value ev;
        if (!r.read(ev)) return malformed(err, r);
        if (!read_entry(r, ev, list.emplace_back(), err)) return false;
    }
    return true;
}

// ---- message variants ----

using M = L2Message;
constexpr std::array<Field<M::Depth>, 7> kDepthFields{{
    {"symbol", true, text<M::Depth, &M::Depth::symbol>},
    {"position", true, i32<M::Depth, &M::Depth::position>},
    {"operation", true, i32<M::Depth, &M::Depth::operation>},
    {"side", true, text<M::Depth, &M::Depth::side>},
    {"price", true, f64<M::Depth, &M::Depth::price>},
    {"size", true, i64<M::Depth, &M::Depth::size>},
    {"exchange", false, text<M::Depth, &M::Depth::exchange>},
}};
constexpr std::array<Field<M::Trade>, 5> kTradeFields{{
    {"symbol", true, text<M::Trade, &M::Trade::symbol>},
    {"time", true, text<M::Trade, &M::Trade::time>},
    {"price", true, f64<M::Trade, &M::Trade::price>},
    {"size", true, i64<M::Trade, &M::Trade::size>},
    {"exchange", false, text<M::Trade, &M::Trade::exchange>},
}};
constexpr std::array<Field<M::RtVolume>, 3> kRtVolumeFields{{
    {"symbol", true, text<M::RtVolume, &M::RtVolume::symbol>},
    {"total_volume", true, f64<M::RtVolume, &M::RtVolume::total_volume>},
    {"vwap", true, f64<M::RtVolume, &M::RtVolume::vwap>},
}};
constexpr std::array<Field<M::ContractInfo>, 4> kContractInfoFields{{
    {"symbol", true, text<M::ContractInfo, &M::ContractInfo::symbol>},
    {"long_name", true, text<M::ContractInfo, &M::ContractInfo::long_name>},
    {"industry", true, text<M::ContractInfo, &M::ContractInfo::industry>},
    {"category", true, text<M::ContractInfo, &M::ContractInfo::category>},
}};
constexpr std::array<Field<M::Snapshot>, 3> kSnapshotFields{{
    {"symbol", true, text<M::Snapshot, &M::Snapshot::symbol>},
    {"bids", true, entries<M::Snapshot, &M::Snapshot::bids>},
    {"asks", true, entries<M::Snapshot, &M::Snapshot::asks>},
}};
constexpr std::array<Field<M::DepthStatus>, 2> kDepthStatusFields{{
    {"symbol", true, text<M::DepthStatus, &M::DepthStatus::symbol>},
    {"message", true, text<M::DepthStatus, &M::DepthStatus::message>},
}};
constexpr std::array<Field<M::Luld>, 4> kLuldFields{{
    {"symbol", true, text<M::Luld, &M::Luld::symbol>},
    {"limit_up", true, f64<M::Luld, &M::Luld::limit_up>},
    {"limit_down", true, f64<M::Luld, &M::Luld::limit_down>},
    {"indicator", false, opt_text<M::Luld, &M::Luld::indicator>},
}};

constexpr std::array<std::string_view, 7> kVariantNames{"depth",    "trade",        "rt_volume", "contract_info",
                                                        "snapshot", "depth_status", "luld"};

// The entries of the top-level map other than "seq", kept as views until the variant is known.
struct Aside {
    std::string_view key;
    const std::uint8_t* value;
};

class AsideList {
public:
    void push(Aside a) {
        if (n_ < inline_.size()) {
            inline_[n_++] = a;
            return;
        }
        if (more_.empty()) more_.assign(inline_.begin(), inline_.end());
        more_.push_back(a);
        ++n_;
    }
    std::size_t size() const { return n_; }
    const Aside& operator[](std::size_t k) const { return more_.empty() ? inline_[k] : more_[k]; }

private:
    std::array<Aside, 16> inline_{};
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
    T body{};
    std::uint32_t seen = 0;
    for (std::size_t k = 0; k < aside.size(); ++k) {
        Reader vr(aside[k].value, end);
        bool known = false;
        if (!apply_field(fields, body, seen, aside[k].key, vr, known, err)) return false;
    }
    if (!check_missing(fields, seen, err)) return false;
    out.body = std::move(body);
    return true;
}

}  // namespace

bool decode_envelope(std::span<const std::uint8_t> bytes, L2Envelope& out, std::string& error) {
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
        if (key.bytes == "seq") {
            if (have_seq) return fail(error, "duplicate field `seq`");
            Value v;
            if (!r.read(v)) return malformed(error, r);
            if (!v.is_integer()) return invalid_type(error, v, "u64");
            if (!v.to_u64(seq)) return invalid_integer(error, v, "u64");
            have_seq = true;
        } else {
            aside.push({key.bytes, r.position()});
            if (!r.skip()) return malformed(error, r);
        }
    }
    if (!r.at_end()) return fail(error, "malformed MessagePack: trailing bytes after the message");
    if (!have_seq) return fail(error, "missing field `seq`");

    // Pass 2: the variant.
    int variant = -1;
    for (std::size_t k = 0; k < aside.size(); ++k) {
        if (aside[k].key != "type") continue;
        if (variant >= 0) return fail(error, "duplicate field `type`");
        Reader vr(aside[k].value, r.end());
        Value v;
        if (!vr.read(v)) return malformed(error, vr);
        if (!read_tag(v, variant, error)) return false;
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

#if defined(__cpp_lib_expected)
std::expected<L2Envelope, std::string> L2Envelope::decode(std::span<const std::uint8_t> bytes) {
    L2Envelope env;
    std::string error;
    if (!decode_envelope(bytes, env, error)) return std::unexpected(std::move(error));
    return env;
}
#endif

}  // namespace depthscope
