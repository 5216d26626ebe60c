/*
 * Checks how a log line is formatted and where it ends up. The format cases call format_line
 * directly, with the zone set through TZ; the fixture's tests point the process-wide log at a path
 * inside a fresh temporary folder with init, write while standard error is captured, then read the
 * file and its mode back. The path and the on/off switch are shared by the whole process, so a
 * fixture test calls init before it writes, and the fixture resets both afterwards. The later
 * tests cover links and foreign files, unusable paths, moving full files aside and writers on
 * several threads.
 */
#include "core/debug.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Reads in binary so that tests compare exact bytes. A file that cannot be opened gives "", the
// same as an empty one, so a test that must tell them apart checks fs::exists or the end of the
// text.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// setenv alone may not reach the C library's cached zone, so tzset follows it. The zone stays in
// force for later tests in the process; a test that compares stamps therefore sets its own.
void set_tz(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

// Gives a test its own folder, so files left by one test cannot satisfy or break another.
class DebugLog : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/kx-debuglog-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Takes the log off the test's own file and turns the switch off before the folder goes,
        // so a switch left on by one test does not carry into the next.
        core::debug::init(dir_ / "after-test.log", false);
        // With an error_code, remove_all reports a failure without throwing, so a cleanup problem
        // does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Runs `f` and returns what it wrote to standard error.
    template <class F>
    std::string stderr_of(F&& f) {
        ::testing::internal::CaptureStderr();
        // gtest allows one capture of standard error at a time, so `f` must not start another.
        f();
        return ::testing::internal::GetCapturedStderr();
    }
    fs::path dir_;
};

// Matches the stamp and the space after it, 26 characters in all. It is searched for, not
// anchored, so it proves the shape is present but not where it stands.
const std::regex kLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");

// `tz` is a POSIX zone string, whose offset is what must be added to local time to reach UTC. EST5
// is thus five hours behind UTC, and IST-5:30 is five and a half hours ahead.
struct FormatCase {
    const char* tz;
    sys_time<nanoseconds> when;
    std::string message;
    std::string expected;
};

TEST(DebugLogFormat, LocalTimeWithTruncatedMillisecondsAndTheMessageAsOneLine) {
    const auto t = sys_days{2026y / March / 5} + 9h + 30min + 1s + 42900us;  // 09:30:01.0429
    // Milliseconds are cut, never rounded: 1.0429 s shows .042 where rounding gives .043, and
    // adding 957000us makes .9999, which must stay .999 and not carry into the next second. The
    // 1969 case lies one microsecond before the epoch; cutting towards zero would print 1970-01-01
    // 00:00:00.000, so the cut has to go down to the earlier millisecond.
    const std::vector<FormatCase> cases = {
        {"UTC0", t, "[x] hello", "[2026-03-05 09:30:01.042] [x] hello\n"},
        {"EST5", t, "m", "[2026-03-05 04:30:01.042] m\n"},
        {"IST-5:30", t, "m", "[2026-03-05 15:00:01.042] m\n"},
        // The day changes with the zone.
        {"XYZ-15", t, "m", "[2026-03-06 00:30:01.042] m\n"},
        {"UTC0", t + 957000us, "m", "[2026-03-05 09:30:01.999] m\n"},
        {"UTC0", sys_days{1969y / December / 31} + 23h + 59min + 59s + 999999us, "m",
         "[1969-12-31 23:59:59.999] m\n"},
        // One message is one line, whatever it holds: nothing in it can end the line, forge the
        // next one or drive the terminal.
        {"UTC0", t, "a\nb\n", "[2026-03-05 09:30:01.042] a\\nb\\n\n"},
        {"UTC0", t, "[order] place_order: AAPL\n[2026-12-16 09:30:00.000] [order] FORGED fill",
         "[2026-03-05 09:30:01.042] [order] place_order: AAPL\\n[2026-12-16 09:30:00.000] [order] FORGED fill\n"},
        {"UTC0", t, "\x1b[2J\r\u202e" "01.01", "[2026-03-05 09:30:01.042] \\u{1b}[2J\\r\\u{202e}01.01\n"},
        {"UTC0", t, "", "[2026-03-05 09:30:01.042] \n"},
    };
    for (const auto& c : cases) {
        set_tz(c.tz);
        // The cases hold nanoseconds; the cast brings them to the clock's own duration, which may
        // be coarser on some platforms.
        EXPECT_EQ(core::debug::format_line(time_point_cast<system_clock::duration>(c.when), c.message), c.expected)
            << c.tz;
    }
    set_tz("UTC0");
    // A line carries a bounded part of a huge message, and says how much was left out.
    const std::string line = core::debug::format_line(system_clock::now(), "[tws] " + std::string(10 << 20, 'x'));
    // The message is a little over 10 MiB, while the whole line, with its stamp and its closing
    // note, has to stay under 66560 bytes.
    EXPECT_LT(line.size(), 65u * 1024);
    EXPECT_TRUE(line.ends_with(" more bytes]\n")) << line.substr(line.size() - 40);
}

