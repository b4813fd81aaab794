// Record number `seq` of the atomic-write crash test: JSON text of 4 to 8 KiB in which every byte
// follows from seq, so the test can recompute exactly what the writer program wrote.
#pragma once
#include <cstdint>
#include <string>

namespace oxv::testing {

inline std::string atomic_test_record(uint64_t seq) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t state = seq * 0x9E3779B97F4A7C15ull + 1;
  const size_t body_size = 4096 + seq % 4096;
  std::string body;
  body.reserve(body_size);
  for (size_t i = 0; i < body_size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    body += kAlphabet[state % 36];
  }
  return "{\n  \"seq\": " + std::to_string(seq) + ",\n  \"body\": \"" + body + "\"\n}";
}

}  // namespace oxv::testing
