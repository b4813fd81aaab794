// The reference style profile of a deck request: a small set of controlled design parameters that a
// user's reference picture or older deck implies, stored in the request as "_reference_style". Pictures
// are described by a vision call to the model (a local colour analysis of the first picture stands in when
// that fails); an older deck or template gives its theme's accent colour and heading font. The visual
// style candidates read the stored profile back through parse_reference_style.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/cancel.h"
#include "common/json.h"

namespace ppt_reference_style {

struct ReferenceStyleProfile {
  std::string palette_direction;
  std::string typography_profile;
  std::string density;
  std::string recommended_master;
  std::string image_treatment;
  std::string composition;
  std::vector<std::string> layout_bias;
  std::vector<std::string> avoid;
  // Six upper-case hexadecimal digits; none for a missing, malformed or black colour.
  std::optional<std::string> primary_color;

  // The stored form: the nine keys in field order, primary_color null when absent.
  oxv::Json to_json() const;
};

// Field by field; a required field that fails makes the result none.
std::optional<ReferenceStyleProfile> parse_reference_style(const oxv::Json& value);

// ---- pictures

// 8-bit RGB, row after row.
struct DecodedPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

// PNG, JPEG or WebP. The size is read from the header and checked (at most 16,384 pixels a side and
// 50,000,000 in all) before any pixel is allocated. Errors: "图片尺寸读取失败：…", "图片像素尺寸超出安全限制",
// "图片解码失败：…".
std::expected<DecodedPicture, std::string> decode_reference_image(std::string_view bytes);
// A copy that fits within max_side × max_side, aspect ratio kept; never enlarged.
DecodedPicture shrink_to_fit(const DecodedPicture& picture, uint32_t max_side);
std::optional<std::string> encode_png(const DecodedPicture& picture);

// The most bytes a reference picture may have (12 MiB).
inline constexpr uint64_t kMaxReferenceBytes = 12'582'912;

// The two characters at `position` of a colour text read as one byte: "0"-"9" and "A"-"F" only, any other
// character counts as 0. Both characters must lie inside the text.
uint8_t hex_byte_at(std::string_view color, std::size_t position);

// The local colour analysis of one picture: its mean colour on a 64 × 64 copy, classed dark, neutral, warm
// or cool. None for an unreadable (not a regular file, empty, above 12 MiB) or undecodable picture.
std::optional<ReferenceStyleProfile> analyze_reference_image_file(const std::filesystem::path& path);

// ---- the analysis of a request

struct ReferenceRun {
  std::filesystem::path workspace;
  std::vector<std::filesystem::path> read_roots;
  agent_records::CancelToken cancel;
};

// The fixed Chinese prompt of the vision request.
std::string_view reference_style_prompt();

// The profile of params.style_reference (a string, or the strings among the first four array elements),
// each resolved in the workspace or the read roots: the template branch when the first resolved path ends
// in .pptx or .potx, else the picture branch. None when nothing resolves, on cancellation or on failure;
// never an error.
std::optional<ReferenceStyleProfile> analyze_style_references(const oxv::Json& params, const std::string& access_token,
                                                              const ReferenceRun& run,
                                                              const std::function<bool()>& keep_going);

}  // namespace ppt_reference_style