TEST_F(DebugLog, WriteLineGoesToStderrAndFileWithTheSameBytes) {
    set_tz("UTC0");
    const auto path = dir_ / "a.log";
    // The switch is off here, and write_line must still write to both places.
    core::debug::init(path, false);
    const auto before = system_clock::now();
    const auto err = stderr_of([] { core::debug::write_line("[ws/diag] hello"); });
    const auto after = system_clock::now();
    const auto file = slurp(path);
    EXPECT_EQ(file, err);
    ASSERT_TRUE(std::regex_search(file, kLine));
    EXPECT_TRUE(file.ends_with("] [ws/diag] hello\n"));
    // The stamp is the current UTC time (TZ=UTC0), within the call's bounds.
    const std::string lo = core::debug::format_line(before, "").substr(0, 20);
    // The first 20 characters run from the bracket to the seconds, as in "[2026-03-05 09:30:01".
    // The fields have fixed widths and go from year down to second, so comparing the strings
    // compares the times, and a call within one second passes because equal stamps are accepted.
    const std::string hi = core::debug::format_line(after, "").substr(0, 20);
    const std::string got = file.substr(0, 20);
    EXPECT_TRUE(lo <= got && got <= hi) << lo << " " << got << " " << hi;
}

// stat follows links, so for a link this gives the mode of its target. The mask keeps just the
// nine permission bits, which is why 01000 can never be the result for a file that exists.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 01000;  // no such file: matches no mode
    return st.st_mode & 0777;
}

TEST_F(DebugLog, AppendsToExistingFile) {
    const auto path = dir_ / "a.log";
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before init looks at the file.
        std::ofstream(path) << "kept\n";
    }
    core::debug::init(path, false);
    stderr_of([] {
        core::debug::write_line("one");
        core::debug::write_line("two");
    });
    const auto file = slurp(path);
    EXPECT_TRUE(file.starts_with("kept\n["));
    // The bracket right after the newline shows that the second line starts where the first one
    // ended.
    EXPECT_NE(file.find("] one\n["), std::string::npos);
    EXPECT_TRUE(file.ends_with("] two\n"));
}

