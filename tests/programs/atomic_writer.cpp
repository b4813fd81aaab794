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
#include "support/atomic_record.h"

namespace {

std::string atomic_writer_record(uint64_t seq) { return oxv::testing::atomic_test_record(seq); }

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
