/*
 * Surrounds one write action with its bookkeeping: it works out which file the action is expected
 * to write, records that file's earlier content, runs the action, then records, announces and
 * registers the result. The snapshot has to come before the action, which may replace the file.
 * The descriptor opened for it is also lent to the action, so both can work from the same open
 * file. Only the action's own failure fails the call; a target that cannot be worked out, an
 * unreadable file or a refused registration just leaves its record out.
 */
#include "agent/tools/quillmark/quillmark_write.h"

#include <algorithm>
#include <system_error>

#include "agent/tools/fs_manage_archive.h"
#include "agent/tools/quillmark/quillmark_write_action.h"
#include "artifact_store/store.h"
#include "common/record.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"
#include "platform/shell.h"
#include "run_records/workspace_backup.h"

namespace agent::tools::quillmark {
namespace {

namespace stdfs = std::filesystem;
using agent_records::tool::ToolOutput;
using agent_records::tool::ToolResult;

constexpr std::string_view kWriteToolId = "quillmark_write";

// Makes a blank text equal to an absent one, so an `out` of "  " falls through to the next choice
// in pre_write_target. A given text comes back untrimmed.
std::optional<std::string> qwtool_given_text(const std::optional<std::string>& text) {
  return quillmark_given(text) ? text : std::nullopt;
}

// Component by component, as the paths are written.
bool qwtool_same_path(const stdfs::path& a, const stdfs::path& b) {
  // The form with both end iterators also compares lengths, so "a/b" and "a/b/c" differ without
  // reading past the shorter path. The disk is not consulted: "a/./b" and "a/b" count as
  // different.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

oxv::Json qwtool_string_prop(std::string_view description) {
  oxv::Json prop = oxv::Json::object();
  prop["type"] = "string";
  prop["description"] = description;
  return prop;
}

// Adds a single further schema keyword beside the type, for instance "enum" with a list, "items"
// with an object or "minimum" with 1.
oxv::Json qwtool_typed_prop(std::string_view type, std::string_view extra_key, oxv::Json extra,
                            std::optional<std::string_view> description) {
  oxv::Json prop = oxv::Json::object();
  prop["type"] = type;
  prop[std::string(extra_key)] = std::move(extra);
  if (description) prop["description"] = *description;
  return prop;
}

oxv::Json qwtool_bool_prop(std::optional<std::string_view> description) {
  return qwtool_typed_prop("boolean", "default", false, description);
}

// The event and the record describe what the call published: the bytes it wrote and the place it wrote
// them, never what a name swapped meanwhile would show.
void qwtool_emit(const tool::ToolContext& context, const stdfs::path& output, bool existed_before, uint64_t bytes) {
  // Without an application or a main window there is nobody to tell, and the write still counts as
  // done. The result of sending is discarded below for the same reason: the file is already in
  // place.
  if (context.app == nullptr || !context.app->has_window("main")) return;
  oxv::Json payload = oxv::Json::object();
  payload["path"] = output.string();
  payload["change"] = existed_before ? "modified" : "created";
  payload["bytes"] = bytes;
  payload["engine"] = "quillmark";
  (void)context.app->emit_to("main", "agent://file_change", context.identity.stamp(std::move(payload)));
}

// Gives the new artifact's id, or none when it could not be registered. The caller treats none as
// normal, so a missing project, session or store does not turn a finished write into an error.
std::optional<std::string> qwtool_register(const tool::ToolContext& context, const PublishedFile& published) {
  const auto& id = context.identity;
  if (!id.project_id || !id.session_id) return std::nullopt;
  // The registration holds the path as project-relative text, so it is made valid UTF-8 and given
  // forward slashes: "out\a.docx" is stored as "out/a.docx".
  std::string relative = oxv::text::to_valid_utf8(published.relative.string());
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (relative.empty()) return std::nullopt;

  // The store offered by the call's own services comes first. The shared store is asked for only
  // when that service is absent or holds no store.
  std::shared_ptr<artifact_store::ArtifactStore> store;
  if (auto service = artifact::artifacts_service(context.services); service && *service) store = *service;
  if (!store) store = artifact_store::shared_store();
  if (!store) return std::nullopt;

  artifact_store::ArtifactRegistration registration;
  registration.location = {artifact_store::LocationKind::project_relative, relative};
  registration.project_id = *id.project_id;
  registration.session_id = *id.session_id;
  registration.run_id = std::string(oxv::text::trim(id.run_id));
  registration.tool_id = std::string(kWriteToolId);
  registration.provider_module_id = std::string(tool::kCoreDesktopProvider);
  // Taken from the published path itself, not from the cleaned text above, so a name with an
  // invalid extension is still recognised as such by quillmark_media_type.
  registration.media_type = std::string(quillmark_media_type(published.relative));
  registration.provenance_status = artifact_store::ProvenanceStatus::verified;
  registration.provenance_summary = "Produced locally by Quillmark dual-core engine";
  registration.quarantine_status = artifact_store::QuarantineStatus::not_required;
  auto record = store->register_artifact(registration);
  if (!record) return std::nullopt;
  return record->artifact_id;
}

// The pre-write snapshot from the bytes read through the descriptor of the file about to be replaced
// (up to one byte past the journal's limit, which is then recorded as too large): the journal can never
// receive an outside file's bytes. Nothing is recorded when the target could not be opened below the
// workspace; the action then refuses it.
void qwtool_snapshot(const tool::ToolContext& context, const PreWriteFile& file) {
  const auto& id = context.identity;
  // No file is worth recording too: the null content stands for "nothing was here", which sets a
  // file the action creates apart from one it replaces.
  if (!file.exists()) {
    run_records::workspace_backup::record_pre_write_content(id.session_id, id.run_id, kWriteToolId, file.path(), nullptr);
    return;
  }
  auto bytes = file.read_head(run_records::workspace_backup::kMaxBackupBytes + 1);
  // A failed read records nothing, rather than an empty content that would look like an empty
  // file, and the action still runs.
  if (!bytes) return;
  run_records::workspace_backup::record_pre_write_content(id.session_id, id.run_id, kWriteToolId, file.path(), &*bytes);
}

}  // namespace

// Goes by the last extension alone, not by content: "Report.DOCX" gives ".DOCX", then "docx", and
// so the Word type. Names without an extension, names ending in a dot, and ".pdf" as a whole name,
// which has no extension by the path rules, get the generic type.
std::string_view quillmark_media_type(const stdfs::path& path) {
  const std::string raw = path.extension().string();
  if (raw.size() < 2 || oxv::text::to_valid_utf8(raw) != raw) return "application/octet-stream";
  std::string ext = raw.substr(1);
  for (char& c : ext) {
    // Lowers ASCII letters only, so the result does not depend on the locale and the bytes of
    // other characters stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (ext == "pptx") return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  if (ext == "pdf") return "application/pdf";
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "md") return "text/markdown";
  if (ext == "csv") return "text/csv";
  if (ext == "png") return "image/png";
  return "application/octet-stream";
}

// Works out, before anything runs, the file the action is expected to write. None means no
// snapshot, not an error, and also covers unknown actions and `render`, whose `out` names a
// folder. The choice has to follow the one the action makes; where they differ, the snapshot is of
// the wrong file.
std::optional<stdfs::path> pre_write_target(const QuillmarkWriteParams& p, const stdfs::path& workspace,
                                            const std::vector<stdfs::path>& read_roots) {
  // A dry run only validates, so there is no earlier content to keep.
  if (p.dry_run) return std::nullopt;
  const std::string action(oxv::text::trim(p.action));
  std::optional<std::string> chosen;
  if (action == "convert") {
    chosen = qwtool_given_text(p.out);
    // With no `out`, the name is derived by the same document-wide helper from the call's
    // parameters, and may itself be none.
    if (!chosen) chosen = convert_default_name(p, workspace, read_roots);
  } else if (action == "create" || action == "docs_compare" || action == "merge") {
    chosen = qwtool_given_text(p.out);
  } else if (action == "docs_apply" || action == "slides_apply" || action == "sheet_apply") {
    chosen = qwtool_given_text(p.out);
    // Without `out` the edit happens in place, so the source is the file at stake: file "a.docx"
    // alone gives a.docx, while adding out "b.docx" gives b.docx and leaves a.docx out of the
    // snapshot.
    if (!chosen) chosen = qwtool_given_text(p.file);
  } else if (action == "sheet_links_modify") {
    // Links are changed in the workbook itself, so an `out` sent with this action has no effect on
    // the choice.
    chosen = qwtool_given_text(p.file);
  }
  if (!chosen) return std::nullopt;
  auto resolved = path_guard::resolve_in_workspace(workspace, *chosen);
  // The reason is dropped here: a path that does not resolve within the workspace simply yields no
  // target.
  if (!resolved) return std::nullopt;
  return *resolved;
}

std::string QuillmarkWriteTool::description() const {
  return "使用沃凡缇内置无头双核 Office 引擎对工作区文档执行高精度编辑与格式互转（零外部桌面端安装、零云端外发，受工作区"
         "边界与打开文件锁保护）。双核分工约束：新建 PPT 或套用企业 .pptx/.potx 模板请优先调用 `office_job` "
         "(`ppt_create`/`ppt_edit`)；本工具负责：Word 字节级无损修订与红线对比 (`docs_apply`/`docs_compare`)、Excel "
         "实时 WASI 公式写回与工作簿操作 (`sheet_apply`/`sheet_links_modify`)、PDF 转可编辑 Word/Excel/PPT 与老格式互转 "
         "(`convert`)、跨套件 `{{key}}` 模板合成 (`merge`)、外部只读 PPTX 的单元素精准手术 (`slides_apply`) 以及 PDF "
         "页面光栅化 (`render`)。";
}

oxv::Json QuillmarkWriteTool::params_schema() const {
  // Copied into both `ops` and `cells`, so it must not be moved into the first of them.
  const oxv::Json object_items = oxv::Json{{"type", "object"}};
  oxv::Json props = oxv::Json::object();
  props["action"] = qwtool_typed_prop("string", "enum",
                                      {"convert", "create", "docs_apply", "docs_compare", "sheet_apply",
                                       "sheet_links_modify", "slides_apply", "merge", "render"},
                                      "无头写入或转换操作类型");
  props["file"] = qwtool_string_prop("源文件路径（原地修改时必须在工作区内；另存到 out 时可为参考资料路径）");
  props["revised_file"] = qwtool_string_prop("docs_compare 对比的新版 .docx 路径");
  props["from"] = qwtool_string_prop("create 使用的输入文件路径（.md/.html/.csv/.json）");
  props["out"] = qwtool_string_prop("工作区内的输出文件路径（render 为输出目录路径）");
  props["to"] = qwtool_typed_prop("string", "enum", {"pdf", "docx", "xlsx", "pptx", "md", "html", "csv"},
                                  "convert 目标格式");
  props["doc_type"] = qwtool_typed_prop("string", "enum", {"docx", "xlsx", "pdf", "pptx"},
                                        "create 新建文档类型（新建 PPT 默认请走 office_job ppt_create）");
  props["markdown"] = qwtool_string_prop("create(docx) 内联 GFM Markdown 文本");
  props["html"] = qwtool_string_prop("create(docx) 内联受限 HTML 片段");
  props["ops"] = qwtool_typed_prop("array", "items", object_items, "docs_apply / sheet_apply / slides_apply 的 JSON 操作数组");
  props["cells"] = qwtool_typed_prop("array", "items", object_items, "sheet_apply 按单元格地址批量写入 [{address, value|formula, style?}]");
  // Carries no "type" because it takes an array or an object, depending on the action.
  props["data"] = oxv::Json{{"description", "create(xlsx) 的二维数组/{sheets}，或 merge 的 {{key}} 键值 JSON 对象"}};
  props["spec"] = oxv::Json{{"type", "object"}, {"description", "仅当 allow_external_pptx_spec=true 时供 create(pptx) 使用的页面 spec"}};
  props["sheet"] = qwtool_string_prop("sheet_apply / convert(csv) 工作表名");
  props["track"] = qwtool_bool_prop("docs_apply 是否以修订模式(<w:ins>/<w:del>)写入");
  props["author"] = qwtool_string_prop("docs_apply(track) 或 docs_compare 的修订作者名");
  props["date"] = qwtool_string_prop("docs_compare 修订时间戳 (ISO-8601)");
  props["granularity"] = qwtool_typed_prop("string", "enum", {"word", "char"}, "docs_compare 差异粒度");
  props["ignore"] = qwtool_string_prop("docs_compare 忽略项（如 formatting,case,whitespace）");
  props["update_links"] = qwtool_bool_prop("sheet_links_modify 重算并更新外部工作簿缓存值");
  props["break_links"] = qwtool_string_prop("sheet_links_modify 断开指定外部链接索引（如 0,1）");
  props["header"] = qwtool_bool_prop("create(xlsx) 首行冻结并开启筛选");
  props["decimal"] = qwtool_string_prop("create(xlsx) 小数分隔符");
  props["strict"] = qwtool_bool_prop("merge 遇到未解析占位符时是否报错");
  props["dry_run"] = qwtool_bool_prop("仅校验 ops 不落盘");
  props["best_effort"] = qwtool_bool_prop(std::nullopt);
  props["stop_on_error"] = qwtool_bool_prop(std::nullopt);
  props["force"] = qwtool_bool_prop("允许覆盖已存在的输出文件（同时跳过未锁定或强制覆盖）");
  props["allow_external_pptx_spec"] =
      qwtool_bool_prop("显式允许使用 Quillmark px-spec 创建 PPTX（默认禁用以保持 office_job 模板高保真路由）");
  props["el"] = qwtool_string_prop("render 定位的元素 ID (如 e_12)");
  props["page"] = qwtool_typed_prop("integer", "minimum", 1, "render 定位的 1-based 页码");
  props["scale"] = oxv::Json{{"type", "number"}, {"description", "render 缩放倍率（如 1 或 2）"}};
  props["grid"] = qwtool_bool_prop("render 是否额外生成全文档缩略拼图");
  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = oxv::Json::array({"action"});
  return schema;
}

ToolResult<ToolOutput> QuillmarkWriteTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  const auto& id = context.identity;
  std::optional<stdfs::path> target;
  // A failed decode is not reported at this point. It only skips the snapshot; the raw arguments
  // go on to run_write_action, whose error is the one the model sees.
  if (auto params = oxv::decode<QuillmarkWriteParams>(args)) {
    target = pre_write_target(*params, context.workspace, context.read_roots);
  }
  std::optional<PreWriteFile> pre;
  // A target that does not exist yet still gives a value here, one without a file, so its absence
  // is recorded. Only a refused open leaves `pre` empty.
  if (target) pre = PreWriteFile::open(context.workspace, *target);
  if (pre) qwtool_snapshot(context, *pre);

