#include "pptx_gen/engine/images.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "common/crypto.h"
#include "common/fs.h"

namespace pptx_gen::engine {

namespace {

// PNG pictures this process has already proven to decode, by content: a deck made again with the same
// pictures (a logo, a picture every run shows) does not inflate them again. An entry is the file's size
// and a SipHash of its bytes under a key drawn at random once per process, so no file can be made to
// meet another's entry, with the caps the probe ran under. Only accepted pictures are kept; the memo
// holds no bytes. JPEG and WebP are probed from their headers, which costs less than hashing them.
class ProbedPictures {
 public:
  std::optional<ImageInfo> find(std::string_view bytes, const ImageLimits& limits) {
    const uint64_t hash = hash_of(bytes);
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (e.used && e.size == bytes.size() && e.hash == hash && same_limits(e.limits, limits)) return e.info;
    return std::nullopt;
  }

  void keep(std::string_view bytes, const ImageLimits& limits, const ImageInfo& info) {
    const uint64_t hash = hash_of(bytes);
    std::lock_guard lock(mutex_);
    entries_[next_] = {true, bytes.size(), hash, limits, info};
    next_ = (next_ + 1) % entries_.size();
  }

  static bool is_png(std::string_view bytes) { return bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8)); }

 private:
  struct Entry {
    bool used = false;
    uint64_t size = 0;
    uint64_t hash = 0;
    ImageLimits limits;
    ImageInfo info;
  };

  static bool same_limits(const ImageLimits& a, const ImageLimits& b) {
    return a.max_width == b.max_width && a.max_height == b.max_height && a.max_pixels == b.max_pixels &&
           a.max_decoded_bytes == b.max_decoded_bytes && a.max_file_bytes == b.max_file_bytes;
  }

  uint64_t hash_of(std::string_view bytes) const { return hash_(bytes); }

  oxv::crypto::KeyedHash hash_;
  std::mutex mutex_;
  std::array<Entry, 16> entries_{};
  std::size_t next_ = 0;
};

ProbedPictures& probed_pictures() {
  static ProbedPictures memo;
  return memo;
}

// probe_image, or what it said of the same PNG bytes under the same caps before.
oxv::Result<ImageInfo> probe_registered(std::string_view bytes, const ImageLimits& limits) {
  if (!ProbedPictures::is_png(bytes)) return probe_image(bytes, limits);
  if (auto known = probed_pictures().find(bytes, limits)) return *known;
  auto info = probe_image(bytes, limits);
  if (info) probed_pictures().keep(bytes, limits, *info);
  return info;
}

}  // namespace

void register_image(DeckImageRegistry& registry, const std::string& path) {
  if (registry.index.contains(path)) return;
  // Bounded read of a regular file only: a FIFO would block the run and a huge file exhaust memory.
  auto bytes = oxv::fs::read_regular_file(path, registry.limits.max_file_bytes);
  if (!bytes) return;
  // The probe checks the claimed dimensions against the pixel caps before it inflates anything.
  auto info = probe_registered(*bytes, registry.limits);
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

std::optional<std::string> register_page_ir_image(DeckImageRegistry& registry, const std::string& path) {
  register_image(registry, path);
  if (registered_image(registry, path)) return std::nullopt;
  return fmt::format("page_ir_image_unavailable: {}", path);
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
