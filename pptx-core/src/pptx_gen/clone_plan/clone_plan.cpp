/*
 * Decides which source pages a cloned deck keeps and binds outline pages to them. The profile's
 * slide list becomes numbered records, the records are ranked by page class, and the front of that
 * ranking is kept up to the budget. apply_clone_plan drives this: it uses either the ranking or
 * the source pages the outline itself names, checks the caller's deletion records against the
 * outcome, then writes the results. Until those final writes the request is only read, so a
 * returned message leaves it unchanged.
 */
#include "pptx_gen/clone_plan/clone_plan.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"

namespace pptx_gen::clone_plan {

namespace {

// A non-object or a missing key gives one shared null, so lookups can be nested without checks in
// between. The result refers into `object` or to that null, so `object` must outlive it.
const oxv::Json& cp_member(const oxv::Json& object, std::string_view key) {
  static const oxv::Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it != object.end() ? *it : kNull;
}

bool cp_is_agenda_like(std::string_view type) {
  return type == "agenda" || type == "toc" || type == "catalog" || type == "directory";
}

bool cp_is_section_like(std::string_view type) { return type == "section" || type == "chapter" || type == "divider"; }

// The texts follow the ranking: cover and agenda keep their first page, closing its last. Body
// pages and unknown types share the final text, just as page_class_order puts both in class 4.
std::string_view cp_drop_reason(std::string_view type) {
  if (type == "cover") return "超出页数上限，只保留第一份封面";
  if (cp_is_agenda_like(type)) return "超出页数上限，只保留第一份目录";
  if (type == "closing") return "超出页数上限，只保留最后一份结尾";
  if (cp_is_section_like(type)) return "超出页数上限，章节页按源页顺序保留";
  return "超出页数上限，正文按源页顺序保留";
}

constexpr std::string_view kExplicitOmission = "调用方通过 source_slide 显式省略源页";

std::string cp_text_of(const oxv::Json& value) {
  return value.is_string() ? value.get<std::string>() : oxv::json::compact(value);
}

// Accepts only the indexes 1, 2, 3 and so on without gaps, so that the record of page s sits at
// position s - 1. apply_clone_plan relies on this when it indexes the records directly.
oxv::Result<std::vector<SourcePageRecord>> cp_records(const oxv::Json& profile) {
  const oxv::Json& slides = cp_member(profile, "source_slides");
  if (!slides.is_array()) return oxv::fail("template_profile.source_slides 必须是数组");
  std::vector<SourcePageRecord> records;
  std::set<uint64_t> seen;
  uint64_t k = 0;
  for (const auto& entry : slides) {
    ++k;
    auto index = oxv::json::as_u64(cp_member(entry, "source_index"));
    if (!index || *index == 0) return oxv::fail("source_index 必须是从 1 开始的页码");
    // Tested before the sequence check so that 1, 2, 2 is reported as a duplicate and not as a
    // broken order.
    if (!seen.insert(*index).second) return oxv::fail(fmt::format("source_index {} 重复", *index));
    if (*index != k) return oxv::fail("template_profile.source_slides 必须按连续源页码排列");
    SourcePageRecord record;
    const auto& type = cp_member(entry, "page_type");
    record.page_type = type.is_string() ? type.get<std::string>() : "content";
    const auto& title = cp_member(entry, "title");
    record.title = title.is_string() ? title.get<std::string>() : "";
    record.source_index = *index;
    records.push_back(std::move(record));
  }
  return records;
}

// Cover and agenda are set only while empty, so the first one wins; closing is overwritten each
// time, so the last one wins. Covers at 1 and 4 with closings at 8 and 9 give cover 1 and closing
// 9.
ChosenPages cp_chosen(const std::vector<SourcePageRecord>& records) {
  ChosenPages chosen;
  for (const auto& r : records) {
    if (r.page_type == "cover" && !chosen.cover) chosen.cover = r.source_index;
    if (cp_is_agenda_like(r.page_type) && !chosen.agenda) chosen.agenda = r.source_index;
    if (r.page_type == "closing") chosen.closing = r.source_index;
  }
  return chosen;
}

// The request's enforced contract allows source page `s` to appear twice in a row.
bool cp_repeatable(const oxv::Json& contract, const SourcePageRecord& source, uint64_t s) {
  if (source.page_type != "content") return false;
  // Being listed here is enough to protect a page: a missing flag reads as null, which differs
  // from false, so only an explicit false lifts the protection.
  for (const auto& entry : cp_member(contract, "protected_pages"))
    if (oxv::json::as_u64(cp_member(entry, "source_slide")) == s && cp_member(entry, "protected") != false) return false;
  // Here the default is the reverse: an entry protects its page only with an explicit true.
  for (const auto& entry : cp_member(contract, "source_pages"))
    if (oxv::json::as_u64(cp_member(entry, "source_slide")) == s && cp_member(entry, "protected") == true) return false;
  const oxv::Json* locked = oxv::json::pointer(contract, "/policy/locked_source_pages");
  if (locked && locked->is_array())
    for (const auto& n : *locked)
      if (oxv::json::as_u64(n) == s) return false;
  return true;
}

}  // namespace

oxv::Json SourcePageRecord::to_json() const {
  return {{"source_slide", source_index}, {"page_type", page_type}, {"title", title}};
}

std::optional<std::string> role_class(std::string_view page_type) {
  if (page_type == "cover") return "cover";
  if (cp_is_agenda_like(page_type)) return "agenda";
  if (cp_is_section_like(page_type)) return "section";
  if (page_type == "closing") return "closing";
  return std::nullopt;
}

// The first key present decides, even when its value is unusable; later keys are not tried. With
// 12 source pages, a page_budget of 0 beside a page_count of 5 gives 12, not 5.
uint64_t page_budget_from_params(const oxv::Json& request, uint64_t source_pages) {
  const oxv::Json* value = nullptr;
  if (request.is_object()) {
    if (request.contains("page_budget")) value = &request["page_budget"];
    else if (request.contains("page_count")) value = &request["page_count"];
    else if (request.contains("max_page_count")) value = &request["max_page_count"];
  }
  if (value)
    if (auto n = oxv::json::as_u64(*value); n && *n != 0) return *n;
  return std::max<uint64_t>(source_pages, 1);
}

// Surplus covers, agendas and closings rank behind body pages, so a tight budget drops them first.
// Sections have no chosen page and all rank alike.
int page_class_order(const SourcePageRecord& record, const ChosenPages& chosen) {
  const std::string& type = record.page_type;
  const uint64_t n = record.source_index;
  if (type == "cover") return chosen.cover == n ? 0 : 5;
  if (cp_is_agenda_like(type)) return chosen.agenda == n ? 1 : 5;
  if (type == "closing") return chosen.closing == n ? 2 : 5;
  if (cp_is_section_like(type)) return 3;
  return 4;
}

// Source indexes are unique within the records, so the tie-break leaves no two candidates equal
// and the ranking is the same on each run.
bool cmp_clone_selection_order(const SourcePageRecord& a, const SourcePageRecord& b, const ChosenPages& chosen) {
  const int ca = page_class_order(a, chosen), cb = page_class_order(b, chosen);
  if (ca != cb) return ca < cb;
  return a.source_index < b.source_index;
}

uint64_t source_slide_of(const oxv::Json& entry) { return oxv::json::as_u64(cp_member(entry, "source_slide")).value_or(0); }

bool cmp_kept_page_order(const oxv::Json& a, const oxv::Json& b) { return source_slide_of(a) < source_slide_of(b); }

bool is_selected(const SourcePageRecord& record, const std::set<uint64_t>& kept) {
  return kept.contains(record.source_index);
}

bool is_not_selected(const SourcePageRecord& record, const std::set<uint64_t>& kept) { return !is_selected(record, kept); }

// Converts the value itself instead of calling source_slide_of, so a missing page number is never
// mistaken for page 0 in `used`.
bool is_kept_source_slide(const oxv::Json& entry, const std::set<uint64_t>& used) {
  auto s = oxv::json::as_u64(cp_member(entry, "source_slide"));
  return s && used.contains(*s);
}

// Ranks a copy of the records and keeps the first `budget` of them. For cover 1, agenda 2, content
// 3, section 4, content 5 and closing 6 with a budget of 4, the ranking is 1, 2, 6, 4, 3, 5; the
// outline becomes 1, 2, 4, 6 and pages 3 and 5 are dropped.
oxv::Result<oxv::Json> plan_clone_selection(const oxv::Json& profile, uint64_t budget) {
  if (budget == 0) return oxv::fail("page_budget 必须大于 0");
  OXV_TRY(const std::vector<SourcePageRecord> records, cp_records(profile));
  if (records.empty()) return oxv::fail("template_profile 没有源页");
  const ChosenPages chosen = cp_chosen(records);
  std::vector<SourcePageRecord> order = records;
  std::stable_sort(order.begin(), order.end(),
                   [&](const auto& a, const auto& b) { return cmp_clone_selection_order(a, b, chosen); });
  std::set<uint64_t> kept;
  for (std::size_t i = 0; i < order.size() && i < budget; ++i) kept.insert(order[i].source_index);
  oxv::Json outline = oxv::Json::array();
  oxv::Json dropped = oxv::Json::array();
  // Walks the records, not the ranking, so both lists come out in source order whatever class got
  // a page in.
  for (const auto& r : records) {
    if (is_selected(r, kept)) {
      outline.push_back(r.to_json());
    } else {
      oxv::Json entry = r.to_json();
      entry["reason"] = cp_drop_reason(r.page_type);
      dropped.push_back(std::move(entry));
    }
  }
  return oxv::Json{{"schema", "oxvantis.clone_plan.v1"},
                   {"selection", "page_budget"},
                   {"page_budget", budget},
                   {"source_slide_count", records.size()},
                   {"outline", std::move(outline)},
                   {"dropped_source_slides", std::move(dropped)}};
}

// For a source page with a role, synonyms are reduced to the role's name: a "toc" source page
// declared as "catalog" passes and is written as "agenda". Declaring it "content", or giving a
// type that is not a string, is a conflict, since neither has that role.
std::optional<std::string> assign_plan_page_type(oxv::Json& page, const oxv::Json& entry) {
  if (!page.is_object()) return "clone_plan_conflict: outline 页面必须是对象";
  const auto& entry_type = cp_member(entry, "page_type");
  const std::string type = entry_type.is_string() ? entry_type.get<std::string>() : "content";
  if (auto c = role_class(type)) {
    if (page.contains("page_type")) {
      const oxv::Json& declared = page["page_type"];
      const auto declared_class = declared.is_string() ? role_class(declared.get_ref<const std::string&>()) : std::nullopt;
      if (declared_class != c)
        return fmt::format("clone_plan_source_role_conflict: 源页 {} 为 {}，不能改标为 {}",
                           cp_text_of(cp_member(entry, "source_slide")), type, cp_text_of(declared));
    }
    page["page_type"] = *c;
    return std::nullopt;
  }
  // A source page without a role does not restrict the outline: a declared type stands, and only a
  // missing one is filled in.
  if (!page.contains("page_type")) page["page_type"] = type;
  return std::nullopt;
}

// An empty result means either success or a request that needs no plan, namely one not in clone
// mode or one whose profile lists no source slides. Any text returned is the error.
std::optional<std::string> apply_clone_plan(oxv::Json& request) {
  const oxv::Json* mode = oxv::json::pointer(request, "/template/mode");
  if (!mode || !mode->is_string() || !oxv::text::equal_ignoring_ascii_case(mode->get_ref<const std::string&>(), "clone"))
    return std::nullopt;
  const oxv::Json& profile = cp_member(request, "template_profile");
  const oxv::Json& slides = cp_member(profile, "source_slides");
  if (!slides.is_array() || slides.empty()) return std::nullopt;
  const uint64_t source_count = slides.size();
  const uint64_t budget = page_budget_from_params(request, source_count);
  const oxv::Json* contract = nullptr;
  // Points into the request, which stays valid because the request is not modified while the
  // contract is in use.
  if (const auto& c = cp_member(request, "template_contract"); cp_member(c, "enforced") == true) contract = &c;

  // A copy: the page edits below reach the request only when the whole plan has succeeded.
  oxv::Json outline = cp_member(request, "outline");
  // A single page with a source_slide switches the whole outline to explicit mode, where each page
  // must then name one.
  bool explicit_mode = false;
  if (outline.is_array())
    for (const auto& page : outline)
      if (page.is_object() && page.contains("source_slide")) explicit_mode = true;

  oxv::Json plan;
  if (!explicit_mode) {
    auto selected = plan_clone_selection(profile, budget);
    if (!selected) return selected.error();
    plan = std::move(*selected);
  } else {
    // With the budget equal to the page count nothing is dropped. This plan only supplies the
    // common fields; its selection, budget, outline and dropped pages are all replaced below.
    auto full = plan_clone_selection(profile, source_count);
    if (!full) return full.error();
    plan = std::move(*full);
    auto records = cp_records(profile);
    if (!records) return records.error();
    // Outline pages are counted, not distinct source pages, so a repeated page uses up budget
    // twice.
    if (outline.size() > budget)
      return fmt::format("clone_plan_conflict: 显式保留 {} 页，超过页数上限 {}", outline.size(), budget);
    uint64_t previous = 0;
    std::set<uint64_t> used;
    for (auto& page : outline) {
      auto value = oxv::json::as_u64(cp_member(page, "source_slide"));
      if (!value || *value == 0) return "clone_plan_conflict: outline 必须全部声明有效的 source_slide";
      const uint64_t s = *value;
      // Without a contract, numbers must rise strictly; since `previous` starts at 0, the first
      // page may be any number from 1. The sequence 1, 3, 3 fails here, but under a contract it
      // passes if page 3 may be repeated.
      if (!contract && s <= previous)
        return fmt::format("clone_plan_conflict: source_slide 必须严格递增且不得重复（{}）", s);
      // Must come before the lookup below, which indexes the records with s - 1 and has no bounds
      // check of its own.
      if (s > source_count) return fmt::format("clone_plan_conflict: source_slide {} 不存在", s);
      const SourcePageRecord& source = (*records)[s - 1];
      if (contract) {
        if (s < previous) return fmt::format("clone_plan_conflict: 模板合同要求 source_slide 非递减（{}）", s);
        if (s == previous && !cp_repeatable(*contract, source, s))
          return fmt::format("clone_plan_conflict: 只能复制未保护的正文源页，源页 {} 不得重复", s);
      }
      if (page.is_object() && !page.contains("page_type")) page["page_type"] = source.page_type;
      used.insert(s);
      previous = s;
    }
    oxv::Json kept = oxv::Json::array();
    oxv::Json dropped = oxv::Json::array();
    for (const auto& r : *records) {
      if (is_selected(r, used)) {
        kept.push_back(r.to_json());
      } else {
        oxv::Json entry = r.to_json();
        entry["reason"] = kExplicitOmission;
        dropped.push_back(std::move(entry));
      }
    }
    plan["selection"] = "explicit_source_slides";
    plan["page_budget"] = budget;
    // Under a contract the plan takes the outline itself, because the record list holds each
    // source page once and would lose permitted repeats. The plan then has one entry per outline
    // page, in the same positions.
    plan["outline"] = contract ? outline : std::move(kept);
    plan["dropped_source_slides"] = std::move(dropped);
  }

  // Deletion records from the caller may be partial, but each must name a page the plan really
  // drops, once, with a reason that is not blank. That reason replaces the planned one; pages
  // without a record keep theirs.
  if (request.is_object() && request.contains("dropped_source_slides")) {
    const oxv::Json& audit = request["dropped_source_slides"];
    if (!audit.is_array()) return "clone_plan_conflict: dropped_source_slides 必须是数组";
    std::set<uint64_t> seen;
    oxv::Json& planned = plan["dropped_source_slides"];
    for (const auto& entry : audit) {
      auto s = oxv::json::as_u64(cp_member(entry, "source_slide"));
      if (!s) return "clone_plan_conflict: 删除记录必须声明 source_slide";
      if (!seen.insert(*s).second) return fmt::format("clone_plan_conflict: 源页 {} 的删除记录重复", *s);
      oxv::Json* target = nullptr;
      for (auto& d : planned)
        if (source_slide_of(d) == *s) target = &d;
      if (!target) return fmt::format("clone_plan_conflict: 源页 {} 未被删除，删除审计与实际映射不一致", *s);
      const auto& reason = cp_member(entry, "reason");
      if (!reason.is_string() || oxv::text::trim(reason.get_ref<const std::string&>()).empty())
        return fmt::format("clone_plan_conflict: 源页 {} 的删除原因不能为空", *s);
      (*target)["reason"] = reason;
    }
  }

  // Refers into `plan`, so every use of it has to come before the plan is moved into the request.
  const oxv::Json& kept = plan["outline"];
  if (!outline.is_array() || outline.empty()) {
    outline = kept;
  } else if (!explicit_mode) {
    // Pages without source_slide are matched to kept pages by position, so the counts must agree
    // exactly; four outline pages against five kept ones are refused, not padded.
    if (outline.size() != kept.size())
      return fmt::format("clone_plan_conflict: outline 有 {} 页，计划保留 {} 页，且没有 source_slide", outline.size(),
                         kept.size());
    for (std::size_t i = 0; i < outline.size(); ++i) {
      // A page that is not an object is passed over here and rejected by the call that follows.
      if (outline[i].is_object()) outline[i]["source_slide"] = cp_member(kept[i], "source_slide");
      if (auto error = assign_plan_page_type(outline[i], kept[i])) return error;
    }
  } else if (!contract) {
    // The lookup by source_slide - 1 stays in range because the explicit checks above have already
    // limited each number to 1 through the source count.
    auto records = cp_records(profile);
    if (!records) return records.error();
    for (auto& page : outline)
      if (auto error = assign_plan_page_type(page, (*records)[source_slide_of(page) - 1].to_json())) return error;
  } else {
    for (std::size_t i = 0; i < outline.size(); ++i)
      if (auto error = assign_plan_page_type(outline[i], kept[i])) return error;
  }
  // First change to the request. The plan is moved last because the dropped pages are still copied
  // from it.
  request["outline"] = std::move(outline);
  request["dropped_source_slides"] = plan["dropped_source_slides"].is_array() ? plan["dropped_source_slides"]
                                                                              : oxv::Json::array();
  request["clone_plan"] = std::move(plan);
  return std::nullopt;
}

}  // namespace pptx_gen::clone_plan
