#pragma once
// Helpers shared by the DXtrade decoder tests.
#include "core/debug.hpp"
#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dxtest {

// Runs `f` with debug logging on and returns the debug-log lines it wrote (the bracketed time
// stripped), one per element.
template <class F>
std::vector<std::string> debug_lines_of(F&& f) {
    const bool was = core::debug::DEBUG_ENABLED.exchange(true);
    ::testing::internal::CaptureStderr();
    f();
    const std::string err = ::testing::internal::GetCapturedStderr();
    core::debug::DEBUG_ENABLED.store(was);
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[20") && line.size() > 26 && line[24] == ']') line.erase(0, 26);
        lines.push_back(line);
    }
    return lines;
}

// One message as the stream frames it: its length, a bar, the message.
inline std::string prefixed(const std::string& envelope) { return std::to_string(envelope.size()) + "|" + envelope; }

// Reads R from JSON text; the expected outcome is either a record or an error containing `error`.
template <class R>
struct ReadCase {
    std::string json;
    std::optional<R> want;
    std::string error = {};
};

template <class R>
void check_reads(const std::vector<ReadCase<R>>& cases) {
    for (const auto& c : cases) {
        auto got = core::json_read::from_text<R>(c.json);
        if (c.want) {
            ASSERT_TRUE(got) << c.json << " -> " << got.error();
            EXPECT_EQ(*got, *c.want) << c.json;
        } else {
            ASSERT_FALSE(got) << c.json << " read, but should fail";
            EXPECT_NE(got.error().find(c.error), std::string::npos) << c.json << " -> " << got.error();
        }
    }
}

}  // namespace dxtest
