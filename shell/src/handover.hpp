#pragma once
// How events and command answers reach the pages, apart from GTK and WebKit. A whole state makes
// every state sent before it needless, so a page that runs slower than states arrive gets the
// newest one instead of a pile of them; everything else arrives, in send order.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell::handover {

struct Item {
    enum class Kind { Event, State, Reply };
    Kind kind = Kind::Event;
    std::shared_ptr<const std::string> script;  // Event and State: the script the page runs
    std::string window;                          // Reply: the window that asked
    std::function<void()> answer;                // Reply: gives the page its answer
};

// What is sent toward the pages from any thread, in send order, until the main thread takes it.
// Of the states only the newest stays.
class Inbox {
public:
    // True for the first item since the last take(): the caller arranges that one.
    bool put(Item item) {
        std::lock_guard lk(mu_);
        if (item.kind == Item::Kind::State) {
            if (state_at_) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*state_at_));
            state_at_ = items_.size();
        }
        items_.push_back(std::move(item));
        return !std::exchange(asked_, true);
    }

    std::vector<Item> take() {
        std::lock_guard lk(mu_);
        state_at_.reset();
        asked_ = false;
        return std::exchange(items_, {});
    }

private:
    std::mutex mu_;
    std::vector<Item> items_;
    std::optional<std::size_t> state_at_;
    bool asked_ = false;
};

// One page's share, on the main thread. The page runs one state at a time: the next waits here
// until it has run the one before, and whatever is sent after a waiting state waits behind it. A
// newer state drops the waiting one, so what the page sees is what was sent, in the same order,
// less the states a newer one made needless.
class PageQueue {
public:
    // Gives one item to the page; for a state the page now runs, a ticket other than zero.
    using Hand = std::function<std::uint64_t(Item&)>;

    void add(Item item, const Hand& hand) {
        // Anything waiting sits behind a waiting state, which is therefore first.
        if (item.kind == Item::Kind::State && !waiting_.empty() && waiting_.front().kind == Item::Kind::State)
            waiting_.pop_front();
        waiting_.push_back(std::move(item));
        pump(hand);
    }

    // The page has run the state handed with this ticket (or never will).
    void ran(std::uint64_t ticket, const Hand& hand) {
        if (ticket == 0 || ticket != running_) return;
        running_ = 0;
        pump(hand);
    }

    // The page is gone: its events go nowhere, but every answer is still given.
    void abandon() {
        auto waiting = std::exchange(waiting_, {});
        running_ = 0;
        for (auto& item : waiting)
            if (item.kind == Item::Kind::Reply && item.answer) item.answer();
    }

private:
    void pump(const Hand& hand) {
        while (!waiting_.empty()) {
            if (waiting_.front().kind == Item::Kind::State && running_ != 0) return;
            Item item = std::move(waiting_.front());
            waiting_.pop_front();
            if (const std::uint64_t ticket = hand(item)) running_ = ticket;
        }
    }

    std::deque<Item> waiting_;
    std::uint64_t running_ = 0;
};

}  // namespace shell::handover
