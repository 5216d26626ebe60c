// A benchmark timed beside its reference in one process: the two run in turns, a block of work
// each, the order swapped every turn, so that both meet the same load, cache and clock speed; each
// block is timed by the CPU time of the thread, so that time spent preempted on a shared machine
// counts for neither. Each repetition is a round and gives a ratio (counter "x_ref": the reference's
// time over ours). After the table the run prints, per benchmark, the median and range of its
// rounds' ratios.
#pragma once

#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace benchratio {

// The CPU time of the calling thread (a system call: time blocks of some microseconds at least).
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// Each iteration runs `ours()` and `reference()` once, each doing the same block of `items`
// items; sets ours_ns and ref_ns (per item) and x_ref.
template <class Ours, class Reference>
void alternate(benchmark::State& state, std::int64_t items, Ours ours, Reference reference) {
  using Clock = ThreadCpuClock;
  Clock::duration mine{}, theirs{};
  bool ours_first = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (ours_first) {
      ours();
    } else {
      reference();
    }
    const auto t1 = Clock::now();
    if (ours_first) {
      reference();
    } else {
      ours();
    }
    const auto t2 = Clock::now();
    mine += ours_first ? t1 - t0 : t2 - t1;
    theirs += ours_first ? t2 - t1 : t1 - t0;
    ours_first = !ours_first;
  }
  const double n = static_cast<double>(state.iterations() * items);
  const double m = std::chrono::duration<double>(mine).count();
  const double t = std::chrono::duration<double>(theirs).count();
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["ours_ns"] = n > 0 ? 1e9 * m / n : 0.0;
  state.counters["ref_ns"] = n > 0 ? 1e9 * t / n : 0.0;
  state.counters["x_ref"] = m > 0 ? t / m : 0.0;
}

class Reporter : public benchmark::ConsoleReporter {
public:
  // Colour only on a terminal, so that the table stays plain text in a file or a pipe.
  Reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const auto x = r.counters.find("x_ref");
      if (x != r.counters.end()) rounds_[r.run_name.str()].push_back(x->second.value);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto& [name, ratios] : rounds_) {
      std::string each;
      for (double x : ratios) {
        char one[16];
        std::snprintf(one, sizeof one, " %.2f", x);
        each += one;
      }
      std::sort(ratios.begin(), ratios.end());
      const std::size_t n = ratios.size();
      const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
      char line[256];
      std::snprintf(line, sizeof line, "%s: %.2fx the reference (median of %zu rounds, %.2f-%.2f; rounds:",
                    name.c_str(), median, n, ratios.front(), ratios.back());
      GetOutputStream() << line << each << ")\n";
    }
  }

private:
  std::map<std::string, std::vector<double>> rounds_;  // name -> each round's ratio, in order
};

// A benchmark program's main: 9 rounds of each benchmark unless told otherwise, then the ratios.
inline int run_with_ratios(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string rounds = "--benchmark_repetitions=9";
  if (std::none_of(argv + 1, argv + argc,
                   [](const char* a) { return std::string_view(a).starts_with("--benchmark_repetitions"); }))
    args.push_back(rounds.data());
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchratio
