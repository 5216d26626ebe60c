#pragma once
// Drives real web views from a test: runs the GTK main loop until a condition holds and runs
// script in a window's page.
#include "shell/shell.hpp"
#include "support/patience.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kxtest {

// Page loads and script answers take as long as any other outcome on a busy machine.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs an async function body in the window's page; its result as JSON text.
inline std::string js(shell::App& app, const std::string& label, const std::string& body) {
    std::optional<std::string> result;
    std::string error;
    bool done = false;
    app.call_js(label, body, [&](std::optional<std::string> r, std::string e) {
        result = std::move(r);
        error = std::move(e);
        done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done; })) << "script timed out: " << body;
    EXPECT_TRUE(result) << error;
    return result.value_or("<error: " + error + ">");
}

inline bool wait_root(shell::App& app, const std::string& label, const std::string& root) {
    return pump_until(
        [&] { return js(app, label, "return document.querySelector('[data-root]')?.dataset.root ?? null") == "\"" + root + "\""; });
}

// Posts one raw bridge message from the page and gives the reply text.
inline std::string post(shell::App& app, const std::string& label, const nlohmann::ordered_json& msg) {
    const std::string reply = js(app, label,
                                 "return await window.webkit.messageHandlers.kestrix.postMessage(" +
                                     nlohmann::ordered_json(msg.dump()).dump() + ")");
    return nlohmann::json::parse(reply).get<std::string>();
}

// Invokes a command from the page, as the page's bridge does.
inline std::string invoke(shell::App& app, const std::string& label, const std::string& cmd,
                          const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    return post(app, label, {{"kind", "invoke"}, {"cmd", cmd}, {"args", args}});
}

// Records every event the page receives, serialised in the page so key order survives.
inline void spy_events(shell::App& app, const std::string& label) {
    js(app, label,
       "window.__got = []; const orig = window.__kx_event;"
       "window.__kx_event = (n, p) => { window.__got.push([n, p]); orig(n, p); }; return true");
}
inline std::string events(shell::App& app, const std::string& label) {
    return nlohmann::json::parse(js(app, label, "return JSON.stringify(window.__got)")).get<std::string>();
}

}  // namespace kxtest
