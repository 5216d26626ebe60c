/*
 * Pins how a command's arguments are read from JSON, down to the exact error text, and how a count
 * of seconds is read from a string. Arguments pass through two steps: parse_args turns the call's
 * text into a JSON object, then arg or opt_arg takes one key out of it as the requested type.
 * Failures come back as error values that name the command, so rewording a message breaks these
 * tests.
 */
#include "app/ipc_args.hpp"
#include "app/lib.hpp"

#include <gtest/gtest.h>

namespace {

using app::ipc::Json;

TEST(IpcArgs, MissingAndMistypedArgumentsNameKeyAndCommand) {
    const Json args = Json::parse(R"({"depth": -1, "price": "1.5", "ok": true, "tick": 2.5, "n": null})");
    EXPECT_EQ(app::ipc::arg<std::string>(args, "place_order", "symbol").error(),
              "invalid args `symbol` for command `place_order`: command place_order missing required key symbol");
    struct Case {
        const char* key;
        std::string error;
    };
    // A required u64 is never coerced: -1 does not wrap, 2.5 is not truncated, and null is a type
    // error here although opt_arg reads it as none.
    for (const Case& c : {Case{"depth", "invalid type: integer `-1`, expected u64"},
                          Case{"tick", "invalid type: floating point `2.5`, expected u64"},
                          Case{"n", "invalid type: null, expected u64"}}) {
        EXPECT_EQ(app::ipc::arg<std::uint64_t>(args, "set_l2_depth", c.key).error(),
                  "invalid args `" + std::string(c.key) + "` for command `set_l2_depth`: " + c.error);
    }
    // Optional covers absence, not a wrong type: the string "1.5" is refused rather than
    // converted.
    EXPECT_EQ(app::ipc::opt_arg<double>(args, "place_order", "price").error(),
              "invalid args `price` for command `place_order`: invalid type: string \"1.5\", expected a number");
    EXPECT_EQ(app::ipc::arg<bool>(args, "open_locator_panel", "ok").value(), true);
}

TEST(IpcArgs, OptionalArgumentsReadAbsentAndNullAsNone) {
    const Json args = Json::parse(R"({"price": null, "qty": 3, "syms": ["A", "B"]})");
    EXPECT_EQ(app::ipc::opt_arg<double>(args, "c", "price").value(), std::nullopt);
    EXPECT_EQ(app::ipc::opt_arg<double>(args, "c", "stopPrice").value(), std::nullopt);
    // The integer 3 satisfies both a double and an int64 request.
    EXPECT_EQ(app::ipc::opt_arg<double>(args, "c", "qty").value(), 3.0);
    EXPECT_EQ(app::ipc::arg<std::int64_t>(args, "c", "qty").value(), 3);
    EXPECT_EQ(app::ipc::arg<std::vector<std::string>>(args, "c", "syms").value(), (std::vector<std::string>{"A", "B"}));
    // One mistyped element fails the whole list; the valid "A" is not returned alone.
    EXPECT_FALSE(app::ipc::arg<std::vector<std::string>>(Json::parse(R"({"s":["A",1]})"), "c", "s"));
}

TEST(IpcArgs, ArgumentTextIsReadWithTheDepthBound) {
    struct Case {
        std::string text;
        std::string result;  // the arguments as JSON text, or the error
    };
    // Valid JSON that is not an object becomes an empty object, while malformed or too deeply
    // nested text is an error. The first case also requires key order to survive, b before a.
    const std::vector<Case> cases = {
        {R"({"b":1,"a":[2]})", R"({"b":1,"a":[2]})"},
        {"[1]", "{}"},
        {"null", "{}"},
        {R"({"theme":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "invalid args for command `save_theme`: JSON nested deeper than 512 levels"},
        {"{", "invalid args for command `save_theme`: JSON syntax error: parse error at line 1, column 2: syntax "
              "error while parsing object key - unexpected end of input; expected string literal"},
    };
    for (const auto& c : cases) {
        const auto args = app::ipc::parse_args("save_theme", c.text);
        // The echoed input is cut to 20 characters because the nested case is over 200,000 long.
        EXPECT_EQ(args ? args->dump() : args.error(), c.result) << c.text.substr(0, 20);
    }
}

TEST(StartupOverride, OnlyAWholeUnsignedDecimalCounts) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> expected;
    };
    // One leading plus is accepted. 18446744073709551615 is the largest 64-bit value; one more
    // gives none instead of wrapping to 0.
    for (const Case& c : {Case{"30", 30}, Case{"+30", 30}, Case{"0", 0}, Case{"18446744073709551615", UINT64_MAX},
                          Case{"18446744073709551616", std::nullopt}, Case{" 30", std::nullopt},
                          Case{"30s", std::nullopt}, Case{"-5", std::nullopt}, Case{"", std::nullopt},
                          Case{"+", std::nullopt}, Case{"++3", std::nullopt}, Case{"3.0", std::nullopt}}) {
        EXPECT_EQ(app::parse_env_secs(c.value), c.expected) << '"' << c.value << '"';
    }
    // std::getenv returns null for an unset variable, so null must read as none.
    EXPECT_EQ(app::parse_env_secs(nullptr), std::nullopt);
}

}  // namespace