// Account ids, orders and the login's user name: the file and the folders made for it are
// owner-only whatever the umask, and a file an older run left readable is narrowed.
TEST_F(DebugLog, FileAndFoldersItMakesAreOwnerOnly) {
    // With a zero mask nothing is taken away from the requested modes, so 0600 and 0700 below can
    // come only from the log's own code. The mask belongs to the process, hence the restore at the
    // end.
    const mode_t old = ::umask(0);
    const auto fresh = dir_ / "made" / "deeper" / "fresh.log";
    core::debug::init(fresh, false);
    stderr_of([] { core::debug::write_line("x"); });
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(mode_of(dir_ / "made"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "made" / "deeper"), 0700u);

    const auto older = dir_ / "older.log";
    {
        std::ofstream(older) << "kept\n";
    }
    ASSERT_EQ(::chmod(older.c_str(), 0664), 0);
    core::debug::init(older, false);
    // Checked before a line is written: init itself narrows the file, without waiting for the
    // first write.
    EXPECT_EQ(mode_of(older), 0600u);
    stderr_of([] { core::debug::write_line("y"); });
    EXPECT_TRUE(slurp(older).starts_with("kept\n["));
    EXPECT_EQ(mode_of(older), 0600u);

    // A folder that was there keeps its mode; a device named as the log is left as it is.
    const auto shared = dir_ / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    core::debug::init(shared / "in-shared.log", false);
    stderr_of([] { core::debug::write_line("z"); });
    EXPECT_EQ(mode_of(shared), 0755u);
    EXPECT_EQ(mode_of(shared / "in-shared.log"), 0600u);
    // The device's mode is read first and compared afterwards, because it is the system's to
    // choose. Under root a chmod on it would succeed, so the comparison matters there.
    const unsigned null_mode = mode_of("/dev/null");
    core::debug::init("/dev/null", false);
    EXPECT_EQ(mode_of("/dev/null"), null_mode);
    ::umask(old);
}

// The log's path is often a shared folder such as /tmp: a link placed there, or a file of another
// user, never receives a line and keeps its mode; the lines still reach standard error.
TEST_F(DebugLog, NeverWritesThroughALinkNorIntoAnotherUsersFile) {
    // The target belongs to the user running the test, so in this half it is the link alone that
    // must stop the write.
    const auto target = dir_ / "someone-elses.txt";
    {
        std::ofstream(target) << "theirs\n";
    }
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    const auto link = dir_ / "kestrix2-debug.log";
    fs::create_symlink(target, link);
    core::debug::init(link, false);
    // Two lines are written so that the check below covers a line after the first refusal as well.
    auto err = stderr_of([] {
        core::debug::write_line("[order] one");
        core::debug::write_line("[order] two");
    });
    EXPECT_EQ(slurp(target), "theirs\n");
    EXPECT_EQ(mode_of(target), 0644u);
    // The link must be refused, not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(err.find("] [order] two\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[debug] " + link.string() + " is a link or another user's file"), std::string::npos) << err;

    // The link checks above have already run by now; without root the rest is reported as skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
    const auto planted = dir_ / "planted.log";
    {
        std::ofstream(planted) << "theirs\n";
    }
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    // Mode 0666 lets anyone write, so a refusal here has to come from the owner and not from the
    // permission bits.
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    core::debug::init(planted, false);
    err = stderr_of([] { core::debug::write_line("[order] three"); });
    EXPECT_EQ(slurp(planted), "theirs\n");
    EXPECT_EQ(mode_of(planted), 0666u);
    EXPECT_NE(err.find("] [order] three\n"), std::string::npos) << err;
}

// Files moved aside by an earlier run that left them readable by others are narrowed too; a link
// in their place is left alone.
TEST_F(DebugLog, OlderFilesLeftReadableAreNarrowed) {
    const auto path = dir_ / "big.log";
    const auto outside = dir_ / "outside.txt";
    {
        std::ofstream(outside) << "x";
        std::ofstream(path) << "now\n";
        std::ofstream(dir_ / "big.1.log") << "older\n";
        std::ofstream(dir_ / "big.3.log") << "oldest\n";
    }
    for (const auto& f : {path, dir_ / "big.1.log", dir_ / "big.3.log", outside})
        ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    // The link takes the place between big.1 and big.3, so narrowing has to pass over it and still
    // reach big.3.
    fs::create_symlink(outside, dir_ / "big.2.log");
    core::debug::init(path, false);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir_ / "big.1.log"), 0600u);
    EXPECT_EQ(mode_of(dir_ / "big.3.log"), 0600u);
    // Asks for the target by its own path, since a chmod through the link would have changed this
    // mode.
    EXPECT_EQ(mode_of(outside), 0644u);
}

TEST_F(DebugLog, InitCreatesMissingDirectoriesButNotTheFile) {
    const auto path = dir_ / "x" / "y" / "z" / "d.log";
    core::debug::init(path, true);
    EXPECT_TRUE(fs::is_directory(path.parent_path()));
    // init prepares the folders, and the file appears with the first line written.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(core::debug::LOG_PATH.get(), path);
    stderr_of([] { core::debug::write_line("first"); });
    EXPECT_TRUE(slurp(path).ends_with("] first\n"));
}

