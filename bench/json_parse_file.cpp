// The JSON side of json_vs_python.py: `json_parse_file write <path>` writes the benchmark record as
// compact JSON; `json_parse_file time <path> <rounds>` reads the file once and prints the median
// milliseconds of parsing it with oxv::json::parse, timed in-process per round as Python's side is.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "json_record.h"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc == 3 && mode == "write") {
    const std::string text = oxv::json::compact(oxv_bench::bench_transcript());
    auto written = oxv::fs::write_file_atomic(argv[2], text);
    if (!written) {
      std::fprintf(stderr, "json_parse_file: %s\n", written.error().c_str());
      return 1;
    }
    return 0;
  }
  if (argc != 4 || mode != "time") {
    std::fprintf(stderr, "usage: json_parse_file write <path> | json_parse_file time <path> <rounds>\n");
    return 2;
  }
  auto text = oxv::fs::read_file(argv[2]);
  if (!text) {
    std::fprintf(stderr, "json_parse_file: cannot read %s\n", argv[2]);
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0, rounds = std::max(1, std::atoi(argv[3])); i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto value = oxv::json::parse(*text);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!value) {
      std::fprintf(stderr, "json_parse_file: %s\n", value.error().c_str());
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.4f\n", ms[ms.size() / 2]);
  return 0;
}
