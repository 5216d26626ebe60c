// Decoding the market-data server's MessagePack messages, as the QUIC and WebSocket clients do,
// each kind beside msgpack-c reading the same fields into the same records where the build found
// that library (scripts/setup.sh unpacks Debian's); the run ends with the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "depthscope/l2_types.hpp"
#include "ratio_reporter.hpp"

#if defined(KX_HAVE_MSGPACK_C)
#include <msgpack.h>

#include <cstring>
#endif

namespace {

// The server writes "seq" and "type" first, then the fields in their order: ordered_json keeps that.
using json = nlohmann::ordered_json;
// The builders below pick a name with k % 8, so the divisor and the number of names must change
// together. Message 9 gets index 1, "ARCA".
const char* const kExchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "BYX"};

// Builds 1024 different messages by cycling each field at its own period. For k = 7 that gives
// position 7, operation 1, side "bid", price 189.32, size 800 and exchange "BYX". The count has to
// stay 1024, because the timing loops wrap their index with & 1023.
std::vector<std::vector<std::uint8_t>> depth_messages() {
    std::vector<std::vector<std::uint8_t>> out;
    for (int k = 0; k < 1024; ++k) {
        out.push_back(json::to_msgpack(json{{"seq", 1000000 + k},
                                            {"type", "depth"},
                                            {"symbol", "AAPL"},
                                            {"position", k % 50},
                                            {"operation", k % 3},
                                            {"side", k % 2 ? "bid" : "ask"},
                                            {"price", 189.25 + (k % 50) * 0.01},
                                            {"size", 100 * (k % 17 + 1)},
                                            {"exchange", kExchanges[k % 8]}}));
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> trade_messages() {
    std::vector<std::vector<std::uint8_t>> out;
    for (int k = 0; k < 1024; ++k) {
        // Sizes run from 1 to 500, so the encoded integer takes one byte up to 127, two up to 255
        // and three above that, and the decoders meet all three widths.
        out.push_back(json::to_msgpack(json{{"seq", 2000000 + k},
                                            {"type", "trade"},
                                            {"symbol", "AAPL"},
                                            {"time", "09:30:01.123"},
                                            {"price", 189.25 + (k % 30) * 0.01},
                                            {"size", k % 500 + 1},
                                            {"exchange", kExchanges[k % 8]}}));
    }
    return out;
}

// The same messages with keys sorted, which the server does not do.
std::vector<std::vector<std::uint8_t>> sorted(std::vector<std::vector<std::uint8_t>> v) {
    // Plain nlohmann::json keeps its keys in a sorted map, so the round trip alone reorders them.
    // A depth message then starts with "exchange" and ends with "type", which means its kind is
    // known only after the other fields have gone by.
    for (auto& m : v) m = nlohmann::json::to_msgpack(nlohmann::json::from_msgpack(m));
    return v;
}

// A full-book snapshot, bids as arrays and asks as maps.
std::vector<std::vector<std::uint8_t>> snapshot_messages(int rows) {
    json bids = json::array(), asks = json::array();
    for (int k = 0; k < rows; ++k) {
        // Row k of both sides is k cents away from the best price: row 0 is 189.25 against 189.26,
        // row 49 is 188.76 against 189.75. The two row shapes hold the same fields, so one message
        // exercises both forms a row may take.
        bids.push_back(json::array({k, "bid", 189.25 - k * 0.01, 100 + k, kExchanges[k % 8]}));
        asks.push_back(json{{"position", k}, {"side", "ask"}, {"price", 189.26 + k * 0.01}, {"size", 100 + k},
                            {"exchange", kExchanges[k % 8]}});
    }
    // The snapshot is encoded once and copied 1024 times, which lets the & 1023 wrap work for this
    // kind too.
    return std::vector<std::vector<std::uint8_t>>(
        1024, json::to_msgpack(json{{"seq", 1}, {"type", "snapshot"}, {"symbol", "AAPL"}, {"bids", bids}, {"asks", asks}}));
}

// The first call builds the messages of all five kinds, and later calls only index them, so the
// returned reference stays valid for the rest of the run. Callers fetch it before their timing
// loop to keep the building out of the measurement. The kind must be 0 to 4.
const std::vector<std::vector<std::uint8_t>>& messages(int kind) {
    static const std::vector<std::vector<std::uint8_t>> all[] = {depth_messages(), sorted(depth_messages()),
                                                                 trade_messages(), snapshot_messages(50),
                                                                 snapshot_messages(1000)};
    return all[kind];
}
// Indexed by kind, in the order of the list in messages(). A snapshot counts both sides, so 50
// rows a side make 100 items and 1000 make 2000.
constexpr std::int64_t kRowsPerMessage[] = {1, 1, 1, 100, 2000};

template <class Decode>
void run(benchmark::State& state, Decode decode) {
    const auto& msgs = messages(static_cast<int>(state.range(0)));
    // One envelope serves the whole run, so strings and vectors it already holds can be reused
    // from message to message instead of being allocated anew.
    depthscope::L2Envelope env;
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The mask replaces a modulo and is right only because each kind has exactly 1024
        // messages: iteration 1024 reads message 0 again.
        const auto& m = msgs[i++ & 1023];
        bool ok = decode(m, env);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(env);
        bytes += m.size();
    }
    state.SetItemsProcessed(state.iterations() * kRowsPerMessage[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

bool ours(std::span<const std::uint8_t> m, depthscope::L2Envelope& env) {
    // The error string is kept between calls so that constructing it is not part of each decode.
    // It is shared by all callers, so this function must not run on two threads at once.
    static std::string err;
    return depthscope::decode_envelope(m, env, err);
}

// Kinds: depth, depth with sorted keys (the decoder's general path), trade, snapshots of 2x50 and
// 2x1000 rows (items are rows).
void args(benchmark::internal::Benchmark* b) {
    b->ArgName("kind");
    for (int k = 0; k < 5; ++k) b->Arg(k);
}

void BM_Decode(benchmark::State& state) { run(state, ours); }
BENCHMARK(BM_Decode)->Apply(args);

#if defined(KX_HAVE_MSGPACK_C)
// msgpack-c as a careful user would use it: one zone kept and cleared between messages, the
// object tree walked once, each field checked for its type and copied into the record the
// decoder fills (strings into those the record already holds). It checks no UTF-8, no duplicate
// and no missing field, so it does less than the decoder.
namespace ref {

using depthscope::L2Envelope;
using depthscope::L2Message;
using depthscope::SnapshotEntry;

bool is(const msgpack_object& o, std::string_view name) {
    // Strings and binaries are both read through via.str, which works because msgpack-c lays the
    // two out alike, as a size and a pointer. The sizes are compared first, so memcmp stays within
    // both buffers.
    return (o.type == MSGPACK_OBJECT_STR || o.type == MSGPACK_OBJECT_BIN) && o.via.str.size == name.size() &&
           std::memcmp(o.via.str.ptr, name.data(), name.size()) == 0;
}

bool text(const msgpack_object& o, std::string& out) {
    if (o.type != MSGPACK_OBJECT_STR && o.type != MSGPACK_OBJECT_BIN) return false;
    // The object only points at the bytes of the message, so the text has to be copied to outlive
    // it. Assigning reuses the capacity the target string already has.
    out.assign(o.via.str.ptr, o.via.str.size);
    return true;
}

bool integer(const msgpack_object& o, std::int64_t& out) {
    if (o.type == MSGPACK_OBJECT_POSITIVE_INTEGER) {
        // Non-negative values arrive as unsigned 64-bit, and those above INT64_MAX are refused
        // because the cast would turn them negative.
        if (o.via.u64 > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<std::int64_t>(o.via.u64);
        return true;
    }
    if (o.type == MSGPACK_OBJECT_NEGATIVE_INTEGER) {
        out = o.via.i64;
        return true;
    }
    return false;
}

bool i32(const msgpack_object& o, std::int32_t& out) {
    std::int64_t v = 0;
    // Goes through the 64-bit reader and then narrows: 3000000000 passes integer() but is refused
    // here. The target is written only on success.
    if (!integer(o, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

bool number(const msgpack_object& o, double& out) {
    switch (o.type) {
        case MSGPACK_OBJECT_FLOAT32:
        // The library widens a 32-bit float when unpacking, so both float types are read from f64.
        // Integers are accepted as well, since a whole price may be encoded as one.
        case MSGPACK_OBJECT_FLOAT64: out = o.via.f64; return true;
        case MSGPACK_OBJECT_POSITIVE_INTEGER: out = static_cast<double>(o.via.u64); return true;
        case MSGPACK_OBJECT_NEGATIVE_INTEGER: out = static_cast<double>(o.via.i64); return true;
        default: return false;
    }
}

bool entry(const msgpack_object& o, SnapshotEntry& e) {
    // The exchange may be absent and the record may still hold an earlier row's value, so it is
    // emptied first. An array of four values then ends with an empty exchange.
    e.exchange.clear();
    if (o.type == MSGPACK_OBJECT_ARRAY) {
        const auto& a = o.via.array;
        if (a.size < 4 || a.size > 5) return false;
        // Array rows go by place: position, side, price, size and then perhaps exchange. The chain
        // stops at the first field of the wrong type, leaving the earlier ones already written.
        return i32(a.ptr[0], e.position) && text(a.ptr[1], e.side) && number(a.ptr[2], e.price) &&
               integer(a.ptr[3], e.size) && (a.size == 4 || text(a.ptr[4], e.exchange));
    }
    if (o.type != MSGPACK_OBJECT_MAP) return false;
    for (std::uint32_t k = 0; k < o.via.map.size; ++k) {
        const auto& [key, val] = o.via.map.ptr[k];
        // An unknown key yields true and is skipped, while a known key with a value of the wrong
        // type fails the row.
        const bool ok = is(key, "position") ? i32(val, e.position)
                        : is(key, "side")   ? text(val, e.side)
                        : is(key, "price")  ? number(val, e.price)
                        : is(key, "size")   ? integer(val, e.size)
                        : is(key, "exchange") ? text(val, e.exchange)
                                              : true;
        if (!ok) return false;
    }
    return true;
}

bool entries(const msgpack_object& o, std::vector<SnapshotEntry>& out) {
    if (o.type != MSGPACK_OBJECT_ARRAY) return false;
    // Resizing keeps the rows that are already there, along with their strings' storage, so a run
    // of equal-sized snapshots settles into overwriting. This is why entry() must cope with old
    // contents.
    out.resize(o.via.array.size);
    for (std::uint32_t k = 0; k < o.via.array.size; ++k)
        if (!entry(o.via.array.ptr[k], out[k])) return false;
    return true;
}

template <class T>
T& body(L2Envelope& env) {
    // The body is replaced only when the message kind changes. Emplacing each time would throw
    // away the strings and vectors that the next decode can reuse.
    if (auto* b = std::get_if<T>(&env.message.body)) return *b;
    return env.message.body.emplace<T>();
}

class Decoder {
public:
    Decoder() { msgpack_zone_init(&zone_, MSGPACK_ZONE_CHUNK_SIZE); }
    ~Decoder() { msgpack_zone_destroy(&zone_); }
    // The zone owns its memory chunks, and a copied decoder would free the same chunks a second
    // time in its destructor.
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool decode(std::span<const std::uint8_t> bytes, L2Envelope& env) {
        // Clearing invalidates the object tree of the previous call, which is fine because every
        // field has been copied out by then. Only complete success is accepted below, so a message
        // followed by extra bytes is refused.
        msgpack_zone_clear(&zone_);
        std::size_t off = 0;
        msgpack_object top;
        if (msgpack_unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size(), &off, &zone_, &top) !=
                MSGPACK_UNPACK_SUCCESS ||
            top.type != MSGPACK_OBJECT_MAP)
            return false;
        const auto& map = top.via.map;
        const msgpack_object* type = nullptr;
        // The kind decides which record the fields go into, so it is looked up before any of them
        // is read. With the server's order it is found at the second key, with sorted keys at the
        // last.
        for (std::uint32_t k = 0; k < map.size && !type; ++k)
            if (is(map.ptr[k].key, "type")) type = &map.ptr[k].val;
        if (!type) return false;
        for (std::uint32_t k = 0; k < map.size; ++k) {
            const auto& [key, val] = map.ptr[k];
            if (is(key, "seq")) {
                if (val.type != MSGPACK_OBJECT_POSITIVE_INTEGER) return false;
                env.seq = val.via.u64;
            }
        }
        if (is(*type, "depth")) {
            auto& d = body<L2Message::Depth>(env);
            d.exchange.clear();
            for (std::uint32_t k = 0; k < map.size; ++k) {
                const auto& [key, val] = map.ptr[k];
                // The keys "seq" and "type" fall through to true here, as they were dealt with
                // above. A failure part-way leaves the envelope partly overwritten, so its
                // contents count only when the result is true.
                const bool ok = is(key, "symbol")      ? text(val, d.symbol)
                                : is(key, "position")  ? i32(val, d.position)
                                : is(key, "operation") ? i32(val, d.operation)
                                : is(key, "side")      ? text(val, d.side)
                                : is(key, "price")     ? number(val, d.price)
                                : is(key, "size")      ? integer(val, d.size)
                                : is(key, "exchange")  ? text(val, d.exchange)
                                                       : true;
                if (!ok) return false;
            }
            return true;
        }
        if (is(*type, "trade")) {
            auto& t = body<L2Message::Trade>(env);
            t.exchange.clear();
            for (std::uint32_t k = 0; k < map.size; ++k) {
                const auto& [key, val] = map.ptr[k];
                const bool ok = is(key, "symbol")     ? text(val, t.symbol)
                                : is(key, "time")     ? text(val, t.time)
                                : is(key, "price")    ? number(val, t.price)
                                : is(key, "size")     ? integer(val, t.size)
                                : is(key, "exchange") ? text(val, t.exchange)
                                                      : true;
                if (!ok) return false;
            }
            return true;
        }
        if (is(*type, "snapshot")) {
            auto& s = body<L2Message::Snapshot>(env);
            for (std::uint32_t k = 0; k < map.size; ++k) {
                const auto& [key, val] = map.ptr[k];
                const bool ok = is(key, "symbol") ? text(val, s.symbol)
                                : is(key, "bids") ? entries(val, s.bids)
                                : is(key, "asks") ? entries(val, s.asks)
                                                  : true;
                if (!ok) return false;
            }
            return true;
        }
        return false;
    }

private:
    msgpack_zone zone_;
};

}  // namespace ref

bool reference(std::span<const std::uint8_t> m, depthscope::L2Envelope& env) {
    // A single decoder lives across calls so that its zone's memory is reused. Calls must
    // therefore not overlap.
    static ref::Decoder d;
    return d.decode(m, env);
}

// Both decoders must read every message alike before either is timed.
bool decoders_agree(int kind) {
    for (const auto& m : messages(kind)) {
        // Fresh envelopes for each message keep a value left by an earlier one from hiding a field
        // that a decoder failed to set.
        depthscope::L2Envelope a, b;
        if (!ours(m, a) || !reference(m, b) || !(a == b)) return false;
    }
    return true;
}

// Ours and msgpack-c in turns, 1024 messages each, into envelopes of their own.
void BM_DecodeVsMsgpackC(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    // The comparison runs once, on the first call, and covers all five kinds even if only one was
    // selected. It happens before any timing starts.
    static const bool agree[5] = {decoders_agree(0), decoders_agree(1), decoders_agree(2), decoders_agree(3),
                                  decoders_agree(4)};
    if (!agree[kind]) {
        state.SkipWithError("msgpack-c reads the messages otherwise");
        return;
    }
    const auto& msgs = messages(kind);
    // A block equals the full set of messages, so each turn passes over all of them once. The two
    // sides keep separate indexes but read the same messages in the same order.
    constexpr std::size_t kBlock = 1024;
    depthscope::L2Envelope mine, theirs;
    std::size_t i = 0, j = 0;
    benchratio::alternate(
        state, static_cast<std::int64_t>(kBlock),
        [&] {
            for (std::size_t k = 0; k < kBlock; ++k) benchmark::DoNotOptimize(ours(msgs[i++ & 1023], mine));
            benchmark::DoNotOptimize(mine);
        },
        [&] {
            for (std::size_t k = 0; k < kBlock; ++k) benchmark::DoNotOptimize(reference(msgs[j++ & 1023], theirs));
            benchmark::DoNotOptimize(theirs);
        });
}
BENCHMARK(BM_DecodeVsMsgpackC)->Apply(args);
#endif

}  // namespace

int main(int argc, char** argv) {
    return benchratio::run_with_ratios(argc, argv);
}
