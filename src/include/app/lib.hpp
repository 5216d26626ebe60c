#pragma once
// Program entry and start-up.
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

namespace shell {
class App;
}

namespace app {

struct DebugConfig;

// The process entry: parses the command line, applies --debug and runs. Returns the exit status.
int main_entry(int argc, char** argv);

// Caps the allocator's arenas; to be called first, before any thread starts.
void limit_allocator_arenas();

// Start-up followed by the event loop; returns the exit status once the application has ended.
int run();

// What is left once the event loop has ended: the order log is drained (at most `drain_limit`),
// then the runtime and its blocking pool stop. `in_time` is false when that took longer than both
// limits together; the work then goes on by itself and `done` becomes ready when it ends.
struct Teardown {
    bool in_time = false;
    std::shared_future<void> done;
};
Teardown end_after_loop(shell::App& app, std::chrono::milliseconds drain_limit, std::chrono::milliseconds stop_limit);

// A start-up override of a stream interval: the whole value a decimal u64, a leading "+" allowed.
std::optional<std::uint64_t> parse_env_secs(const char* value);

// The DXtrade stream settings of the [debug] table, then the interval overrides of the environment.
void apply_dx_tunables(const DebugConfig& debug);

}  // namespace app
