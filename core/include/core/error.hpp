#pragma once
// The one error type of the core library; its display text is what a command shows the user.
#include <optional>
#include <string>

namespace core {

class Error {
public:
    enum class Kind { Config, Login, Http, WebSocket, LiveAccountGuard, Connection, Broker };

    static Error config(std::string detail) { return Error(Kind::Config, std::move(detail)); }
    static Error login(std::string detail) { return Error(Kind::Login, std::move(detail)); }
    static Error http(std::string detail) { return Error(Kind::Http, std::move(detail)); }
    static Error websocket(std::string detail) { return Error(Kind::WebSocket, std::move(detail)); }
    // Nothing answered at the address: neither a setting nor the peer refused anything.
    static Error connection(std::string detail) { return Error(Kind::Connection, std::move(detail)); }
    // The broker refused a request or could not carry it out, or the request cannot go to it as
    // asked: no setting is at fault, and the text says what happened and what to do.
    static Error broker(std::string detail) { return Error(Kind::Broker, std::move(detail)); }
    static Error live_account_guard(std::string account, std::optional<bool> paper_money) {
        Error e(Kind::LiveAccountGuard, std::move(account));
        e.paper_money_ = paper_money;
        return e;
    }
    // An HTTP response with an error status; `body` is none when it could not be read.
    static Error http_status(int status, const std::string& url, const std::optional<std::string>& body);

    Kind kind() const noexcept { return kind_; }
    // The carried text; for the live-account guard, the account id.
    const std::string& detail() const noexcept { return detail_; }
    const std::string& account() const noexcept { return detail_; }
    std::optional<bool> paper_money() const noexcept { return paper_money_; }

    std::string to_string() const;

    bool operator==(const Error&) const = default;

private:
    Error(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
    std::optional<bool> paper_money_;
};

// The debug form of an optional flag: Some(true), Some(false) or None.
std::string debug_form(const std::optional<bool>& v);

}  // namespace core
