// Rewrites one record file with the atomic writer in an endless loop, one whole record per write, until
// it is killed. The file system tests kill it at random moments and check that the target always holds
// exactly one whole record.
//   atomic_writer <target> <first sequence number> [--no-sync]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fs.h"

namespace {

// Record number `seq`: JSON text of 4 to 8 KiB in which every byte follows from seq. The test carries
// the same function to recompute what it reads; the two must stay identical.
std::string atomic_writer_record(uint64_t seq) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: atomic_writer <target> <first sequence number> [--no-sync]\n");
    return 2;
  }
  const std::filesystem::path target = argv[1];
  uint64_t seq = std::strtoull(argv[2], nullptr, 10);
  oxv::fs::WriteOptions options;
  options.sync = !(argc > 3 && std::string_view(argv[3]) == "--no-sync");
  for (;;) {
    auto written = oxv::fs::write_atomic(target, atomic_writer_record(seq++), options);
    if (!written) {
      std::fprintf(stderr, "atomic_writer: %s\n", written.error().text().c_str());
      return 1;
    }
  }
}
