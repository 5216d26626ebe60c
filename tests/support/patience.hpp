#pragma once
// How long a test waits for an outcome that a quiet machine delivers at once. Generous on purpose:
// the suite also runs under the sanitizers on a two-core machine or with every core busy, and a
// wait that ends early only makes a failing test slower, never a passing one.
#include <chrono>
#include <thread>

namespace kxtest {

inline constexpr std::chrono::seconds kPatience{60};

// Waits, at most the common patience, until `ready` holds; whether it does.
template <class F>
bool eventually(F ready) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kxtest
