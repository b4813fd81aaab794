// The clocks of the process: wall time for the times stored in records and identifiers, and a
// monotonic clock for measuring durations and deadlines, which must not jump when the wall clock is set.
// Stores, identifiers, time-outs and logging call these.
#pragma once
#include <cstdint>

namespace oxv::clock {

// Wall time in whole milliseconds since the Unix epoch (truncated); 0 while the clock reads earlier.
uint64_t now_ms();

// Wall time in nanoseconds since the Unix epoch; 0 while the clock reads earlier.
uint64_t now_ns();

// A clock that never goes back, counted from an unspecified start (usually the machine's boot).
uint64_t monotonic_ms();
uint64_t monotonic_ns();

}  // namespace oxv::clock
