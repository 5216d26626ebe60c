#include "runtime/runtime.hpp"

#include <algorithm>

namespace rt {

namespace {
thread_local bool t_worker = false;
}

bool on_worker_thread() { return t_worker; }

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : io_(), work_(asio::make_work_guard(io_)), pool_(options.blocking) {
  // More workers than the work needs cost more than they give: every posted handler wakes an idle
  // one, and a paced feed then spends most of its CPU switching threads (measured at 8 workers
  // against 4: about 2.5 times the CPU for the same feed).
  unsigned n = options.workers != 0 ? options.workers : std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i)
    workers_.emplace_back([this] {
      t_worker = true;
      io_.run();
    });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  pool_.shutdown();
}

}  // namespace rt
