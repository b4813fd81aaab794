// Where the program's time goes, for benchmarks: with OXVANTIS_TIMING_LOG naming a file when the process
// starts, each Span appends one line {"span": name, "ms": elapsed milliseconds} to it as it ends. Without
// the setting a span costs a flag test. Spans nest freely; each reports its own wall time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace oxv::timing {

// Whether spans are being written.
bool enabled();

class Span {
 public:
  explicit Span(std::string_view name);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::string name_;
  uint64_t started_ns_ = 0;
};

}  // namespace oxv::timing
