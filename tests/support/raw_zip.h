// A ZIP writer for tests that builds archives byte by byte, so a test can make what no honest writer
// would: lying sizes, link and device modes, escaping names, missing Unix modes. Data is stored or
// deflated with zlib directly; every size and mode can be overridden.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oxv::testing {

struct RawZipEntry {
  std::string name;
  std::string data{};  // uncompressed
  bool deflate = false;
  std::optional<uint32_t> unix_mode = std::nullopt;  // none: made by MS-DOS, no mode
  std::optional<uint64_t> declared_size = std::nullopt;  // overrides the uncompressed size in both headers
  // Overrides the compressed size in the central directory; a larger size pads the data with zeros.
  std::optional<uint64_t> declared_compressed = std::nullopt;
  bool encrypted = false;  // sets the encryption flag; the data stays as it is
};

inline void raw_zip_put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void raw_zip_put32(std::string& out, uint32_t v) {
  raw_zip_put16(out, v & 0xFFFF);
  raw_zip_put16(out, v >> 16);
}

inline std::string raw_zip_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// 32-bit sizes only (no ZIP64): enough for every hostile case.
inline std::string raw_zip(const std::vector<RawZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const RawZipEntry& e : entries) {
    std::string body = e.deflate ? raw_zip_deflate(e.data) : e.data;
    // A declared compressed size beyond the real data is padded, so the bytes it claims exist.
    if (e.declared_compressed && *e.declared_compressed > body.size()) body.resize(*e.declared_compressed, '\0');
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const uint32_t size = static_cast<uint32_t>(e.declared_size.value_or(e.data.size()));
    const uint32_t local_compressed = static_cast<uint32_t>(body.size());
    const uint32_t cd_compressed = static_cast<uint32_t>(e.declared_compressed.value_or(body.size()));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint16_t method = e.deflate ? 8 : 0;
    raw_zip_put32(out, 0x04034b50);
    raw_zip_put16(out, 20);
    raw_zip_put16(out, e.encrypted ? 0x0801 : 0x0800);
    raw_zip_put16(out, method);
    raw_zip_put16(out, 0);
    raw_zip_put16(out, 0x0021);
    raw_zip_put32(out, crc);
    raw_zip_put32(out, local_compressed);
    raw_zip_put32(out, size);
    raw_zip_put16(out, static_cast<uint32_t>(e.name.size()));
    raw_zip_put16(out, 0);
    out += e.name;
    out += body;

    raw_zip_put32(central, 0x02014b50);
    raw_zip_put16(central, e.unix_mode ? (3u << 8) | 20u : 20u);
    raw_zip_put16(central, 20);
    raw_zip_put16(central, e.encrypted ? 0x0801 : 0x0800);
    raw_zip_put16(central, method);
    raw_zip_put16(central, 0);
    raw_zip_put16(central, 0x0021);
    raw_zip_put32(central, crc);
    raw_zip_put32(central, cd_compressed);
    raw_zip_put32(central, size);
    raw_zip_put16(central, static_cast<uint32_t>(e.name.size()));
    raw_zip_put16(central, 0);
    raw_zip_put16(central, 0);
    raw_zip_put16(central, 0);
    raw_zip_put16(central, 0);
    raw_zip_put32(central, e.unix_mode ? (*e.unix_mode << 16) : 0);
    raw_zip_put32(central, offset);
    central += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  raw_zip_put32(out, 0x06054b50);
  raw_zip_put16(out, 0);
  raw_zip_put16(out, 0);
  raw_zip_put16(out, static_cast<uint32_t>(entries.size()));
  raw_zip_put16(out, static_cast<uint32_t>(entries.size()));
  raw_zip_put32(out, static_cast<uint32_t>(central.size()));
  raw_zip_put32(out, cd_offset);
  raw_zip_put16(out, 0);
  return out;
}

}  // namespace oxv::testing
