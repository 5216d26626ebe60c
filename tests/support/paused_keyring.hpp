#pragma once
// Pauses the test session's Secret Service (the process that owns org.freedesktop.secrets on the
// session bus) with SIGSTOP, the way a store that stops answering looks to its clients, and lets
// it go on with SIGCONT, at the latest when the guard ends.
#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace kx_test {

inline pid_t secret_service_pid() {
    const char* cmd =
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd, "r"), ::pclose);
    if (!p) throw std::runtime_error("cannot run dbus-send");
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p.get())) out += buf;
    const auto at = out.find("uint32 ");
    if (at == std::string::npos) throw std::runtime_error("no Secret Service on the session bus: " + out);
    return static_cast<pid_t>(std::stol(out.substr(at + 7)));
}

class PausedKeyring {
public:
    PausedKeyring() : pid_(secret_service_pid()) {
        if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop the Secret Service");
    }
    ~PausedKeyring() { resume(); }
    PausedKeyring(const PausedKeyring&) = delete;
    PausedKeyring& operator=(const PausedKeyring&) = delete;

    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

private:
    pid_t pid_;
};

}  // namespace kx_test
