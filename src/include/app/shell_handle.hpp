#pragma once
// The application handle over the web-view shell.
#include "app/app_handle.hpp"
#include "shell/shell.hpp"

#include <memory>

namespace app {

class ShellAppHandle final : public AppHandle {
public:
    explicit ShellAppHandle(shell::App& app) : app_(app) {}

    void emit(std::string event, std::string payload_json) override;
    void emit_to(std::string label, std::string event, std::string payload_json) override;
    void exit(int code) override;
    std::shared_ptr<CombinedState> state() override;
    // The runtime the shell manages; one is created and managed on first use.
    rt::Runtime& runtime() override;
    shell::App* windows() override { return &app_; }
    std::size_t window_count() override { return app_.window_count(); }

private:
    shell::App& app_;
    // Owned by the shell's managed objects: tasks that hold this handle must not keep it alive.
    rt::Runtime* runtime_ = nullptr;
};

// The shell's one handle, created and managed on first use (main thread).
std::shared_ptr<ShellAppHandle> shell_handle(shell::App& app);

}  // namespace app
