// The images of a deck review's evidence: receipts that bind a file's path, bytes and pixel size, the
// PNG/JPEG format check, and the bounded JPEG data URL a rendered page is shown to the vision model as.
// Decoding is capped from the image header before any pixel memory is allocated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent_records/tool_result.h"
#include "common/beneath.h"
#include "common/json.h"
#include "common/result.h"
#include "deck_render/page_image.h"
#include "deck_render/render.h"

namespace agent::tools::inspect_deck::evidence {

// Evidence images are read whole, never more than this.
inline constexpr uint64_t kEvidenceImageMaxBytes = 4'194'304;
// A decoded image may not be wider or taller than this, nor need more pixel memory than that.
inline constexpr uint64_t kDecodeMaxSide = 16'384;
inline constexpr uint64_t kDecodeMaxBytes = 200'000'000;
// A page is shown fitted into this square, enlarged or reduced, and its data URL may not be longer.
inline constexpr uint32_t kPageFitSide = 1400;
inline constexpr std::size_t kPageDataUrlMaxBytes = 262'144;
inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";

enum class ImageFormat { png, jpeg, other };

// The format the leading bytes name (PNG, JPEG, or another one the decoder knows), or the decoder's
// text when it knows none.
oxv::Result<ImageFormat> guess_image_format(std::string_view bytes);

// {"path", "sha256", "bytes", "width", "height"} of an image file: canonical path, SHA-256 of the bytes
// read, their count and the decoded size.
struct ImageReceipt {
  std::string path;
  std::string sha256;
  uint64_t bytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;

  oxv::Json to_json() const;
};

oxv::Result<ImageReceipt> image_receipt(const std::filesystem::path& path);
// The same receipt with the size read from the image header, for a file whose pixels need no proof: an
// image this process encoded itself, or one checked against a receipt made with a whole decode (its
// digest then proves the bytes, and so the pixels). The header is held to the decode caps.
oxv::Result<ImageReceipt> image_receipt_from_header(const std::filesystem::path& path);

// Success when the file is within the read budget and its leading bytes name `expected` (PNG or JPEG).
oxv::Status check_image_format(const std::filesystem::path& path, ImageFormat expected);
// check_image_format, then image_receipt (or, with `decode` false, image_receipt_from_header) of the same
// single read: the same results and texts, in that order.
oxv::Result<ImageReceipt> checked_image_receipt(const std::filesystem::path& path, ImageFormat expected, bool decode);

// The same receipts of a file below an open folder, read through its descriptor (no link followed, a
// FIFO refused without blocking, more than the budget refused unread): the receipt names `shown`, the
// file's canonical path as the caller knows it. A link or a swapped folder on the way fails with the
// system's text for it.
oxv::Result<ImageReceipt> checked_image_receipt_in(const oxv::fs::BeneathDir& folder,
                                                   const std::filesystem::path& relative,
                                                   const std::filesystem::path& shown, ImageFormat expected,
                                                   bool decode);
oxv::Result<ImageReceipt> image_receipt_in(const oxv::fs::BeneathDir& folder, const std::filesystem::path& relative,
                                           const std::filesystem::path& shown, bool decode);

// The rendered page PNG at `path` as "data:image/jpeg;base64,…": fitted into 1400 × 1400 with its
// aspect kept (smaller pages are enlarged), alpha dropped, encoded at the first of the qualities 92, 85,
// 75 and 65 whose data URL fits 262,144 bytes. Never reduced below the fit to make it fit.
agent_records::tool::ToolResult<std::string> page_jpeg_data_url(const std::filesystem::path& path);
// The same from a page already decoded: 8-bit RGB, or RGBA whose alpha is dropped.
agent_records::tool::ToolResult<std::string> page_jpeg_data_url_of(const deck_render::PixelImage& page);

namespace detail {

// 8-bit RGB pixels (three channels), row after row.
using RgbImage = deck_render::PixelImage;

// Decodes PNG or JPEG bytes to RGB under the side and memory caps checked from the header first.
oxv::Result<RgbImage> decode_rgb(std::string_view bytes);
// The same caps and texts, four channels a pixel; its colour channels are the pixels decode_rgb gives.
oxv::Result<deck_render::RgbaImage> decode_rgba(std::string_view bytes);
// A rendered page's pixels as its file holds them: RGB, or RGBA when the file stores alpha; under the
// same caps, PNG files through the page writer's own row reader where it takes them.
oxv::Result<deck_render::PixelImage> decode_page(std::string_view bytes);
// The fit-within size of the page step: each side the product with the ratio, rounded, at least 1.
std::pair<uint32_t, uint32_t> fit_within(uint32_t width, uint32_t height, uint32_t side);
// `image` (RGB) at `width` × `height`.
oxv::Result<RgbImage> resize_rgb(const RgbImage& image, uint32_t width, uint32_t height);
// Baseline JPEG of RGB pixels at `quality`; the error is the encoder's text.
oxv::Result<std::string> encode_jpeg(const RgbImage& image, int quality);

struct FittedDataUrl {
  std::string data_url;
  int quality = 0;
};
// The quality ladder against `budget` bytes of data URL; the error is the page step's text.
agent_records::tool::ToolResult<FittedDataUrl> jpeg_data_url_within(const RgbImage& image, std::size_t budget);

}  // namespace detail

}  // namespace agent::tools::inspect_deck::evidence
