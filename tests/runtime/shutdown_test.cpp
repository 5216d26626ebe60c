#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;

struct Token {};

// A coroutine parked on a primitive it holds itself (the usual shape: a task owns its
// receivers) forms a cycle through the parked handler. A context shut down under it must
// free the coroutine and everything it held, whichever primitive it waits on.
TEST(RuntimeShutdown, ParkedCoroutinesAreFreedWithTheirContext) {
  using Body = std::function<asio::awaitable<void>(std::shared_ptr<Token>, std::atomic<bool>&)>;
  const std::pair<const char*, Body> cases[] = {
      {"channel receive",
       [](std::shared_ptr<Token> held, std::atomic<bool>& parked) -> asio::awaitable<void> {
         auto [tx, rx] = rt::channel<int>(1);
         parked = true;
         (void)co_await rx.receive();
         (void)held;
       }},
      {"channel send on a full buffer",
       [](std::shared_ptr<Token> held, std::atomic<bool>& parked) -> asio::awaitable<void> {
         auto [tx, rx] = rt::channel<int>(1);
         (void)co_await tx.send(1);
         parked = true;
         (void)co_await tx.send(2);
         (void)held;
       }},
      {"watch change",
       [](std::shared_ptr<Token> held, std::atomic<bool>& parked) -> asio::awaitable<void> {
         auto [tx, rx] = rt::watch<int>(0);
         parked = true;
         (void)co_await rx.changed();
         (void)held;
       }},
      {"select over a watch and a channel",
       [](std::shared_ptr<Token> held, std::atomic<bool>& parked) -> asio::awaitable<void> {
         auto [wtx, wrx] = rt::watch<bool>(false);
         auto [ctx, crx] = rt::channel<int>(1);
         parked = true;
         (void)co_await rt::select(wrx, crx);
         (void)held;
       }},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    std::weak_ptr<Token> left;
    {
      asio::io_context ctx;
      auto held = std::make_shared<Token>();
      left = held;
      std::atomic<bool> parked{false};
      asio::co_spawn(ctx, body(std::move(held), parked), asio::detached);
      ctx.run_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(parked.load());
      ASSERT_FALSE(left.expired());
      ctx.stop();
    }
    EXPECT_TRUE(left.expired());
  }
}

}  // namespace
