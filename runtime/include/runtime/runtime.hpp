#pragma once
// The async runtime: a pool of Asio worker threads and a separate blocking pool.
//
// Coroutines run on `executor()` (start them with rt::spawn); blocking work goes to
// `blocking_pool()` through rt::spawn_blocking. `shutdown()` (also the destructor) stops
// the workers, abandoning tasks still in flight, and then shuts the blocking pool down.
// Stop the tasks first (shutdown values, abort and join) and end the runtime last: a wait
// still parked in a channel, watch or mutex would otherwise be woken onto a dead executor.

#include "runtime/blocking_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace rt {

namespace asio = boost::asio;

// True on a worker thread of a Runtime.
bool on_worker_thread();

class Runtime {
public:
  struct Options {
    unsigned workers = 0;  // 0: one per hardware thread, at least 2 and at most 4
    BlockingPool::Options blocking{};
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Work handed on from a worker runs as the continuation of what that worker is doing: next on
  // the same thread, unless more work waits than that thread can take (then another is woken).
  // Strands over it keep that for their whole run. asio::post asks for a fork, and gets one.
  asio::any_io_executor executor() {
    return asio::prefer(io_.get_executor(), asio::execution::relationship.continuation);
  }
  BlockingPool& blocking_pool() { return pool_; }
  void shutdown();

private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  BlockingPool pool_;
};

}  // namespace rt
