// The depth path: row changes into the book, and one display tick (aggregate both sides + metrics),
// each beside a plain reference book (std::map rows, sorted-vector levels) that reuses its result
// vectors and sort buffer from tick to tick as ours does; the run ends with the ratio of the two,
// round by round (ratio_reporter.hpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "depthscope/book.hpp"
#include "depthscope/book_reference.hpp"
#include "depthscope/l2_types.hpp"
#include "depthscope/metrics.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace depthscope;
// updates draws an index with rng() % 8 and full_book uses k % 8, so this list must keep at least
// eight names.
const char* const kExchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "BYX"};

// The generator is seeded with a constant, so the same rows and count give the same list each
// time. books_agree, run_ticks and the side-by-side benchmark rely on this: the changes that were
// checked are the ones that are timed.
std::vector<DepthUpdate> updates(int rows, std::size_t count) {
    std::mt19937 rng(7);
    std::vector<DepthUpdate> out;
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        // Positions run from 0 to rows - 1. rows must be above zero, since it is the divisor here.
        const auto pos = static_cast<std::int32_t>(rng() % static_cast<unsigned>(rows));
        const bool bid = rng() % 2;
        const auto r = rng() % 10;
        // Of the ten values of r, 0 deletes, 1 and 2 insert and 3 to 9 update: about 10, 20 and 70
        // percent.
        const auto op = r == 0 ? DepthOperation::Delete : (r < 3 ? DepthOperation::Insert : DepthOperation::Update);
        // The price follows the position: position 3 is 189.22 as a bid and 189.29 as an ask, so
        // no bid made here reaches an ask. Braced initialisers are evaluated left to right, so the
        // exchange is drawn before the size and the sequence does not depend on the compiler.
        out.push_back(DepthUpdate{kExchanges[rng() % 8], (bid ? 189.25 - pos * 0.01 : 189.26 + pos * 0.01),
                                  static_cast<std::int64_t>(rng() % 5000 + 1), pos,
                                  bid ? DepthSide::Bid : DepthSide::Ask, op});
    }
    return out;
}

void BM_BookApply(benchmark::State& state) {
    // The 65536 changes are made before the loop, so the random generator stays out of the timing.
    const auto ups = updates(static_cast<int>(state.range(0)), 1 << 16);
    L2Book book("AAPL");
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask brings i back to 0 after 65535, which works because the list's length is a
        // power of two. The book is not reset at the wrap, so later passes meet the rows that
        // earlier ones left.
        book.apply(ups[i++ & 0xffff]);
        benchmark::DoNotOptimize(book.update_count);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BookApply)->Arg(50)->Arg(1000);

// Fills positions 0 to rows - 1 on both sides, writing straight into the row containers instead of
// going through apply. The integer division by 3 puts positions 0, 1 and 2 at 189.25 on the bid
// side, the next three at 189.24, and so on.
L2Book full_book(int rows) {
    L2Book book("AAPL");
    std::mt19937 rng(11);
    for (int k = 0; k < rows; ++k) {
        // A few rows share a level, as several exchanges quote one price.
        const double off = (k / 3) * 0.01;
        book.bids.insert_or_assign(k, {kExchanges[k % 8], 189.25 - off, static_cast<std::int64_t>(rng() % 5000 + 1)});
        book.asks.insert_or_assign(k, {kExchanges[k % 8], 189.26 + off, static_cast<std::int64_t>(rng() % 5000 + 1)});
    }
    return book;
}

// What the depth task does on a tick with a changed book: the time per tick is the figure.
void BM_AggregateAndMetrics(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const L2Book book = full_book(rows);
    MetricsTracker metrics;
    const std::size_t depth = static_cast<std::size_t>(rows);
    for (auto _ : state) {
        auto bids = L2Book::aggregate(book.bids, depth, true);
        // With no bids this becomes 0, and the test below then leaves the asks unfiltered.
        const double b = book.best_bid().value_or(0.0);
        // The asks are aggregated without a limit because crossed levels are removed afterwards.
        // With depth 2, asks at 10, 11, 12 and 13 and a best bid of 10, cutting first would leave
        // only 11; filtering first leaves 11 and 12.
        auto asks = L2Book::aggregate(book.asks, std::numeric_limits<std::size_t>::max(), false);
        // Written as a negated comparison, so an ask equal to the best bid goes as well, and so
        // would a price that is not a number.
        if (b > 0) std::erase_if(asks, [&](const AggregatedLevel& l) { return !(l.price > b); });
        if (asks.size() > depth) asks.resize(depth);
        // The book is const here, so the tracker is handed the same two ladders on each iteration;
        // the ticks further down feed it changing ones.
        auto snap = metrics.update(bids, asks, book.best_bid());
        benchmark::DoNotOptimize(snap);
        benchmark::DoNotOptimize(book.best_ask());
    }
    // Items are book rows: 1000 rows per side count as 2000 per iteration.
    state.SetItemsProcessed(state.iterations() * 2 * rows);
}
BENCHMARK(BM_AggregateAndMetrics)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- the full depth tick: 16 row changes, both sides aggregated, metrics ----

