/*
 * Repairs a planner-refined "ppt_create" action so that its slides agree with the initial outline
 * and with the layout, chart and image rules, recording the changes it reports as notes.
 * validate_refined_ppt_action drives this: it matches the slide count, then per slide settles page
 * type, layout, chart, table and visual in that order, because each later step relies on the
 * earlier results. A whole-deck pass then limits generated images to a budget and writes the notes
 * into the action's metadata. The remaining functions are mostly read-only predicates and lookups
 * over the same JSON, some shared with the repair path.
 */
#include "office_engine/ppt_repair.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <string_view>

#include "common/json_member.h"
#include "common/text.h"
#include "pptx_gen/chart/encoded.h"
#include "pptx_gen/chart/spec.h"
#include "pptx_gen/layout_contract.h"
#include "pptx_gen/layout_variant.h"
#include "pptx_gen/page_type.h"

namespace ppt_repair {
namespace {

using oxv::Json;

// validate_exact_spec returns the problem it finds, if any, so an empty result is the success
// case; a chart that does not even parse is unusable too.
bool encoded_chart_usable(const Json& chart) {
  auto spec = pptx_gen::chart::parse_encoded_spec(chart);
  return spec && !pptx_gen::chart::validate_exact_spec(*spec);
}

// The "cols" member is what marks the encoded form. A "data" object without it may simply hold the
// categories and series of the plain form, which chart_member looks up there.
bool has_encoded_data(const Json& chart) {
  auto data = chart.find("data");
  return data != chart.end() && data->is_object() && data->contains("cols");
}

// One well-formed series is enough, so a chart with some bad series still counts. Empty categories
// are refused first, because a series with no values would otherwise match a category count of
// zero.
bool series_chart_usable(const Json& chart) {
  const Json* categories = chart_member(chart, "categories");
  const Json* series = chart_member(chart, "series");
  if (categories == nullptr || !categories->is_array() || categories->empty()) return false;
  if (series == nullptr || !series->is_array()) return false;
  return std::any_of(series->begin(), series->end(),
                     [&](const Json& one) { return is_well_formed_series(one, categories->size()); });
}

// The two chart forms are not tried in turn: once encoded data is present, a failing spec makes
// the chart unusable even if plain categories and series sit beside it.
bool has_usable_chart(const Json& page) {
  auto chart = page.find("chart");
  if (chart == page.end() || !chart->is_object()) return false;
  return has_encoded_data(*chart) ? encoded_chart_usable(*chart) : series_chart_usable(*chart);
}

// An empty result from trimmed_string is passed through, so callers can tell a value that was not
// obtained from one that is merely unrecognised.
std::optional<std::string> rp_lower(const Json& object, std::string_view key) {
  auto t = oxv::json::trimmed_string(object, key);
  if (t) *t = oxv::text::ascii_lower(*t);
  return t;
}

// Absent text counts as no match, which is why callers may dereference the optional once this has
// returned true.
template <std::size_t N>
bool rp_one_of(const std::optional<std::string>& text, const std::array<std::string_view, N>& set) {
  return text && std::find(set.begin(), set.end(), *text) != set.end();
}

constexpr std::array<std::string_view, 10> kRpPageTypes = {"cover",       "agenda",       "section",    "key-message",
                                                         "content",     "visual-story", "data-report", "comparison",
                                                         "process",     "closing"};
constexpr std::array<std::string_view, 2> kRpSources = {"local", "generated"};
constexpr std::array<std::string_view, 7> kRpAssetTypes = {"photo", "screenshot", "product-render", "concept-visual",
                                                          "logo",  "diagram",    "evidence"};
// These types stand for real artwork. rp_normalize_visual keeps them only with a path or
// reference_path, sets them to "preserve", and otherwise removes or reclassifies them.
constexpr std::array<std::string_view, 4> kRpProtectedTypes = {"screenshot", "logo", "diagram", "evidence"};
constexpr std::array<std::string_view, 3> kRpTreatments = {"preserve", "crop", "regenerate"};
constexpr std::array<std::string_view, 2> kRpFits = {"contain", "cover"};
constexpr std::array<std::string_view, 5> kRpFocalPoints = {"left", "center", "right", "top", "bottom"};

bool rp_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void rp_remove(Json& object, std::string_view key) { oxv::json::swap_remove(object, key); }

std::string rp_escape_debug(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast to unsigned char matters for UTF-8: where char is signed, bytes from 0x80 up
        // are negative and would pass the < 0x20 test, so Chinese text would be escaped byte by
        // byte.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  return out;
}

std::string rp_number_text(const Json& value) {
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values and reading one above the int64 maximum as signed would print a wrong number.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return oxv::json::float_text(value.get<double>());
}

// ---- visuals

struct RpPageNotes {
  std::size_t n;
  std::vector<std::string>& notes;
  void add(std::string text) { notes.push_back(fmt::format("slide {}: {}", n, text)); }
};

// Normalises page["visual"] (an object); false when the visual was removed.
bool rp_normalize_visual(Json& page, RpPageNotes& out) {
  // Works on a copy and stores it back at the end, so page["visual"] stays as it was until all
  // fields agree. The fields are settled in dependency order: source, asset type, treatment, then
  // fit.
  Json v = page["visual"];
  const auto path = oxv::json::trimmed_string(v, "path");
  auto prompt = oxv::json::trimmed_string(v, "prompt");
  if (!prompt) prompt = oxv::json::trimmed_string(v, "query");

  std::string source;
  if (auto s = rp_lower(v, "source"); rp_one_of(s, kRpSources)) {
    source = *s;
  } else {
    // A prompt without a file means the picture has to be generated; anything else, including a
    // visual with neither, is taken as local.
    source = !path && prompt ? "generated" : "local";
    out.add("inferred visual.source=" + source);
  }
  std::string asset_type;
  if (auto a = rp_lower(v, "asset_type"); rp_one_of(a, kRpAssetTypes)) {
    asset_type = *a;
  } else {
    // The type is guessed from the file name (path, or else reference_path) and from style_role,
    // and the first match wins. A path of "img/Logo.png" gives "logo" even when style_role says
    // "product". The tests for protected types come first, so that real artwork is not classed as
    // something that may be regenerated.
    std::string h;
    if (path) h = oxv::text::ascii_lower(*path);
    else if (auto ref = oxv::json::trimmed_string(v, "reference_path")) h = oxv::text::ascii_lower(*ref);
    const std::string r = rp_lower(v, "style_role").value_or("");
    if (rp_contains(h, "logo") || rp_contains(r, "logo")) asset_type = "logo";
    else if (rp_contains(h, "screenshot") || rp_contains(h, "screen-shot") || rp_contains(h, "screen_shot") ||
             rp_contains(r, "screenshot"))
      asset_type = "screenshot";
    else if (rp_contains(r, "benchmark")) asset_type = "evidence";
    else if (rp_contains(r, "scenario") || rp_contains(r, "concept") || rp_contains(r, "metaphor") ||
             rp_contains(r, "workflow"))
      asset_type = "concept-visual";
    else if (source == "generated" || rp_contains(r, "product")) asset_type = "product-render";
    else asset_type = "photo";
    out.add("inferred visual.asset_type=" + asset_type);
  }
  std::string treatment;
  if (auto t = rp_lower(v, "asset_treatment"); rp_one_of(t, kRpTreatments)) {
    treatment = *t;
  } else {
    // The default follows the source settled above: a generated picture has no original to keep,
    // while a local one is left intact.
    treatment = source == "generated" ? "regenerate" : "preserve";
    out.add("inferred visual.asset_treatment=" + treatment);
  }

  // The treatment may override the source for unprotected types, whereas protected types go to the
  // other branch, where having a file decides.
  if (!rp_one_of(std::optional<std::string>(asset_type), kRpProtectedTypes)) {
    if (treatment == "regenerate") {
      auto ref = oxv::json::trimmed_string(v, "reference_path");
      // For regeneration an explicit reference_path wins over path; a lone path is reinterpreted
      // as the reference.
      if (!ref) ref = path;
      if (!ref) {
        source = "generated";
      } else {
        // The file becomes the reference and stops being the final image, so path has to go:
        // requests_generated_image treats a visual that has a path as already supplied and would
        // not count it against the budget.
        v["reference_path"] = *ref;
        rp_remove(v, "path");
        if (prompt) {
          source = "generated";
        } else {
          out.add("regenerate lacked prompt; fell back to preserving reference image");
          // Without a prompt nothing can be generated, so the move above is undone. A visual with
          // path "a.png", treatment "regenerate" and no prompt ends with path "a.png", source
          // "local" and treatment "preserve".
          v["path"] = *ref;
          rp_remove(v, "reference_path");
          source = "local";
          treatment = "preserve";
        }
      }
    } else if (treatment == "crop" && source == "generated") {
      // Cropping needs an existing picture, so a generated visual marked "crop" is switched to
      // "regenerate"; a local one keeps its crop.
      out.add("repaired generated crop treatment to regenerate");
      treatment = "regenerate";
    } else if (treatment == "preserve") {
      source = "local";
    }
  } else {
    // Protected artwork prefers path over reference_path, the reverse of the regenerate branch,
    // because here the file itself is what will be shown.
    auto ref = path;
    if (!ref) ref = oxv::json::trimmed_string(v, "reference_path");
    if (!ref) {
      // A prompted diagram is the one protected case that survives without a file: it is
      // relabelled "concept-visual" so that it no longer claims to be real artwork. A generated
      // logo, screenshot or evidence image is removed instead.
      if (asset_type == "diagram" && source == "generated" && prompt) {
        out.add("reclassified generated diagram without source artwork as concept-visual");
        asset_type = "concept-visual";
        treatment = "regenerate";
        source = "generated";
      } else {
        rp_remove(page, "visual");
        out.add("removed generated " + asset_type + " because protected assets require a real local source");
        return false;
      }
    } else {
      if (treatment != "preserve") out.add("repaired " + asset_type + " treatment " + treatment + " to preserve");
      treatment = "preserve";
      source = "local";
      // The file is promoted to path when it was given only as a reference, and reference_path is
      // then dropped so that one member names the image.
      if (!path) v["path"] = *ref;
      rp_remove(v, "reference_path");
    }
  }
  // Fit follows from the final treatment and overrides the given value: "contain" shows a
  // preserved picture whole, while "cover" fills the frame and may cut the edges.
  const std::string fit = treatment == "preserve" ? "contain" : "cover";
  auto old_fit = rp_lower(v, "fit");
  if (!rp_one_of(old_fit, kRpFits)) old_fit.reset();
  // An absent or unrecognised fit also differs from the derived one, so it is reported too, with
  // None as the old value.
  if (old_fit != fit) out.add("repaired visual.fit " + optional_notation(old_fit) + " to " + fit + " for " + treatment);
  auto focal = v.contains("focal_point") ? rp_lower(v, "focal_point") : std::nullopt;
  // subject_position is consulted only when focal_point gives no text. A focal_point such as
  // "upper" is present but unknown, so it ends as "center" without trying subject_position, and no
  // note is written.
  if (!focal) focal = rp_lower(v, "subject_position");
  const std::string focal_point = rp_one_of(focal, kRpFocalPoints) ? *focal : "center";
  v["source"] = source;
  v["asset_type"] = asset_type;
  v["asset_treatment"] = treatment;
  v["fit"] = fit;
  v["focal_point"] = focal_point;
  page["visual"] = std::move(v);
  return true;
}

// Makes sure a slide that kept its visual can show it. It runs after layout_variant has been
// checked against the page type and may replace that layout or drop the visual.
void rp_check_image_layout(Json& page, const std::string& page_type, RpPageNotes& out) {
  const auto layout_text = oxv::json::trimmed_string(page, "layout_variant");
  const auto variant = layout_text ? pptx_gen::LayoutVariant::from_slug(*layout_text) : std::nullopt;
  if (variant) {
    // A chosen layout that already lists visual media needs no ranking and is kept.
    const auto& media = pptx_gen::LayoutContract::of(*variant).media;
    if (std::find(media.begin(), media.end(), pptx_gen::LayoutMedia::Visual) != media.end()) return;
  }
  pptx_gen::LayoutRequest request;
  const Json* bullets = page.contains("bullets") ? &page["bullets"] : nullptr;
  request.bullet_count = bullets && bullets->is_array() ? bullets->size() : 0;
  request.page_type = pptx_gen::PageType::from_slug(page_type);
  request.has_visual = true;
  const auto ranked = pptx_gen::layout_contract::rank_layouts(request);
  // The first compatible entry is taken, so the order returned by rank_layouts decides which
  // layout replaces the old one.
  auto compatible = std::find_if(ranked.begin(), ranked.end(), [](const auto& r) { return r.compatible; });
  if (compatible == ranked.end()) {
    rp_remove(page, "visual");
    out.add("removed visual because page_type " + page_type + " has no image-capable layout");
    return;
  }
  // A slide without a recognised layout stays without one; the ranking above then only served to
  // confirm that some layout could hold the image.
  if (variant) {
    const std::string slug(compatible->variant.as_slug());
    out.add("changed image-incompatible layout " + *layout_text + " to " + slug);
    page["layout_variant"] = slug;
  }
}

// ---- charts

struct RpChartKind {
  std::string_view slug;
  std::array<std::string_view, 4> spellings;
};
// The spellings are compared with ASCII-lowercased text, so Latin entries must be lower case here.
// Note that "bars" means a column chart, while "bar" and "barh" mean the horizontal one.
constexpr std::array<RpChartKind, 10> kRpChartKinds = {{
    {"column", {"column", "columns", "bars", ""}},
    {"bar", {"bar", "barh", "horizontal-bar", ""}},
    {"stacked-column", {"stacked-column", "stacked_column", "stackedcolumn", ""}},
    {"stacked-bar", {"stacked-bar", "stacked_bar", "stackedbar", ""}},
    {"line", {"line", "折线", "", ""}},
    {"area", {"area", "面积", "", ""}},
    {"pie", {"pie", "饼", "饼图", ""}},
    {"donut", {"donut", "doughnut", "环形", "环形图"}},
    {"combo", {"combo", "combination", "组合", "组合图"}},
    {"scatter", {"scatter", "xy", "散点", "散点图"}},
}};

std::optional<std::string_view> rp_chart_kind_of(std::string_view lowered) {
  // Skipping empty spellings keeps the padding from matching empty text, which would otherwise be
  // reported as "column".
  for (const auto& kind : kRpChartKinds)
    for (auto spelling : kind.spellings)
      if (!spelling.empty() && spelling == lowered) return kind.slug;
  return std::nullopt;
}

std::optional<double> rp_finite_number_text(std::string_view text) {
  const std::string t(oxv::text::trim(text));
  if (t.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    // stod stops at the first character it cannot use and throws on empty or out-of-range text.
    // Comparing the used length with the whole rejects "12%", where only 2 of 3 characters are
    // read; the catch turns "1e999" into no value, and the finite test rejects "inf" and "nan".
    double v = std::stod(t, &used);
    if (used != t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

bool rp_is_non_negative_integer(const Json& v) { return oxv::json::as_u64(v).has_value(); }

// Drops or corrects options that do not fit the chart. The argument t must be the final chart
// kind, because the same option can be valid for one kind and meaningless for another.
void rp_normalize_chart_options(Json& chart, std::string_view t, std::size_t series_count, const Json& series,
                             RpPageNotes& out) {
  if (!chart.contains("options")) return;
  if (!chart["options"].is_object()) {
    rp_remove(chart, "options");
    out.add("removed chart.options because it is not an object");
    return;
  }
  // Edits a copy and collects notes locally; the copy replaces chart["options"] once all rules
  // have run.
  Json o = chart["options"];
  std::vector<std::string> notes;
  const bool circular = t == "pie" || t == "donut";
  if (!circular && o.contains("show_percentage") && o["show_percentage"] == true) {
    o["show_percentage"] = false;
    notes.push_back("disabled show_percentage for a non-circular chart");
  }
  if (t == "donut") {
    if (o.contains("donut_hole_size")) {
      if (!rp_is_non_negative_integer(o["donut_hole_size"])) {
        rp_remove(o, "donut_hole_size");
        notes.push_back("removed non-numeric donut_hole_size");
      } else {
        const std::uint64_t size = *oxv::json::as_u64(o["donut_hole_size"]);
        // Sizes outside 10 to 90 are pulled to the nearest limit: 5 becomes 10 and 95 becomes 90,
        // while 50 passes without a note.
        const std::uint64_t clamped = std::clamp<std::uint64_t>(size, 10, 90);
        if (clamped != size) {
          o["donut_hole_size"] = clamped;
          notes.push_back(fmt::format("clamped donut_hole_size from {} to {}", size, clamped));
        }
      }
    }
  } else if (o.contains("donut_hole_size")) {
    rp_remove(o, "donut_hole_size");
    notes.push_back("removed donut_hole_size from a non-donut chart");
  }
  if (t != "combo") {
    if (o.contains("combo_line_series")) {
      rp_remove(o, "combo_line_series");
      notes.push_back("removed combo_line_series from a non-combo chart");
    }
  } else if (o.contains("combo_line_series")) {
    const Json given = o["combo_line_series"];
    // A single selector is treated as a list of one, so both forms go through the same loop.
    const Json selectors = given.is_array() ? given : Json::array({given});
    const auto names = series_names(series);
    std::vector<std::size_t> picked;
    Json kept = Json::array();
    for (const Json& selector : selectors) {
      std::optional<std::size_t> pick;
      // A selector resolves to a series position, tried as a number, then as a series name, then
      // as digits in text. Names come before digits, so with a series called "2" the text "2"
      // picks that series rather than position 2.
      if (auto k = oxv::json::as_u64(selector); k && *k < series_count) pick = *k;
      else if (selector.is_string()) {
        const std::string_view text = oxv::text::trim(selector.get_ref<const std::string&>());
        auto named = std::find(names.begin(), names.end(), text);
        if (named != names.end()) pick = static_cast<std::size_t>(named - names.begin());
        else {
          std::uint64_t k2 = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), k2);
          // The whole text has to be digits and the position has to exist: "1x" leaves characters
          // unread, and "3" is out of range for three series.
          if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && k2 < series_count) pick = k2;
        }
      }
      // Duplicates are judged by resolved position, not by spelling, so 0 and "0" count as the
      // same series when no series is named "0". The original selector is kept, not its position.
      if (!pick || std::find(picked.begin(), picked.end(), *pick) != picked.end()) continue;
      picked.push_back(*pick);
      kept.push_back(selector);
    }
    // A combo needs at least one series drawn as a line and one that is not. With 2 series,
    // selectors [0, 1] would turn both into lines, so the option is removed just as when no
    // selector resolves.
    if (kept.empty() || kept.size() == series_count) {
      rp_remove(o, "combo_line_series");
      notes.push_back("normalized invalid combo_line_series selectors");
    } else if (kept.size() < selectors.size()) {
      if (!oxv::json::same_json(kept, given)) {
        o["combo_line_series"] = kept;
        notes.push_back("normalized invalid combo_line_series selectors");
      }
    }
  }
  if (circular || t == "scatter") {
    bool any = false;
    // Target and benchmark lines need a value axis with categories, so they are removed from pies,
    // donuts and scatter charts, with one shared note however many were present.
    for (const char* key : {"target_value", "target_line", "benchmark_value", "benchmark_line"})
      if (o.contains(key)) {
        rp_remove(o, key);
        any = true;
      }
    if (any) notes.push_back("removed unsupported target/benchmark lines");
  }
  chart["options"] = std::move(o);
  for (auto& note : notes) out.add(note);
}

}  // namespace

// ---- notation

std::string debug_notation(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "Null";
    case Json::value_t::boolean: return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "Number(" + rp_number_text(value) + ")";
    case Json::value_t::string: return "String(\"" + rp_escape_debug(value.get_ref<const std::string&>()) + "\")";
    case Json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        out += debug_notation(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += "\"" + rp_escape_debug(it.key()) + "\": " + debug_notation(it.value());
      }
      return out + "}";
    }
    default: return "Null";
  }
}

