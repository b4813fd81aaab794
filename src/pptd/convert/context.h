// What one PPTX to PPTD conversion shares across its walk: the opened package, the effective theme, the
// loss report, the text bindings, the page's given element ids and the exported pictures; and the two
// writers every file of the new project goes through, which create files and never replace one.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptd/convert/ooxml.h"

namespace pptd::convert {

inline constexpr uint64_t kMaxGeneratedDocumentBytes = 20971520;

struct ThemeFonts {
  std::string latin;
  std::string east_asian;
};

struct ThemeInfo {
  ThemeFonts major;
  ThemeFonts minor;
  std::map<std::string, std::string> colors;  // slot -> "#RRGGBB"
  bool flattened = false;
};

// One single-run text box of a slide, bound to its source shape for the source-preserving export.
struct TextBinding {
  std::string page;
  std::string source_part;
  std::string shape_id;
  std::string element_id;
  std::string source_text;

  oxv::Json to_json() const;
};

struct ConversionContext {
  OoxmlPackage package;
  ThemeInfo theme;
  std::vector<oxv::Json> losses;
  std::filesystem::path output_root;
  std::string current_part;
  std::vector<TextBinding> text_bindings;
  std::set<std::string> slide_element_ids;
  std::map<std::string, std::string> media;  // source picture part -> project-relative path
  uint64_t current_slide = 0;
};

// Appends {"code","slide","part","element","action","detail"}, slide and part from the context.
void record_loss(ConversionContext& context, std::string_view code, std::string_view element,
                 std::string_view action, std::string_view detail);

// The JSON text write_json_new writes: pretty-printed, with U+007F to U+009F written as "\u" escapes so
// that a YAML 1.1 reader takes the same value from it.
std::string generated_json_text(const oxv::Json& value);

oxv::Status write_json_new(const std::filesystem::path& path, const oxv::Json& value);
oxv::Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pptd::convert
