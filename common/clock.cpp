/*
 * Reads the wall and steady clocks through one template as signed nanoseconds and derives the
 * milliseconds by whole division.
 */
#include "common/clock.h"

#include <chrono>

namespace oxv::clock {

namespace {

template <class Clock>
int64_t clock_ticks_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

uint64_t now_ns() {
  int64_t ns = clock_ticks_ns<std::chrono::system_clock>();
  // A negative count cast to unsigned would become a huge time.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

uint64_t now_ms() { return now_ns() / 1'000'000; }

uint64_t monotonic_ns() {
  int64_t ns = clock_ticks_ns<std::chrono::steady_clock>();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

uint64_t monotonic_ms() { return monotonic_ns() / 1'000'000; }

}  // namespace oxv::clock
