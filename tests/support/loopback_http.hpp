/*
 * Listens on a loopback port picked by the kernel and serves one connection at a time from a
 * background thread. For each connection serve() reads the request head, records its first line
 * under mutex_, sends the page and closes. The destructor raises stop_ and joins the thread before
 * closing the listening socket.
 */
#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 for window tests: every request gets the same page, and
// each request line is recorded. It stops by itself when destroyed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

class LoopbackHttp {
public:
    explicit LoopbackHttp(std::string page) : page_(std::move(page)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is still 0 at bind, which lets the kernel choose a free one;
        // getsockname then writes the real port back for url().
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses the listening socket.
        thread_ = std::thread([this] { serve(); });
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;
    ~LoopbackHttp() {
        stop_ = true;
        // An idle serve() sees stop_ within its 50 ms poll; one in the middle of a request
        // finishes that first, and each wait for more bytes can take up to 2 s.
        thread_.join();
        ::close(fd_);
    }

    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> requests() const {
        std::lock_guard lk(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            // The head may arrive in pieces, so the search covers everything received so far. The
            // blank line, the size cap, a 2 s silence or a closed peer ends the loop; a reply is
            // tried in each case.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lk(mutex_);
                // "GET /a HTTP/1.1\r\nHost: x" is stored as "GET /a HTTP/1.1". With no line end
                // the whole text is kept, so a client that sends nothing adds an empty string.
                // Recording before the reply means a test that has the page also finds its
                // request.
                requests_.push_back(head.substr(0, head.find("\r\n")));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                      std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
            (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::string page_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kxtest
