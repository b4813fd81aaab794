/*
 * Turns agent tool calls into calls on the project code. An execute method decodes its JSON
 * arguments, resolves the path strings, refuses early where a precondition fails, and hands the
 * rest to one project function, whose result pptd_output_of wraps as structured output or as a
 * tool error. Projects and sources that are read are resolved against the workspace and the
 * session's read roots, while save, convert and export reach their target through workspace_target
 * and pass on the root it holds open. The schemas are built by hand apart from the record tables,
 * so a changed argument must be changed in both places.
 */
#include "pptd/tools.h"

#include <filesystem>

#include "common/record.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"
#include "path_guard/workspace_door.h"
#include "pptd/check.h"
#include "pptd/convert/context.h"
#include "pptd/import.h"
#include "pptd/images.h"
#include "pptd/roundtrip/roundtrip.h"
#include "pptd/workbench.h"

namespace pptd {

namespace fs = std::filesystem;
using agent::tool::ToolContext;
using agent_records::tool::ToolOutput;
using agent_records::tool::ToolResult;

namespace {

// basePath and changes are required. pptdPath and expectedRevision are optional one by one but
// only valid as a pair, a rule the record cannot express, so execute checks it after decoding.
struct SaveArgs {
  std::string basePath;
  std::optional<std::string> pptdPath;
  std::optional<std::string> expectedRevision;
  std::vector<PptdChange> changes;
};

// The unnamed Of<SaveArgs> parameter carries no data; its type alone selects this overload among
// the four record_fields functions.
const oxv::Record<SaveArgs>& record_fields(oxv::Of<SaveArgs>) {
  using A = SaveArgs;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Unknown keys are ignored here and for images, while convert and export refuse them.
  static const oxv::Record<A> record("PptdSaveArgs", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("basePath", &A::basePath), oxv::optional("pptdPath", &A::pptdPath),
                                     oxv::optional("expectedRevision", &A::expectedRevision),
                                     oxv::required("changes", &A::changes));
  return record;
}

struct ImagesArgs {
  std::string basePath;
  std::vector<std::string> filePaths;
};

const oxv::Record<ImagesArgs>& record_fields(oxv::Of<ImagesArgs>) {
  using A = ImagesArgs;
  static const oxv::Record<A> record("PptdImagesArgs", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("basePath", &A::basePath), oxv::required("filePaths", &A::filePaths));
  return record;
}

struct ConvertArgs {
  std::string path;
  std::string output_dir;
};

const oxv::Record<ConvertArgs>& record_fields(oxv::Of<ConvertArgs>) {
  using A = ConvertArgs;
  // Refusing unknown keys makes a misspelt argument an error in its own right instead of something
  // passed over.
  static const oxv::Record<A> record("PptdConvertArgs", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("path", &A::path), oxv::required("output_dir", &A::output_dir));
  return record;
}

struct ExportArgs {
  std::string path;
  std::string output_path;
  std::string expected_revision;
};

// All three fields are required, so unlike a save, an export cannot be asked for without naming
// the revision it is meant for.
const oxv::Record<ExportArgs>& record_fields(oxv::Of<ExportArgs>) {
  using A = ExportArgs;
  static const oxv::Record<A> record("PptdExportArgs", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("path", &A::path), oxv::required("output_path", &A::output_path),
                                     oxv::required("expected_revision", &A::expected_revision));
  return record;
}

// An empty description leaves the key out altogether, which the path and content fields of a
// change make use of.
oxv::Json pptd_string_property(std::string_view description) {
  oxv::Json p = oxv::Json::object();
  p["type"] = "string";
  if (!description.empty()) p["description"] = description;
  return p;
}

// The schema announces that extra properties are not accepted, also for save and images, whose
// records ignore unknown keys when decoding.
oxv::Json pptd_object_schema(oxv::Json properties, std::vector<std::string> required) {
  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

oxv::Json pptd_path_schema() {
  oxv::Json properties = oxv::Json::object();
  properties["path"] = pptd_string_property("工作区或当前会话参考资料中的 PPTD 项目目录或 .pptd 主文件路径");
  return pptd_object_schema(std::move(properties), {"path"});
}

// Shared by check and read, which take a single path and have no record. An absent, non-string or
// blank path gives the caller's own `missing` text; otherwise the trimmed text is resolved, so "
// deck  " is looked up as "deck".
ToolResult<fs::path> pptd_read_path(const oxv::Json& args, const ToolContext& context, std::string_view missing) {
  // The object test comes first, so arguments that are null or an array end in the `missing`
  // message and are not searched for a key.
  const oxv::Json* path = args.is_object() && args.contains("path") ? &args["path"] : nullptr;
  if (path == nullptr || !path->is_string() || oxv::text::trim(path->get<std::string>()).empty()) {
    return agent_records::tool::tool_error(std::string(missing));
  }
  const std::string text = path->get<std::string>();
  return path_guard::resolve_in_read_roots(context.workspace, context.read_roots, oxv::text::trim(text));
}

ToolOutput pptd_structured(oxv::Json value) {
  ToolOutput out;
  out.structured = std::move(value);
  return out;
}

// Takes the result by value so that its error or JSON can be moved out. A type other than Json
// must offer to_json(); the choice is made at compile time, so Json itself needs no such method.
template <class T>
ToolResult<ToolOutput> pptd_output_of(oxv::Result<T> result) {
  if (!result) return agent_records::tool::tool_error(std::move(result).error());
  if constexpr (std::is_same_v<T, oxv::Json>) {
    return pptd_structured(std::move(*result));
  } else {
    return pptd_structured(result->to_json());
  }
}

}  // namespace

PptdCheckTool::PptdCheckTool() : BuiltinTool("pptd_check") {}

std::string PptdCheckTool::description() const {
  return "只读 PPTD v2 受限合同校验：YAML、路径、边界、表格合并/样式、动画引用/参数、图表数据、富文本标签/样式、字体声明及主题色循环；不验证完整DSL、公式、字体加载或视觉效果。";
}

oxv::Json PptdCheckTool::params_schema() const { return pptd_path_schema(); }

ToolResult<ToolOutput> PptdCheckTool::execute(oxv::Json args, const ToolContext& context) const {
  auto path = pptd_read_path(args, context, "pptd_check 需要 path");
  // The error is wrapped anew because the two results hold different value types, a path here and
  // a ToolOutput in the return type.
  if (!path) return std::unexpected(path.error());
  return pptd_output_of(check_project(*path));
}

PptdReadTool::PptdReadTool() : BuiltinTool("pptd_read") {}

std::string PptdReadTool::description() const {
  return "读取 PPTD v2 项目的主文件和页面原文，返回 pptdContent、pages、basePath、pptdPath，供继续编辑或互操作工作台使用。只读，不把内容转换成 PPTX。";
}

oxv::Json PptdReadTool::params_schema() const { return pptd_path_schema(); }

ToolResult<ToolOutput> PptdReadTool::execute(oxv::Json args, const ToolContext& context) const {
  auto path = pptd_read_path(args, context, "pptd_read 需要 path");
  if (!path) return std::unexpected(path.error());
  return pptd_output_of(read_slides_deck(*path));
}

PptdSaveTool::PptdSaveTool() : BuiltinTool("pptd_save") {}

std::string PptdSaveTool::description() const {
  return "在当前工作区内逐文件原子保存 PPTD changes，批次可能部分失败；建议同时传 pptdPath/expectedRevision 拒绝旧版本覆盖。支持 write/delete，受写入权限保护。";
}

oxv::Json PptdSaveTool::params_schema() const {
  oxv::Json properties = oxv::Json::object();
  properties["basePath"] = pptd_string_property("工作区内已存在的 PPTD 项目目录");
  properties["pptdPath"] = pptd_string_property("与 basePath 同项目的主文件，和 expectedRevision 一起使用");
  properties["expectedRevision"] = pptd_string_property("pptd_read 返回的当前版本，与 pptdPath 一起使用");
  oxv::Json change_properties = oxv::Json::object();
  change_properties["path"] = pptd_string_property("");
  oxv::Json operate = oxv::Json::object();
  operate["type"] = "string";
  operate["enum"] = {"write", "delete"};
  operate["default"] = "write";
  change_properties["operate"] = std::move(operate);
  change_properties["content"] = pptd_string_property("");
  oxv::Json changes = oxv::Json::object();
  changes["type"] = "array";
  changes["maxItems"] = kMaxChanges;
  // Only path is required in a change. With operate defaulting to write, the schema also admits a
  // delete that carries no content.
  changes["items"] = pptd_object_schema(std::move(change_properties), {"path"});
  properties["changes"] = std::move(changes);
  return pptd_object_schema(std::move(properties), {"basePath", "changes"});
}

// Saves in one of two ways: with neither pptdPath nor expectedRevision the batch is written
// unconditionally, with both it goes through the revision check. The folder test comes before
// either, so a missing project is refused and not created.
ToolResult<ToolOutput> PptdSaveTool::execute(oxv::Json args, const ToolContext& context) const {
  auto decoded = oxv::decode<SaveArgs>(args);
  if (!decoded) return agent_records::tool::tool_error("参数无效：" + decoded.error());
  // The project folder is reached below the workspace held open, and every file of the batch below it.
  auto base = path_guard::workspace_target(context.workspace, decoded->basePath);
  if (!base) return std::unexpected(base.error());
  // With the error_code overload a failing file system query does not throw; it yields false and
  // ends in the same refusal as a path that is no directory.
  std::error_code ec;
  if (!fs::is_directory(base->path, ec)) return agent_records::tool::tool_error("pptd_save 的 basePath 必须是工作区内已存在的目录");
  // The hold keeps a pointer into `base`, so `base` must stay alive and in place until the save
  // call has returned.
  const WorkspaceHold workspace{&base->root, base->canonical_root};
  if (!decoded->pptdPath && !decoded->expectedRevision) {
    return pptd_output_of(save_slides_deck(base->path, decoded->changes, workspace));
  }
  // The case of neither was handled above, so this catches exactly one of the two, for example an
  // expectedRevision without the file it belongs to.
  if (!decoded->pptdPath || !decoded->expectedRevision) {
    return agent_records::tool::tool_error("pptdPath 和 expectedRevision 必须同时提供");
  }
  // Resolved in the workspace alone, not in the read roots, because the main file belongs to the
  // project being written.
  auto main = path_guard::resolve_in_workspace(context.workspace, *decoded->pptdPath);
  if (!main) return std::unexpected(main.error());
  return pptd_output_of(
      save_slides_deck_if_current(base->path, *main, *decoded->expectedRevision, decoded->changes, workspace));
}

PptdImagesTool::PptdImagesTool() : BuiltinTool("pptd_images") {}

std::string PptdImagesTool::description() const {
  return "读取 PPTD 页面引用的图片：项目内 png/jpg/jpeg/gif 返回 data URL，HTTPS 图片保留远程 URL；单图超过 10 MB 或路径不安全时返回空字符串。";
}

oxv::Json PptdImagesTool::params_schema() const {
  oxv::Json properties = oxv::Json::object();
  properties["basePath"] = pptd_string_property("工作区或当前会话参考资料中的 PPTD 项目目录");
  oxv::Json files = oxv::Json::object();
  files["type"] = "array";
  files["items"] = {{"type", "string"}};
  files["maxItems"] = kMaxImageReferences;
  properties["filePaths"] = std::move(files);
  return pptd_object_schema(std::move(properties), {"basePath", "filePaths"});
}

ToolResult<ToolOutput> PptdImagesTool::execute(oxv::Json args, const ToolContext& context) const {
  auto decoded = oxv::decode<ImagesArgs>(args);
  if (!decoded) return agent_records::tool::tool_error("参数无效：" + decoded.error());
  // Pictures are only read, so the project may lie in a read root outside the workspace, unlike
  // the basePath of a save.
  auto base = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, decoded->basePath);
  if (!base) return std::unexpected(base.error());
  std::error_code ec;
  if (!fs::is_directory(*base, ec)) return agent_records::tool::tool_error("pptd_images 的 basePath 必须是已存在的项目目录");
  return pptd_output_of(read_slides_images(*base, decoded->filePaths));
}

PptdConvertTool::PptdConvertTool() : BuiltinTool("pptd_convert") {}

std::string PptdConvertTool::description() const {
  return "导入已有 PPTX 为 PPTD 编辑视图，同时完整保留源 OOXML、部件哈希与编辑绑定。视图仍有损，必须检查 loss_report；可通过 pptd_export 原文件回写，未修改字节一致，仅支持绑定的简单文本修改，其它编辑拒绝。只读来源，输出到工作区新目录，验证失败不发布。";
}

oxv::Json PptdConvertTool::params_schema() const {
  oxv::Json properties = oxv::Json::object();
  properties["path"] = pptd_string_property("已授权的 PPTX 来源路径");
  properties["output_dir"] = pptd_string_property("工作区内尚不存在的目标项目目录");
  return pptd_object_schema(std::move(properties), {"path", "output_dir"});
}

// The source may come from a read root, but the output must lie in the workspace. Existence and
// cancellation are tested before the conversion starts, so these refusals cost no conversion work.
ToolResult<ToolOutput> PptdConvertTool::execute(oxv::Json args, const ToolContext& context) const {
  auto decoded = oxv::decode<ConvertArgs>(args);
  if (!decoded) return agent_records::tool::tool_error(decoded.error());
  auto source = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, decoded->path);
  if (!source) return std::unexpected(source.error());
  // The workspace is held open with the output below it: the conversion reaches the output's parent
  // through it, so a folder swapped for a link since the path was resolved is refused, not followed.
  auto output = path_guard::workspace_target(context.workspace, decoded->output_dir);
  if (!output) return std::unexpected(output.error());
  std::error_code ec;
  if (fs::exists(output->path, ec)) return agent_records::tool::tool_error("转换目标必须是尚不存在的新目录");
  if (context.cancel.is_cancelled()) return agent_records::tool::tool_error("转换已取消");
  convert::ImportOptions options;
  // The token is captured by copy, so the callback does not depend on the `context` reference and
  // can be polled while the conversion runs.
  options.cancelled = [cancel = context.cancel] { return cancel.is_cancelled(); };
  // Points into `output`, which must therefore outlive the convert_project call.
  options.workspace = {&output->root, output->canonical_root};
  auto report = convert::convert_project(*source, output->path, options);
  // Cancellation during the conversion comes back as an ordinary error with a known text. It is
  // translated before the general wrapping, so the user reads the same message as for a
  // cancellation caught above.
  if (!report && report.error() == convert::kConversionCancelled) return agent_records::tool::tool_error("转换已取消");
  return pptd_output_of(std::move(report));
}

