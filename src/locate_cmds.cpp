/*
 * Serves the short-locate commands: asking for a locate, accepting or declining a quoted one, and
 * reading back the known requests and destinations. The three actions wrap a broker operation in a
 * callable and go through timed_action, which runs it on the pool and logs how long each stage
 * took. The two reads copy from the shared application state under its lock, and also emit what
 * they return as events. Failures come back as text in the answer, and a successful action answers
 * null.
 */
#include "app/locate_cmds.hpp"

#include "app/state.hpp"
#include "app/trading_events.hpp"
#include "cmd_support.hpp"
#include "core/debug_fmt.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace app::trading_cmds {

namespace {

namespace asio = boost::asio;
using OJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using BrokerCall = std::function<core::Status(core::BrokerHandle&)>;

// The default end is evaluated anew at each call. The cast drops the fraction, so 1,999 ns counts
// as 1 microsecond.
std::uint64_t micros_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
}

// Brings the broker's own time back from the pool thread together with its result, since the
// caller can only measure the whole trip.
struct Timed {
    core::Status result;
    std::uint64_t broker_us = 0;
};

// One action: the broker call on the pool with the time of the call, the lock and the whole command
// in the records named after `name`.
asio::awaitable<Answer> timed_action(AppHandle& app, CombinedState& st, std::string_view name, Clock::time_point start,
                                     bool record_rejection, BrokerCall call) {
    // The job gets its own share of the handle, so the broker outlives the call even if the state
    // lets go of it meanwhile.
    std::shared_ptr<core::BrokerHandle> broker = co_await cmd::read(st.broker);
    if (!broker) {
        if (record_rejection) spdlog::warn("[diag/cmd] {} REJECTED: not connected", name);
        co_return std::unexpected(std::string("Not connected"));
    }
    // Counted from the start of the command, as total_us is. With lock_us=40, broker_us=900 and
    // total_us=1000, the other 60 microseconds went mostly on reaching the pool and coming back.
    const std::uint64_t lock_us = micros_since(start);
    auto job = cmd::on_pool(app, [broker = std::move(broker), call = std::move(call)] {
        const auto at = Clock::now();
        Timed t{call(*broker), 0};
        t.broker_us = micros_since(at);
        return t;
    });
    auto outcome = co_await std::move(job);
    const std::uint64_t total_us = micros_since(start);
    // Two layers can fail: here the pool job itself gave no result, so there is no broker time to
    // log; below, the job ran and the broker returned an error.
    if (!outcome) {
        spdlog::warn("[diag/cmd] {} JOIN_ERR lock_us={} total_us={} err={}", name, lock_us, total_us, outcome.error());
        co_return std::unexpected(cmd::task_error(outcome.error()));
    }
    if (!outcome->result) {
        const std::string why = outcome->result.error().to_string();
        spdlog::warn("[diag/cmd] {} BROKER_ERR lock_us={} broker_us={} total_us={} err={}", name, lock_us,
                     outcome->broker_us, total_us, why);
        co_return std::unexpected(why);
    }
    spdlog::info("[diag/cmd] {} OK lock_us={} broker_us={} total_us={}", name, lock_us, outcome->broker_us, total_us);
    co_return OJson(nullptr);
}

// Accepting or declining a quoted locate: the same records, another broker operation.
using QuoteOp = core::Status (core::BrokerHandle::*)(const std::string&);

asio::awaitable<Answer> quote_action(AppHandle& app, CombinedState& st, std::string_view name, std::string locate_id,
                                     QuoteOp op) {
    const auto start = Clock::now();
    spdlog::info("[diag/cmd] {} ENTER id={}", name, locate_id);
    // The id is moved only now, after the record above has used it. The callable owns it because
    // the call runs later on another thread.
    auto call = [id = std::move(locate_id), op](core::BrokerHandle& b) { return (b.*op)(id); };
    // The false means that a missing connection is answered but not logged as a rejection;
    // request_short_locate passes true.
    auto work = timed_action(app, st, name, start, false, BrokerCall(std::move(call)));
    co_return co_await std::move(work);
}

}  // namespace

asio::awaitable<Answer> request_short_locate(AppHandle& app, CombinedState& st, std::string symbol,
                                             std::int64_t quantity, std::string destination) {
    const auto start = Clock::now();
    spdlog::info("[diag/cmd] request_short_locate ENTER symbol={} qty={} dest={}", symbol, quantity, destination);
    // The texts are moved into the callable, so they must not be read below this line. They are
    // captured by value, which also keeps it copyable as std::function requires.
    auto call = [symbol = std::move(symbol), quantity, destination = std::move(destination)](core::BrokerHandle& b) {
        return b.request_short_locate(symbol, quantity, destination);
    };
    auto work = timed_action(app, st, "request_short_locate", start, true, BrokerCall(std::move(call)));
    co_return co_await std::move(work);
}

asio::awaitable<Answer> accept_short_locate(AppHandle& app, CombinedState& st, std::string locate_id) {
    auto work = quote_action(app, st, "accept_short_locate", std::move(locate_id), &core::BrokerHandle::accept_short_locate);
    co_return co_await std::move(work);
}

asio::awaitable<Answer> decline_short_locate(AppHandle& app, CombinedState& st, std::string locate_id) {
    auto work = quote_action(app, st, "decline_short_locate", std::move(locate_id), &core::BrokerHandle::decline_short_locate);
    co_return co_await std::move(work);
}

asio::awaitable<Answer> get_short_locate_requests(AppHandle& app, CombinedState& st) {
    const auto start = Clock::now();
    spdlog::info("[diag/cmd] get_short_locate_requests ENTER");
    auto snapshot = co_await st.app_state.lock();
    std::vector<core::types::ShortLocateRequest> requests;
    // With no application state yet the list stays empty, and the caller gets an empty array
    // rather than an error.
    if (*snapshot) requests = (*snapshot)->short_locate_requests;
    // Here lock_us takes in the copying of the list as well as the wait for the lock.
    spdlog::info("[diag/cmd] get_short_locate_requests -> {} items lock_us={}", requests.size(), micros_since(start));
    // The lock stays held: no live update can slip in between the replayed ones.
    for (const auto& r : requests) diag_emit(app, "short-locate-update", r, "get_short_locate_requests/replay");
    OJson out = OJson::array();
    // The caller receives the same requests, in the same order, as the events just emitted, so a
    // listener to both sees each one twice.
    for (const auto& r : requests) out.push_back(OJson(r));
    co_return out;
}

asio::awaitable<Answer> get_short_locate_destinations(AppHandle& app, CombinedState& st) {
    const auto start = Clock::now();
    spdlog::info("[diag/cmd] get_short_locate_destinations ENTER");
    auto snapshot = co_await st.app_state.lock();
    std::vector<std::string> codes;
    // A copy, empty when there is no application state yet; an empty list is still emitted and
    // returned.
    if (*snapshot) codes = (*snapshot)->short_locate_destinations;
    spdlog::info("[diag/cmd] get_short_locate_destinations -> {} items lock_us={} {}", codes.size(),
                 micros_since(start), core::dbg::format(codes));
    // One event carries the whole list, unlike the requests, which go out one by one. The lock is
    // held here too, until the coroutine ends.
    diag_emit(app, "short-locate-destinations", codes, "get_short_locate_destinations");
    co_return OJson(codes);
}

}  // namespace app::trading_cmds
