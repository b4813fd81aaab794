#include "common/timing.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/json.h"
#include "common/settings.h"

namespace oxv::timing {

namespace {

// The log's descriptor, opened once; -1 when spans are off.
int timing_log_fd() {
  static const int fd = [] {
    const auto path = settings::get_trimmed("OXVANTIS_TIMING_LOG");
    if (!path) return -1;
    return ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  return fd;
}

}  // namespace

bool enabled() { return timing_log_fd() >= 0; }

Span::Span(std::string_view name) {
  if (!enabled()) return;
  name_ = name;
  started_ns_ = clock::monotonic_ns();
}

Span::~Span() {
  if (started_ns_ == 0) return;
  const double ms = static_cast<double>(clock::monotonic_ns() - started_ns_) / 1e6;
  // One write per line: lines of concurrent spans do not interleave in an appended file.
  const std::string line = fmt::format("{{\"span\":{},\"ms\":{:.3f}}}\n", oxv::json::compact(oxv::Json(name_)), ms);
  (void)!::write(timing_log_fd(), line.data(), line.size());
}

}  // namespace oxv::timing
