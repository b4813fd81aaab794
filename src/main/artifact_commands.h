// The seven artifact commands of the front end over the artifact store of a project session: list and
// read records, show one's file in the file manager, remove a record, register a file, and approve or
// reject a quarantined one. The store is reached through the plugin host's "service.artifacts", with
// the owning plugin's in-flight guard held for the one store call.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "artifact_store/record.h"
#include "main/dispatch.h"
#include "plugin_runtime/plugin_services.h"

namespace main_app {

// The request of "artifact_register"; other keys are ignored.
struct ArtifactLocationInput {
  std::string kind;  // "project" or "quarantine"
  std::string path;
};
const oxv::Record<ArtifactLocationInput>& record_fields(oxv::Of<ArtifactLocationInput>);

struct ArtifactRegisterRequest {
  std::string project_id;
  std::string session_id;
  std::string run_id;
  std::string tool_id;
  std::string provider_module_id;
  std::optional<std::string> provider_digest;
  std::string media_type;
  ArtifactLocationInput location;
  std::optional<artifact_store::QuarantineStatus> quarantine_status;
  std::optional<artifact_store::ProvenanceStatus> provenance_status;
  std::optional<std::string> provenance_summary;
  std::optional<std::string> caller_sha256;
};
const oxv::Record<ArtifactRegisterRequest>& record_fields(oxv::Of<ArtifactRegisterRequest>);

// The registration the store is asked for: the location kind mapped ("invalid artifact location kind:
// <kind>" for another) and the quarantine and provenance defaults filled in.
oxv::Result<artifact_store::ArtifactRegistration> artifact_registration(const ArtifactRegisterRequest& request);

// The plugin host of the application (shared value `runtime`), or the state error of the command.
using ArtifactServiceHost = std::function<oxv::Result<std::shared_ptr<plugin_runtime::ServiceHost>>(const CommandCall&)>;

void add_artifact_commands(std::map<std::string, CommandBody, std::less<>>& bodies, ArtifactServiceHost host_of);

}  // namespace main_app
