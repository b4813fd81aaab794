/*
 * Finds an image's format and pixel size from its bytes and refuses data that is cut short,
 * malformed or over the caller's limits. probe_image() picks a format by its leading signature and
 * hands the bytes to that format's walker. PNG is checked deepest: chunk checksums are compared
 * and the pixel data is inflated, but only to count its bytes. JPEG is walked segment by segment
 * up to its scan, while WebP and GIF are read from their headers. Sizes pass through
 * probe_check_size(), and for PNG that happens before any pixel data is inflated.
 */
#include "pptx_gen/image_probe.h"

#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <memory>

#include "common/fs.h"
#include "fmt/format.h"

namespace pptx_gen {

namespace {

constexpr std::string_view kProbeTruncated = "image data is truncated";

// None of these readers checks bounds, so the caller must have made sure the bytes exist. The cast
// through uint8_t keeps a byte of 0x80 or more from being sign-extended into the higher bits.
uint32_t probe_be32(std::string_view s, std::size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
uint32_t probe_be16(std::string_view s, std::size_t at) {
  return (uint32_t(uint8_t(s[at])) << 8) | uint32_t(uint8_t(s[at + 1]));
}
uint32_t probe_le16(std::string_view s, std::size_t at) {
  return uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8);
}
uint32_t probe_le24(std::string_view s, std::size_t at) {
  return probe_le16(s, at) | (uint32_t(uint8_t(s[at + 2])) << 16);
}
uint32_t probe_le32(std::string_view s, std::size_t at) {
  return probe_le24(s, at) | (uint32_t(uint8_t(s[at + 3])) << 24);
}

std::unexpected<std::string> probe_corrupt(std::string_view why) {
  return std::unexpected(fmt::format("image data is corrupt: {}", why));
}

// A zero side is reported as corrupt, an excess as too large. The product is taken in 64 bits
// because two 32-bit sides can overflow 32.
oxv::Status probe_check_size(uint32_t width, uint32_t height, const ImageLimits& limits) {
  if (width == 0 || height == 0) return probe_corrupt("zero width or height");
  if (width > limits.max_width || height > limits.max_height ||
      uint64_t{width} * height > limits.max_pixels)
    return oxv::fail(fmt::format("image is too large: {} x {} pixels", width, height));
  return {};
}

// Bytes of the filtered rows zlib must produce for the image: a filter byte and the packed samples of
// every row, for each of the seven passes when the image is interlaced.
uint64_t probe_png_raw_size(uint32_t width, uint32_t height, uint64_t bits_per_pixel, bool interlaced) {
  // Samples are packed and each row is rounded up to whole bytes: 10 pixels at 1 bit take 2 bytes,
  // 3 with the filter byte. An empty pass has no rows and so no filter bytes either.
  auto rows = [&](uint64_t w, uint64_t h) -> uint64_t {
    if (w == 0 || h == 0) return 0;
    return h * (1 + (w * bits_per_pixel + 7) / 8);
  };
  if (!interlaced) return rows(width, height);
  // Each pass is given as first column, first row, column step and row step.
  constexpr std::array<std::array<uint32_t, 4>, 7> kPasses = {{
      {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  uint64_t total = 0;
  for (const auto& [x0, y0, dx, dy] : kPasses) {
    // Counts the columns x0, x0 + dx and so on that lie inside the image, rounding up: width 5 in
    // the second pass gives (5 - 4 + 7) / 8 = 1. The comparison guards the unsigned subtraction,
    // which would wrap for an image narrower than x0.
    uint64_t w = width > x0 ? (uint64_t{width} - x0 + dx - 1) / dx : 0;
    uint64_t h = height > y0 ? (uint64_t{height} - y0 + dy - 1) / dy : 0;
    total += rows(w, h);
  }
  return total;
}

// Counts the bytes a zlib stream inflates to without keeping them. feed_whole() is tried first for
// a chunk and feed() takes over when it declines; both leave their result in `produced_` and
// `done_`, so the caller reads the outcome the same way after either.
class ProbeInflater {
 public:
  ProbeInflater() { ok_ = inflateInit(&stream_) == Z_OK; }
  ~ProbeInflater() {
    if (ok_) inflateEnd(&stream_);
  }
  // The stream owns memory that inflateEnd() frees, so a copy would free it a second time.
  ProbeInflater(const ProbeInflater&) = delete;
  ProbeInflater& operator=(const ProbeInflater&) = delete;

  // Feeds compressed bytes; the output goes into a small scratch block and is only counted, so a
  // hostile stream can never make us hold more than one block.
  oxv::Status feed(std::string_view data, uint64_t expected) {
    if (!ok_) return oxv::fail("image data is corrupt: inflater unavailable");
    // Bytes that follow the end of the stream are ignored, also when they come in later chunks.
    if (done_) return {};
    // zlib declares the input pointer as non-const by default but doesn't write through it.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    while (stream_.avail_in > 0 && !done_) {
      stream_.next_out = scratch_.data();
      stream_.avail_out = static_cast<uInt>(scratch_.size());
      int rc = inflate(&stream_, Z_NO_FLUSH);
      produced_ += scratch_.size() - stream_.avail_out;
      // Tested after every block, so inflating stops at most one block past the expected size.
      if (produced_ > expected) return probe_corrupt("more pixel data than the header allows");
      if (rc == Z_STREAM_END) {
        done_ = true;
      } else if (rc == Z_BUF_ERROR) {
        // With output space left, this code means the input can't take the stream further yet; the
        // next chunk resumes from the state zlib keeps.
        if (stream_.avail_out != 0) break;  // needs more input
      } else if (rc != Z_OK) {
        return probe_corrupt("compressed pixel data does not inflate");
      }
    }
    return {};
  }
  // The first chunk of pixel data inflated in one call when it holds the whole stream, the way feed()
  // would count it; false when it does not (the stream goes on in later chunks, or it is corrupt, or it
  // holds more than `expected`), and nothing has been fed then: feed() takes the chunk and says what is wrong.
  bool feed_whole(std::string_view data, uint64_t expected) {
    constexpr uint64_t kWholeMax = uint64_t{32} << 20;  // larger images stream through the scratch block
    // Works only on a stream that hasn't taken any input. Once feed() has consumed bytes of a
    // first chunk, `total_in` is above 0 and later chunks go straight to feed().
    if (!ok_ || done_ || produced_ != 0 || stream_.total_in != 0 || expected == 0 || expected > kWholeMax)
      return false;
    // One decompressor per thread, reused from image to image and freed when the thread ends. If
    // it can't be allocated, feed() does the work.
    thread_local const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater) return false;
    // Left uninitialised on purpose of cost alone: the bytes are never read, only their number
    // counts.
    const std::unique_ptr<char[]> out(new char[expected]);
    std::size_t used_in = 0, produced = 0;
    // Passing `produced` lets a stream shorter than the buffer succeed; probe_png() then finds the
    // count below `expected` and reports truncation. Output that doesn't fit in `expected` bytes
    // fails here and goes to feed().
    if (libdeflate_zlib_decompress_ex(inflater.get(), data.data(), data.size(), out.get(), expected, &used_in,
                                      &produced) != LIBDEFLATE_SUCCESS)
      return false;
    produced_ = produced;
    done_ = true;
    return true;
  }
  bool done() const { return done_; }
  uint64_t produced() const { return produced_; }

 private:
  z_stream stream_{};
  std::array<Bytef, 65536> scratch_{};
  uint64_t produced_ = 0;
  bool ok_ = false;
  bool done_ = false;
};

// Walks the chunks from the header to IEND. Chunk types it has no branch for are skipped once
// their checksum matches, and bytes after IEND aren't looked at.
oxv::Result<ImageInfo> probe_png(std::string_view s, const ImageLimits& limits) {
  // The 8 signature bytes plus a full header chunk: 4 for the length, 4 for the type, 13 of data
  // and 4 of checksum.
  if (s.size() < 8 + 25) return std::unexpected(std::string(kProbeTruncated));
  std::size_t at = 8;
  ImageInfo info{ImageFormat::Png, 0, 0};
  uint64_t expected = 0;
  bool seen_header = false, seen_end = false, seen_data = false;
  ProbeInflater inflater;
  while (!seen_end) {
    // The 12 bytes are a chunk's length, type and checksum. `at` moves only past chunks already
    // found to fit, so it can't exceed the size and the subtraction can't wrap.
    if (s.size() - at < 12) return std::unexpected(std::string(kProbeTruncated));
    const uint32_t length = probe_be32(s, at);
    if (length > 0x7FFFFFFFu) return probe_corrupt("chunk length out of range");
    if (s.size() - at - 12 < length) return std::unexpected(std::string(kProbeTruncated));
    const std::string_view type = s.substr(at + 4, 4);
    const std::string_view data = s.substr(at + 8, length);
    const uint32_t stored_crc = probe_be32(s, at + 8 + length);
    // The checksum covers the type and the data but not the length field.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    if (crc != stored_crc) return probe_corrupt(fmt::format("checksum mismatch in chunk {}", at));
    if (!seen_header) {
      if (type != "IHDR" || length != 13) return probe_corrupt("first chunk is not the header");
      info.width = probe_be32(data, 0);
      info.height = probe_be32(data, 4);
      if (info.width > 0x7FFFFFFFu || info.height > 0x7FFFFFFFu) return probe_corrupt("size out of range");
      OXV_TRY_VOID(probe_check_size(info.width, info.height, limits));
      // Each colour type fixes the number of samples per pixel and the depths allowed with it.
      // Type 6 at depth 8 gives 4 × 8 = 32 bits per pixel; type 3 holds one palette index per
      // pixel. An unknown type leaves `depth_ok` false.
      const uint8_t depth = uint8_t(data[8]), color = uint8_t(data[9]);
      uint64_t channels = 0;
      bool depth_ok = false;
      switch (color) {
        case 0: channels = 1; depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
        case 2: channels = 3; depth_ok = depth == 8 || depth == 16; break;
        case 3: channels = 1; depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
        case 4: channels = 2; depth_ok = depth == 8 || depth == 16; break;
        case 6: channels = 4; depth_ok = depth == 8 || depth == 16; break;
        default: break;
      }
      if (!depth_ok) return probe_corrupt("unsupported colour type or bit depth");
      if (data[10] != 0 || data[11] != 0 || uint8_t(data[12]) > 1)
        return probe_corrupt("unknown compression, filter or interlace method");
      expected = probe_png_raw_size(info.width, info.height, channels * depth, data[12] == 1);
      // Refused from the header alone, before anything is inflated or a buffer of `expected` bytes
      // is allocated.
      if (expected > limits.max_decoded_bytes)
        return std::unexpected(fmt::format("image is too large: {} bytes of pixel data", expected));
      seen_header = true;
    } else if (type == "IDAT") {
      seen_data = true;
      if (!inflater.feed_whole(data, expected)) OXV_TRY_VOID(inflater.feed(data, expected));
    } else if (type == "IEND") {
      seen_end = true;
    } else if (type == "IHDR") {
      return probe_corrupt("second header chunk");
    }
    at += 12 + length;
  }
  if (!seen_data) return probe_corrupt("no pixel data");
  // Too many bytes were already refused while feeding, so a mismatch here means too few, or a
  // stream that never reached its end.
  if (!inflater.done() || inflater.produced() != expected) return std::unexpected(std::string(kProbeTruncated));
  return info;
}

// Frame headers use 0xC0 to 0xCF except three codes in that range: 0xC4 defines Huffman tables,
// 0xC8 is reserved and 0xCC sets arithmetic conditioning.
bool probe_is_jpeg_frame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Steps from marker to marker until the scan starts, which is where it returns. The frame header
// with the size has to come before that.
oxv::Result<ImageInfo> probe_jpeg(std::string_view s, const ImageLimits& limits) {
  ImageInfo info{ImageFormat::Jpeg, 0, 0};
  bool seen_frame = false;
  // Skips the start-of-image marker, which probe_image() has already matched.
  std::size_t at = 2;
  while (true) {
    if (at >= s.size()) return std::unexpected(std::string(kProbeTruncated));
    if (uint8_t(s[at]) != 0xFF) return probe_corrupt(fmt::format("expected a marker at byte {}", at));
    while (at < s.size() && uint8_t(s[at]) == 0xFF) ++at;  // fill bytes
    if (at >= s.size()) return std::unexpected(std::string(kProbeTruncated));
    const uint8_t marker = uint8_t(s[at++]);
    if (marker == 0xD8 || marker == 0x00) return probe_corrupt("misplaced marker");
    if (marker == 0xD9) return probe_corrupt("image ends before its scan");
    // Restart markers and 0x01 stand alone with no length field, so reading one would take the
    // next marker's bytes for a length.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (s.size() - at < 2) return std::unexpected(std::string(kProbeTruncated));
    const uint32_t length = probe_be16(s, at);
    // The length includes its own two bytes. `at` still points at them, so adding `length` later
    // lands on the next marker.
    if (length < 2) return probe_corrupt("segment length out of range");
    if (s.size() - at < length) return std::unexpected(std::string(kProbeTruncated));
    if (probe_is_jpeg_frame(marker)) {
      if (seen_frame) return probe_corrupt("second frame header");
      // Eight bytes hold the length (2), precision (1), height (2), width (2) and component count
      // (1), which puts height at offset 3 and width at offset 5.
      if (length < 8) return probe_corrupt("frame header too short");
      info.height = probe_be16(s, at + 3);
      info.width = probe_be16(s, at + 5);
      OXV_TRY_VOID(probe_check_size(info.width, info.height, limits));
      seen_frame = true;
    }
    if (marker == 0xDA) {
      if (!seen_frame) return probe_corrupt("scan before the frame header");
      // The entropy-coded data runs to the end-of-image marker; a file cut short loses it.
      if (s.substr(at + length).find("\xFF\xD9") == std::string_view::npos)
        return std::unexpected(std::string(kProbeTruncated));
      return info;
    }
    at += length;
  }
}

// Needs at least 12 bytes to read the RIFF size, which probe_image() ensures. Only the first chunk
// is examined, as it carries the size in all three variants.
oxv::Result<ImageInfo> probe_webp(std::string_view s, const ImageLimits& limits) {
  const uint64_t riff = probe_le32(s, 4);
  // The RIFF size leaves out the 8 bytes before its payload. The reads below go no further than
  // byte 29, so 30 bytes cover every variant.
  if (riff + 8 > s.size() || s.size() < 30) return std::unexpected(std::string(kProbeTruncated));
  const std::string_view chunk = s.substr(12, 4);
  const uint32_t chunk_size = probe_le32(s, 16);
  // The first chunk's data starts at byte 20, after the 12-byte file header and the 8-byte chunk
  // header, and must end inside the RIFF payload.
  if (uint64_t{chunk_size} + 20 > riff + 8) return std::unexpected(std::string(kProbeTruncated));
  ImageInfo info{ImageFormat::WebP, 0, 0};
  if (chunk == "VP8 ") {
    if (chunk_size < 10) return probe_corrupt("frame header too short");
    if (std::string_view("\x9D\x01\x2A", 3) != s.substr(23, 3)) return probe_corrupt("missing frame start code");
    // The low 14 bits are the size; the top two hold a scaling hint and are masked off.
    info.width = probe_le16(s, 26) & 0x3FFF;
    info.height = probe_le16(s, 28) & 0x3FFF;
  } else if (chunk == "VP8L") {
    if (chunk_size < 5) return probe_corrupt("lossless header too short");
    if (uint8_t(s[20]) != 0x2F) return probe_corrupt("missing lossless signature");
    // Two 14-bit fields packed from the lowest bit, each holding the size less one: a width field
    // of 99 means 100 pixels.
    const uint32_t bits = probe_le32(s, 21);
    info.width = (bits & 0x3FFF) + 1;
    info.height = ((bits >> 14) & 0x3FFF) + 1;
  } else if (chunk == "VP8X") {
    if (chunk_size < 10) return probe_corrupt("extended header too short");
    // The canvas size follows 4 bytes of flags and reserved space, as 24-bit values that are also
    // stored less one.
    info.width = probe_le24(s, 24) + 1;
    info.height = probe_le24(s, 27) + 1;
  } else {
    return probe_corrupt("unknown first chunk");
  }
  OXV_TRY_VOID(probe_check_size(info.width, info.height, limits));
  return info;
}

}  // namespace

std::string_view ImageInfo::extension() const {
  switch (format) {
    case ImageFormat::Png: return "png";
    case ImageFormat::Jpeg: return "jpeg";
    case ImageFormat::WebP: return "webp";
    case ImageFormat::Gif: return "gif";
  }
  // Reached only for a value outside the enum.
  return "png";
}

// The file size is checked before any parsing. Each signature test also guards the fixed offsets
// its walker starts from.
oxv::Result<ImageInfo> probe_image(std::string_view bytes, const ImageLimits& limits) {
  if (bytes.size() > limits.max_file_bytes)
    return std::unexpected(fmt::format("image is too large: {} bytes", bytes.size()));
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return probe_png(bytes, limits);
  if (bytes.starts_with("\xFF\xD8\xFF")) return probe_jpeg(bytes, limits);
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return probe_webp(bytes, limits);
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) {
    // The 6-byte signature and the 7-byte screen descriptor, whose first four bytes are the width
    // and height. Frames aren't read.
    if (bytes.size() < 13) return std::unexpected(std::string(kProbeTruncated));
    ImageInfo info{ImageFormat::Gif, probe_le16(bytes, 6), probe_le16(bytes, 8)};
    OXV_TRY_VOID(probe_check_size(info.width, info.height, limits));
    return info;
  }
  return oxv::fail("image format not recognised");
}

oxv::Result<ImageInfo> probe_image_file(const std::filesystem::path& path, const ImageLimits& limits) {
  // A regular file only (a FIFO would block the deck run) and never more than the cap in memory.
  auto bytes = oxv::fs::read_regular_file(path, limits.max_file_bytes);
  if (!bytes) {
    // Only the size error gets a message of its own; all other read errors are reported with the
    // path.
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail("image is too large: file size");
    return oxv::fail(fmt::format("failed to read {}", path.string()));
  }
  return probe_image(*bytes, limits);
}

}  // namespace pptx_gen
