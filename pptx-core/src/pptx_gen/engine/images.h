// The pictures of one deck run and the names of every generated media, chart and workbook part. Each
// image file is read and checked once per run, however many slides show it, so the slide relationships
// written while rendering and the parts the package writer adds later agree. Deck generation registers
// page visuals, page IR images and the logo; the slide pass and the package writer read it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pptx_gen/image_probe.h"

namespace pptx_gen::engine {

struct RegisteredImage {
  std::string bytes;  // the file as read
  uint32_t width = 0;
  uint32_t height = 0;
  std::string extension;  // "png", "jpeg" or "webp"
};

struct DeckImageRegistry {
  std::vector<RegisteredImage> images;  // registration order; never shrinks
  std::unordered_map<std::string, std::size_t> index;  // path text exactly as passed -> position
  // Files over these caps are refused before they are read whole or decoded.
  ImageLimits limits;
};

// Registers the file once. A file that is missing, not a regular file, over the caps, not PNG, JPEG or
// WebP by its content, or undecodable stays unregistered: callers find it absent and decide (deck
// generation names it in its warnings).
void register_image(DeckImageRegistry& registry, const std::string& path);
std::optional<std::pair<uint32_t, uint32_t>> registered_image(const DeckImageRegistry& registry, const std::string& path);
// Registers a page IR picture, which a deck cannot leave out as it does a page visual: none when it
// is registered, else "page_ir_image_unavailable: <path>". Deck generation refuses with the text and
// the preflight reports it, so a picture that would end generation is found before it.
std::optional<std::string> register_page_ir_image(DeckImageRegistry& registry, const std::string& path);
std::optional<std::string> registered_media_name(const DeckImageRegistry& registry, std::string_view prefix,
                                                 const std::string& path);

// `index` counts from 0; chart and workbook numbers from 1.
std::string media_file_name(std::string_view prefix, std::size_t index, std::string_view extension);
std::string media_part_name(std::string_view prefix, std::size_t index, std::string_view extension);
std::string chart_file_name(std::string_view prefix, std::size_t n);
std::string chart_part_name(std::string_view prefix, std::size_t n);
std::string chart_rels_part_name(std::string_view prefix, std::size_t n);
std::string workbook_file_name(std::string_view prefix, std::size_t n);
std::string embedding_part_name(std::string_view prefix, std::size_t n);

}  // namespace pptx_gen::engine