std::string optional_notation(const std::optional<std::string>& text) {
  return text ? "Some(\"" + rp_escape_debug(*text) + "\")" : "None";
}

// ---- chart members

const Json* chart_member(const Json& chart, std::string_view key) {
  if (!chart.is_object()) return nullptr;
  if (auto it = chart.find(key); it != chart.end()) return &*it;
  auto data = chart.find("data");
  if (data == chart.end() || !data->is_object()) return nullptr;
  auto it = data->find(key);
  return it == data->end() ? nullptr : &*it;
}

// Writes to the place chart_member would read from, so a later read sees the new value. A key
// found in neither place goes into "data" when that is an object, otherwise to the top level.
void set_chart_member(Json& chart, std::string_view key, Json value) {
  if (chart.contains(key)) chart[std::string(key)] = std::move(value);
  else if (chart.contains("data") && chart["data"].is_object()) chart["data"][std::string(key)] = std::move(value);
  else chart[std::string(key)] = std::move(value);
}

// True for more than 8 categories or any label longer than 11 characters. Numbers and booleans are
// measured as they would be printed; other kinds count as empty labels.
bool needs_horizontal_labels(const Json& categories) {
  if (!categories.is_array()) return false;
  if (categories.size() > 8) return true;
  for (const Json& c : categories) {
    std::string text;
    if (c.is_string()) text = std::string(oxv::text::trim(c.get_ref<const std::string&>()));
    else if (c.is_number()) text = c.is_number_float() ? oxv::json::float_text(c.get<double>()) : rp_number_text(c);
    else if (c.is_boolean()) text = c.get<bool>() ? "true" : "false";
    if (oxv::text::char_count(text) > 11) return true;
  }
  return false;
}

