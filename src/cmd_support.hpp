#pragma once
// What the command bodies share: blocking work on the pool with its failure as text, a copy of a
// locked field, plain lines on standard error and the look-up form of a symbol.
#include "app/app_handle.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "logtext/logtext.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace app::cmd {

inline void stderr_line(const std::string& line) { logtext::stderr_line(line); }

inline std::string task_error(const std::string& why) { return fmt::format("Task join error: {}", why); }

// Runs a blocking call on the pool; an exception that escapes it becomes the error, its text.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_pool(AppHandle& app, F f) {
    using R = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<R>) {
            auto work = rt::spawn_blocking(app.runtime().blocking_pool(), std::move(f));
            co_await std::move(work);
            co_return std::expected<void, std::string>{};
        } else {
            auto work = rt::spawn_blocking(app.runtime().blocking_pool(), std::move(f));
            R r = co_await std::move(work);
            co_return std::move(r);
        }
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
}

template <class T>
boost::asio::awaitable<T> read(rt::AsyncMutex<T>& field) {
    auto guard = co_await field.lock();
    co_return *guard;
}

// Full Unicode upper-casing of UTF-8 text ("ß" becomes "SS"); bytes that are not UTF-8 stay as
// they are.
std::string upper(std::string_view text);

}  // namespace app::cmd
