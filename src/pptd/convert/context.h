// What one PPTX to PPTD conversion shares across its walk: the opened package, the effective theme, the
// loss report, the text bindings, the page's given element ids and the exported pictures; and the two
// writers every file of the new project goes through, which create files and never replace one.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptd/convert/ooxml.h"

namespace pptd::convert {

inline constexpr uint64_t kMaxGeneratedDocumentBytes = 20971520;
inline constexpr std::string_view kGeneratedDocumentTooLarge = "Generated document exceeds 20 MiB limit";
// Parsed chart trees are kept for the whole conversion; past this many source bytes of chart XML the
// kept trees are let go first, so a deck of many large charts cannot hold them all in memory at once.
inline constexpr uint64_t kMaxCachedChartBytes = 67108864;  // 64 MiB

inline constexpr std::string_view kConversionCancelled = "Conversion cancelled";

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

// A slide layout or master as the walk uses it: the part with its relationships, and what is looked up
// in it for every slide that sits on it (its shape tree, its text styles, its placeholders by index and
// by type, the first of each).
struct SharedSlidePart {
  RelatedPart part;
  const XmlNode* shape_tree = nullptr;
  const XmlNode* text_styles = nullptr;
  std::map<std::string, const XmlNode*> placeholder_by_index;
  std::map<std::string, const XmlNode*> placeholder_by_type;
};

// The master and layout shapes flattened behind the own shapes of the slides on one master and layout,
// as converted for the first of them: the elements, the element ids they took and the losses they
// recorded (recorded again for every later slide, under its number).
struct FlattenedBackdrop {
  std::vector<oxv::Json> elements;
  std::set<std::string> element_ids;
  std::vector<oxv::Json> losses;
  uint64_t dropped_charts = 0;
};

struct ConversionContext {
  OoxmlPackage package;
  ThemeInfo theme;
  std::vector<oxv::Json> losses;
  // What the losses so far take of the import report at the least (their text unescaped): once past the
  // generated-document limit, no report of this conversion can be written whole.
  uint64_t loss_report_bytes = 0;
  std::filesystem::path output_root;
  std::string current_part;
  std::vector<TextBinding> text_bindings;
  std::set<std::string> slide_element_ids;
  std::map<std::string, std::string> media;  // source picture part -> project-relative path
  uint64_t current_slide = 0;

  // Chart parts parsed so far, by part name: every graphic frame that names one shares its tree, so a
  // deck pointing thousands of frames at one large chart parses it once.
  std::map<std::string, std::shared_ptr<const XmlNode>> chart_parts;
  uint64_t chart_part_bytes = 0;   // source bytes of the kept chart trees
  uint64_t chart_parts_parsed = 0;
  // Slide layouts and masters read so far, by part name: every slide on one shares it, so a part is
  // parsed once per conversion however many slides use it. Kept for the whole conversion.
  std::map<std::string, std::shared_ptr<const SharedSlidePart>> slide_parts;
  std::map<const XmlNode*, const SharedSlidePart*> slide_part_roots;  // the root of each kept part
  uint64_t slide_parts_parsed = 0;
  // The themes slide masters name, by part name, read once each.
  std::map<std::string, ThemeInfo> master_themes;
  // Backdrops by master and layout part names, converted once each.
  std::map<std::string, FlattenedBackdrop> backdrops;
  uint64_t backdrops_converted = 0;
  // Chart frames of the current slide that gave no element. They cost a chart conversion each, so they
  // count against the slide's element cap like converted ones; emptied when a slide starts.
  uint64_t slide_dropped_charts = 0;

  // Asked between slides, between the elements of a shape tree and before each chart: true stops the
  // conversion with kConversionCancelled. May be empty.
  std::function<bool()> cancelled;
  // The end of the conversion's time budget, when it has one.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  uint64_t budget_secs = 0;
};

// kConversionCancelled once the caller cancelled; the time-budget message once the deadline passed; the
// generated-document message once the losses alone would take the import report past its limit (the
// report that ends the conversion would be refused the same way, only after all the work).
oxv::Status check_interrupted(const ConversionContext& context);

// The parsed tree of a chart part: parsed on first use, then kept for the rest of the conversion.
oxv::Result<std::shared_ptr<const XmlNode>> chart_part(ConversionContext& context, const std::string& name);

// The part of the first relationship of `type` (none when there is no such relationship), read with its
// relationships on first use and then kept for the rest of the conversion.
oxv::Result<std::shared_ptr<const SharedSlidePart>> slide_part(ConversionContext& context,
                                                               const Relationships& relationships,
                                                               std::string_view type);
// The kept layout or master whose root this is; null for any other tree.
const SharedSlidePart* shared_slide_part(const ConversionContext& context, const XmlNode* root);

// Appends {"code","slide","part","element","action","detail"}, slide and part from the context.
void record_loss(ConversionContext& context, std::string_view code, std::string_view element,
                 std::string_view action, std::string_view detail);

// The JSON text write_json_new writes: pretty-printed, with U+007F to U+009F written as "\u" escapes so
// that a YAML 1.1 reader takes the same value from it.
std::string generated_json_text(const oxv::Json& value);

oxv::Status write_json_new(const std::filesystem::path& path, const oxv::Json& value);
oxv::Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pptd::convert
