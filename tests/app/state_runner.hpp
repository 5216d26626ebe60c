#pragma once
// A test fixture with a real runtime: runs coroutines from the test's thread, and reads and writes
// fields of the shared state under their own locks. Every run is bounded: a body that hangs fails
// the test.
#include "app/state.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include "support/patience.hpp"

namespace kx_test {

class RuntimeTest : public ::testing::Test {
protected:
    rt::Runtime runtime_;

    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        auto done = std::make_shared<std::promise<T>>();
        auto fut = done->get_future();
        auto body = [](boost::asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
            p->set_value(co_await std::move(a));
        };
        rt::spawn(runtime_.executor(), body(std::move(aw), done));
        if (fut.wait_for(kxtest::kPatience) != std::future_status::ready)
            throw std::runtime_error("did not finish in 10 s");
        return fut.get();
    }
    void run(boost::asio::awaitable<void> aw) {
        auto wrap = [](boost::asio::awaitable<void> a) -> boost::asio::awaitable<bool> {
            co_await std::move(a);
            co_return true;
        };
        (void)run(wrap(std::move(aw)));
    }
    // Starts a coroutine and returns at once, so that several run at the same time; finish()
    // waits for its outcome, bounded like run().
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> aw) {
        auto done = std::make_shared<std::promise<T>>();
        auto fut = done->get_future();
        auto body = [](boost::asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
            p->set_value(co_await std::move(a));
        };
        rt::spawn(runtime_.executor(), body(std::move(aw), done));
        return fut;
    }
    std::future<bool> start(boost::asio::awaitable<void> aw) {
        auto wrap = [](boost::asio::awaitable<void> a) -> boost::asio::awaitable<bool> {
            co_await std::move(a);
            co_return true;
        };
        return start(wrap(std::move(aw)));
    }
    template <class T>
    T finish(std::future<T>& fut) {
        if (fut.wait_for(kxtest::kPatience) != std::future_status::ready)
            throw std::runtime_error("did not finish in time");
        return fut.get();
    }
    template <class T>
    T get(app::Locked<T>& field) {
        auto reading = [](app::Locked<T>& f) -> boost::asio::awaitable<T> {
            auto g = co_await f.lock();
            co_return *g;
        };
        return run(reading(field));
    }
    template <class T>
    void put(app::Locked<T>& field, T value) {
        auto writing = [](app::Locked<T>& f, T v) -> boost::asio::awaitable<void> {
            auto g = co_await f.lock();
            *g = std::move(v);
        };
        run(writing(field, std::move(value)));
    }
    // True once the task has ended, within 5 s.
    bool ended(rt::Task<void>& task) {
        auto waiting = [](rt::Task<void>& t) -> boost::asio::awaitable<bool> {
            auto done = co_await t.wait_for(kxtest::kPatience);
            co_return done;
        };
        return run(waiting(task));
    }
};

}  // namespace kx_test
