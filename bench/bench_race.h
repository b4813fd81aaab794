// Ours against theirs in one benchmark: each side runs once per iteration, alternately, so both see the
// same machine load, and the medians of both sides and their ratio are reported as counters. The history
// benchmarks (sessions, Codex conversations) race the program against the shell tools this way.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace bench_race {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each side returns its milliseconds, or none when it failed: the benchmark is then skipped with that
// side's name. The iteration's manual time is both sides' time; the counters are named `our_name`,
// `their_name` and "ratio" (ours over theirs, 0 when theirs took no time).
template <class Ours, class Theirs>
void race(benchmark::State& state, Ours ours_run, Theirs theirs_run, const char* our_name, const char* their_name) {
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const std::optional<double> our_ms = ours_run();
    const std::optional<double> their_ms = theirs_run();
    if (!our_ms || !their_ms) {
      state.SkipWithError(!our_ms ? our_name : their_name);
      return;
    }
    ours.push_back(*our_ms);
    theirs.push_back(*their_ms);
    state.SetIterationTime((*our_ms + *their_ms) / 1000);
  }
  const double our_median = median(ours);
  const double their_median = median(theirs);
  state.counters[our_name] = our_median;
  state.counters[their_name] = their_median;
  state.counters["ratio"] = their_median > 0 ? our_median / their_median : 0;
}

}  // namespace bench_race
