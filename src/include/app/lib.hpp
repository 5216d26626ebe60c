#pragma once
// Program entry and start-up.
#include <cstdint>
#include <optional>
#include <string>

namespace app {

// The process entry: parses the command line, applies --debug and runs. Returns the exit status.
int main_entry(int argc, char** argv);

// Start-up followed by the event loop; returns the exit status once the application has ended.
int run();

// A start-up override of a stream interval: the whole value a decimal u64, a leading "+" allowed.
std::optional<std::uint64_t> parse_env_secs(const char* value);

}  // namespace app
