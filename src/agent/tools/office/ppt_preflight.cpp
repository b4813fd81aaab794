/*
 * Judges a deck request without generating the deck, taking it either from the arguments or from
 * the sidecar saved beside a finished deck. With a target, `execute` has the loader tie the
 * sidecar to the deck's current bytes and hand over the saved request; without one it assembles
 * the request itself, resolving the template path and confining the images. Both ways end in
 * preflight_request, which joins the line measures, page findings, design review and template
 * review into one verdict. A step that fails ends the call with a tool error, while findings in a
 * request that could be judged give "needs_fix".
 */
#include "agent/tools/office/ppt_preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "agent/tools/office/office_checks.h"
#include "agent/tools/office/office_rules.h"
#include "agent/tools/office/office_schema.h"
#include "common/text.h"
#include "office_engine/template_trust.h"
#include "path_guard/tool_paths.h"
#include "pptx_gen/design_contract.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/host_lines.h"
#include "deck_render/host_lines.h"

namespace agent::tools::office {

namespace {

// 16 x 1024 x 1024 bytes. The refusal in load_target_preflight_request spells out 16MiB, so the
// two have to change together.
constexpr uint64_t kSidecarLimit = 16777216;

// With the error_code overload a path that is missing or cannot be examined counts as not regular
// instead of throwing.
bool is_regular(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

oxv::Json issues_json(const std::vector<pptx_gen::page_ir::PageIrIssue>& issues) {
  oxv::Json out = oxv::Json::array();
  for (const auto& issue : issues) {
    oxv::Json item = oxv::Json::object();
    // Null marks a finding that belongs to the whole document; the key is present either way.
    item["page"] = issue.page ? oxv::Json(*issue.page) : oxv::Json(nullptr);
    item["code"] = issue.code;
    item["message"] = issue.message;
    out.push_back(std::move(item));
  }
  return out;
}

// A regular file opened without blocking (a FIFO or device put in the deck's place never holds the run):
// its bytes, up to `limit` when one is given.
struct OpenedFile {
  // The struct owns the descriptor and -1 means nothing to close, so a failed open is destroyed
  // without a close. It travels in a unique_ptr; a copy would close the same descriptor twice.
  int fd = -1;
  uint64_t size = 0;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
};

oxv::Result<std::unique_ptr<OpenedFile>> open_regular(const std::filesystem::path& path) {
  auto file = std::make_unique<OpenedFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file->fd < 0) return oxv::fail(std::strerror(errno));
  struct stat st {};
  // The type and size are asked of the open descriptor, not of the path, so they describe the very
  // file that read_all reads even if the name is replaced meanwhile.
  if (::fstat(file->fd, &st) != 0) return oxv::fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return oxv::fail(path.string() + " is not a regular file");
  file->size = static_cast<uint64_t>(st.st_size);
  return file;
}

oxv::Result<std::string> read_all(OpenedFile& file) {
  std::string bytes;
  bytes.reserve(file.size);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal before any data arrived is repeated, not reported as a
      // failure.
      if (errno == EINTR) continue;
      return oxv::fail(std::strerror(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// What a saved deck's lines were measured by: the host's measures it was written with.
oxv::Json saved_line_prediction(const oxv::Json& request) {
  // preflight_request comes here only after finding host lines in the request, so the empty host
  // name is just the fallback for a request without them.
  const auto table = pptx_gen::host_lines_of(request);
  return oxv::Json{{"basis", "host_measured"},
                   {"host_measured", true},
                   {"host", table ? table->host : std::string()},
                   {"message", "该文件生成时按宿主 " + (table ? table->host : std::string()) +
                                   " 实测的行距、首行位置与字宽断行并定高，预检按同一组实测值复核。"}};
}

// A create that would stop before generating makes the verdict "needs_fix", with the stop's code and
// message among the errors.
void add_create_stop(oxv::Json& verdict, const oxv::Json& stop) {
  // A missing value and one that is not a string both give none, which lets the fallbacks below
  // chain.
  auto text_at = [&](const char* pointer) {
    const oxv::Json* value = oxv::json::pointer(stop, pointer);
    return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
  };
  oxv::Json issue = oxv::Json::object();
  issue["page"] = nullptr;
  // The first code found wins: the error's own, then the reason code, then a fixed one. A stop
  // that holds only a reason_code is listed under that code.
  issue["code"] = text_at("/error/code").value_or(text_at("/reason_code").value_or("ppt_create_stopped"));
  std::string message = text_at("/error/message").value_or("");
  // A stop without an error message is described by its design review errors, as compact JSON;
  // with neither, the message stays empty.
  if (message.empty())
    if (const oxv::Json* errors = oxv::json::pointer(stop, "/design_review/errors")) message = oxv::json::compact(*errors);
  issue["message"] = std::move(message);
  // `verdict` must come from preflight_request, which has already made "errors" an array.
  verdict["errors"].push_back(std::move(issue));
  // `ok` and `status` say the same thing in two forms and have to change together, or a verdict
  // that had passed would contradict its own errors.
  verdict["ok"] = false;
  verdict["status"] = "needs_fix";
}

}  // namespace

// The workspace and read roots are tried first and the template library second, so a name found in
// both gives the file from the roots. The extension is tested on the name given and again on the
// resolved file, because a link may lead to a file of another type.
agent_records::tool::ToolResult<std::filesystem::path> resolve_template_path(const std::filesystem::path& workspace,
                                                              const std::vector<std::filesystem::path>& read_roots,
                                                              std::string_view path) {
  const std::string trimmed(oxv::text::trim(path));
  if (!office_engine::is_pptx_or_potx_path(std::filesystem::path(trimmed)))
    return agent_records::tool::tool_error("template.path 必须指向 .pptx / .potx 模板文件");
  if (auto resolved = path_guard::resolve_in_read_roots(workspace, read_roots, path);
      resolved && is_regular(*resolved) && office_engine::is_pptx_or_potx_path(*resolved))
    return *resolved;
  if (auto library = office_engine::office_templates_dir()) {
    // A relative name is taken below the library: "a.pptx" becomes <library>/a.pptx. An absolute
    // path is kept as it is and has to pass the same containment test.
    const std::filesystem::path candidate = trimmed.starts_with("/") ? std::filesystem::path(trimmed) : *library / trimmed;
    std::error_code ec;
    // Links and ".." are resolved before the containment test, so "../a.pptx" is judged by where
    // it really leads. A file that does not exist sets `ec` and falls through to the refusal.
    const auto canonical = std::filesystem::canonical(candidate, ec);
    if (!ec && path_guard::path_within_root(canonical, *library) && canonical != *library && is_regular(canonical) &&
        office_engine::is_pptx_or_potx_path(canonical))
      return canonical;
  }
  return agent_records::tool::tool_error(
      "template.path 不在允许范围内：模板必须位于工作区、引用目录或 ~/.oxvantis/office/templates/ 模板库中，请让用户先把模板文件放进来");
}

agent_records::tool::ToolResult<TargetPreflight> load_target_preflight_request(const oxv::Json& args,
                                                                const std::filesystem::path& workspace,
                                                                const std::vector<std::filesystem::path>& read_roots) {
  const oxv::Json* target = args.is_object() && args.contains("target") ? &args["target"] : nullptr;
  if (!target || !target->is_string()) return agent_records::tool::tool_error("缺少 target");
  // The mere presence of one of these keys is refused, even with a null value: the saved request
  // must be the only source of what is judged.
  for (const char* key : {"page_ir", "outline", "template_path", "template_mode", "deck_style", "design_plan", "qa_policy",
                          "template_contract", "template_contract_policy", "template_requirement_coverage"})
    if (args.contains(key)) return agent_records::tool::tool_error("target 预检只能使用当前 SHA 绑定参数，不能混入 inline 参数");
  auto deck = path_guard::resolve_in_read_roots(workspace, read_roots, target->get_ref<const std::string&>());
  if (!deck) return std::unexpected(deck.error());
  if (!has_pptx_extension(*deck)) return agent_records::tool::tool_error("target 必须是已生成的 PPTX");
  std::filesystem::path sidecar_path = *deck;
  // "/w/a.pptx" gives "/w/a.resolved.json"; replace_extension adds the dot itself.
  sidecar_path.replace_extension("resolved.json");
  // The sidecar passes the root check in its own right, since the deck being inside the roots does
  // not show where a link under the sidecar's name leads.
  auto sidecar_resolved = path_guard::resolve_in_read_roots(workspace, read_roots, sidecar_path.string());
  if (!sidecar_resolved) return std::unexpected(sidecar_resolved.error());

  auto sidecar_file = open_regular(*sidecar_resolved);
  if (!sidecar_file) return agent_records::tool::tool_error(sidecar_file.error());
  if ((*sidecar_file)->size > kSidecarLimit) return agent_records::tool::tool_error("resolved sidecar 超过 16MiB 限制");
  auto sidecar_bytes = read_all(**sidecar_file);
  if (!sidecar_bytes) return agent_records::tool::tool_error(sidecar_bytes.error());
  auto sidecar = oxv::json::parse(*sidecar_bytes);
  if (!sidecar) return agent_records::tool::tool_error(sidecar.error());

  auto facts = deck_file_facts(*deck);
  if (!facts) return agent_records::tool::tool_error(facts.error());
  // A hash that is missing or not a string is treated like one that differs. A deck edited after
  // generation has another SHA-256 and is refused here, before its old request can be judged as if
  // it described the new content.
  const oxv::Json* bound = sidecar->is_object() && sidecar->contains("pptx_sha256") ? &(*sidecar)["pptx_sha256"] : nullptr;
  if (!bound || !bound->is_string() || bound->get_ref<const std::string&>() != facts->sha256)
    return agent_records::tool::tool_error("ppt_preflight_stale: resolved sidecar 与当前 PPTX SHA 不一致");
  // The saved template path is plain data from a file, so it goes through the same check as one
  // given inline, against the roots of the present run. A template that has since been moved away
  // ends the load.
  if (const oxv::Json* template_path = oxv::json::pointer(*sidecar, "/template/path");
      template_path && template_path->is_string()) {
    auto resolved = resolve_template_path(workspace, read_roots, template_path->get_ref<const std::string&>());
    if (!resolved) return std::unexpected(resolved.error());
    (*sidecar)["template"]["path"] = resolved->string();
  }
  auto document = pptx_gen::PptxDocument::open(*deck);
  if (!document) return agent_records::tool::tool_error(document.error());
  const std::size_t slides = document->slides.size();
  // expected_pages is optional here, but once the key is present it must match: for 12 slides, 12
  // passes while 11, "12" and null are refused. A deck without slides is refused in any case.
  const oxv::Json* expected = args.contains("expected_pages") ? &args["expected_pages"] : nullptr;
  const auto expected_n = expected && expected->is_number_integer() ? oxv::json::as_u64(*expected) : std::nullopt;
  if (slides == 0 || (expected && (!expected_n || *expected_n != slides)))
    return agent_records::tool::tool_error("expected_pages 与当前 PPTX 页数不一致");
  return TargetPreflight{std::move(*sidecar), std::move(*deck), slides};
}

agent_records::tool::ToolResult<oxv::Json> preflight_request(oxv::Json request, std::size_t expected_pages, oxv::Json target) {
  // A saved deck is judged by the measures it was written with; a new request by the host's own lines,
  // measured now once where the host has not measured its faces yet.
  oxv::Json line_prediction = target.is_null() || !pptx_gen::host_lines_of(request)
                                  ? deck_render::measure_request_host_lines(request)
                                  : saved_line_prediction(request);
  auto findings = pptx_gen::engine::preflight_page_ir(request, expected_pages);
  if (!findings) return agent_records::tool::tool_error(findings.error());
  // The clone parameters are checked only for mode "clone" with an outline present; other requests
  // go straight on to the template contract.
  const oxv::Json* mode = oxv::json::pointer(request, "/template/mode");
  if (mode && mode->is_string() && mode->get_ref<const std::string&>() == "clone" && request.contains("outline"))
    if (auto error = pptx_gen::engine::preflight_clone_params(request)) return agent_records::tool::tool_error(*error);
  // Has to come before the two reviews, which read the same request and would otherwise judge it
  // without the hydrated contract.
  if (auto error = pptx_gen::engine::hydrate_template_contract(request)) return agent_records::tool::tool_error(*error);
  // No template review becomes JSON null, which counts as passed below and is reported as null in
  // the verdict.
  oxv::Json template_review = pptx_gen::engine::template_contract_review(request).value_or(oxv::Json(nullptr));
  oxv::Json design_review = pptx_gen::design_contract::validate(request);
  // Only an explicit true passes: a design review that is not an object or has no "ok" makes the
  // verdict "needs_fix".
  const bool design_ok = design_review.is_object() && design_review.contains("ok") && design_review["ok"] == true;
  const oxv::Json* template_verdict = oxv::json::pointer(template_review, "/ok");
  const bool template_ok = template_review.is_null() || (template_verdict && *template_verdict == true);
  // Warnings do not weigh in: no errors, three warnings and two good reviews still give "passed".
  const bool ok = findings->errors.empty() && design_ok && template_ok;
  oxv::Json result = oxv::Json::object();
  result["ok"] = ok;
  result["status"] = ok ? "passed" : "needs_fix";
  // Both reviews are moved out here, after their verdicts were read; template_verdict points into
  // one of them and must not be used from this point on.
  result["design_review"] = std::move(design_review);
  result["template_review"] = std::move(template_review);
  result["errors"] = issues_json(findings->errors);
  result["warnings"] = issues_json(findings->warnings);
  result["expected_pages"] = expected_pages;
  result["target"] = std::move(target);
  result["line_prediction"] = std::move(line_prediction);
  return result;
}

PptPreflightTool::PptPreflightTool() : BuiltinTool("ppt_preflight") {}

std::string PptPreflightTool::description() const { return ppt_preflight_description(); }

// Built once: the schema is fixed, and every run's tool list asks for it.
oxv::Json PptPreflightTool::params_schema() const {
  static const oxv::Json schema = ppt_preflight_params_schema();
  return schema;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> PptPreflightTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  // Arguments that are not an object are treated as empty and so end in the
  // ppt_preflight_input_required refusal.
  if (!args.is_object()) args = oxv::Json::object();
  agent_records::tool::ToolOutput output;
  // The key alone selects target mode. A null target is not taken for an inline request; the
  // loader refuses it.
  if (args.contains("target")) {
    auto loaded = load_target_preflight_request(args, context.workspace, context.read_roots);
    if (!loaded) return std::unexpected(loaded.error());
    if (!loaded->request.contains("page_ir") || loaded->request["page_ir"].is_null())
      return agent_records::tool::tool_error(
          "page_ir_missing_in_saved_deck: 当前文件生成时未提供页面结构合同，重复预检不会补齐。保留现有文件并报告该门禁未运行；新建稿必须先提交完整 "
          "page_ir 通过预检，不得伪造旧文件合同或标记通过。");
    // The slide count of the opened deck serves as the expected page count, so the saved request
    // is held against the pages the file really has.
    auto verdict = preflight_request(std::move(loaded->request), loaded->slide_count, oxv::Json(loaded->deck.string()));
    if (!verdict) return std::unexpected(verdict.error());
    output.structured = std::move(*verdict);
    return output;
  }
  if (!args.contains("page_ir"))
    return agent_records::tool::tool_error(
        "ppt_preflight_input_required: 已生成文件请只传 target=当前PPTX路径；新建请传完整 page_ir 和 expected_pages。不能对空参数反复预检。");
  // An absent expected_pages is read as null, fails the integer test and gets the same refusal as
  // 0 or 501; 1 and 500 are accepted.
  const oxv::Json& pages = args.contains("expected_pages") ? args["expected_pages"] : oxv::Json(nullptr);
  const auto expected = pages.is_number_integer() ? oxv::json::as_u64(pages) : std::nullopt;
  if (!expected || *expected < 1 || *expected > 500) return agent_records::tool::tool_error("expected_pages 必须为 1..500");
  oxv::Json request = oxv::Json::object();
  request["page_ir"] = args["page_ir"];
  request["qa_policy"] = args.contains("qa_policy") ? args["qa_policy"] : oxv::Json("required");
  // Keys that were not given stay absent instead of becoming null, so tests with contains(), like
  // the one for the outline below, keep their meaning.
  for (const char* key : {"deck_style", "design_plan", "outline", "design_contract", "template_contract",
                          "template_contract_policy", "template_requirement_coverage", "max_page_count"})
    if (args.contains(key)) request[key] = args[key];
  // The page count the run asked for bounds the clone plan and the template contract as in ppt_create.
  apply_requested_pages(context.requested_pages, request);
  if (args.contains("template_path") && args["template_path"].is_string()) {
    auto path = resolve_template_path(context.workspace, context.read_roots, args["template_path"].get<std::string>());
    if (!path) return std::unexpected(path.error());
    std::string mode = "clone";
    if (args.contains("template_mode")) {
      const oxv::Json& given = args["template_mode"];
      // A mode that is not a string becomes an empty text and is refused with the unknown names;
      // only a missing key falls back to "clone".
      const std::string text = given.is_string() ? given.get<std::string>() : std::string();
      if (text != "clone" && text != "brand" && text != "strict")
        return agent_records::tool::tool_error("template_mode 必须为 clone、brand 或 strict，且与生成一致");
      mode = text;
    }
    // The resolved path is stored, not the one given, so later steps open the file that was
    // checked.
    request["template"] = oxv::Json{{"path", path->string()}, {"mode", mode}};
  }
  // The request as ppt_create would take it: what create refuses is refused here in the same words, and
  // what would end create before generating is a finding of the verdict. A Page IR checked on its own,
  // without the outline create will be given, is judged by the preflight's own checks only: create's
  // outline checks have nothing to count yet.
  // The pictures are looked for where ppt_create will look: inside the roots, relative to the workspace.
  if (auto step = confine_page_ir_images(context, request); step && step->error)
    return std::unexpected(std::move(*step->error));
  // The create check gets its own copy, made after the template and images were settled; what it
  // changes there does not reach the request judged below.
  oxv::Json as_created = request;
  std::optional<oxv::Json> stop;
  if (request.contains("outline")) {
    if (auto step = check_create_request(context, as_created)) {
      // Three outcomes: no step means create would go on, an error ends this call, and a result is
      // kept until there is a verdict to add it to.
      if (step->error) return std::unexpected(std::move(*step->error));
      stop = std::move(step->result);
    }
  }
  // The null target marks inline mode, so the lines are measured by the present host even if the
  // request carries saved measures.
  auto verdict = preflight_request(std::move(request), static_cast<std::size_t>(*expected), oxv::Json(nullptr));
  if (!verdict) return std::unexpected(verdict.error());
  // Added last because it overrides the outcome: a request that passed the preflight's own checks
  // still becomes "needs_fix" when create would stop.
  if (stop) add_create_stop(*verdict, *stop);
  output.structured = std::move(*verdict);
  return output;
}

}  // namespace agent::tools::office
