#include "office_engine/ppt_design_planner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

#include "common/text.h"
#include "office_engine/ppt_visual_style.h"
#include "ppt_layout_intent/layout_intent.h"
#include "pptx_gen/clone_plan/clone_plan.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/layout_variant.h"
#include "pptx_gen/page_blueprint.h"

namespace ppt_design_planner {
namespace {

using oxv::Json;

constexpr std::array<std::string_view, 8> kDpMasters = {"minimal",    "professional", "showcase", "technical",
                                                      "restrained", "contrast",     "editorial", "stage"};
constexpr std::array<std::string_view, 7> kDpProtectedRequestKeys = {
    "page_ir", "template_profile", "clone_plan", "dropped_source_slides", "template_contract",
    "template_contract_policy", "template_requirement_coverage"};
constexpr std::array<std::string_view, 22> kDpEvidenceFields = {
    "source_refs", "source_context", "scope", "methodology", "measurement_scope", "metric_scope", "data_scope",
    "definition", "time_range", "data_period", "period", "as_of", "confidence", "verification", "confidence_label",
    "conflicts", "conflict", "conflict_resolution", "resolution", "decision", "provenance", "evidence"};
constexpr std::array<std::string_view, 4> kDpPageCollections = {"facts", "claims", "metrics", "kpis"};
constexpr std::array<std::string_view, 7> kDpPlannerOnlyKeys = {
    "story_candidates", "selected_storyline", "visual_style_candidates", "selected_visual_style", "layout_intent",
    "style_reference", "_reference_style"};
constexpr std::array<std::string_view, 5> kDpScoreKeys = {"audience_match", "evidence_coverage", "page_budget_fit",
                                                        "visual_feasibility", "risk_control"};
constexpr std::array<std::string_view, 8> kDpDeckFontKeys = {"font_resolution", "font_family",     "title_font",
                                                           "body_font",       "title_latin_font", "title_ea_font",
                                                           "body_latin_font", "body_ea_font"};
constexpr std::array<std::string_view, 5> kDpTypographyKeys = {"font_resolution", "title_latin", "title_ea",
                                                             "body_latin", "body_ea"};

constexpr std::string_view kDpDefaultPalette = "按设计系统语义色板分配颜色角色";
constexpr std::string_view kDpDefaultImage = "使用与内容证据匹配的统一图片处理";
constexpr std::string_view kDpDefaultComposition = "保持清晰层级、稳定对齐和有意图的留白";

const Json* dp_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json* dp_member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* dp_params(const Json& action) { return dp_member(action, "params"); }

void dp_remove(Json& object, std::string_view key) { oxv::json::swap_remove(object, key); }

Json& dp_ensure_object(Json& holder, std::string_view key) {
  Json& slot = holder[std::string(key)];
  if (!slot.is_object()) slot = Json::object();
  return slot;
}

bool dp_differs(const Json* a, const Json& b) { return a == nullptr || !oxv::json::same_json(*a, b); }

std::optional<std::string> dp_string(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> dp_trimmed(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view t = oxv::text::trim(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string dp_join(const std::vector<std::string>& parts, std::string_view with) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += with;
    out += parts[i];
  }
  return out;
}

// ---- evidence protection

void dp_protect_evidence_fields(const Json& initial, Json& candidate, const auto& keys, const std::string& label,
                             std::vector<std::string>& issues) {
  for (std::string_view key : keys) {
    const Json* before = dp_member(initial, key);
    const Json* now = dp_member(candidate, key);
    if (before) {
      if (dp_differs(now, *before)) {
        candidate[std::string(key)] = *before;
        issues.push_back(fmt::format("design planner: restored protected evidence field {}.{}", label, key));
      }
    } else if (now) {
      dp_remove(candidate, key);
      issues.push_back(fmt::format("design planner: removed invented evidence field {}.{}", label, key));
    }
  }
}

// ---- storyline

std::optional<Json> dp_normalised_story_candidate(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = bounded_text(element.value("id", Json()), 64);
  auto audience = bounded_text(element.value("audience", Json()), 160);
  auto thesis = bounded_text(element.value("core_thesis", Json()), 280);
  auto sections = bounded_text_list(element.value("section_sequence", Json()), 2, 80);
  auto evidence = bounded_text_list(element.value("evidence_coverage", Json()), 1, 120);
  auto risk = bounded_text(element.value("risk", Json()), 240);
  if (!id || !audience || !thesis || !sections || !evidence || !risk) return std::nullopt;
  Json out = Json::object();
  out["id"] = *id;
  out["audience"] = *audience;
  out["core_thesis"] = *thesis;
  out["section_sequence"] = *sections;
  out["evidence_coverage"] = *evidence;
  out["risk"] = *risk;
  return out;
}

std::optional<Json> dp_normalised_storyline(const Json* given, const std::vector<std::string>& ids) {
  if (!given || !given->is_object()) return std::nullopt;
  auto id = bounded_text(given->value("id", Json()), 64);
  if (!id || std::find(ids.begin(), ids.end(), *id) == ids.end()) return std::nullopt;
  const Json* scores = dp_member(*given, "scores");
  if (!scores || !scores->is_object()) return std::nullopt;
  Json out_scores = Json::object();
  double total = 0;
  for (std::string_view key : kDpScoreKeys) {
    const Json* score = dp_member(*scores, key);
    if (!score || !score->is_number()) return std::nullopt;
    const double v = score->get<double>();
    if (!std::isfinite(v) || v < 0 || v > 5) return std::nullopt;
    out_scores[std::string(key)] = v;
    total += v;
  }
  auto reason = bounded_text(given->value("reason", Json()), 280);
  if (!reason) return std::nullopt;
  Json out = Json::object();
  out["id"] = *id;
  out["scores"] = std::move(out_scores);
  out["total_score"] = total;
  out["reason"] = *reason;
  return out;
}

// ---- page repairs

bool dp_has_year_digits(std::string_view text) {
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    bool digits = true;
    for (std::size_t k = 0; k < 4; ++k)
      if (text[i + k] < '0' || text[i + k] > '9') digits = false;
    if (digits && text[i] == '2' && (text[i + 1] == '0' || text[i + 1] == '1')) return true;
  }
  return false;
}

struct DpBulletRole {
  std::size_t keep;
  std::string reason;
};

std::optional<DpBulletRole> dp_bullet_role(const Json& page, bool launch) {
  const auto page_type = dp_string(dp_member(page, "page_type"));
  const auto layout = dp_string(dp_member(page, "layout_variant"));
  if (const Json* table = dp_member(page, "table"); table && table->is_object()) {
    const Json* rows = dp_member(*table, "rows");
    if (rows && rows->is_array()) {
      std::size_t keep = rows->size() < 4 ? 2 : 1;
      if (layout == "before-after") keep = 0;
      return DpBulletRole{keep, "table remains the primary evidence"};
    }
  }
  if (const Json* chart = dp_member(page, "chart"); chart && chart->is_object())
    return DpBulletRole{2, "chart remains the primary evidence"};
  if (page_type == "closing" && layout == "cta-action")
    return launch ? DpBulletRole{2, "the product launch closing page stays focused on one or two actions"}
                  : DpBulletRole{3, "the closing page stays focused on three actions"};
  if (page_type == "key-message" && layout == "metric-focus")
    return DpBulletRole{3, "the metric-focus page stays focused on three headline metrics"};
  return std::nullopt;
}

bool dp_explicit_page_ir(const Json& input) {
  const Json* pages = oxv::json::pointer(input, "/params/page_ir/pages");
  if (!pages || !pages->is_array()) return false;
  for (const Json& page : *pages) {
    const Json* elements = dp_member(page, "elements");
    if (elements && elements->is_array() && !elements->empty()) return true;
  }
  return false;
}

}  // namespace

// ---- masters and small readers

std::string master_slug_list() {
  std::string out;
  for (std::size_t i = 0; i < kDpMasters.size(); ++i) {
    if (i) out += " | ";
    out += kDpMasters[i];
  }
  return out;
}

std::optional<std::string> master_slug(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string lower = oxv::text::ascii_lower(oxv::text::trim(value.get_ref<const std::string&>()));
  if (std::find(kDpMasters.begin(), kDpMasters.end(), lower) == kDpMasters.end()) return std::nullopt;
  return lower;
}

std::optional<std::string> initial_master_slug(const Json& action) {
  const Json* master = oxv::json::pointer(action, "/params/deck_style/master");
  return master ? master_slug(*master) : std::nullopt;
}

Json page_count_preflight(bool exact, uint64_t expected, uint64_t before, uint64_t after, bool blocked) {
  Json out = Json::object();
  out["expected"] = exact ? Json(expected) : Json(nullptr);
  out["before_planner"] = before;
  out["after_planner"] = after;
  out["before_passed"] = exact ? Json(before == expected) : Json(nullptr);
  out["after_passed"] = exact ? Json(after == expected) : Json(nullptr);
  out["blocked_before_render"] = blocked;
  return out;
}

bool has_template_path(const Json& action) {
  return dp_trimmed(oxv::json::pointer(action, "/params/template/path")).has_value();
}

std::optional<Json> host_scene_profile(const Json& action) {
  const Json* profile = oxv::json::pointer(action, "/params/scene_profile");
  if (!profile || !profile->is_object()) return std::nullopt;
  return *profile;
}

// ---- planner input

std::optional<std::string> bounded_text(const Json& value, std::size_t max_chars) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view t = oxv::text::trim(value.get_ref<const std::string&>());
  if (t.empty() || oxv::text::char_count(t) > max_chars) return std::nullopt;
  for (char32_t c : oxv::text::to_chars32(t))
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  return std::string(t);
}

