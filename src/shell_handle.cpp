/*
 * Connects app code to the shell. A Call carries one request and passes its reply to the stored
 * callback, while the handle forwards events and exit to shell::App. The handle and the runtime
 * are created on first use and registered with the app, where later lookups find them.
 */
#include "app/shell_handle.hpp"

#include "app/state.hpp"
#include "runtime/runtime.hpp"

namespace app {

Call::Call(std::string command, std::string window, std::string args_json, Answer answer)
    : st_(std::make_shared<State>()) {
    st_->command = std::move(command);
    st_->window = std::move(window);
    st_->args = std::move(args_json);
    st_->answer = std::move(answer);
}

void Call::answer(Reply r) const {
    // exchange returns the previous flag as it sets it, so only the first reply goes on and later
    // ones are dropped.
    if (st_->answered.exchange(true)) return;
    if (st_->answer) st_->answer(std::move(r));
}

void ShellAppHandle::emit(std::string event, std::string payload_json) {
    app_.emit(std::move(event), std::move(payload_json));
}

void ShellAppHandle::emit_to(std::string label, std::string event, std::string payload_json) {
    app_.emit_to(std::move(label), std::move(event), std::move(payload_json));
}

void ShellAppHandle::exit(int code) { app_.exit(code); }

std::shared_ptr<CombinedState> ShellAppHandle::state() { return app_.state<CombinedState>(); }

rt::Runtime& ShellAppHandle::runtime() {
    if (!runtime_) {
        auto rt = app_.state<rt::Runtime>();
        if (!rt) {
            rt = std::make_shared<rt::Runtime>();
            app_.manage(rt);
        }
        // Caches a non-owning pointer to skip later lookups; it is valid only while a shared_ptr
        // elsewhere keeps the runtime alive.
        runtime_ = rt.get();
    }
    return *runtime_;
}

std::shared_ptr<ShellAppHandle> shell_handle(shell::App& app) {
    auto h = app.state<ShellAppHandle>();
    if (!h) {
        h = std::make_shared<ShellAppHandle>(app);
        app.manage(h);
    }
    return h;
}

}  // namespace app
