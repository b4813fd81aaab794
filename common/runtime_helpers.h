#pragma once
// Work shared out to the runtime's blocking pool for the length of one call.
#include <cstddef>
#include <functional>

namespace oxv::runtime {

// Runs `body` on the calling thread and on up to `helpers` threads of the blocking pool at once, and
// returns once the caller's run and every helper run that started have ended, so `body` may use the
// caller's locals. `body` takes shared work until none is left: a helper that starts late finds little
// or nothing, and one whose turn comes after the caller has finished does not run `body` at all. Pool
// threads outlive the call, so a caller that does this many times in a row starts no thread of its own.
// An exception escaping a helper's run is logged and reported like any blocking job's.
void run_with_helpers(std::size_t helpers, const std::function<void()>& body);

}  // namespace oxv::runtime
