// The strict-reader toolkit on its own, with records made for the test.
#include "core/debug_fmt.hpp"
#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace jrtest {

namespace jr = core::json_read;
namespace k = core::json_read::kind;
using Json = nlohmann::json;

struct Inner {
    std::string name;  // required
    std::optional<std::int64_t> n;
    // Comparing every member lets a test check a whole record at once, also inside a vector or an
    // optional.
    bool operator==(const Inner&) const = default;
};

struct Outer {
    std::optional<std::vector<Inner>> items;
    std::optional<std::map<std::string, std::vector<double>>> series;
    std::optional<Inner> one;
    std::vector<std::string> tags;  // not optional: null is a type error, absence keeps the default
    std::optional<Json> any;
    bool operator==(const Outer&) const = default;
};

// The unnamed tag parameter selects the overload, because C++ cannot overload on the return type
// alone. Keeping the function in the same namespace as Inner lets argument-dependent lookup find
// it through the tag.
jr::Result<Inner> read_record(const Json& v, const jr::Ctx& c, std::type_identity<Inner>) {
    static constexpr auto table = jr::fields(jr::field<&Inner::name, k::Text>("name", /*required=*/true),
                                             jr::field<&Inner::n, k::Integer>("n"));
    return jr::read_object(v, c, "Inner", table);
}

jr::Result<Outer> read_record(const Json& v, const jr::Ctx& c, std::type_identity<Outer>) {
    // The JSON key need not match the member name: "one" is read from a key with a space, a slash
    // and a tilde, which forces the quoted form $["one weird/key~"] in error paths.
    static constexpr auto table = jr::fields(
        jr::field<&Outer::items, k::List<k::Record<Inner>>>("items"),
        jr::field<&Outer::series, k::Map<k::List<k::Number>>>("series"),
        jr::field<&Outer::one, k::Record<Inner>>("one weird/key~"), jr::field<&Outer::tags, k::List<k::Text>>("tags"),
        jr::field<&Outer::any, k::Any>("any"));
    return jr::read_object(v, c, "Outer", table);
}

}  // namespace jrtest

namespace {

using namespace jrtest;

TEST(JsonRead, ReadsNestedKindsAndKeepsDefaults) {
    // The document leaves out "tags" and the second item's "n", and adds a key the table does not
    // know, which must be skipped whatever its value holds.
    auto o = jr::from_text<Outer>(
        R"({"items":[{"name":"a","n":1},{"name":"b"}],"series":{"x":[1,2.5]},"one weird/key~":{"name":"z"},)"
        R"("any":null,"unknown":[[{}]]})");
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->items, (std::vector<Inner>{{"a", 1}, {"b", std::nullopt}}));
    // The integer 1 is accepted where a number is wanted and becomes 1.0.
    EXPECT_EQ(o->series->at("x"), (std::vector<double>{1.0, 2.5}));
    EXPECT_EQ(o->one, (Inner{"z", std::nullopt}));
    EXPECT_TRUE(o->tags.empty());
    // A null leaves the optional empty; it does not become an optional that holds a JSON null.
    EXPECT_FALSE(o->any.has_value());
}

