#pragma once
// The order log: every order version the broker reports, written to "orders.db" by its own thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace app {

namespace detail {
struct OrderQueue;
struct LogSession;
}  // namespace detail

// Called on the writer thread for each order once the commit that stores it has returned.
using LoggedHook = std::function<void(const core::types::Order&)>;
// Called on the writer thread after each try that could not write, with how many orders wait.
using StalledHook = std::function<void(std::size_t waiting)>;

// A handle on the writer of one database. The orders handed to any handle of a database wait in
// one queue, in the order they were handed over, and one thread at a time writes them, oldest
// first: a handle started while an earlier one's orders still wait for room joins that writer
// rather than racing it. Copies share the handle; the last one gone shuts it down.
class OrderLogger {
public:
    // Starts the "order-logger" thread on "orders.db" in the configuration directory, or joins the
    // one still writing it. Returns before the database is opened: failures there are reported by
    // the thread on standard error. The hooks are those of the thread that starts.
    static std::expected<OrderLogger, std::string> start();
    static std::expected<OrderLogger, std::string> start_at(const std::filesystem::path& db_path,
                                                            LoggedHook on_logged = {}, StalledHook on_stalled = {});

    // Queues copies of the orders under the account id; an empty list, or one after the shutdown,
    // sends nothing.
    void log_orders(const std::string& account_id, const std::vector<core::types::Order>& orders) const;

    // Ends this handle; the writer stops once no handle is open and everything queued is written.
    void shutdown() const;
    // shutdown(), then waits until the writer has written its queue and closed the database, so
    // nothing queued is lost when the process exits. False when the timeout passed first.
    bool shutdown_and_wait(std::chrono::milliseconds timeout) const;
    // Ready once the writer thread that serves this handle has ended.
    const std::shared_future<void>& finished() const noexcept { return finished_; }

private:
    OrderLogger(std::shared_ptr<detail::LogSession> session, std::shared_future<void> finished);
    std::shared_ptr<detail::LogSession> session_;
    std::shared_future<void> finished_;
};

// "orders.db" in the configuration directory; none without one.
std::optional<std::filesystem::path> order_db_path();

// The orders of the current UTC day, newest first: those handed to the log and not yet written
// (a full disk), then those written, in the exact order they were written.
std::expected<std::vector<core::types::Order>, std::string> query_session_orders();
std::expected<std::vector<core::types::Order>, std::string> query_session_orders_at(
    const std::filesystem::path& db_path);

}  // namespace app