std::vector<std::string> series_names(const Json& series) {
  std::vector<std::string> names;
  if (!series.is_array()) return names;
  for (const Json& one : series) {
    const Json* name = one.is_object() && one.contains("name") ? &one["name"] : nullptr;
    // Unnamed series yield an empty string instead of being skipped, so each position in the
    // result is the series index; the combo selectors depend on that.
    names.push_back(name && name->is_string() ? name->get<std::string>() : std::string());
  }
  return names;
}

// Returns true when the slide ends up with a chart that can be used. Plain charts are filtered,
// and removed if nothing valid is left, while encoded charts are checked but not edited.
bool repair_slide_chart(Json& page, std::size_t page_number, std::vector<std::string>& notes,
                        std::vector<std::string>& chart_notes) {
  std::vector<std::string> mine;
  RpPageNotes out{page_number, mine};
  // Notes gather in a local list and are copied to both outputs here, so every return after a note
  // was added has to go through flush or the note is lost.
  auto flush = [&](bool result) {
    for (auto& note : mine) {
      notes.push_back(note);
      chart_notes.push_back(note);
    }
    return result;
  };
  if (!page.is_object() || !page.contains("chart")) return false;
  // This reference points into the page, so the branches that remove "chart" must return without
  // touching it again.
  Json& chart = page["chart"];
  if (!chart.is_object()) {
    rp_remove(page, "chart");
    out.add("removed chart because it is not an object");
    return flush(false);
  }
  if (has_encoded_data(chart)) {
    auto spec = pptx_gen::chart::parse_encoded_spec(chart);
    std::optional<std::string> problem;
    if (!spec) problem = spec.error();
    else problem = pptx_gen::chart::validate_exact_spec(*spec);
    if (problem) {
      // A faulty encoded chart stays on the slide, but the false result means it is not counted as
      // a chart page and does not displace a visual.
      out.add("encoded chart requires correction: " + *problem);
      return flush(false);
    }
    return flush(true);
  }
  // 1. categories
  const Json* given_categories = chart_member(chart, "categories");
  // Valid categories are copied out, so later edits to the chart cannot disturb them. Numbers and
  // booleans are kept as they are; null, blank text and nested values are dropped.
  Json categories = Json::array();
  std::size_t dropped = 0;
  if (given_categories && given_categories->is_array())
    for (const Json& c : *given_categories) {
      if (c.is_boolean() || c.is_number() ||
          (c.is_string() && !oxv::text::trim(c.get_ref<const std::string&>()).empty()))
        categories.push_back(c);
      else ++dropped;
    }
  if (dropped > 0) out.add("removed empty or unsupported chart categories");
  if (categories.empty()) {
    out.add("removed chart with empty categories");
    rp_remove(page, "chart");
    return flush(false);
  }
  // 2. series
  const Json* given_series = chart_member(chart, "series");
  Json series = Json::array();
  dropped = 0;
  if (given_series && given_series->is_array())
    for (const Json& s : *given_series) {
      // Series are measured against the filtered categories. If one of 4 categories was blank, a
      // series must now hold 3 values, and one still holding 4 is dropped as mismatched.
      if (s.is_object() && is_well_formed_series(s, categories.size())) series.push_back(s);
      else ++dropped;
    }
  if (dropped > 0) out.add("removed chart series with non-numeric or mismatched values");
  if (series.empty()) {
    out.add("removed chart without a valid numeric series");
    rp_remove(page, "chart");
    return flush(false);
  }
  // 3. title
  const Json* title = chart_member(chart, "title");
  if (!title || !title->is_string() || oxv::text::trim(title->get_ref<const std::string&>()).empty()) {
    // Written at the top level, where chart_member looks first, so it hides a blank title inside
    // "data".
    chart["title"] = oxv::json::trimmed_string(page, "title").value_or("数据图表");
    out.add("filled empty chart title from slide title");
  }
  // 4. write back
  set_chart_member(chart, "categories", categories);
  set_chart_member(chart, "series", series);
  // 5. facts
  const std::size_t s = series.size();
  const std::size_t c = categories.size();
  // These facts drive the type choice below. "aligned" means no series has a null gap, and
  // "enough" means each series has at least two numbers. With 3 categories, the values [3, null,
  // 5] are enough but not aligned.
  bool aligned = true, negative = false, enough = c >= 2;
  for (const Json& one : series) {
    std::size_t numbers = 0;
    for (const Json& v : one["values"])
      if (v.is_number()) {
        ++numbers;
        const double d = v.get<double>();
        if (!std::isfinite(d) || d < 0) negative = true;
      }
    if (numbers != c) aligned = false;
    if (numbers < 2) enough = false;
  }
  // Scatter treats categories as x values, so each one has to be a finite number or text that
  // parses as one, and every series must be free of gaps.
  bool numeric_x = c >= 2 && enough && aligned;
  for (const Json& cat : categories) {
    if (!numeric_x) break;
    if (cat.is_number()) numeric_x = std::isfinite(cat.get<double>());
    else if (cat.is_string()) numeric_x = rp_finite_number_text(cat.get_ref<const std::string&>()).has_value();
    else numeric_x = false;
  }
  const bool long_labels = needs_horizontal_labels(categories);
  bool sourced = false;
  if (chart.contains("source_refs") && chart["source_refs"].is_array())
    for (const Json& r : chart["source_refs"])
      if (r.is_string() && !oxv::text::trim(r.get_ref<const std::string&>()).empty()) sourced = true;
  // Replacement kind for charts whose data does not suit the requested one; horizontal bars leave
  // room for long labels.
  const std::string_view fallback = long_labels ? "bar" : "column";
  // 6. type
  const Json* type_value = chart_member(chart, "type");
  std::optional<std::string> given_type;
  if (type_value && type_value->is_string()) {
    const std::string_view t = oxv::text::trim(type_value->get_ref<const std::string&>());
    if (!t.empty()) given_type = std::string(t);
  }
  // A missing type counts as "column" by default, whereas an unknown spelling also becomes
  // "column" but is flagged, so that it is rewritten and reported.
  const auto known = given_type ? rp_chart_kind_of(oxv::text::ascii_lower(*given_type)) : std::optional<std::string_view>("column");
  const bool unknown = given_type && !known;
  const std::string_view r = known.value_or("column");
  std::string_view t = r;
  std::vector<std::string> reasons;
  if (unknown) reasons.push_back("unknown chart type");
  if (r == "column") {
    if (long_labels) {
      reasons.push_back("long or numerous categories need horizontal labels");
      t = "bar";
    }
  } else if (r == "stacked-column" || r == "stacked-bar") {
    const std::size_t before = reasons.size();
    if (!(s >= 2 && aligned)) reasons.push_back("stacked charts require at least two series with common categories");
    if (negative) reasons.push_back("stacked charts require non-negative values");
    // The fallback keeps the orientation: an invalid stacked-bar becomes a plain bar, while an
    // invalid stacked-column becomes a column, or a bar when labels are long.
    if (reasons.size() > before) t = r == "stacked-bar" ? std::string_view("bar") : fallback;
    else if (r == "stacked-column" && long_labels) {
      reasons.push_back("long or numerous categories need horizontal labels");
      t = "stacked-bar";
    }
  } else if (r == "line") {
    if (!enough) {
      reasons.push_back("line requires at least two points per series");
      t = fallback;
    }
  } else if (r == "area") {
    if (!enough) {
      reasons.push_back("area requires at least two points per series");
      t = fallback;
    } else if (negative) {
      reasons.push_back("area with negative values is ambiguous");
      // A line can show values below zero, and the point count was already checked, so the trend
      // is kept rather than falling back to bars.
      t = "line";
    }
  } else if (r == "pie" || r == "donut") {
    const std::size_t before = reasons.size();
    if (s != 1) reasons.push_back(fmt::format("requires exactly one series, got {}", s));
    if (c < 2 || c > 6) reasons.push_back(fmt::format("requires 2-{} categories, got {}", 6, c));
    if (!aligned) reasons.push_back("requires values aligned to common categories");
    double total = 0;
    for (const Json& v : series[0]["values"])
      if (v.is_number()) total += v.get<double>();
    // Shares need a positive whole. Writing the test as !(total > 0) also rejects a NaN total,
    // which total <= 0 would let through.
    if (negative || !(total > 0)) reasons.push_back("requires non-negative values with a positive total");
    // A pie or donut must name at least one non-blank source. One series with values 40, 60 and no
    // source_refs passes the numeric tests but still becomes a column or bar chart.
    if (!sourced) reasons.push_back("proportion/share semantics require chart.source_refs (source strength=none)");
    if (reasons.size() > before) t = fallback;
  } else if (r == "combo") {
    if (!(s >= 2 && aligned && enough)) {
      reasons.push_back("combo requires at least two series with common categories");
      t = fallback;
    }
  } else if (r == "scatter") {
    if (!numeric_x) {
      reasons.push_back("scatter requires at least two parseable numeric x/y points");
      // Long labels are considered first, then whether the points can form a gapless line; columns
      // are left for data with gaps or too few points.
      t = long_labels ? "bar" : (aligned && enough) ? "line" : "column";
    }
  }
  // The type is stored only when the kind changes or was unknown, so an accepted alias such as
  // "doughnut" keeps its spelling and a missing type stays missing.
  if (unknown || t != r) {
    chart["type"] = std::string(t);
    std::string joined;
    for (std::size_t i = 0; i < reasons.size(); ++i) joined += (i ? "; " : "") + reasons[i];
    out.add("changed chart type " + (given_type ? *given_type : std::string("column (default)")) + " to " +
            std::string(t) + ": " + joined);
  }
  // 7. options
  rp_normalize_chart_options(chart, t, s, series, out);
  return flush(true);
}

