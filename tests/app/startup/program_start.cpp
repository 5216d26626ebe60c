// The real program: command line, start-up lines and the debug log's stream-setting lines.
#include <gtest/gtest.h>
#include <functional>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../support/child_env.hpp"
#include "../../support/patience.hpp"

namespace fs = std::filesystem;

namespace {

// A file that can't be opened gives an empty string, not an error, so a stop condition may poll a
// log the program hasn't created yet.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ProgramRun {
    // Holds the raw word from waitpid, not the exit code; callers take that out with WEXITSTATUS.
    int status = -1;
    std::string out, err;
};

// Runs the program with `args` in `dir`; with `stop_when` it is stopped once that holds (or after the
// common patience).
ProgramRun run_program(const std::vector<std::string>& args, const fs::path& dir, const std::vector<std::string>& env,
                const std::function<bool()>& stop_when = {}) {
    // The child opens both files after its chdir, so `dir` has to be absolute; a relative one
    // would be resolved a second time from inside itself.
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    std::map<std::string, std::string> set;
    for (const auto& e : env) {
        const auto eq = e.find('=');
        // Splits at the first '=', so a value may hold more of them. An entry without one is
        // dropped, and of two with the same name the later wins.
        if (eq != std::string::npos) set[e.substr(0, eq)] = e.substr(eq + 1);
    }
    // Environment and argv are made before the fork, because a child forked from a process with
    // several threads may make only async-signal-safe calls until it execs. The argv pointers
    // borrow from `args`, which outlives the run.
    const kxtest::ChildEnv child_env(set);
    std::vector<char*> argv{const_cast<char*>(KX_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the exit handlers and the buffered output copied from the test process,
        // which exit would run a second time.
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
        // Closes only a spare descriptor: if open handed out 1 because stdout was closed, dup2(1,
        // 1) changes nothing and a close would lose the stream.
        if (o > 2) close(o);
        if (e > 2) close(e);
        execve(KX_PROGRAM, argv.data(), child_env.get());
        _exit(127);
    }
    ProgramRun r;
    // Without a condition there is no deadline: waitpid blocks until the program ends by itself,
    // which suits command lines that make it exit.
    if (stop_when) {
        const auto deadline = std::chrono::steady_clock::now() + kxtest::kPatience;
        while (!stop_when() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Sent whether the condition held or time ran out, and the result doesn't say which, so
        // callers check the outcome again.
        kill(pid, SIGTERM);
    }
    waitpid(pid, &r.status, 0);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kx-startup-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home");
    }
    void TearDown() override {
        // The program's web processes may outlive it by a moment and still write here.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::vector<std::string> env() const {
        return {"HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + (dir_ / "cfg").string()};
    }
    fs::path dir_;
};

TEST_F(Startup, CommandLineHelpAndErrors) {
    ProgramRun help = run_program({"--help"}, dir_, env());
    EXPECT_EQ(WEXITSTATUS(help.status), 0);
    EXPECT_NE(help.out.find("Talvern Trader 2 — Combined Trading + L2"), std::string::npos);
    EXPECT_NE(help.out.find("Enable debug logging to stderr"), std::string::npos);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--debug=1"}, {"extra"}, {"--version"}}) {
        ProgramRun r = run_program(bad, dir_, env());
        EXPECT_EQ(WEXITSTATUS(r.status), 2) << bad[0];
        EXPECT_EQ(r.out, "") << "nothing is logged before the command line is valid";
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(Startup, LogsItsStartAndWritesTheStreamSettingsToTheDebugLog) {
    fs::create_directories(dir_ / "cfg" / "kestrix2");
    std::ofstream(dir_ / "cfg" / "kestrix2" / "config.toml")
        << "[broker]\nbase_url = \"https://dx.test\"\n\n[debug]\nlog_file = \"logs/dbg.log\"\ndx_keepalive_secs = 0\ndx_wire_log_enabled = true\n";
    // The configured path is relative and is found here because the program is started with `dir_`
    // as its working directory.
    const fs::path log = dir_ / "logs" / "dbg.log";
    auto vars = env();
    vars.push_back("DXTRADE_KEEPALIVE_SECS=+30");
    vars.push_back("NO_COLOR=1");
    // Waits for the last of the six expected lines, so that the ones before it are in the file
    // when the program is stopped.
    ProgramRun r = run_program({"--debug"}, dir_, vars, [&] { return slurp(log).find("reuse_tracking_id") != std::string::npos; });
    EXPECT_NE(r.out.find("Starting kestrix2 v0.1.1423 (4a35bf83)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[diag/env] os=linux arch=x86_64 family=unix webview_version=Some(\""), std::string::npos);
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "NO_COLOR keeps colour codes out";
    const std::string text = slurp(log);
    const std::vector<std::string> lines = {
        "] [ws/diag] tunable updated: keepalive_secs=0\n",  "] [ws/diag] tunable updated: http_refresh_secs=0\n",
        "] [ws/diag] tunable updated: periodic_log_secs=30\n", "] [wire/cfg] wire_log_enabled=true\n",
        "] [ws/diag] tunable updated: reuse_http_session=true\n",
        "] [ws/diag] tunable updated: reuse_tracking_id=true\n"};
    // Each search starts where the previous line was found, so the lines must come in this order,
    // though others may stand between them.
    std::size_t at = 0;
    for (const auto& l : lines) {
        const auto found = text.find(l, at);
        ASSERT_NE(found, std::string::npos) << l << " in\n" << text;
        at = found;
    }
    // The key is part of the search because periodic_log_secs=30 is an expected line.
    EXPECT_EQ(text.find("keepalive_secs=30"), std::string::npos) << "the override writes no line";
}

// Masks off the file type and special bits: a regular file's 0100644 becomes 0644.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 01000;  // no such file: matches no mode
    return st.st_mode & 0777;
}

// A configuration folder and file an earlier run left readable by others are narrowed at start,
// before any save; the folder above them is not the program's and keeps its mode.
TEST_F(Startup, NarrowsAConfigurationLeftReadableByOthers) {
    const fs::path folder = dir_ / "cfg" / "kestrix2", file = folder / "config.toml";
    fs::create_directories(folder);
    std::ofstream(file) << "[broker]\nbase_url = \"https://dx.test\"\n";
    // Modes are set explicitly, since those given at creation depend on the umask of whoever runs
    // the tests.
    ASSERT_EQ(::chmod((dir_ / "cfg").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const std::string before = slurp(file);
    ProgramRun r = run_program({}, dir_, env(), [&] { return mode_of(folder) == 0700 && mode_of(file) == 0600; });
    EXPECT_EQ(mode_of(folder), 0700u) << r.err;
    EXPECT_EQ(mode_of(file), 0600u) << r.err;
    EXPECT_EQ(mode_of(dir_ / "cfg"), 0755u);
    EXPECT_EQ(slurp(file), before) << "only the mode changes";
}

}  // namespace