  // The action borrows `pre` by pointer, so it must stay alive and unmoved until this returns. On
  // failure the function leaves here: the snapshot stays recorded, but no event is sent and
  // nothing is registered.
  OXV_TRY(auto outcome, run_write_action(args, context.workspace, context.read_roots, pre ? &*pre : nullptr));

  // Covers a new file the snapshot could not foresee, because no target was worked out or the
  // output went elsewhere. If b.docx was expected and b.docx was created, the snapshot has already
  // noted its absence and a second record would be redundant.
  if (outcome.output_path && !outcome.existed_before &&
      (!target || !qwtool_same_path(*outcome.output_path, *target))) {
    run_records::workspace_backup::record_created_file_post(id.session_id, id.run_id, kWriteToolId, *outcome.output_path);
  }
  // An output path alone is not enough: without a published file there are no written bytes to
  // report.
  if (outcome.output_path && outcome.published) {
    qwtool_emit(context, *outcome.output_path, outcome.existed_before, outcome.published->bytes);
    // Registration happens whatever shape the answer has; only adding the id needs an object, as a
    // key cannot be set on an array or a text.
    if (auto artifact_id = qwtool_register(context, *outcome.published); artifact_id && outcome.value.is_object()) {
      outcome.value["artifact_id"] = *artifact_id;
    }
  }
  ToolOutput output;
  output.structured = std::move(outcome.value);
  return output;
}

}  // namespace agent::tools::quillmark
