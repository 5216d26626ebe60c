/*
 * Builds the text of errors: to_string puts a prefix chosen by kind_ before detail_, or places
 * detail_, there an account, inside the live account guard's sentence.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace core {

// Keeps an unknown flag (None) apart from a known false one in the guard's message.
std::string debug_form(const std::optional<bool>& v) {
    if (!v) return "None";
    return *v ? "Some(true)" : "Some(false)";
}

// Without a body the text simply ends after the colon and space.
Error Error::http_status(int status, const std::string& url, const std::optional<std::string>& body) {
    return http(fmt::format("HTTP {} from {}: {}", status, url, body.value_or("")));
}

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::Config: return "config error: " + detail_;
        case Kind::Login: return "login failed: " + detail_;
        case Kind::Http: return "HTTP error: " + detail_;
        case Kind::WebSocket: return "WebSocket error: " + detail_;
        case Kind::Connection:
        case Kind::Broker: return detail_;  // the caller says what failed
        case Kind::LiveAccountGuard:
            return fmt::format(
                "live account guard: account {} is not a paper account (paperMoney={}). "
                "Tick Allow Live in Settings to trade on live accounts.",
                detail_, debug_form(paper_money_));
    }
    return detail_;
}

}  // namespace core