std::optional<std::vector<std::string>> bounded_text_list(const Json& value, std::size_t min_items,
                                                          std::size_t max_chars) {
  if (!value.is_array() || value.size() < min_items || value.size() > 12) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : value) {
    auto text = bounded_text(item, max_chars);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

Json build_planner_input(const Json& request) {
  const auto candidates = ppt_visual_style::candidates_for_action(request);
  const auto intents = ppt_layout_intent::intents_for_action(request);
  Json input = request;
  Json* params = dp_member(input, "params");
  if (!params || !params->is_object()) return input;
  if (auto removed = oxv::json::swap_remove(*params, "story_candidates");
      removed && removed->is_array() && removed->size() >= 2 && removed->size() <= 3) {
    Json kept = Json::array();
    std::vector<std::string> ids;
    for (const Json& element : *removed) {
      auto candidate = dp_normalised_story_candidate(element);
      if (!candidate) continue;
      const std::string id = (*candidate)["id"].get<std::string>();
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      ids.push_back(id);
      kept.push_back(std::move(*candidate));
    }
    if (kept.size() >= 2 && kept.size() <= 3) (*params)["story_candidates"] = std::move(kept);
  }
  for (const char* key : {"selected_storyline", "visual_style_candidates", "selected_visual_style", "layout_intent",
                          "style_reference", "_reference_style"})
    dp_remove(*params, key);
  (*params)["visual_style_candidates"] = Json(candidates);
  Json intent_list = Json::array();
  for (const auto& intent : intents) intent_list.push_back(intent.to_json());
  (*params)["layout_intent"] = std::move(intent_list);
  const Json* mode = oxv::json::pointer(*params, "/template/mode");
  if (mode && mode->is_string() && oxv::text::equal_ignoring_ascii_case(mode->get_ref<const std::string&>(), "clone") &&
      !params->contains("clone_plan")) {
    const Json* sources = oxv::json::pointer(*params, "/template_profile/source_slides");
    if (sources && sources->is_array() && !sources->empty()) {
      const Json copy = *params;
      const uint64_t budget = pptx_gen::clone_plan::page_budget_from_params(copy, sources->size());
      if (auto plan = pptx_gen::clone_plan::plan_clone_selection((*params)["template_profile"], budget))
        (*params)["clone_plan"] = std::move(*plan);
    }
  }
  if (const Json* outline = dp_member(*params, "outline"); outline && outline->is_array() && !outline->empty()) {
    const Json copy = *params;
    (*params)["page_blueprints"] = pptx_gen::page_blueprint::build_page_blueprints(copy);
  }
  return input;
}

// ---- page repairs

bool is_time_label(const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view t = oxv::text::trim(value.get_ref<const std::string&>());
  if (dp_has_year_digits(t)) return true;
  for (std::string_view mark : {"年", "季", "月"})
    if (t.find(mark) != std::string_view::npos) return true;
  return t.size() >= 2 && (t[0] == 'Q' || t[0] == 'q') && t[1] >= '0' && t[1] <= '9';
}

std::optional<ChartSummary> chart_semantics(const Json& page, std::size_t index) {
  const Json* chart = dp_member(page, "chart");
  if (!chart || !chart->is_object()) return std::nullopt;
  const Json* type = dp_member(*chart, "type");
  if (!type || !type->is_string()) return std::nullopt;
  ChartSummary summary;
  summary.type = oxv::text::ascii_lower(type->get_ref<const std::string&>());
  summary.index = index;
  const Json* categories = dp_member(*chart, "categories");
  if (!categories) {
    const Json* data = dp_member(*chart, "data");
    categories = data ? dp_member(*data, "categories") : nullptr;
  }
  if (categories && categories->is_array() && !categories->empty()) {
    std::size_t labels = 0;
    for (const Json& c : *categories)
      if (is_time_label(c)) ++labels;
    summary.temporal = 2 * labels >= categories->size();
  }
  return summary;
}

bool is_product_launch(const Json& action) {
  const Json* params = dp_params(action);
  if (!params) return false;
  const Json* system = oxv::json::pointer(*params, "/design_plan/system");
  const std::string lowered =
      system && system->is_string() ? oxv::text::ascii_lower(oxv::text::trim(system->get_ref<const std::string&>())) : "";
  if (lowered.starts_with("launch-")) return true;
  const Json* preset = oxv::json::pointer(*params, "/deck_style/preset");
  return preset && preset->is_string() &&
         oxv::text::equal_ignoring_ascii_case(oxv::text::trim(preset->get_ref<const std::string&>()), "product-launch");
}

void apply_page_repairs(const Json& input, Json& action, std::vector<std::string>& issues) {
  Json* params = dp_member(action, "params");
  Json* outline = params ? dp_member(*params, "outline") : nullptr;
  const bool skip = dp_explicit_page_ir(input);
  if (outline && outline->is_array() && !skip) {
    // Chart type diversity.
    std::vector<ChartSummary> charts;
    for (std::size_t i = 0; i < outline->size(); ++i)
      if (auto summary = chart_semantics((*outline)[i], i)) charts.push_back(std::move(*summary));
    if (charts.size() >= 2 && std::all_of(charts.begin(), charts.end(),
                                          [&](const ChartSummary& c) { return c.type == charts[0].type; })) {
      const std::string shared = charts[0].type;
      std::optional<std::size_t> target;
      std::string to;
      if (shared == "column" || shared == "bar") {
        for (const auto& c : charts)
          if (c.temporal) {
            target = c.index;
            break;
          }
        to = "line";
      } else if (shared == "line" || shared == "area") {
        for (const auto& c : charts)
          if (!c.temporal) {
            target = c.index;
            break;
          }
        to = "column";
      }
      if (target) {
        Json& page = (*outline)[*target];
        if (Json* chart = dp_member(page, "chart"); chart && chart->is_object()) {
          (*chart)["type"] = to;
          issues.push_back(fmt::format(
              "design planner: changed slide {} chart from {} to {} because its categories match the chart "
              "semantics and the deck otherwise repeated one chart type",
              *target + 1, shared, to));
        }
      }
    }
    // Overflow bullets to notes.
    const bool launch = is_product_launch(action);
    for (std::size_t i = 0; i < outline->size(); ++i) {
      Json& page = (*outline)[i];
      if (!page.is_object()) continue;
      auto role = dp_bullet_role(page, launch);
      Json* bullets = dp_member(page, "bullets");
      if (!role || !bullets || !bullets->is_array() || bullets->size() <= role->keep) continue;
      std::vector<std::string> moved;
      for (std::size_t k = role->keep; k < bullets->size(); ++k)
        if ((*bullets)[k].is_string()) moved.push_back((*bullets)[k].get<std::string>());
      const std::size_t count = bullets->size() - role->keep;
      bullets->erase(bullets->begin() + static_cast<std::ptrdiff_t>(role->keep), bullets->end());
      if (bullets->empty()) dp_remove(page, "bullets");
      if (!moved.empty()) {
        const std::string text = "补充讲稿：" + dp_join(moved, "；");
        auto notes = dp_trimmed(dp_member(page, "notes"));
        page["notes"] = notes ? *notes + "\n" + text : text;
      }
      issues.push_back(fmt::format("design planner: moved {} overflow bullet(s) from slide {} to notes so {}", count,
                                   i + 1, role->reason));
    }
    // Product launch line breaks.
    if (launch) {
      for (std::size_t i = 0; i < outline->size(); ++i) {
        Json* bullets = dp_member((*outline)[i], "bullets");
        if (!bullets || !bullets->is_array()) continue;
        for (std::size_t k = 0; k < bullets->size(); ++k) {
          Json& bullet = (*bullets)[k];
          if (!bullet.is_string()) continue;
          const std::string text = bullet.get<std::string>();
          if (oxv::text::char_count(text) <= 18 || text.find('\n') != std::string::npos) continue;
          std::size_t at = 0;
          std::optional<std::size_t> cut;
          while (at < text.size()) {
            const auto ch = oxv::text::char_at(text, at);
            if (ch.c == U',' || ch.c == U':' || ch.c == U';' || ch.c == U'，' || ch.c == U'：' || ch.c == U'；') {
              cut = at + ch.len;
              break;
            }
            at += ch.len;
          }
          if (!cut) continue;
          bullet = text.substr(0, *cut) + "\n" + text.substr(*cut);
          issues.push_back(fmt::format(
              "design planner: inserted balanced line break in product launch slide {} bullet {}", i + 1, k + 1));
        }
      }
    }
    // Layout intent repair.
    const auto intents = ppt_layout_intent::intents_for_action(input);
    for (std::size_t i = 0; i < outline->size() && i < intents.size(); ++i) {
      const auto& candidates = intents[i].layout_candidates;
      Json& page = (*outline)[i];
      if (candidates.empty() || !page.is_object()) continue;
      const auto given = dp_string(dp_member(page, "layout_variant"));
      const auto variant = given ? pptx_gen::LayoutVariant::from_slug(*given) : std::nullopt;
      const bool fits = variant && std::any_of(candidates.begin(), candidates.end(),
                                               [&](const auto& c) { return c.variant == *variant; });
      if (fits) continue;
      page["layout_variant"] = std::string(candidates.front().variant.as_slug());
      issues.push_back(fmt::format("layout_intent_repaired: slide {}", i + 1));
    }
  }
  // Evidence-first pages.
  const Json* evidence_first = params ? oxv::json::pointer(*params, "/scene_profile/evidence_first") : nullptr;
  if (outline && outline->is_array() && evidence_first && *evidence_first == true) {
    for (std::size_t i = 0; i < outline->size(); ++i) {
      Json& page = (*outline)[i];
      if (!page.is_object()) continue;
      const Json* chart = dp_member(page, "chart");
      const Json* table = dp_member(page, "table");
      if (!(chart && chart->is_object()) && !(table && table->is_object())) continue;
      const std::string type = dp_string(dp_member(page, "page_type")).value_or("content");
      if (type == "cover" || type == "closing" || type == "data-report") continue;
      page["page_type"] = "data-report";
      page["layout_variant"] = "data-conclusion";
      issues.push_back(
          fmt::format("design planner: classified evidence slide {} as data-report for scene_profile", i + 1));
    }
  }
}

// ---- font declarations

std::optional<std::string> brand_font(const Json& brand, std::string_view role, std::string_view script) {
  const Json* member = dp_member(brand, role);
  const Json* font = member ? dp_member(*member, script) : nullptr;
  return font ? bounded_text(*font, 160) : std::nullopt;
}

BrandFonts brand_fonts_of(const Json& input) {
  const Json* probe = oxv::json::pointer(input, "/params/template_probe");
  if (!probe) probe = dp_member(input, "template_probe");
  if (!probe) probe = oxv::json::pointer(input, "/params/template/template_probe");
  BrandFonts fonts;
  if (!probe) return fonts;
  const Json* report = dp_member(*probe, "report");
  const Json& source = report ? *report : *probe;
  const Json* brand = dp_member(source, "brand");
  if (!brand || !brand->is_object()) return fonts;
  fonts.title_latin = brand_font(*brand, "title_font", "latin");
  fonts.title_ea = brand_font(*brand, "title_font", "ea");
  fonts.body_latin = brand_font(*brand, "body_font", "latin");
  fonts.body_ea = brand_font(*brand, "body_font", "ea");
  return fonts;
}

std::optional<std::string> match_allowed_font(const Json& value,
                                              const std::vector<std::optional<std::string>>& allowed) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view t = oxv::text::trim(value.get_ref<const std::string&>());
  for (const auto& font : allowed)
    if (font && oxv::text::equal_ignoring_ascii_case(t, *font)) return font;
  return std::nullopt;
}

