#include "office_store/artifact_snapshot_copy.h"

namespace office_store {

const oxv::Record<OfficeArtifactSnapshotCopy>& record_fields(oxv::Of<OfficeArtifactSnapshotCopy>) {
  using R = OfficeArtifactSnapshotCopy;
  static const oxv::Record<R> record("OfficeArtifactSnapshotCopy", {}, oxv::required("output_path", &R::output_path),
                                     oxv::required("artifact_revision", &R::artifact_revision));
  return record;
}

oxv::Result<OfficeArtifactSnapshotCopy> office_artifact_snapshot_copy(std::string_view, std::string_view,
                                                                      std::string_view) {
  return oxv::fail("not built");
}

}  // namespace office_store