TEST(JsonRead, ErrorsNameProblemKindAndPlace) {
    struct Case {
        std::string json;
        std::string error;
    };
    // Each message is compared whole, so wording and path are both fixed here.
    // 18446744073709551615 is 2^64-1: it fits an unsigned 64-bit integer but not the signed one
    // the field holds, so the complaint is about its range and not its type.
    const std::vector<Case> cases = {
        {R"({"items":[{"name":"a"},{"n":1}]})", R"(missing field "name" in Inner at $.items[1])"},
        {R"({"series":{"x":[1,"2"]}})", R"(invalid type: string "2", expected number at $.series.x[1])"},
        {R"({"one weird/key~":{"name":5}})", R"(invalid type: integer 5, expected text (string) at $["one weird/key~"].name)"},
        {R"({"tags":null})", "invalid type: null, expected list (array) at $.tags"},
        {R"({"items":[{"name":"a","n":18446744073709551615}]})",
         "invalid value: integer 18446744073709551615 out of range, expected integer at $.items[0].n"},
        // Beyond what any integer type holds: the parser keeps them as floating-point values.
        {R"({"items":[{"name":"a","n":-9223372036854775809}]})",
         "invalid value: integer -9.223372036854776e+18 out of range, expected integer at $.items[0].n"},
        {R"({"items":[{"name":"a","n":18446744073709551616}]})",
         "invalid value: integer 1.8446744073709552e+19 out of range, expected integer at $.items[0].n"},
        {R"({"items":[{"name":"a","n":-9.5e18}]})",
         "invalid value: integer -9.5e+18 out of range, expected integer at $.items[0].n"},
        // In range, a floating-point value stays the wrong kind.
        {R"({"items":[{"name":"a","n":-9.2e18}]})",
         "invalid type: floating-point number -9.2e+18, expected integer at $.items[0].n"},
        {R"({"items":[{"name":"a","n":5.0}]})",
         "invalid type: floating-point number 5.0, expected integer at $.items[0].n"},
        {R"({"tags":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1]})",
         "invalid type: integer 1, expected text (string) at $.tags[1]"},
        {R"("x")", R"(invalid type: string "x", expected Outer (object) at $)"},
    };
    for (const auto& c : cases) {
        auto o = jr::from_text<Outer>(c.json);
        // This must stop the test on an unexpected success, since error() is read next.
        ASSERT_FALSE(o) << c.json;
        EXPECT_EQ(o.error(), c.error) << c.json;
    }
}

TEST(JsonRead, LongStringsAreShortenedInMessages) {
    // Length alone is no error: a string of 100 characters is accepted as a name.
    auto o = jr::from_text<Inner>(R"({"name": ")" + std::string(100, 'q') + R"("})");
    ASSERT_TRUE(o);
    // Both fields have the wrong type here, and only the refusal is checked, not which field is
    // named.
    auto bad = jr::from_text<Inner>(R"({"name": 1, "n": ")" + std::string(100, 'q') + R"("})");
    ASSERT_FALSE(bad);
    auto bad2 = jr::from_text<Inner>(R"({"name": "x", "n": ")" + std::string(100, 'q') + R"("})");
    ASSERT_FALSE(bad2);
    // Of the 100 characters the message keeps the first 40, then puts the dots inside the closing
    // quote.
    EXPECT_EQ(bad2.error(), R"(invalid type: string ")" + std::string(40, 'q') + R"(...", expected integer at $.n)");
}

TEST(JsonRead, DuplicatesAreFoundAtTheirOwnObject) {
    // The same key repeated in a sibling object or an unknown object does not count.
    EXPECT_TRUE(jr::from_text<Outer>(R"({"unknown":{"tags":1,"tags":2},"tags":["a"]})"));
    EXPECT_TRUE(jr::from_text<Outer>(R"({"items":[{"name":"a"},{"name":"b"}]})"));
    // The path must lead to the second item, the one with the repeated key, although the first
    // item has the same type.
    auto nested = jr::from_text<Outer>(R"({"items":[{"name":"a"},{"name":"b","n":1,"n":2}]})");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), R"(duplicate field "n" in Inner at $.items[1])");
    // The repeated key sits below a key with special characters, so the place of the duplicate
    // must still match the place being read.
    auto escaped = jr::from_text<Outer>(R"({"one weird/key~":{"name":"a","name":"b"}})");
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error(), R"(duplicate field "name" in Inner at $["one weird/key~"])");
    // Elements 0 and 2 are both wrong in this list. Only the refusal is asserted; the next list
    // has the duplicate alone and checks its message.
    auto top = jr::from_text<std::vector<Inner>>(R"([[1], {"name":"a"}, {"name":"a","name":"b"}])");
    ASSERT_FALSE(top);  // [1] is not an Inner; the first error found is reported
    auto list = jr::from_text<std::vector<Inner>>(R"([{"name":"a"}, {"name":"a","name":"b"}])");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), R"(duplicate field "name" in Inner at $[1])");
}