PptdExportTool::PptdExportTool() : BuiltinTool("pptd_export") {}

std::string PptdExportTool::description() const {
  return "将源保留型 PPTD 项目回写为新的 PPTX。必传 pptd_read 当前 revision；原文件未修改时字节一致，绑定的简单文本修改仅改变对应 a:t，结构/样式/媒体编辑明确拒绝。不是任意 PPTD 渲染器，不覆盖已有文件。";
}

oxv::Json PptdExportTool::params_schema() const {
  oxv::Json properties = oxv::Json::object();
  properties["path"] = pptd_string_property("源保留型 presentation.pptd 的路径");
  properties["output_path"] = pptd_string_property("工作区内尚不存在的 .pptx 路径");
  properties["expected_revision"] = pptd_string_property("pptd_read 返回的 revision，拒绝旧版本导出");
  return pptd_object_schema(std::move(properties), {"path", "output_path", "expected_revision"});
}

// No existence test is made here as in convert; a new output is published by hard-linking it at
// its name, which never replaces a file. The revision goes along unexamined and is compared by the
// export itself.
ToolResult<ToolOutput> PptdExportTool::execute(oxv::Json args, const ToolContext& context) const {
  auto decoded = oxv::decode<ExportArgs>(args);
  if (!decoded) return agent_records::tool::tool_error(decoded.error());
  auto entry = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, decoded->path);
  if (!entry) return std::unexpected(entry.error());
  // Published through the output's folder opened below the workspace held open.
  auto output = path_guard::workspace_target(context.workspace, decoded->output_path);
  if (!output) return std::unexpected(output.error());
  // The only look at the token: the export takes no cancellation callback, so a request arriving
  // after this point does not reach it.
  if (context.cancel.is_cancelled()) return agent_records::tool::tool_error("导出已取消");
  return pptd_output_of(roundtrip::export_roundtrip_if_current(*entry, output->path, decoded->expected_revision,
                                                               {&output->root, output->canonical_root}));
}

}  // namespace pptd
