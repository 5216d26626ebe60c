/*
 * Relays D-Bus traffic between clients and the real session bus, delaying or holding SearchItems
 * calls on the way. An acceptor thread pairs each client with its own bus connection in a Link,
 * whose three threads read the client, write the bus and copy answers back. Client messages pass
 * through a timed queue; look-ups are numbered across all links, and hold_after() and release()
 * decide by that number which may go. The bus address is read from the environment on
 * construction, so build the relay before pointing DBUS_SESSION_BUS_ADDRESS at it.
 */
#pragma once
// The test session's Secret Service made slow the way a loaded or remote keyring is: a relay in
// front of the session bus that holds each of its clients' look-ups (the store's SearchItems) for a
// while before passing it on, and can stop passing them on until released, as a keyring that stops
// answering in the middle of a call. Point a client's DBUS_SESSION_BUS_ADDRESS at address(); the
// relay connects to the bus this process uses. Messages keep their order; the bus's answers pass
// at once.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/bus_listener.hpp"

namespace kx_test {

// Two kinds of lock are used: mutex_ for the relay's delay, counters and hold, and Link::m for one
// link's queue. No thread holds both at once, so they have no locking order to keep.
class SlowKeyring {
public:
    using Clock = std::chrono::steady_clock;

    explicit SlowKeyring(std::chrono::milliseconds per_lookup) : delay_(per_lookup) {
        const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus) throw std::runtime_error("no session bus");
        upstream_ = bus;
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Started last, because the loop uses the upstream address, the listener and the wake pipe
        // at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    SlowKeyring(const SlowKeyring&) = delete;
    SlowKeyring& operator=(const SlowKeyring&) = delete;
    ~SlowKeyring() {
        {
            std::lock_guard lk(mutex_);
            // Set before the links are stopped: a writer held in wait_unheld() leaves only on a
            // change in the relay's own state.
            stopping_ = true;
            held_from_.reset();
            changed_.notify_all();
        }
        (void)!::write(wake_[1], "x", 1);
        // After this join no link can be added, so links_ may be walked without a lock.
        acceptor_.join();
        for (auto& l : links_) l->stop();
        links_.clear();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    std::string address() const { return listener_.address(); }

    void set_delay(std::chrono::milliseconds per_lookup) {
        std::lock_guard lk(mutex_);
        // Applies to look-ups read from now on; those already queued keep their due time.
        delay_ = per_lookup;
    }
    // Look-ups after the first `n` seen so far wait until release(), and everything sent after them.
    void hold_after(std::size_t n) {
        std::lock_guard lk(mutex_);
        // Numbers start at 0 and count from construction: with n = 2, look-ups 0 and 1 pass and
        // number 2 is the first held.
        held_from_ = n;
    }
    void release() {
        std::lock_guard lk(mutex_);
        held_from_.reset();
        changed_.notify_all();
    }
    std::size_t lookups() const {
        std::lock_guard lk(mutex_);
        return lookups_;
    }
    // Waits (at most `limit`) until a look-up is held.
    bool await_held(std::chrono::milliseconds limit) const {
        std::unique_lock lk(mutex_);
        // Counts look-ups held at this moment, so it can time out if the hold was released before
        // the call.
        return changed_.wait_for(lk, limit, [&] { return held_ > 0; });
    }

private:
    // One client's connection, relayed to a connection of its own on the bus.
    struct Link {
        SlowKeyring& relay;
        int client;
        int bus;
        std::thread up, down, out;
        std::mutex m;
        std::condition_variable cv;
        // To the bus, in order: when each may go, and its look-up number if it is one.
        std::deque<std::pair<Clock::time_point, std::string>> pending;
        // Runs parallel to `pending`: both are pushed and popped together under `m`, with an empty
        // entry for a message that is no look-up.
        std::deque<std::optional<std::size_t>> pending_numbers;
        bool closed = false;

        Link(SlowKeyring& r, int c, int b) : relay(r), client(c), bus(b) {}
        void start() {
            up = std::thread([this] { read_client(); });
            out = std::thread([this] { write_bus(); });
            // Answers skip the queue, so a delay or hold does not slow this direction.
            down = std::thread([this] { copy(bus, client); });
        }
        // Shutting the sockets down wakes threads blocked in read or send. The descriptors are
        // closed only after the joins, so no thread can touch a number that has been reused.
        void stop() {
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(bus, SHUT_RDWR);
            {
                std::lock_guard lk(m);
                closed = true;
                cv.notify_all();
            }
            relay.changed_.notify_all();
            up.join();
            out.join();
            down.join();
            ::close(client);
            ::close(bus);
        }

        void copy(int from, int to) {
            char buf[16384];
            for (;;) {
                const ssize_t n = ::read(from, buf, sizeof buf);
                if (n <= 0 || !write_all(to, buf, static_cast<std::size_t>(n))) break;
            }
            ::shutdown(to, SHUT_WR);
        }

        // Due times never fall along the queue. With a 200 ms delay, a look-up read at 0 ms is due
        // at 200; an ordinary message read at 50 ms also becomes due at 200, and a second look-up
        // read at 50 ms at 250.
        void push(std::string bytes, bool lookup) {
            Clock::time_point at = Clock::now();
            std::optional<std::size_t> number;
            if (lookup) {
                std::lock_guard lk(relay.mutex_);
                number = relay.lookups_++;
                at += relay.delay_;
            }
            std::lock_guard lk(m);
            // Nothing overtakes a message that waits.
            if (!pending.empty()) at = std::max(at, pending.back().first);
            pending.emplace_back(at, std::move(bytes));
            pending_numbers.emplace_back(number);
            cv.notify_all();
        }

        // The authentication lines pass as they come; from BEGIN on, whole messages.
        void read_client() {
            std::string buf;
            bool binary = false;
            char chunk[16384];
            for (;;) {
                const ssize_t n = ::read(client, chunk, sizeof chunk);
                if (n <= 0) break;
                buf.append(chunk, static_cast<std::size_t>(n));
                if (!binary) {
                    const auto begin = buf.find("BEGIN\r\n");
                    if (begin == std::string::npos) {
                        push(std::exchange(buf, {}), false);
                        continue;
                    }
                    // The 7 bytes of BEGIN and its line end go out with the text before them;
                    // whatever follows stays in `buf` as the start of the first binary message.
                    push(buf.substr(0, begin + 7), false);
                    buf.erase(0, begin + 7);
                    binary = true;
                }
                // One read may bring several messages or part of one. Complete ones are taken out
                // in turn and a remainder waits for the next read.
                for (;;) {
                    const auto size = message_size(buf);
                    if (!size || buf.size() < *size) break;
                    std::string msg = buf.substr(0, *size);
                    buf.erase(0, *size);
                    // Decided before the call, since `msg` may already be moved from when a second
                    // argument is evaluated.
                    const bool lookup = is_lookup(msg);
                    push(std::move(msg), lookup);
                }
            }
            std::lock_guard lk(m);
            closed = true;
            cv.notify_all();
        }

        void write_bus() {
            for (;;) {
                std::string bytes;
                {
                    std::unique_lock lk(m);
                    cv.wait(lk, [&] { return closed || !pending.empty(); });
                    if (pending.empty()) return;
                    const auto number = pending_numbers.front();
                    const auto at = pending.front().first;
                    // Unlocked so that read_client() can go on queueing during a hold. The front
                    // entry stays in place, since only this thread pops, and push() still sees it
                    // and keeps later messages behind it.
                    lk.unlock();
                    if (number && !relay.wait_unheld(*number)) return;
                    lk.lock();
                    // Returns false once the due time is reached with the link open, which means
                    // send. After a hold that outlasted the delay, that is immediately.
                    if (cv.wait_until(lk, at, [&] { return closed; })) return;
                    bytes = std::move(pending.front().second);
                    pending.pop_front();
                    pending_numbers.pop_front();
                }
                if (!write_all(bus, bytes.data(), bytes.size())) return;
            }
        }
    };

    // Whether a held look-up may go on; false when the relay stops first.
    bool wait_unheld(std::size_t number) {
        std::unique_lock lk(mutex_);
        if (held_from_ && number >= *held_from_) {
            ++held_;
            changed_.notify_all();
            // The number is compared again on each wake-up, so a changed limit can let this
            // look-up go while later ones stay held.
            changed_.wait(lk, [&] { return stopping_ || !held_from_ || number < *held_from_; });
            --held_;
        }
        return !stopping_;
    }

    static bool write_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return, where SIGPIPE would end the test process.
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    static std::uint32_t u32(const std::string& b, std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        // The first byte of a D-Bus message gives its byte order, 'B' for big-endian; the swap
        // suits a little-endian host.
        if (b[0] == 'B') v = __builtin_bswap32(v);
        return v;
    }
    static std::size_t align(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

    // A whole message's length from its fixed header, once that much has arrived.
    static std::optional<std::size_t> message_size(const std::string& b) {
        if (b.size() < 16) return std::nullopt;
        // The header fields start at byte 16, their length stands at 12 and the body length at 4.
        // Fields of 109 bytes and a body of 40 give align(125, 8) + 40 = 168.
        return align(16 + u32(b, 12), 8) + u32(b, 4);
    }

    // A method call named SearchItems: the store looking entries up.
    static bool is_lookup(const std::string& m) {
        if (m[1] != 1) return false;
        const std::size_t end = 16 + u32(m, 12);
        std::size_t at = 16;
        while (at + 4 <= end) {
            // Each header field starts on a multiple of 8, counted from the start of the message,
            // which is why `m` must hold exactly one message.
            at = align(at, 8);
            if (at + 4 > end) break;
            const char code = m[at];
            const char sig = m[at + 2];
            // Skips the field code and the variant's one-letter signature (length, letter, zero
            // byte). For a field at 16 holding a 24-byte object path, the length is at 20, the
            // text at 24, and `at` ends at 49; the next field starts at 56.
            at += 4;
            if (sig == 's' || sig == 'o') {
                at = align(at, 4);
                const std::uint32_t len = u32(m, at);
                // Code 3 is the member name, so the scan can end here whatever it says.
                if (code == 3) return std::string_view(m).substr(at + 4, len) == "SearchItems";
                at += 4 + len + 1;
            } else if (sig == 'g') {
                at += 1 + static_cast<unsigned char>(m[at]) + 1;
            } else if (sig == 'u') {
                at = align(at, 4) + 4;
            } else {
                return false;
            }
        }
        return false;
    }

    int connect_upstream() const {
        constexpr std::string_view kPath = "unix:path=";
        constexpr std::string_view kAbstract = "unix:abstract=";
        std::string_view addr = upstream_;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        socklen_t len = sizeof a;
        auto value = [&](std::string_view prefix) {
            std::string_view v = addr.substr(prefix.size());
            // Cuts off further address keys: "unix:path=/run/user/1000/bus,guid=1" yields
            // "/run/user/1000/bus".
            return std::string(v.substr(0, v.find(',')));
        };
        if (addr.starts_with(kPath)) {
            const std::string p = value(kPath);
            std::memcpy(a.sun_path, p.c_str(), std::min(p.size() + 1, sizeof a.sun_path));
        } else if (addr.starts_with(kAbstract)) {
            const std::string p = value(kAbstract);
            // An abstract name begins with a zero byte, already there from the zeroed struct. It
            // has no terminator, so `len` must mark its exact end.
            std::memcpy(a.sun_path + 1, p.data(), std::min(p.size(), sizeof a.sun_path - 1));
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + p.size());
        } else {
            throw std::runtime_error("unsupported bus address " + upstream_);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0)
            throw std::runtime_error("cannot reach the session bus");
        return fd;
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents) return;
            const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int bus = -1;
            try {
                bus = connect_upstream();
            } catch (const std::exception&) {
                ::close(client);
                continue;
            }
            // Held by pointer because the link's threads capture its address, which must not
            // change when the vector grows.
            links_.push_back(std::make_unique<Link>(*this, client, bus));
            links_.back()->start();
        }
    }

    std::string upstream_;
    BusListener listener_{"slow-keyring"};
    // One byte written by the destructor ends the acceptor's endless poll.
    int wake_[2] = {-1, -1};
    std::thread acceptor_;
    std::vector<std::unique_ptr<Link>> links_;  // the acceptor's own until it has ended
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::chrono::milliseconds delay_;
    std::size_t lookups_ = 0;
    std::optional<std::size_t> held_from_;
    std::size_t held_ = 0;
    bool stopping_ = false;
};

}  // namespace kx_test
