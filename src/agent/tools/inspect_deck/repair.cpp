/*
 * Turns the per-page verdicts of a review into repair advice: an edit index and instruction for
 * each page, the manifest objects an edit can be aimed at, and one summary of the whole deck. The
 * table in repair_rows decides which issues have a direct edit; both the instruction text and the
 * target binding read it, so the two agree on the operations. annotate_verdict_entries changes the
 * review in place, build_review_summary reads a review into a new object, and join_font_fixes adds
 * glyph findings to hints in both, so it has to run after the hints are written. Model replies and
 * manifests are read leniently: a member of the wrong type counts as absent.
 */
#include "agent/tools/inspect_deck/repair.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "agent/tools/inspect_deck/review_claims.h"
#include "agent/tools/inspect_deck/review_prompt.h"
#include "common/text.h"
#include "deck_render/drawn_glyphs.h"
#include "deck_render/text_layout.h"

namespace agent::tools::inspect_deck {
namespace {

// Observations are the model's words, carried to the agent; the cap keeps one page from flooding it.
constexpr std::size_t kMaxObservationChars = 800;

// One issue the review can report, the kinds of object it can be repaired on and the edits that
// may do it. The views point at string literals, so rows can be copied freely.
struct RepairRow {
  std::string_view issue;
  std::vector<std::string_view> roles;
  std::vector<std::string_view> operations;  // in preference order
};

// Which manifest roles an issue can be fixed on, and with which direct edit.
const std::vector<RepairRow>& repair_rows() {
  // An issue without a row here gets no targets, and repair_instruction sends its page to
  // rebuild_slide instead. The order of the operations matters to repair_targets, which takes the
  // first one the object allows.
  static const std::vector<RepairRow> rows = {
      {"text_overflow", {"title", "subtitle", "body"}, {"set_object_text", "set_title", "set_subtitle", "set_bullets"}},
      {"title_subtitle_overlap", {"title", "subtitle"}, {"set_object_text", "set_title", "set_subtitle"}},
      {"crowded_text", {"title", "subtitle", "body"}, {"set_object_text", "set_bullets"}},
      {"excess_whitespace", {"title", "subtitle", "body"}, {"set_object_text", "set_bullets"}},
      {"chart_unreadable", {"chart"}, {"set_chart_data"}},
      {"content_clipped", {"visual"}, {"set_visual_crop"}},
      {"image_distortion", {"visual"}, {"set_visual_crop"}},
  };
  return rows;
}

const RepairRow* repair_row(std::string_view issue) {
  for (const auto& row : repair_rows()) {
    if (row.issue == issue) return &row;
  }
  return nullptr;
}

// Unlike a null-returning lookup this tells a missing member from one that is present and null.
// The pointer refers into value, so it must not be used after members are added to or removed from
// that object.
const oxv::Json* repair_member(const oxv::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> repair_string(const oxv::Json& value, std::string_view key) {
  const oxv::Json* member = repair_member(value, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// A page given as the string "3" is no integer and reads as absent, so the caller's default or
// fallback applies.
std::optional<std::uint64_t> repair_u64(const oxv::Json& value, std::string_view key) {
  const oxv::Json* member = repair_member(value, key);
  if (!member || !member->is_number_integer()) return std::nullopt;
  return oxv::json::as_u64(*member);
}

// Pages count from 1 and edits from 0, so page 5 is edited at index 4. Page 0 stays at 0, since
// the unsigned subtraction would otherwise wrap to the largest value.
std::uint64_t repair_edit_index(std::uint64_t page) { return page == 0 ? 0 : page - 1; }

oxv::Json repair_copy_or(const oxv::Json& entry, std::string_view key, oxv::Json fallback) {
  const oxv::Json* member = repair_member(entry, key);
  // A member that is present but null is copied as null; the fallback is used only when the key is
  // missing.
  return member ? *member : std::move(fallback);
}

bool repair_contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

const oxv::Json* repair_array(const oxv::Json& value, std::string_view key) {
  const oxv::Json* member = repair_member(value, key);
  return member && member->is_array() ? member : nullptr;
}

// Collects the objects the manifest declares for one page, in manifest order. Objects nested in
// their slide are preferred; the flat list is tried only when the nested search yields no usable
// target.
std::vector<ManifestTarget> repair_candidates(const oxv::Json& document, std::uint64_t page) {
  const oxv::Json* base = &document;
  // The document may be the manifest itself or a wrapper around it. slide_object_manifest wins
  // over office_deck_document when both are objects.
  if (const oxv::Json* m = repair_member(document, "slide_object_manifest"); m && m->is_object()) base = m;
  else if (const oxv::Json* d = repair_member(document, "office_deck_document"); d && d->is_object()) base = d;

  std::vector<ManifestTarget> out;
  if (const oxv::Json* slides = repair_array(*base, "slides")) {
    for (const auto& slide : *slides) {
      if (slide_page_number(slide) != page) continue;
      if (const oxv::Json* objects = repair_array(slide, "objects")) {
        for (const auto& object : *objects) {
          if (auto target = parse_manifest_target(object)) out.push_back(std::move(*target));
        }
      }
    }
  }
  if (!out.empty()) return out;

  // A manifest that lists objects beside the slides ties them to a page by number or by slide id.
  const oxv::Json* slides = repair_array(*base, "slides");
  // In a wrapper the slides or the objects may sit beside the inner manifest, so each list falls
  // back to the outer document on its own.
  if (!slides) slides = repair_array(document, "slides");
  std::vector<std::string> wanted;
  if (slides) {
    for (const auto& slide : *slides) {
      if (slide_page_number(slide) != page) continue;
      if (auto id = repair_string(slide, "slide_id")) wanted.push_back(std::move(*id));
    }
  }
  const oxv::Json* objects = repair_array(*base, "objects");
  if (!objects) objects = repair_array(document, "objects");
  if (objects) {
    for (const auto& object : *objects) {
      const auto slide_id = repair_string(object, "slide_id");
      // Either tie is enough. An object without a page compares unequal to the wanted one and then
      // depends on its slide id: if the slide of page 3 has slide_id "s3", an object with slide_id
      // "s3" is taken for page 3.
      if (repair_u64(object, "page") != page && !(slide_id && repair_contains(wanted, *slide_id))) continue;
      if (auto target = parse_manifest_target(object)) out.push_back(std::move(*target));
    }
  }
  return out;
}

// Binds each object at most once, to the first issue in the list that it qualifies for and has an
// allowed operation for. Issue order therefore decides which operation an object gets when several
// issues fit it.
oxv::Json repair_targets(const oxv::Json& document, std::uint64_t page, const std::vector<std::string>& issues) {
  const auto candidates = repair_candidates(document, page);
  oxv::Json out = oxv::Json::array();
  std::vector<std::string> used;
  for (const auto& issue : issues) {
    const RepairRow* row = repair_row(issue);
    if (!row) continue;
    for (const auto& target : candidates) {
      const bool qualifies = std::any_of(row->roles.begin(), row->roles.end(), [&](std::string_view role) {
        return target.role == role || target.text_role == role || target.kind == role;
      });
      if (!qualifies) continue;
      std::string op;
      // Elements of a native page description are changed through the page description itself.
      if (target.role.starts_with("element:") && repair_contains(target.edit_ops, "patch_page_ir")) {
        op = "patch_page_ir";
      } else {
        // The table's order decides, not the manifest's: for text_overflow, edit_ops of
        // set_bullets and set_object_text give set_object_text.
        for (const auto candidate : row->operations) {
          if (repair_contains(target.edit_ops, candidate)) {
            op = candidate;
            break;
          }
        }
      }
      // An object with no matching operation is not marked as used, so a later issue can still
      // bind it.
      if (op.empty() || repair_contains(used, target.object_id)) continue;
      used.push_back(target.object_id);
      oxv::Json bound = oxv::Json::object();
      bound["object_id"] = target.object_id;
      bound["role"] = target.role;
      bound["op"] = op;
      if (target.element_id) bound["element_id"] = *target.element_id;
      if (target.shape_name) bound["shape_name"] = *target.shape_name;
      out.push_back(std::move(bound));
    }
  }
  return out;
}

}  // namespace

// Returns the issues worth acting on, in their original order. The entry itself is left alone, so
// the full list can still be shown as what was observed.
std::vector<std::string> actionable_issues(const oxv::Json& entry) {
  std::vector<std::string> out;
  const oxv::Json* issues = repair_array(entry, "issues");
  if (!issues) return out;
  // A style note on an explicit break is recorded, never repaired.
  const bool style_only = is_style_only_crowding(entry);
  for (const auto& issue : *issues) {
    if (!issue.is_string()) continue;
    if (style_only && issue.get_ref<const std::string&>() == "crowded_text") continue;
    out.push_back(issue.get<std::string>());
  }
  return out;
}

std::string repair_instruction(std::uint64_t page, std::string_view severity, const std::vector<std::string>& issues) {
  const std::uint64_t index = repair_edit_index(page);
  // Checked before severity, so a page whose only issue is a missing font is told to leave its
  // content alone even at high. The empty test is needed because all_of is true for an empty list.
  if (!issues.empty() && std::all_of(issues.begin(), issues.end(),
                                     [](const std::string& issue) { return issue == "render_font_missing"; }))
    return "当前渲染存在字体缺失或替代，原字体及原生宿主效果待验证，勿改原模板内容";
  if (severity == "low") {
    return fmt::format(
        "第 {} 页是低风险样式问题，仅记录；不要编辑，也不要重跑 ppt_create。若以后需要文件直编，该页使用 0-based "
        "index={}。",
        page, index);
  }
  std::vector<std::string> operations;
  // Set when some issue has no row in the table, which makes the text mention rebuild_slide beside
  // the direct edits. A missing font does not set it, since neither kind of edit is advised for
  // it.
  bool without_direct_edit = false;
  for (const auto& issue : issues) {
    const RepairRow* row = repair_row(issue);
    if (row) {
      for (const auto op : row->operations) operations.emplace_back(op);
    } else if (issue != "render_font_missing") {
      without_direct_edit = true;
    }
  }
  // Rows share operations, and unique only drops neighbours, so the list is sorted first. The text
  // is thus alphabetical rather than in preference order: text_overflow with crowded_text gives
  // "set_bullets / set_object_text / set_subtitle / set_title".
  std::sort(operations.begin(), operations.end());
  operations.erase(std::unique(operations.begin(), operations.end()), operations.end());
  std::string joined;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (i != 0) joined += " / ";
    joined += operations[i];
  }
  const std::string prefix = fmt::format("第 {} 页对应 0-based index={}。", page, index);
  if (!operations.empty() && without_direct_edit) {
    return fmt::format(
        "{}先用 {} 定向修正文案；其余中高风险问题用 rebuild_slide，slide 取 SHA 绑定 resolved.json 的对应页。显式 "
        "template.mode=brand 的原生 PageIR 页须同时提供完整 page_ir，保留 template/deck_style/design_plan 及原 "
        "layout/master/theme 依赖闭包；clone/strict/顺序锁定模板禁止重画。文件直编只支持 {}。",
        prefix, joined, DIRECT_EDIT_OPERATIONS);
  }
  if (!operations.empty())
    return fmt::format("{}仅用 {} 定向修正文案，不要重跑 ppt_create。文件直编只支持 {}。", prefix, joined,
                       DIRECT_EDIT_OPERATIONS);
  return fmt::format(
      "{}此中高风险问题用 rebuild_slide，slide 取 SHA 绑定 resolved.json 的对应页。显式 template.mode=brand 的原生 "
      "PageIR 页须同时提供完整 page_ir，保留 template/deck_style/design_plan 及原 layout/master/theme "
      "依赖闭包；clone/strict/顺序锁定模板禁止重画。文件直编只支持 {}。",
      prefix, DIRECT_EDIT_OPERATIONS);
}

void annotate_verdict_entries(oxv::Json& review) {
  if (!review.is_array()) return;
  for (auto& entry : review) {
    if (!entry.is_object()) continue;
    const std::uint64_t page = repair_u64(entry, "page").value_or(1);
    const std::string severity = repair_string(entry, "severity").value_or("low");
    const auto issues = actionable_issues(entry);
    const oxv::Json* observation = repair_member(entry, "visual_observation");
    // The model's own hint serves as the observation when it gave none. It has to be saved before
    // fix_hint is overwritten below.
    if (!observation) observation = repair_member(entry, "fix_hint");
    if (observation && observation->is_string()) {
      // Copied into its own string before the assignment, because adding a member to entry may
      // move the one observation points to.
      std::string cut(oxv::text::first_chars(observation->get_ref<const std::string&>(), kMaxObservationChars));
      entry["visual_observation"] = std::move(cut);
    }
    entry["edit_index"] = repair_edit_index(page);
    entry["fix_hint"] = repair_instruction(page, severity, issues);
  }
}

// Adds what was found about drawn glyphs to the page's hint in the analysis and, where the page is
// listed there, to its item in the summary. Pages absent from fixable_pages are not added to it.
void join_font_fixes(oxv::Json& summary, oxv::Json& analysis) {
  if (!analysis.is_array()) return;
  oxv::Json* fixable = nullptr;
  if (summary.is_object())
    if (auto it = summary.find("fixable_pages"); it != summary.end() && it->is_array()) fixable = &*it;
  const auto join = [](oxv::Json& holder, const std::string& fix) {
    const std::optional<std::string> hint = repair_string(holder, "fix_hint");
    // Skipping a hint that already holds the text keeps a repeated call from adding it twice.
    if (hint && hint->find(fix) != std::string::npos) return;
    holder["fix_hint"] = hint && !hint->empty() ? *hint + " " + fix : fix;
  };
  for (auto& entry : analysis) {
    const oxv::Json* glyphs = repair_array(entry, "rendered_glyph_findings");
    if (!glyphs || glyphs->empty()) continue;
    std::string fix;
    for (const auto& finding : *glyphs) {
      if (!finding.is_object()) continue;
      fix += (fix.empty() ? "" : " ") + deck_render::drawn_glyphs::observation(finding);
    }
    if (fix.empty()) continue;
    join(entry, fix);
    const auto page = repair_u64(entry, "page");
    // Without a page number there is nothing to match on; comparing two absent numbers would count
    // as equal and hit items that lack a page as well.
    if (!fixable || !page) continue;
    for (auto& item : *fixable)
      if (item.is_object() && repair_u64(item, "page") == page) join(item, fix);
  }
}

std::optional<std::uint64_t> slide_page_number(const oxv::Json& slide) {
  // A page of 0 is no valid 1-based number, so it is treated as absent and slide_index is tried:
  // index 4 gives page 5.
  if (const auto page = repair_u64(slide, "page"); page && *page != 0) return page;
  const auto index = repair_u64(slide, "slide_index");
  // The largest value is refused because adding 1 would wrap it to page 0.
  if (!index || *index == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return *index + 1;
}

// Only a non-blank object_id is required. Other members default to empty or absent, and an object
// without edit_ops parses but can receive no operation in repair_targets.
std::optional<ManifestTarget> parse_manifest_target(const oxv::Json& object) {
  const auto id = repair_string(object, "object_id");
  if (!id) return std::nullopt;
  ManifestTarget target;
  target.object_id = std::string(oxv::text::trim(*id));
  if (target.object_id.empty()) return std::nullopt;
  target.role = std::string(oxv::text::trim(repair_string(object, "role").value_or("")));
  target.kind = repair_string(object, "kind").value_or("");
  target.text_role = repair_string(object, "text_role").value_or("");
  if (const oxv::Json* ops = repair_array(object, "edit_ops")) {
    for (const auto& op : *ops) {
      if (op.is_string()) target.edit_ops.push_back(op.get<std::string>());
    }
  }
  target.element_id = repair_string(object, "element_id");
  target.shape_name = repair_string(object, "shape_name");
  return target;
}

// Counts the verdicts, lists the pages that need an edit with all their advice and measures how
// much of the deck was judged. Verdict counts come from review, but coverage comes from
// page_facts, so the two need not add up to the same number of pages.
oxv::Json build_review_summary(const oxv::Json& review,
                               const std::vector<office_engine::ppt_quality::PageFacts>& page_facts,
                               std::uint64_t rendered_pages, std::uint64_t parse_error_batches,
                               const oxv::Json* manifest) {
  // With no list to read, the result asks for another inspection, so needs_fix being false cannot
  // be mistaken for a finished review.
  if (!review.is_array()) {
    oxv::Json out = oxv::Json::object();
    out["needs_fix"] = false;
    out["needs_reinspect"] = true;
    out["inspection_complete"] = false;
    out["parse_ok"] = false;
    out["rendered_pages"] = rendered_pages;
    out["evaluated_pages"] = 0;
    out["evaluation_coverage_ratio"] = 0.0;
    out["note"] = "审校结果不是逐页数组，无法自动判定是否需要修复";
    return out;
  }
  std::uint64_t passed = 0, warned = 0, failed = 0;
  int worst = 0;
  oxv::Json fixable = oxv::Json::array();
  oxv::Json font_warnings = oxv::Json::array();
  for (const auto& entry : review) {
    const std::string verdict = repair_string(entry, "verdict").value_or("pass");
    const std::string severity = repair_string(entry, "severity").value_or("low");
    const int rank = severity == "high" ? 3 : severity == "medium" ? 2 : 1;
    if (verdict == "fail") ++failed;
    else if (verdict == "warn") ++warned;
    else {
      ++passed;
      continue;
    }
    // A page with nothing but a missing font keeps its place in the warned or failed count, yet it
    // raises neither worst_severity nor needs_fix and is reported as a font warning.
    if (const oxv::Json* issues = repair_array(entry, "issues");
        issues && !issues->empty() && std::all_of(issues->begin(), issues->end(), [](const oxv::Json& issue) {
          return issue.is_string() && issue.get_ref<const std::string&>() == "render_font_missing";
        })) {
      oxv::Json warning = oxv::Json::object();
      warning["page"] = repair_copy_or(entry, "page", nullptr);
      warning["note"] = "当前渲染可能缺失或替代字体，未证明原字体渲染或原生宿主通过，勿改原模板内容。";
      font_warnings.push_back(std::move(warning));
      continue;
    }
    worst = std::max(worst, rank);
    // Low findings have already raised the worst severity but are not offered for repair: a deck
    // with a single low warning reports "low" with needs_fix false.
    if (severity != "medium" && severity != "high") continue;

    const std::uint64_t page = repair_u64(entry, "page").value_or(1);
    const auto issues = actionable_issues(entry);
    oxv::Json item = oxv::Json::object();
    item["page"] = page;
    item["edit_index"] = repair_edit_index(page);
    item["verdict"] = verdict;
    item["severity"] = severity;
    oxv::Json issue_list = oxv::Json::array();
    for (const auto& issue : issues) issue_list.push_back(issue);
    item["issues"] = std::move(issue_list);
    // This keeps the unfiltered list beside the filtered one, so a crowding note dropped as mere
    // style can still be seen.
    item["observed_issues"] = repair_copy_or(entry, "issues", oxv::Json::array());
    item["crowding_findings"] = repair_copy_or(entry, "crowding_findings", oxv::Json::array());
    item["visual_observation"] = repair_copy_or(entry, "visual_observation", nullptr);
    item["rendered_contrast_findings"] = repair_copy_or(entry, "rendered_contrast_findings", oxv::Json::array());
    item["rendered_brand_contrast_findings"] =
        repair_copy_or(entry, "rendered_brand_contrast_findings", oxv::Json::array());
    item["fix_hint"] = repair_instruction(page, severity, issues);
    // A box the host laid out wider or taller than measured is fitted again in place by the marked-page
    // repair, which says when it cannot and what to do then.
    if (const oxv::Json* spilled = repair_array(entry, "rendered_line_mismatches"); spilled && !spilled->empty()) {
      item["rendered_line_mismatches"] = *spilled;
      item["fix_hint"] = "第 " + std::to_string(page) +
                         " 页有文本框在宿主字体下排出的行与写入的行不同或超出文本框：调用 ppt_edit "
                         "ops=[{op:'repair_marked_pages'}]，按本次渲染量得的宿主字宽与行距在各段内重新断行（段落与项目符号之间的分行保持不变），"
                         "文本框下方有空位时向下加高，否则在该角色字号范围内缩小；排不下时该操作会如实说明并给出下一步"
                         "（加高文本框后重画、删减文字或拆页），照做，不要重复调用 repair_marked_pages。不要改写文字，修复后重新逐页审校。";
    }
    // Words the page shows other than written are repaired by writing the text, whatever else the box needs.
    if (const oxv::Json* words = repair_array(entry, "rendered_word_mismatches"); words && !words->empty()) {
      item["rendered_word_mismatches"] = *words;
      const std::string said = "第 " + std::to_string(page) + " 页" + std::string(deck_render::text_layout::kTextMismatchHint);
      const oxv::Json* spilled = repair_array(entry, "rendered_line_mismatches");
      // When the lines spilled too, the item holds that hint already and this one is appended;
      // otherwise it replaces the general instruction.
      item["fix_hint"] = spilled && !spilled->empty() ? item["fix_hint"].get<std::string>() + " " + said : said;
    }
    if (manifest) {
      // The key is left out when nothing could be bound, so a reader does not meet an empty target
      // list.
      if (auto targets = repair_targets(*manifest, page, issues); !targets.empty()) item["targets"] = std::move(targets);
    }
    fixable.push_back(std::move(item));
  }

  const std::uint64_t evaluated = page_facts.size();
  const std::uint64_t unchanged = static_cast<std::uint64_t>(
      std::count_if(page_facts.begin(), page_facts.end(), [](const auto& facts) { return !facts.needs_change(); }));
  // All three conditions are needed: 12 facts for 12 rendered pages are still incomplete if one
  // batch failed to parse, and a deck with no rendered pages is not complete although 0 equals 0.
  const bool complete = evaluated == rendered_pages && parse_error_batches == 0 && rendered_pages != 0;
  const double unchanged_ratio = evaluated == 0 ? 0.0 : static_cast<double>(unchanged) / static_cast<double>(evaluated);

  oxv::Json out = oxv::Json::object();
  out["parse_ok"] = parse_error_batches == 0;
  out["parse_error_batches"] = parse_error_batches;
  out["needs_reinspect"] = parse_error_batches != 0;
  out["inspection_complete"] = complete;
  out["passed"] = passed;
  out["warned"] = warned;
  out["failed"] = failed;
  out["rendered_pages"] = rendered_pages;
  out["evaluated_pages"] = evaluated;
  // Capped by the minimum so that surplus facts cannot push the ratio above 1; 9 facts for 12
  // pages give 0.75.
  out["evaluation_coverage_ratio"] =
      rendered_pages == 0 ? 0.0
                          : static_cast<double>(std::min(evaluated, rendered_pages)) / static_cast<double>(rendered_pages);
  out["coverage_complete"] = complete;
  out["pages_without_changes"] = unchanged;
  out["inspected_pages_without_changes_ratio"] = unchanged_ratio;
  // Null stands for a share that cannot be given for the whole deck. With 18 facts, 9 of them
  // unchanged, and one failed batch, the inspected ratio is 0.5 while this one is null.
  out["pages_without_changes_ratio"] =
      evaluated == 0 || parse_error_batches != 0 ? oxv::Json(nullptr) : oxv::Json(unchanged_ratio);
  out["worst_severity"] = worst == 3 ? "high" : worst == 2 ? "medium" : worst == 1 ? "low" : "none";
  out["needs_fix"] = !fixable.empty();
  out["fixable_pages"] = std::move(fixable);
  if (!font_warnings.empty()) out["render_font_warnings"] = std::move(font_warnings);
  return out;
}

}  // namespace agent::tools::inspect_deck
