#include "pptx_gen/page_repair/repair.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/core.h"
#include "pptx_gen/document.h"
#include "pptx_gen/edit/edit.h"
#include "pptx_gen/page_ir/render.h"
#include "pptx_gen/page_repair/line_fit.h"
#include "pptx_gen/page_repair/plan.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "pptx_gen/qa_gate/placeholder_text.h"
#include "pptx_gen/qa_gate/probes.h"
#include "pptx_gen/template/text_slots.h"

namespace pptx_gen::page_repair {

namespace {

using oxv::Json;

constexpr std::string_view kRpNothingToReplace = "没有可替换的占位符，或缺少干净的标题/文本槽";
constexpr std::string_view kRpNoFit = "超出的文本框在该角色字号范围和可用空间内排不下，见 unfitted";

const Json* rp_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<uint64_t> rp_index(const Json& object) {
  const Json* value = rp_member(object, "index");
  return value != nullptr ? oxv::json::as_u64(*value) : std::nullopt;
}

std::string rp_text(const Json& object, std::string_view key) {
  const Json* value = rp_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string rp_stale(std::size_t index) {
  return fmt::format("page_repair_stale: 第 {} 页 XML 与 run_state 记录不一致", index + 1);
}

// The plan with pages to work on, or why there is none.
oxv::Result<Json> rp_ready_plan(const Json& run_state) {
  OXV_TRY(Json plan, plan_page_repair(run_state));
  if (plan["pages"].empty()) {
    const Json& action = plan["action"];
    return oxv::fail(fmt::format("page_repair_not_ready: 当前没有可编辑页，下一步是 {}，不能改幻灯片",
                                 action.is_string() ? action.get<std::string>() : std::string("inspect_deck")));
  }
  return plan;
}

// The element `index` of the array at `pointer` in the request, or nothing.
const Json* rp_element(const Json& request, std::string_view pointer, std::size_t index) {
  const Json* array = oxv::json::pointer(request, pointer);
  return array != nullptr && array->is_array() && index < array->size() ? &(*array)[index] : nullptr;
}

// The indexes of the planned pages after checking each entry against the document, or the first refusal.
template <typename EntryCheck>
oxv::Result<std::vector<std::size_t>> rp_planned_indexes(const Json& plan, const PptxDocument& document,
                                                         const EntryCheck& check) {
  std::vector<std::size_t> indexes;
  for (const Json& entry : plan["pages"]) {
    const auto index = rp_index(entry);
    if (!index) return oxv::fail("修复页缺少 index");
    const std::size_t i = static_cast<std::size_t>(*index);
    if (auto refused = check(i)) return oxv::fail(*refused);
    if (auto stale = check_page_unchanged(document, entry, i)) return oxv::fail(*stale);
    indexes.push_back(i);
  }
  return indexes;
}

// The first slide outside `planned` whose hash differs between the two lists (up to the shorter), as a
// page number.
std::optional<std::size_t> rp_spilled_page(const std::vector<std::string>& before, const std::vector<std::string>& after,
                                           const std::vector<std::size_t>& planned) {
  for (std::size_t p = 0; p < std::min(before.size(), after.size()); ++p)
    if (std::find(planned.begin(), planned.end(), p) == planned.end() && before[p] != after[p]) return p + 1;
  return std::nullopt;
}

Json rp_result(std::string_view op, const std::vector<std::size_t>& indexes) {
  Json planned = Json::array();
  for (std::size_t i : indexes) planned.push_back(i);
  return Json{{"schema", "oxvantis.page_repair.v1"}, {"op", op}, {"indexes", std::move(planned)}};
}

// The clean text that replaces a run holding placeholder wording, or none.
std::optional<std::string> rp_replacement(std::string_view run_text, const Json& outline_page) {
  const std::string_view trimmed = oxv::text::trim(run_text);
  if (trimmed.empty()) return std::nullopt;
  const std::vector<std::string> markers = qa_gate::is_placeholder_text(trimmed);
  if (markers.empty()) return std::nullopt;
  if (const Json* table = rp_member(outline_page, "template_text_replacements"))
    if (const Json* entry = rp_member(*table, trimmed); entry != nullptr && entry->is_string() &&
                                                         is_clean_replacement(entry->get_ref<const std::string&>()))
      return entry->get<std::string>();
  if (markers.size() != 1) return std::nullopt;
  std::string rest(trimmed);
  for (std::size_t at; (at = rest.find(markers.front())) != std::string::npos;) rest.erase(at, markers.front().size());
  const std::string title = rp_text(outline_page, "title");
  if (oxv::text::trim(rest).empty() && is_clean_replacement(title)) return title;
  return std::nullopt;
}

// The position of the next a:t start tag at or after `from`: the name must end there, so a:tbl,
// a:tc, a:tr, a:txBody, a:tint and a:tab are not taken for it.
std::size_t rp_next_run_tag(std::string_view xml, std::size_t from) {
  for (std::size_t at = xml.find("<a:t", from); at != std::string_view::npos; at = xml.find("<a:t", at + 1)) {
    const std::size_t after = at + 4;
    if (after < xml.size() && (xml[after] == '>' || xml[after] == ' ' || xml[after] == '\t' || xml[after] == '\n' ||
                               xml[after] == '\r'))
      return at;
  }
  return std::string_view::npos;
}

// The slide XML with the placeholder runs replaced, every other byte as it was, and the count.
std::pair<std::string, std::size_t> rp_replace_runs(std::string_view xml, const Json& outline_page) {
  std::string out;
  out.reserve(xml.size());
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = rp_next_run_tag(xml, pos);
    const std::size_t open_end = open == std::string_view::npos ? open : xml.find('>', open);
    if (open_end == std::string_view::npos) break;
    if (xml[open_end - 1] == '/') {  // an empty run, <a:t />: nothing to read
      out.append(xml.substr(pos, open_end + 1 - pos));
      pos = open_end + 1;
      continue;
    }
    const std::size_t close = xml.find("</a:t>", open_end + 1);
    if (close == std::string_view::npos) break;
    out.append(xml.substr(pos, open_end + 1 - pos));
    const std::string_view run_text = xml.substr(open_end + 1, close - open_end - 1);
    if (auto replacement = rp_replacement(run_text, outline_page)) {
      out += oxv::xml::escape_markup(*replacement, /*quotes=*/false);  // also drops what XML 1.0 cannot carry
      ++count;
    } else {
      out.append(run_text);
    }
    out += "</a:t>";
    pos = close + 6;
  }
  out.append(xml.substr(pos));
  return {std::move(out), count};
}

// The rendered-line mismatches the run state keeps for the page at `index`, when they were measured
// on the deck's current bytes.
std::vector<Json> rp_line_mismatches(const Json& run_state, std::size_t index) {
  std::vector<Json> out;
  const Json* pages = rp_member(run_state, "pages");
  const Json* current = oxv::json::pointer(run_state, "/artifacts/pptx_sha256");
  if (pages == nullptr || !pages->is_array() || current == nullptr || !current->is_string()) return out;
  for (const Json& record : *pages) {
    const Json* at = rp_member(record, "edit_index");
    if (at == nullptr || oxv::json::as_u64(*at) != index) continue;
    const Json* revision = rp_member(record, "rendered_line_revision");
    const Json* found = rp_member(record, "rendered_line_mismatches");
    if (revision == nullptr || *revision != *current || found == nullptr || !found->is_array()) continue;
    for (const Json& mismatch : *found)
      if (mismatch.is_object()) out.push_back(mismatch);
  }
  return out;
}

// What a box of page `index` drawn from page IR was written from: the text and role of the element whose
// shape the mismatch names. Empty for any other box.
LineFitSource rp_fit_source(const Json& request, std::size_t index, const Json& mismatch) {
  const std::string shape = rp_text(mismatch, "shape_name");
  const Json* page = rp_element(request, "/page_ir/pages", index);
  const Json* elements = page != nullptr ? rp_member(*page, "elements") : nullptr;
  if (!shape.starts_with(page_ir::kShapeNamePrefix) || elements == nullptr || !elements->is_array()) return {};
  const std::string_view id = std::string_view(shape).substr(page_ir::kShapeNamePrefix.size());
  for (const Json& element : *elements) {
    const Json* element_id = rp_member(element, "id");
    if (element_id == nullptr || !element_id->is_string() || element_id->get_ref<const std::string&>() != id) continue;
    const Json* style = rp_member(element, "style");
    const std::string role = style != nullptr ? rp_text(*style, "role") : std::string();
    return {rp_text(element, "text"), role.empty() ? std::string("body") : role};
  }
  return {};
}

// What the marked-page repair tells of a box it could not fit: why, and the next measure. A page drawn
// from page IR can be drawn again with a taller box; any page can carry fewer words or be split in two.
// Repeating the repair would measure the same and fit nothing more.
Json rp_unfitted(std::size_t index, const Json& mismatch, const LineFit* fit, const std::string& why,
                 std::string_view repair_path) {
  const std::string key = rp_text(mismatch, "replacement_key");
  const std::string shape = rp_text(mismatch, "shape_name");
  const double needed = fit != nullptr ? fit->needed_box_height : 0;
  const bool redraw = repair_path == "page_ir_rebuild" && shape.starts_with(page_ir::kShapeNamePrefix);
  Json measures = Json::array();
  std::string next;
  if (redraw) {
    measures.push_back("rebuild_with_taller_box");
    const std::string element = shape.substr(page_ir::kShapeNamePrefix.size());
    next = needed > 0 ? fmt::format("把元素 {} 的文本框加高到至少 {:g} pt 后按 PageIR 重画", element, needed)
                      : fmt::format("把元素 {} 的文本框加高后按 PageIR 重画", element);
    next += "（patch_page_ir 改 bounds.h，或带加高后 page_ir 的 rebuild_slide / rebuild_marked_pages），或";
  }
  measures.push_back("fewer_words");
  measures.push_back("split_page");
  next += "删减该框文字，或把内容拆成两页";
  Json out{{"page", index + 1}, {"index", index}, {"replacement_key", key}, {"shape_name", shape}, {"reason", why}};
  if (needed > 0) out["needed_box_height"] = needed;
  if (fit != nullptr) out["free_below"] = fit->free_below;
  out["next_measures"] = std::move(measures);
  out["message"] = fmt::format(
      "第 {} 页 {}：repair_marked_pages 在该角色字号范围和文本框可用空间内排不下（{}）。下一步：{}；"
      "不要再次调用 repair_marked_pages，它会得到同样的结果。",
      index + 1, shape.empty() ? key : shape, why, next);
  return out;
}

// The boxes of a page the repair fitted, and those it could not.
struct RpFits {
  Json fitted = Json::array();
  Json unfitted = Json::array();
};

// Fits the boxes of slide XML `xml` (page `index`) that the run state's mismatches name. With
// `redrawn`, a box the redraw no longer holds with the same words is left alone: the review did not see
// it. A box drawn from page IR keeps the paragraphs of its element's text. A box that cannot be fitted is
// left as it was and reported with the next measure.
oxv::Result<RpFits> rp_fit_slide(std::string& xml, const Json& run_state, const Json& request, std::size_t index,
                                 const LineFitCanvas& canvas, std::string_view repair_path, bool redrawn = false) {
  RpFits out;
  for (const Json& mismatch : rp_line_mismatches(run_state, index)) {
    if (redrawn) {
      auto slots = tmpl::collect_text_slots(xml);
      const std::string key = rp_text(mismatch, "replacement_key");
      std::string seen;
      if (const Json* lines = rp_member(mismatch, "written_lines"); lines != nullptr && lines->is_array())
        for (const Json& line : *lines) seen += (seen.empty() ? "" : "\n") + (line.is_string() ? line.get<std::string>() : "");
      const bool same = slots && std::any_of(slots->begin(), slots->end(), [&](const tmpl::TextSlot& slot) {
        return "@" + slot.key == key && slot.text == seen;
      });
      if (!same) continue;
    }
    auto fit = fit_rendered_lines(xml, mismatch, rp_fit_source(request, index, mismatch), canvas);
    if (!fit) {
      out.unfitted.push_back(rp_unfitted(index, mismatch, nullptr, fit.error(), repair_path));
      continue;
    }
    if (!fit->fitted) {
      out.unfitted.push_back(rp_unfitted(index, mismatch, &*fit, fit->reason, repair_path));
      continue;
    }
    xml = std::move(fit->slide);
    Json entry{{"replacement_key", mismatch["replacement_key"]},
               {"font_size", fit->font_size},
               {"widening", fit->widening},
               {"pitch_factor", fit->pitch_factor},
               {"box_height", fit->box_height},
               {"box_grown", fit->box_grown},
               {"host_height", fit->host_height},
               {"lines", fit->lines}};
    out.fitted.push_back(std::move(entry));
  }
  return out;
}

oxv::Result<RpFits> rp_fit_lines(PptxDocument& document, std::size_t index, const Json& run_state, const Json& request,
                                 const LineFitCanvas& canvas, std::string_view repair_path) {
  auto xml = document.slide_xml(index);
  if (!xml) return RpFits{};
  std::string slide(*xml);
  OXV_TRY(RpFits fits, rp_fit_slide(slide, run_state, request, index, canvas, repair_path, /*redrawn=*/true));
  if (fits.fitted.empty()) return fits;
  if (auto written = document.replace_slide_xml(index, std::move(slide)); !written)
    return oxv::fail("page_repair_write_failed: " + written.error());
  return fits;
}

// The slide's size, for growing a box into free space below it.
LineFitCanvas rp_canvas(const PptxDocument& document) {
  const auto canvas = qa_gate::document_canvas_size(document);
  return canvas ? LineFitCanvas{canvas->cx, canvas->cy} : LineFitCanvas{};
}

// The repair path the plan gives the page at `index`.
std::string rp_repair_path(const Json& plan, std::size_t index) {
  for (const Json& entry : plan["pages"])
    if (rp_index(entry) == index) return rp_text(entry, "repair_path");
  return {};
}

// The answer of a repair that fitted no box and changed nothing else: the boxes and the next measures.
std::unexpected<std::string> rp_no_fit(const Json& unfitted) {
  std::string said;
  for (const Json& entry : unfitted) said += (said.empty() ? "" : " ") + rp_text(entry, "message");
  return oxv::fail("page_repair_no_fit: 文件保持不变。" + said);
}

}  // namespace

bool is_clean_replacement(std::string_view text) {
  return !oxv::text::trim(text).empty() && qa_gate::is_placeholder_text(text).empty();
}

std::optional<std::string> check_page_unchanged(const PptxDocument& document, const Json& entry, std::size_t index) {
  const std::string recorded = rp_text(entry, "page_xml_sha256");
  if (recorded == sha256_hex(document.slide_xml(index).value_or(""))) return std::nullopt;
  return rp_stale(index);
}

oxv::Result<Json> rebuild_marked_pages(PptxDocument& document, const Json& run_state, const Json& request) {
  OXV_TRY(const Json plan, rp_ready_plan(run_state));
  // A page cloned from a template slide holds the template's own drawing: redrawing it would lose that.
  const auto not_cloned = [&](std::size_t i) -> std::optional<std::string> {
    const Json* page = rp_element(request, "/outline", i);
    const Json* source = page != nullptr ? rp_member(*page, "source_slide") : nullptr;
    if (source == nullptr || !oxv::json::as_u64(*source)) return std::nullopt;
    return fmt::format("page_repair_clone_redraw: 第 {} 页绑定了 source_slide，不能整页重画，请用 repair_marked_pages", i + 1);
  };
  OXV_TRY(const std::vector<std::size_t> indexes, rp_planned_indexes(plan, document, not_cloned));
  const std::vector<std::string> before = slide_hashes(document);

  PptxDocument working = document;
  const LineFitCanvas canvas = rp_canvas(document);
  Json rebuilt = Json::array();
  Json unfitted = Json::array();
  for (std::size_t i : indexes) {
    const Json* page_ir = rp_element(request, "/page_ir/pages", i);
    if (page_ir == nullptr) return oxv::fail(fmt::format("page_repair_page_ir_missing: 第 {} 页没有 PageIR", i + 1));
    const Json* outline_page = rp_element(request, "/outline", i);
    Json op{{"op", "rebuild_slide"},
            {"index", i},
            {"slide", outline_page != nullptr ? *outline_page : Json::object()},
            {"page_ir", *page_ir}};
    for (std::string_view key : {"deck_style", "design_plan", "template"})
      if (const Json* value = rp_member(request, key)) op[std::string(key)] = *value;
    OXV_TRY_VOID(edit::apply_op(working, op));
    Json entry{{"page", i + 1}, {"index", i}};
    // The redraw measures as before: a box the host laid out wider is fitted again for the host's width.
    OXV_TRY(RpFits fits, rp_fit_lines(working, i, run_state, request, canvas, rp_repair_path(plan, i)));
    if (!fits.fitted.empty()) entry["fitted_boxes"] = std::move(fits.fitted);
    for (Json& box : fits.unfitted) unfitted.push_back(std::move(box));
    rebuilt.push_back(std::move(entry));
  }
  const std::vector<std::string> after = slide_hashes(working);
  if (auto page = rp_spilled_page(before, after, indexes))
    return oxv::fail(fmt::format("page_repair_spill: 重画第 {} 页时改变了其它页", *page));
  if (!unfitted.empty() && after == before) return rp_no_fit(unfitted);

  document = std::move(working);
  Json result = rp_result("rebuild_marked_pages", indexes);
  result["rebuilt"] = std::move(rebuilt);
  if (!unfitted.empty()) result["unfitted"] = std::move(unfitted);
  result["regenerate_deck"] = false;
  result["forbidden_actions"] = forbidden_repair_actions();
  return result;
}

oxv::Result<Json> repair_placeholder_pages(PptxDocument& document, const Json& run_state, const Json& request) {
  OXV_TRY(const Json plan, rp_ready_plan(run_state));
  const auto any_page = [](std::size_t) { return std::optional<std::string>(); };
  OXV_TRY(const std::vector<std::size_t> indexes, rp_planned_indexes(plan, document, any_page));
  const std::vector<std::string> before = slide_hashes(document);

  const Json* outline = oxv::json::pointer(request, "/outline");
  const LineFitCanvas canvas = rp_canvas(document);
  Json repaired = Json::array();
  Json skipped = Json::array();
  Json unfitted = Json::array();
  for (std::size_t i : indexes) {
    const auto xml = document.slide_xml(i);
    if (!xml) {
      skipped.push_back(Json{{"page", i + 1}, {"reason", "页面不存在"}});
      continue;
    }
    const Json outline_page =
        outline != nullptr && outline->is_array() && i < outline->size() ? (*outline)[i] : Json::object();
    auto [replaced, count] = rp_replace_runs(*xml, outline_page);
    // Boxes the host laid out wider than measured, as the review of these very bytes saw them.
    OXV_TRY(RpFits fits, rp_fit_slide(replaced, run_state, request, i, canvas, rp_repair_path(plan, i)));
    const bool unfit = !fits.unfitted.empty();
    for (Json& box : fits.unfitted) unfitted.push_back(std::move(box));
    if (count == 0 && fits.fitted.empty()) {
      skipped.push_back(Json{{"page", i + 1}, {"reason", unfit ? std::string(kRpNoFit) : std::string(kRpNothingToReplace)}});
      continue;
    }
    if (auto written = document.replace_slide_xml(i, std::move(replaced)); !written)
      return oxv::fail("page_repair_write_failed: " + written.error());
    Json entry{{"page", i + 1}, {"index", i}, {"replacements", count}};
    if (!fits.fitted.empty()) entry["fitted_boxes"] = std::move(fits.fitted);
    repaired.push_back(std::move(entry));
  }

  if (auto page = rp_spilled_page(before, slide_hashes(document), indexes))
    return oxv::fail(fmt::format("page_repair_spill: 占位符修复改变了第 {} 页", *page));
  if (!unfitted.empty() && repaired.empty()) return rp_no_fit(unfitted);

  Json result = rp_result("repair_marked_pages", indexes);
  result["repaired"] = std::move(repaired);
  result["skipped"] = std::move(skipped);
  if (!unfitted.empty()) result["unfitted"] = std::move(unfitted);
  result["regenerate_deck"] = false;
  result["forbidden_actions"] = forbidden_repair_actions();
  return result;
}

oxv::Status authorize_resume_edit(const Json& run_state, const PptxDocument& document, const Json& ops) {
  if (const Json* accepted = rp_member(run_state, "qa_accepted"); accepted != nullptr && *accepted == true) return {};
  OXV_TRY(const Json plan, plan_page_repair(run_state));
  const Json batch = ops.is_array() ? ops : Json::array();
  const bool notes_only = !batch.empty() && std::all_of(batch.begin(), batch.end(), [](const Json& op) {
    return rp_text(op, "op") == "set_notes";
  });

  // Speaker notes never change a slide's look: a notes-only batch may touch any recorded page.
  Json allowed = Json::array();
  if (notes_only) {
    if (const Json* pages = rp_member(run_state, "pages"); pages != nullptr && pages->is_array())
      for (const Json& record : *pages)
        if (const Json* index = rp_member(record, "edit_index"); index != nullptr && oxv::json::as_u64(*index))
          allowed.push_back(Json{{"index", *index}, {"page_xml_sha256", rp_text(record, "page_xml_sha256")}});
  } else {
    allowed = plan["pages"];
  }
  if (allowed.empty()) {
    const Json& action = plan["action"];
    return oxv::fail(fmt::format("page_repair_not_ready: 当前没有可编辑页，下一步是 {}，不能改幻灯片",
                                 action.is_string() ? action.get<std::string>() : std::string("inspect_deck")));
  }

  for (const Json& op : batch) {
    const Json* named = rp_member(op, "op");
    const std::string name = named != nullptr && named->is_string() ? named->get<std::string>() : "missing";
    if (name == "add_slide" || name == "delete_slide" || name == "move_slide")
      return oxv::fail("page_repair_structural: 续跑修复不能执行 " + name);
    if (name == "repair_marked_pages" || name == "rebuild_marked_pages") continue;
    const auto index = rp_index(op);
    if (!index) return oxv::fail("page_repair_index_required: " + name + " 必须声明 index");
    auto page = std::find_if(allowed.begin(), allowed.end(), [&](const Json& entry) { return rp_index(entry) == index; });
    if (page == allowed.end()) return oxv::fail(fmt::format("page_repair_unauthorized: 第 {} 页不在修复计划内", *index + 1));
    if (auto stale = check_page_unchanged(document, *page, *index)) return oxv::fail(*stale);
  }
  return {};
}

}  // namespace pptx_gen::page_repair
