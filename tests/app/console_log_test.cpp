// The console log: every record is one line, whatever its text carries, and the level keeps its
// colour.
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "app/console_log.hpp"

namespace {

std::string read_all(std::FILE* f) {
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
}

TEST(ConsoleLog, EveryRecordIsOneEscapedLineWithItsLevelColoured) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex>>(
            file, spdlog::color_mode::always);
        spdlog::logger console("console", sink);
        console.set_formatter(app::console_formatter());
        console.info("L2: connecting via QUIC to {} for {}", "quic://127.0.0.1:4433",
                     "AAPL\n[2026-12-16 09:30:00.000] [info] FORGED [IBKR] ORDER 1 FILLED\x1b[2J\u202e");
        console.warn("L2 status: {}", std::string(1 << 20, 's'));
        console.info("plain");
        console.flush();
    }
    const std::string out = read_all(file);
    std::fclose(file);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out.substr(0, 400);
    EXPECT_NE(out.find("for AAPL\\n[2026-12-16 09:30:00.000] [info] FORGED [IBKR] ORDER 1 FILLED\\u{1b}[2J\\u{202e}\n"),
              std::string::npos)
        << out.substr(0, 400);
    EXPECT_LT(out.size(), 66u * 1024) << "a line carries a bounded part of its text";
    EXPECT_NE(out.find(" more bytes]\n"), std::string::npos);
    // The only escape sequences left are the level's own colour, on every line.
    const std::string green = "\x1b[32minfo\x1b[m";
    EXPECT_NE(out.find("[" + green + "] L2: connecting"), std::string::npos) << out.substr(0, 200);
    EXPECT_NE(out.find("[" + green + "] plain"), std::string::npos);
    // Info on and off twice; the warning's yellow and bold, then off.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\x1b'), 7);
}

}  // namespace
