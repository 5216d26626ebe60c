#pragma once
// The one error of the TWS API client. Its text is what callers show and search: a connect
// refused by the OS keeps the OS wording ("Connection refused"), a connection TWS drops during
// the handshake says "early eof" and "failed to fill whole buffer", a rejected client id keeps
// TWS's code 326 and its "already in use".
#include <string>

#include "tws/messages.hpp"

namespace tws {

class Error {
public:
    enum class Kind {
        Address,      // the address text is not host:port
        Connect,      // the TCP connect failed
        Handshake,    // TWS closed or refused the session while it was set up
        Timeout,      // no answer within the time limit
        Closed,       // the connection is gone
        AnswerLost,   // the request went out whole, then the connection ended before TWS answered it
        Server,       // TWS answered the request with an error notice
        Unsupported,  // the server version lacks the request
        Invalid,      // the request itself cannot be sent
    };

    Error(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    static Error server(const Notice& n) {
        Error e(Kind::Server, n.text());
        e.code_ = n.code;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // TWS's error code for Server errors (and 326 at the handshake), else 0.
    int code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }
    const std::string& to_string() const noexcept { return text_; }

    Error with_code(int c) && {
        code_ = c;
        return std::move(*this);
    }

private:
    Kind kind_;
    int code_ = 0;
    std::string text_;
};

}  // namespace tws