constexpr std::size_t kChangesPerTick = 16;

// Output of one tick. The caller passes the same object again to let the vectors' storage be
// reused, or a new one to pay for the allocations.
struct TickResult {
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    MetricsSnapshot metrics;
};

// What the depth task does with a changed book, for either book. The depth task keeps `r` from one
// tick to the next.
template <class Book, class Aggregate>
void tick(Book& book, MetricsTracker& metrics, std::span<const DepthUpdate> changes, std::size_t depth,
          Aggregate aggregate, TickResult& r) {
    // All changes go in before anything is aggregated, so both ladders and the best bid describe
    // the same state of the book.
    for (const auto& u : changes) book.apply(u);
    aggregate(book.bids, depth, true, r.bids);
    const auto best_bid = book.best_bid();
    aggregate(book.asks, std::numeric_limits<std::size_t>::max(), false, r.asks);
    if (best_bid && *best_bid > 0)
        std::erase_if(r.asks, [&](const AggregatedLevel& l) { return !(l.price > *best_bid); });
    // The guard matters: resize on a side with fewer levels than depth would pad it with empty
    // levels.
    if (r.asks.size() > depth) r.asks.resize(depth);
    r.metrics = metrics.update(r.bids, r.asks, best_bid);
}

// A plain function rather than a template, so that run_ticks can take it as its tick_fn;
// reference_tick has the same shape for the same reason.
void fast_tick(L2Book& book, MetricsTracker& m, std::span<const DepthUpdate> changes, std::size_t depth,
               TickResult& r) {
    tick(book, m, changes, depth, L2Book::aggregate_into, r);
}

void reference_tick(reference::Book& book, MetricsTracker& m, std::span<const DepthUpdate> changes,
                    std::size_t depth, TickResult& r) {
    // Being static, the buffer can be used in the lambda without a capture. It is also shared by
    // all calls, so two threads must not run reference_tick at once.
    static reference::Scratch scratch;  // the sort buffer, kept like the result
    tick(
        book, m, changes, depth,
        [](const reference::Rows& rows, std::size_t n, bool desc, std::vector<AggregatedLevel>& out) {
            reference::aggregate_into(rows, n, desc, out, scratch);
        },
        r);
}

// Copies the rows under their positions, so the reference starts from the same ladder. Only rows
// are carried over, not update_count.
reference::Book reference_copy(const L2Book& book) {
    reference::Book out;
    for (const auto& r : book.bids) out.bids.emplace(r.position, r.level);
    for (const auto& r : book.asks) out.asks.emplace(r.position, r.level);
    return out;
}

// 16384 changes make 1024 ticks of 16. The count must stay a multiple of kChangesPerTick, or the
// wrap-around in run_ticks could build a span that runs past the end.
constexpr std::size_t kTickUpdates = 1 << 14;

// Both books through the same ticks must agree before either is timed.
bool books_agree(int rows, std::string& why) {
    const auto ups = updates(rows, kTickUpdates);
    L2Book fast = full_book(rows);
    reference::Book ref = reference_copy(fast);
    MetricsTracker fm, rm;
    const auto depth = static_cast<std::size_t>(rows);
    TickResult ra, rb;
    for (std::size_t t = 0; t + kChangesPerTick <= ups.size(); t += kChangesPerTick) {
        const std::span<const DepthUpdate> changes(ups.data() + t, kChangesPerTick);
        fast_tick(fast, fm, changes, depth, ra);
        reference_tick(ref, rm, changes, depth, rb);
        // Compared as copies, because order_ties rearranges levels while ra and rb go on into the
        // next tick as each book left them.
        TickResult a = ra, b = rb;
        for (auto* side : {&a.bids, &a.asks, &b.bids, &b.asks}) reference::order_ties(*side);
        if (a.bids != b.bids || a.asks != b.asks || !(a.metrics == b.metrics) ||
            fast.update_count != ref.update_count) {
            // t counts changes, so t = 48 is reported as tick 3.
            why = "the book and the reference differ at tick " + std::to_string(t / kChangesPerTick);
            return false;
        }
    }
    return true;
}

// "" when both books agree at this many rows, else why not; checked once per program.
const std::string& disagreement(int rows) {
    // The library may call a benchmark function several times while it settles on an iteration
    // count; the map keeps the full comparison from being repeated for the same number of rows.
    static std::map<int, std::string> checked;
    if (!checked.contains(rows)) {
        std::string why;
        // The returned flag is not needed: why stays empty exactly when the books agree.
        books_agree(rows, why);
        checked[rows] = why;
    }
    return checked[rows];
}

