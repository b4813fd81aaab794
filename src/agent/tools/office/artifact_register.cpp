/*
 * Turns a tool call into one record in the artifact store. ArtifactRegisterTool::execute first
 * needs a project id, a session id and the store, and only then decodes the arguments. One of two
 * branches resolves the path under its own root, reduces it to relative text and sets the
 * quarantine status; the fields common to both are filled in afterwards, and a single
 * register_artifact call ends the work. A failed step returns at once, so nothing is registered
 * from a half-filled registration.
 */
#include "agent/tools/office/artifact_register.h"

#include <algorithm>

#include "agent/tools/fs_manage_archive.h"
#include "artifact_store/store.h"
#include "common/fs.h"
#include "common/record.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"

namespace agent::tools::artifact {

namespace {

using oxv::Json;

// `kind` stays plain text here, so decoding accepts an unknown word and execute refuses it in its
// last branch.
struct ArtifactLocationParams {
  std::string kind;
  std::string path;
};

// The two optionals keep "not given" apart from a given value; execute supplies the defaults.
struct ArtifactRegisterParams {
  ArtifactLocationParams location;
  std::string media_type;
  std::optional<artifact_store::ProvenanceStatus> provenance_status;
  std::optional<std::string> provenance_summary;
};

const oxv::Record<ArtifactLocationParams>& record_fields(oxv::Of<ArtifactLocationParams>) {
  using P = ArtifactLocationParams;
  // The key names here must match those in params_schema, which is written separately by hand.
  static const oxv::Record<P> record("ArtifactLocationParams", {}, oxv::required("kind", &P::kind),
                                     oxv::required("path", &P::path));
  return record;
}

const oxv::Record<ArtifactRegisterParams>& record_fields(oxv::Of<ArtifactRegisterParams>) {
  using P = ArtifactRegisterParams;
  static const oxv::Record<P> record("ArtifactRegisterParams", {}, oxv::required("location", &P::location),
                                     oxv::required("media_type", &P::media_type),
                                     oxv::optional("provenance_status", &P::provenance_status),
                                     oxv::optional("provenance_summary", &P::provenance_summary));
  return record;
}

// The path below `root` as text with "/" separators; none when it is not below it.
std::optional<std::string> ar_relative_text(const std::filesystem::path& path, const std::filesystem::path& root) {
  // This test has to come first: lexically_relative would answer a path outside the root with text
  // such as "../x" and not fail.
  if (!path_guard::path_within_root(path, root)) return std::nullopt;
  // With root /data/w, the path /data/w/out/a.pdf gives "out/a.pdf".
  std::string text = oxv::text::to_valid_utf8(path.lexically_relative(root).generic_string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

// An empty id counts as absent in both places: a context id of "" with an identity id of "p1"
// gives "p1". With neither, execute refuses the call.
std::optional<std::string> run_project_id(const tool::ToolContext& context) {
  if (context.project_id && !context.project_id->empty()) return context.project_id;
  if (context.identity.project_id && !context.identity.project_id->empty()) return context.identity.project_id;
  return std::nullopt;
}

std::string ArtifactRegisterTool::description() const {
  return "把当前工具产出的文件登记到工件注册表。location.kind=project 表示路径在工作区内（project-relative）；"
         "location.kind=quarantine 表示路径在本会话隔离目录内（登记后需宿主审批才能对外展示）。media_type 是 MIME "
         "类型（小写）。返回 artifact_id 与 sha256，绝不返回文件字节。";
}

Json ArtifactRegisterTool::params_schema() const {
  // These two words are the ones execute branches on; a third needs a branch there as well.
  Json kind = {{"type", "string"},
               {"enum", {"project", "quarantine"}},
               {"description", "project=工作区项目相对路径；quarantine=会话隔离目录相对路径"}};
  Json path = {{"type", "string"}, {"description", "相对路径；不得包含 .. 或逃逸对应根目录"}};
  Json location = {{"type", "object"},
                   {"properties", {{"kind", kind}, {"path", path}}},
                   {"required", {"kind", "path"}}};
  Json properties = Json::object();
  properties["location"] = location;
  properties["media_type"] = {{"type", "string"}, {"description", "MIME 类型，如 application/pdf"}};
  // The default named in this text is applied by execute through value_or, so the two change
  // together.
  properties["provenance_status"] = {{"type", "string"},
                                     {"enum", {"unknown", "declared", "verified"}},
                                     {"description", "来源可信度，缺省 declared"}};
  properties["provenance_summary"] = {{"type", "string"}, {"description", "来源或转换过程的人读说明"}};
  return {{"type", "object"}, {"properties", properties}, {"required", {"location", "media_type"}}};
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> ArtifactRegisterTool::execute(Json args, const tool::ToolContext& context) const {
  const auto project_id = run_project_id(context);
  if (!project_id) return agent_records::tool::tool_error("artifact_register 需要项目作用域（当前运行未绑定项目）");
  const auto& session_id = context.identity.session_id;
  if (!session_id || session_id->empty()) return agent_records::tool::tool_error("artifact_register 需要会话作用域（当前运行未绑定会话）");
  auto store = artifacts_service(context.services);
  if (!store) return agent_records::tool::tool_error(store.error());
  auto params = oxv::decode<ArtifactRegisterParams>(args);
  if (!params) return agent_records::tool::tool_error("参数无效：" + params.error());

  artifact_store::ArtifactRegistration registration;
  const std::string& kind = params->location.kind;
  if (kind == "project") {
    auto resolved = path_guard::resolve_in_workspace(context.workspace, params->location.path);
    if (!resolved) return std::unexpected(resolved.error());
    std::error_code ec;
    // canonical resolves symbolic links, so a workspace opened through a link is named by its real
    // location before the relative text is cut from it. The error_code form reports a missing or
    // unreadable folder as a tool error where the other form would throw.
    const auto root = std::filesystem::canonical(context.workspace, ec);
    if (ec) return agent_records::tool::tool_error("工作区根目录无法访问：" + ec.message());
    auto relative = ar_relative_text(*resolved, root);
    if (!relative) return agent_records::tool::tool_error("工件路径超出工作区范围");
    registration.location = {artifact_store::LocationKind::project_relative, *relative};
    // A workspace file needs no approval, while the quarantine branch starts its artifact as
    // pending.
    registration.quarantine_status = artifact_store::QuarantineStatus::not_required;
  } else if (kind == "quarantine") {
    // The folder depends on both project and session, which is why the two ids are checked before
    // this point.
    auto folder = (*store)->quarantine_dir(*project_id, *session_id);
    if (!folder) return agent_records::tool::tool_error(folder.error());
    auto resolved = path_guard::resolve_in_named_root(*folder, params->location.path, "隔离区");
    if (!resolved) return std::unexpected(resolved.error());
    // If the folder can't be brought to canonical form, the path as the store gave it serves as
    // the root, and the containment check in ar_relative_text still applies.
    auto root = oxv::fs::canonical_lenient(*folder);
    auto relative = ar_relative_text(*resolved, root ? *root : *folder);
    if (!relative) return agent_records::tool::tool_error("工件路径超出隔离区范围");
    registration.location = {artifact_store::LocationKind::quarantine, *relative};
    registration.quarantine_status = artifact_store::QuarantineStatus::pending;
  } else {
    return agent_records::tool::tool_error("未知的工件位置类型：" + kind);
  }
  registration.project_id = *project_id;
  registration.session_id = *session_id;
  // The ids and the tool and provider names come from the run and from constants, not from the
  // arguments, so a caller can't register under another project or tool.
  registration.run_id = std::string(oxv::text::trim(context.identity.run_id));
  registration.tool_id = "artifact_register";
  registration.provider_module_id = std::string(tool::kCoreDesktopProvider);
  registration.media_type = params->media_type;
  // value_or acts only on an absent value: a summary given as "" is stored as "".
  registration.provenance_summary = params->provenance_summary.value_or("Registered by the artifact registry tool");
  registration.provenance_status = params->provenance_status.value_or(artifact_store::ProvenanceStatus::declared);
  auto record = (*store)->register_artifact(registration);
  if (!record) return agent_records::tool::tool_error(record.error());
  return agent_records::tool::ToolOutput::artifact(*record);
}

}  // namespace agent::tools::artifact
