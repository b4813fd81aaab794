#include "agent/tools/office/page_draft.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tools/office/deck_commit.h"
#include "common/text.h"

namespace agent::tools::office {

namespace {

const oxv::Json* pd_member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> clipped(const oxv::Json* value, std::size_t max_chars) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(oxv::text::first_chars(trimmed, max_chars));
}

void put_clipped(oxv::Json& out, const oxv::Json& source, std::string_view key, std::size_t max_chars) {
  if (auto text = clipped(pd_member(source, key), max_chars)) out[std::string(key)] = std::move(*text);
}

std::optional<std::string> colour(const oxv::Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(value->get_ref<const std::string&>());
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  if (digits.size() != 6) return std::nullopt;
  for (char c : digits)
    if (oxv::text::hex_digit_value(c) < 0) return std::nullopt;
  return std::string(trimmed);
}

bool is_link(std::string_view link) {
  if (oxv::text::char_count(link) > 2048) return false;
  const std::string lower = oxv::text::ascii_lower(link);
  std::size_t rest = 0;
  if (lower.starts_with("https://")) rest = 8;
  else if (lower.starts_with("http://")) rest = 7;
  else return false;
  const std::size_t host_end = lower.find_first_of("/?#", rest);
  const std::string_view host = std::string_view(lower).substr(rest, host_end == std::string::npos ? std::string::npos : host_end - rest);
  if (host.empty() || host.find('@') != std::string_view::npos) return false;
  for (char32_t c : oxv::text::to_chars32(link))
    if (c == U'\\' || c <= 31 || (c >= 127 && c <= 159) || oxv::text::is_white_space(c)) return false;
  return true;
}

bool is_asset_id(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':'))
      return false;
  return true;
}

const oxv::Json* first_text(const oxv::Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const oxv::Json* v = pd_member(object, key); v && v->is_string()) return v;
  return nullptr;
}

oxv::Json reference_digest(const oxv::Json& reference) {
  oxv::Json digest = oxv::Json::object();
  const oxv::Json* link = reference.is_string() ? &reference : first_text(reference, {"url", "source_url", "source_page"});
  if (link) {
    const std::string_view trimmed = oxv::text::trim(link->get_ref<const std::string&>());
    if (is_link(trimmed)) digest["url"] = std::string(trimmed);
  }
  if (reference.is_object()) {
    if (auto title = clipped(first_text(reference, {"title", "name", "label"}), 160)) digest["title"] = *title;
    if (auto locator = clipped(first_text(reference, {"locator", "section", "published_at"}), 120)) digest["locator"] = *locator;
    if (const oxv::Json* id = pd_member(reference, "asset_id"); id && id->is_string()) {
      const std::string_view trimmed = oxv::text::trim(id->get_ref<const std::string&>());
      if (is_asset_id(trimmed)) digest["asset_id"] = std::string(trimmed);
    }
  }
  return digest;
}

oxv::Json page_references(const oxv::Json& page) {
  std::vector<const oxv::Json*> gathered;
  auto gather = [&gathered](const oxv::Json* value) {
    if (!value) return;
    if (value->is_string() || value->is_object()) {
      gathered.push_back(value);
    } else if (value->is_array()) {
      for (const auto& item : *value)
        if (item.is_string() || item.is_object()) gathered.push_back(&item);
    }
  };
  const oxv::Json* chart = pd_member(page, "chart");
  const oxv::Json* visual = pd_member(page, "visual");
  gather(pd_member(page, "source_refs"));
  if (chart) gather(pd_member(*chart, "source_refs"));
  if (visual) {
    gather(pd_member(*visual, "source_refs"));
    gather(pd_member(*visual, "source_url"));
    gather(pd_member(*visual, "source_page"));
  }
  oxv::Json digests = oxv::Json::array();
  for (const oxv::Json* reference : gathered) {
    if (digests.size() >= 6) break;
    oxv::Json digest = reference_digest(*reference);
    if (digest.empty()) continue;
    bool seen = false;
    for (const auto& kept : digests) seen = seen || kept == digest;
    if (!seen) digests.push_back(std::move(digest));
  }
  return digests;
}

