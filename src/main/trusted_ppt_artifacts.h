// At the end of an agent run in an office session: the decks that the run's office jobs reported as
// created, edited or opened, vouched for by a verified digest that the bytes on disk still match, become
// the session's artifact entries (with the canvas state the desktop reopens them with) and verified
// artifact-store records. Any inconsistency in a successful deck result fails the whole step, so that a
// deck nobody can vouch for is never recorded as the run's output. The agent-run worker is the caller.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "artifact_store/record.h"
#include "common/json.h"
#include "common/result.h"

namespace agent {
struct AgentOutcome;
}
namespace artifact_store {
class ArtifactStore;
}
namespace oxv::redaction {
class SecretRedactor;
}

namespace main_app {

inline constexpr std::string_view kPptxMediaType =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";

struct TrustedPptArtifacts {
  std::vector<artifact_store::ArtifactRecord> records;  // in request order
  std::vector<oxv::Json> entries;                       // in candidate order
};

// Writes nothing but the one register_batch; on any failure nothing is registered.
oxv::Result<TrustedPptArtifacts> register_trusted_ppt_artifacts(artifact_store::ArtifactStore& store,
                                                                const std::string& project_id,
                                                                const std::string& session_id,
                                                                const std::string& run_id,
                                                                const std::filesystem::path& workspace,
                                                                const agent::AgentOutcome& output,
                                                                const oxv::redaction::SecretRedactor& redactor);

}  // namespace main_app
