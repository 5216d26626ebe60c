#pragma once
// Runs a test's coroutine body on an io_context driven by two threads, as the application's
// runtime drives its workers, and fails the test when it throws or does not end in time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace kxtest {

template <class F>
void run_on_two_threads(boost::asio::io_context& ctx, F body, std::chrono::seconds limit) {
    std::atomic<bool> done{false};
    std::exception_ptr err;
    boost::asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
        err = e;
        done = true;
        ctx.stop();
    });
    std::thread helper([&] { ctx.run_for(limit); });
    ctx.run_for(limit);
    helper.join();
    ASSERT_TRUE(done.load()) << "test body did not finish in time";
    if (err) {
        try {
            std::rethrow_exception(err);
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
}

}  // namespace kxtest
