#pragma once
// What command bodies see of the running application: events out, the async runtime, the shared
// state, the window layer (absent in a process without windows) and the exit. The shell adapter
// (shell_handle.hpp) implements it over shell::App; a windowless host implements it for tests.
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace shell {
class App;
}
namespace rt {
class Runtime;
}

namespace app {

struct CombinedState;

class AppHandle : public std::enable_shared_from_this<AppHandle> {
public:
    virtual ~AppHandle() = default;

    // Thread-safe; the payload is JSON text. emit goes to every window, emit_to to one.
    virtual void emit(std::string event, std::string payload_json) = 0;
    virtual void emit_to(std::string label, std::string event, std::string payload_json) = 0;
    // Thread-safe: asks the application to end with this exit code.
    virtual void exit(int code) = 0;

    // The shared state, none before setup.
    virtual std::shared_ptr<CombinedState> state() = 0;
    // The async runtime that command tasks run on. First called on the thread that dispatches.
    virtual rt::Runtime& runtime() = 0;
    // The window layer, main thread only; null where the process has no windows.
    virtual shell::App* windows() = 0;
    // Thread-safe: the windows that exist now, hidden ones included (0 without a window layer).
    virtual std::size_t window_count() = 0;
};

// One command call: name, calling window, arguments as JSON text and the way back to the caller.
// Copies share one answer, given exactly once from any thread; later answers are dropped.
class Call {
public:
    // The JSON text of the reply, or the error text.
    using Reply = std::expected<std::string, std::string>;
    using Answer = std::function<void(Reply)>;

    Call(std::string command, std::string window, std::string args_json, Answer answer);

    const std::string& command() const { return st_->command; }
    const std::string& window() const { return st_->window; }
    const std::string& args_json() const { return st_->args; }

    void resolve(std::string json_text) const { answer(Reply(std::move(json_text))); }
    void reject(std::string error) const { answer(std::unexpected(std::move(error))); }
    void answer(Reply r) const;

private:
    struct State {
        std::string command, window, args;
        Answer answer;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> st_;
};

}  // namespace app