std::optional<std::string> authorized_font_value(const BrandFonts& f, std::string_view key, const Json& value) {
  if (key == "font_resolution") {
    const bool any = f.title_latin || f.title_ea || f.body_latin || f.body_ea;
    if (any && value.is_string() &&
        oxv::text::equal_ignoring_ascii_case(oxv::text::trim(value.get_ref<const std::string&>()), "preserve"))
      return std::string("preserve");
    return std::nullopt;
  }
  if (key == "title_latin_font" || key == "title_latin") return match_allowed_font(value, {f.title_latin});
  if (key == "title_ea_font" || key == "title_ea") return match_allowed_font(value, {f.title_ea});
  if (key == "body_latin_font" || key == "body_latin") return match_allowed_font(value, {f.body_latin});
  if (key == "body_ea_font" || key == "body_ea") return match_allowed_font(value, {f.body_ea});
  if (key == "title_font") return match_allowed_font(value, {f.title_latin, f.title_ea});
  if (key == "body_font") return match_allowed_font(value, {f.body_latin, f.body_ea});
  if (key == "font_family") {
    if (!f.title_latin || !f.title_ea || !f.body_latin || !f.body_ea) return std::nullopt;
    for (const auto* other : {&f.title_ea, &f.body_latin, &f.body_ea})
      if (!oxv::text::equal_ignoring_ascii_case(**other, *f.title_latin)) return std::nullopt;
    return match_allowed_font(value, {f.title_latin});
  }
  return std::nullopt;
}

