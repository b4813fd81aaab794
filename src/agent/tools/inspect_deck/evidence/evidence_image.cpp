#include "agent/tools/inspect_deck/evidence/evidence_image.h"

#include <cerrno>
#include <cmath>
#include <optional>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

// libjpeg(-turbo) reads FILE and size_t from the headers above.
#include <jerror.h>
#include <jpeglib.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/image_codec.h"

namespace agent::tools::inspect_deck::evidence {

namespace {

constexpr std::string_view kOverBudget = "视觉证据图片超过读取预算";
constexpr std::string_view kWrongFormat = "视觉证据图片格式与PNG/JPEG合同不符";
constexpr int kJpegQualities[] = {92, 85, 75, 65};

// PNG and JPEG, no side longer than the decoder was ever asked to take.
constexpr oxv::image_codec::DecodeCaps kEvimgCaps{.formats = oxv::image_codec::kPng | oxv::image_codec::kJpeg,
                                                  .max_side = 16384};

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
  auto read = oxv::image_codec::read_header(bytes, kEvimgCaps);
  if (!read) return oxv::fail(std::move(read.error().reason));
  const int w = int(read->width), h = int(read->height);
  if (w <= 0 || h <= 0) return oxv::fail("image has no pixels");
  if (uint64_t(w) > kDecodeMaxSide || uint64_t(h) > kDecodeMaxSide)
    return oxv::fail(fmt::format("image of {} × {} pixels exceeds {} pixels a side", w, h, kDecodeMaxSide));
  // Four bytes a pixel: the widest buffer the decoder builds for these formats.
  if (uint64_t(w) * uint64_t(h) * 4 > kDecodeMaxBytes)
    return oxv::fail(fmt::format("image of {} × {} pixels needs more than {} bytes to decode", w, h, kDecodeMaxBytes));
  return EvimgHeader{uint32_t(w), uint32_t(h)};
}

// The colour channels of four-channel pixels, alpha dropped.
deck_render::PixelImage evimg_colours_of(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  deck_render::PixelImage rgb{width, height, 3, {}};
  const std::size_t count = std::min(std::size_t(width) * height, rgba.size() / 4);
  rgb.pixels.resize(count * 3);
  const uint8_t* from = rgba.data();
  uint8_t* to = rgb.pixels.data();
  for (std::size_t i = 0; i < count; ++i, from += 4, to += 3) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
  }
  return rgb;
}

// libjpeg ends the process on a fatal error unless told otherwise: this manager jumps back to the
// encoder with the library's own text, and keeps its warnings off the standard error stream.
struct EvimgJpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void evimg_jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<EvimgJpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->text);
  std::longjmp(errors->back, 1);
}

void evimg_jpeg_quiet(j_common_ptr) {}

// The encoder's output, grown with realloc (nothing that throws runs inside the library's calls). With
// a bound, the buffer holds one byte more than the bound and filling it ends the encoding: a quality
// whose JPEG cannot fit the data URL budget is given up as soon as it is known.
struct EvimgJpegSink {
  jpeg_destination_mgr manager;
  unsigned char* data;
  std::size_t capacity;
  std::size_t size;
  bool bounded;
  std::size_t bound;
  bool over;
};

constexpr std::size_t kEvimgJpegFirstCapacity = 256 * 1024;

void evimg_sink_init(j_compress_ptr info) {
  auto* sink = reinterpret_cast<EvimgJpegSink*>(info->dest);
  if (sink->data == nullptr) {
    const std::size_t capacity = sink->bounded ? sink->bound + 1 : kEvimgJpegFirstCapacity;
    sink->data = static_cast<unsigned char*>(std::malloc(capacity));
    if (sink->data == nullptr) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    sink->capacity = capacity;
  }
  sink->manager.next_output_byte = sink->data;
  sink->manager.free_in_buffer = sink->capacity;
}

