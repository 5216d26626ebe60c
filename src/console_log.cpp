/*
 * Wraps spdlog's pattern formatter so that log text which is too long, or holds control or
 * non-ASCII bytes, is escaped before it is laid out for the console. Other text goes to the inner
 * formatter untouched.
 */
#include "app/console_log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <string>
#include <string_view>

#include "logtext/logtext.hpp"

namespace app {

namespace {

bool plain(std::string_view text) {
    if (text.size() > logtext::kMaxLineBytes) return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab passes; a newline, ESC (0x1B), DEL (0x7F) and the bytes of a multi-byte UTF-8
        // character do not.
        if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
    }
    return true;
}

class EscapingFormatter final : public spdlog::formatter {
public:
    explicit EscapingFormatter(std::unique_ptr<spdlog::formatter> inner) : inner_(std::move(inner)) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (plain(text)) {
            inner_->format(msg, dest);
            return;
        }
        const std::string safe = logtext::escape(text);
        spdlog::details::log_msg copy = msg;
        // The payload is a view into `safe`, which must therefore live until the inner format call
        // returns.
        copy.payload = safe;
        inner_->format(copy, dest);
        // The colour sink reads where the level's colour goes from the record it passed in.
        msg.color_range_start = copy.color_range_start;
        msg.color_range_end = copy.color_range_end;
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        // The inner formatter is cloned too, so no two wrappers share one.
        return std::make_unique<EscapingFormatter>(inner_->clone());
    }

private:
    std::unique_ptr<spdlog::formatter> inner_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> console_formatter() {
    return std::make_unique<EscapingFormatter>(std::make_unique<spdlog::pattern_formatter>());
}

}  // namespace app
