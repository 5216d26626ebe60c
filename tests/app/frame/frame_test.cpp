// The application's windows on a virtual display: the real shell context, setup step and dispatcher.
#include "app/config.hpp"
#include "app/config_cmds.hpp"
#include "app/dispatch.hpp"
#include "app/lib.hpp"
#include "app/order_logger.hpp"
#include "app/shell_handle.hpp"
#include "app/shell_context.hpp"
#include "app/state.hpp"
#include "core/debug.hpp"
#include "runtime/runtime.hpp"
#include "support/webview_driver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using kxtest::pump_until;

namespace {

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kx-frame-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::string error;
        shell::App::Options opts;
        opts.data_dir = (dir_ / "webview").string();
        app_ = shell::App::create(app::build_shell_context(), std::move(opts), error);
        ASSERT_TRUE(app_) << error;
        app_->set_command_handler([a = app_.get()](const shell::Invocation& c) { return app::dispatch_command(*a, c); });
        ASSERT_TRUE(app_->open_window(app_->context().main_window));
        auto cfg = app::Kestrix2Config::defaults();
        cfg.l2.depth = 20;
        app::setup_app(*app_, cfg);
        ASSERT_TRUE(kxtest::wait_root(*app_, "main", "main"));
        kxtest::spy_events(*app_, "main");
    }
    void TearDown() override {
        app_.reset();
        // WebKit's storage process may still be writing here after the app is gone.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string invoke(const std::string& cmd, const nlohmann::ordered_json& args = nlohmann::ordered_json::object(),
                       const std::string& from = "main") {
        return kxtest::invoke(*app_, from, cmd, args);
    }

    std::string events_named(const std::string& label, const std::string& name) {
        return nlohmann::json::parse(kxtest::js(*app_, label,
                                                "return JSON.stringify(window.__got.filter(e => e[0] === " +
                                                    nlohmann::json(name).dump() + "))"))
            .get<std::string>();
    }

    fs::path dir_;
    std::unique_ptr<shell::App> app_;
};

TEST_F(FrameTest, SetupRegistersOneStateAndTheMainWindowTitle) {
    // The window opens as "kestrix2"; the page then names it with the build version.
    EXPECT_TRUE(pump_until([&] { return app_->window_title("main") == "kesTrix2 v0.1.1423 (4a35bf83)"; }))
        << app_->window_title("main").value_or("");
    auto state = app_->state<app::CombinedState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state->l2_depth.try_lock().value(), 20u);
    EXPECT_FALSE(*state->broker_connected.try_lock().value());
    EXPECT_FALSE(state->app_state.try_lock().value()->has_value());
    // A second registration leaves the first in place.
    app::setup_app(*app_, app::Kestrix2Config::defaults());
    EXPECT_EQ(app_->state<app::CombinedState>(), state);
}

TEST_F(FrameTest, InlineCommandsAnswerFromThePage) {
    EXPECT_EQ(invoke("get_version"), R"x({"ok":"0.1.1423 (4a35bf83)"})x");
    EXPECT_EQ(invoke("Get_Version"), R"x({"err":"Command Get_Version not found"})x");
    EXPECT_EQ(invoke("close_detached_panel"), R"x({"ok":null})x");  // never opened: nothing happens
    EXPECT_EQ(invoke("open_locator_panel"),
              R"x({"err":"invalid args `alwaysOnTop` for command `open_locator_panel`: command open_locator_panel missing required key alwaysOnTop"})x");
    EXPECT_FALSE(app_->has_window("locator-panel"));
    EXPECT_EQ(invoke("open_detached_panel", {{"alwaysOnTop", "yes"}}),
              R"x({"err":"invalid args `alwaysOnTop` for command `open_detached_panel`: invalid type: string \"yes\", expected a boolean"})x");
}

TEST_F(FrameTest, PanelHidesOnCloseAndComesBackAsTheSameWindow) {
    EXPECT_EQ(invoke("open_detached_panel", {{"alwaysOnTop", true}}), R"x({"ok":null})x");
    ASSERT_TRUE(kxtest::wait_root(*app_, "detached-panel", "detached"));
    EXPECT_EQ(app_->window_title("detached-panel"), "Positions & Orders");
    kxtest::js(*app_, "detached-panel", "window.__mark = 42; return true");

    ASSERT_TRUE(app_->close_window("detached-panel"));
    ASSERT_TRUE(pump_until([&] { return kxtest::events(*app_, "main") == R"([["detached-panel-closed",null]])"; }));
    EXPECT_TRUE(app_->has_window("detached-panel"));
    EXPECT_FALSE(app_->is_visible("detached-panel"));

    EXPECT_EQ(invoke("open_detached_panel", {{"alwaysOnTop", false}}), R"x({"ok":null})x");
    EXPECT_TRUE(app_->is_visible("detached-panel"));
    EXPECT_EQ(kxtest::js(*app_, "detached-panel", "return window.__mark"), "42");  // same page, state intact
    EXPECT_EQ(app_->window_count(), 2u);

    // The close command hides without announcing it.
    EXPECT_EQ(invoke("close_detached_panel"), R"x({"ok":null})x");
    EXPECT_FALSE(app_->is_visible("detached-panel"));
    EXPECT_EQ(kxtest::events(*app_, "main"), R"([["detached-panel-closed",null]])");
}

