#pragma once
// An application handle for tests that run the commands in process: it records every event in
// the order of emission, as "<event> <payload>" lines, on the test's own runtime and state.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "runtime/runtime.hpp"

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
        std::lock_guard lk(m_);
        events_.push_back(event + " " + payload);
    }
    void emit_to(std::string, std::string event, std::string payload) override { emit(event, payload); }
    void exit(int) override {}
    std::shared_ptr<app::CombinedState> state() override { return state_; }
    rt::Runtime& runtime() override { return rt_; }
    shell::App* windows() override { return nullptr; }
    std::size_t window_count() override { return 0; }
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

}  // namespace kx_test
