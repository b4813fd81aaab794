// The extra steps of a browser tool pack call in the MCP tool adapter: the bridge prepares the model's
// arguments (an upload names an artifact that the host resolves through the run's artifact scope), a
// result asking for a final-action confirmation is confirmed by the user and called again with the
// confirmation, and a download or screenshot left in the quarantine is registered as an artifact whose
// id the model receives.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "agent/builtin_tools.h"
#include "artifact_store/store.h"
#include "mcp/browser_bridge.h"

namespace mcp::manager {
class McpManager;
}

namespace mcp::browser_calls {

// The upload resolver over one run's project and session in the artifact store.
class HostBrowserArtifactResolver : public browser_bridge::BrowserArtifactResolver {
 public:
  HostBrowserArtifactResolver(std::string project_id, std::string session_id,
                              std::shared_ptr<artifact_store::ArtifactStore> store)
      : project_id_(std::move(project_id)), session_id_(std::move(session_id)), store_(std::move(store)) {}
  browser_bridge::BridgeResult<browser_bridge::ResolvedBrowserArtifact> resolve_for_browser_upload(
      const std::string& artifact_ref) const override;

 private:
  std::string project_id_;
  std::string session_id_;
  std::shared_ptr<artifact_store::ArtifactStore> store_;
};

struct BrowserRunContext {
  std::string project_id;
  std::string session_id;
  std::string run_id;
};

// What one browser call carries between its steps.
struct BrowserCall {
  BrowserRunContext run;
  std::shared_ptr<const HostBrowserArtifactResolver> resolver;
  oxv::Json model_arguments;  // as the adapter prepared them, before the bridge
  oxv::Json arguments;        // as the bridge prepared them
};

// Launch, run context, resolver and the bridge's arguments; every refusal is the call's error.
agent_records::tool::ToolResult<BrowserCall> prepare_browser_call(const manager::McpManager& manager,
                                                          const std::string& server_id, const std::string& tool,
                                                          const oxv::Json& arguments,
                                                          const agent::tool::ToolContext& context);

// The final-action confirmation a result asks for: its confirmation id and the text shown to the user;
// none when the structured content asks for none.
struct ConfirmationRequest {
  std::string confirmation_id;
  std::string text;
};
std::optional<ConfirmationRequest> confirmation_request(const oxv::Json& result);

// Registers the quarantined file a download or screenshot names and adds "artifact_ref" to the
// structured content; nothing when the result names no candidate.
agent_records::tool::ToolResult<void> register_browser_artifact(oxv::Json& result, const std::optional<BrowserRunContext>& run,
                                                        const std::string& tool, const std::string& provider_module_id,
                                                        const std::optional<std::string>& provider_digest,
                                                        const agent::tool::ToolContext& context);

}  // namespace mcp::browser_calls