TEST_F(FrameTest, LocatorPanelAnnouncesItsCloseToEveryWindow) {
    EXPECT_EQ(invoke("open_locator_panel", {{"alwaysOnTop", false}}), R"x({"ok":null})x");
    ASSERT_TRUE(kxtest::wait_root(*app_, "locator-panel", "locator"));
    EXPECT_EQ(app_->window_title("locator-panel"), "Short Locates");
    kxtest::spy_events(*app_, "locator-panel");
    ASSERT_TRUE(app_->close_window("locator-panel"));
    for (const char* w : {"main", "locator-panel"}) {
        // The page's own start-up sends other events to every window meanwhile.
        EXPECT_TRUE(pump_until([&] { return events_named(w, "locator-panel-closed") == R"([["locator-panel-closed",null]])"; }))
            << w;
    }
    EXPECT_FALSE(app_->is_visible("locator-panel"));
    EXPECT_EQ(invoke("open_locator_panel", {{"alwaysOnTop", true}}), R"x({"ok":null})x");
    EXPECT_TRUE(app_->is_visible("locator-panel"));
}

TEST_F(FrameTest, ToggleDebugFlipsTheSwitchAndLogsEachChange) {
    const fs::path log = dir_ / "logs" / "debug.log";
    core::debug::init(log, false);
    EXPECT_EQ(invoke("toggle_debug"), R"({"ok":{"enabled":true,"log_file":")" + log.string() + "\"}}");
    EXPECT_EQ(invoke("toggle_debug"), R"({"ok":{"enabled":false,"log_file":")" + log.string() + "\"}}");
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const auto on = s.find("] [debug] Debug logging ENABLED by user\n");
    const auto off = s.find("] [debug] Debug logging DISABLED by user\n");
    ASSERT_NE(on, std::string::npos);
    ASSERT_NE(off, std::string::npos);
    EXPECT_LT(on, off);
}

TEST_F(FrameTest, TaskCommandsAnswerThePageFromTheRuntime) {
    // Setup registers no runtime: the first task command (the page's own start-up sends some)
    // creates the shell's one runtime, and every later one uses it.
    EXPECT_EQ(invoke("get_ui_settings"), R"x({"ok":{"splash_timeout_secs":60,"theme":null,"auto_connect_broker":false}})x");
    auto runtime = app_->state<rt::Runtime>();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(invoke("save_theme", {{"theme", 1}}),
              R"x({"err":"invalid args `theme` for command `save_theme`: invalid type: integer `1`, expected a string"})x");
    EXPECT_EQ(app_->state<rt::Runtime>(), runtime);
}

TEST_F(FrameTest, CloseWindowCommandEndsTheApplication) {
    EXPECT_EQ(invoke("close_window"), R"x({"ok":null})x");
    EXPECT_EQ(app_->run(), 0);
}

TEST_F(FrameTest, ClosingTheMainWindowEndsTheApplicationEvenWithAPanelShown) {
    EXPECT_EQ(invoke("open_detached_panel", {{"alwaysOnTop", false}}), R"x({"ok":null})x");
    std::thread([a = app_.get()] { shell::App::post([a] { a->close_window("main"); }); }).detach();
    EXPECT_EQ(app_->run(), 0);
}

// Orders still queued when the main window closes are in the order log once the teardown is done.
TEST_F(FrameTest, ClosingDrainsTheOrderLogInTime) {
    auto state = app_->state<app::CombinedState>();
    const fs::path db = dir_ / "orders.db";
    auto logger = app::OrderLogger::start_at(db);
    ASSERT_TRUE(logger) << logger.error();
    std::vector<core::types::Order> orders(200);
    for (std::size_t i = 0; i < orders.size(); ++i) orders[i].order_id = "o" + std::to_string(i);
    logger->log_orders("acc", orders);
    *state->order_logger.try_lock().value() = std::move(*logger);
    ASSERT_TRUE(app_->close_window("main"));
    EXPECT_EQ(app_->run(), 0);

    const app::Teardown t = app::end_after_loop(*app_, std::chrono::seconds(20), std::chrono::seconds(20));
    EXPECT_TRUE(t.in_time);
    EXPECT_FALSE(state->order_logger.try_lock().value()->has_value());
    EXPECT_EQ(app::query_session_orders_at(db).value().size(), orders.size());
}

// The main window closes while a command waits for the configuration and a blocking job never
// returns (a keyring prompt nobody answers): the teardown still ends within its bounds, and the
// command's late reply goes nowhere.
TEST_F(FrameTest, ClosingWithASlowCommandInFlightEndsWithinTheBound) {
    auto state = app_->state<app::CombinedState>();
    auto handle = app::shell_handle(*app_);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(handle->runtime().blocking_pool().submit([released] { released.wait(); }));
    // The page's start-up commands take the configuration briefly too.
    decltype(state->config.try_lock()) held;
    ASSERT_TRUE(pump_until([&] {
        held = state->config.try_lock();
        return held.has_value();
    }));

    int dispatched = 0;
    app_->set_command_handler([&](const shell::Invocation& c) {
        if (c.command() == "get_ui_settings") ++dispatched;
        return app::dispatch_command(*app_, c);
    });
    kxtest::js(*app_, "main",
               "window.webkit.messageHandlers.kestrix.postMessage(JSON.stringify("
               "{kind:'invoke',cmd:'get_ui_settings',args:{}})); return true");
    ASSERT_TRUE(pump_until([&] { return dispatched >= 1; }));
    ASSERT_TRUE(app_->close_window("main"));
    EXPECT_EQ(app_->run(), 0);

    const auto start = std::chrono::steady_clock::now();
    const app::Teardown t = app::end_after_loop(*app_, std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(t.in_time);
    EXPECT_LT(took, std::chrono::seconds(3));
    // The command's task was abandoned with the runtime's workers; letting its lock go and the job
    // end lets the teardown finish by itself, and the unanswered reply is dropped, off the loop.
    held.reset();
    release.set_value();
    EXPECT_EQ(t.done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
