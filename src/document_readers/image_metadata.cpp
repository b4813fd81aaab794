#include "document_readers/image_metadata.h"

#include <zlib.h>

#include <array>
#include <optional>

#include <fmt/format.h>

namespace document_readers {

namespace {

struct ImgImageSignature {
  std::string_view magic;
  std::string_view name;  // as the refusal names the format
};

// Leading bytes of the formats an image library recognises besides the three accepted ones. TGA has no
// signature, so it is never recognised by content.
constexpr std::array<ImgImageSignature, 19> kImgOtherFormats = {{
    {"GIF87a", "Gif"},
    {"GIF89a", "Gif"},
    {std::string_view("MM\0*", 4), "Tiff"},
    {std::string_view("II*\0", 4), "Tiff"},
    {"DDS ", "Dds"},
    {"BM", "Bmp"},
    {std::string_view("\0\0\1\0", 4), "Ico"},
    {"#?RADIANCE", "Hdr"},
    {"P1", "Pnm"},
    {"P2", "Pnm"},
    {"P3", "Pnm"},
    {"P4", "Pnm"},
    {"P5", "Pnm"},
    {"P6", "Pnm"},
    {"P7", "Pnm"},
    {"farbfeld", "Farbfeld"},
    {std::string_view("\0\0\0 ftypavif", 12), "Avif"},
    {std::string_view("\0\0\0\x1c" "ftypavif", 12), "Avif"},
    {"qoif", "Qoi"},
}};
constexpr std::string_view kImgOpenExrMagic{"\x76\x2f\x31\x01", 4};

using ImgImageHeader = LocalImageSize;

uint32_t img_be16(std::string_view s, std::size_t at) { return (uint32_t(uint8_t(s[at])) << 8) | uint8_t(s[at + 1]); }
uint32_t img_be32(std::string_view s, std::size_t at) { return (img_be16(s, at) << 16) | img_be16(s, at + 2); }
uint32_t img_le16(std::string_view s, std::size_t at) { return uint8_t(s[at]) | (uint32_t(uint8_t(s[at + 1])) << 8); }
uint32_t img_le24(std::string_view s, std::size_t at) { return img_le16(s, at) | (uint32_t(uint8_t(s[at + 2])) << 16); }
uint32_t img_le32(std::string_view s, std::size_t at) { return img_le24(s, at) | (uint32_t(uint8_t(s[at + 3])) << 24); }

oxv::Result<ImgImageHeader> img_png_header(std::string_view s) {
  // The signature and the whole header chunk: length, type, 13 data bytes, checksum.
  if (s.size() < 8 + 25) return oxv::fail("png header is truncated");
  if (img_be32(s, 8) != 13 || s.substr(12, 4) != "IHDR") return oxv::fail("png does not start with its header chunk");
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(s.data() + 12), 17);
  if (crc != img_be32(s, 29)) return oxv::fail("png header checksum mismatch");
  ImgImageHeader header{img_be32(s, 16), img_be32(s, 20)};
  if (header.width == 0 || header.height == 0 || header.width > 0x7FFFFFFFu || header.height > 0x7FFFFFFFu)
    return oxv::fail("png size out of range");
  return header;
}

bool img_jpeg_is_frame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

oxv::Result<ImgImageHeader> img_jpeg_header(std::string_view s) {
  std::size_t at = 2;
  while (true) {
    if (at >= s.size()) return oxv::fail("jpeg ends before its frame header");
    if (uint8_t(s[at]) != 0xFF) return oxv::fail(fmt::format("jpeg marker expected at byte {}", at));
    while (at < s.size() && uint8_t(s[at]) == 0xFF) ++at;
    if (at >= s.size()) return oxv::fail("jpeg ends before its frame header");
    const uint8_t marker = uint8_t(s[at++]);
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00)
      return oxv::fail("jpeg has no frame header before its image data");
    if (s.size() - at < 2) return oxv::fail("jpeg segment is truncated");
    const uint32_t length = img_be16(s, at);
    if (length < 2) return oxv::fail("jpeg segment length out of range");
    if (img_jpeg_is_frame(marker)) {
      if (length < 8 || s.size() - at < 7) return oxv::fail("jpeg frame header is truncated");
      return ImgImageHeader{img_be16(s, at + 5), img_be16(s, at + 3)};
    }
    if (s.size() - at < length) return oxv::fail("jpeg segment is truncated");
    at += length;
  }
}