// ---- validation

bool is_page_type_slug(std::string_view text) {
  return std::find(kRpPageTypes.begin(), kRpPageTypes.end(), text) != kRpPageTypes.end();
}

// An unknown layout slug fits no page type.
bool layout_fits_page_type(std::string_view page_type, std::string_view layout) {
  auto variant = pptx_gen::LayoutVariant::from_slug(layout);
  return variant && variant->is_valid_for(pptx_gen::PageType::from_slug(page_type));
}

// Takes the refined action by value, repairs it in place and moves it into the report. Errors are
// returned only when the action or either outline is unusable; other problems are repaired and
// noted.
oxv::Result<RefinedActionReport> validate_refined_ppt_action(const Json& initial, Json refined) {
  if (!refined.is_object() || !refined.contains("action") || refined["action"] != "ppt_create")
    return std::unexpected(std::string("design planner response is not ppt_create"));
  const Json* initial_outline = oxv::json::pointer(initial, "/params/outline");
  if (!initial_outline || !initial_outline->is_array() || initial_outline->empty())
    return std::unexpected(std::string("initial ppt_create outline is missing or empty"));
  if (!refined.contains("params") || !refined["params"].is_object() || !refined["params"].contains("outline") ||
      !refined["params"]["outline"].is_array())
    return std::unexpected(std::string("design planner outline is missing or invalid"));

  RefinedActionReport report;
  auto& notes = report.validation_issues;
  Json& params = refined["params"];
  Json& outline = params["outline"];
  const std::size_t want = initial_outline->size();
  const std::size_t got = outline.size();
  // Afterwards both outlines have the same length, so slide i can be paired with its initial
  // counterpart. With 10 initial slides, 12 refined ones lose the last two, and 8 gain initial
  // slides 9 and 10.
  if (got > want) {
    outline.erase(outline.begin() + static_cast<std::ptrdiff_t>(want), outline.end());
    notes.push_back(fmt::format("outline page count repaired: refined={}, initial={}; truncated", got, want));
  } else if (got < want) {
    for (std::size_t i = got; i < want; ++i) outline.push_back((*initial_outline)[i]);
    notes.push_back(fmt::format("outline page count repaired: refined={}, initial={}; restored initial slides", got, want));
  }

  for (std::size_t i = 0; i < want; ++i) {
    RpPageNotes out{i + 1, notes};
    const Json& counterpart = (*initial_outline)[i];
    Json& page = outline[i];
    if (!page.is_object()) {
      // The initial slide stands in when it is an object; otherwise a minimal content page is
      // built so that the steps below can rely on an object.
      page = counterpart.is_object() ? counterpart
                                     : Json{{"title", fmt::format("第{}页", i + 1)}, {"page_type", "content"}};
      out.add("replaced non-object slide with initial content");
    }
    const auto given_type = oxv::json::trimmed_string(page, "page_type");
    std::string page_type;
    if (given_type && is_page_type_slug(*given_type)) page_type = *given_type;
    else if (auto init = oxv::json::trimmed_string(counterpart, "page_type"); init && is_page_type_slug(*init)) page_type = *init;
    else page_type = "content";
    page["page_type"] = page_type;
    // A missing page_type also differs from the chosen one and is reported as None.
    if (given_type != page_type)
      out.add("invalid page_type " + optional_notation(given_type) + "; fell back to " + page_type);
    // Layouts are checked against the page type just settled. The initial layout is accepted only
    // if it fits that type as well, and a slide that names no layout is left that way.
    if (page.contains("layout_variant")) {
      const auto layout = oxv::json::trimmed_string(page, "layout_variant");
      if (layout && layout_fits_page_type(page_type, *layout)) {
        page["layout_variant"] = *layout;
      } else if (auto init = oxv::json::trimmed_string(counterpart, "layout_variant"); init && layout_fits_page_type(page_type, *init)) {
        page["layout_variant"] = *init;
        out.add("invalid layout_variant " + optional_notation(layout) + " for " + page_type + "; fell back to " + *init);
      } else {
        rp_remove(page, "layout_variant");
        out.add("invalid layout_variant " + optional_notation(layout) + " for " + page_type + "; removed");
      }
    }
    // Charts and tables are settled before the visual, because either one takes precedence over
    // it.
    const bool has_chart = repair_slide_chart(page, i + 1, notes, report.chart_validation_issues);
    const bool has_table = has_table_rows(page);
    if (page.contains("visual")) {
      if (has_chart || has_table) {
        rp_remove(page, "visual");
        out.add("removed visual because chart/table is primary evidence");
      } else if (!page["visual"].is_object()) {
        rp_remove(page, "visual");
        out.add("removed visual because it is not an object");
      } else {
        rp_normalize_visual(page, out);
      }
    }
    // Tested again because the steps above may have removed the visual.
    if (page.contains("visual") && page["visual"].is_object()) rp_check_image_layout(page, page_type, out);
    if (has_chart) ++report.chart_pages;
    if (has_table) ++report.table_pages;
  }

  // Image budget.
  const std::size_t n = outline.size();
  // The ceiling is two fifths of the slides rounded up, at least 4, at most 8, and not above the
  // slide count. For example, 3 slides give 3, 12 give 28 / 5 = 5, and 30 give 12, cut to 8.
  const std::size_t fallback = std::min<std::size_t>({8, n, std::max<std::size_t>(4, (2 * n + 4) / 5)});
  std::size_t budget = fallback;
  const bool plan_is_object = params.contains("design_plan") && params["design_plan"].is_object();
  if (plan_is_object && params["design_plan"].contains("image_budget")) {
    const Json& value = params["design_plan"]["image_budget"];
    std::optional<std::uint64_t> read;
    if (auto x = oxv::json::as_u64(value)) {
      read = *x;
    } else if (value.is_string()) {
      const std::string_view text = oxv::text::trim(value.get_ref<const std::string&>());
      std::uint64_t x2 = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x2);
      // Text has to be entirely digits to count: "6" is read as 6, while "6 images" leaves
      // characters unread and "-1" is refused by the unsigned parse.
      if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
        read = x2;
        notes.push_back(fmt::format("normalized design_plan.image_budget {} to {}", debug_notation(value), x2));
      }
    }
    if (!read) {
      notes.push_back(fmt::format("invalid design_plan.image_budget {}; fell back to {}", debug_notation(value), fallback));
    } else {
      // The plan may lower the ceiling but not raise it. With 12 slides, a request for 9 becomes
      // 5, and 0 is honoured and prunes every generated image.
      budget = std::min<std::uint64_t>(fallback, *read);
      if (*read > fallback)
        notes.push_back(fmt::format("capped design_plan.image_budget at {} for {} slides", budget, n));
    }
  }
  if (!params.contains("design_plan")) {
    params["design_plan"] = Json::object();
  } else if (!params["design_plan"].is_object()) {
    params["design_plan"] = Json::object();
    notes.push_back("replaced invalid design_plan with an object");
  }
  params["design_plan"]["image_budget"] = budget;
  // Members of an object move when a key is added to it: take the outline again.
  Json& pages = params["outline"];

  // Pruning to the budget.
  struct Asking {
    std::size_t index;
    int priority;
  };
  std::vector<Asking> asking;
  for (std::size_t i = 0; i < n; ++i) {
    const Json& page = pages[i];
    // Only pictures still to be generated use up the budget; slides with local files are not
    // candidates for pruning.
    if (!requests_generated_image(page)) continue;
    const std::string type = page.contains("page_type") && page["page_type"].is_string()
                                 ? page["page_type"].get<std::string>()
                                 : std::string("content");
    // Higher numbers keep their image longer: opening, closing and message slides outrank working
    // slides, and navigation slides come near the end.
    int priority = type == "cover"          ? 100
                   : type == "closing"      ? 90
                   : type == "key-message"  ? 80
                   : type == "visual-story" ? 70
                   : type == "content"      ? 50
                   : (type == "comparison" || type == "data-report" || type == "process") ? 30
                   : (type == "agenda" || type == "section")                              ? 20
                                                                                         : 10;
    auto role = rp_lower(page["visual"], "style_role");
    if (!role) role = rp_lower(page["visual"], "asset_type");
    // A product picture lifts a weaker slide to 70, so a comparison slide at 30 ranks with
    // visual-story, while a cover keeps 100. asset_type is consulted only when style_role gives no
    // text.
    if (role && rp_contains(*role, "product")) priority = std::max(priority, 70);
    asking.push_back({i, priority});
  }
  Json pruned = Json::array();
  if (asking.size() > budget) {
    // The sort is stable, so among equal priorities the earlier slide keeps its image. With a
    // budget of 4, one cover and four plain content slides, the last content slide loses its
    // visual.
    std::stable_sort(asking.begin(), asking.end(), [](const Asking& a, const Asking& b) { return a.priority > b.priority; });
    for (std::size_t k = budget; k < asking.size(); ++k) {
      rp_remove(pages[asking[k].index], "visual");
      notes.push_back(fmt::format("slide {}: removed lower-priority generated visual to enforce image_budget={}",
                                  asking[k].index + 1, budget));
      // Page numbers are stored counted from 1, in the order of pruning, which is by falling
      // priority rather than by slide.
      pruned.push_back(asking[k].index + 1);
    }
  }

  // The refined wording is kept when present; the initial one fills in only for missing text.
  if (!oxv::json::trimmed_string(refined, "say") && initial.is_object() && initial.contains("say")) refined["say"] = initial["say"];

  // Fetched anew because adding "say" to the action may have moved its members, leaving the
  // earlier references to params stale.
  Json& out_params = refined["params"];
  if (!out_params.contains("generation_metadata") || !out_params["generation_metadata"].is_object())
    out_params["generation_metadata"] = Json::object();
  Json& meta = out_params["generation_metadata"];
  // The metadata receives copies, so this has to come after the last note has been added or the
  // action and the report would disagree.
  meta["validation_issues"] = report.validation_issues;
  meta["chart_validation_issues"] = report.chart_validation_issues;
  meta["chart_pages"] = report.chart_pages;
  meta["table_pages"] = report.table_pages;
  meta["image_budget_pruned_pages"] = std::move(pruned);
  report.action = std::move(refined);
  return report;
}

