// Fuzzes the ZIP reader: the central directory is listed under limits, and every entry is read through
// its byte-limited stream, which must never hand over more than the entry declares.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/zip.h"

namespace fuzz_zip {

[[noreturn]] void fail(std::string_view what, std::string_view name) {
  fmt::print(stderr, "fuzz_zip: {}: {}\n", what, name);
  std::abort();
}

// Limits like those a package reader sets, so a lying bomb is refused from the directory alone and an
// honest one costs at most this much.
constexpr std::uint64_t kMaxEntrySize = std::uint64_t{1} << 22;

}  // namespace fuzz_zip

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  oxv::zip::ReadOptions options;
  options.max_entries = 4096;
  options.max_entry_size = fuzz_zip::kMaxEntrySize;
  options.max_total_size = 4 * fuzz_zip::kMaxEntrySize;
  auto reader = oxv::zip::Reader::from_view(bytes, options);
  if (!reader) return 0;

  for (const oxv::zip::Entry& entry : reader->entries()) {
    if (entry.uncompressed_size > fuzz_zip::kMaxEntrySize) fuzz_zip::fail("entry above the size limit listed", entry.name);
    auto found = reader->find(entry.name);
    if (!found || reader->entries()[*found].name != entry.name) fuzz_zip::fail("listed name not found", entry.name);

    auto stream = reader->open_entry(entry.index);
    if (!stream) continue;
    std::array<char, 4096> buffer;
    std::uint64_t total = 0;
    while (true) {
      auto got = stream->read(std::span<char>(buffer.data(), 1 + total % buffer.size()));
      if (!got) {
        if (stream->fault() == oxv::zip::StreamFault::none) fuzz_zip::fail("stream error without a fault", entry.name);
        auto again = stream->read(buffer);
        if (again) fuzz_zip::fail("stream error not sticky", entry.name);
        break;
      }
      if (*got == 0) {
        if (total != entry.uncompressed_size) fuzz_zip::fail("stream ended short without an error", entry.name);
        break;
      }
      total += *got;
      if (total > entry.uncompressed_size) fuzz_zip::fail("stream gave more than declared", entry.name);
      if (stream->bytes_read() != total) fuzz_zip::fail("bytes_read differs from what was read", entry.name);
    }
    auto whole = reader->read(entry.index, fuzz_zip::kMaxEntrySize);
    if (whole && whole->size() != entry.uncompressed_size) fuzz_zip::fail("read differs from its declared size", entry.name);
    (void)oxv::zip::is_safe_name(entry.name);
  }
  return 0;
}
