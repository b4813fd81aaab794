// Readers of template and existing-deck XML that work on the part text itself: tags, attributes and
// element slices found by search, with byte offsets kept so that later edits splice new text between them
// and leave every other byte as it was. Template loading, the text slots, the style chain, the clone body
// check and the contrast repairs all read parts through these. Pure functions: nothing here fails with an
// error or throws on malformed input; what cannot be found is "none".
//
// The namespace is `tmpl` because the module's name, "template", is a C++ keyword.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/xml.h"

namespace pptx_gen::tmpl {

using oxv::xml::Span;

// A shape's position and size as its transform gives them, in EMU.
struct Frame {
  int64_t x = 0;
  int64_t y = 0;
  int64_t cx = 0;
  int64_t cy = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// A frame after group transforms, which scale by fractions.
struct Box {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// The parts a slide inherits text properties from. Any may be empty; an empty source adds nothing.
// The context holds its own copies, so it stays valid whatever it was filled from.
struct TextStyleContext {
  std::string layout;
  std::string master;
  std::string default_style;  // the presentation's defaultTextStyle element
  std::string theme;
  // The master's text styles and the theme's font collections, which every slot and run of a slide asks
  // for, found once: the part's text (where and how long it was) and the element's name, then its span.
  struct Found {
    const char* part;
    std::size_t part_size;
    std::string name;
    std::optional<Span> span;
  };
  mutable std::vector<Found> found;
};

// The first element `name` of `part` (the context's master or theme), found once per context.
std::optional<std::string_view> context_element(const TextStyleContext& context, const std::string& part,
                                                std::string_view name);

// ---- element and attribute scanning ----

// Decimal numbers as the readers parse them: the whole text, one leading "+" allowed.
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<int64_t> parse_i64(std::string_view text);
std::optional<double> parse_f64(std::string_view text);

// Offset of the first "<" + name at or after `from` that is followed by white space, "/" or ">".
std::optional<std::size_t> find_start_tag(std::string_view xml, std::size_t from, std::string_view name);
// Just past the end tag that balances the start tag at `start`, counting nested start tags of the same name
// (a self-closing one counts as an opening too).
std::optional<std::size_t> find_element_end(std::string_view xml, std::size_t start, std::string_view name,
                                            std::string_view end_tag);
// The n-th element of that name (1-based), elements nested in a counted one not counted.
std::optional<Span> nth_element_span(std::string_view xml, std::string_view name, std::size_t n);
std::optional<std::string_view> nth_element(std::string_view xml, std::string_view name, std::size_t n);
// The first start tag of the element read by the XML reader; the attribute's value, entities decoded.
std::optional<std::string> first_element_attribute(std::string_view xml, std::string_view name,
                                                   std::string_view attribute);
// The text of the tag starting at the first `opener` up to, not including, the next ">".
std::optional<std::string_view> tag_text(std::string_view xml, std::string_view opener);

// The attribute of the first "<" + name tag, parsed as a signed number; 0 when missing.
int64_t child_tag_number(std::string_view xml, std::string_view name, std::string_view attribute);
int64_t int_attribute(std::string_view tag, std::string_view attribute, int64_t fallback);
// 0 when absent; an error (the caller's to word) when present but not an unsigned 32-bit number.
std::optional<uint32_t> u32_attribute(std::string_view tag, std::string_view attribute);
// For each occurrence of `opener`, the attribute parsed as floating point; unparsable values skipped.
std::vector<double> attribute_numbers(std::string_view xml, std::string_view opener, std::string_view attribute);

enum class BoolAttr { False, True, Invalid };
// Absent, "0" and "false" are false; "1" and "true" true; anything else invalid.
BoolAttr bool_attr(std::string_view tag, std::string_view attribute);
// The "id" of the first start tag (the text to its first ">").
std::optional<uint32_t> numeric_id_attr(std::string_view xml);
// Absent tag or attribute and unparsable values give the default; a negative value gives 0.
int64_t margin_attr(std::optional<std::string_view> tag, std::string_view attribute, int64_t fallback);
// gridSpan or rowSpan: absent, unparsable or 0 give 1; clamped to 1..remaining.
int64_t span_attr(std::string_view tag, std::string_view attribute, int64_t remaining);

// The attributes of the start tag at the beginning of `tag_xml`, values unescaped (a value that does not
// unescape is kept as its raw bytes, lossily decoded). The lenient forms skip what cannot be read; the
// strict ones stop at the first malformed attribute.
using AttributePairs = std::vector<std::pair<std::string, std::string>>;
AttributePairs attribute_pairs(std::string_view tag_xml);
AttributePairs attribute_pairs_local(std::string_view tag_xml);
oxv::Result<AttributePairs> attribute_pairs_strict(std::string_view tag_xml);
oxv::Result<std::vector<std::string>> attribute_names(std::string_view tag_xml);

// Every element of exactly that qualified name, nested ones included, sorted by (start, end); fails with
// "template_contrast_xml_unbalanced" or the XML reader's message.
oxv::Result<std::vector<Span>> element_ranges(std::string_view xml, std::string_view name);

// ---- small readers ----

std::optional<Frame> shape_frame(std::string_view element);
// {"x", "y", "w", "h", "unit": "emu"} from shape_frame, moved by a group's displacement.
std::optional<oxv::Json> shape_bounds(std::string_view element, int64_t dx, int64_t dy);
std::string joined_run_texts(std::string_view element);
std::vector<std::string> chart_point_values(std::string_view series);
std::string_view element_text_after(std::string_view series, std::string_view tag);
std::optional<std::string> shape_name(std::string_view shape);
std::optional<std::string> preset_geometry(std::string_view shape);
std::optional<std::string> rels_part_name(std::string_view part);
std::optional<uint32_t> slide_number_of_part(std::string_view part);
std::string_view file_name_of(std::string_view part);
bool has_tile_fill(std::string_view xml);
bool contains_any(std::string_view text, const std::vector<std::string_view>& needles);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);
std::optional<std::size_t> position_of(std::string_view text, const std::vector<std::string_view>& list);
std::optional<std::size_t> position_of(std::string_view text, std::initializer_list<std::string_view> list);
// `text.find(needle, from)` through the C library's substring search: markup has a "<" every few bytes,
// and the standard find stops at each one to compare the whole needle.
std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from = 0);

// Part bytes as UTF-8 text: the bytes themselves when they are valid UTF-8 (as parts nearly always are),
// else their repair by oxv::text::to_valid_utf8. It may hold the repair, so it is neither copied nor moved.
class ValidText {
 public:
  explicit ValidText(std::string_view bytes);
  ValidText(const ValidText&) = delete;
  ValidText& operator=(const ValidText&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::string repaired_;
  std::string_view view_;
};
std::optional<uint8_t> hex_byte_at(std::string_view text, std::size_t offset);
// The theme's font of a group ("majorFont", "minorFont") and script ("latin", "ea"), in the known-font
// table's spelling when it knows the name.
std::optional<std::string> theme_font_typeface(std::string_view theme, std::string_view group, std::string_view script);
// Spacing of the first element `name` ("a:lnSpc", "a:spcBef"...) in points.
std::optional<double> spacing_points(std::string_view fragment, std::string_view name, double size_pt);
// "a:lvl{level+1}pPr", else "a:defPPr".
std::optional<Span> level_paragraph_properties(std::string_view fragment, std::size_t level);

// ---- shapes and geometry ----

// Spans of the p:sp, p:pic and p:graphicFrame elements of the shape tree, grouped by opener (not in
// document order); members of groups included, groups themselves not.
std::vector<Span> shape_elements(std::string_view xml);

struct GroupTransform {
  std::size_t start = 0;
  std::size_t end = 0;
  Frame frame;
  int64_t child_x = 0, child_y = 0, child_cx = 0, child_cy = 0;
};
std::vector<GroupTransform> group_transforms(std::string_view xml);
// Maps a frame in the coordinates at `offset` to slide coordinates, innermost group first.
Box map_through_groups(const Frame& frame, std::size_t offset, const std::vector<GroupTransform>& groups);
// Where (0, 0) of the coordinate space at `position` lands on the slide, rounded.
std::pair<int64_t, int64_t> group_origin_at(std::string_view xml, std::size_t position);
// The same with the part's group transforms read once: a caller asking for every shape of a slide reads
// the groups once per slide, not once per shape.
std::pair<int64_t, int64_t> group_origin_at(const std::vector<GroupTransform>& groups, std::size_t position);

// Placeholder shape of `part` matching the shape's p:ph idx (default "0"), or type ("body" by default;
// the shape's "ctrTitle" read as "title"). None when the shape has no p:ph.
std::optional<std::string_view> placeholder_by_idx(std::string_view part, std::string_view shape);
std::optional<std::string_view> placeholder_by_type(std::string_view part, std::string_view shape);
// The first element holding both type="sldNum" and type="slidenum": a slide-number placeholder with its
// field.
std::optional<std::string_view> slide_number_element(std::string_view part);

// The area of a shape available to its text, insets taken off; the frame inherited from the layout or
// master placeholder when the shape has none.
std::optional<Frame> shape_text_box(std::string_view shape, const TextStyleContext& context);
// The text box of a table cell (1-based row and column) of a graphic frame, where the page shows it: a
// right-to-left table (a:tblPr rtl) has its first column at the right.
std::optional<Frame> table_cell_text_box(std::string_view frame, uint64_t row, uint64_t column);

// ---- colours ----

using ColorScheme = std::map<std::string, std::string>;
ColorScheme theme_color_scheme(std::string_view theme);
std::string_view scheme_alias(std::string_view name);
std::string channel_hex(double value);
// The colour of a fill or defRPr fragment as six upper-case digits: srgbClr, else sysClr lastClr, else a
// scheme colour with its modifiers.
std::optional<std::string> resolve_fragment_color(std::string_view fragment, const ColorScheme& scheme);
// An a:solidFill fragment holding nothing but one srgbClr: its six digits.
std::optional<std::string> solid_fill_color(std::string_view fragment);
// The first a:srgbClr of a fill whose val is six hexadecimal digits, upper-cased.
std::optional<std::string> solid_fill_rgb(std::string_view fragment);
// WCAG 2 contrast of two six-digit colours, order free.
double contrast_ratio(std::string_view a, std::string_view b);
std::pair<bool, double> hex_channel(std::string_view color, std::size_t offset);
// The explicit solid colour of a table cell (exactly one tcPr with exactly one solidFill), or none.
oxv::Result<std::optional<std::string>> cell_fill_color(std::string_view cell);
oxv::Result<bool> cell_has_white_fill(std::string_view cell);
// solidFill / schemeClr tx1 / lumMod 50000 / lumOff 50000 and nothing else: the grey of prompt text.
bool is_faded_prompt_fill(std::string_view fill);
std::vector<double> normalized_weights(const std::vector<double>& values);

// ---- detectors ----

bool has_smart_art(std::string_view xml);
std::optional<std::string_view> chart_kind(std::string_view chart);
bool has_visible_text(std::string_view fragment);
bool is_section_word(std::string_view text);
int64_t bounds_extent(const oxv::Json& bounds, std::string_view key);
bool has_empty_bounds(const oxv::Json& element);

}  // namespace pptx_gen::tmpl
