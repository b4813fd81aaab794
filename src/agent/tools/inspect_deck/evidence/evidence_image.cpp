#include "agent/tools/inspect_deck/evidence/evidence_image.h"

#include <cmath>
#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"

// A private decoder and encoder of PNG and JPEG.
#include "common/stb_private.h"

namespace agent::tools::inspect_deck::evidence {

namespace {

constexpr std::string_view kOverBudget = "视觉证据图片超过读取预算";
constexpr std::string_view kWrongFormat = "视觉证据图片格式与PNG/JPEG合同不符";
constexpr int kJpegQualities[] = {92, 85, 75, 65};

std::string evimg_decoder_error() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? reason : "unreadable image";
}

// The evidence read: regular files only (a FIFO would block), never more than the budget.
oxv::Result<std::string> evimg_read(const std::filesystem::path& path) {
  auto bytes = oxv::fs::read_regular_file(path, kEvidenceImageMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail(std::string(kOverBudget));
    return oxv::fail(bytes.error().cause);
  }
  return std::move(*bytes);
}

struct EvimgHeader {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The size the header claims, refused when it is over the caps: nothing is allocated before this.
oxv::Result<EvimgHeader> evimg_header(std::string_view bytes) {
  if (bytes.size() > uint64_t(INT32_MAX)) return oxv::fail("image too large to decode");
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h, &channels))
    return oxv::fail(evimg_decoder_error());
  if (w <= 0 || h <= 0) return oxv::fail("image has no pixels");
  if (uint64_t(w) > kDecodeMaxSide || uint64_t(h) > kDecodeMaxSide)
    return oxv::fail(fmt::format("image of {} × {} pixels exceeds {} pixels a side", w, h, kDecodeMaxSide));
  // Four bytes a pixel: the widest buffer the decoder builds for these formats.
  if (uint64_t(w) * uint64_t(h) * 4 > kDecodeMaxBytes)
    return oxv::fail(fmt::format("image of {} × {} pixels needs more than {} bytes to decode", w, h, kDecodeMaxBytes));
  return EvimgHeader{uint32_t(w), uint32_t(h)};
}

}  // namespace

oxv::Result<ImageFormat> guess_image_format(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::png;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return ImageFormat::jpeg;
  return oxv::fail("The image format could not be determined");
}

oxv::Json ImageReceipt::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["path"] = path;
  out["sha256"] = sha256;
  out["bytes"] = bytes;
  out["width"] = width;
  out["height"] = height;
  return out;
}

namespace detail {

oxv::Result<RgbImage> decode_rgb(std::string_view bytes) {
  OXV_TRY(auto header, evimg_header(bytes));
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h,
                                          &channels, 3);
  if (pixels == nullptr) return oxv::fail(evimg_decoder_error());
  RgbImage image;
  image.width = uint32_t(w);
  image.height = uint32_t(h);
  image.pixels.assign(reinterpret_cast<const char*>(pixels), std::size_t(w) * std::size_t(h) * 3);
  stbi_image_free(pixels);
  if (image.width != header.width || image.height != header.height) return oxv::fail("image size changed while decoding");
  return image;
}

oxv::Result<deck_render::RgbaImage> decode_rgba(std::string_view bytes) {
  OXV_TRY(auto header, evimg_header(bytes));
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h,
                                          &channels, 4);
  if (pixels == nullptr) return oxv::fail(evimg_decoder_error());
  deck_render::RgbaImage image;
  image.width = uint32_t(w);
  image.height = uint32_t(h);
  image.pixels.assign(pixels, pixels + std::size_t(w) * std::size_t(h) * 4);
  stbi_image_free(pixels);
  if (image.width != header.width || image.height != header.height) return oxv::fail("image size changed while decoding");
  return image;
}

RgbImage rgb_of(const deck_render::RgbaImage& image) {
  RgbImage out;
  out.width = image.width;
  out.height = image.height;
  const std::size_t count = std::size_t(image.width) * image.height;
  out.pixels.resize(count * 3);
  const uint8_t* from = image.pixels.data();
  char* to = out.pixels.data();
  for (std::size_t i = 0; i < count; ++i, from += 4, to += 3) {
    to[0] = char(from[0]);
    to[1] = char(from[1]);
    to[2] = char(from[2]);
  }
  return out;
}

std::pair<uint32_t, uint32_t> fit_within(uint32_t width, uint32_t height, uint32_t side) {
  const double ratio = std::min(double(side) / double(width), double(side) / double(height));
  const auto scaled = [ratio](uint32_t v) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::llround(double(v) * ratio)));
  };
  return {scaled(width), scaled(height)};
}