namespace {

// The two font rules over one object: the request's declarations come back, added ones need a brand font.
template <std::size_t N>
void dp_guard_font_object(const Json* initial, Json& working, const std::array<std::string_view, N>& keys,
                       const BrandFonts& fonts, std::string_view label, std::vector<std::string>& issues) {
  for (std::string_view key : keys) {
    const Json* before = initial ? dp_member(*initial, key) : nullptr;
    const Json* now = dp_member(working, key);
    if (before) {
      if (dp_differs(now, *before)) {
        working[std::string(key)] = *before;
        issues.push_back(fmt::format("design planner: restored initial font declaration {}.{}", label, key));
      }
    } else if (now) {
      auto allowed = authorized_font_value(fonts, key, *now);
      if (!allowed) {
        dp_remove(working, key);
        issues.push_back(fmt::format("design planner: removed unauthorized font declaration {}.{}", label, key));
      } else {
        working[std::string(key)] = *allowed;
      }
    }
  }
}

template <std::size_t N>
bool dp_has_any_key(const Json* object, const std::array<std::string_view, N>& keys) {
  if (!object || !object->is_object()) return false;
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return object->contains(k); });
}

}  // namespace

void guard_font_declarations(const Json& input, Json& action, std::vector<std::string>& issues) {
  Json* params = dp_member(action, "params");
  if (!params || !params->is_object()) return;
  const BrandFonts fonts = brand_fonts_of(input);
  const Json* initial_style = oxv::json::pointer(input, "/params/deck_style");
  if (initial_style && !initial_style->is_object()) initial_style = nullptr;
  const Json* merged_style = dp_member(*params, "deck_style");
  if ((merged_style && merged_style->is_object()) || dp_has_any_key(initial_style, kDpDeckFontKeys)) {
    Json working = merged_style && merged_style->is_object() ? *merged_style : Json::object();
    dp_guard_font_object(initial_style, working, kDpDeckFontKeys, fonts, "params.deck_style", issues);
    (*params)["deck_style"] = std::move(working);
  }
  const Json* initial_typo = oxv::json::pointer(input, "/params/design_plan/typography");
  if (initial_typo && !initial_typo->is_object()) initial_typo = nullptr;
  const Json* merged_plan = dp_member(*params, "design_plan");
  const Json* merged_typo = merged_plan ? dp_member(*merged_plan, "typography") : nullptr;
  const bool plan_object = merged_plan && merged_plan->is_object();
  if ((plan_object && merged_typo && merged_typo->is_object()) || dp_has_any_key(initial_typo, kDpTypographyKeys)) {
    Json plan = plan_object ? *merged_plan : Json::object();
    Json typography = merged_typo && merged_typo->is_object() ? *merged_typo : Json::object();
    dp_guard_font_object(initial_typo, typography, kDpTypographyKeys, fonts, "params.design_plan.typography", issues);
    if (typography.empty()) dp_remove(plan, "typography");
    else plan["typography"] = std::move(typography);
    (*params)["design_plan"] = std::move(plan);
  }
}

