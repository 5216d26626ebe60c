// One log line from any text: nothing in it ends the line, drives the terminal or reorders what a
// viewer shows, and its length is bounded.
#include "logtext/logtext.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct EscapeCase {
    std::string text;
    std::string line;
};

TEST(LogText, EscapesWhatCouldForgeOrHideALine) {
    const std::vector<EscapeCase> cases = {
        {"", ""},
        {"[ibkr] order 7 rejected: margin", "[ibkr] order 7 rejected: margin"},
        {"x\nFORGED [IBKR] ORDER 1 FILLED", "x\\nFORGED [IBKR] ORDER 1 FILLED"},
        {"a\r\nb", "a\\r\\nb"},
        {std::string("NUL\0here", 8), "NUL\\u{0}here"},
        {"\x1b[2Jcleared\x07\x7f", "\\u{1b}[2Jcleared\\u{7}\\u{7f}"},
        {"tab\tkept \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88",
         "tab\tkept \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88"},
        // C1 as UTF-8 and as a lone byte, which some terminals take for CSI.
        {"c1 \xc2\x9b" "31m", "c1 \\u{9b}31m"},
        {"raw \x9b" "31m", "raw \\x{9b}31m"},
        // Not UTF-8: overlong, a surrogate, cut short, above U+10FFFF.
        {"\xc0\x8a|\xed\xa0\x80|\xe2\x80|\xf4\x90\x80\x80",
         "\\x{c0}\\x{8a}|\\x{ed}\\x{a0}\\x{80}|\\x{e2}\\x{80}|\\x{f4}\\x{90}\\x{80}\\x{80}"},
        {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
        {"price \u202e01.01", "price \\u{202e}01.01"},
        {"\u200b\u200e\u061c\u2066\u2069\ufeff\u00ad", "\\u{200b}\\u{200e}\\u{61c}\\u{2066}\\u{2069}\\u{feff}\\u{ad}"},
        {"tag \xf3\xa0\x80\x81x", "tag \\u{e0001}x"},
        {"kept \u2027\u202f\u061b", "kept \u2027\u202f\u061b"},
    };
    for (const auto& c : cases) EXPECT_EQ(logtext::escape(c.text), c.line) << c.line;
}

TEST(LogText, BoundsALineOnACharacterAndSaysHowMuchWasCut) {
    EXPECT_EQ(logtext::escape("abcdef", 6), "abcdef");
    EXPECT_EQ(logtext::escape("abcdefgh", 6), "abcdef [cut: 2 more bytes]");
    // A character or an escape is kept whole or left out whole.
    EXPECT_EQ(logtext::escape("abcde\xc3\xa9xyz", 6), "abcde [cut: 5 more bytes]");
    EXPECT_EQ(logtext::escape("abc\x1b" "def", 6), "abc [cut: 4 more bytes]");
    const std::string big(10 * 1024 * 1024, 'A');
    const std::string line = logtext::escape(big);
    EXPECT_EQ(line, std::string(logtext::kMaxLineBytes, 'A') + " [cut: " +
                        std::to_string(big.size() - logtext::kMaxLineBytes) + " more bytes]");
    // Escapes count towards the bound: a flood of control bytes cannot grow six-fold past it.
    const std::string escapes = logtext::escape(std::string(1024 * 1024, '\x1b'));
    EXPECT_LE(escapes.size(), logtext::kMaxLineBytes + 40);
    EXPECT_EQ(escapes.find('\x1b'), std::string::npos);
}

TEST(LogText, FindsControlAndFormatCharactersByCharacterOrByByte) {
    for (const std::string& bad :
         {std::string("A\0", 2), std::string("A\tB"), std::string("A\x85"), std::string("A\xc2\x85"),
          std::string("\u202eA"), std::string("A\u2028"), std::string("A\u200b"), std::string("\xf3\xa0\x80\xa1")})
        EXPECT_TRUE(logtext::has_control_or_format(bad)) << logtext::escape(bad);
    for (const std::string& good : {std::string("AAPL"), std::string("BRK.B"), std::string("\xc3\x89" "A"),
                                   std::string("A\u2027"), std::string("\xc0")})
        EXPECT_FALSE(logtext::has_control_or_format(good)) << logtext::escape(good);
}

TEST(LogText, TellsStrictUtf8FromTheRest) {
    for (const std::string& good :
         {std::string(""), std::string("AAPL"), std::string("NUL\0in", 6), std::string("\x7f"),
          std::string("\xc2\x80"), std::string("\xdf\xbf"), std::string("\xe0\xa0\x80"), std::string("\xed\x9f\xbf"),
          std::string("\xee\x80\x80"), std::string("\xef\xbf\xbf"), std::string("\xf0\x90\x80\x80"),
          std::string("\xf4\x8f\xbf\xbf"), std::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88")})
        EXPECT_TRUE(logtext::is_utf8(good)) << logtext::escape(good);
    // Overlong forms, surrogates, above U+10FFFF, bytes no character starts with, and cut short.
    for (const std::string& bad :
         {std::string("\xc0\x80"), std::string("\xc1\xbf"), std::string("\xe0\x9f\xbf"),
          std::string("\xf0\x8f\xbf\xbf"), std::string("\xed\xa0\x80"), std::string("\xed\xbf\xbf"),
          std::string("\xf4\x90\x80\x80"),
          std::string("\xf5\x80\x80\x80"), std::string("\xff"), std::string("A\x80"), std::string("\xc3"),
          std::string("\xe2\x82"), std::string("\xf0\x9f\x93"), std::string("\xe2\x28\xa1"),
          std::string("ok \xc3\xa9 then \xc3")})
        EXPECT_FALSE(logtext::is_utf8(bad)) << logtext::escape(bad);
}

}  // namespace