oxv::Result<ImgImageHeader> img_webp_header(std::string_view s) {
  if (s.size() < 20) return oxv::fail("webp header is truncated");
  const std::string_view chunk = s.substr(12, 4);
  if (chunk == "VP8 ") {
    if (s.size() < 30) return oxv::fail("webp frame header is truncated");
    if (s.substr(23, 3) != std::string_view("\x9D\x01\x2A", 3)) return oxv::fail("webp frame start code missing");
    return ImgImageHeader{img_le16(s, 26) & 0x3FFF, img_le16(s, 28) & 0x3FFF};
  }
  if (chunk == "VP8L") {
    if (s.size() < 25) return oxv::fail("webp lossless header is truncated");
    if (uint8_t(s[20]) != 0x2F) return oxv::fail("webp lossless signature missing");
    const uint32_t bits = img_le32(s, 21);
    return ImgImageHeader{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (chunk == "VP8X") {
    if (s.size() < 30) return oxv::fail("webp extended header is truncated");
    return ImgImageHeader{img_le24(s, 24) + 1, img_le24(s, 27) + 1};
  }
  return oxv::fail("webp first chunk is unknown");
}

}  // namespace

std::optional<LocalImageFormat> recognise_local_image(std::string_view s) {
  if (s.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return LocalImageFormat::png;
  if (s.starts_with("\xFF\xD8\xFF")) return LocalImageFormat::jpeg;
  if (s.size() >= 12 && s.starts_with("RIFF") && s.substr(8, 4) == "WEBP") return LocalImageFormat::webp;
  return std::nullopt;
}

oxv::Result<LocalImageSize> read_local_image_size(LocalImageFormat format, std::string_view s) {
  return format == LocalImageFormat::png    ? img_png_header(s)
         : format == LocalImageFormat::jpeg ? img_jpeg_header(s)
                                            : img_webp_header(s);
}

namespace {

// The name of a format the signature table knows that this build does not read.
std::optional<std::string_view> img_unread_format(std::string_view s) {
  for (const auto& other : kImgOtherFormats) {
    if (s.starts_with(other.magic)) return other.name;
  }
  if (s.starts_with(kImgOpenExrMagic)) return "OpenExr";
  return std::nullopt;
}

}  // namespace

bool has_known_image_signature(std::string_view bytes) {
  return recognise_local_image(bytes).has_value() || img_unread_format(bytes).has_value();
}

agent_records::tool::ToolResult<LocalImageFormat> accepted_local_image(std::string_view s) {
  const std::optional<LocalImageFormat> format = recognise_local_image(s);
  if (format) return *format;
  if (const auto other = img_unread_format(s))
    return agent_records::tool::tool_error(fmt::format("image_format_unsupported: 当前构建不支持 {}", *other));
  return agent_records::tool::tool_error("image_format_unsupported: 无法识别本地图片 (the content matches no known image signature)");
}

agent_records::tool::ToolResult<LocalImageSize> local_image_size(LocalImageFormat format, std::string_view bytes) {
  oxv::Result<LocalImageSize> header = read_local_image_size(format, bytes);
  if (!header) return agent_records::tool::tool_error(fmt::format("image_metadata_invalid: 图片尺寸读取失败 ({})", header.error()));
  return *header;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> inspect_local_image(const InputDocument& input) {
  OXV_TRY(const LocalImageFormat format, accepted_local_image(input.bytes));
  OXV_TRY(const LocalImageSize header, local_image_size(format, input.bytes));

  static constexpr std::array<std::string_view, 3> kNames = {"png", "jpeg", "webp"};
  static constexpr std::array<std::string_view, 3> kMimes = {"image/png", "image/jpeg", "image/webp"};
  const auto which = static_cast<std::size_t>(format);
  oxv::Json value = oxv::Json::object();
  value["ok"] = true;
  value["kind"] = "local_image_metadata";
  value["source"] = source_json(input);
  value["format"] = kNames[which];
  value["mime"] = kMimes[which];
  value["width"] = header.width;
  value["height"] = header.height;
  value["pixel_count"] = uint64_t{header.width} * header.height;
  value["aspect_ratio"] = header.height == 0 ? oxv::Json(nullptr)
                                              : oxv::Json(static_cast<double>(header.width) / header.height);
  value["metadata_only"] = true;
  agent_records::tool::ToolOutput out;
  out.structured = std::move(value);
  return out;
}

}  // namespace document_readers
