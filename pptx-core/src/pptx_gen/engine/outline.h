// The outline pages of a deck request as the engine works on them: each JSON page read into an
// OutlinePage, every page given its layout variant, and pages whose table does not fit one slide split
// into continuation pages that repeat the header row. Deck generation runs these before it renders;
// plan_table_pagination tells the office tools how many pages an outline will become.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/chart/spec.h"
#include "pptx_gen/design/layout_selection.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/layout_variant.h"
#include "pptx_gen/page_model.h"
#include "pptx_gen/page_type.h"
#include "pptx_gen/table_layout.h"

namespace pptx_gen::engine {

struct OutlinePage {
  PageType page_type = PageType::Content;
  std::string title;
  std::string subtitle;
  std::vector<std::string> bullets;
  std::optional<std::string> visual_path;
  PictureFit fit;
  PictureFocus focus;
  Placement placement;
  std::string caption;
  bool visual_requested = false;
  bool visual_generation_failed = false;
  std::optional<chart::ChartSpec> chart;
  std::optional<table_layout::Rows> table;  // header row first
  std::optional<std::vector<std::pair<std::string, double>>> map_regions;
  VisualFallbackKind fallback_kind;
  std::optional<uint64_t> source_slide;
  std::map<std::string, std::string> template_text_replacements;
  DeckStyle style;
  std::optional<TableLayout> table_layout;  // filled by table pagination
  std::optional<LayoutVariant> layout_variant;  // set by layout selection
};

// What template layout choice needs of a page.
struct PageShapeKey {
  bool has_visual = false;
  bool has_chart = false;
  bool has_table = false;
  PageType page_type = PageType::Content;
  std::optional<LayoutVariant> layout_variant;
};

OutlinePage parse_outline_page(const oxv::Json& page);

// The table of an outline page: header row, then the data rows with every cell as text; none when the
// table has no rows.
std::optional<table_layout::Rows> parse_outline_table(const oxv::Json& table);

// The rhythm roles of `design_plan`.`rhythm` when it has one known word per outline page.
std::optional<std::vector<design::RhythmRole>> rhythm_roles(const oxv::Json* design_plan, std::size_t page_count);

// Runs layout selection over the pages and sets every page's layout variant.
std::vector<std::optional<design::LayoutDecision>> select_page_layouts(
    const std::vector<oxv::Json>& outline_pages, std::vector<OutlinePage>& pages,
    const std::optional<std::vector<design::RhythmRole>>& rhythm, std::optional<DesignSystem> design_system,
    const std::vector<LayoutVariant>& layout_bias, bool template_loaded);

struct PaginatedOutline {
  std::vector<OutlinePage> pages;
  std::vector<std::size_t> source_index;  // the outline page each page came from
};

// Splits long tables; replaces the request's `outline` with the paginated JSON pages and appends the
// pagination notes to `warnings`.
PaginatedOutline paginate_outline_tables(std::vector<OutlinePage> pages, oxv::Json& request,
                                         const ResolvedDeckLook& look, std::vector<std::string>& warnings);

// (outline page count, page count after table splitting).
oxv::Result<std::pair<std::size_t, std::size_t>> plan_table_pagination(const oxv::Json& request);

PageShapeKey page_shape_key(const OutlinePage& page);

// A JSON array's items as a vector (empty for anything else).
std::vector<oxv::Json> array_items(const oxv::Json* value);

}  // namespace pptx_gen::engine
