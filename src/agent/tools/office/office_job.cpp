/*
 * Runs one office tool call from decoded arguments to the result the model reads. The steps before
 * the engine return an empty Step to go on, or one holding a result or an error, which finish
 * turns into the tool's answer. A Job gathers what those steps establish: the rewritten params,
 * the checked template path, the page demand, the pinned edit target and a pending state
 * transaction. Opening an existing deck takes its own road and returns early; the other actions
 * share the asset policy, the engine call, output verification and the state commit. That order
 * matters, since a deck is announced after its state is committed, and cancellation is polled at
 * named stages between the steps.
 */
#include "agent/tools/office/office_job.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/tools/office/asset_tools.h"
#include "agent/tools/office/create_stages.h"
#include "agent/tools/office/deck_commit.h"
#include "agent/tools/office/deck_patch.h"
#include "agent/tools/office/design_review.h"
#include "agent/tools/office/external_edit.h"
#include "agent/tools/office/office_checks.h"
#include "agent/tools/office/office_rules.h"
#include "agent/tools/office/office_schema.h"
#include "agent/tools/office/ppt_preflight.h"
#include "agent_records/presentation_engine.h"
#include "agent_records/service_registry.h"
#include "common/fs.h"
#include "common/json_member.h"
#include "common/text.h"
#include "common/timing.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/office_job.h"
#include "office_engine/ppt_design_planner.h"
#include "office_engine/ppt_reference_style.h"
#include "office_engine/utilities.h"
#include "path_guard/tool_paths.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/native_edit/project.h"

