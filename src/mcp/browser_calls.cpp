/*
 * Ties the browser bridge to the agent's run, its artifact store and the results that come back.
 * Before a call, the run's project and session are looked up and the arguments prepared through
 * the server's launch, with uploads resolved inside that project and session. After a call, a
 * result can be read for a confirmation the user must give, or for a download to be registered.
 * Registration uses the same run identifiers as preparation and writes the new artifact's id back
 * into the result.
 */
#include "mcp/browser_calls.h"

#include <fmt/format.h>

#include "agent/run/run_registry.h"
#include "agent/tools/fs_manage_archive.h"
#include "mcp/manager.h"
#include "platform/shell.h"

namespace mcp::browser_calls {

namespace {

using agent_records::tool::ToolError;

constexpr const char* kBridgeUnavailable = "Browser Tool Pack Host bridge is unavailable";

// The message becomes the tool error's text, and the bridge code is kept in the details, where
// callers can tell cases apart without parsing the message.
std::unexpected<ToolError> bcall_bridge_error(const browser_bridge::BrowserBridgeError& error) {
  ToolError out(error.message);
  out.details = oxv::Json{{"code", error.code}};
  return std::unexpected(std::move(out));
}

// The fallback also covers a value of another type, such as a number. An empty string is returned
// as it is.
std::string bcall_text(const oxv::Json& object, const char* key, const char* fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

// Project and session are fixed when the resolver is built, so a reference is looked up within
// them and the caller cannot choose others. A failed lookup and a lookup that finds nothing get
// different codes. The id returned is the one in the store's record, which prepare_tool_arguments
// compares with the reference it asked for.
browser_bridge::BridgeResult<browser_bridge::ResolvedBrowserArtifact>
HostBrowserArtifactResolver::resolve_for_browser_upload(const std::string& artifact_ref) const {
  auto found = store_->resolve_content(project_id_, session_id_, artifact_ref);
  if (!found) return std::unexpected(browser_bridge::BrowserBridgeError("artifact_unavailable", found.error()));
  if (!*found) return std::unexpected(browser_bridge::BrowserBridgeError("artifact_not_found", "Host artifact was not found"));
  return browser_bridge::ResolvedBrowserArtifact{(*found)->record.artifact_id, (*found)->path};
}

// Needs a launch for the server, a session, a live run and a project, tested in that order; the
// first one missing ends the call with its own error.
agent_records::tool::ToolResult<BrowserCall> prepare_browser_call(const manager::McpManager& manager,
                                                          const std::string& server_id, const std::string& tool,
                                                          const oxv::Json& arguments,
                                                          const agent::tool::ToolContext& context) {
  auto launch = manager.browser_launch(server_id);
  if (!launch) return agent_records::tool::tool_error(kBridgeUnavailable);
  if (!context.identity.session_id) return agent_records::tool::tool_error("浏览器工具要求项目会话");
  // Stays empty when there is no app, no run registry or no state for this run id, so one test
  // below covers all three.
  std::optional<agent_records::run::RunState> state;
  if (context.app != nullptr) {
    if (auto* runs = context.app->state().try_get<std::shared_ptr<agent::run::RunRegistry>>(); runs && *runs) {
      state = (*runs)->state(context.identity.run_id);
    }
  }
  if (!state) return agent_records::tool::tool_error("浏览器运行上下文已失效");
  if (!state->spec.scope.project_id) return agent_records::tool::tool_error("浏览器工具要求项目上下文");
  BrowserCall call;
  // The project comes from the run's recorded scope and the session from the calling context; both
  // optionals were tested above, so reading them is valid.
  call.run = {*state->spec.scope.project_id, *context.identity.session_id, context.identity.run_id};
  if (auto store = agent::tools::artifact::artifacts_service(context.services)) {
    call.resolver = std::make_shared<const HostBrowserArtifactResolver>(call.run.project_id, call.run.session_id, *store);
  }
  // Kept apart from call.arguments, which for an upload also holds the bridge token and the
  // resolved local path under "_host".
  call.model_arguments = arguments;
  // Prepared without a confirmation id. If no resolver was made, the pointer is null and
  // browser_upload alone is refused; the other tools do not use it.
  auto prepared = launch->prepare_tool_arguments(tool, arguments, call.resolver.get(), std::nullopt);
  if (!prepared) return bcall_bridge_error(prepared.error());
  call.arguments = std::move(*prepared);
  return call;
}

// An empty answer means the result asks for no confirmation, and malformed results end up there
// too. Status, confirmation object and a string id are all required, while missing descriptive
// fields get fallback texts.
std::optional<ConfirmationRequest> confirmation_request(const oxv::Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto structured = result.find("structuredContent");
  if (structured == result.end() || !structured->is_object()) return std::nullopt;
  auto status = structured->find("status");
  if (status == structured->end() || *status != "requires_confirmation") return std::nullopt;
  auto confirmation = structured->find("confirmation");
  if (confirmation == structured->end() || !confirmation->is_object()) return std::nullopt;
  auto id = confirmation->find("confirmation_id");
  if (id == confirmation->end() || !id->is_string()) return std::nullopt;
  ConfirmationRequest out;
  out.confirmation_id = id->get<std::string>();
  // These values come from the tool's result and are shown as received, apart from the fallbacks.
  out.text = fmt::format("操作：{}\n意图：{}\n站点：{}", bcall_text(*confirmation, "action", "browser_action"),
                         bcall_text(*confirmation, "intent", "external_side_effect"),
                         bcall_text(*confirmation, "origin", "unknown origin"));
  std::vector<std::string> fields;
  if (auto material = confirmation->find("material_fields"); material != confirmation->end() && material->is_array()) {
    std::size_t taken = 0;
    for (const auto& entry : *material) {
      // Counts entries looked at, not entries kept, so skipped ones use up places as well: with 12
      // non-objects in front, a valid thirteenth is not shown.
      if (taken++ >= 12) break;
      if (!entry.is_object()) continue;
      const std::string name = bcall_text(entry, "name", "");
      const std::string type = bcall_text(entry, "type", "");
      // One of the two is enough: name "email" without a type is shown as "email ()".
      if (name.empty() && type.empty()) continue;
      fields.push_back(fmt::format("{} ({})", name, type));
    }
  }
  if (!fields.empty()) {
    out.text += "\n涉及字段：";
    // The separator goes before each item except the first, giving for example "email (text)、age
    // (number)".
    for (std::size_t i = 0; i < fields.size(); ++i) out.text += (i == 0 ? "" : "、") + fields[i];
  }
  return out;
}

// Success has two meanings: the result held no download and is unchanged, or the download was
// registered and artifact_ref was added. Store and run are tested first, so without them even a
// result with no download gets an error.
agent_records::tool::ToolResult<void> register_browser_artifact(oxv::Json& result, const std::optional<BrowserRunContext>& run,
                                                        const std::string& tool, const std::string& provider_module_id,
                                                        const std::optional<std::string>& provider_digest,
                                                        const agent::tool::ToolContext& context) {
  auto store = agent::tools::artifact::artifacts_service(context.services);
  if (!store || !*store) return agent_records::tool::tool_error("ArtifactStore is unavailable");
  if (!run) return agent_records::tool::tool_error("Browser run context is unavailable");
  if (!result.is_object()) return {};
  auto structured = result.find("structuredContent");
  if (structured == result.end() || !structured->is_object() || !structured->contains("artifact_candidate")) return {};
  const oxv::Json& candidate = (*structured)["artifact_candidate"];
  const oxv::Json empty = oxv::Json::object();
  const oxv::Json& fields = candidate.is_object() ? candidate : empty;
  auto location = fields.find("location");
  if (location == fields.end() || !location->is_object()) return agent_records::tool::tool_error("浏览器下载缺少 quarantine location");
  // A missing kind reads as null, which also differs from "quarantine" and is refused.
  if (location->value("kind", oxv::Json()) != "quarantine") return agent_records::tool::tool_error("浏览器下载返回了非 quarantine 位置");
  auto path = location->find("path");
  if (path == location->end() || !path->is_string()) return agent_records::tool::tool_error("浏览器下载缺少 quarantine 相对路径");
  auto sha256 = fields.find("sha256");
  if (sha256 == fields.end() || !sha256->is_string()) return agent_records::tool::tool_error("浏览器下载缺少 SHA-256");
  auto size = fields.find("size_bytes");
  // Takes whole numbers from zero up. A negative number, a fraction or a number in quotes is
  // refused, which makes the later conversion to an unsigned 64-bit value valid.
  const bool whole = size != fields.end() && (size->is_number_unsigned() || (size->is_number_integer() && *size >= 0));
  if (!whole) return agent_records::tool::tool_error("浏览器下载缺少文件大小");
  std::string media_type = "application/octet-stream";
  if (auto media = fields.find("media_type"); media != fields.end() && media->is_string()) media_type = media->get<std::string>();

  // The digest and size claimed by the tool are left out of the registration, so the values in the
  // returned record do not come from that claim and can be compared with it.
  artifact_store::ArtifactRegistration registration;
  registration.project_id = run->project_id;
  registration.session_id = run->session_id;
  registration.run_id = run->run_id;
  registration.tool_id = tool;
  registration.provider_module_id = provider_module_id;
  registration.provider_digest = provider_digest;
  registration.media_type = media_type;
  registration.location = {artifact_store::LocationKind::quarantine, path->get<std::string>()};
  registration.quarantine_status = artifact_store::QuarantineStatus::pending;
  registration.provenance_status = artifact_store::ProvenanceStatus::verified;
  registration.provenance_summary = fmt::format("Browser Tool Pack quarantined artifact from {}", tool);
  auto record = (*store)->register_artifact(registration);
  if (!record) return agent_records::tool::tool_error(record.error());
  // Both must match; otherwise the new record is removed again, so the refused download does not
  // stay registered. The outcome of the removal is dropped because the call fails either way.
  // artifact_ref is written after this test, so a result never names an artifact that was refused.
  if (record->sha256 != sha256->get<std::string>() || record->size_bytes != size->get<std::uint64_t>()) {
    (void)(*store)->remove(run->project_id, run->session_id, record->artifact_id);
    return agent_records::tool::tool_error("浏览器下载在 Host 登记时发生摘要或大小变化");
  }
  (*structured)["artifact_ref"] = record->artifact_id;
  return {};
}

}  // namespace mcp::browser_calls