boolean evimg_sink_grow(j_compress_ptr info) {
  auto* sink = reinterpret_cast<EvimgJpegSink*>(info->dest);
  // The library calls this as soon as the whole buffer is full.
  if (sink->bounded) {
    sink->over = true;
    ERREXIT(info, JERR_FILE_WRITE);
  }
  const std::size_t used = sink->capacity;
  auto* grown = static_cast<unsigned char*>(std::realloc(sink->data, used * 2));
  if (grown == nullptr) ERREXIT1(info, JERR_OUT_OF_MEMORY, 1);
  sink->data = grown;
  sink->capacity = used * 2;
  sink->manager.next_output_byte = grown + used;
  sink->manager.free_in_buffer = sink->capacity - used;
  return TRUE;
}

void evimg_sink_term(j_compress_ptr info) {
  auto* sink = reinterpret_cast<EvimgJpegSink*>(info->dest);
  sink->size = sink->capacity - sink->manager.free_in_buffer;
}

// One encoding: the library's state, its error manager and the output, kept by the caller so that
// nothing the jump back from an error returns to was changed in the frame that set the jump.
struct EvimgJpegJob {
  jpeg_compress_struct info;
  EvimgJpegErrors errors;
  EvimgJpegSink sink;
};

// A baseline JPEG of 8-bit RGB pixels into `job.sink`, or false with the library's text in
// `job.errors.text`. Only plain C data lives here, so the jump back skips no destructor.
bool evimg_jpeg_compress(EvimgJpegJob& job, const uint8_t* pixels, uint32_t width, uint32_t height, int quality) {
  jpeg_compress_struct& info = job.info;
  info.err = jpeg_std_error(&job.errors.manager);
  job.errors.manager.error_exit = evimg_jpeg_fail;
  job.errors.manager.output_message = evimg_jpeg_quiet;
  if (setjmp(job.errors.back) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  job.sink.manager.init_destination = evimg_sink_init;
  job.sink.manager.empty_output_buffer = evimg_sink_grow;
  job.sink.manager.term_destination = evimg_sink_term;
  info.dest = &job.sink.manager;
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  // Colour at full resolution above quality 90, halved both ways (4:2:0) at or below: the first image
  // the reviewer gets keeps thin coloured rules and small coloured text as sharp as the luminance; only
  // the lower steps of the ladder trade colour detail for size. The accurate integer DCT stays: the
  // fast one saves a few percent of the encoding and loses a tenth of a decibel.
  if (quality > 90) {
    info.comp_info[0].h_samp_factor = 1;
    info.comp_info[0].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = std::size_t(width) * 3;
  JSAMPROW rows[16];
  while (info.next_scanline < info.image_height) {
    const JDIMENSION first = info.next_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(16, info.image_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = const_cast<JSAMPROW>(pixels + std::size_t(first + i) * stride);
    jpeg_write_scanlines(&info, rows, count);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// The pixels of PNG or JPEG bytes at `channels` (3 or 4) samples each, under the caps checked from the
// header first.
oxv::Result<deck_render::PixelImage> evimg_decode(std::string_view bytes, int channels) {
  OXV_TRY(auto header, evimg_header(bytes));
  auto decoded = oxv::image_codec::decode(bytes, kEvimgCaps, uint32_t(channels));
  if (!decoded) return oxv::fail(std::move(decoded.error().reason));
  deck_render::PixelImage image{decoded->width, decoded->height, uint32_t(channels), std::move(decoded->pixels)};
  if (image.width != header.width || image.height != header.height) return oxv::fail("image size changed while decoding");
  return image;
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

oxv::Result<RgbImage> decode_rgb(std::string_view bytes) { return evimg_decode(bytes, 3); }

oxv::Result<deck_render::RgbaImage> decode_rgba(std::string_view bytes) {
  OXV_TRY(auto image, evimg_decode(bytes, 4));
  return deck_render::RgbaImage{image.width, image.height, std::move(image.pixels)};
}

oxv::Result<deck_render::PixelImage> decode_page(std::string_view bytes) {
  auto format = guess_image_format(bytes);
  if (!format || *format != ImageFormat::png) return evimg_decode(bytes, 4);
  OXV_TRY(auto header, evimg_header(bytes));
  OXV_TRY(auto image, deck_render::decode_png(bytes));
  if (image.width != header.width || image.height != header.height) return oxv::fail("image size changed while decoding");
  return image;
}

std::pair<uint32_t, uint32_t> fit_within(uint32_t width, uint32_t height, uint32_t side) {
  const double ratio = std::min(double(side) / double(width), double(side) / double(height));
  const auto scaled = [ratio](uint32_t v) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::llround(double(v) * ratio)));
  };
  return {scaled(width), scaled(height)};
}

oxv::Result<RgbImage> resize_rgb(const RgbImage& image, uint32_t width, uint32_t height) {
  if (image.channels != 3 || image.width == 0 || image.height == 0 || width == 0 || height == 0 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 3)
    return oxv::fail("resize failed: image has no pixels");
  if (width == image.width && height == image.height) return image;
  // Area averaging reduces without losing thin lines between samples, and enlarges by spreading each
  // source pixel over one or two target pixels with blended seams: up to one and a half times that
  // looks as an interpolating filter does (on rendered pages, within a few tenths of a decibel of a page
  // drawn at the larger size). Beyond that its steps show, and stb's interpolating filter enlarges.
  if (double(width) <= 1.5 * image.width && double(height) <= 1.5 * image.height)
    return deck_render::area_average(image, width, height);
  RgbImage out{width, height, 3, std::vector<uint8_t>(std::size_t(width) * height * 3)};
  if (!oxv::image_codec::resize(image.pixels.data(), image.width, image.height, out.pixels.data(), width, height, 3))
    return oxv::fail("resize failed");
  return out;
}

}  // namespace detail

namespace {

// The JPEG of `image` at `quality`, or none when it would be longer than `bound` bytes (given one).
oxv::Result<std::optional<std::string>> evimg_encode(const detail::RgbImage& image, int quality,
                                                     std::optional<std::size_t> bound) {
  if (image.channels != 3 || image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 3)
    return oxv::fail("JPEG encoding failed: image has no pixels");
  EvimgJpegJob job;
  std::memset(&job, 0, sizeof job);
  job.sink.bounded = bound.has_value();
  job.sink.bound = bound.value_or(0);
  const bool ok = evimg_jpeg_compress(job, image.pixels.data(), image.width, image.height, quality);
  std::optional<std::string> out;
  if (ok) out.emplace(reinterpret_cast<const char*>(job.sink.data), job.sink.size);
  std::free(job.sink.data);
  if (!ok && job.sink.over) return std::optional<std::string>();
  if (!ok) return oxv::fail(std::string(job.errors.text));
  if (out->empty()) return oxv::fail("JPEG encoding failed");
  return out;
}

}  // namespace

namespace detail {

oxv::Result<std::string> encode_jpeg(const RgbImage& image, int quality) {
  OXV_TRY(auto jpeg, evimg_encode(image, quality, std::nullopt));
  return std::move(*jpeg);
}

agent_records::tool::ToolResult<FittedDataUrl> jpeg_data_url_within(const RgbImage& image, std::size_t budget) {
  // The longest JPEG whose Base64 form (four characters for every three bytes, the last group padded)
  // fits after the prefix.
  const std::size_t room = budget > kJpegDataUrlPrefix.size() ? budget - kJpegDataUrlPrefix.size() : 0;
  const std::size_t bound = room / 4 * 3;
  for (const int quality : kJpegQualities) {
    auto jpeg = evimg_encode(image, quality, bound);
    if (!jpeg) return std::unexpected(agent_records::tool::ToolError(fmt::format("渲染页缩放失败：{}", jpeg.error())));
    if (!jpeg->has_value()) continue;
    std::string url(kJpegDataUrlPrefix);
    url += oxv::crypto::base64_encode(**jpeg);
    if (url.size() <= budget) return FittedDataUrl{std::move(url), quality};
  }
  return std::unexpected(
      agent_records::tool::ToolError("单页审校图超过请求预算；保留原图并返回未审校，不以低分辨率伪造验收"));
}

}  // namespace detail

namespace {

// The receipt of bytes read from `path`, their size from a whole decode or from the header alone.
oxv::Result<ImageReceipt> evimg_receipt_named(const std::filesystem::path& shown, const std::string& bytes,
                                              bool decode);

oxv::Result<ImageReceipt> evimg_receipt_of(const std::filesystem::path& path, const std::string& bytes, bool decode) {
  OXV_TRY(auto canonical, oxv::fs::canonical(path));
  return evimg_receipt_named(canonical, bytes, decode);
}

oxv::Result<std::string> evimg_read_in(const oxv::fs::BeneathDir& folder, const std::filesystem::path& relative) {
  auto bytes = folder.read_file(relative, kEvidenceImageMaxBytes);
  if (!bytes) {
    if (bytes.error().code == EFBIG) return oxv::fail(std::string(kOverBudget));
    return oxv::fail(bytes.error().cause());
  }
  return std::move(*bytes);
}

oxv::Result<ImageReceipt> evimg_receipt_named(const std::filesystem::path& shown, const std::string& bytes,
                                              bool decode) {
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
  ImageReceipt receipt;
  receipt.path = shown.string();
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

oxv::Result<ImageReceipt> checked_image_receipt_in(const oxv::fs::BeneathDir& folder,
                                                   const std::filesystem::path& relative,
                                                   const std::filesystem::path& shown, ImageFormat expected,
                                                   bool decode) {
  OXV_TRY(auto bytes, evimg_read_in(folder, relative));
  OXV_TRY(auto format, guess_image_format(bytes));
  if (format != expected) return oxv::fail(std::string(kWrongFormat));
  return evimg_receipt_named(shown, bytes, decode);
}

oxv::Result<ImageReceipt> image_receipt_in(const oxv::fs::BeneathDir& folder, const std::filesystem::path& relative,
                                           const std::filesystem::path& shown, bool decode) {
  OXV_TRY(auto bytes, evimg_read_in(folder, relative));
  return evimg_receipt_named(shown, bytes, decode);
}

oxv::Status check_image_format(const std::filesystem::path& path, ImageFormat expected) {
  OXV_TRY(auto bytes, evimg_read(path));
  OXV_TRY(auto format, guess_image_format(bytes));
  if (format != expected) return oxv::fail(std::string(kWrongFormat));
  return {};
}

agent_records::tool::ToolResult<std::string> page_jpeg_data_url(const std::filesystem::path& path) {
  using agent_records::tool::ToolError;
  // Regular files only; the decoder's caps bound what the pixels may cost.
  auto bytes = oxv::fs::read_regular_file(path);
  if (!bytes) return std::unexpected(ToolError(fmt::format("渲染页读取失败：{}", bytes.error().cause)));
  auto image = detail::decode_page(*bytes);
  if (!image) return std::unexpected(ToolError(fmt::format("渲染页解码失败：{}", image.error())));
  return page_jpeg_data_url_of(*image);
}

agent_records::tool::ToolResult<std::string> page_jpeg_data_url_of(const deck_render::PixelImage& page) {
  using agent_records::tool::ToolError;
  const auto [width, height] = detail::fit_within(std::max<uint32_t>(page.width, 1), std::max<uint32_t>(page.height, 1),
                                                  kPageFitSide);
  // Alpha is dropped before scaling, never blended into the colours.
  auto fitted = page.channels == 4 ? detail::resize_rgb(evimg_colours_of(page.width, page.height, page.pixels), width, height)
                                   : detail::resize_rgb(page, width, height);
  if (!fitted) return std::unexpected(ToolError(fmt::format("渲染页缩放失败：{}", fitted.error())));
  OXV_TRY(auto url, detail::jpeg_data_url_within(*fitted, kPageDataUrlMaxBytes));
  return std::move(url.data_url);
}

}  // namespace agent::tools::inspect_deck::evidence
