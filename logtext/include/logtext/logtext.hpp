#pragma once
// Text from anywhere (the page, TWS, the platform, the market-data server) made safe for one log
// line: nothing in it can end the line, start a forged one, move the terminal's cursor or reorder
// what a viewer shows, and no one line carries more than a bounded number of bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace logtext {

// What one line carries at most, escapes included; what is cut is named by its size.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Whether `text` is strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. A NUL
// or any other control is a character like the rest.
bool is_utf8(std::string_view text);

// Controls (C0, DEL, C1), the line and paragraph separators and the invisible format characters
// (zero-width, direction marks, embeddings, overrides and isolates, the byte-order mark, tags):
// each either splits a record or makes text read as other text.
bool is_control_or_format(char32_t cp);

// Whether `text` holds one. A byte that starts no whole UTF-8 sequence counts as itself, so text
// that is not UTF-8 is judged by its bytes and never passed over.
bool has_control_or_format(std::string_view text);

// `text` as one line: a line feed and a carriage return as "\n" and "\r", every other control or
// format character as "\u{1b}" (a tab stays), a byte that is not UTF-8 as "\x{9b}"; the rest as it
// stands. Beyond `max_bytes` of result the text is cut on a character and " [cut: N more bytes]"
// says how much of the input was left out.
std::string escape(std::string_view text, std::size_t max_bytes = kMaxLineBytes);

// escape(line) and a line feed, written to standard error in one write.
void stderr_line(std::string_view line);

}  // namespace logtext