TEST_F(DebugLog, NewPathTakesLaterLinesAndLeavesOldFileUntouched) {
    const auto a = dir_ / "a.log";
    const auto b = dir_ / "b.log";
    core::debug::init(a, false);
    stderr_of([] { core::debug::write_line("to-a"); });
    // Taken before the switch of path, so that one stray byte added to the old file later would
    // show.
    const auto a_before = slurp(a);
    core::debug::init(b, false);
    stderr_of([] { core::debug::write_line("to-b"); });
    EXPECT_EQ(slurp(a), a_before);
    EXPECT_TRUE(slurp(b).ends_with("] to-b\n"));
    EXPECT_EQ(slurp(b).find("to-a"), std::string::npos);
}

TEST_F(DebugLog, UnwritablePathStillReachesStderr) {
    // A regular file where a directory is expected, and a directory where the file is expected.
    { std::ofstream(dir_ / "plain") << "x"; }
    fs::create_directory(dir_ / "isdir");
    // In the first path "plain" is a file, so no folder can be made below it; the second path is
    // itself a folder and cannot be opened for writing. In both cases init has to return normally.
    for (const auto& bad : {dir_ / "plain" / "sub" / "d.log", dir_ / "isdir"}) {
        // The switch is on because log() is tried next to write_line(), and log() prints nothing
        // while it is off.
        core::debug::init(bad, true);
        const auto err = stderr_of([] {
            core::debug::write_line("still here");
            core::debug::log("and here");
        });
        EXPECT_NE(err.find("] still here\n"), std::string::npos) << bad;
        EXPECT_NE(err.find("] and here\n"), std::string::npos) << bad;
    }
    EXPECT_EQ(slurp(dir_ / "plain"), "x");
}

TEST_F(DebugLog, DeletedFileIsRecreatedByNextLine) {
    const auto path = dir_ / "d.log";
    core::debug::init(path, false);
    stderr_of([] { core::debug::write_line("old"); });
    // Had the log kept writing to an open descriptor, the new line would go to the removed file
    // and the path would stay missing.
    fs::remove(path);
    stderr_of([] { core::debug::write_line("new"); });
    const auto file = slurp(path);
    EXPECT_TRUE(std::regex_search(file, kLine));
    EXPECT_TRUE(file.ends_with("] new\n"));
    EXPECT_EQ(file.find("old"), std::string::npos);
}

// A log that keeps growing is moved aside when full: a few owner-only files of bounded size, the
// newest lines in the named file, the oldest dropped.
TEST_F(DebugLog, FullFileIsMovedAsideAndTheOldestDropped) {
    // Under this common mask a file created with default modes is readable by others, so the 0600
    // checked below has to be requested by the log, also for the files it starts after a move.
    const mode_t old_mask = ::umask(022);
    const auto path = dir_ / "big.log";
    core::debug::init(path, false);
    const std::string pad(4000, 'p');
    const std::size_t lines = (core::debug::kOldFiles + 2) * core::debug::kMaxFileBytes / pad.size();
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < lines; ++i) core::debug::write_line("n" + std::to_string(i) + " " + pad);
    core::debug::write_line("last line");
    (void)::testing::internal::GetCapturedStderr();
    ::umask(old_mask);

    // Ordered from newest to oldest: the named file, then big.1, big.2 and so on. The loop over
    // neighbours below relies on this.
    std::vector<fs::path> files{path};
    for (std::size_t k = 1; k <= core::debug::kOldFiles; ++k)
        files.push_back(dir_ / ("big." + std::to_string(k) + ".log"));
    for (const auto& f : files) {
        ASSERT_TRUE(fs::exists(f)) << f;
        EXPECT_LE(fs::file_size(f), core::debug::kMaxFileBytes) << f;
        if (f != path) {
            // A file moved aside long before it was full would still pass the upper bound; this
            // lower one catches it.
            EXPECT_GT(fs::file_size(f), core::debug::kMaxFileBytes / 2) << "moved aside full: " << f;
        }
        EXPECT_EQ(mode_of(f), 0600u) << f;
    }
    EXPECT_FALSE(fs::exists(dir_ / ("big." + std::to_string(core::debug::kOldFiles + 1) + ".log")));
    EXPECT_TRUE(slurp(path).ends_with("] last line\n"));
    // The files follow one another: each older file ends with the line before the newer one's first.
    const auto first_number = [](const std::string& text) {
        // The three characters "] n" are skipped to land on the first digit, and the number ends
        // at the next space: "] n12 ppp" gives 12.
        const auto at = text.find("] n") + 3;
        return std::stoull(text.substr(at, text.find(' ', at) - at));
    };
    for (std::size_t k = 1; k < files.size(); ++k) {
        const std::string newer = slurp(files[k - 1]), older = slurp(files[k]);
        const std::string tail = older.substr(older.rfind("] n") + 3);
        // If the older file ends with n99, the newer one must begin with n100, so no line is lost
        // or repeated at a move. "last line" carries no number, but it sits in the named file, of
        // which just the first number is read.
        EXPECT_EQ(std::stoull(tail.substr(0, tail.find(' '))) + 1, first_number(newer)) << files[k];
    }
}