// ---- evidence and predicates

bool has_table_rows(const Json& page) {
  if (!page.is_object()) return false;
  auto table = page.find("table");
  if (table == page.end() || !table->is_object()) return false;
  auto rows = table->find("rows");
  if (rows == table->end() || !rows->is_array()) return false;
  return std::any_of(rows->begin(), rows->end(), [](const Json& row) { return row.is_array() && !row.empty(); });
}

// Counts without repairing anything, so charts are judged as they stand. A missing or malformed
// action gives zero for both, and a slide holding both a chart and a table adds to each count.
std::pair<std::size_t, std::size_t> ppt_evidence_counts(const std::optional<Json>& action) {
  if (!action || !action->is_object()) return {0, 0};
  const Json* outline = oxv::json::pointer(*action, "/params/outline");
  if (outline == nullptr || !outline->is_array()) return {0, 0};
  std::size_t charts = 0;
  std::size_t tables = 0;
  for (const Json& page : *outline) {
    if (!page.is_object()) continue;
    if (has_usable_chart(page)) ++charts;
    if (has_table_rows(page)) ++tables;
  }
  return {charts, tables};
}

bool edit_index_matches(const Json& record, std::uint64_t n) {
  if (!record.is_object() || !record.contains("edit_index")) return false;
  auto value = oxv::json::as_u64(record["edit_index"]);
  return value && *value == n;
}

