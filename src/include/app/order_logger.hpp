#pragma once
// The order log: every order version the broker reports, written to "orders.db" by its own thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/types.hpp"

namespace app {

// A message to the writer thread.
struct LogEvent {
    struct Orders {
        std::string account_id;
        std::vector<core::types::Order> orders;
    };
    struct Shutdown {};

    std::variant<Orders, Shutdown> event;
};

namespace detail {
struct LogChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<LogEvent> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

// The sending end of the writer's unbounded channel. Copies share the channel; the channel closes
// when the last copy is gone. Sending never blocks.
class LogSender {
public:
    explicit LogSender(std::shared_ptr<detail::LogChannel> ch);
    LogSender(const LogSender& other);
    LogSender(LogSender&& other) noexcept;
    LogSender& operator=(const LogSender& other);
    LogSender& operator=(LogSender&& other) noexcept;
    ~LogSender();

    // False when the writer has ended.
    bool send(LogEvent ev) const;

private:
    void release() noexcept;
    std::shared_ptr<detail::LogChannel> ch_;
};

// Called on the writer thread for each order once the commit that stores it has returned.
using LoggedHook = std::function<void(const core::types::Order&)>;
// Called on the writer thread after each try that could not write, with how many orders wait.
using StalledHook = std::function<void(std::size_t waiting)>;

class OrderLogger {
public:
    // Starts the "order-logger" thread on "orders.db" in the configuration directory. Returns before
    // the database is opened: failures there are reported by the thread on standard error.
    static std::expected<OrderLogger, std::string> start();
    static std::expected<OrderLogger, std::string> start_at(const std::filesystem::path& db_path,
                                                            LoggedHook on_logged = {}, StalledHook on_stalled = {});

    // Queues copies of the orders under the account id; an empty list sends nothing.
    void log_orders(const std::string& account_id, const std::vector<core::types::Order>& orders) const;

    // Asks the writer to stop once everything queued before it is written; a failed send is ignored.
    void shutdown() const;
    // shutdown(), then waits until the writer has written its queue and closed the database, so
    // nothing queued is lost when the process exits. False when the timeout passed first.
    bool shutdown_and_wait(std::chrono::milliseconds timeout) const;
    // Ready once the writer thread has ended.
    const std::shared_future<void>& finished() const noexcept { return finished_; }

    LogSender sender;

private:
    OrderLogger(LogSender s, std::shared_future<void> finished);
    std::shared_future<void> finished_;
};

// "orders.db" in the configuration directory; none without one.
std::optional<std::filesystem::path> order_db_path();

// The orders logged on the current UTC day, newest first.
std::expected<std::vector<core::types::Order>, std::string> query_session_orders();
std::expected<std::vector<core::types::Order>, std::string> query_session_orders_at(
    const std::filesystem::path& db_path);

}  // namespace app
