#pragma once
// A listening Unix socket in a directory of its own, where a test's stand-in for the session bus
// takes its clients: point DBUS_SESSION_BUS_ADDRESS at address(). Closed and removed at the end.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kx_test {

class BusListener {
public:
    // `name` goes into the directory's name.
    explicit BusListener(const std::string& name) {
        std::string tmpl = "/tmp/kx-" + name + ".XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        path_ = (dir_ / "bus").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (fd_ < 0 || path_.size() >= sizeof a.sun_path) throw std::runtime_error("socket");
        std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("bind");
    }
    BusListener(const BusListener&) = delete;
    BusListener& operator=(const BusListener&) = delete;
    ~BusListener() {
        ::close(fd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    int fd() const { return fd_; }
    std::string address() const { return "unix:path=" + path_; }

private:
    std::filesystem::path dir_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace kx_test
