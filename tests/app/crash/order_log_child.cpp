// Logs orders until it is killed, and writes each order id to standard output once the commit that
// stores it has returned. The crash test kills it with SIGKILL and checks every reported id is stored.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/order_logger.hpp"

namespace {

// The whole line in one write: a line on a pipe is then never split by the kill.
bool write_line(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DB_PATH\n", argv[0]);
        return 2;
    }
    std::mutex mutex;
    std::condition_variable progress;
    long long logged = 0;
    auto logger = app::OrderLogger::start_at(argv[1], [&](const core::types::Order& o) {
        write_line(o.order_id.value_or("?") + "\n");
        {
            std::lock_guard lock(mutex);
            ++logged;
        }
        progress.notify_one();
    });
    if (!logger) {
        std::fprintf(stderr, "%s\n", logger.error().c_str());
        return 1;
    }
    // Batches of varying size, never far ahead of the writer, so the queue stays small until the kill.
    constexpr long long kAhead = 400;
    long long sent = 0;
    for (int round = 0;; ++round) {
        std::vector<core::types::Order> batch(static_cast<std::size_t>(round % 17 + 1));
        for (auto& o : batch) {
            o.order_id = "o-" + std::to_string(sent++);
            o.version = 1;
            o.instrument = "AAPL";
            o.status = "WORKING";
        }
        logger->log_orders("ACC-1", batch);
        std::unique_lock lock(mutex);
        progress.wait(lock, [&] { return sent - logged < kAhead; });
    }
}
