#pragma once
// A session bus that accepts every connection and never says a word: what a hung desktop keyring
// looks like from its clients. Point DBUS_SESSION_BUS_ADDRESS at address(). It reads and drops
// what clients send and notes when a client hangs up.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_listener.hpp"

namespace kx_test {

class SilentBus {
public:
    SilentBus() {
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;
    ~SilentBus() {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        for (int fd : clients_) ::close(fd);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    std::string address() const { return listener_.address(); }

    std::size_t accepted() const {
        std::lock_guard lk(mutex_);
        return accepted_;
    }
    // Waits until at least one client came and every client has hung up; false after `limit`.
    bool await_all_gone(std::chrono::milliseconds limit) const {
        std::unique_lock lk(mutex_);
        return changed_.wait_for(lk, limit, [&] { return accepted_ > 0 && gone_ == accepted_; });
    }

private:
    void run() {
        for (;;) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
            for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients_.push_back(fd);
                    std::lock_guard lk(mutex_);
                    ++accepted_;
                    changed_.notify_all();
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buf[512];
                if (::read(fds[i].fd, buf, sizeof buf) > 0) continue;
                ::close(fds[i].fd);
                std::erase(clients_, fds[i].fd);
                std::lock_guard lk(mutex_);
                ++gone_;
                changed_.notify_all();
            }
        }
    }

    BusListener listener_{"silent-bus"};
    int wake_[2] = {-1, -1};
    std::vector<int> clients_;  // the server thread's own
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t accepted_ = 0;
    std::size_t gone_ = 0;
    std::thread thread_;
};

}  // namespace kx_test