namespace agent::tools::office {

namespace {

using oxv::Json;
using tool::ToolContext;
using agent_records::tool::ToolError;
using Step = CheckStep;

// A cancelled run ends with a result object and not with an error, so the model can read at which
// stage the call stopped.
Step stage(const ToolContext& context, std::string_view name) {
  if (auto cancelled = stage_cancellation(context.cancel, name)) return end_with(std::move(*cancelled));
  return std::nullopt;
}

// The first character must be a lowercase letter; digits and underscores are accepted after it.
// "native_pptx_extension_required" passes, while "Cannot open", "2nd_try" and an empty text do
// not.
bool is_snake_case_code(std::string_view text) {
  if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Everything one call carries from preparation to the engine and back.
struct Job {
  std::string action;
  Json params;
  // Set by prepare_create_request for a create and by prepare_edit_road for a template-bound edit;
  // empty otherwise. It is handed to the engine as the template it may open.
  std::optional<std::filesystem::path> verified_template;
  // Filled after the create preparation, because that step writes the run's page count into the
  // params. An inspect keeps the defaults.
  PageDemand demand;
  // The workspace deck a "ppt_edit" names, pinned before the job and checked again after it.
  std::optional<DeckFileFacts> edit_target;
  // The state transaction a deck_patch prepared; committed only after the job attested every operation.
  std::optional<Json> transaction;
};

// ---- ppt_create, block B

struct OutputChoice {
  // Path as resolved inside the workspace or the desktop folder, not the text the caller sent.
  std::filesystem::path file;
  bool on_desktop = false;
};

// Builds a name from the first outline title when the request names no file. "Q1/Q2: Plan" loses
// the slash and the colon and becomes "Q1Q2 Plan.pptx".
std::string default_file_name(const Json& params) {
  std::string title = "沃凡缇演示";
  if (const Json* first = oxv::json::pointer(params, "/outline/0/title"); first && first->is_string())
    title = first->get<std::string>();
  std::string kept;
  // The title is walked as whole code points, so dropping a character cannot leave part of a
  // multi-byte one behind.
  for (char32_t c : oxv::text::to_chars32(title)) {
    if (c == U'\t' || c == U'\n' || c == U'\r' || c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' ||
        c == U'>' || c == U'?' || c == U'\\' || c == U'|')
      continue;
    oxv::text::append_utf8(kept, c);
  }
  std::string name(oxv::text::trim(oxv::text::first_chars(kept, 48)));
  if (name.empty()) name = "沃凡缇演示";
  return name + ".pptx";
}

// Decides which root the requested path belongs to. An explicit destination is binding: a path
// that fits only the other root is a conflict, not a silent switch. Without a destination the
// workspace is tried first, then the desktop folder.
agent_records::tool::ToolResult<OutputChoice> resolve_output(const ToolContext& context, const std::filesystem::path& workspace,
                                              std::optional<std::string> destination, const std::string& requested) {
  // The variant holds one alternative at a time, so at most one of the two pointers below is set.
  // Both null means this run has no desktop folder to write to.
  const auto& desktop = context.desktop_output.value;
  const auto* folder = std::get_if<tool::DesktopOutput::Folder>(&desktop);
  const auto* unavailable = std::get_if<tool::DesktopOutput::Unavailable>(&desktop);
  auto unavailable_error = [&] { return std::unexpected(coded_refusal("desktop_output_unavailable", unavailable->message)); };
  auto in_desktop = [&]() -> agent_records::tool::ToolResult<std::filesystem::path> {
    // Dereferences folder, so each caller tests that pointer first.
    return path_guard::resolve_in_named_root(folder->path, requested, "桌面目录");
  };
  if (destination == "workspace") {
    auto resolved = path_guard::resolve_in_workspace(workspace, requested);
    if (resolved) return OutputChoice{*resolved, false};
    // The path did not fit the workspace. When the desktop is unavailable that reason is reported,
    // since whether the path lies there cannot be tested.
    if (unavailable) return unavailable_error();
    if (folder && in_desktop())
      return std::unexpected(coded_refusal("output_destination_conflict", "output_destination=workspace 与显式桌面路径冲突"));
    return std::unexpected(resolved.error());
  }
  if (destination == "desktop") {
    if (unavailable) return unavailable_error();
    if (!folder)
      return std::unexpected(coded_refusal("desktop_output_not_authorized",
                                           "当前用户提示词未明确授权保存到桌面；请改为 workspace，或让用户明确要求保存到桌面"));
    auto resolved = in_desktop();
    if (resolved) return OutputChoice{*resolved, true};
    // Resolved a second time just to choose the message: a path that fits the workspace
    // contradicts the stated destination, while one that fits neither root keeps the desktop
    // resolver's own error.
    if (path_guard::resolve_in_workspace(workspace, requested))
      return std::unexpected(coded_refusal("output_destination_conflict", "output_destination=desktop 与显式工作区路径冲突"));
    return std::unexpected(resolved.error());
  }
  // A path that resolves in the workspace is accepted even when the desktop is unavailable; that
  // state matters only once the workspace has refused it.
  if (auto resolved = path_guard::resolve_in_workspace(workspace, requested)) return OutputChoice{*resolved, false};
  if (unavailable) return unavailable_error();
  if (folder)
    if (auto resolved = in_desktop()) return OutputChoice{*resolved, true};
  return std::unexpected(coded_refusal("output_path_outside_allowed_roots",
                                       "ppt_create 输出路径既不在工作区也不在本次授权的桌面目录内：" + requested));
}

// Second half of the create preparation, run after the count checks: it fixes the output path,
// adds the reference style, lets the planner work or bypasses it, and then checks the planned
// request. The request head and the output path come first, so a bad one ends the call before the
// style analysis and the planner run.
Step prepare_block_b(const ToolContext& context, Job& job) {
  Json& params = job.params;
  if (auto step = check_request_head(params)) return step;
  std::error_code ec;
  // The error_code overload reports a missing or unreadable workspace as a failed step instead of
  // throwing.
  const auto workspace = std::filesystem::canonical(context.workspace, ec);
  if (ec) return fail_with("工作区路径无法规范化：" + context.workspace.string() + " (" + ec.message() + ")");

  std::optional<std::string> destination;
  // An explicit null counts as not given, which leaves the choice of root to resolve_output.
  if (params.contains("output_destination") && !params["output_destination"].is_null()) {
    const Json& d = params["output_destination"];
    if (!d.is_string() || (d != "workspace" && d != "desktop"))
      return fail_with(coded_refusal("invalid_output_destination", "ppt_create.output_destination 只能是 workspace 或 desktop"));
    destination = d.get<std::string>();
  }
  const auto save_path = oxv::json::trimmed_string(params, "save_path");
  const auto output_path = oxv::json::trimmed_string(params, "output_path");
  // Both keys may be present as long as their trimmed values are equal; save_path is then the one
  // used.
  if (save_path && output_path && *save_path != *output_path)
    return fail_with(coded_refusal("output_path_conflict", "ppt_create 的 save_path 与 output_path 同时存在且不一致"));
  const std::string requested = save_path ? *save_path : output_path ? *output_path : default_file_name(params);
  auto output = resolve_output(context, workspace, destination, requested);
  if (!output) return fail_with(output.error());
  if (!has_pptx_extension(output->file)) return fail_with("ppt_create 的 output_path/save_path 必须以 .pptx 结尾");
  // From here on the request carries one absolute answer: save_path holds the resolved file, its
  // alias is gone, and output_destination is always set. application_office_engine reads that last
  // key to pick the root for writing.
  params["save_path"] = output->file.string();
  params.erase("output_path");
  params["output_destination"] = output->on_desktop ? "desktop" : "workspace";

  if (auto step = check_template_title_capacity(params)) return step;
  if (auto step = stage(context, "before_reference_style")) return step;
  // Reference pictures or an older deck become a controlled style profile; without one nothing is written.
  const ppt_reference_style::ReferenceRun reference_run{context.workspace, context.read_roots, context.cancel};
  // The profile is stored in params before the planner is called, so the planner receives it with
  // the request. The callback returns true to continue.
  if (auto profile = ppt_reference_style::analyze_style_references(params, context.gateway_token, reference_run,
                                                                   [&context] { return !context.cancel.is_cancelled(); }))
    params["_reference_style"] = profile->to_json();
  if (auto step = stage(context, "before_design_planner")) return step;
  // Taken from the request before planning, since the planner may rewrite the fields it depends
  // on; carry_over needs the earlier answer.
  const bool pagination_allowed = table_pagination_allowed(params);
  Json planned;
  Json record;
  // A template clone or a given page IR already fixes the design, so the planner is skipped and a
  // record says why. A request that is both is recorded as a clone.
  if (pptx_gen::engine::is_clone_request(params) || params.contains("page_ir")) {
    planned = params;
    record = execution_record(pptx_gen::engine::is_clone_request(params) ? "template_clone_authoritative"
                                                                         : "explicit_page_ir");
  } else {
    // The planner may rewrite the outline, style and visuals; what the caller owns is put back below.
    auto pass = ppt_design_planner::run_design_planner(
        context.gateway_token, params, job.demand.strict, job.demand.expected, context.model, context.reasoning_effort,
        [&context] { return !context.cancel.is_cancelled(); });
    planned = std::move(pass.params);
    record = std::move(pass.execution);
  }
  if (auto step = stage(context, "after_design_planner")) return step;
  // Must run before the move on the next line: params still holds the request as it was before the
  // planner, which is the source of the keys put back.
  carry_over(params, planned, record, pagination_allowed);
  params = std::move(planned);
  // The planner may have replaced the visuals, so paths confined during the earlier preparation
  // say nothing about the ones now in the request.
  if (auto step = confine_visual_paths(context, params)) return step;

  if (auto step = check_planned_request(job.action, params, job.demand)) return step;
  // Three outcomes: an error fails the call, a contained object ends it with a result for the
  // model, and an empty value lets the create go on to the engine.
  auto reviewed = run_design_review(context, params, job.demand.strict, job.demand.expected);
  if (!reviewed) return fail_with(reviewed.error());
  if (*reviewed) return end_with(std::move(**reviewed));
  return std::nullopt;
}

// ---- inspect_ppt

Step normalize_inspect_target(const ToolContext& context, Json& params) {
  // Reduces the two accepted keys, target and path, to one resolved target. Giving both is allowed
  // when they are equal.
  if (!params.is_object()) return fail_with("inspect_ppt params 必须是对象");
  auto target = inspect_string_member(params, "target");
  if (!target) return fail_with(target.error());
  auto path = inspect_string_member(params, "path");
  if (!path) return fail_with(path.error());
  if (*target && *path && **target != **path) return fail_with("inspect_ppt target 与 path 冲突，请只指定一个目标");
  const std::optional<std::string> chosen = *target ? *target : *path;
  if (!chosen) return fail_with("inspect_ppt 必须指定本地 target 文件路径");
  if (oxv::text::equal_ignoring_ascii_case(*chosen, "active")) return fail_with("inspect_ppt 只支持本地文件目标");
  // Inspection only reads, so the read roots are accepted here, whereas an edit target must lie in
  // the workspace.
  auto resolved = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, *chosen);
  if (!resolved) return fail_with(resolved.error());
  params["target"] = resolved->string();
  params.erase("path");
  return std::nullopt;
}

// ---- ppt_edit

bool edit_same_file(const std::string& recorded, const std::filesystem::path& canonical) {
  // A blank record means no deck, and a recorded path that cannot be resolved counts as a
  // different file. Only the recorded side is resolved here, so the second argument must already
  // be canonical.
  if (oxv::text::trim(recorded).empty()) return false;
  auto resolved = oxv::fs::canonical_lenient(std::filesystem::path(recorded));
  return resolved && *resolved == canonical;
}

// The deck a "ppt_edit" names is pinned to a workspace PPTX with a known hash; edits the session's canvas
// does not allow, or that would overwrite a deck changed outside the application, end here. Template-bound
// edits also fix the template they were generated from as the only one the engine may open.
Step prepare_edit_road(const ToolContext& context, Job& job) {
  Json& params = job.params;
  // Comes first because it may rewrite params and is the sole source of the transaction. The steps
  // below therefore see the edit as the engine will receive it.
  auto materialized = materialize_deck_patch(params, context);
  if (!materialized) return fail_with(std::move(materialized.error()));
  if (*materialized) job.transaction = std::move((*materialized)->transaction);
  // Without a transaction from this call, a state_transaction in the params can only have come
  // from the caller, so it is refused.
  if (!job.transaction && params.is_object() && params.contains("state_transaction"))
    return fail_with(coded_refusal("deck_patch_invalid", "state_transaction 只能由本次 deck_patch materialize 生成"));
  const std::optional<std::string> target = oxv::json::trimmed_string(params, "target");
  // With a pending transaction every refusal of the target also reports the transaction as aborted.
  auto pending = [&](std::string_view code, std::string message) {
    // The code is used only when a transaction is pending; a plain edit fails with the bare
    // message.
    if (!job.transaction) return fail_with(std::move(message));
    return fail_with(transaction_aborted_error(code, std::move(message), false, context.identity.session_id, target));
  };
  // A missing target or "active" names no file, so the pinning and the session checks are skipped
  // and edit_target stays empty.
  if (target && *target != "active") {
    auto resolved = path_guard::resolve_in_workspace(context.workspace, *target);
    if (!resolved) {
      if (job.transaction) return pending("deck_patch_target_invalid", resolved.error().message);
      return fail_with(resolved.error());
    }
    if (!has_pptx_extension(*resolved)) return fail_with("ppt_edit target 必须是工作区内的 .pptx 文件");
    // Records path and hash before the engine touches the deck; verify_job_output receives these
    // facts after the job.
    auto facts = deck_file_facts(*resolved);
    if (!facts) return pending("deck_patch_target_unavailable", facts.error());
    if (const auto& session = context.identity.session_id) {
      const auto store = deck_state_store();
      auto loaded = store->load(*session);
      if (!loaded) {
        if (job.transaction) return fail_with(artifact_state_read_error(loaded.error(), session, target));
        return fail_with(loaded.error());
      }
      // The canvas limits belong to the session's own deck. Editing another workspace file is not
      // restricted by them.
      if (*loaded && edit_same_file((*loaded)->output_path, facts->path)) {
        const auto& state = **loaded;
        // Static so that the reference below has a lasting object to bind to when the request has
        // no ops.
        static const Json no_ops = Json::array();
        const Json& ops = params.is_object() && params.contains("ops") ? params["ops"] : no_ops;
        if (auto refused = first_op_outside_canvas(ops, params, state.canvas_mode, state.canvas_capabilities)) {
          std::string capabilities;
          for (const auto& capability : state.canvas_capabilities)
            capabilities += (capabilities.empty() ? "" : ", ") + capability;
          return fail_with("当前演示画布不允许 `" + *refused + "`；可用能力：" + capabilities);
        }
      }
      auto conflict = store->conflict_status(*session);
      if (!conflict) return fail_with(conflict.error());
      // A conflict blocks the edit only when it concerns this same file; one recorded for another
      // deck does not.
      if (conflict->kind == "conflict" && edit_same_file(conflict->path, facts->path))
        return fail_with("当前演示已被外部修改，请先在画布中选择重新载入或另存沃凡缇版本");
    }
    if (!params.is_object()) return fail_with("ppt_edit params 必须是对象");
    params["target"] = facts->path.string();
    job.edit_target = std::move(*facts);
  }
  // Ordinary edits are finished here. What follows concerns only edits that restore from, or
  // revise content bound to, the source template.
  if (!params.is_object() || !office_engine::is_template_restore_or_content_revision(params)) return std::nullopt;
  if (!job.edit_target) return fail_with("模板源页核验只支持工作区文件");
  // The template path is read from the record bound to this deck's path and hash, not from the
  // request, and is then resolved again inside the read roots.
  auto bound = office_engine::load_bound_resolved_params(job.edit_target->path, job.edit_target->sha256);
  if (!bound) return fail_with(bound.error());
  const Json* recorded = oxv::json::pointer(*bound, "/template/path");
  if (recorded == nullptr || !recorded->is_string()) return fail_with("模板源页核验缺少原模板路径");
  auto verified = resolve_template_path(context.workspace, context.read_roots, recorded->get<std::string>());
  if (!verified) return fail_with(verified.error());
  job.verified_template = *verified;
  // Ties the edit to the deck contents just pinned, unless the caller already stated a hash of its
  // own.
  if (!params.contains("expected_sha256")) params["expected_sha256"] = job.edit_target->sha256;
  return std::nullopt;
}

// ---- ppt_open_existing

// The user's own PPTX (from any read root, never changed) becomes a new versioned project in a workspace
// folder, the session's deck, announced like a generated one.
Step open_existing_road(const ToolContext& context, const Job& job) {
  const Json& params = job.params;
  const Json* path = params.is_object() && params.contains("path") ? &params["path"] : nullptr;
  if (!path || !path->is_string()) return fail_with("ppt_open_existing 需要 path");
  auto source = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, path->get_ref<const std::string&>());
  if (!source) return fail_with(source.error());
  // By now params is known to be an object, because a missing or non-string path has already ended
  // the call.
  const Json* output_dir = params.contains("output_dir") ? &params["output_dir"] : nullptr;
  if (!output_dir || !output_dir->is_string()) return fail_with("ppt_open_existing 需要 output_dir");
  auto project = path_guard::resolve_in_workspace(context.workspace, output_dir->get_ref<const std::string&>());
  if (!project) return fail_with(project.error());
  std::optional<office_store::OfficeArtifactState> prior;
  if (context.identity.session_id) {
    // A deck the user changed outside the program since the last turn is taken over only with the
    // user's consent; without it the open ends here and nothing is written.
    auto loaded = load_deck_state_asking_on_external_edit(context, *context.identity.session_id);
    if (!loaded) return fail_with(std::move(loaded.error()));
    prior = std::move(*loaded);
  }
  // This callback returns true to stop, the reverse of the ones passed to the style analysis and
  // the planner.
  auto opened = pptx_gen::native_edit::open_existing(*source, *project,
                                                     [&context] { return context.cancel.is_cancelled(); });
  // One known code is reworded with advice for the given source file; other errors pass through as
  // they are.
  if (!opened) {
    // A file an office program opens but the native editor does not (a macro deck, a slide show, a
    // template): the refusal says how to go on.
    if (opened.error() == "native_pptx_extension_required")
      return fail_with(coded_refusal("native_pptx_extension_required", pptx_gen::native_edit::extension_refusal_text(*source)));
    return fail_with(opened.error());
  }
  Json result = std::move(*opened);
  // A run stopped while the import was publishing gets no deck: the new project is removed before
  // anything records it.
  if (auto step = stage(context, "after_open_existing")) {
    (void)oxv::fs::remove_all(*project);
    return step;
  }
  // The version is noted first because it may fail, and neither the session state nor the
  // announcement should then mention the new deck.
  if (auto noted = office_engine::note_native_version(result, context.identity.session_id); !noted)
    return fail_with(noted.error());
  if (auto committed = commit_office_artifact_state(context, job.action, prior, result); !committed)
    return fail_with(std::move(committed.error()));
  notify_ppt_ready(context, job.action, result);
  return end_with(std::move(result));
}

// The step must hold a value, with either error or result set; the error wins if both are. Passing
// an empty step, which elsewhere means go on, would dereference nothing.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> finish(Step step) {
  if (step->error) return std::unexpected(std::move(*step->error));
  agent_records::tool::ToolOutput output;
  output.structured = std::move(*step->result);
  return output;
}

}  // namespace