oxv::Json page_digest(std::size_t index, const oxv::Json& page) {
  oxv::Json d = oxv::Json::object();
  d["index"] = index;
  put_clipped(d, page, "title", 240);
  put_clipped(d, page, "subtitle", 360);
  put_clipped(d, page, "page_type", 48);
  put_clipped(d, page, "layout_variant", 64);
  if (const oxv::Json* bullets = pd_member(page, "bullets"); bullets && bullets->is_array()) {
    oxv::Json kept = oxv::Json::array();
    for (std::size_t i = 0; i < bullets->size() && i < 12; ++i)
      if (auto text = clipped(&(*bullets)[i], 500)) kept.push_back(std::move(*text));
    d["bullets"] = std::move(kept);
  }
  for (const auto& [flag, key] : {std::pair{"has_visual", "visual"}, {"has_chart", "chart"}, {"has_table", "table"}})
    if (const oxv::Json* v = pd_member(page, key); v && !v->is_null()) d[flag] = true;
  if (const oxv::Json* visual = pd_member(page, "visual"); visual && visual->is_object()) {
    oxv::Json plan = oxv::Json::object();
    for (const auto& [key, limit] : {std::pair<std::string_view, std::size_t>{"source", 32}, {"asset_type", 48},
                                     {"asset_treatment", 32}, {"fit", 16}, {"focal_point", 16}, {"aspect_ratio", 16},
                                     {"subject_position", 16}, {"style_role", 48}, {"placement", 32}, {"caption", 160}})
      put_clipped(plan, *visual, key, limit);
    if (!plan.empty()) d["visual_plan"] = std::move(plan);
  }
  if (const oxv::Json* chart = pd_member(page, "chart"); chart && chart->is_object()) {
    oxv::Json plan = oxv::Json::object();
    put_clipped(plan, *chart, "type", 32);
    put_clipped(plan, *chart, "title", 160);
    put_clipped(plan, *chart, "unit", 32);
    if (const oxv::Json* c = pd_member(*chart, "categories"); c && c->is_array())
      plan["category_count"] = std::min<std::size_t>(c->size(), 100);
    if (const oxv::Json* series = pd_member(*chart, "series"); series && series->is_array()) {
      plan["series_count"] = std::min<std::size_t>(series->size(), 100);
      oxv::Json names = oxv::Json::array();
      for (std::size_t i = 0; i < series->size() && i < 12; ++i)
        if (auto name = clipped(pd_member((*series)[i], "name"), 80)) names.push_back(*name);
      if (!names.empty()) plan["series_names"] = std::move(names);
    }
    if (const oxv::Json* refs = pd_member(*chart, "source_refs"); refs && refs->is_array())
      plan["source_count"] = std::min<std::size_t>(refs->size(), 100);
    if (!plan.empty()) d["chart_plan"] = std::move(plan);
  }
  oxv::Json refs = page_references(page);
  if (!refs.empty()) d["source_refs"] = std::move(refs);
  return d;
}

oxv::Json plan_digest(const oxv::Json& plan) {
  oxv::Json out = oxv::Json::object();
  put_clipped(out, plan, "system", 64);
  if (const oxv::Json* palette = pd_member(plan, "palette"); palette && palette->is_object()) {
    oxv::Json p = oxv::Json::object();
    for (const char* role : {"primary", "secondary", "highlight", "background", "text", "positive", "negative"})
      if (auto c = colour(pd_member(*palette, role))) p[role] = *c;
    if (const oxv::Json* chart = pd_member(*palette, "chart_palette"); chart && chart->is_array()) {
      oxv::Json colours = oxv::Json::array();
      for (std::size_t i = 0; i < chart->size() && i < 6; ++i)
        if (auto c = colour(&(*chart)[i])) colours.push_back(*c);
      if (!colours.empty()) p["chart_palette"] = std::move(colours);
    }
    out["palette"] = std::move(p);
  }
  if (const oxv::Json* rhythm = pd_member(plan, "rhythm"); rhythm && rhythm->is_array()) {
    oxv::Json beats = oxv::Json::array();
    for (std::size_t i = 0; i < rhythm->size() && i < 100; ++i)
      if (auto text = clipped(&(*rhythm)[i], 64)) beats.push_back(std::move(*text));
    out["rhythm"] = std::move(beats);
  }
  if (const oxv::Json* budget = pd_member(plan, "image_budget"); budget && budget->is_number_integer())
    if (auto n = oxv::json::as_u64(*budget)) out["image_budget"] = std::min<uint64_t>(*n, 20);
  return out;
}

}  // namespace

std::optional<oxv::Json> build_page_draft_summary(const oxv::Json& request) {
  const oxv::Json* outline = pd_member(request, "outline");
  if (!outline || !outline->is_array() || outline->empty()) return std::nullopt;
  oxv::Json summary = oxv::Json::object();
  summary["schema_version"] = 1;
  oxv::Json pages = oxv::Json::array();
  for (std::size_t i = 0; i < outline->size() && i < 100; ++i) pages.push_back(page_digest(i, (*outline)[i]));
  summary["outline"] = std::move(pages);
  if (const oxv::Json* plan = pd_member(request, "design_plan"); plan && plan->is_object())
    summary["design_plan"] = plan_digest(*plan);
  // The field lists are arrays of their own: an initializer list inside each pair would end with the
  // statement that makes the pairs, before the loop reads it.
  static constexpr std::string_view kDeckStyleFields[] = {"preset", "font_family", "accent"};
  static constexpr std::string_view kPlanContextFields[] = {"scenario_label", "audience_profile", "confidence"};
  for (const auto& [key, fields] :
       {std::pair<std::string_view, std::span<const std::string_view>>{"deck_style", kDeckStyleFields},
        {"plan_context", kPlanContextFields}}) {
    const oxv::Json* source = pd_member(request, key);
    if (!source || !source->is_object()) continue;
    oxv::Json out = oxv::Json::object();
    for (auto field : fields) put_clipped(out, *source, field, 120);
    summary[std::string(key)] = std::move(out);
  }
  if (!event_fits(summary, kDraftLimitBytes)) return std::nullopt;
  return summary;
}

}  // namespace agent::tools::office
