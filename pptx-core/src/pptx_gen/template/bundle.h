// A user template (.pptx or .potx) read once into memory: its canvas, masters and layouts with their
// placeholders, the theme of its first master, its print settings, a description of every template slide,
// the page pictures that generated pages may repeat, and the parts a generated deck copies. Deck look
// resolution, the template probe, the office tool's title checks, clone decks and deck inspection load
// templates through TemplateBundle::load; nothing changes a bundle after loading.
//
// Also here: the decisions taken on one layout (title and content placeholder, title budget and fit),
// which layout a page role or an outline page lands on, and the brand theme derived from the template.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/core.h"
#include "pptx_gen/emu.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/engine/outline.h"
#include "pptx_gen/master.h"
#include "pptx_gen/template_print.h"
#include "pptx_gen/theme.h"

namespace pptx_gen::tmpl {

// The request's `template` options; loading reads `clone_slides` and `safe_zone_override` only.
using TemplateOptions = engine::TemplateOptions;
// What layout choice needs of an outline page.
using PageLayoutProfile = engine::PageShapeKey;
using template_print::PrintSettings;

// One slide layout part of the template.
struct TemplateLayout {
  std::string part;
  std::string name;    // the p:cSld name, "" when absent
  std::string master;  // the part name of its slide master, "" when none
  std::vector<Placeholder> placeholders;
  // Frames of the layout's own elements; one covering 90 % of the deck canvas sets `fullbleed` instead.
  std::vector<Rect> element_boxes;
  std::optional<std::string> type;  // the p:sldLayout type as written
  uint64_t ref_count = 0;           // template slides using it
  Rect safe_zone;
  bool cover_hint = false;    // used by the first template slide
  bool closing_hint = false;  // used by the last template slide
  bool fullbleed = false;

  // The first title-typed placeholder, else the topmost short (under a fifth of the slide) one that is
  // not furniture.
  const Placeholder* title_placeholder(int64_t slide_height) const;
  const Placeholder* content_placeholder(int64_t slide_width, int64_t slide_height) const;
  // Full-width characters the title band holds.
  std::optional<uint64_t> title_char_budget(int64_t slide_height) const;

  struct TitleFit {
    enum class Kind { Fits, Shrink, NoFit } kind = Kind::NoFit;
    const Placeholder* placeholder = nullptr;
    uint32_t font_scale = 100000;  // thousandths of a percent, for Shrink
  };
  TitleFit fitting_title_placeholder(std::string_view title, int64_t slide_height) const;
};
using TitleFit = TemplateLayout::TitleFit;

enum class TemplateLayoutRole : uint8_t { Cover = 0, Section = 1, Content = 2, Closing = 3 };

// One picture of a template slide that generated pages on the same layout may repeat.
struct TemplateStaticComponent {
  std::string slide_part;
  std::string layout_part;
  std::string rel_id;
  std::string rel_target;  // as written in the slide's relationships
  std::string media_part;  // always under "ppt/media/"
  std::optional<int32_t> rotation;
  Rect source_box;  // template canvas, group offset applied
  bool flip_h = false;
  bool flip_v = false;
  Rect box;  // deck canvas
  struct Crop {
    uint32_t l = 0, t = 0, r = 0, b = 0;
    friend bool operator==(const Crop&, const Crop&) = default;
  };
  std::optional<Crop> crop;
  bool tiled = false;
};

// One template slide as clone mode and the probe see it.
struct TemplateSourceSlide {
  std::string part;
  std::string page_type;  // "cover", "agenda", "section", "closing" or "content"
  std::string content_signature;
  std::string xml_sha256;
  std::vector<oxv::Json> drawing_elements;
  std::vector<std::string> invalid_fields;
  std::vector<oxv::Json> check_issues;
  std::optional<std::string> layout_part;
  std::optional<std::string> notes;
  std::optional<oxv::Json> background;
};

enum class BrandColorSource : uint8_t { ThemePalette = 0, LayoutHistogram = 1, None = 2 };
std::string_view brand_color_source_text(BrandColorSource source);

struct DerivedTheme {
  std::vector<std::string> candidates;  // six upper-case digits, most frequent first
  std::vector<std::string> warnings;
  Theme theme;
  BrandColorSource source = BrandColorSource::None;
};

struct TemplateBundle {
  std::optional<PrintSettings> print_settings;
  std::vector<std::string> masters;
  std::vector<TemplateLayout> layouts;  // by part name in byte order; never empty
  std::vector<TemplateStaticComponent> static_components;
  std::vector<std::string> warnings;
  std::vector<TemplateSourceSlide> source_slides;
  std::optional<std::string> theme_part;
  std::optional<std::string> slide_size_type;
  std::optional<std::string> default_text_style;
  std::map<std::string, std::string> parts;  // kept parts
  std::map<std::string, std::string> content_type_overrides;  // part name without "/" -> content type
  std::map<std::string, std::string> content_type_defaults;   // lower-case extension -> content type
  int64_t cx = 0;  // the template's own slide size
  int64_t cy = 0;
  std::optional<Color> cover_text_color;
  // Links of kept parts to outside pictures and objects ("<part>: <target>"), which a viewer would fetch
  // on opening the deck; they were taken out of `parts`, hyperlinks stay.
  std::vector<std::string> dropped_external_links;
  // The template's vector media went through conversion, which reads converter programs and a cache
  // outside the file: the bundle is then not the file's alone.
  bool converted_vector_media = false;

  static oxv::Result<TemplateBundle> load(std::string_view path, const TemplateOptions& options, int64_t canvas_cx,
                                          int64_t canvas_cy, SourceSlideDetail detail = SourceSlideDetail::Full);
  // The same load from the bytes of a template file of at most 8 MiB, read whole by the caller: the bundle
  // `load` gives for a file holding them.
  static oxv::Result<TemplateBundle> load_read(std::string bytes, const TemplateOptions& options, int64_t canvas_cx,
                                               int64_t canvas_cy, SourceSlideDetail detail = SourceSlideDetail::Full);

  const TemplateLayout& layout_for(TemplateLayoutRole role, const TemplateOptions& options) const;
  const TemplateLayout& layout_for_page(const PageLayoutProfile& page, const TemplateOptions& options) const;
  // "../slideLayouts/{file name}".
  std::string layout_target(const TemplateLayout& layout) const;

  DerivedTheme derive_theme(const TemplateLayout& layout, Theme base) const;

 private:
  static oxv::Result<TemplateBundle> from_package(std::unordered_map<std::string, std::string> package,
                                                  const TemplateOptions& options, int64_t canvas_cx, int64_t canvas_cy,
                                                  SourceSlideDetail detail);

 public:
  std::optional<Color> cover_fallback_text_color(TemplateLayoutRole role, const TemplateOptions& options) const;
};

// The first layout whose full part name, file name or display name equals the reference.
const TemplateLayout* layout_by_reference(const TemplateBundle& bundle, std::string_view reference);

// The slide with the layout's slide-number placeholder copied in, numbered `page_number`; unchanged when
// the slide has one already or the layout's cannot be copied safely.
std::string copy_layout_slide_number(std::string slide, const TemplateBundle& bundle, const TemplateLayout& layout,
                                     uint64_t page_number);

// The text after the last "/", or the whole name.
std::string_view part_file_name(std::string_view part);

}  // namespace pptx_gen::tmpl
