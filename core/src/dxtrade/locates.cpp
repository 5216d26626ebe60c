// Short locates of the DXtrade handle: request, accept and decline. A refusal comes either as an
// error status with a reason in the body or as a success status whose body says "FAILED" or "ERROR".
#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/dxtrade/answers.hpp"
#include "core/dxtrade/handle.hpp"
#include "handle_util.hpp"

namespace core::dxtrade {

// Holds what differs between the three locate calls, so short_locate_step can run one sequence for
// all of them. The callers fill it by position, so the order of the fields here must match the
// order of the values in each braced list. The op view does not own its text; the callers pass
// string literals.
struct DxTradeHandle::LocateStep {
    std::string url;
    std::string_view op;         // "issue", "accept", "decline"
    std::string label;           // for an error status with a reason
    std::string failed_prefix;   // "Short locate issue failed"
    std::string rejected_text;   // the whole text before the reason, e.g. "Short locate accept rejected: "
    std::string rejected_suffix; // after the reason
    bool log_rejection = false;
};

std::optional<std::string> DxTradeHandle::parse_sls_error(std::string_view body, std::string_view label) {
    return answers::locate_refusal(body, label);
}

// Checks the reply in a fixed order: a network failure first, then an error status, then a refusal
// inside a success body. A step that passes all three returns an empty Status, which means
// success.
Status DxTradeHandle::short_locate_step(const LocateStep& step) {
    debug::write_line(fmt::format("[sls] POST {} ({})", step.url, step.op));
    {
        // The lock covers only the logging of the cookie keys and is released at the end of this
        // block, before the request goes out.
        std::lock_guard lock(cookie_jar_->mutex);
        log_cookie_keys(cookie_jar_->value);
    }
    auto r = http_send_logged("POST", step.url, "");
    if (!r) {
        debug::write_line(fmt::format("[sls] {} FAILED (network): {}", step.op, r.error().text));
        return std::unexpected(Error::http(fmt::format("{}: {}", step.failed_prefix, r.error().text)));
    }
    const auto& [status, body] = *r;
    // The log keeps at most 500 characters of the body; the checks below work on the whole text.
    debug::write_line(fmt::format("[sls] {} response ({}): {:.500}", step.op, status, body));
    if (status >= 400) {
        // The reason from the body wins when one is found; otherwise the status stands in for it,
        // as in "Short locate issue failed: HTTP 500".
        if (auto text = parse_sls_error(body, step.label)) return std::unexpected(Error::http(std::move(*text)));
        return std::unexpected(Error::http(fmt::format("{}: HTTP {}", step.failed_prefix, status)));
    }
    const auto rejection = answers::locate_rejection(body);
    if (!rejection) return {};
    const std::string& reason = *rejection;
    if (step.log_rejection) debug::write_line(fmt::format("[sls] {} REJECTED by server: {}", step.op, reason));
    // For an issue of ABC with the reason "No shares" this gives "REJECTED: Short locate for ABC
    // rejected by broker (No shares)".
    return std::unexpected(Error::http(step.rejected_text + reason + step.rejected_suffix));
}

Status DxTradeHandle::request_short_locate(const std::string& symbol, std::int64_t quantity,
                                           const std::string& /*destination*/) {
    const std::string url =
        fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", base_url_,
                    detail::query_encode(account_id().value_or("")), detail::query_encode(symbol), quantity);
    return short_locate_step({url, "issue", fmt::format("Short locate for {}", symbol), "Short locate issue failed",
                              fmt::format("REJECTED: Short locate for {} rejected by broker (", symbol), ")", true});
}

Status DxTradeHandle::accept_short_locate(const std::string& locate_id) {
    const std::string url =
        fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}", base_url_,
                    detail::query_encode(account_id().value_or("")), detail::query_encode(locate_id));
    // Accept sends the id as shortLocateOrderId while decline sends it as locateId, so the two
    // URLs cannot share one format string.
    return short_locate_step({url, "accept", fmt::format("Short locate accept ({})", locate_id),
                              "Short locate accept failed", "Short locate accept rejected: ", "", false});
}

Status DxTradeHandle::decline_short_locate(const std::string& locate_id) {
    const std::string url =
        fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url_,
                    detail::query_encode(account_id().value_or("")), detail::query_encode(locate_id));
    return short_locate_step({url, "decline", fmt::format("Short locate decline ({})", locate_id),
                              "Short locate decline failed", "Short locate decline rejected: ", "", false});
}

}  // namespace core::dxtrade