// Returns the entry itself on an exact match, so the pointer is valid only as long as the caller's
// JSON.
const Json* replacement_key_match(const Json& entry, std::string_view key) {
  if (!entry.is_object() || !entry.contains("replacement_key")) return nullptr;
  const Json& value = entry["replacement_key"];
  return value.is_string() && value.get_ref<const std::string&>() == key ? &entry : nullptr;
}

bool is_object_edit_op(const Json& op) {
  if (!op.is_object() || !op.contains("op") || !op["op"].is_string()) return false;
  const std::string& name = op["op"].get_ref<const std::string&>();
  return name == "set_object_text" || name == "set_chart_data" || name == "set_visual_crop" || name == "patch_page_ir";
}

// Both the slide index and the object id have to match. The result points into the slide, and the
// first object with that id wins.
const Json* manifest_object(const Json& slide, std::uint64_t n, std::string_view object_id) {
  if (!slide.is_object() || !slide.contains("slide_index")) return nullptr;
  auto index = oxv::json::as_u64(slide["slide_index"]);
  if (!index || *index != n || !slide.contains("objects") || !slide["objects"].is_array()) return nullptr;
  for (const Json& object : slide["objects"])
    if (object.is_object() && object.contains("object_id") && object["object_id"].is_string() &&
        object["object_id"].get_ref<const std::string&>() == object_id)
      return &object;
  return nullptr;
}

