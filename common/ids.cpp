/*
 * Joins clock time and a shared atomic counter into ids, and vets ids by length and alphabet.
 */
#include "common/ids.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "common/clock.h"

namespace oxv::ids {

namespace {

std::atomic<uint64_t> ids_counter{0};

}  // namespace

std::string to_base36(uint64_t n, size_t min_width) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // Digits emerge lowest first, so padding goes on the end before the reversal: 71 at width 4 runs
  // "z1", "z100", "001z".
  while (n != 0) {
    out.push_back(kDigits[n % 36]);
    n /= 36;
  }
  if (out.size() < min_width) out.append(min_width - out.size(), '0');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string new_id(std::string_view prefix) {
  // Relaxed order suffices: the atomic increment alone gives concurrent callers different numbers.
  uint64_t n = ids_counter.fetch_add(1, std::memory_order_relaxed);
  uint64_t t = clock::now_ms();
  return fmt::format("{}_{}_{}", prefix, to_base36(t, 9), to_base36(n, 4));
}

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    // Explicit ranges keep the locale out and reject non-ASCII bytes.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace oxv::ids
