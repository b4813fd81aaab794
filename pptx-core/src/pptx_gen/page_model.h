// The vocabulary of one generated slide: the page record the slide renderer reads (`SlidePage`), where its
// visual goes and how a picture fills its frame, the drawn stand-in for a missing picture, the EMU
// rectangle of all geometry, and the small helpers the title, text, picture and layout blocks share.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pptx_gen/emu.h"
#include "pptx_gen/layout_variant.h"
#include "pptx_gen/page_type.h"

namespace pptx_gen {

// Column widths and row heights of a paginated table; owned by table layout planning.
struct TableLayout;

class Placement {
 public:
  enum Value : uint8_t { Default = 0, TopRight = 1, Full = 2 };
  constexpr Placement(Value value = Default) : value_(value) {}
  constexpr operator Value() const { return value_; }
  static Placement from_slug(std::string_view text);

 private:
  Value value_;
};

class PictureFit {
 public:
  enum Value : uint8_t { Contain = 0, Cover = 1 };
  constexpr PictureFit(Value value = Contain) : value_(value) {}
  constexpr operator Value() const { return value_; }
  static PictureFit from_slug(std::string_view text);

 private:
  Value value_;
};

// The point of a picture a cover crop keeps; Normalized carries x and y in 1/100000 of the picture.
struct PictureFocus {
  enum Kind : uint8_t { Left = 0, Center = 1, Right = 2, Top = 3, Bottom = 4, Normalized = 5 };
  Kind kind = Center;
  uint32_t x = 0;
  uint32_t y = 0;

  static PictureFocus from_slug(std::string_view text);
  static PictureFocus from_normalized(double x, double y);
  friend bool operator==(const PictureFocus&, const PictureFocus&) = default;
};

class VisualFallbackKind {
 public:
  enum Value : uint8_t { BrandGeometry = 0, ProductShell = 1, WorkflowCanvas = 2, CtaEmblem = 3 };
  constexpr VisualFallbackKind(Value value = BrandGeometry) : value_(value) {}
  constexpr operator Value() const { return value_; }

  static VisualFallbackKind from_style_role(std::optional<std::string_view> style_role, PageType page_type);
  std::string_view as_slug() const;     // what the deck report states
  std::string_view shape_name() const;  // the name of its decor shapes

 private:
  Value value_;
};

// One region of a page's map: the name as the outline gives it and the value its colour stands for.
struct MapRegion {
  std::string_view name;
  double value = 0.0;
};

// One outline page as the slide renderer reads it. Texts are borrowed from the caller's outline page and
// must outlive this view.
struct SlidePage {
  std::vector<std::string_view> bullets;
  std::optional<std::vector<std::vector<std::string_view>>> table_rows;  // first row is the header row
  const TableLayout* table_layout = nullptr;  // borrowed from pagination planning; null when not planned
  std::optional<std::vector<MapRegion>> map_regions;
  std::string_view title;
  std::string_view subtitle;
  std::string_view caption;
  std::optional<std::string_view> image_rel_id;
  std::optional<std::string_view> logo_rel_id;
  std::optional<std::string_view> chart_rel_id;
  std::optional<std::pair<uint32_t, uint32_t>> image_size;  // pixels, width and height
  std::optional<std::pair<uint32_t, uint32_t>> logo_size;
  PictureFocus focus;
  PictureFit fit;
  bool visual_requested = false;
  bool visual_generation_failed = false;
  bool template_in_use = false;
  Placement placement;
  VisualFallbackKind fallback_kind;
  PageType page_type;
  std::optional<LayoutVariant> layout_variant;
};

// The built-in content frame that page layouts are designed for.
inline constexpr Rect kBuiltInContentFrame = {670560, 1920240, 10850880, 4183380};

// Scales a rectangle designed for the built-in content frame into a template's content frame, never past
// its right or bottom edge. Unchanged without a frame; a frame under 1 EMU wide or high is treated as
// 1 EMU so the clamps stay ordered.
Rect remap_to_content_frame(const std::optional<Rect>& template_frame, const Rect& rect);

// Fractions of a frame, rounded half away from zero; widths and heights at least 1.
Rect rect_in_frame(const Rect& frame, double fx, double fy, double fw, double fh);

// "Label: body" or "标签：正文" with a label of at most 8 characters; nothing otherwise.
std::optional<std::pair<std::string, std::string>> split_label(std::string_view text);

// Leading U+0020 characters, and whether there are any.
std::pair<std::size_t, bool> leading_space_count(std::string_view text);

// The Chinese text when the page's title, subtitle or a bullet holds East Asian text, else the English.
std::string_view script_label(const SlidePage& page, std::string_view chinese, std::string_view english);

// The trimmed subtitle, else the trimmed title, else nothing.
std::optional<std::string_view> lead_text(const SlidePage& page);

}  // namespace pptx_gen