// Splits an engine's error text into a code and a message. "deck_busy: file is open" gives the
// code "deck_busy", "Cannot open: x" falls back to "office_engine_error", and a text without ": "
// is itself tested as a code. The message keeps the full text, prefix included.
oxv::Json engine_error_object(std::string_view text) {
  std::string code = "office_engine_error";
  const std::size_t colon = text.find(": ");
  const std::string_view head = colon == std::string_view::npos ? text : text.substr(0, colon);
  if (is_snake_case_code(head)) code = std::string(head);
  Json error = Json::object();
  error["code"] = code;
  error["message"] = text;
  return error;
}

// The engine call used by default: it adds the token, the folder root for writing, the template
// handle, cancellation and stage notices to the prepared params.
OfficeEngineCall application_office_engine() {
  return [](std::string_view action, oxv::Json params, const std::optional<std::filesystem::path>& verified_template,
            const tool::ToolContext& context, const PresentationEngineHandle& engine) -> oxv::Result<oxv::Json> {
    office_engine::OfficeAuth auth;
    auth.token = context.gateway_token;
    // The deck is written only through its folder reached below the root its path was resolved in:
    // the desktop folder the user named, else the workspace.
    std::optional<office_engine::DeckRoot> deck_root;
    const auto* desktop = std::get_if<tool::DesktopOutput::Folder>(&context.desktop_output.value);
    const Json* destination = params.is_object() && params.contains("output_destination") ? &params["output_destination"] : nullptr;
    // The desktop root needs both a granted folder and a request resolved to "desktop"; other
    // calls use the workspace. If the chosen root cannot be made canonical, deck_root stays empty
    // and the other root is not tried in its place.
    if (desktop != nullptr && destination != nullptr && *destination == "desktop") {
      if (auto canonical = oxv::fs::canonical(desktop->path)) deck_root = office_engine::DeckRoot{*canonical, "桌面目录"};
    } else if (auto canonical = oxv::fs::canonical(context.workspace)) {
      deck_root = office_engine::DeckRoot{*canonical, "工作区"};
    }
    // The template path this call verified is the only one the engine may open for it.
    return office_engine::execute_office_job(action, std::move(params), auth,
                                             office_engine::TemplateTrust::agent_handle(verified_template),
                                             &context.cancel, engine, context.identity.session_id,
                                             create_stage_notice(context), deck_root);
  };
}

