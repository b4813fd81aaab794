#include "pptx_gen/engine/images.h"

#include <fmt/format.h>

#include "common/fs.h"

namespace pptx_gen::engine {

void register_image(DeckImageRegistry& registry, const std::string& path) {
  if (registry.index.contains(path)) return;
  // Bounded read of a regular file only: a FIFO would block the run and a huge file exhaust memory.
  auto bytes = oxv::fs::read_regular_file(path, registry.limits.max_file_bytes);
  if (!bytes) return;
  // The probe checks the claimed dimensions against the pixel caps before it inflates anything.
  auto info = probe_image(*bytes, registry.limits);
  if (!info || info->format == ImageFormat::Gif) return;
  registry.images.push_back({std::move(*bytes), info->width, info->height, std::string(info->extension())});
  registry.index.emplace(path, registry.images.size() - 1);
}

std::optional<std::pair<uint32_t, uint32_t>> registered_image(const DeckImageRegistry& registry, const std::string& path) {
  auto it = registry.index.find(path);
  if (it == registry.index.end()) return std::nullopt;
  const RegisteredImage& image = registry.images[it->second];
  return std::pair{image.width, image.height};
}

std::optional<std::string> registered_media_name(const DeckImageRegistry& registry, std::string_view prefix,
                                                 const std::string& path) {
  auto it = registry.index.find(path);
  if (it == registry.index.end()) return std::nullopt;
  return media_file_name(prefix, it->second, registry.images[it->second].extension);
}

std::string media_file_name(std::string_view prefix, std::size_t index, std::string_view extension) {
  return fmt::format("{}image{}.{}", prefix, index + 1, extension);
}

std::string media_part_name(std::string_view prefix, std::size_t index, std::string_view extension) {
  return "ppt/media/" + media_file_name(prefix, index, extension);
}

std::string chart_file_name(std::string_view prefix, std::size_t n) { return fmt::format("{}chart{}.xml", prefix, n); }

std::string chart_part_name(std::string_view prefix, std::size_t n) { return "ppt/charts/" + chart_file_name(prefix, n); }

std::string chart_rels_part_name(std::string_view prefix, std::size_t n) {
  return "ppt/charts/_rels/" + chart_file_name(prefix, n) + ".rels";
}

std::string workbook_file_name(std::string_view prefix, std::size_t n) {
  return fmt::format("{}Microsoft_Excel_Worksheet{}.xlsx", prefix, n);
}

std::string embedding_part_name(std::string_view prefix, std::size_t n) {
  return "ppt/embeddings/" + workbook_file_name(prefix, n);
}

}  // namespace pptx_gen::engine