TEST(JsonRead, ScalarKindsFromBuiltValues) {
    // A floating-point value is refused as an integer even when it is whole.
    EXPECT_FALSE(jr::read_as<k::Integer>(Json(5.0)));
    EXPECT_EQ(*jr::read_as<k::Integer>(Json(-5)), -5);
    EXPECT_EQ(*jr::read_as<k::Number>(Json(7u)), 7.0);
    // JSON text has no way to write NaN, so it can only arrive in a built value. NaN is unequal to
    // itself, hence isnan instead of a comparison.
    EXPECT_TRUE(std::isnan(*jr::read_as<k::Number>(Json(std::nan("")))));
    // 2^31 is 2147483648, one more than the largest signed 32-bit integer.
    EXPECT_FALSE(jr::read_as<k::SmallInteger>(Json(std::uint64_t{1} << 31)));
    EXPECT_FALSE(jr::read_as<k::Flag>(Json(0)));
    EXPECT_FALSE(jr::read_as<k::Text>(Json(nullptr)));
    // The wrapper turns null into an empty optional, while plain Text above refuses null.
    EXPECT_EQ(*jr::read_as<k::Optional<k::Text>>(Json(nullptr)), std::nullopt);
    EXPECT_EQ(*jr::read_as<k::Any>(Json::array({1})), Json::array({1}));
    EXPECT_EQ(*jr::from_value<std::vector<std::int64_t>>(Json::array({1, 2})), (std::vector<std::int64_t>{1, 2}));
    // One unfit element fails the whole list; no partial result comes back.
    EXPECT_FALSE(jr::from_value<std::vector<std::int64_t>>(Json::array({1, 2.5})));
}

TEST(JsonRead, PositionalArrayFollowsDeclarationOrder) {
    // Keys sort differently from the declaration order: the array form must not follow the lookup table.
    struct Pos {
        std::string z;  // required
        // A default other than zero shows that an absent field keeps its initial value.
        std::int64_t a = 7;
        std::optional<std::string> m;
        bool operator==(const Pos&) const = default;
    };
    // Array positions follow this order: 0 is z, 1 is a, 2 is m. Sorted by key it would be a, m,
    // z, and ["x", 1, "y"] would put "x" into the integer field.
    static constexpr auto table = jr::fields(jr::field<&Pos::z, k::Text>("z", true), jr::field<&Pos::a, k::Integer>("a"),
                                             jr::field<&Pos::m, k::Text>("m"));
    // Parsing records repeated keys in dups, and read_fields reports them through the context.
    // Each call has its own dups, so a duplicate in one text cannot affect the next.
    auto read = [](const std::string& text) {
        jr::DuplicateKeys dups;
        auto v = jr::parse(text, dups);
        EXPECT_TRUE(v) << text;
        return jr::read_fields(*v, jr::Ctx(&dups), "Pos", table);
    };
    EXPECT_EQ(*read(R"(["x", 1, "y"])"), (Pos{"x", 1, "y"}));
    // A short array is allowed as long as the required field is there: the fields past its end
    // keep their defaults.
    EXPECT_EQ(*read(R"(["x"])"), (Pos{"x", 7, std::nullopt}));
    EXPECT_EQ(*read(R"(["x", 2, null])"), (Pos{"x", 2, std::nullopt}));
    EXPECT_EQ(*read(R"({"m":"y","z":"x"})"), (Pos{"x", 7, "y"}));
    // The lower bound is 1 because only z is required, and the upper bound is the three fields of
    // the table.
    EXPECT_EQ(read("[]").error(), "invalid length: array of 0, expected Pos with 1 to 3 elements at $");
    EXPECT_EQ(read(R"(["x",1,"y",2])").error(), "invalid length: array of 4, expected Pos with 1 to 3 elements at $");
    // Null is accepted at position 2, where the member is optional, but not at position 1, where
    // it is a plain integer.
    EXPECT_EQ(read(R"(["x", null])").error(), "invalid type: null, expected integer at $[1]");
    EXPECT_EQ(read(R"(true)").error(), "invalid type: boolean true, expected Pos (object or array) at $");
    // The parse itself succeeds on a repeated key; the error comes only when the fields are read.
    EXPECT_EQ(read(R"({"z":"x","z":"y"})").error(), R"(duplicate field "z" in Pos at $)");
}

TEST(JsonRead, RefusesNestingBeyondTheLimit) {
    // A depth of 2 gives [[]].
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    jr::DuplicateKeys dups;
    // The limit itself is still accepted; one level more is refused.
    EXPECT_TRUE(jr::parse(nested(jsonbound::kMaxDepth), dups));
    auto deep = jr::parse(nested(jsonbound::kMaxDepth + 1), dups);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "JSON nested deeper than 512 levels");
    // Far deeper input is refused the same way, without exhausting the stack.
    EXPECT_FALSE(jr::from_text<Outer>(R"({"any":)" + nested(200000) + "}"));
}

