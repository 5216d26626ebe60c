#pragma once
// Shared fixture: a real runtime, and a bounded wait for a coroutine's result.

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/patience.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

// ASSERT_* returns, which a coroutine cannot: this one ends a void coroutine instead.
#define CO_ASSERT_TRUE(cond)                   \
  do {                                         \
    if (!(cond)) {                             \
      ADD_FAILURE() << "expected: " << #cond; \
      co_return;                               \
    }                                          \
  } while (0)

namespace rt_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The common patience: the tests also run under ThreadSanitizer on a loaded two-core machine.
inline constexpr auto kTimeout = kxtest::kPatience;

class RuntimeTest : public ::testing::Test {
protected:
  rt::Runtime rt{rt::Runtime::Options{.workers = 3, .blocking = {}}};

  asio::any_io_executor ex() { return rt.executor(); }

  // Runs body on a strand of the runtime and returns its value; a hang ends the program.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto f = asio::co_spawn(asio::make_strand(rt.executor()), std::move(body), asio::use_future);
    if (f.wait_for(kTimeout) != std::future_status::ready) {
      std::fprintf(stderr, "test coroutine did not finish in time\n");
      std::abort();
    }
    return f.get();
  }
};

}  // namespace rt_test
