#include "office_engine/ppt_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "agent_records/deck_manifest_sidecar.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_engine/custom_properties.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/ppt_create.h"
#include "office_engine/ppt_edit_ops.h"
#include "office_engine/utilities.h"
#include "office_store/office_open_lock.h"
#include "office_store/sidecar_ledger.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/binding.h"
#include "pptx_gen/native_edit/transaction.h"
#include "pptx_gen/object_manifest/manifest.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "pptx_gen/page_repair/repair.h"
#include "pptx_gen/page_repair/run_state.h"

namespace office_engine {

namespace {

namespace stdfs = std::filesystem;
using edit_run::EditRun;
using edit_run::member;
using edit_run::op_name;
using edit_run::whole_number;
using oxv::Json;

constexpr std::string_view kOpsRequired =
    "ppt_edit 需要 params.ops 数组；克隆页改字格式：{\"ops\":[{\"op\":\"replace_template_text\",\"index\":0,"
    "\"template_text_replacements\":{\"@shape:ID/p:N\":\"新文案\"}}]}，不同页分别使用一个 op";
constexpr std::string_view kProtectedBodyOnly =
    "template_clone_protected_page: 自动视觉修复只能修改原模板正文页，封面、目录、章节和结束页须保留原文；"
    "字体替代造成的断行应留待原生宿主核验";

std::string edit_shown(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

bool edit_is_string(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

oxv::Status edit_cancelled(const EditCancel& cancel) {
  if (cancel && cancel()) return oxv::fail("agent_cancelled");
  return {};
}

// The resolved sidecar of the deck when it is a regular file within the read cap and parses.
std::optional<Json> edit_read_sidecar(const oxv::fs::BeneathDir& folder, const stdfs::path& deck) {
  auto bytes = folder.read_file(resolved_sidecar_path(deck.filename()), kMaxSidecarReadBytes);
  if (!bytes) return std::nullopt;
  auto parsed = oxv::json::parse(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// "第 3 页标题「技术路线」（set_object_text）" for operation `op` of a native batch; the object as the
// manifest names it when it does not say how the user sees it.
std::string edit_native_op_line(const Json& op, const std::optional<std::string>& shown) {
  const Json* index = member(op, "index");
  const auto page = index != nullptr && index->is_number_integer() ? oxv::json::as_u64(*index) : std::nullopt;
  std::string line = page ? fmt::format("第 {} 页", *page + 1) : std::string("未指明页面的");
  const Json* name = member(op, "op");
  const std::string op_text = name != nullptr && name->is_string() ? name->get<std::string>() : std::string("未命名操作");
  if (shown) return line + *shown + "（" + op_text + "）";
  const Json* object = member(op, "object_id");
  if (object != nullptr && object->is_string()) return line + " " + op_text + "（对象 " + object->get<std::string>() + "）";
  return line + " " + op_text;
}

// The answer to a native batch that some of its operations failed: nothing was applied, because the batch
// is one transaction. Each operation is answered for itself: the failed ones with their own reasons, the
// others as not applied only because of the batch, and those are given back for sending again without
// the failed ones.
Json edit_native_refused_batch(const stdfs::path& path, const Json& params,
                               const std::vector<pptx_gen::native_edit::RefusedOp>& refused) {
  const Json* ops = member(params, "ops");
  const Json no_ops = Json::array();
  const Json& list = ops != nullptr && ops->is_array() ? *ops : no_ops;
  const auto deck_params = pptx_gen::native_edit::read_existing(path);
  const auto document = pptx_gen::PptxDocument::open(path);
  const auto sha = oxv::crypto::sha256_file_hex(path);
  Json answered = Json::array(), resend = Json::array();
  std::string refused_lines, other_lines;
  for (std::size_t position = 0; position < list.size(); ++position) {
    const Json& op = list[position];
    const auto failed = std::find_if(refused.begin(), refused.end(), [&](const auto& r) { return r.position == position; });
    const std::optional<std::string> shown =
        deck_params ? pptx_gen::native_edit::object_shown(*deck_params, op, document ? &*document : nullptr) : std::nullopt;
    const Json* index = member(op, "index");
    const auto page = index != nullptr && index->is_number_integer() ? oxv::json::as_u64(*index) : std::nullopt;
    Json entry = Json::object();
    entry["position"] = position;
    entry["page"] = page ? Json(*page + 1) : Json(nullptr);
    entry["op"] = member(op, "op") != nullptr ? op["op"] : Json(nullptr);
    entry["object_id"] = member(op, "object_id") != nullptr ? op["object_id"] : Json(nullptr);
    entry["object"] = shown ? Json(*shown) : Json(nullptr);
    const std::string line = edit_native_op_line(op, shown);
    if (failed != refused.end()) {
      entry["status"] = "refused";
      entry["reason"] = failed->reason;
      refused_lines += fmt::format("\n- ops[{}] {}：{}", position, line, failed->reason);
    } else {
      entry["status"] = "not_applied";
      entry["reason"] = "batch_transaction";
      other_lines += fmt::format("\n- ops[{}] {}", position, line);
      resend.push_back(op);
    }
    answered.push_back(std::move(entry));
  }
  std::string words = fmt::format("这批 {} 项编辑是一个事务，因其中 {} 项被拒绝而整批没有应用，文件保持不变。\n被拒绝的编辑：{}",
                                  list.size(), refused.size(), refused_lines);
  if (!other_lines.empty())
    words += "\n其余编辑本身没有被拒绝，只因同批编辑是一个事务才没有应用：" + other_lines +
             "\n可以去掉被拒绝的编辑，把其余编辑（见 resend_ops）原样再发送一次；被拒绝的编辑须按原因改过后才能再发送。";
  else
    words += "\n被拒绝的编辑须按原因改过后才能再发送。";
  const std::string& first = refused.front().reason;
  const std::size_t colon = first.find(": ");
  std::string code = first.substr(0, colon == std::string::npos ? first.size() : colon);
  const bool coded = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  Json result = Json::object();
  result["ok"] = false;
  result["status"] = "failed";
  result["engine"] = "native_pptx";
  result["output_path"] = edit_shown(path);
  result["output_sha256"] = sha ? Json(*sha) : Json(nullptr);
  result["artifact_revision"] = result["output_sha256"];
  result["applied_ops"] = 0;
  result["applied"] = Json::array();
  result["error"] = {{"code", coded ? code : std::string("native_pptx_op_refused")}, {"message", words}};
  result["ops"] = std::move(answered);
  result["resend_ops"] = std::move(resend);
  return result;
}

Json edit_unchanged_result(const EditRun& run, const std::string& shown, bool rejected) {
  Json result = {{"v", 1},
                 {"status", "failed"},
                 {"ok", false},
                 {"engine", "direct"},
                 {"output_path", shown},
                 {"applied_ops", 0},
                 {"applied", Json::array()},
                 {"skipped", run.skipped}};
  if (!rejected) result["resolved_params"] = run.resolved;
  result["output_sha256"] = run.start_sha;
  result["artifact_revision"] = run.start_sha;
  if (rejected)
    result["error"] = {{"code", "content_revision_rejected"}, {"message", "正文修订未全部通过，文件保持不变。"}};
  else
    result["error"] = {{"code", "ppt_edit_no_changes"}, {"message", "没有任何编辑成功执行，文件保持不变。"}};
  if (!rejected) result["changed"] = false;
  return result;
}

// The no-change answer to edits that ran (or had nothing to do) and changed nothing: its message says
// so and, for the marked-page repairs, why and what comes next. It names the run state it read
// ("run_state_sha256" of its bytes, null without one) beside the deck revision: what a repair does
// depends on both, so the same edit after a review rewrote the run state is another edit.
Json edit_no_op_result(const EditRun& run, const std::string& shown, Json described) {
  Json result = edit_unchanged_result(run, shown, false);
  if (const Json* message = member(described, "message")) result["error"]["message"] = *message;
  for (const char* key : {"unchanged_ops", "next_step"})
    if (const Json* value = member(described, key)) result[key] = *value;
  result["run_state_sha256"] = run.run_state ? Json(edit_run::text_sha256(run.run_state_bytes)) : Json(nullptr);
  return result;
}

// Step 17: the resolved parameters and the identity embedded in the deck must agree.
oxv::Status edit_identity_gate(const EditRun& run, const std::optional<Json>& embedded) {
  const Json* params_resolved = member(run.params, "resolved_params");
  const bool params_carry_content =
      has_resolved_content(run.params) || (params_resolved != nullptr && has_resolved_content(*params_resolved));
  if (!run.resolved.is_object() || !run.resolved.contains("semantic_identity")) {
    if (params_carry_content)
      return oxv::fail("semantic_identity_params_required: 语义编辑必须携带完整的当前 resolved_params");
    if (embedded) {
      for (const Json& op : run.params["ops"]) {
        const std::string name = op_name(op);
        if (name == "add_slide" || name == "delete_slide" || name == "rebuild_slide")
          return oxv::fail("semantic_identity_params_required: 结构编辑必须携带当前 resolved_params");
      }
    }
    return {};
  }
  if (!embedded) return oxv::fail("semantic_identity_conflict: PPTX 缺少有效的内嵌身份");
  if (auto verified = pptx_gen::object_manifest::verify_semantic_edit_binding(run.resolved, run.doc, *embedded); !verified)
    return oxv::fail("semantic_identity_conflict: " + verified.error());
  return {};
}

// Step 22: on a cloned deck whose QA was not accepted, automatic edits touch template body pages only.
oxv::Status edit_protected_pages_gate(const EditRun& run) {
  const Json* accepted = member(*run.run_state, "qa_accepted");
  if (accepted != nullptr && accepted->is_boolean() && accepted->get<bool>()) return {};
  if (!edit_is_string(oxv::json::pointer(run.resolved, "/template/mode"), "clone")) return {};
  for (const Json& op : run.params["ops"]) {
    if (op_name(op) == "set_notes") continue;
    const Json* index_value = member(op, "index");
    if (index_value == nullptr || !index_value->is_number()) continue;
    const auto index = whole_number(index_value);
    const Json* outline = member(run.resolved, "outline");
    if (!index || outline == nullptr || !outline->is_array() || *index >= outline->size())
      return oxv::fail("template_clone_protected_page: 缺少当前页角色");
    const Json& page = (*outline)[*index];
    const Json* source = member(page, "source_slide");
    const auto source_slide = whole_number(source);
    if (!source_slide || *source_slide == 0) return oxv::fail("template_clone_protected_page: 缺少原模板源页");
    const Json* slides = oxv::json::pointer(run.resolved, "/template_profile/source_slides");
    if (slides == nullptr || !slides->is_array() || *source_slide > slides->size())
      return oxv::fail("template_clone_protected_page: 缺少原模板源页角色");
    const Json& entry = (*slides)[*source_slide - 1];
    const auto source_index = whole_number(member(entry, "source_index"));
    if (!edit_is_string(member(page, "page_type"), "content") || source_index != source_slide ||
        !edit_is_string(member(entry, "page_type"), "content"))
      return oxv::fail(std::string(kProtectedBodyOnly));
  }
  return {};
}

// The manifest object of page `index` with this id, for the ambiguity report.
const Json* edit_manifest_object(const Json& resolved, uint64_t index, std::string_view object_id) {
  const Json* slides = oxv::json::pointer(resolved, "/slide_object_manifest/slides");
  if (slides == nullptr) slides = oxv::json::pointer(resolved, "/object_manifest/slides");
  if (slides == nullptr || !slides->is_array()) return nullptr;
  for (const Json& slide : *slides) {
    if (whole_number(member(slide, "slide_index")) != index) continue;
    const Json* objects = member(slide, "objects");
    if (objects == nullptr || !objects->is_array()) continue;
    for (const Json& object : *objects)
      if (edit_is_string(member(object, "object_id"), object_id)) return &object;
  }
  return nullptr;
}

// Step 23.
oxv::Status edit_object_binding_gate(const EditRun& run) {
  for (const Json& op : run.params["ops"]) {
    const std::string name = op_name(op);
    if (name != "set_object_text" && name != "set_chart_data" && name != "set_visual_crop" && name != "patch_page_ir")
      continue;
    const Json* index_value = member(op, "index");
    const Json* object_value = member(op, "object_id");
    if (index_value == nullptr || !index_value->is_number() || object_value == nullptr || !object_value->is_string())
      continue;
    const auto index = whole_number(index_value);
    const std::string& object_id = object_value->get_ref<const std::string&>();
    const ManifestAnswer answer =
        index ? manifest_object_allows_op(run.resolved, *index, object_id, name) : ManifestAnswer::refused;
    if (answer != ManifestAnswer::refused) continue;
    // A negative or fractional index names no page; it is shown as given.
    const std::string page = index ? std::to_string(*index + 1) : index_value->dump();
    if (name == "set_object_text" && index) {
      const Json* object = edit_manifest_object(run.resolved, *index, object_id);
      const Json* binding = object != nullptr ? member(*object, "edit_binding") : nullptr;
      if (binding != nullptr && edit_is_string(member(*binding, "code"), "ambiguous_named_shape"))
        return oxv::fail(fmt::format("object_ambiguous: 对象 `{}` 在第 {} 页命中多个形状: {}", object_id, page,
                                     oxv::json::compact(*binding)));
    }
    return oxv::fail(fmt::format("canvas_object_mismatch: 对象 `{}` 不属于第 {} 页或不允许 `{}`", object_id, page, name));
  }
  return {};
}

// The pages the applied ops report as touched: each detail's "indexes", then its "index".
std::vector<std::size_t> edit_touched_indexes(const Json& details) {
  std::vector<std::size_t> touched;
  for (const Json& detail : details) {
    if (const Json* many = member(detail, "indexes"); many != nullptr && many->is_array())
      for (const Json& one : *many)
        if (auto index = whole_number(&one)) touched.push_back(*index);
    if (auto index = whole_number(member(detail, "index"))) touched.push_back(*index);
  }
  return touched;
}

// Step 26.9: the run state follows the saved deck. Written through the atomic writer, so a crash never
// leaves a torn file that would refuse every later edit of the deck.
void edit_update_run_state(EditRun& run, const std::string& new_sha, const std::optional<std::string>& session_id) {
  const Json before = *run.run_state;
  Json state = pptx_gen::page_repair::note_repaired_slides(before, run.doc, edit_touched_indexes(run.applied_details));
  pptx_gen::page_repair::refresh_document_steps(state, run.doc, run.resolved);
  pptx_gen::page_repair::reconcile_run_state(state);
  if (state.is_object()) {
    state["artifact_revision"] = new_sha;
    if (!state.contains("artifacts")) state["artifacts"] = Json::object();
    if (state["artifacts"].is_object()) state["artifacts"]["pptx_sha256"] = new_sha;
  }
  if (state == before) return;
  // A write failure is left to the next edit, which finds the run state stale. The new state is the
  // program's only when the one it follows was.
  const stdfs::path file = run_state_path(run.path);
  const auto vouching = session_vouching_for(session_id, file, run.run_state_bytes);
  (void)(run.folder != nullptr ? write_run_state(run.folder->dir, file, state, vouching)
                               : write_run_state(file, state, vouching));
  run.run_state = std::move(state);
}

// The resolved sidecar bound to the saved deck; the failure text when it could not be written.
std::optional<std::string> edit_write_sidecar(const DeckFolder& folder, const stdfs::path& path, const std::string& new_sha,
                                              const Json& resolved, const std::optional<std::string>& session_id) {
  std::string written;
  auto stamped = agent_records::inspect_deck::stamp_deck_manifest_sidecar(folder.dir, path, new_sha, resolved, &written);
  if (!stamped) return "deck manifest sidecar write failed: " + stamped.error();
  if (session_id && !written.empty())
    if (auto noted = office_store::record_sidecar_write(*session_id, *stamped, written); !noted)
      return "deck manifest sidecar write failed: " + noted.error();
  return std::nullopt;
}

oxv::Result<Json> edit_run_ops(EditRun& run, const EditCancel& cancel) {
  for (const Json& given : run.params["ops"]) {
    OXV_TRY_VOID(edit_cancelled(cancel));
    const std::string name = op_name(given);
    Json op = given;
    if (name == "patch_page_ir") {
      OXV_TRY(op, edit_run::page_ir_patch_to_rebuild(run, given));
    }
    if (name == "rebuild_slide" && op.is_object()) {
      for (const char* key : {"deck_style", "design_plan", "template"}) {
        if (op.contains(key)) continue;
        if (const Json* value = member(run.params, key)) op[key] = *value;
        else if (const Json* recorded = member(run.resolved, key)) op[key] = *recorded;
      }
    }
    if (name == "repair_brand_text_contrast" || name == "repair_template_prompt_contrast" ||
        name == "repair_template_header_contrast") {
      OXV_TRY_VOID(edit_run::apply_contrast_repair(run, op, name));
    } else if (name == "replace_template_text") {
      OXV_TRY_VOID(edit_run::apply_replace_template_text(run, op));
    } else if (name == "repair_marked_pages" || name == "rebuild_marked_pages") {
      edit_run::apply_page_repair(run, name);
    } else {
      edit_run::apply_deck_editor_op(run, op, name);
    }
  }
  return Json();
}

}  // namespace

bool has_resolved_content(const Json& value) {
  if (!value.is_object()) return false;
  for (const char* key : {"outline", "slide_object_manifest", "object_manifest", "semantic_identity"})
    if (value.contains(key)) return true;
  return false;
}

ManifestAnswer manifest_object_allows_op(const Json& resolved, uint64_t index, std::string_view object_id,
                                         std::string_view op) {
  const Json* manifest = member(resolved, "slide_object_manifest");
  if (manifest == nullptr) manifest = member(resolved, "object_manifest");
  if (manifest == nullptr) return ManifestAnswer::no_manifest;
  const Json* slides = member(*manifest, "slides");
  if (slides == nullptr || !slides->is_array()) return ManifestAnswer::refused;
  const Json* entry = nullptr;
  for (const Json& slide : *slides)
    if (whole_number(member(slide, "slide_index")) == index || whole_number(member(slide, "page")) == index + 1) {
      entry = &slide;
      break;
    }
  if (entry == nullptr) return ManifestAnswer::refused;
  const Json* objects = member(*entry, "objects");
  if (objects == nullptr || !objects->is_array()) return ManifestAnswer::refused;
  for (const Json& object : *objects) {
    if (!edit_is_string(member(object, "object_id"), object_id)) continue;
    const Json* kind = member(object, "kind");
    const Json* role = member(object, "role");
    bool fits = false;
    if (op == "patch_page_ir") {
      const Json* element = member(object, "element_id");
      fits = element != nullptr && element->is_string();
    } else if (op == "set_object_text") {
      fits = edit_is_string(kind, "text") &&
             (edit_is_string(role, "title") || edit_is_string(role, "subtitle") || edit_is_string(role, "body"));
    } else if (op == "set_chart_data") {
      fits = edit_is_string(kind, "chart") && edit_is_string(role, "chart");
    } else if (op == "set_visual_crop") {
      fits = edit_is_string(kind, "image") && edit_is_string(role, "visual");
    }
    const Json* editable = member(object, "editable");
    const Json* ops = member(object, "edit_ops");
    bool listed = false;
    if (ops != nullptr && ops->is_array())
      for (const Json& allowed : *ops) listed = listed || edit_is_string(&allowed, op);
    if (fits && editable != nullptr && editable->is_boolean() && editable->get<bool>() && listed)
      return ManifestAnswer::allowed;
  }
  return ManifestAnswer::refused;
}

std::optional<Json> typography_from_theme(const pptx_gen::PptxDocument& doc) {
  std::string name;
  if (doc.parts.contains("ppt/theme/theme1.xml")) {
    name = "ppt/theme/theme1.xml";
  } else {
    for (const auto& [part, bytes] : doc.parts)
      if (part.starts_with("ppt/theme/") && part.ends_with(".xml") && (name.empty() || part < name)) name = part;
  }
  if (name.empty()) return std::nullopt;
  const auto xml = doc.part_text(name);
  if (!xml) return std::nullopt;
  const auto title_latin = theme_font_typeface(*xml, "majorFont", "latin");
  const auto title_ea = theme_font_typeface(*xml, "majorFont", "ea");
  const auto body_latin = theme_font_typeface(*xml, "minorFont", "latin");
  const auto body_ea = theme_font_typeface(*xml, "minorFont", "ea");
  if (!title_latin || !title_ea || !body_latin || !body_ea) return std::nullopt;
  return Json{{"platform", "artifact"},
              {"title_latin", *title_latin},
              {"title_ea", *title_ea},
              {"body_latin", *body_latin},
              {"body_ea", *body_ea},
              {"profile", "theme-derived"},
              {"source", "pptx_theme"},
              {"script_roles_separated", *title_latin != *title_ea && *body_latin != *body_ea},
              {"title_body_ea_distinct", *title_ea != *body_ea},
              {"page_overrides", Json::array()}};
}

void upsert_page_typography(Json& typography, uint64_t page, const Json& roles) {
  const auto deck = typography_roles(typography);
  const auto given = typography_roles(roles);
  if (!deck || !given || !typography.is_object()) return;
  Json overrides = Json::array();
  if (const Json* existing = member(typography, "page_overrides"); existing != nullptr && existing->is_array())
    for (const Json& entry : *existing)
      if (whole_number(member(entry, "page")) != page) overrides.push_back(entry);
  if (given->title_latin != deck->title_latin || given->title_ea != deck->title_ea ||
      given->body_latin != deck->body_latin || given->body_ea != deck->body_ea)
    overrides.push_back({{"page", page},
                         {"title_latin", given->title_latin},
                         {"title_ea", given->title_ea},
                         {"body_latin", given->body_latin},
                         {"body_ea", given->body_ea},
                         {"script_roles_separated",
                          given->title_latin != given->title_ea && given->body_latin != given->body_ea},
                         {"title_body_ea_distinct", given->title_ea != given->body_ea}});
  std::stable_sort(overrides.begin(), overrides.end(), [](const Json& a, const Json& b) {
    const Json* pa = member(a, "page");
    const Json* pb = member(b, "page");
    const bool na = pa != nullptr && pa->is_number();
    const bool nb = pb != nullptr && pb->is_number();
    if (na != nb) return na;
    return na && pa->get<double>() < pb->get<double>();
  });
  typography["page_overrides"] = std::move(overrides);
}

SaveOutcome classify_checked_save(const std::expected<void, pptx_gen::SaveError>& saved) {
  if (saved) return {true, std::nullopt, {}};
  if (saved.error().committed) return {true, saved.error().text, {}};
  return {false, std::nullopt, saved.error().text};
}

SaveOutcome replace_in_folder(const DeckFolder& folder, const stdfs::path& deck, std::string_view bytes) {
  if (auto written = publish_in_folder(folder.dir, deck.filename(), bytes, true); !written)
    return {false, std::nullopt, deck_refusal_text(folder, deck, written.error(), "写入失败")};
  return {true, std::nullopt, {}};
}

oxv::Status ensure_folder_revision(const DeckFolder& folder, const stdfs::path& deck, std::string_view expected) {
  auto bytes = folder.dir.read_file(deck.filename());
  if (!bytes || !oxv::text::equal_ignoring_ascii_case(oxv::crypto::sha256_hex(*bytes), expected))
    return oxv::fail("artifact_revision_conflict");
  return {};
}

void annotate_commit_durability(Json& result, const std::optional<std::string>& warning) {
  if (!result.is_object()) return;
  result["commit_state"] = warning ? "replaced" : "durable";
  result["retryable"] = false;
  if (!warning) return;
  result["durability_warning"] = {{"code", "directory_sync_failed_after_replace"},
                                  {"message", *warning},
                                  {"commit_state", "replaced"},
                                  {"retryable", false}};
  result["warnings"] = Json::array({*warning});
}

oxv::Result<Json> execute_ppt_edit(const stdfs::path& deck_path, Json params, const EditCancel& cancel,
                                   const std::optional<std::string>& session_id,
                                   const std::optional<DeckRoot>& deck_root) {
  const std::string shown = edit_shown(deck_path);
  auto canonical = oxv::fs::canonical(deck_path);
  if (!canonical)
    return oxv::fail(fmt::format("canonicalize ppt_edit target {}: {}", oxv::text::quoted(shown), canonical.error()));
  const stdfs::path path = std::move(*canonical);

  const auto deck_lock = deck_lock_for(path);
  std::lock_guard hold(*deck_lock);
  OXV_TRY_VOID(office_open_lock::ensure_not_open_locked(path, ignore_open_lock(params)));
  auto opened_folder = open_deck_folder(path, deck_root, false);
  if (!opened_folder) return oxv::fail(std::move(opened_folder.error().text));
  const DeckFolder& folder = *opened_folder;

  // A user's own deck imported for native edits is only ever edited by the native editor.
  if (auto sidecar = edit_read_sidecar(folder.dir, path); sidecar && pptx_gen::native_edit::is_native(*sidecar)) {
    std::vector<pptx_gen::native_edit::RefusedOp> refused;
    auto patched = pptx_gen::native_edit::patch_existing(path, params, cancel, &refused);
    if (!patched && !refused.empty()) return edit_native_refused_batch(path, params, refused);
    OXV_TRY(Json result, std::move(patched));
    OXV_TRY_VOID(note_native_version(result, session_id));
    return result;
  }

  EditRun run;
  run.path = path;
  run.folder = &folder;
  // The bytes hashed are the bytes edited: one read through the folder, no second open by name.
  auto start_bytes = folder.dir.read_file(path.filename());
  if (!start_bytes) return oxv::fail(deck_refusal_text(folder, path, start_bytes.error(), "读取失败"));
  run.start_sha = oxv::crypto::sha256_hex(*start_bytes);
  OXV_TRY(const auto expected, parse_expected_sha256(params));
  if (expected && !oxv::text::equal_ignoring_ascii_case(*expected, run.start_sha))
    return oxv::fail("artifact_revision_conflict");
  OXV_TRY(run.doc, pptx_gen::PptxDocument::from_bytes(*start_bytes));
  start_bytes->clear();
  start_bytes->shrink_to_fit();
  OXV_TRY_VOID(edit_cancelled(cancel));

  if (auto text = read_custom_property(run.doc, kTypographyProperty))
    if (auto parsed = oxv::json::parse(*text); parsed && typography_complete(*parsed)) run.typography = std::move(*parsed);
  if (!run.typography) run.typography = typography_from_theme(run.doc);
  const std::optional<Json> embedded = read_embedded_semantic_identity(run.doc);

  if (!params.is_object() || !params.contains("ops") || !params["ops"].is_array())
    return oxv::fail(std::string(kOpsRequired));
  const bool content_revision = params.contains("edit_mode");
  if (content_revision && !edit_is_string(&params["edit_mode"], "content_revision"))
    return oxv::fail("ppt_edit_mode_invalid");
  OXV_TRY(run.run_state, read_deck_run_state(folder.dir, path, &run.run_state_bytes));
  run.params = std::move(params);

  if (content_revision) {
    OXV_TRY(run.resolved, edit_run::content_revision_gate(run));
  }
  if (has_template_restore_ops(run.params))
    return restore_template_media_and_print(folder, path, run.start_sha, run.doc, run.params, cancel, session_id);

  if (!content_revision) {
    const Json* given = member(run.params, "resolved_params");
    const Json* outline = given != nullptr ? member(*given, "outline") : nullptr;
    if (given != nullptr && given->is_object() && outline != nullptr && outline->is_array()) {
      run.resolved = *given;
    } else {
      run.resolved = run.params;
    }
    if (!has_resolved_content(run.resolved)) {
      // The sidecar is read under the same cap as in the native check above: a huge file or a FIFO put in
      // its place never stalls the job; anything unusable leaves the parameters as they were.
      if (auto sidecar = edit_read_sidecar(folder.dir, path)) {
        const Json* digest = member(*sidecar, "pptx_sha256");
        const Json* sidecar_outline = member(*sidecar, "outline");
        if (edit_is_string(digest, run.start_sha) && sidecar_outline != nullptr && sidecar_outline->is_array() &&
            sidecar->contains("semantic_identity"))
          run.resolved = std::move(*sidecar);
      }
    }
  }
  OXV_TRY_VOID(edit_identity_gate(run, embedded));

  bool source_restore = false;
  if (!content_revision && run.run_state) {
    OXV_TRY(source_restore, edit_run::template_source_restore_gate(run));
  }
  // A repair of a deck whose run state marks no page changes nothing: said so, before the resume check
  // would refuse it for want of a planned page.
  if (!content_revision && !source_restore)
    if (auto needless = edit_run::needless_repair(run)) return edit_no_op_result(run, shown, std::move(*needless));
  if (!content_revision && run.run_state && !source_restore)
    OXV_TRY_VOID(pptx_gen::page_repair::authorize_resume_edit(*run.run_state, run.doc, run.params["ops"]));

  {
    const std::vector<std::string> texts = edit_run::slide_texts(run.doc);
    for (const char* key : {"slide_object_manifest", "object_manifest"})
      if (run.resolved.is_object() && run.resolved.contains(key))
        pptx_gen::object_manifest::constrain_object_manifest_from_rendered(run.resolved[key], texts);
  }

  if (edit_is_string(oxv::json::pointer(run.resolved, "/external_semantic_recovery/level"), "text_only") ||
      edit_is_string(member(run.resolved, "canvas_mode"), "editable_semantic")) {
    for (const Json& op : run.params["ops"]) {
      const Json* name = member(op, "op");
      if (name == nullptr || !name->is_string()) continue;
      const std::string& text = name->get_ref<const std::string&>();
      if (text != "set_object_text" && text != "set_notes")
        return oxv::fail(fmt::format("canvas_capability_denied: 外部恢复稿不允许 `{}`，只能修改命名文字与讲稿", text));
    }
  }
  if (!content_revision && !source_restore && run.run_state) OXV_TRY_VOID(edit_protected_pages_gate(run));
  OXV_TRY_VOID(edit_object_binding_gate(run));

  // The deck as opened: ops that leave every part as it was have changed nothing, whatever the finish
  // below would restamp, so nothing is saved (the file keeps its bytes and its time) and the answer says
  // so; so have ops whose parts, once the finish restamped them, are the parts read.
  const pptx_gen::PptxDocument opened = run.doc;
  OXV_TRY_VOID(edit_run_ops(run, cancel));

  bool has_patch = false;
  for (const Json& op : run.params["ops"]) has_patch = has_patch || op_name(op) == "patch_page_ir";
  if ((content_revision || has_patch) && !run.skipped.empty()) return edit_unchanged_result(run, shown, true);
  if (run.applied.empty()) return edit_unchanged_result(run, shown, false);
  const auto as_opened = [&] { return run.doc.parts == opened.parts && run.doc.slides == opened.slides; };
  if (as_opened()) return edit_no_op_result(run, shown, edit_run::describe_no_op(run, opened));
  // Parameters as the ops left them: an edit the finish turns back into the deck as opened is answered
  // with these, not with what the finish restamped.
  const Json resolved_after_ops = run.resolved;

  // Finish: properties and markers go into the package before the revision check and the save.
  if (!run.typography) run.typography = typography_from_theme(run.doc);
  std::optional<Json> identity;
  if (const Json* outline = member(run.resolved, "outline"); outline != nullptr && outline->is_array()) {
    pptx_gen::object_manifest::attach_object_manifest_after_edit(run.resolved, run.applied_details,
                                                                 edit_run::slide_texts(run.doc));
    const std::set<std::string> renew(run.deleted_parts.begin(), run.deleted_parts.end());
    OXV_TRY(identity, pptx_gen::object_manifest::build_semantic_identity(run.resolved, run.doc.slides, renew));
  }
  if (run.typography) OXV_TRY_VOID(embed_typography(run.doc, *run.typography));
  if (identity) {
    OXV_TRY_VOID(pptx_gen::object_manifest::attach_semantic_slide_markers(run.doc, run.resolved));
    OXV_TRY_VOID(embed_semantic_identity(run.doc, *identity));
  }
  OXV_TRY_VOID(edit_cancelled(cancel));
  OXV_TRY_VOID(ensure_folder_revision(folder, path, run.start_sha));
  OXV_TRY_VOID(run.doc.normalize_content_types());
  // The parts the save would write are the parts read (a redraw whose markers and properties the finish
  // put back as they were): nothing changed, and the file keeps its bytes and its time.
  if (as_opened()) {
    run.resolved = resolved_after_ops;
    return edit_no_op_result(run, shown, edit_run::describe_no_op(run, opened));
  }
  OXV_TRY(const std::string new_bytes, run.doc.to_bytes());
  const SaveOutcome saved = replace_in_folder(folder, path, new_bytes);
  if (!saved.saved) return oxv::fail(saved.error);
  // The digest of the bytes this run put there, never of whatever a name leads to afterwards.
  const std::string new_sha = oxv::crypto::sha256_hex(new_bytes);

  if (run.run_state) edit_update_run_state(run, new_sha, session_id);
  const std::optional<std::string> sidecar_warning = edit_write_sidecar(folder, path, new_sha, run.resolved, session_id);

  Json result = {{"v", 1},
                 {"job_id", new_job_id()},
                 {"status", run.skipped.empty() ? "done" : "partial"},
                 {"ok", run.skipped.empty()},
                 {"output_path", shown},
                 {"applied_ops", run.applied.size()},
                 {"applied", run.applied},
                 {"applied_details", run.applied_details},
                 {"skipped", run.skipped},
                 {"slide_count", run.doc.slides.size()},
                 {"engine", "direct"},
                 {"output_sha256", new_sha},
                 {"artifact_revision", new_sha},
                 {"resolved_params", run.resolved},
                 {"finished_at", utc_timestamp(unix_now_secs())}};
  annotate_commit_durability(result, saved.durability_warning);
  if (sidecar_warning) {
    if (!result.contains("warnings") || !result["warnings"].is_array()) result["warnings"] = Json::array();
    result["warnings"].push_back(*sidecar_warning);
  }
  summarize_deck_result(result, run.resolved, run.typography ? &*run.typography : nullptr);
  result["changed"] = true;
  return result;
}

}  // namespace office_engine