TEST(JsonRead, BoundedParseServesEitherJsonKind) {
    std::string objects;
    // Two rounds would give {"a":{"a":1}}. Objects must count towards the depth just as arrays do.
    for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
    objects += "1" + std::string(100000, '}');
    struct Case {
        std::string text;
        std::string error;  // empty: parses
    };
    // The keys "b" and "a" are out of alphabetical order on purpose: the ordered kind must keep
    // them so, where the plain kind sorts them.
    const std::vector<Case> cases = {
        {std::string(100000, '[') + std::string(100000, ']'), "JSON nested deeper than 512 levels"},
        {objects, "JSON nested deeper than 512 levels"},
        {std::string(512, '[') + std::string(512, ']'), ""},
        {R"({"b":1,"a":[2]})", ""},
        {"{", "JSON syntax error: parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"},
    };
    for (const auto& c : cases) {
        auto plain = jsonbound::parse_bounded<nlohmann::json>(c.text);
        auto ordered = jsonbound::parse_bounded<nlohmann::ordered_json>(c.text);
        // Only the first 40 characters are shown on failure, because some of these texts are
        // hundreds of thousands long.
        EXPECT_EQ(plain ? "" : plain.error(), c.error) << c.text.substr(0, 40);
        EXPECT_EQ(ordered ? "" : ordered.error(), c.error) << c.text.substr(0, 40);
        if (ordered) {
            // The library's own parser serves as the reference. It runs only on texts that were
            // accepted, so never on the deeply nested ones.
            EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(c.text).dump());
        }
    }
}

TEST(DebugFormat, TextsNumbersAndContainers) {
    namespace dbg = core::dbg;
    EXPECT_EQ(dbg::quote("a\"b\\c\n\t\x01\x7f\xc3\xa9"), R"("a\"b\\c\n\t\u{1}\u{7f})" "\xc3\xa9\"");
    struct NumCase {
        double v;
        std::string want;
    };
    // The cases sit on both sides of each switch to exponent form: 1e15 is written out but 1e16 is
    // not, and 0.00001 is written out but 1e-6 is not. Whole numbers written out end in .0, and
    // negative zero keeps its sign.
    const std::vector<NumCase> nums = {
        {1.5, "1.5"},       {3.0, "3.0"},           {0.0, "0.0"},          {-0.0, "-0.0"},
        {0.1, "0.1"},       {100.0, "100.0"},       {1e15, "1000000000000000.0"}, {1e16, "1e16"},
        {1.25e16, "1.25e16"}, {0.0001, "0.0001"},   {0.00001, "0.00001"},  {1e-6, "1e-6"},
        {-1.5e-7, "-1.5e-7"}, {123.456, "123.456"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : nums) EXPECT_EQ(dbg::number(c.v), c.want) << c.want;
    EXPECT_EQ(dbg::format(std::optional<std::string>("x")), R"(Some("x"))");
    EXPECT_EQ(dbg::format(std::optional<double>()), "None");
    EXPECT_EQ(dbg::format(std::optional<double>(1.5)), "Some(1.5)");
    EXPECT_EQ(dbg::format(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
    EXPECT_EQ(dbg::format(std::vector<int>{}), "[]");
    EXPECT_EQ(dbg::format(std::map<std::string, std::map<std::string, std::string>>{{"A1", {{"STOCK", "R"}}}}),
              R"({"A1": {"STOCK": "R"}})");
    EXPECT_EQ(dbg::format(std::pair<std::string, std::int64_t>{"NSDQ", 5}), R"(("NSDQ", 5))");
    // JSON values print in compact form without spaces, unlike the map above, and with keys
    // sorted, so "a" comes first though it was given last.
    EXPECT_EQ(dbg::format(std::optional<Json>(Json{{"b", "x"}, {"a", 1}})), R"(Some({"a":1,"b":"x"}))");
    EXPECT_EQ(dbg::format(Json("t\xff")), "\"t\xEF\xBF\xBD\"");  // invalid UTF-8 replaced, not thrown
    // With no fields added the name stands alone, without braces.
    EXPECT_EQ(dbg::Struct("Unit").str(), "Unit");
    EXPECT_EQ(dbg::Struct("P").field("a", 1).field("b", std::optional<bool>(true)).str(), "P { a: 1, b: Some(true) }");
}

}  // namespace
