#include "office_store/artifact_normalize.h"

namespace office_store {

oxv::Result<OfficeArtifactState> normalize_artifact_state(OfficeArtifactState, std::string_view, const SessionInfo&,
                                                          bool) {
  return oxv::fail("not built");
}
oxv::Result<std::filesystem::path> resolve_artifact_output_path(const SessionInfo&, std::string_view) {
  return oxv::fail("not built");
}
std::optional<std::string> stable_slide_id(const oxv::Json*) { return std::nullopt; }
std::vector<std::string> canvas_capabilities_for_mode(std::string_view) { return {"comment"}; }

}  // namespace office_store
