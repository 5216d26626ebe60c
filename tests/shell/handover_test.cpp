// The hand-over of events, whole states and answers to a page, without a display.
#include "handover.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using shell::handover::Inbox;
using shell::handover::Item;
using shell::handover::PageQueue;

// The first letter picks the kind: R an answer, S a state, anything else an event. An answer has
// no script, only a callback that writes to `answered`, so that vector must be given for an R item
// and outlive it.
Item make(const std::string& name, std::vector<std::string>* answered = nullptr) {
    if (name[0] == 'R') return {Item::Kind::Reply, nullptr, "main", [answered, name] { answered->push_back(name); }};
    return {name[0] == 'S' ? Item::Kind::State : Item::Kind::Event, std::make_shared<const std::string>(name), {}, {}};
}

// A page that runs each state until told it has: what it was handed, "|" where it finished one.
struct Page {
    PageQueue queue;
    std::string handed;
    // Tickets count from 1, since 0 is what the hand returns for an item the page does not keep
    // running.
    std::uint64_t tickets = 0, running = 0;
    void note(const std::string& what) { handed += (handed.empty() ? "" : " ") + what; }
    // The result tells the queue whether to hold back: a state gives a ticket that ran() must
    // later bring back, an event or answer gives 0 and is done at once. The lambda captures this,
    // so a Page must stay where it was built.
    PageQueue::Hand hand = [this](Item& item) -> std::uint64_t {
        note(item.script ? *item.script : "R");
        if (item.kind == Item::Kind::Reply) item.answer();
        if (item.kind != Item::Kind::State) return 0;
        return running = ++tickets;
    };
};

TEST(PageHandover, ThePageSeesWhatWasSentInOrderLessTheStatesANewerOneMadeNeedless) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // S… state, E… event, R… answer, "ran": the page ran its state
        const char* handed;
    };
    // The fourth case step by step: S1 runs, S2 waits and E1 waits behind it. S3 makes S2
    // needless, so E1 has nothing left to wait for and goes while S1 still runs. S3 now waits with
    // E2 behind it until S1 is reported finished.
    const std::vector<Case> cases = {
        {"with no state running everything goes at once", {"E1", "S1", "E2", "R1"}, "E1 S1 E2 R"},
        {"states sent while one runs: only the newest follows", {"S1", "S2", "S3", "S4", "ran"}, "S1 | S4"},
        {"what follows a waiting state waits behind it", {"S1", "S2", "E1", "R1", "ran"}, "S1 | S2 E1 R"},
        {"a newer state lets what waited behind the older one go", {"S1", "S2", "E1", "S3", "E2", "ran"},
         "S1 E1 | S3 E2"},
        {"the last state always follows", {"S1", "S2", "ran", "S3", "ran", "ran"}, "S1 | S2 | S3 |"},
        {"a finish reported twice hands nothing more", {"S1", "ran", "ran", "S2", "S3"}, "S1 | | S2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        std::vector<std::string> answered;
        for (const auto& step : c.steps) {
            if (step == "ran") {
                page.note("|");
                // page.running is not cleared by a finish, so a second "ran" in a row reports the
                // same ticket again.
                page.queue.ran(page.running, page.hand);
            } else {
                page.queue.add(make(step, &answered), page.hand);
            }
        }
        EXPECT_EQ(page.handed, c.handed);
    }
}

TEST(PageHandover, AnEarlierStatesFinishOrAGonePageLosesNoAnswer) {
    Page page;
    std::vector<std::string> answered;
    page.queue.add(make("S1"), page.hand);
    // Kept because page.running moves on to the ticket of S2 once that is handed over.
    const std::uint64_t first = page.running;
    page.queue.add(make("S2"), page.hand);
    page.queue.ran(first, page.hand);  // S2 runs now
    page.queue.add(make("S3"), page.hand);
    page.queue.ran(first, page.hand);  // late word of S1 is not word of S2
    page.queue.ran(0, page.hand);
    EXPECT_EQ(page.handed, "S1 S2");
    page.queue.add(make("E1"), page.hand);
    page.queue.add(make("R1", &answered), page.hand);
    // S2 still runs, with S3, E1 and R1 waiting. Abandoning must answer R1 without going through
    // the hand, which would have added "R" to what was handed.
    page.queue.abandon();
    EXPECT_EQ(answered, std::vector<std::string>{"R1"});
    EXPECT_EQ(page.handed, "S1 S2");
}

// Sent from one thread while another takes: every event and answer arrives once and in order,
// states only in order, and the last state sent always arrives.
TEST(PageHandover, AnInboxFilledWhileTakenKeepsSendOrder) {
    Inbox inbox;
    constexpr int kSent = 20000;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 1; i <= kSent; ++i) {
            const bool event = i % 50 == 0 || i == kSent - 1;
            inbox.put({event ? Item::Kind::Event : Item::Kind::State, std::make_shared<const std::string>(std::to_string(i)),
                       {}, {}});
        }
        done = true;
    });
    std::vector<int> got;
    std::vector<int> events;
    for (;;) {
        // Read before the take: if it is true, every put has finished and this take gets the rest.
        // Read afterwards, an item put in between could be left behind.
        const bool last = done.load();
        for (auto& item : inbox.take()) {
            got.push_back(std::stoi(*item.script));
            if (item.kind == Item::Kind::Event) events.push_back(got.back());
        }
        if (last) break;
    }
    // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
    // joinable ends the program.
    sender.join();
    ASSERT_FALSE(got.empty());
    // Strictly rising numbers rule out both duplicates and reordering, while gaps are allowed for
    // dropped states.
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "at " << i;
    // The multiples of 50 up to 20000 make 400 events, and 19999 adds one.
    EXPECT_EQ(events.size(), std::size_t{kSent / 50 + 1});
    EXPECT_EQ(got.back(), kSent);
}

TEST(PageHandover, TheInboxAsksForOneTakeAtATime) {
    Inbox inbox;
    // True means a take has to be arranged; further puts return false until that take has
    // happened, after which the next put asks again.
    EXPECT_TRUE(inbox.put(make("S1")));
    EXPECT_FALSE(inbox.put(make("E1")));
    EXPECT_FALSE(inbox.put(make("S2")));
    auto items = inbox.take();
    // S2 replaced S1, which was still waiting, and E1 kept its place ahead of S2.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(*items[0].script, "E1");
    EXPECT_EQ(*items[1].script, "S2");
    EXPECT_TRUE(inbox.put(make("E2")));
}

}  // namespace