TEST_F(DebugLog, SwitchGatesLogButNotWriteLine) {
    const auto path = dir_ / "s.log";
    core::debug::init(path, false);
    auto err = stderr_of([] {
        core::debug::log("hidden");
        core::debug::write_line("always-1");
    });
    EXPECT_EQ(err.find("hidden"), std::string::npos);
    EXPECT_NE(err.find("always-1"), std::string::npos);

    core::debug::init(path, true);
    err = stderr_of([] { core::debug::log("shown"); });
    EXPECT_NE(err.find("] shown\n"), std::string::npos);

    // The toggle command flips the switch itself.
    bool cur = core::debug::DEBUG_ENABLED.load(std::memory_order_relaxed);
    // The weak exchange may fail without cause. A failure reloads `cur`, so the next try negates
    // the current value; the switch was on, and ends off.
    while (!core::debug::DEBUG_ENABLED.compare_exchange_weak(cur, !cur, std::memory_order_relaxed)) {
    }
    err = stderr_of([] {
        core::debug::log("hidden-again");
        core::debug::write_line("always-2");
    });
    // The file still holds the lines from earlier in this test, so just its tail, as long as the
    // captured text, is compared.
    EXPECT_EQ(err, slurp(path).substr(slurp(path).size() - err.size()));
    const auto file = slurp(path);
    // This also covers "hidden-again", which contains the same word.
    EXPECT_EQ(file.find("hidden"), std::string::npos);
    EXPECT_NE(file.find("] shown\n"), std::string::npos);
    EXPECT_TRUE(file.ends_with("] always-2\n"));
}

TEST_F(DebugLog, ConcurrentWritersNeverMixInsideALine) {
    const auto path = dir_ / "c.log";
    core::debug::init(path, false);
    constexpr int kThreads = 8, kLines = 200;
    const std::string pad(300, 'p');
    stderr_of([&] {
        std::vector<std::thread> threads;
        // `t` is captured by value, because the loop changes it while the threads already run.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    core::debug::write_line("t" + std::to_string(t) + " i" + std::to_string(i) + " " + pad);
            });
        // Joining inside the capture keeps all output in it, and a thread still joinable when the
        // vector is destroyed would end the program.
        for (auto& th : threads) th.join();
    });
    std::istringstream in(slurp(path));
    const std::regex whole(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] t\d+ i\d+ p{300})");
    int count = 0;
    // regex_match has to cover the whole line, so a piece of another thread's line fails it.
    // Together with the count of 8 * 200 = 1600 this shows that no line was torn, lost or doubled.
    for (std::string line; std::getline(in, line); ++count) ASSERT_TRUE(std::regex_match(line, whole)) << line;
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
