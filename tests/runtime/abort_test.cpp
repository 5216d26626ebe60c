// Aborting a task ends whatever wait of the runtime it is parked in.

#include "runtime/async_mutex.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace rt_test;

// Everything a parked wait may need, kept alive by the test around the aborted task.
struct Fixture {
  explicit Fixture(rt::Runtime* r) : rt(r) {}
  rt::Runtime* rt;
  std::pair<rt::AsyncSender<int>, rt::AsyncReceiver<int>> full = rt::channel<int>(1);
  std::pair<rt::AsyncSender<int>, rt::AsyncReceiver<int>> empty = rt::channel<int>(1);
  std::pair<rt::WatchSender<int>, rt::WatchReceiver<int>> value = rt::watch<int>(0);
  rt::AsyncMutex<> mutex;
  std::optional<rt::AsyncGuard<void>> held;
  // Shared: the blocking call outlives the aborted wait and must own what it reads.
  std::shared_ptr<std::atomic<bool>> release_blocking = std::make_shared<std::atomic<bool>>(false);
  std::optional<rt::Task<void>> forever;
};

// One row of the table: a label for failure traces and a coroutine that must stay suspended until
// its task is aborted.
struct Case {
  const char* name;
  std::function<asio::awaitable<void>(Fixture&)> wait;
};

asio::awaitable<void> sleep_forever() { co_await rt::sleep(std::chrono::hours(24)); }

// These lambdas capture nothing and take the fixture as a parameter, so their coroutine frames
// never refer back to a closure object. Each wait relies on the state the test sets up first: a
// filled channel, a held mutex and a running `forever` task.
const Case kCases[] = {
    {"channel send on a full channel", [](Fixture& f) -> asio::awaitable<void> { co_await f.full.first.send(2); }},
    {"channel receive on an empty channel",
     [](Fixture& f) -> asio::awaitable<void> { co_await f.empty.second.receive(); }},
    {"receive with timeout", [](Fixture& f) -> asio::awaitable<void> { co_await f.empty.second.receive_for(24h); }},
    {"watch changed", [](Fixture& f) -> asio::awaitable<void> { co_await f.value.second.changed(); }},
    {"async mutex lock", [](Fixture& f) -> asio::awaitable<void> { co_await f.mutex.lock(); }},
    {"sleep", [](Fixture&) -> asio::awaitable<void> { co_await rt::sleep(24h); }},
    {"sleep or change",
     [](Fixture& f) -> asio::awaitable<void> { co_await rt::sleep_or_change(24h, f.value.second); }},
    {"interval tick",
     [](Fixture&) -> asio::awaitable<void> {
       rt::Interval tick(co_await asio::this_coro::executor, 24h);
       co_await tick.tick();
       // A second tick is awaited so that a first one that is due at once cannot end the case
       // early.
       co_await tick.tick();
     }},
    {"select",
     [](Fixture& f) -> asio::awaitable<void> {
       rt::Interval tick(co_await asio::this_coro::executor, 24h);
       tick.try_tick();
       co_await rt::select(f.value.second, f.empty.second, tick);
     }},
    {"spawn_blocking",
     [](Fixture& f) -> asio::awaitable<void> {
       // Aborting the waiting task does not stop this loop; it keeps polling on its pool thread
       // until the test sets the flag at the end of the iteration.
       auto job = [release = f.release_blocking] {
         while (!*release) std::this_thread::sleep_for(1ms);
       };
       co_await rt::spawn_blocking(f.rt->blocking_pool(), std::move(job));
     }},
    {"join of another task", [](Fixture& f) -> asio::awaitable<void> { co_await f.forever->join(); }},
};

class AbortTest : public RuntimeTest {};

TEST_F(AbortTest, EveryKindOfWaitEndsOnAbort) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(&rt);
    int one = 1;
    // Takes the only slot of the capacity 1 channel, so the `send(2)` case has to wait.
    ASSERT_EQ(f.full.first.try_send(std::move(one)), rt::TrySend::Sent);
    f.held.emplace(std::move(*f.mutex.try_lock()));
    f.forever.emplace(rt::spawn(ex(), sleep_forever()));

    run([&]() -> asio::awaitable<void> {
      std::atomic<bool> parked{false};
      // Everything is passed as an argument because this temporary closure is gone before the
      // spawned coroutine finishes; captures would dangle.
      auto task = rt::spawn(ex(), [](const Case& cs, Fixture& fx, std::atomic<bool>& flag) -> asio::awaitable<void> {
        // Set before the wait begins, so it shows only that the task has started. The 20ms check
        // below shows that it stays suspended.
        flag = true;
        co_await cs.wait(fx);
        ADD_FAILURE() << "the wait ended by itself";
      }(c, f, parked));
      while (!parked) co_await rt::sleep(1ms);
      EXPECT_FALSE(co_await task.wait_for(20ms));  // really parked
      task.abort();
      EXPECT_TRUE(co_await task.wait_for(kTimeout));
      auto r = co_await task.join();
      EXPECT_TRUE(!r.has_value() && r.error().cancelled()) << (r ? "finished" : r.error().message());
    }());

    // Nothing was left behind: the aborted send delivered nothing, the lock is free again.
    EXPECT_EQ(f.full.second.try_receive().value(), 1);
    EXPECT_EQ(f.full.second.try_receive().error(), rt::RecvError::Empty);
    f.held.reset();
    EXPECT_TRUE(f.mutex.try_lock().has_value());
    *f.release_blocking = true;
    // Ends the 24 hour sleep, so that the join returns promptly and the task is finished before
    // the fixture is destroyed.
    f.forever->abort();
    run(f.forever->join());
  }
}

}  // namespace
