#include "agent/tools/office/report_create.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>

#include "agent/tools/fs_manage_archive.h"
#include "agent/tools/office/artifact_register.h"
#include "common/beneath.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/record.h"
#include "common/text.h"
#include "document_readers/document_input.h"
#include "office_store/office_open_lock.h"
#include "path_guard/tool_paths.h"
#include "path_guard/workspace_door.h"
#include "report_writer/claim_verify.h"
#include "report_writer/report_render.h"
#include "report_writer/report_spec.h"

namespace agent::tools::report {

namespace {

using oxv::Json;
namespace stdfs = std::filesystem;

struct ReportOutputParams {
  std::string dir = "reports";
  std::string name = "report";
};

struct ReportCreateParams {
  Json spec;
  ReportOutputParams output;
};

const oxv::Record<ReportOutputParams>& record_fields(oxv::Of<ReportOutputParams>) {
  using P = ReportOutputParams;
  static const oxv::Record<P> record("ReportOutputParams", {}, oxv::defaulted("dir", &P::dir),
                                     oxv::defaulted("name", &P::name));
  return record;
}

const oxv::Record<ReportCreateParams>& record_fields(oxv::Of<ReportCreateParams>) {
  using P = ReportCreateParams;
  static const oxv::Record<P> record("ReportCreateParams", {}, oxv::required("spec", &P::spec),
                                     oxv::defaulted("output", &P::output));
  return record;
}

constexpr std::string_view kDocxMedia = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

std::string rc_clean_name(std::string_view name) {
  std::string out;
  for (char c : name)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      out += c;
  if (out.empty() || out == "." || out == "..") return "report";
  return out;
}

// The output folder below the canonical workspace `root`, by its relative path: "dir" joined to the root
// with "." and ".." resolved by name, refused when that climbs out (an absolute folder elsewhere, or too
// many ".."). Links are not looked at here: the folder is made and entered below the workspace held open,
// where a link met on the way is refused.
agent_records::tool::ToolResult<stdfs::path> rc_output_relative(const stdfs::path& root, std::string_view dir) {
  const stdfs::path lexical = oxv::fs::normalize_lexical(root / stdfs::path(std::string(dir)));
  auto relative = oxv::fs::relative_below(lexical, root);
  if (!relative) return agent_records::tool::tool_error("report_output_escape: 输出路径超出工作区");
  return std::move(*relative);
}

std::string rc_display(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// A failed act below the workspace at `path`: a link or a swapped folder met reads as the program's one
// refusal naming the path (nothing was written there); anything else is the step's own text,
// "<code>: <path> (<cause>)".
agent_records::tool::ToolError rc_refusal(const stdfs::path& root, const stdfs::path& path, const oxv::fs::BeneathError& error,
                           std::string_view code) {
  if (error.link_met()) return agent_records::tool::ToolError(oxv::fs::beneath_refusal_text(root, path, error, code));
  return agent_records::tool::ToolError(std::string(code) + ": " + rc_display(path) + " (" + error.cause() + ")");
}

// Failed claims named in the message, and how much of each entry is shown: the message goes back to the
// model, the full list (every failed claim with its position, id and reason) rides in the details.
constexpr std::size_t kRcListedFailures = 20;
constexpr std::size_t kRcListedFailureBytes = 400;

agent_records::tool::ToolError rc_verification_failed(const report_writer::ClaimVerification& verification) {
  std::string message = "report_locator_verification_failed: " + std::to_string(verification.failures.size()) +
                        " 条定位符未通过复核";
  Json failed = Json::array();
  for (const auto& failure : verification.failed_claims)
    failed.push_back(Json{{"index", failure.index}, {"claim_id", failure.claim_id}, {"reason", failure.reason}});
  const std::size_t listed = std::min(kRcListedFailures, verification.failures.size());
  for (std::size_t i = 0; i < listed; ++i) {
    const std::string& entry = verification.failures[i];
    message += i == 0 ? "：" : "；";
    message += oxv::text::cut_to_bytes(entry, kRcListedFailureBytes);
    if (entry.size() > kRcListedFailureBytes) message += "…";
  }
  if (verification.failures.size() > listed)
    message += "；另有 " + std::to_string(verification.failures.size() - listed) + " 条未列出";
  agent_records::tool::ToolError error(std::move(message));
  error.details = Json{{"failures", std::move(failed)}};
  return error;
}

// One report file written into the output folder held open: a temporary sibling renamed over the name,
// so whatever stood there (a file, a link, a FIFO) is replaced and never written through.
agent_records::tool::ToolResult<void> rc_write(const oxv::fs::BeneathDir& folder, const stdfs::path& root, const stdfs::path& file,
                                std::string_view bytes) {
  if (auto written = folder.write_atomic(file.filename(), bytes); !written)
    return std::unexpected(rc_refusal(root, file, written.error(), "report_output_write"));
  return {};
}

// Sources a claim cites are held in memory together up to this many bytes, beside the cap on each file
// (the document readers' kInputMaxBytes).
constexpr uint64_t kRcSourcesTotalMaxBytes = uint64_t{256} << 20;
constexpr std::size_t kRcHashChunk = std::size_t{1} << 20;

struct RcSourceRead {
  std::string digest;
  std::optional<std::string> bytes;  // for a cited source only
};

class RcOpenSource {
 public:
  explicit RcOpenSource(int fd) : fd_(fd) {}
  RcOpenSource(const RcOpenSource&) = delete;
  RcOpenSource& operator=(const RcOpenSource&) = delete;
  ~RcOpenSource() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// "report_sources_too_large: 被引用来源合计超过 256 MiB 上限", naming the source that passed it when known.
std::string rc_too_large(const std::optional<std::string>& id) {
  std::string text = "report_sources_too_large: 被引用来源合计超过 " + std::to_string(kRcSourcesTotalMaxBytes >> 20) + " MiB 上限";
  if (id) text += "（来源 " + *id + "）";
  return text;
}

std::string rc_unreadable(const stdfs::path& path, std::string_view cause) {
  return "report_source_unreadable: " + path.string() + " (" + std::string(cause) + ")";
}

// One source file: opened as a regular file, its size under the per-file cap, its first bytes of the kind
// the source declares (or its path names), then either read whole (a cited source, counted against the
// total of `held` so far) or hashed in blocks without being kept. The bounds are asked between blocks.
agent_records::tool::ToolResult<RcSourceRead> rc_read_source(const stdfs::path& path, const std::string& id,
                                              const report_writer::SourceRef& source, bool cite, uint64_t held,
                                              const report_writer::VerifyBounds& bounds) {
  auto opened = oxv::fs::open_regular_file(path);
  if (!opened) return agent_records::tool::tool_error(rc_unreadable(path, opened.error().cause));
  const RcOpenSource fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return agent_records::tool::tool_error(rc_unreadable(path, std::strerror(errno)));
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (size > document_readers::kInputMaxBytes) return agent_records::tool::tool_error(rc_unreadable(path, std::strerror(EFBIG)));

  auto kind = source.effective_kind();
  if (!kind) return agent_records::tool::tool_error(kind.error());
  std::string head(report_writer::kSourceHeadBytes, '\0');
  ssize_t got = -1;
  do {
    got = ::pread(fd.get(), head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return agent_records::tool::tool_error(rc_unreadable(path, std::strerror(errno)));
  head.resize(static_cast<std::size_t>(got));
  if (!report_writer::source_head_matches(*kind, head))
    return agent_records::tool::tool_error("report_source_kind_mismatch: 来源 " + id + " 的文件内容不是 " + std::string(kind->text()) +
                            " 类型：" + path.string());

  RcSourceRead out;
  if (cite) {
    if (held + size > kRcSourcesTotalMaxBytes) return agent_records::tool::tool_error(rc_too_large(id));
    auto content = oxv::fs::read_open_file(fd.get(), document_readers::kInputMaxBytes);
    if (!content) return agent_records::tool::tool_error(rc_unreadable(path, content.error().cause));
    if (held + content->size() > kRcSourcesTotalMaxBytes) return agent_records::tool::tool_error(rc_too_large(id));
    out.digest = oxv::crypto::sha256_hex(*content);
    out.bytes = std::move(*content);
    return out;
  }
  oxv::crypto::Sha256 hasher;
  std::string block(kRcHashChunk, '\0');
  uint64_t total = 0;
  for (;;) {
    if (const std::string_view stop = bounds.stop(); !stop.empty()) return agent_records::tool::tool_error(std::string(stop));
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return agent_records::tool::tool_error(rc_unreadable(path, std::strerror(errno)));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > document_readers::kInputMaxBytes) return agent_records::tool::tool_error(rc_unreadable(path, std::strerror(EFBIG)));
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  out.digest = hasher.finish_hex();
  return out;
}

}  // namespace

std::string ReportCreateTool::description() const {
  return "基于本地混合文档（PDF/DOCX/XLSX/PNG）撰写带引用的报告：核对每份来源的路径与 SHA-256，为每条结论绑定来源路径、"
         "SHA-256 与定位符（页码/文档块/表格范围/图片尺寸），输出 Markdown 镜像 + DOCX + report_manifest.json 并登记到工件"
         "注册表。报告是新工件，绝不原地改写资料；定位符无法复核时宁可报错也不编造。返回工件 id，绝不返回字节。";
}

Json ReportCreateTool::params_schema() const {
  Json properties = Json::object();
  properties["spec"] = {{"type", "object"},
                        {"description",
                         "报告规格：title；sources 为 {来源id: {path, sha256?, kind?}}；sections 为 [{id, heading, claims, "
                         "conclusion?}]；claims 为 [{id, section, statement, source, locator:{kind: "
                         "page|docx_block|sheet_range|image, ...}, source_text?}]"}};
  Json output_properties = Json::object();
  output_properties["dir"] = {{"type", "string"}, {"description", "工作区相对输出目录，默认 reports"}};
  output_properties["name"] = {{"type", "string"}, {"description", "输出文件名主干（不含扩展名），默认 report"}};
  properties["output"] = {{"type", "object"}, {"properties", output_properties}};
  return {{"type", "object"}, {"properties", properties}, {"required", {"spec"}}};
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> ReportCreateTool::execute(Json args, const tool::ToolContext& context) const {
  auto params = oxv::decode<ReportCreateParams>(args);
  if (!params) return agent_records::tool::tool_error("参数无效：" + params.error());
  auto spec = report_writer::read_report_spec(params->spec);
  if (!spec) return agent_records::tool::tool_error("report_spec_invalid: " + spec.error());

  // The structure and its limits (sources, sections, claims, field lengths) are checked before any source
  // is read or claim verified: an oversized spec is refused at once instead of after a long verification.
  if (auto valid = report_writer::validate(*spec); !valid) return agent_records::tool::tool_error(valid.error());

  report_writer::VerifyBounds bounds;
  bounds.cancelled = [&context] { return context.cancel.is_cancelled(); };
  bounds.deadline = std::chrono::steady_clock::now() + report_writer::kVerificationBudget;

  // Only the sources a claim cites are kept in memory (within kRcSourcesTotalMaxBytes together); the others
  // are hashed as they are read, for the manifest.
  std::set<std::string_view> cited;
  for (const report_writer::Claim& claim : spec->claims) cited.insert(claim.source);
  // The cited sources' sizes together, as they stand before any is read: a spec citing more than the total
  // allows is refused before its sources are read (each is counted again as it is read).
  uint64_t cited_size = 0;
  for (const auto& [id, source] : spec->sources) {
    if (!cited.contains(id)) continue;
    auto resolved = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, source.path);
    std::error_code size_error;
    const uint64_t size = resolved ? stdfs::file_size(*resolved, size_error) : 0;
    if (!size_error) cited_size += size;
  }
  if (cited_size > kRcSourcesTotalMaxBytes) return agent_records::tool::tool_error(rc_too_large(std::nullopt));

  report_writer::SourceBytes bytes;
  uint64_t held = 0;
  for (auto& [id, source] : spec->sources) {
    if (const std::string_view stop = bounds.stop(); !stop.empty()) return agent_records::tool::tool_error(std::string(stop));
    auto resolved = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, source.path);
    if (!resolved) return agent_records::tool::tool_error("report_source_unreadable: " + id + " (" + resolved.error().message + ")");
    auto read = rc_read_source(*resolved, id, source, cited.contains(id), held, bounds);
    if (!read) return std::unexpected(read.error());
    if (!oxv::text::trim(source.sha256).empty() && source.sha256 != read->digest)
      return agent_records::tool::tool_error("report_source_sha_mismatch: 来源 " + id + " 的 SHA-256 与磁盘不一致");
    source.sha256 = std::move(read->digest);
    if (read->bytes) {
      held += read->bytes->size();
      bytes.emplace(id, std::move(*read->bytes));
    }
  }
  auto verification = report_writer::verify_all_claims(*spec, bytes, bounds);
  if (!verification) return agent_records::tool::tool_error(verification.error());
  if (!verification->failures.empty()) return std::unexpected(rc_verification_failed(*verification));
  auto rendered = report_writer::render(*spec);
  if (!rendered) return agent_records::tool::tool_error(rendered.error());

  std::error_code ec;
  const stdfs::path root = stdfs::canonical(context.workspace, ec);
  if (ec) return agent_records::tool::tool_error("工作区根目录无法访问：" + ec.message());
  auto relative = rc_output_relative(root, params->output.dir);
  if (!relative) return std::unexpected(relative.error());
  // The folder is made and held open below the workspace; the open-document check and the three writes
  // go through it, so a folder swapped for a link during the call cannot carry a file outside.
  auto top = path_guard::open_workspace_root(root);
  if (!top) return std::unexpected(top.error());
  const stdfs::path folder_path = relative->empty() ? root : root / *relative;
  auto folder = top->make_dirs(*relative, 0755);
  if (!folder) return std::unexpected(rc_refusal(root, folder_path, folder.error(), "report_output_mkdir"));
  const std::string stem = rc_clean_name(params->output.name);
  const stdfs::path md = folder_path / (stem + ".md");
  const stdfs::path docx = folder_path / (stem + ".docx");
  const stdfs::path manifest = folder_path / (stem + ".manifest.json");
  // Only a document that is there, as a file of the folder held open, can be open in an editor.
  if (auto there = folder->stat(docx.filename()); there && S_ISREG(there->st_mode))
    if (auto allowed = office_open_lock::ensure_not_open_locked(docx, false); !allowed)
      return agent_records::tool::tool_error(allowed.error());
  if (auto ok = rc_write(*folder, root, md, rendered->markdown); !ok) return std::unexpected(ok.error());
  if (auto ok = rc_write(*folder, root, docx, rendered->docx); !ok) return std::unexpected(ok.error());
  std::string manifest_text;
  try {
    manifest_text = oxv::json::pretty(rendered->manifest);
  } catch (const std::exception& error) {
    return agent_records::tool::tool_error(std::string("report_manifest_encode: ") + error.what());
  }
  if (auto ok = rc_write(*folder, root, manifest, manifest_text); !ok) return std::unexpected(ok.error());

  const auto project_id = artifact::run_project_id(context);
  if (!project_id) return agent_records::tool::tool_error("report_create 需要项目作用域（当前运行未绑定项目）");
  const auto& session_id = context.identity.session_id;
  if (!session_id || session_id->empty()) return agent_records::tool::tool_error("report_create 需要会话作用域（当前运行未绑定会话）");
  auto store = artifact::artifacts_service(context.services);
  if (!store) return agent_records::tool::tool_error(store.error());
  const std::string run_id(oxv::text::trim(context.identity.run_id));
  std::string ids[3];
  const std::pair<const stdfs::path*, std::string_view> files[3] = {
      {&docx, kDocxMedia}, {&manifest, "application/json"}, {&md, "text/markdown"}};
  for (int i = 0; i < 3; ++i) {
    auto record = register_report_artifact(**store, *project_id, *session_id, run_id, context.workspace,
                                           *files[i].first, files[i].second);
    if (!record) return std::unexpected(record.error());
    ids[i] = record->artifact_id;
  }
  Json report = Json::object();
  report["markdown"] = ids[2];
  report["docx"] = ids[0];
  report["manifest"] = ids[1];
  Json result = Json::object();
  result["ok"] = true;
  result["report"] = std::move(report);
  result["output_dir"] = params->output.dir;
  result["verified_claims"] = verification->verified_claims;
  result["total_claims"] = verification->total_claims;
  result["bytes_omitted"] = true;
  agent_records::tool::ToolOutput output;
  output.structured = std::move(result);
  return output;
}

agent_records::tool::ToolResult<artifact_store::ArtifactRecord> register_report_artifact(
    artifact_store::ArtifactStore& store, const std::string& project_id, const std::string& session_id,
    const std::string& run_id, const stdfs::path& workspace, const stdfs::path& file, std::string_view media_type) {
  std::error_code ec;
  const stdfs::path root = stdfs::canonical(workspace, ec);
  if (ec) return agent_records::tool::tool_error("工作区根目录无法访问：" + ec.message());
  // The file is named as written, below the canonical workspace, and never resolved: a link swapped in at
  // its name or on its way since the write would lead elsewhere. The store reaches it without following
  // any link (refuse_links) and measures what it opened.
  const auto below = oxv::fs::relative_below(file, root);
  if (!below || below->empty()) return agent_records::tool::tool_error("工件路径超出工作区范围");
  std::string relative = oxv::text::to_valid_utf8(below->generic_string());
  std::replace(relative.begin(), relative.end(), '\\', '/');
  artifact_store::ArtifactRegistration registration;
  registration.location = {artifact_store::LocationKind::project_relative, relative};
  registration.project_id = project_id;
  registration.session_id = session_id;
  registration.run_id = run_id;
  registration.tool_id = "report_create";
  registration.provider_module_id = std::string(tool::kCoreDesktopProvider);
  registration.media_type = std::string(media_type);
  registration.provenance_status = artifact_store::ProvenanceStatus::verified;
  registration.provenance_summary = "Produced by report_create with verified locators";
  registration.quarantine_status = artifact_store::QuarantineStatus::not_required;
  registration.refuse_links = true;
  auto record = store.register_artifact(registration);
  if (!record) return agent_records::tool::tool_error(record.error());
  return *record;
}

}  // namespace agent::tools::report