OfficeTool::OfficeTool() : OfficeTool(application_office_engine()) {}

// Takes the engine as a callable, so the road around it can run with a different one.
OfficeTool::OfficeTool(OfficeEngineCall engine) : BuiltinTool("office_job"), engine_(std::move(engine)) {}

std::string OfficeTool::description() const { return office_job_description(); }

oxv::Json OfficeTool::params_schema() const { return office_job_params_schema(); }

// Nothing reaches the engine until the action's own preparation, the asset policy and the
// cancellation stages have passed. Afterwards the result is verified before any state is recorded.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> OfficeTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto decoded = decode_office_params(args);
  if (!decoded) return std::unexpected(decoded.error());
  if (auto step = stage(context, "before_preflight")) return finish(std::move(step));
  Job job;
  job.action = std::move(decoded->action);
  // Null params become an empty object, so later lookups find missing keys instead of a null
  // value.
  job.params = decoded->params.is_null() ? Json::object() : std::move(decoded->params);
  // The model can never waive the open-document lock.
  if (job.params.is_object()) {
    job.params.erase("ignore_open_lock");
    if (job.params.contains("canvas_context") && job.params["canvas_context"].is_object())
      job.params["canvas_context"].erase("ignore_open_lock");
  }
  const std::string& action = job.action;
  oxv::timing::Span span("office_job." + action);
  // This road does its own commit and announcement, so it must not fall through to the shared ones
  // below.
  if (action == "ppt_open_existing") return finish(open_existing_road(context, job));
  if (action == "inspect_ppt") {
    if (auto step = normalize_inspect_target(context, job.params)) return finish(std::move(step));
  } else if (action == "ppt_create") {
    if (auto step = prepare_create_request(context, job.params, job.verified_template)) return finish(std::move(step));
  }
  if (action != "inspect_ppt") {
    // Read after prepare_create_request, which may have changed the page count in the params, and
    // before block B, which passes the demand to the planner and the design review.
    job.demand = page_demand(context, job.params);
    if (auto step = check_request_counts(action, job.params, job.demand)) return finish(std::move(step));
    if (action == "ppt_create")
      if (auto step = prepare_block_b(context, job)) return finish(std::move(step));
  }
  if (auto step = stage(context, "before_input_inspection")) return finish(std::move(step));
  if (action == "ppt_edit")
    if (auto step = prepare_edit_road(context, job)) return finish(std::move(step));
  if (auto step = stage(context, "before_asset_policy")) return finish(std::move(step));
  // Runs on the final params of the action, after the planner or the deck patch has made its
  // changes.
  if (auto policy = assets::apply_asset_policy(action, job.params, context); !policy)
    return std::unexpected(policy.error());
  for (const char* name : {"after_asset_policy", "before_office_job"})
    if (auto step = stage(context, name)) return finish(std::move(step));

  PresentationEngineHandle engine;
  // Only a create resolves this service, and a run without a service registry goes on with an
  // empty handle. A registry that lacks the service fails the call before the engine starts.
  if (action == "ppt_create" && context.services) {
    engine = context.services->resolve<agent_records::host_plugins::PresentationEngine>("presentation.engine");
    if (!engine)
      return agent_records::tool::tool_error("service presentation.engine unavailable; the desktop host must compose the kernel");
  }
  // The session's state as it stood before the engine ran, kept for the commit at the end. An
  // unreadable state stops the call here, while the deck is still untouched.
  std::optional<office_store::OfficeArtifactState> prior;
  if ((action == "ppt_create" || action == "ppt_edit") && context.identity.session_id) {
    auto loaded = deck_state_store()->load(*context.identity.session_id);
    if (!loaded) return agent_records::tool::tool_error(loaded.error());
    prior = std::move(*loaded);
  }
  // The lambda limits the timing span to the engine call. job.params is moved from inside it and
  // must not be read afterwards.
  auto answered = [&] {
    oxv::timing::Span engine_span("office_job.engine." + action);
    return engine_(action, std::move(job.params), job.verified_template, context, engine);
  }();
  // An engine failure is still an answer: the model gets ok=false with a code and message. If the
  // run was cancelled meanwhile, the cancellation result is returned instead.
  if (!answered) {
    if (auto step = stage(context, "after_office_job")) return finish(std::move(step));
    Json result = Json::object();
    result["ok"] = false;
    result["error"] = engine_error_object(answered.error());
    return finish(end_with(std::move(result)));
  }
  Json result = std::move(*answered);
  // Marks a result whose job was asked to cancel while already running. Such a result is kept even
  // if it did not succeed, so what the engine reported is not replaced by a plain cancellation.
  const bool in_flight = result.is_object() && result.contains("cancel_requested_while_in_flight") &&
                         result["cancel_requested_while_in_flight"] == true;
  if (!job_succeeded(result) && !in_flight)
    if (auto step = stage(context, "after_office_job")) return finish(std::move(step));
  // A job that succeeded despite a late cancel is still verified and recorded, because its deck
  // may already be written; this key tells the reader that the cancel came.
  if (context.cancel.is_cancelled() && result.is_object()) result["cancel_observed_after_office_job"] = true;
  // Must precede both commits, so that an output that fails verification never becomes recorded
  // state.
  if (job_succeeded(result) && (action == "ppt_create" || action == "ppt_edit"))
    if (auto verified = verify_job_output(action, result, job.edit_target); !verified)
      return std::unexpected(verified.error());
  // The patch's own transaction is committed before the general deck state; if it is refused, the
  // call ends with neither the later commit nor the announcement.
  if (job.transaction)
    if (auto committed = commit_state_transaction(*job.transaction, result); !committed)
      return std::unexpected(committed.error());
  {
    oxv::timing::Span commit_span("office_job.commit_state");
    if (auto committed = commit_office_artifact_state(context, action, prior, result); !committed)
      return std::unexpected(committed.error());
  }
  // Reached only after the commits succeeded, so listeners are not told of a deck the session has
  // no record of.
  notify_ppt_ready(context, action, result);
  return finish(end_with(std::move(result)));
}

}  // namespace agent::tools::office