oxv::Result<RgbImage> resize_rgb(const RgbImage& image, uint32_t width, uint32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t(width) * height * 3);
  if (!stbir_resize_uint8(reinterpret_cast<const unsigned char*>(image.pixels.data()), int(image.width),
                          int(image.height), 0, reinterpret_cast<unsigned char*>(out.pixels.data()), int(width),
                          int(height), 0, 3))
    return oxv::fail("resize failed");
  return out;
}

oxv::Result<std::string> encode_jpeg(const RgbImage& image, int quality) {
  std::string out;
  const int ok = stbi_write_jpg_to_func(
      [](void* context, void* data, int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), std::size_t(size)); },
      &out, int(image.width), int(image.height), 3, image.pixels.data(), quality);
  if (ok == 0 || out.empty()) return oxv::fail("JPEG encoding failed");
  return out;
}

agent::tool::ToolResult<FittedDataUrl> jpeg_data_url_within(const RgbImage& image, std::size_t budget) {
  for (const int quality : kJpegQualities) {
    auto jpeg = encode_jpeg(image, quality);
    if (!jpeg) return std::unexpected(agent::tool::ToolError(fmt::format("渲染页缩放失败：{}", jpeg.error())));
    std::string url(kJpegDataUrlPrefix);
    url += oxv::crypto::base64_encode(*jpeg);
    if (url.size() <= budget) return FittedDataUrl{std::move(url), quality};
  }
  return std::unexpected(
      agent::tool::ToolError("单页审校图超过请求预算；保留原图并返回未审校，不以低分辨率伪造验收"));
}

}  // namespace detail

namespace {

// The receipt of bytes read from `path`, their size from a whole decode or from the header alone.
oxv::Result<ImageReceipt> evimg_receipt_of(const std::filesystem::path& path, const std::string& bytes, bool decode) {
  uint32_t width = 0, height = 0;
  if (decode) {
    OXV_TRY(auto image, detail::decode_rgb(bytes));
    width = image.width;
    height = image.height;
  } else {
    OXV_TRY(auto header, evimg_header(bytes));
    width = header.width;
    height = header.height;
  }
  OXV_TRY(auto canonical, oxv::fs::canonical(path));
  ImageReceipt receipt;
  receipt.path = canonical.string();
  receipt.sha256 = oxv::crypto::sha256_hex(bytes);
  receipt.bytes = bytes.size();
  receipt.width = width;
  receipt.height = height;
  return receipt;
}

}  // namespace

oxv::Result<ImageReceipt> image_receipt(const std::filesystem::path& path) {
  OXV_TRY(auto bytes, evimg_read(path));
  return evimg_receipt_of(path, bytes, true);
}

oxv::Result<ImageReceipt> image_receipt_from_header(const std::filesystem::path& path) {
  OXV_TRY(auto bytes, evimg_read(path));
  return evimg_receipt_of(path, bytes, false);
}

oxv::Result<ImageReceipt> checked_image_receipt(const std::filesystem::path& path, ImageFormat expected, bool decode) {
  OXV_TRY(auto bytes, evimg_read(path));
  OXV_TRY(auto format, guess_image_format(bytes));
  if (format != expected) return oxv::fail(std::string(kWrongFormat));
  return evimg_receipt_of(path, bytes, decode);
}

oxv::Status check_image_format(const std::filesystem::path& path, ImageFormat expected) {
  OXV_TRY(auto bytes, evimg_read(path));
  OXV_TRY(auto format, guess_image_format(bytes));
  if (format != expected) return oxv::fail(std::string(kWrongFormat));
  return {};
}

agent::tool::ToolResult<std::string> page_jpeg_data_url(const std::filesystem::path& path) {
  using agent::tool::ToolError;
  // Regular files only; the decoder's caps bound what the pixels may cost.
  auto bytes = oxv::fs::read_regular_file(path);
  if (!bytes) return std::unexpected(ToolError(fmt::format("渲染页读取失败：{}", bytes.error().cause)));
  auto image = detail::decode_rgb(*bytes);
  if (!image) return std::unexpected(ToolError(fmt::format("渲染页解码失败：{}", image.error())));
  return page_jpeg_data_url_of(*image);
}

agent::tool::ToolResult<std::string> page_jpeg_data_url_of(const detail::RgbImage& page) {
  using agent::tool::ToolError;
  const auto [width, height] = detail::fit_within(page.width, page.height, kPageFitSide);
  auto fitted = detail::resize_rgb(page, width, height);
  if (!fitted) return std::unexpected(ToolError(fmt::format("渲染页缩放失败：{}", fitted.error())));
  OXV_TRY(auto url, detail::jpeg_data_url_within(*fitted, kPageDataUrlMaxBytes));
  return std::move(url.data_url);
}

}  // namespace agent::tools::inspect_deck::evidence