// ---- answer validation and merge

oxv::Result<RefinedPptAction> validate_design_planner_action(const Json& request, const Json& answer) {
  const Json input = build_planner_input(request);
  const Json* input_params = dp_params(input);
  std::vector<std::string> storyline_ids;
  if (const Json* stories = input_params ? dp_member(*input_params, "story_candidates") : nullptr;
      stories && stories->is_array())
    for (const Json& story : *stories)
      if (auto id = dp_string(dp_member(story, "id"))) storyline_ids.push_back(*id);

  // The visual style choice.
  const Json* candidate_list = input_params ? dp_member(*input_params, "visual_style_candidates") : nullptr;
  const Json candidates = candidate_list && candidate_list->is_array() ? *candidate_list : Json::array();
  std::optional<Json> choice;
  std::optional<std::string> fallback_issue;
  {
    const Json* selected = oxv::json::pointer(answer, "/params/selected_visual_style");
    if (selected && selected->is_object()) {
      auto id = bounded_text(selected->value("id", Json()), 64);
      auto reason = bounded_text(selected->value("reason", Json()), 280);
      if (id && reason)
        for (const Json& candidate : candidates) {
          const Json* cid = dp_member(candidate, "id");
          if (cid && cid->is_string() && cid->get_ref<const std::string&>() == *id) {
            if (candidate.is_object()) {
              choice = candidate;
              (*choice)["reason"] = *reason;
            }
            break;
          }
        }
    }
    if (!choice && !candidates.empty() && candidates[0].is_object()) {
      choice = candidates[0];
      (*choice)["reason"] = "Design Planner 未返回合法选择，采用系统检索首选风格";
      fallback_issue = fmt::format("design planner: selected visual style {} from deterministic retrieval fallback",
                                   dp_string(dp_member(candidates[0], "id")).value_or("general-polished"));
    }
  }

  Json merged = answer;
  std::vector<std::string> key_issues, master_issues, evidence_issues;
  if (Json* params = dp_member(merged, "params"); params && params->is_object()) {
    for (std::string_view key : kDpProtectedRequestKeys) {
      const Json* kept = input_params ? dp_member(*input_params, key) : nullptr;
      if (!kept) {
        if (params->contains(key)) {
          dp_remove(*params, key);
          key_issues.push_back(fmt::format("design planner: removed unauthorized params.{}", key));
        }
      } else if (dp_differs(dp_member(*params, key), *kept)) {
        (*params)[std::string(key)] = *kept;
        key_issues.push_back(fmt::format("design planner: restored caller-owned params.{}", key));
      }
    }
    const std::string fallback_master = initial_master_slug(input).value_or("minimal");
    if (Json* style = dp_member(*params, "deck_style")) {
      if (!style->is_object()) {
        master_issues.push_back(fmt::format("design planner: invalid params.deck_style {}; fell back to master {}",
                                            ppt_repair::debug_notation(*style), fallback_master));
        *style = Json{{"master", fallback_master}};
      } else if (Json* master = dp_member(*style, "master")) {
        if (auto slug = master_slug(*master)) {
          if (!master->is_string() || master->get_ref<const std::string&>() != *slug) *master = *slug;
        } else {
          master_issues.push_back(fmt::format("design planner: invalid params.deck_style.master {}; fell back to {}",
                                              ppt_repair::debug_notation(*master), fallback_master));
          *master = fallback_master;
        }
      }
    }
    const Json* input_outline = input_params ? dp_member(*input_params, "outline") : nullptr;
    Json* merged_outline = dp_member(*params, "outline");
    if (input_outline && input_outline->is_array() && merged_outline && merged_outline->is_array()) {
      for (std::size_t i = 0; i < merged_outline->size() && i < input_outline->size(); ++i) {
        const Json& before = (*input_outline)[i];
        Json& page = (*merged_outline)[i];
        if (!before.is_object() || !page.is_object()) continue;
        const std::string label = fmt::format("params.outline[{}]", i);
        dp_protect_evidence_fields(before, page, kDpEvidenceFields, label, evidence_issues);
        dp_protect_evidence_fields(before, page, kDpPageCollections, label, evidence_issues);
        const Json* input_chart = dp_member(before, "chart");
        if (input_chart && !input_chart->is_object()) input_chart = nullptr;
        Json* chart = dp_member(page, "chart");
        if (!chart || (input_chart && !chart->is_object())) {
          if (input_chart) {
            page["chart"] = *input_chart;
            evidence_issues.push_back(fmt::format("design planner: restored protected evidence chart {}.chart", label));
          }
        } else if (!input_chart) {
          if (chart->is_object())
            dp_protect_evidence_fields(Json::object(), *chart, kDpEvidenceFields, label + ".chart", evidence_issues);
        } else {
          dp_protect_evidence_fields(*input_chart, *chart, kDpEvidenceFields, label + ".chart", evidence_issues);
        }
      }
    }
  }

  auto refined = ppt_repair::validate_refined_ppt_action(input, std::move(merged));
  if (!refined) return std::unexpected(refined.error());
  RefinedPptAction result = std::move(*refined);
  Json& action = result.action;
  if (const Json* params = dp_member(action, "params")) {
    if (auto review = pptx_gen::engine::template_contract_review(*params)) {
      const Json* ok = dp_member(*review, "ok");
      if (!ok || *ok != true) {
        const Json* errors = dp_member(*review, "errors");
        return std::unexpected("template_contract_failed: " + oxv::json::compact(errors ? *errors : Json(nullptr)));
      }
    }
  }
  std::vector<std::string> issues = result.validation_issues;
  for (auto* group : {&master_issues, &evidence_issues, &key_issues})
    issues.insert(issues.end(), group->begin(), group->end());
  guard_font_declarations(input, action, issues);

  Json* params = dp_member(action, "params");
  if (params && params->is_object()) {
    for (std::string_view key : kDpPlannerOnlyKeys) dp_remove(*params, key);
    if (const Json* stories = dp_member(*input_params, "story_candidates")) (*params)["story_candidates"] = *stories;
    if (auto storyline = dp_normalised_storyline(oxv::json::pointer(answer, "/params/selected_storyline"), storyline_ids))
      (*params)["selected_storyline"] = std::move(*storyline);
    if (!candidates.empty()) (*params)["visual_style_candidates"] = candidates;
    if (choice) (*params)["selected_visual_style"] = *choice;
    if (const Json* intents = dp_member(*input_params, "layout_intent")) (*params)["layout_intent"] = *intents;

    const auto host = host_scene_profile(input);
    if (!host) {
      if (params->contains("scene_profile")) {
        dp_remove(*params, "scene_profile");
        issues.push_back("design planner: removed untrusted scene_profile");
      }
    } else if (dp_differs(dp_member(*params, "scene_profile"), *host)) {
      (*params)["scene_profile"] = *host;
      issues.push_back("design planner: restored host-selected scene_profile");
    }

    const bool templated = has_template_path(input);
    const auto initial_master = initial_master_slug(input);
    if (!templated && !initial_master && host) {
      const Json* preferred = dp_member(*host, "preferred_master");
      if (auto slug = preferred ? master_slug(*preferred) : std::nullopt) {
        Json& style = dp_ensure_object(*params, "deck_style");
        if (!style.contains("master")) {
          style["master"] = *slug;
          issues.push_back(fmt::format("design planner: applied scene_profile preferred master {}", *slug));
        }
      }
    }

    const Json* selected = dp_member(*params, "selected_visual_style");
    if (!templated && selected && selected->is_object()) {
      const Json style = *selected;
      const std::string id = dp_string(dp_member(style, "id")).value_or("general-polished");
      const Json* rm = dp_member(style, "recommended_master");
      const auto recommended = rm ? master_slug(*rm) : std::nullopt;
      std::vector<std::string> systems;
      if (const Json* list = dp_member(style, "compatible_design_systems"); list && list->is_array())
        for (const Json& s : *list)
          if (auto t = dp_trimmed(&s)) systems.push_back(*t);
      const std::string name = dp_string(dp_member(style, "name")).value_or(id);
      const std::string palette = dp_string(dp_member(style, "palette_direction")).value_or(std::string(kDpDefaultPalette));
      const std::string image = dp_string(dp_member(style, "image_treatment")).value_or(std::string(kDpDefaultImage));
      const std::string composition =
          dp_string(dp_member(style, "composition")).value_or(std::string(kDpDefaultComposition));

      const Json* input_system = oxv::json::pointer(input, "/params/design_plan/system");
      const bool input_has_system = input_system && input_system->is_string() &&
                                    pptx_gen::DesignSystem::from_slug(input_system->get_ref<const std::string&>());
      if (!input_has_system && !systems.empty()) {
        Json& plan = dp_ensure_object(*params, "design_plan");
        const Json* system = dp_member(plan, "system");
        const bool known = system && system->is_string() &&
                           pptx_gen::DesignSystem::from_slug(system->get_ref<const std::string&>());
        if (!known) {
          plan["system"] = systems.front();
          issues.push_back(fmt::format("design planner: mapped visual style {} to design system {}", id, systems.front()));
        }
      }
      Json& plan = dp_ensure_object(*params, "design_plan");
      plan["image_treatment"] = image;
      plan["composition"] = composition;
      plan["visual_signature"] = dp_join({name, palette, image, composition}, "；");
      Json& deck_style = dp_ensure_object(*params, "deck_style");
      const std::string tone = dp_join({name, palette, composition}, "；");
      deck_style["tone"] = tone;
      deck_style["visual_signature"] = tone;
      issues.push_back(fmt::format("design planner: harmonized visual direction with selected style {}", id));
      if (recommended && !initial_master && !deck_style.contains("master")) {
        deck_style["master"] = *recommended;
        issues.push_back(fmt::format("design planner: mapped visual style {} to master {}", id, *recommended));
      }
    }
  }
  apply_page_repairs(input, action, issues);
  if (fallback_issue) issues.push_back(*fallback_issue);
  if (params && params->is_object()) dp_ensure_object(*params, "generation_metadata")["validation_issues"] = issues;
  result.validation_issues = std::move(issues);
  return result;
}

}  // namespace ppt_design_planner
