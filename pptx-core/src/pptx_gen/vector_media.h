// PNG twins ("PNG 旁路") for the EMF and WMF pictures of a template's masters and layouts: the office
// converter and some viewers draw metafiles poorly, so template loading converts each to PNG with a local
// converter (Inkscape, LibreOffice or ImageMagick) or takes it from a per-user cache, adds the PNG and
// points the relationships at it, keeping the metafile parts. The office engine's restore edit points a
// generated deck back at the native metafiles. Conversion never fails the load: problems are warnings.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::vector_media {

enum class VectorMediaKind : uint8_t { Emf = 0, Wmf = 1 };
std::string_view kind_name(VectorMediaKind kind);  // "emf", "wmf"

struct VectorConverter {
  enum class Kind : uint8_t { Inkscape = 0, LibreOffice = 1, ImageMagick = 2 } kind = Kind::Inkscape;
  std::filesystem::path program;
  std::string_view name() const;  // "Inkscape", "LibreOffice", "ImageMagick"
};

// How long one conversion may run before its whole process group is killed.
inline constexpr std::chrono::seconds kConversionLimit{30};

// What only tests change: the time limit and the converter candidates (absent: converter_candidates()).
struct ConversionSetup {
  std::chrono::milliseconds limit = kConversionLimit;
  std::optional<std::vector<std::string>> candidates;
};

// True when the parts hold vector media the policy lets it convert: only then has it read anything but
// the policy setting (converter programs, the conversion cache).
bool rasterize_template_vector_media(std::map<std::string, std::string>& parts,
                                     std::map<std::string, std::string>& content_type_defaults,
                                     std::vector<std::string>& warnings, const ConversionSetup& setup = {});

// The restored part names, sorted; fails with a "template_media_" code and leaves the deck unchanged.
oxv::Result<std::vector<std::string>> restore_template_media(PptxDocument& deck, const PptxDocument& tmpl);

std::optional<VectorMediaKind> vector_media_kind(std::string_view part, std::string_view bytes);
// The candidates in order: the OXVANTIS_VECTOR_MEDIA_CONVERTER value, then the built-in list.
std::vector<std::string> converter_candidates();
std::optional<VectorConverter> find_vector_converter(const std::vector<std::string>& candidates);
bool is_executable_file(const std::filesystem::path& path);
std::string vector_png_cache_key(VectorMediaKind kind, std::string_view bytes);
bool is_safe_png(std::string_view bytes);
// The cache folder: OXVANTIS_VECTOR_MEDIA_CACHE_DIR when set, else in the per-user private temporary folder.
std::optional<std::filesystem::path> vector_cache_dir();

}  // namespace pptx_gen::vector_media