// Rebuilds the array by moving the survivors across, in order. Entries without a readable page
// number are kept, since they cannot be tied to the removed page.
void remove_page_entries(Json& entries, std::uint64_t page) {
  if (!entries.is_array()) return;
  Json kept = Json::array();
  for (Json& entry : entries) {
    const Json* value = entry.is_object() && entry.contains("page") ? &entry["page"] : nullptr;
    auto number = value ? oxv::json::as_u64(*value) : std::nullopt;
    if (number && *number == page) continue;
    kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
}

// Nulls are skipped, so positions are lost: [1, null, 3] gives two numbers. An array without
// numbers gives an empty list, while a missing array gives no value at all.
std::optional<std::vector<double>> series_numbers(const Json& series) {
  if (!series.is_object() || !series.contains("values") || !series["values"].is_array()) return std::nullopt;
  std::vector<double> numbers;
  for (const Json& v : series["values"])
    if (v.is_number()) numbers.push_back(v.get<double>());
  return numbers;
}

bool is_meaningful_cell(const Json& cell) {
  if (cell.is_boolean() || cell.is_number()) return true;
  return cell.is_string() && !oxv::text::trim(cell.get_ref<const std::string&>()).empty();
}

// Nulls are allowed as gaps, so a series made up of nulls also passes; only the length and the
// kinds of value are checked here.
bool is_well_formed_series(const Json& series, std::size_t categories) {
  if (!series.is_object() || !series.contains("values") || !series["values"].is_array()) return false;
  const Json& values = series["values"];
  return values.size() == categories &&
         std::all_of(values.begin(), values.end(), [](const Json& v) { return v.is_number() || v.is_null(); });
}

// True when a prompt or query exists, no final path is set, and the source does not rule
// generation out. A missing source counts as a request, and a reference_path does not prevent one.
bool requests_generated_image(const Json& page) {
  if (!page.is_object() || !page.contains("visual") || !page["visual"].is_object()) return false;
  const Json& visual = page["visual"];
  auto prompt = oxv::json::trimmed_string(visual, "prompt");
  if (!prompt) prompt = oxv::json::trimmed_string(visual, "query");
  if (!prompt || oxv::json::trimmed_string(visual, "path")) return false;
  const std::string source = rp_lower(visual, "source").value_or("");
  return source != "local" && source != "upload" && source != "none";
}

bool is_counted_issue_code(std::string_view code) { return code != "render_font_missing"; }

bool is_title_column(std::string_view header) {
  // Lowercasing affects ASCII letters only, so " Title " matches after trimming and the Chinese
  // header is compared unchanged.
  const std::string lower = oxv::text::ascii_lower(oxv::text::trim(header));
  return lower == "title" || lower == "标题";
}

}  // namespace ppt_repair
