#pragma once
// How long a test waits for an outcome that a quiet machine delivers at once. Generous on purpose:
// the suite also runs under the sanitizers on a two-core machine or with every core busy, and a
// wait that ends early only makes a failing test slower, never a passing one.
#include <chrono>

namespace kxtest {

inline constexpr std::chrono::seconds kPatience{30};

}  // namespace kxtest
