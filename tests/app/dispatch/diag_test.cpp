// The page's diagnostic commands and the DXtrade stream settings through the windowless back end:
// what reaches standard error, what each window is told, and what the configuration file keeps.
#include "harness_client.hpp"

#include "app/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kx_test::err;
using kx_test::Harness;
using kx_test::kNull;
using kx_test::ok;
using kx_test::OJson;
using kx_test::slurp;
using kx_test::TempDir;

// 2^64 - 1, or 18446744073709551615. It tests that 64-bit arguments survive the trip, and it lies
// above the 2^63 - 1 that a signed file integer can hold.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// D-Bus clients look for the session bus at this address. The socket does not exist, so a test run
// cannot touch the keyring of whoever runs it.
const std::map<std::string, std::string> kNoKeyring{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kx-bus"}};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". Callers put a trailing "\n" in the part when the match must reach the end of a
// line.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Wall-clock milliseconds since the Unix epoch, the same scale as the back end's ping answer. A
// steady clock has no such shared origin and could not be compared with it.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// GoogleTest builds a new fixture for each test, so every test has its own directory and process.
// The constructor starts nothing: a test calls start() once, with the environment it needs.
class Diag : public ::testing::Test {
protected:
    // A configuration whose [debug] table differs from the defaults, then the back end.
    Harness& start(std::map<std::string, std::string> env = {}) {
        // Starting from the full defaults and saving through the program's own writer puts all six
        // stream keys in the file, which file_tunables() relies on to find them.
        auto cfg = app::Kestrix2Config::defaults();
        cfg.debug.dx_periodic_log_secs = 45;
        cfg.debug.dx_reuse_tracking_id = false;
        cfg.debug.log_file = (dir.path() / "debug.log").string();
        // The file must exist before the harness starts, because the tests expect these values
        // from the first call on. EXPECT is used since ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(cfg.save_to(config_file()).has_value());
        // insert() leaves existing keys alone, so a test that passes its own bus address keeps it.
        env.insert(kNoKeyring.begin(), kNoKeyring.end());
        harness.emplace(dir.path(), std::move(env));
        return *harness;
    }
    fs::path config_file() const { return dir.path() / "cfg" / "kestrix2" / "config.toml"; }
    // The six stream settings as the file holds them.
    std::vector<std::string> file_tunables() const {
        // The result follows the key order of the loop, not the order in the file, so tests can
        // index it: 0 is keepalive, 1 HTTP refresh, 2 periodic log, 3 wire log.
        std::vector<std::string> out;
        const std::string text = slurp(config_file());
        for (const char* key : {"dx_keepalive_secs", "dx_http_refresh_secs", "dx_periodic_log_secs",
                                "dx_wire_log_enabled", "dx_reuse_http_session", "dx_reuse_tracking_id"}) {
            // The leading line feed ties the key to the start of a line, so a longer key that ends
            // in the same text cannot match.
            const auto at = text.find(std::string("\n") + key + " = ");
            // Cuts out the line without its line feeds. With the first one at 100 and
            // "dx_keepalive_secs = 20" after it, the next is at 123, so 22 characters are taken
            // from 101. On a last line without a line feed, substr() stops at the end of the text.
            out.push_back(at == std::string::npos ? "<missing>" : text.substr(at + 1, text.find('\n', at + 1) - at - 1));
        }
        return out;
    }

    // Declared before the harness and therefore destroyed after it: the process is let go before
    // its directory.
    TempDir dir;
    std::optional<Harness> harness;
};

// Builds the whole object that dxtrade_get_tunables should answer, so one comparison covers all
// six fields. The order of the arguments matches that of file_tunables().
OJson tunables(std::uint64_t keepalive, std::uint64_t refresh, std::uint64_t periodic, bool wire, bool reuse_http,
               bool reuse_tracking) {
    return OJson{{"keepalive_secs", keepalive},   {"http_refresh_secs", refresh},
                 {"periodic_log_secs", periodic}, {"wire_log_enabled", wire},
                 {"reuse_http_session", reuse_http}, {"reuse_tracking_id", reuse_tracking}};
}

TEST_F(Diag, PageLinesReachStandardErrorOneLineEach) {
    Harness& h = start();
    struct Case {
        std::string msg;
        std::string line;
    };
    // Line breaks, other control characters, the U+2028 and U+2029 separators and the
    // bidirectional marks come out as visible escapes. Tab, accented letters and close neighbours
    // such as U+2027 and U+202F pass unchanged, which pins the edges of the escaped ranges. The c1
    // literal is split because "\x9b31" would be read as one long hex escape.
    const std::vector<Case> cases = {
        {"", "[JS] \n"},
        {"listener registered: short-locate-update", "[JS] listener registered: short-locate-update\n"},
        {"two\nlines", "[JS] two\\nlines\n"},
        {"fake\r[JS] forged", "[JS] fake\\r[JS] forged\n"},
        {"\x1b[2Jcleared\x07", "[JS] \\u{1b}[2Jcleared\\u{7}\n"},
        {"tab\tand \xc3\xa9t\xc3\xa9", "[JS] tab\tand \xc3\xa9t\xc3\xa9\n"},
        {"c1 \xc2\x9b" "31m", "[JS] c1 \\u{9b}31m\n"},
        {"a\u2028[JS] forged", "[JS] a\\u{2028}[JS] forged\n"},
        {"a\u2029[JS] forged", "[JS] a\\u{2029}[JS] forged\n"},
        {"price \u202e01.01", "[JS] price \\u{202e}01.01\n"},
        {"marks \u200e\u200f\u061c \u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069 end",
         "[JS] marks \\u{200e}\\u{200f}\\u{61c} \\u{202a}\\u{202b}\\u{202c}\\u{202d} "
         "\\u{2066}\\u{2067}\\u{2068}\\u{2069} end\n"},
        {"kept \u2027\u202f\u061b \u00e9", "[JS] kept \u2027\u202f\u061b \u00e9\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.call("diag_log", OJson{{"msg", c.msg}}), ok(kNull)) << c.msg;
    // A number is not converted to text. The refusal names the argument, and the total at the end
    // shows that it logged no line.
    const auto refused = h.call("diag_log", OJson{{"msg", 5}});
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_NE(refused["err"].get<std::string>().find("`msg`"), std::string::npos) << refused;
    EXPECT_EQ(h.finish(), 0);

    const std::string log = h.stderr_text();
    // Each expected line ends in its line feed, so text added after the message would break the
    // match. Exactly one hit also rules out a line written twice.
    for (const Case& c : cases) EXPECT_EQ(count(log, c.line), 1u) << c.line << "\n---\n" << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a page line must not reach the terminal raw";
    // Twelve cases give twelve prefixes, and the messages with \r, U+2028 and U+2029 each carry
    // one more inside their text, which makes 15. A line from the refused call would make it 16.
    EXPECT_EQ(count(log, "[JS] "), cases.size() + 3) << "three forged-looking parts, no extra line: " << log;
}

// What the page sends reaches the debug log and standard error as one line per record, bounded: an
// order's symbol that carries a line feed and a time stamp forges no line of its own.
TEST_F(Diag, OrderTextsFromThePageForgeNoDebugLogLine) {
    Harness& h = start({{"KESTRIX_DEBUG", "1"}});
    // Shaped like a real record, with time stamp and tag, so it would pass for one if it ever
    // began a line.
    const std::string forged = "[2026-12-16 09:30:00.000] [order] FORGED fill";
    const OJson order{{"symbol", "AAPL\n" + forged + "\x1b[2J"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                      {"quantity", 10}, {"price", 187.45}, {"tif", "DAY"}};
    EXPECT_EQ(h.call("place_order", order), err("Invalid symbol: contains a control character"));
    OJson huge = order;
    // 10 << 20 is 10485760 bytes. They are all plain letters, so the length check is what refuses
    // this order, not the control-character check.
    huge["symbol"] = std::string(10 << 20, 'A');
    EXPECT_EQ(h.call("place_order", huge), err("Invalid symbol: longer than 64 bytes"));
    EXPECT_EQ(h.finish(), 0);

    // Both outputs have to hold the same records, so the file and standard error go through the
    // same checks.
    for (const std::string& log : {slurp(dir.path() / "debug.log"), h.stderr_text()}) {
        EXPECT_EQ(count(log, "\n" + forged), 0u) << log.substr(0, 2000);
        EXPECT_EQ(log.find('\x1b'), std::string::npos);
        EXPECT_EQ(count(log, "[order] place_order: symbol=AAPL\\n" + forged + "\\u{1b}[2J side=BUY"), 1u)
            << log.substr(0, 2000);
        const auto at = log.find("[order] place_order: symbol=AAAA");
        // The next check subtracts this position, so a missing record has to stop the test here.
        ASSERT_NE(at, std::string::npos);
        // 70 * 1024 is 71680 bytes, against more than ten million in the symbol. A record without
        // a closing line feed fails as well, since npos minus the position is huge.
        EXPECT_LT(log.find('\n', at) - at, 70u * 1024) << "one line carries a bounded part of its text";
    }
}

TEST_F(Diag, WindowLabelAndPing) {
    Harness& h = start();
    // The third argument of call() is the label of the window the command comes from, and the
    // command answers with that label.
    EXPECT_EQ(h.call("diag_get_window_label", OJson::object(), "locator-panel"), ok("locator-panel"));
    EXPECT_EQ(h.call("diag_get_window_label", OJson::object(), "main"), ok("main"));

    // The back end's time has to fall between two readings taken around the call. Both ends are
    // inclusive, as all three can land in the same millisecond.
    const std::uint64_t before = now_ms();
    const auto ping = h.call("diag_ping_locator", OJson{{"tick", 7}}, "main");
    const std::uint64_t after = now_ms();
    ASSERT_TRUE(ping.contains("ok") && ping["ok"].is_number_unsigned()) << ping;
    const auto ms = ping["ok"].get<std::uint64_t>();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_EQ(h.call("diag_ping_locator", OJson{{"tick", kMax}}, "locator-panel")["ok"].is_number(), true);
    for (const OJson& tick : {OJson(-1), OJson(2.5), OJson("7")}) {
        const auto r = h.call("diag_ping_locator", OJson{{"tick", tick}});
        ASSERT_TRUE(r.contains("err")) << tick;
        EXPECT_NE(r["err"].get<std::string>().find("`tick`"), std::string::npos) << r;
    }
    // The process is still running here, so these counts depend on each record being written
    // before its reply is read.
    const std::string log = h.stderr_text();
    EXPECT_EQ(count(log, "[diag/window] get_window_label -> locator-panel\n"), 1u) << log;
    EXPECT_EQ(count(log, "[diag/ping] from=main tick=7 backend_ms=" + std::to_string(ms) + "\n"), 1u) << log;
    EXPECT_EQ(count(log, "[diag/ping] from=locator-panel tick=18446744073709551615 backend_ms="), 1u) << log;
    EXPECT_EQ(count(log, "[diag/ping]"), 2u) << "refused calls write nothing: " << log;
}

TEST_F(Diag, TunablesStartFromTheFileAndEverySetterWritesAllSix) {
    Harness& h = start();
    // 45 and the last false come from the file written by start(); the other four are the
    // defaults.
    EXPECT_EQ(h.call("dxtrade_get_tunables"), ok(tunables(0, 0, 45, false, true, false)));
    EXPECT_NE(h.stderr_text().find("[diag/tunables] get keepalive=0 http_refresh=0 periodic_log=45 wire_log=false "
                                   "reuse_http=true reuse_tracking=false"),
              std::string::npos)
        << h.stderr_text();

    struct Step {
        std::string command;
        OJson args;
        OJson answer;
        std::string record;
        std::vector<std::string> file;
    };
    // The steps build on each other: each file list repeats the earlier changes and differs in one
    // entry. A step that is moved or added changes the lists of those after it.
    const std::vector<Step> steps = {
        {"dxtrade_set_keepalive_secs", {{"secs", 20}}, 20, "set keepalive_secs=20",
         {"dx_keepalive_secs = 20", "dx_http_refresh_secs = 0", "dx_periodic_log_secs = 45",
          "dx_wire_log_enabled = false", "dx_reuse_http_session = true", "dx_reuse_tracking_id = false"}},
        {"dxtrade_set_http_refresh_secs", {{"secs", 600}}, 600, "set http_refresh_secs=600",
         {"dx_keepalive_secs = 20", "dx_http_refresh_secs = 600", "dx_periodic_log_secs = 45",
          "dx_wire_log_enabled = false", "dx_reuse_http_session = true", "dx_reuse_tracking_id = false"}},
        {"dxtrade_set_periodic_log_secs", {{"secs", 0}}, 0, "set periodic_log_secs=0",
         {"dx_keepalive_secs = 20", "dx_http_refresh_secs = 600", "dx_periodic_log_secs = 0",
          "dx_wire_log_enabled = false", "dx_reuse_http_session = true", "dx_reuse_tracking_id = false"}},
        {"dxtrade_set_wire_log", {{"enabled", true}}, true, "set wire_log_enabled=true",
         {"dx_keepalive_secs = 20", "dx_http_refresh_secs = 600", "dx_periodic_log_secs = 0",
          "dx_wire_log_enabled = true", "dx_reuse_http_session = true", "dx_reuse_tracking_id = false"}},
        {"dxtrade_set_reuse_http_session", {{"enabled", false}}, false, "set reuse_http_session=false",
         {"dx_keepalive_secs = 20", "dx_http_refresh_secs = 600", "dx_periodic_log_secs = 0",
          "dx_wire_log_enabled = true", "dx_reuse_http_session = false", "dx_reuse_tracking_id = false"}},
        {"dxtrade_set_reuse_tracking_id", {{"enabled", true}}, true, "set reuse_tracking_id=true",
         {"dx_keepalive_secs = 20", "dx_http_refresh_secs = 600", "dx_periodic_log_secs = 0",
          "dx_wire_log_enabled = true", "dx_reuse_http_session = false", "dx_reuse_tracking_id = true"}},
        // 2^63 - 1 still fits the file.
        {"dxtrade_set_keepalive_secs", {{"secs", 9223372036854775807ULL}}, 9223372036854775807ULL,
         "set keepalive_secs=9223372036854775807",
         {"dx_keepalive_secs = 9223372036854775807", "dx_http_refresh_secs = 600", "dx_periodic_log_secs = 0",
          "dx_wire_log_enabled = true", "dx_reuse_http_session = false", "dx_reuse_tracking_id = true"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command + " " + s.args.dump());
        EXPECT_EQ(h.call(s.command, s.args), ok(s.answer));
        // The log is read whole each time, so every step needs a record of its own. The two
        // keepalive steps differ in value, and the line feed keeps a short number from matching a
        // longer one.
        EXPECT_EQ(count(h.stderr_text(), "[diag/tunables] " + s.record + "\n"), 1u) << h.stderr_text();
        EXPECT_EQ(file_tunables(), s.file);
    }
    EXPECT_EQ(h.call("dxtrade_get_tunables"),
              ok(tunables(9223372036854775807ULL, 600, 0, true, false, true)));

    // Values the shell refuses change neither the connector nor the file.
    const std::string file = slurp(config_file());
    for (const OJson& secs : {OJson(-1), OJson(2.5), OJson("5"), OJson(nullptr)}) {
        const auto r = h.call("dxtrade_set_keepalive_secs", OJson{{"secs", secs}});
        ASSERT_TRUE(r.contains("err")) << secs;
        EXPECT_NE(r["err"].get<std::string>().find("`secs`"), std::string::npos) << r;
    }
    // A flag has to be a JSON boolean; 1 is not taken for true.
    const auto flag = h.call("dxtrade_set_wire_log", OJson{{"enabled", 1}});
    ASSERT_TRUE(flag.contains("err")) << flag;
    EXPECT_EQ(slurp(config_file()), file);
    EXPECT_EQ(h.call("dxtrade_get_tunables")["ok"]["keepalive_secs"], 9223372036854775807ULL);
    EXPECT_EQ(count(h.stderr_text(), "config save failed"), 0u) << h.stderr_text();
}

TEST_F(Diag, IntervalsBeyondTheFilesIntegersKeepTheFileWritable) {
    Harness& h = start();
    // The second value is 2^63, one more than the largest the file can hold, so the two values
    // cover the far end and the exact edge of the range.
    for (const std::uint64_t secs : {kMax, std::uint64_t{9223372036854775808ULL}}) {
        SCOPED_TRACE(secs);
        EXPECT_EQ(h.call("dxtrade_set_http_refresh_secs", OJson{{"secs", secs}}), ok(secs));
        // The connector keeps the value; the file says never.
        EXPECT_EQ(h.call("dxtrade_get_tunables")["ok"]["http_refresh_secs"], secs);
        EXPECT_EQ(file_tunables()[1], "dx_http_refresh_secs = 0");
        // Later saves, of these settings and of the others, still work.
        EXPECT_EQ(h.call("dxtrade_set_wire_log", OJson{{"enabled", true}}), ok(true));
        EXPECT_EQ(file_tunables()[3], "dx_wire_log_enabled = true");
        EXPECT_EQ(h.call("save_theme", OJson{{"theme", "dark"}}), ok(kNull));
        EXPECT_NE(slurp(config_file()).find("theme = \"dark\""), std::string::npos);
    }
    // The space after the number makes sure that it ends there.
    EXPECT_NE(h.stderr_text().find("get keepalive=0 http_refresh=9223372036854775808 "), std::string::npos);
    EXPECT_EQ(count(h.stderr_text(), "save failed"), 0u) << h.stderr_text();
    // A value that fits replaces the 0 in the file, so the earlier large ones leave nothing
    // behind.
    EXPECT_EQ(h.call("dxtrade_set_http_refresh_secs", OJson{{"secs", 5}}), ok(5));
    EXPECT_EQ(file_tunables()[1], "dx_http_refresh_secs = 5");
}

TEST_F(Diag, EnvironmentIntervalsAreWrittenByTheFirstSetter) {
    Harness& h = start({{"DXTRADE_KEEPALIVE_SECS", "45"}, {"DXTRADE_PERIODIC_LOG_SECS", "+7"}});
    // The environment wins over the file: periodic_log is 7, not the 45 that start() saved, and
    // "+7" is read as 7.
    EXPECT_EQ(h.call("dxtrade_get_tunables"), ok(tunables(45, 0, 7, false, true, false)));
    EXPECT_EQ(file_tunables()[0], "dx_keepalive_secs = 0") << "nothing is written at start-up";
    // The flag was already false, yet the setter still saves. All six settings are written from
    // the values in use, which is how the two intervals from the environment reach the file.
    EXPECT_EQ(h.call("dxtrade_set_wire_log", OJson{{"enabled", false}}), ok(false));
    EXPECT_EQ(count(h.stderr_text(), "[diag/tunables] set wire_log_enabled=false\n"), 1u);
    EXPECT_EQ(file_tunables()[0], "dx_keepalive_secs = 45");
    EXPECT_EQ(file_tunables()[2], "dx_periodic_log_secs = 7");
}

TEST_F(Diag, AFailedSaveIsLoggedAndTheValueStillSet) {
    Harness& h = start();
    // A folder where the file should be: the write cannot replace it.
    fs::remove(config_file());
    fs::create_directory(config_file());
    // The answer is the new value even though the save fails; the log is the only place where the
    // failure shows.
    EXPECT_EQ(h.call("dxtrade_set_keepalive_secs", OJson{{"secs", 90}}), ok(90));
    EXPECT_EQ(h.call("dxtrade_get_tunables")["ok"]["keepalive_secs"], 90);
    const std::string log = h.stderr_text();
    EXPECT_EQ(count(log, "[diag/tunables] set keepalive_secs=90\n"), 1u) << log;
    EXPECT_EQ(count(log, "[diag/tunables] config save failed: "), 1u) << log;
    // The change is recorded before the save is tried. The two counts above guarantee that both
    // texts exist, so neither position is npos.
    EXPECT_LT(log.find("set keepalive_secs=90"), log.find("config save failed")) << log;
}

}  // namespace
