// Edits that change nothing: what their answer says, and the next measure after a marked-page repair
// that left its pages as they were.
#include <fmt/format.h>

#include <algorithm>

#include "office_engine/ppt_edit_ops.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/page_ir/render.h"
#include "pptx_gen/page_repair/plan.h"
#include "pptx_gen/page_repair/repair.h"

namespace office_engine::edit_run {

namespace {

using oxv::Json;

constexpr std::string_view kNoOpUntouched = "文件保持不变（没有保存，run_state 与侧车均未改写）";

bool no_op_is_repair(const Json& op) {
  const std::string name = op_name(op);
  return name == "repair_marked_pages" || name == "rebuild_marked_pages";
}

// The op names of a list of ops (or of names), each once, in order, joined by "、".
std::string no_op_names(const Json& ops) {
  std::vector<std::string> names;
  if (ops.is_array())
    for (const Json& op : ops) {
      std::string name = op.is_string() ? op.get<std::string>() : op_name(op);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : "、") + name;
  return joined;
}

std::string no_op_text(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// What the repair reports of the run said about page `page` (1-based), when it left the page as it was.
std::string no_op_page_reason(const Json& reports, uint64_t page) {
  for (const Json& report : reports) {
    if (const Json* skipped = member(report, "skipped"); skipped != nullptr && skipped->is_array())
      for (const Json& entry : *skipped)
        if (whole_number(member(entry, "page")) == page && !no_op_text(entry, "reason").empty())
          return no_op_text(entry, "reason");
    if (const Json* repaired = member(report, "repaired"); repaired != nullptr && repaired->is_array())
      for (const Json& entry : *repaired)
        if (whole_number(member(entry, "page")) == page)
          return entry.contains("fitted_boxes")
                     ? "按宿主字宽重新断行并在该角色字号范围内调整后，与现有页面完全相同，找不到更合适的写法"
                     : "替换后的文字与原文相同";
    if (const Json* rebuilt = member(report, "rebuilt"); rebuilt != nullptr && rebuilt->is_array())
      for (const Json& entry : *rebuilt)
        if (whole_number(member(entry, "page")) == page) return "按同一 PageIR 重画并适配后，与现有页面完全相同";
  }
  return "修复没有改变这一页";
}

// The manifest object ids of the Page IR elements whose boxes the review of the deck's current bytes saw
// laid out otherwise than written on page `index`: the objects a direct edit should make taller or shorter.
std::vector<std::string> no_op_fit_objects(const EditRun& run, uint64_t index) {
  std::vector<std::string> ids;
  const Json* record = page_state(run.run_state, index);
  const Json* revision = record != nullptr ? member(*record, "rendered_line_revision") : nullptr;
  if (revision == nullptr || *revision != run.start_sha) return ids;
  const Json* mismatches = member(*record, "rendered_line_mismatches");
  const Json* slides = oxv::json::pointer(run.resolved, "/slide_object_manifest/slides");
  if (slides == nullptr) slides = oxv::json::pointer(run.resolved, "/object_manifest/slides");
  if (mismatches == nullptr || !mismatches->is_array() || slides == nullptr || !slides->is_array()) return ids;
  for (const Json& mismatch : *mismatches) {
    const std::string shape = no_op_text(mismatch, "shape_name");
    if (!shape.starts_with(pptx_gen::page_ir::kShapeNamePrefix)) continue;
    const std::string element = shape.substr(pptx_gen::page_ir::kShapeNamePrefix.size());
    for (const Json& slide : *slides) {
      if (whole_number(member(slide, "slide_index")) != index) continue;
      const Json* objects = member(slide, "objects");
      if (objects == nullptr || !objects->is_array()) continue;
      for (const Json& object : *objects) {
        const std::string id = no_op_text(object, "object_id");
        if (no_op_text(object, "element_id") == element && !id.empty() &&
            std::find(ids.begin(), ids.end(), id) == ids.end())
          ids.push_back(id);
      }
    }
  }
  return ids;
}

struct NoOpMeasure {
  std::string step;  // the op (or "report_unresolved") that comes next for the page
  std::string text;
};

// The next measure for a planned page the repairs of this run left as it was. A redraw is named only
// when one would actually change the page: `rebuild_changes` says whether redrawing the planned pages
// from their Page IR would show them otherwise (none when it was not tried, or was the op that changed
// nothing).
NoOpMeasure no_op_measure(const EditRun& run, const Json& entry, std::optional<bool> rebuild_changes) {
  const uint64_t page = whole_number(member(entry, "page")).value_or(0);
  const uint64_t index = whole_number(member(entry, "index")).value_or(0);
  const std::string path = no_op_text(entry, "repair_path");
  const Json* manual = member(entry, "manual_review_required");
  if (manual != nullptr && *manual == true)
    return {"report_unresolved",
            fmt::format("第 {} 页没有 PageIR，原位对象编辑不能安全修复审校指出的样式或布局问题，请向用户如实报告该页未解决", page)};
  if (path == "page_ir_rebuild") {
    if (rebuild_changes == true)
      return {"rebuild_marked_pages", fmt::format("第 {} 页可以按 PageIR 重画：调用 ppt_edit ops=[{{op:'rebuild_marked_pages'}}]", page)};
    const std::vector<std::string> ids = no_op_fit_objects(run, index);
    std::string objects = "溢出或拥挤的文本对象";
    if (!ids.empty()) {
      objects = "对象 ";
      for (std::size_t k = 0; k < ids.size(); ++k) objects += (k ? "、" : "") + ids[k];
    }
    return {"patch_page_ir",
            fmt::format("对第 {} 页的{}直接编辑：调用 ppt_edit（携带 expected_sha256）ops=[{{op:'patch_page_ir',index:{},"
                        "object_id:…,patch:{{bounds:{{h:…}}}}}}] 把文本框加高（下方有空位时），或用 patch:{{text:…}} 精简文字；"
                        "按同一 PageIR 的 rebuild_marked_pages 只会画出同样的页面。仍放不下时考虑拆页，或向用户如实报告该页未解决",
                        page, objects, index)};
  }
  if (path == "clone_in_place")
    return {"replace_template_text",
            fmt::format("用 replace_template_text 精简第 {} 页对应文本槽的文字（保留模板原框和字号）；无法精简时向用户如实报告该页未解决", page)};
  return {"set_object_text",
          fmt::format("用 set_object_text 精简第 {} 页的文字；无法精简时向用户如实报告该页未解决", page)};
}

// Whether two packages show the same: the same parts with the same bytes, but for relationship parts
// written in another layout that link the same parts the same way.
bool no_op_same_showing(const pptx_gen::PptxDocument& a, const pptx_gen::PptxDocument& b) {
  if (a.parts.size() != b.parts.size()) return false;
  for (const auto& [name, bytes] : a.parts) {
    const auto other = b.parts.find(name);
    if (other == b.parts.end()) return false;
    if (other->second == bytes) continue;
    if (!name.ends_with(".rels") || pptx_gen::parse_rels(bytes) != pptx_gen::parse_rels(other->second)) return false;
  }
  return true;
}

// Whether redrawing the planned pages from their Page IR, on a copy, would show them otherwise than
// `opened`, once the slides carry their semantic markers again, as a saved edit's do.
std::optional<bool> no_op_rebuild_changes(const EditRun& run, const pptx_gen::PptxDocument& opened) {
  if (!run.run_state) return std::nullopt;
  const Json* given = member(run.params, "resolved_params");
  const Json& request = given != nullptr ? *given : run.resolved;
  pptx_gen::PptxDocument copy = opened;
  if (!pptx_gen::page_repair::rebuild_marked_pages(copy, *run.run_state, request)) return std::nullopt;
  if (const Json* outline = member(run.resolved, "outline"); outline != nullptr && outline->is_array())
    if (!pptx_gen::object_manifest::attach_semantic_slide_markers(copy, run.resolved)) return std::nullopt;
  return !no_op_same_showing(copy, opened);
}

}  // namespace

bool repairs_only(const Json& ops) {
  return ops.is_array() && !ops.empty() && std::all_of(ops.begin(), ops.end(), no_op_is_repair);
}

std::optional<Json> needless_repair(const EditRun& run) {
  const Json* ops = member(run.params, "ops");
  if (!run.run_state || ops == nullptr || !repairs_only(*ops)) return std::nullopt;
  auto plan = pptx_gen::page_repair::plan_page_repair(*run.run_state);
  // A run state that cannot be planned is the repair's own error to report.
  if (!plan || !(*plan)["pages"].empty()) return std::nullopt;
  const Json& action = (*plan)["action"];
  const std::string next = action.is_string() ? action.get<std::string>() : std::string("inspect_deck");
  std::string why = next == "done" ? "整稿已通过验收" : fmt::format("下一步是 {}", next);
  return Json{{"message", fmt::format("run_state 没有标记需要修复的页面（{}），{} 没有可做的修复，{}。不要再调用修复操作，按 "
                                      "next_step 继续。",
                                      why, no_op_names(*ops), kNoOpUntouched)},
              {"next_step", next},
              {"unchanged_ops", *ops}};
}

Json describe_no_op(const EditRun& run, const pptx_gen::PptxDocument& opened) {
  const std::string names = no_op_names(run.applied);
  std::string lead = run.skipped.empty()
                         ? fmt::format("{} 已执行，但结果与原文件相同，没有改变任何内容，{}。", names, kNoOpUntouched)
                         : fmt::format("没有任何编辑改变文件：{} 项编辑未能执行（见 skipped），其余 {} 执行后与原文件相同，{}。",
                                       run.skipped.size(), names, kNoOpUntouched);
  Json out{{"unchanged_ops", run.applied_details}};
  bool repaired = false, rebuilt = false;
  for (const Json& name : run.applied) {
    repaired = repaired || name == "repair_marked_pages";
    rebuilt = rebuilt || name == "rebuild_marked_pages";
  }
  std::optional<Json> plan;
  if ((repaired || rebuilt) && run.run_state)
    if (auto planned = pptx_gen::page_repair::plan_page_repair(*run.run_state)) plan = std::move(*planned);
  if (!plan || (*plan)["pages"].empty()) {
    out["message"] = lead + "不要再重复同一编辑；要改动时换用不同的内容。";
    return out;
  }
  // A redraw that was not tried is named only when it would change the page.
  const std::optional<bool> rebuild_changes = rebuilt ? std::nullopt : no_op_rebuild_changes(run, opened);
  std::string text = lead + "不要再重复同一修复。";
  std::optional<std::string> next;
  for (const Json& entry : (*plan)["pages"]) {
    const uint64_t page = whole_number(member(entry, "page")).value_or(0);
    const NoOpMeasure measure = no_op_measure(run, entry, rebuild_changes);
    text += fmt::format("第 {} 页：{}；下一步：{}。", page, no_op_page_reason(run.applied_details, page), measure.text);
    if (!next) next = measure.step;
  }
  out["message"] = std::move(text);
  if (next) out["next_step"] = *next;
  return out;
}

}  // namespace office_engine::edit_run
