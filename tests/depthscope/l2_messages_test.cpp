/*
 * Feeds hand-built MessagePack maps to decode_envelope and checks the decoded L2Envelope or the
 * exact error text. A message starts as an ordered list of key and encoded value, is altered by
 * adding, replacing or removing entries, and is turned into bytes by msg just before decoding. The
 * order of the list is the order on the wire, which matters because the usual layout takes a fast
 * path and other orders do not have to. The later tests decode many messages into one envelope and
 * compare the outcome with detail::decode_envelope_general, which serves as the reference for both
 * results and errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "depthscope/l2_types.hpp"
#include "mp_builder.hpp"

namespace depthscope {
namespace {

using Entries = std::vector<std::pair<std::string, mp::Bytes>>;

// The value helpers return one encoded value, ready to stand behind a key. This one takes unsigned
// numbers, so it can also write values above the int64 range, such as 9223372036854775808 for the
// size limit.
mp::Bytes U(std::uint64_t v) { return mp::Bytes{}.uint(v); }
// Goes through the signed 64-bit writer, which is how negative values such as -1 or -2147483649
// get into a message.
mp::Bytes I(std::int64_t v) { return mp::Bytes{}.i64(v); }
mp::Bytes F(double v) { return mp::Bytes{}.f64(v); }
mp::Bytes S(std::string_view v) { return mp::Bytes{}.str(v); }
// Writes bytes exactly as given, for encodings that have to be fixed by hand: {0xcd, 0, 4} is the
// number 4 as uint 16, and {0xc1} is a marker that MessagePack never assigns.
mp::Bytes R(std::initializer_list<int> xs) { return mp::Bytes{}.raw(xs); }

// Takes the map's count from the number of entries, so header and content agree even when a key
// occurs twice. Values are appended unchanged since they are encoded already; a deliberately
// cut-off value therefore makes the whole message malformed.
mp::Bytes msg(const Entries& es) {
    mp::Bytes out;
    out.map(static_cast<std::uint32_t>(es.size()));
    for (const auto& [k, v] : es) out.str(k).append(v);
    return out;
}

// The base message for most cases, with "seq" and "type" first and then the fields in the order of
// L2Message::Depth. Tests compare against these very values, and the nine entries keep the map
// header to a single byte, which the integer key case relies on.
Entries depth() {
    return {{"seq", U(7)},         {"type", S("depth")}, {"symbol", S("AAPL")},
            {"position", U(3)},    {"operation", U(1)},  {"side", S("bid")},
            {"price", F(189.25)},  {"size", U(300)},     {"exchange", S("NSDQ")}};
}
// Leaves out "indicator", so that a test can add it once with plus and see the difference between
// absent, nil and text.
Entries luld() {
    return {{"seq", U(1)}, {"type", S("luld")}, {"symbol", S("AAPL")}, {"limit_up", F(200.5)},
            {"limit_down", F(180.25)}};
}
// Carries the optional "exchange" as its last entry; removing it gives the shortest trade the
// tests accept.
Entries trade() {
    return {{"seq", U(8)},        {"type", S("trade")}, {"symbol", S("AAPL")}, {"time", S("09:30:00.125")},
            {"price", F(189.5)},  {"size", U(20)},      {"exchange", S("ARCA")}};
}
// The same entries with "seq" and "type" moved among the fields, as a general encoder may write them.
Entries shuffled(Entries es) {
    // Moves the first three entries to the end, so the list must hold at least three. For depth()
    // the order becomes position, operation, side, price, size, exchange, seq, type, symbol: the
    // decoder meets six fields before it learns which message they belong to.
    std::rotate(es.begin(), es.begin() + 3, es.end());
    return es;
}
// Both sides come in as encoded bytes and are not checked here, so a caller can pass something
// other than an array, for example an empty map, to provoke a type error.
Entries snapshot(mp::Bytes bids, mp::Bytes asks) {
    return {{"seq", U(2)}, {"type", S("snapshot")}, {"symbol", S("AAPL")}, {"bids", bids}, {"asks", asks}};
}
// Works on its own copy of the list and removes each entry with that key; the map count shrinks
// with it, so the result is a well-formed message that merely lacks a field.
Entries without(Entries es, std::string_view key) {
    std::erase_if(es, [&](const auto& e) { return e.first == key; });
    return es;
}
// Replaces the value in place, which keeps the entry's position and thus the layout. A key that is
// not there yet is appended instead, which is how "junk" and "extra" end up behind the known
// fields.
Entries with(Entries es, const std::string& key, mp::Bytes v) {
    for (auto& e : es)
        if (e.first == key) {
            // The move is safe inside the loop because the function returns at once; v is not
            // touched again after it.
            e.second = std::move(v);
            return es;
        }
    es.emplace_back(key, std::move(v));
    return es;
}
// Appends without looking for the key, unlike with. Adding a key that is present already gives a
// map with a duplicate, as the "duplicate field" cases need; for a new key both helpers give the
// same list.
Entries plus(Entries es, const std::string& key, mp::Bytes v) {
    es.emplace_back(key, std::move(v));
    return es;
}

// Returns a marker text when the input decodes, so a case that should have failed shows up as
// "<decoded>" against the expected error instead of as an empty string.
std::string decode_error(const mp::Bytes& in) {
    L2Envelope env;
    std::string err;
    if (decode_envelope(in.b, env, err)) return "<decoded>";
    return err;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that has a result. After a failed decode the caller still gets an envelope, so a std::get on it
// may throw and end that test.
L2Envelope decode_ok(const mp::Bytes& in) {
    L2Envelope env;
    std::string err;
    EXPECT_TRUE(decode_envelope(in.b, env, err)) << err;
    return env;
}

// The order of the names is part of the expected text and matches the numeric tags used below: 0
// is depth, 3 is contract_info and 4 is snapshot. A new message type changes this text as well as
// the "0 <= i < 7" bound in the cases.
const std::string kSevenNames =
    "expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`, `luld`";

// One rejected input: name only labels a failure, while error must equal the decoder's whole text,
// not just a part of it.
struct ErrorCase {
    const char* name;
    mp::Bytes input;
    std::string error;
};

// Walks from broken framing over "seq" and "type" to the fields and the snapshot rows. Some inputs
// hold two faults and so fix which one is reported: with "seq" missing and the type unknown, the
// missing field wins.
TEST(L2Decode, RejectsWithExactErrorText) {
    // Position, side and price, but no size. Rows given as arrays may have four elements, without
    // exchange, or five; this one and entry6 lie just outside on either side.
    const mp::Bytes entry3 = mp::Bytes{}.arr(1).arr(3).uint(0).str("bid").f64(10.5);
    const mp::Bytes entry6 = mp::Bytes{}.arr(1).arr(6).uint(0).str("bid").f64(10.5).uint(1).str("X").uint(9);
    const mp::Bytes no_price = mp::Bytes{}.arr(1).map(3).kv("side", "bid").str("position").uint(0).str("size").uint(1);
    // The count of 5 includes both "size" pairs. With a count of 4 the second pair would be read
    // as whatever follows the row, and the test would no longer reach the duplicate check.
    const mp::Bytes twice = mp::Bytes{}.arr(1).map(5).str("position").uint(0).kv("side", "bid").str("price")
                                .f64(1).str("size").uint(1).str("size").uint(2);
    // Several inputs announce more than they hold: 0x82 promises two pairs but only one follows,
    // and the map32 header promises 4294967295 pairs, yet both must end in the same end-of-input
    // error. The number limits sit one step outside the range, such as 2147483648 for an i32. A
    // numeric type tag is judged by its encoding too: 4 is a valid index, but as uint 16, uint 32
    // or int 8 it is refused as a wrong type.
    const std::vector<ErrorCase> cases = {
        {"empty input", mp::Bytes{}, "malformed MessagePack: unexpected end of input"},
        {"top-level array", R({0x92, 0x01, 0x02}), "invalid type: sequence, expected struct L2Envelope"},
        {"top-level string", S("depth"), "invalid type: string \"depth\", expected struct L2Envelope"},
        {"top-level nil", R({0xc0}), "invalid type: unit value, expected struct L2Envelope"},
        {"map shorter than its count", R({0x82, 0xa3, 's', 'e', 'q', 0x01}),
         "malformed MessagePack: unexpected end of input"},
        {"map32 with a huge count", R({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa3, 's', 'e', 'q', 0x01}),
         "malformed MessagePack: unexpected end of input"},
        {"reserved marker", msg(with(depth(), "junk", R({0xc1}))), "malformed MessagePack: reserved marker 0xc1"},
        {"unknown key with a cut-off value", msg(with(depth(), "junk", R({0x92, 0x01}))),
         "malformed MessagePack: unexpected end of input"},
        {"trailing bytes", msg(depth()).raw({0x00}), "malformed MessagePack: trailing bytes after the message"},
        {"negative seq", msg(with(depth(), "seq", I(-1))), "invalid value: integer `-1`, expected u64"},
        {"float seq", msg(with(depth(), "seq", F(1.5))), "invalid type: floating point `1.5`, expected u64"},
        {"text seq", msg(with(depth(), "seq", S("7"))), "invalid type: string \"7\", expected u64"},
        {"duplicate seq", msg(plus(depth(), "seq", U(8))), "duplicate field `seq`"},
        {"missing seq", msg(without(depth(), "seq")), "missing field `seq`"},
        {"missing seq beats a bad type", msg(with(without(depth(), "seq"), "type", S("nope"))),
         "missing field `seq`"},
        {"missing type", msg(without(depth(), "type")), "missing field `type`"},
        {"duplicate type", msg(plus(depth(), "type", S("depth"))), "duplicate field `type`"},
        {"type names are case-sensitive", msg(with(depth(), "type", S("Depth"))),
         "unknown variant `Depth`, " + kSevenNames},
        {"unknown type as bin", msg(with(depth(), "type", mp::Bytes{}.bin("quote"))),
         "unknown variant `quote`, " + kSevenNames},
        {"type 7", msg(with(depth(), "type", U(7))), "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {"type 200 as uint 8", msg(with(depth(), "type", R({0xcc, 200}))),
         "invalid value: integer `200`, expected variant index 0 <= i < 7"},
        {"type as uint 16", msg(with(depth(), "type", R({0xcd, 0, 4}))),
         "invalid type: integer `4`, expected variant identifier"},
        {"type as uint 32", msg(with(depth(), "type", R({0xce, 0, 0, 0, 4}))),
         "invalid type: integer `4`, expected variant identifier"},
        {"type as int 8", msg(with(depth(), "type", R({0xd0, 4}))),
         "invalid type: integer `4`, expected variant identifier"},
        {"negative type", msg(with(depth(), "type", R({0xff}))),
         "invalid type: integer `-1`, expected variant identifier"},
        {"nil type", msg(with(depth(), "type", R({0xc0}))), "invalid type: unit value, expected variant identifier"},
        {"depth without size", msg(without(depth(), "size")), "missing field `size`"},
        {"depth without symbol", msg(without(depth(), "symbol")), "missing field `symbol`"},
        {"duplicate side", msg(plus(depth(), "side", S("ask"))), "duplicate field `side`"},
        {"duplicate optional exchange", msg(plus(depth(), "exchange", S("ARCA"))), "duplicate field `exchange`"},
        {"position above int32", msg(with(depth(), "position", U(2147483648ull))),
         "invalid value: integer `2147483648`, expected i32"},
        {"position below int32", msg(with(depth(), "position", I(-2147483649ll))),
         "invalid value: integer `-2147483649`, expected i32"},
        {"float position", msg(with(depth(), "position", F(1.0))),
         "invalid type: floating point `1.0`, expected i32"},
        {"size above int64", msg(with(depth(), "size", U(9223372036854775808ull))),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"float size", msg(with(depth(), "size", F(2.5))), "invalid type: floating point `2.5`, expected i64"},
        {"text price", msg(with(depth(), "price", S("1"))), "invalid type: string \"1\", expected f64"},
        {"nil price", msg(with(depth(), "price", R({0xc0}))), "invalid type: unit value, expected f64"},
        {"integer symbol", msg(with(depth(), "symbol", U(5))), "invalid type: integer `5`, expected a string"},
        {"bool side", msg(with(depth(), "side", R({0xc3}))), "invalid type: boolean `true`, expected a string"},
        {"bin symbol with invalid UTF-8", msg(with(depth(), "symbol", mp::Bytes{}.bin("\xff\xfe"))),
         "invalid value: byte array, expected a string"},
        {"str exchange with invalid UTF-8", msg(with(depth(), "exchange", S("N\xc3"))),
         "invalid value: string with invalid UTF-8, expected a string"},
        {"integer indicator", msg(plus(luld(), "indicator", U(1))), "invalid type: integer `1`, expected a string"},
        {"luld without limit_down", msg(without(luld(), "limit_down")), "missing field `limit_down`"},
        {"bids as a map", msg(snapshot(mp::Bytes{}.map(0), mp::Bytes{}.arr(0))),
         "invalid type: map, expected a sequence"},
        {"snapshot without asks", msg(without(snapshot(mp::Bytes{}.arr(0), mp::Bytes{}.arr(0)), "asks")),
         "missing field `asks`"},
        {"entry with three elements", msg(snapshot(entry3, mp::Bytes{}.arr(0))),
         "invalid length 3, expected struct SnapshotEntry with 5 elements"},
        {"entry with six elements", msg(snapshot(mp::Bytes{}.arr(0), entry6)),
         "invalid length 6, expected struct SnapshotEntry with 5 elements"},
        {"entry as text", msg(snapshot(mp::Bytes{}.arr(1).str("x"), mp::Bytes{}.arr(0))),
         "invalid type: string \"x\", expected struct SnapshotEntry"},
        {"entry map without price", msg(snapshot(no_price, mp::Bytes{}.arr(0))), "missing field `price`"},
        {"entry map with size twice", msg(snapshot(twice, mp::Bytes{}.arr(0))), "duplicate field `size`"},
        {"entry array with text size", msg(snapshot(mp::Bytes{}.arr(1).arr(4).uint(0).str("bid").f64(1).str("9"),
                                                    mp::Bytes{}.arr(0))),
         "invalid type: string \"9\", expected i64"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports each case that differs,
    // labelled by its name.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error(c.input), c.error) << c.name;
    }

    // A key that is no text rejects the message.
    mp::Bytes int_key = msg(depth());
    // A map of up to 15 pairs keeps its count in the low four bits of the first byte, so adding
    // one turns 0x89 into 0x8a and makes room for the pair 1: 2 appended next. Without this the
    // two bytes would count as trailing bytes and give another error.
    int_key.b[0] = static_cast<std::uint8_t>(int_key.b[0] + 1);
    int_key.uint(1).uint(2);
    EXPECT_EQ(decode_error(int_key), "invalid type: integer `1`, expected field identifier");
}

// Covers the values a depth message may carry: the plain case, the default for an absent exchange,
// number conversions for price, and the ends of the integer ranges.
TEST(L2Decode, DepthMessageWithEveryFieldAndDefaults) {
    auto env = decode_ok(msg(depth()));
    EXPECT_EQ(env.seq, 7u);
    const L2Message::Depth want{"AAPL", 3, 1, "bid", 189.25, 300, "NSDQ"};
    // Has to be an ASSERT, since std::get on the next line throws if the body holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<L2Message::Depth>(env.message.body));
    EXPECT_EQ(std::get<L2Message::Depth>(env.message.body), want);

    // An absent exchange is no error for a depth message and comes out as an empty string, whereas
    // an absent size or symbol rejects it.
    auto no_exchange = decode_ok(msg(without(depth(), "exchange")));
    EXPECT_EQ(std::get<L2Message::Depth>(no_exchange.message.body).exchange, "");

    // Integers widen into float fields; a 32-bit float widens exactly.
    auto int_price = decode_ok(msg(with(depth(), "price", U(101))));
    EXPECT_EQ(std::get<L2Message::Depth>(int_price.message.body).price, 101.0);
    // 10.5 has an exact binary form in 32 and 64 bits, so comparing with == is sound here; a value
    // such as 0.1f would differ from 0.1 after widening.
    auto f32_price = decode_ok(msg(with(depth(), "price", mp::Bytes{}.f32(10.5f))));
    EXPECT_EQ(std::get<L2Message::Depth>(f32_price.message.body).price, 10.5);
    auto neg_price = decode_ok(msg(with(depth(), "price", I(-3))));
    EXPECT_EQ(std::get<L2Message::Depth>(neg_price.message.body).price, -3.0);

    // Range limits, in whatever integer form they come.
    auto limits = decode_ok(msg(with(with(depth(), "position", I(-2147483648ll)), "size",
                                     U(9223372036854775807ull))));
    const auto& d = std::get<L2Message::Depth>(limits.message.body);
    // Together with the error table this pins the boundary from both sides: -2147483648 is
    // accepted as a position and -2147483649 is refused.
    EXPECT_EQ(d.position, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(d.size, std::numeric_limits<std::int64_t>::max());
    // The full unsigned range must survive, so "seq" must not pass through a signed 64-bit integer
    // or a double on its way.
    auto max_seq = decode_ok(msg(with(depth(), "seq", U(std::numeric_limits<std::uint64_t>::max()))));
    EXPECT_EQ(max_seq.seq, std::numeric_limits<std::uint64_t>::max());
    // 0xd0 marks a signed 8-bit integer. For "seq" only the value counts, so a signed 5 is fine,
    // while the same marker on a type tag is rejected.
    auto signed_seq = decode_ok(msg(with(depth(), "seq", R({0xd0, 5}))));
    EXPECT_EQ(signed_seq.seq, 5u);
}

// The message type may be given as an index or as a name, and the name as either text or binary.
TEST(L2Decode, TypeTagForms) {
    const mp::Bytes empty = mp::Bytes{}.arr(0);
    const Entries snap = snapshot(empty, empty);
    // The first three tags are all the number 4, the index of snapshot: as the builder writes it,
    // as uint 8 and as uint 64. These are the accepted forms; the error table has the refused
    // ones.
    for (const auto& tag : {U(4), R({0xcc, 4}), R({0xcf, 0, 0, 0, 0, 0, 0, 0, 4}), S("snapshot"),
                            mp::Bytes{}.bin("snapshot")}) {
        auto env = decode_ok(msg(with(snap, "type", tag)));
        EXPECT_TRUE(std::holds_alternative<L2Message::Snapshot>(env.message.body));
    }
    // The tag may come anywhere in the map, also after the fields and "seq".
    Entries late = without(depth(), "type");
    // "type" now comes behind all the fields, so they have to be held back until the tag says how
    // to read them.
    late.emplace_back("type", U(0));
    EXPECT_TRUE(std::holds_alternative<L2Message::Depth>(decode_ok(msg(late)).message.body));
}

// Skipping has to end exactly behind the unknown value, however deep it goes, or the next key
// would be read from the middle of it.
TEST(L2Decode, UnknownKeysAreSkippedWithTheirWholeValue) {
    // Holds two pairs: "a" with the array [1, {"x": nil}, "tail"], and a binary key with an
    // extension value (0xd6: one type byte, here 1, then four data bytes). A skipper that counts
    // only the outer level, or forgets the type byte, stops too early.
    const mp::Bytes nested = mp::Bytes{}.map(2).str("a").arr(3).uint(1).map(1).str("x").nil().str("tail")
                                 .bin("\x01\x02").raw({0xd6, 0x01, 1, 2, 3, 4});
    // "extra" stands before "message" on purpose: a wrong skip length then spoils a field that the
    // test checks.
    Entries status = {{"seq", U(7)}, {"type", S("depth_status")}, {"symbol", S("AAPL")},
                      {"extra", nested}, {"message", S("Depth unavailable")}};
    auto env = decode_ok(msg(status));
    EXPECT_EQ(env.seq, 7u);
    EXPECT_EQ(std::get<L2Message::DepthStatus>(env.message.body),
              (L2Message::DepthStatus{"AAPL", "Depth unavailable"}));
    // A key given as bin text names a field like a string key.
    mp::Bytes bin_keys;
    bin_keys.map(4).bin("seq").uint(3).bin("type").str("depth_status").bin("symbol").str("MSFT").bin("message")
        .str("ok");
    EXPECT_EQ(std::get<L2Message::DepthStatus>(decode_ok(bin_keys).message.body).symbol, "MSFT");
}

// An absent key and an explicit nil both give nullopt, so a reader of the envelope cannot tell
// them apart. This differs from the optional exchange, which falls back to an empty string.
TEST(L2Decode, LuldIndicatorIsOptional) {
    EXPECT_EQ(std::get<L2Message::Luld>(decode_ok(msg(luld())).message.body).indicator, std::nullopt);
    EXPECT_EQ(std::get<L2Message::Luld>(decode_ok(msg(plus(luld(), "indicator", R({0xc0})))).message.body)
                  .indicator,
              std::nullopt);
    auto with_text = decode_ok(msg(plus(luld(), "indicator", mp::Bytes{}.bin("A"))));
    const auto& l = std::get<L2Message::Luld>(with_text.message.body);
    EXPECT_EQ(l.indicator, std::optional<std::string>("A"));
    EXPECT_EQ(l.limit_up, 200.5);
    EXPECT_EQ(l.limit_down, 180.25);
}

// A row may be an array, read by position, or a map, read by key, and one list may mix the two.
TEST(L2Decode, SnapshotEntriesAsArraysOrMaps) {
    // Three rows: an array of four without exchange, an array of five, and a map with its keys out
    // of order. The map's count of 5 includes the unknown key "zzz", whose value [nil] must be
    // skipped without shifting the keys behind it.
    const mp::Bytes bids = mp::Bytes{}
                               .arr(3)
                               .arr(4).uint(0).str("bid").f64(10.5).uint(100)
                               .arr(5).uint(1).str("bid").f64(10.4).uint(200).str("ARCA")
                               .map(5).str("size").uint(300).str("zzz").arr(1).nil().kv("side", "bid")
                               .str("price").uint(10).str("position").uint(2);
    const mp::Bytes asks = mp::Bytes{}.arr(1).map(5).str("position").uint(0).kv("side", "ask").str("price")
                               .f64(10.6).str("size").uint(50).kv("exchange", "NSDQ");
    auto env = decode_ok(msg(snapshot(bids, asks)));
    const auto& s = std::get<L2Message::Snapshot>(env.message.body);
    ASSERT_EQ(s.bids.size(), 3u);
    EXPECT_EQ(s.bids[0], (SnapshotEntry{0, "bid", 10.5, 100, ""}));
    EXPECT_EQ(s.bids[1], (SnapshotEntry{1, "bid", 10.4, 200, "ARCA"}));
    // The third row has its price as the integer 10, which widens to 10.0, and no exchange, which
    // becomes an empty string.
    EXPECT_EQ(s.bids[2], (SnapshotEntry{2, "bid", 10.0, 300, ""}));
    ASSERT_EQ(s.asks.size(), 1u);
    EXPECT_EQ(s.asks[0], (SnapshotEntry{0, "ask", 10.6, 50, "NSDQ"}));
}

// Uses another library's encoder, so the decoder is not tested only against this project's
// builder. A plain nlohmann::json object keeps its keys sorted, so the messages arrive in
// alphabetical order: a trade starts with "exchange" and has "type" at its very end.
TEST(L2Decode, EveryVariantFromAGeneralEncoder) {
    using nlohmann::json;
    auto enc = [](const json& j) {
        mp::Bytes b;
        b.b = json::to_msgpack(j);
        return b;
    };
    auto trade = decode_ok(enc({{"seq", 10}, {"type", "trade"}, {"symbol", "AAPL"}, {"time", "09:30:00.125"},
                                {"price", 189.5}, {"size", 100}, {"exchange", "ARCA"}}));
    EXPECT_EQ(std::get<L2Message::Trade>(trade.message.body),
              (L2Message::Trade{"AAPL", "09:30:00.125", 189.5, 100, "ARCA"}));
    // total_volume is sent as an integer although the field is a floating-point number, and 70000
    // is a "seq" that no longer fits 16 bits.
    auto rt = decode_ok(enc({{"seq", 70000}, {"type", "rt_volume"}, {"symbol", "AAPL"},
                             {"total_volume", 12345678}, {"vwap", 188.75}}));
    EXPECT_EQ(rt.seq, 70000u);
    EXPECT_EQ(std::get<L2Message::RtVolume>(rt.message.body), (L2Message::RtVolume{"AAPL", 12345678.0, 188.75}));
    // Combines a numeric tag, 3, with a long_name that contains a multi-byte UTF-8 dash, which the
    // text check must let through unchanged.
    auto ci = decode_ok(enc({{"seq", 1}, {"type", 3}, {"symbol", "AAPL"}, {"long_name", "Pear Inc — Common"},
                             {"industry", "Technology"}, {"category", "Computers"}}));
    EXPECT_EQ(std::get<L2Message::ContractInfo>(ci.message.body),
              (L2Message::ContractInfo{"AAPL", "Pear Inc — Common", "Technology", "Computers"}));
    // 5000000000 needs more than 32 bits. The size of -5 shows that the decoder checks only the
    // range of the type and does not refuse negative sizes.
    auto d = decode_ok(enc({{"seq", 5000000000ull}, {"type", "depth"}, {"symbol", "AAPL"}, {"position", 0},
                            {"operation", 2}, {"side", "ask"}, {"price", 190.01}, {"size", -5}}));
    EXPECT_EQ(d.seq, 5000000000ull);
    EXPECT_EQ(std::get<L2Message::Depth>(d.message.body), (L2Message::Depth{"AAPL", 0, 2, "ask", 190.01, -5, ""}));
}

// A caller that reuses its envelope depends on this: after a refusal it still holds the last good
// message as a whole. The refused message has "seq" 99 instead of 7, so a number written before
// the bad size is noticed would show.
TEST(L2Decode, AFailedDecodeLeavesTheEnvelopeUntouched) {
    L2Envelope env;
    std::string err;
    ASSERT_TRUE(decode_envelope(msg(depth()).b, env, err));
    const L2Envelope before = env;
    // A valid seq and type, but a bad last field: nothing of it may be used.
    EXPECT_FALSE(decode_envelope(msg(with(with(depth(), "seq", U(99)), "size", S("x"))).b, env, err));
    EXPECT_EQ(env, before);

    // The one-argument form reports through its result, either the envelope or the same error text
    // that decode_envelope writes into its string.
    auto good = L2Envelope::decode(msg(depth()).b);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->seq, 7u);
    auto bad = L2Envelope::decode(msg(without(depth(), "seq")).b);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "missing field `seq`");
}

// Goes past sizes that are likely to be handled in fixed space: 50 entries in one map and a text
// of 300 bytes.
TEST(L2Decode, ManyEntriesAndLongTexts) {
    // More set-aside entries than the decoder keeps inline, and a key repeated among unknown ones.
    Entries es = depth();
    for (int k = 0; k < 40; ++k) es.emplace_back("x" + std::to_string(k), U(static_cast<std::uint64_t>(k)));
    // The first "position" stands near the front and the second behind forty unknown keys, so the
    // duplicate is found only if the check covers the whole map.
    es.emplace_back("position", U(9));
    EXPECT_EQ(decode_error(msg(es)), "duplicate field `position`");
    // Takes away the second "position" again, leaving a message that is long but valid for the
    // next check.
    es.pop_back();
    // 300 bytes exceed the 255 that a one-byte length can express, so the text needs a wider
    // length field.
    const std::string long_name(300, 'n');
    es = with(es, "exchange", S(long_name));
    auto env = decode_ok(msg(es));
    EXPECT_EQ(std::get<L2Message::Depth>(env.message.body).exchange, long_name);
    // A long unknown type name is cut in the error text.
    auto err = decode_error(msg(with(depth(), "type", S(long_name))));
    EXPECT_EQ(err, "unknown variant `" + std::string(100, 'n') + "...`, " + kSevenNames);
}

TEST(L2Decode, AReusedEnvelopeHoldsOnlyTheLatestMessage) {
    // The clients decode every message into one envelope; nothing of an earlier message may remain.
    const mp::Bytes long_snapshot =
        msg(snapshot(mp::Bytes{}.arr(3).arr(5).uint(0).str("bid").f64(10.5).uint(100).str("NSDQ")
                         .arr(5).uint(1).str("bid").f64(10.4).uint(200).str("ARCA")
                         .map(5).str("position").uint(2).kv("side", "bid").str("price").f64(10.3).str("size").uint(5)
                         .kv("exchange", "EDGX"),
                     mp::Bytes{}.arr(1).arr(5).uint(0).str("ask").f64(10.6).uint(100).str("BATS")));
    // Has fewer rows than long_snapshot, two bids against three and no asks against one, and its
    // rows lack the exchange. Written over the long one, a leftover row or a stale "NSDQ" or
    // "ARCA" would make the comparison fail.
    const mp::Bytes short_snapshot =
        msg(snapshot(mp::Bytes{}.arr(2).arr(4).uint(0).str("bid").f64(10.5).uint(100)
                         .map(4).str("position").uint(1).kv("side", "bid").str("price").f64(10.4).str("size").uint(7),
                     mp::Bytes{}.arr(0)));
    // The order is the point of this list: many messages follow one whose values would show if
    // they stayed behind. The long exchange name comes before a message without exchange, and the
    // indicator "B" before one without indicator. Changes between message types alternate with
    // repeats of the same type, since a body that is kept can retain old values where a new one
    // cannot.
    const std::vector<mp::Bytes> stream = {
        msg(depth()),
        msg(with(with(depth(), "exchange", S("a-much-longer-exchange-name")), "symbol", S("MSFT"))),
        msg(without(with(depth(), "seq", U(70000)), "exchange")),
        msg(luld()),
        msg(with(depth(), "side", S("ask"))),
        msg(with(depth(), "extra", U(1))),
        // Keys as binary, and a message ending right after its last key's value.
        mp::Bytes{}.map(8).bin("seq").uint(9).bin("type").str("depth").bin("symbol").str("X")
            .bin("position").uint(1).bin("operation").uint(0).bin("side").str("bid").bin("price").f64(1.5)
            .bin("size").uint(2),
        // Keys in another order, with and without the optional field, and an unknown key among them.
        msg(shuffled(depth())),
        msg(shuffled(without(with(depth(), "position", U(70000)), "exchange"))),
        msg(shuffled(plus(depth(), "extra", mp::Bytes{}.arr(2).uint(1).str("x")))),
        msg(trade()),
        msg(without(with(trade(), "time", S("09:30:00.250")), "exchange")),
        msg(shuffled(trade())),
        msg(trade()),
        // Longer lists of rows, then shorter ones whose rows leave out what the earlier ones had (each
        // twice, so that the later ones are written over the earlier ones' rows).
        long_snapshot, long_snapshot, short_snapshot, short_snapshot,
        msg(plus(luld(), "indicator", S("B"))),
        msg(plus(luld(), "indicator", S("B"))),
        msg(luld()),
        msg(plus(luld(), "indicator", mp::Bytes{}.nil())),
        msg(depth()),
    };
    // Lives outside the loop so that it carries its content from message to message, while fresh
    // below starts empty each time.
    L2Envelope reused;
    std::string err;
    for (std::size_t k = 0; k < stream.size(); ++k) {
        // Adds the position in the stream to any failure message, as the assertions themselves do
        // not tell which message was decoded.
        SCOPED_TRACE(k);
        L2Envelope fresh;
        std::string general_err;
        // The general decoder with a new envelope gives the expected value, so no expected results
        // have to be written out per message.
        ASSERT_TRUE(detail::decode_envelope_general(stream[k].b, fresh, general_err)) << general_err;
        ASSERT_TRUE(decode_envelope(stream[k].b, reused, err)) << err;
        EXPECT_EQ(reused, fresh);
    }
}

// Makes 40000 slightly damaged messages. Each is decoded three times: by decode_envelope into a
// new envelope, by the general decoder, and by decode_envelope into the kept one. The verdicts
// must agree, and so must the error texts of the first two.
TEST(L2Decode, MutatedMessagesAreRejectedCleanlyAndBothPathsAgree) {
    // The usual layout takes a fast path; any input must decode the same way through the general rules.
    const mp::Bytes entry = mp::Bytes{}.arr(2).arr(5).uint(0).str("bid").f64(10.5).uint(100).str("A")
                                .map(4).str("position").uint(1).kv("side", "bid").str("price").uint(10).str("size")
                                .uint(5);
    // Usual and shuffled layouts are both among the seeds, along with nested rows and an unknown
    // key, so small edits start from different branches of the decoder.
    const std::vector<mp::Bytes> seeds = {msg(depth()), msg(luld()), msg(plus(luld(), "indicator", S("B"))),
                                          msg(snapshot(entry, mp::Bytes{}.arr(0))),
                                          msg(with(depth(), "extra", mp::Bytes{}.map(1).str("k").arr(2).nil().f32(1))),
                                          msg(shuffled(depth())), msg(trade()), msg(shuffled(trade()))};
    // The seed is fixed and the sequence of std::mt19937 is set by the standard, so a failure can
    // be repeated; the round number printed with it tells where to stop.
    std::mt19937 rng(1234);
    int decoded = 0;
    L2Envelope kept;  // decoded into again and again, as the clients do
    for (int round = 0; round < 40000; ++round) {
        std::vector<std::uint8_t> b = seeds[rng() % seeds.size()].b;
        const int edits = 1 + static_cast<int>(rng() % 3);
        // A cut at position 0 empties the buffer. The emptiness check then ends the edits, as
        // rng() % b.size() would divide by zero.
        for (int e = 0; e < edits && !b.empty(); ++e) {
            const std::size_t at = rng() % b.size();
            // One of four edits at a random place: overwrite a byte, delete it, insert one before
            // it, or cut the message so that only the bytes in front of it remain.
            switch (rng() % 4) {
                case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
                case 1: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
                case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
                default: b.resize(at); break;
            }
        }
        L2Envelope fast;
        L2Envelope general;
        std::string fast_error;
        std::string general_error;
        const bool ok = decode_envelope(b, fast, fast_error);
        ASSERT_EQ(ok, detail::decode_envelope_general(b, general, general_error)) << round;
        // Taken anew each round, because kept changes with each accepted message and must be
        // compared with its state just before this decode.
        const L2Envelope before = kept;
        std::string kept_error;
        ASSERT_EQ(decode_envelope(b, kept, kept_error), ok) << round;
        if (ok) {
            ++decoded;
            if (fast == fast) {  // NaN never equals itself
                ASSERT_EQ(fast, general) << round;
                ASSERT_EQ(kept, general) << round;
            }
        } else {
            ASSERT_FALSE(fast_error.empty());
            ASSERT_EQ(fast_error, general_error);
            // The guard is needed here as well: an earlier accepted message may have put a NaN
            // into kept, and then even an untouched envelope would compare unequal.
            if (before == before) {
                ASSERT_EQ(kept, before) << round;
            }
        }
    }
    EXPECT_GT(decoded, 100);  // the mutations also leave decodable messages, so both paths were compared
}

}  // namespace
}  // namespace depthscope
