#pragma once
// An application handle for tests that run the commands in process: it records every event in
// the order of emission, as "<event> <payload>" lines, on the test's own runtime and state.
#include "app/app_handle.hpp"
#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "runtime/runtime.hpp"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kx_test {

class Recorder final : public app::AppHandle {
public:
    Recorder(rt::Runtime& rt, std::shared_ptr<app::CombinedState> s) : rt_(rt), state_(std::move(s)) {}
    void emit(std::string event, std::string payload) override {
        std::string line = event + " " + payload;
        {
            std::lock_guard lk(m_);
            events_.push_back(line);
        }
        if (after_emit) after_emit(line);
    }
    void emit_to(std::string, std::string event, std::string payload) override { emit(event, payload); }
    void exit(int) override {}
    std::shared_ptr<app::CombinedState> state() override { return state_; }
    rt::Runtime& runtime() override { return rt_; }
    shell::App* windows() override { return nullptr; }
    std::size_t window_count() override { return 0; }
    // Runs on the emitting thread once an event is recorded, before the emitter goes on: a test
    // steps in at that point. Set it before anything emits.
    std::function<void(const std::string&)> after_emit;
    // The events recorded since the last call.
    std::vector<std::string> take() {
        std::lock_guard lk(m_);
        return std::exchange(events_, {});
    }

private:
    rt::Runtime& rt_;
    std::shared_ptr<app::CombinedState> state_;
    std::mutex m_;
    std::vector<std::string> events_;
};

// Sends a command through the dispatcher as the page does; the answer arrives in the future.
inline std::future<app::Call::Reply> send_command(app::AppHandle& app, const std::string& cmd,
                                                  const std::string& args_json) {
    auto done = std::make_shared<std::promise<app::Call::Reply>>();
    auto answer = done->get_future();
    app::Call call(cmd, "main", args_json, [done](app::Call::Reply r) { done->set_value(std::move(r)); });
    if (!app::dispatch_command(app, call)) done->set_value(std::unexpected("not handled: " + cmd));
    return answer;
}

}  // namespace kx_test
