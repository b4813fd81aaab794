#include "office_store/artifact_reload.h"

namespace office_store {

oxv::Result<std::pair<SessionInfo, OfficeArtifactState>> check_reload_preconditions(std::string_view,
                                                                                   std::string_view,
                                                                                   std::string_view) {
  return oxv::fail("not built");
}
oxv::Result<OfficeArtifactState> office_artifact_reload_external(std::string_view, std::string_view,
                                                                 std::string_view) {
  return oxv::fail("not built");
}
std::optional<OfficeArtifactState> recover_from_current_sidecar(std::string_view, const SessionInfo&,
                                                                const OfficeArtifactState&) {
  return std::nullopt;
}
std::vector<oxv::Json> remap_annotations_by_index(std::vector<oxv::Json> annotations, std::size_t, std::size_t) {
  return annotations;
}

}  // namespace office_store