// Takes the book by value, so each run changes its own copy. The agreement check and the list of
// changes come before the loop and are not timed.
template <class Book, class Tick>
void run_ticks(benchmark::State& state, Book book, Tick tick_fn) {
    const int rows = static_cast<int>(state.range(0));
    if (const auto& why = disagreement(rows); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const auto ups = updates(rows, kTickUpdates);
    MetricsTracker metrics;
    TickResult r;
    std::size_t t = 0;
    for (auto _ : state) {
        const std::span<const DepthUpdate> changes(ups.data() + t, kChangesPerTick);
        // From 16368 the next start is 16384, which wraps to 0.
        t = (t + kChangesPerTick) % kTickUpdates;
        tick_fn(book, metrics, changes, static_cast<std::size_t>(rows), r);
        benchmark::DoNotOptimize(r);
    }
    // One item is one whole tick, not one row change.
    state.SetItemsProcessed(state.iterations());
}

void BM_DepthTick(benchmark::State& state) { run_ticks(state, full_book(static_cast<int>(state.range(0))), fast_tick); }
BENCHMARK(BM_DepthTick)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same tick with a fresh result each time, for a caller that does not keep it.
void BM_DepthTickFreshOutput(benchmark::State& state) {
    run_ticks(state, full_book(static_cast<int>(state.range(0))),
              [](L2Book& book, MetricsTracker& m, std::span<const DepthUpdate> changes, std::size_t depth,
                 TickResult& r) {
                  // Assigning an empty result gives up the old vectors, so their allocation is
                  // part of each timed tick.
                  r = TickResult{};
                  fast_tick(book, m, changes, depth, r);
              });
}
BENCHMARK(BM_DepthTickFreshOutput)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_DepthTickReference(benchmark::State& state) {
    run_ticks(state, reference_copy(full_book(static_cast<int>(state.range(0)))), reference_tick);
}
BENCHMARK(BM_DepthTickReference)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Both ticks in turns, 8 ticks each, each book with its own metrics and result.
void BM_DepthTickVsReference(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    if (const auto& why = disagreement(rows); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const auto ups = updates(rows, kTickUpdates);
    const auto depth = static_cast<std::size_t>(rows);
    L2Book fast = full_book(rows);
    reference::Book ref = reference_copy(fast);
    MetricsTracker fm, rm;
    TickResult ra, rb;
    // Each book has its own place in the same list, so both go through the same sequence of ticks
    // however their turns fall.
    std::size_t ta = 0, tb = 0;
    constexpr int kBlock = 8;
    const auto next = [&](std::size_t& t) {
        const std::span<const DepthUpdate> changes(ups.data() + t, kChangesPerTick);
        t = (t + kChangesPerTick) % kTickUpdates;
        return changes;
    };
    // kBlock is passed on and is also the loop count in both callbacks, so the three must change
    // together.
    benchratio::alternate(
        state, kBlock,
        [&] {
            for (int k = 0; k < kBlock; ++k) fast_tick(fast, fm, next(ta), depth, ra);
            benchmark::DoNotOptimize(ra);
        },
        [&] {
            for (int k = 0; k < kBlock; ++k) reference_tick(ref, rm, next(tb), depth, rb);
            benchmark::DoNotOptimize(rb);
        });
}
BENCHMARK(BM_DepthTickVsReference)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- one depth message off the wire into the book ----

void BM_DecodeApplyDepth(benchmark::State& state) {
    using json = nlohmann::ordered_json;  // the server's key order: "seq", "type", then the fields
    // Messages are encoded ahead of the loop, so only decoding and applying are timed. There are
    // 1024 of them, to fit the mask of 1023 below.
    std::vector<std::vector<std::uint8_t>> msgs;
    for (const auto& u : updates(50, 1024)) {
        msgs.push_back(json::to_msgpack(json{{"seq", 1000000 + msgs.size()},
                                             {"type", "depth"},
                                             {"symbol", "AAPL"},
                                             {"position", u.position},
                                             {"operation", static_cast<int>(u.operation)},
                                             {"side", u.side == DepthSide::Bid ? "bid" : "ask"},
                                             {"price", u.price},
                                             {"size", u.size},
                                             {"exchange", u.exchange}}));
    }
    L2Book book("AAPL");
    L2Envelope env;
    std::string err;
    std::size_t i = 0;
    for (auto _ : state) {
        if (!decode_envelope(msgs[i++ & 1023], env, err)) {
            state.SkipWithError(err.c_str());
            break;
        }
        // std::get throws if the body holds another alternative; each message here was written
        // with type "depth".
        auto& d = std::get<L2Message::Depth>(env.message.body);
        // The exchange string is moved out of env, which is fine because env is not read again
        // before the next decode_envelope call.
        book.apply(DepthUpdate{std::move(d.exchange), d.price, d.size, d.position, depth_side_from_text(d.side),
                               depth_operation_from_code(d.operation)});
    }
    benchmark::DoNotOptimize(book.update_count);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeApplyDepth);

}  // namespace

int main(int argc, char** argv) {
    return benchratio::run_with_ratios(argc, argv);
}
